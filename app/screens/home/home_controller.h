#pragma once

// The home page's state and actions, apart from its widgets: the list tab, what the
// header shows, opening conversations, the add, create, delete and logout dialogs, the
// avatar upload, and reconnecting when the application becomes active again. The call
// and conference routing is its CallRouter's. The page (HomeScreen) lays out the
// widgets, shows this state and hands the user's actions here.

#include "services/auth_service.h"
#include "services/chat_service.h"
#include "services/conference_service.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <optional>

class AlertDialog;
class CallRouter;
class QWidget;
struct ChatGroup;
struct ChatUser;

class HomeController : public QObject {
    Q_OBJECT
public:
    // `page` is the home page: the services are found and the pages opened from it.
    explicit HomeController(QWidget* page);

    AuthService* auth() const { return m_auth; }
    ChatService* chat() const { return m_chat; }
    CallRouter* router() const { return m_router; }

    // The list shown: 0 contacts, 1 groups.
    int tab() const { return m_tab; }
    void setTab(int tab);

    // What the header shows.
    QString userName() const; // "用户" when there is none
    QString userId() const;   // empty when there is none
    bool isConnected() const;
    // The own picture's full address; empty when there is none.
    QString avatarUrl() const;

    // Brings up the call and conference engines (once, after the first frame).
    void setUp();

    // --- actions ---
    void openContact(const QString& id);
    void openGroup(const QString& id);
    void startConference(const QString& groupId, const QString& groupName, ConferenceMode mode);
    void copyId();
    // The add button: a contact on the contacts tab, a group on the groups tab.
    void add();
    void addContact();
    void createGroup();
    // The long-press sheet of a row.
    void showContextMenu(const QString& id, const QString& name, bool isGroup);
    void confirmLogout();
    QCoro::Task<void> uploadAvatar();

signals:
    void tabChanged();
    // The account (name, id) changed.
    void accountChanged();
    // The connection or the own picture changed.
    void sessionChanged();

private:
    void onApplicationStateChanged(Qt::ApplicationState state);
    void confirmDelete(const QString& id, const QString& name, bool isGroup);
    QCoro::Task<void> addContactPressed(QPointer<AlertDialog> dialog, QString query);
    QCoro::Task<void> createGroupPressed(QPointer<AlertDialog> dialog, QString name,
                                         QStringList members);
    QCoro::Task<void> deletePressed(QPointer<AlertDialog> dialog, QString id, bool isGroup);
    QWidget* m_page;
    QPointer<AuthService> m_auth;
    QPointer<ChatService> m_chat;
    CallRouter* m_router;
    int m_tab = 0;
    bool m_setUpStarted = false;
};
