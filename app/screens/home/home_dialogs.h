#pragma once

// Pieces of the home screen's dialogs and sheet: the look shared by its dialogs, the
// member list of the create-group dialog and the long-press sheet of a list row.

#include <QAbstractButton>
#include <QAbstractListModel>
#include <QListView>
#include <QPointer>
#include <QStringList>
#include <QWidget>
#include <functional>

class AlertDialog;
class ChatListModel;
class QLineEdit;
class QPushButton;

namespace HomeDialogs {

// A dialog with the home screen's corner radius and a title.
AlertDialog* newDialog(const QString& title);
// A text field whose hint is also its accessible name.
QLineEdit* newField(const QString& hint, const QString& objectName);
// The dialog's content text, on as few lines as the dialog's width allows.
void setContentText(AlertDialog* dialog, const QString& text);
// Disables the dialog's action `name` while its operation runs; the guard lets the
// caller enable it again.
QPointer<QPushButton> holdAction(AlertDialog* dialog, const QString& name);
// A text action in red, optionally bold.
void makeRed(QPushButton* button, bool bold);
// The style of a label in the page's text colour.
QString onSurfaceLabelCss();
// Pops the dialog's own route, if it is still up.
void close(AlertDialog* dialog);

} // namespace HomeDialogs

// The contacts to pick from, each with a check box; remembers the ids in the order
// they were ticked.
class MemberPickModel : public QAbstractListModel {
    Q_OBJECT
public:
    // Over the session's contacts, read afresh whenever they change.
    explicit MemberPickModel(ChatListModel* contacts, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    void toggle(int row);
    // Ticked ids, in the order in which they were ticked.
    const QStringList& ticked() const { return m_ticked; }
    QString idAt(int row) const { return m_ids.at(row); }

    // Reads the contact list afresh, keeping the ticks.
    void reload();

private:
    ChatListModel* m_contacts;
    QStringList m_ids;
    QStringList m_names;
    QStringList m_ticked;
};

// The member list: one 56 px row per contact with its name and a check box; a click
// or Space toggles. At most 200 px tall, scrolling beyond that.
class MemberPickList : public QListView {
    Q_OBJECT
public:
    static constexpr int rowHeight = 56;
    static constexpr int maxHeight = 200;

    explicit MemberPickList(MemberPickModel* model, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;

private:
    MemberPickModel* m_model;
};

// The sheet of a long-pressed row: a drag handle, the row's icon and name, for a group
// its two conferences, and one destructive action.
class ContextSheet : public QWidget {
    Q_OBJECT
public:
    ContextSheet(const QString& name, bool isGroup, QWidget* parent = nullptr);

    QAbstractButton* actionButton() const { return m_action; }
    // A group's conference actions; null for a contact.
    QAbstractButton* voiceConferenceButton() const { return m_voice; }
    QAbstractButton* videoConferenceButton() const { return m_video; }
    QSize sizeHint() const override;

signals:
    void actionTriggered();
    void voiceConferenceTriggered();
    void videoConferenceTriggered();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QAbstractButton* m_voice = nullptr;
    QAbstractButton* m_video = nullptr;
    QAbstractButton* m_action;
};
