#pragma once

// The home screen's two lists: the session's contact and group models as the page
// shows them (a row's subtitle and spoken text), and the delegate that paints a row
// as the screen's tile. The rows are the session's: inserted, moved, changed and
// removed by it, read from its records when painted.

#include "models/chat_group.h"
#include "models/chat_user.h"

#include <QIdentityProxyModel>
#include <QStyledItemDelegate>
#include <optional>

class ChatListModel;
class RowListView;

// The voice conference accent: sky, drawn a darker sky on the light pages, where sky
// is too pale for an icon.
QColor voiceAccent(bool isDark);

// What one row shows.
struct HomeRow {
    QString id;
    QString name;
    std::optional<QString> avatarUrl;
    bool isOnline = false;
    std::optional<QString> preview;
    int unreadCount = 0;
    bool isGroup = false;
    int memberCount = 0;

    bool operator==(const HomeRow&) const = default;

    static HomeRow fromContact(const ChatUser& user);
    static HomeRow fromGroup(const ChatGroup& group);
};

class HomeListModel : public QIdentityProxyModel {
    Q_OBJECT
public:
    // Over the session's contacts or groups; empty without them.
    explicit HomeListModel(ChatListModel* rows, QObject* parent = nullptr);

    QVariant data(const QModelIndex& index, int role) const override;
    // A list: the column may be left out.
    QModelIndex index(int row, int column = 0, const QModelIndex& parent = {}) const override
    {
        return QIdentityProxyModel::index(row, column, parent);
    }

    // What row i shows, read from its record now.
    HomeRow row(int i) const;
    int indexOf(const QString& id) const;

    // The subtitle a row shows.
    static QString subtitle(const HomeRow& row);

private:
    ChatListModel* m_rows;
};

// Paints a row: the avatar with the online mark, name over subtitle, the unread badge,
// and for a group the voice and video conference buttons.
class HomeRowDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit HomeRowDelegate(RowListView* view);

    // A row's height: 2 + 12 + 50 + 12 + 2, and the 1 px divider below it.
    static constexpr int rowHeight = 79;

    enum class Part { row, voiceButton, videoButton };
    // Which part of the row at `rowRect` a point lies in.
    static Part hitTest(const QRect& rowRect, const QPoint& pos, bool isGroup);
    static QRect tileRect(const QRect& rowRect);
    static QRect voiceButtonRect(const QRect& rowRect);
    static QRect videoButtonRect(const QRect& rowRect);

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;

private:
    RowListView* m_view;
};
