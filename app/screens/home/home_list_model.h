#pragma once

// The home screen's two lists: one row per contact or group, updated in place (rows
// inserted, removed, moved and changed, never the whole list reset once it has rows),
// and the delegate that paints a row as the screen's tile.

#include "models/chat_group.h"
#include "models/chat_user.h"

#include <QAbstractListModel>
#include <QStyledItemDelegate>
#include <optional>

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

class HomeListModel : public QAbstractListModel {
    Q_OBJECT
public:
    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

    const HomeRow& row(int i) const { return m_rows.at(i); }
    const QList<HomeRow>& rows() const { return m_rows; }
    int indexOf(const QString& id) const;

    // Brings the rows to `next`: removes, inserts and moves rows by id and changes only
    // the rows whose content differs.
    void setRows(const QList<HomeRow>& next);

    // The subtitle a row shows.
    static QString subtitle(const HomeRow& row);

private:
    QList<HomeRow> m_rows;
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
