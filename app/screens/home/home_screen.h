#pragma once

// The page shown while a user is logged in: a header with the own avatar, name,
// connection status and menu; the id card; the contact or group list; and a bottom bar
// with the two list tabs, the AI assistant and the add button. When first shown it
// brings up the call and conference engines for the session, then opens the call page
// when a call rings and the invitation dialog when a conference invitation arrives. It
// reconnects the session when the application becomes active again.

#include "services/auth_service.h"
#include "services/chat_service.h"
#include "services/conference_service.h"
#include "services/webrtc_service.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>
#include <optional>

class AlertDialog;
class HomeChatSource;
class HomeListModel;
class QAbstractButton;
class QStackedWidget;
class Route;
class RowListView;

class HomeScreen : public QWidget {
    Q_OBJECT
public:
    explicit HomeScreen(QWidget* parent = nullptr);
    ~HomeScreen() override;

    // State, read by the tests.
    int currentTab() const { return tab; }
    bool isCallScreenOpen() const { return callScreenOpen; }
    bool isInConference() const { return inConference; }
    // Both engines are initialised and watched.
    bool isSetUp() const { return m_setUp; }
    HomeListModel* contactsModel() const { return m_contactsModel; }
    HomeListModel* groupsModel() const { return m_groupsModel; }
    RowListView* contactsView() const { return m_contactsView; }
    RowListView* groupsView() const { return m_groupsView; }
    // How many times the lists were brought up to date (once per burst of changes).
    int refreshCount() const { return m_refreshCount; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    // Set-up after the first frame.
    QCoro::Task<void> setUp();
    void didChangeAppLifecycleState(Qt::ApplicationState state);

    void refresh();
    void refreshHeader();
    void refreshList();
    void setTab(int index);
    void applyTheme();

    void _openContact(int row);
    void _openGroup(int row);
    void _onGroupClicked(int row, const QPoint& pos);
    void _checkCall();
    void _navigateToCallScreen();
    void _checkConference();
    void _startConference(const QString& groupId, const QString& groupName);
    void _startVoiceConference(const QString& groupId, const QString& groupName);
    void _navigateToConferenceScreen();
    void _navigateToVoiceConferenceScreen();
    // Starts a conference of `mode` in the group and opens its page.
    void startConferenceIn(const QString& groupId, const QString& groupName, ConferenceMode mode);
    // The page of a conference of `mode`.
    void navigateToConference(ConferenceMode mode);
    // Pushes a page with `push` and sets `flag` until that page is popped (clears it at
    // once when nothing could be pushed).
    void pushHolding(Route* (*push)(QWidget*), bool HomeScreen::*flag);
    void _copyId();
    void _openMenu();

    // Dialogs and actions.
    void _addContact();
    void _createGroup();
    void _showContextMenu(const QString& id, const QString& name, bool isGroup);
    void _confirmDelete(const QString& id, const QString& name, bool isGroup);
    void _confirmLogout();
    QCoro::Task<void> _uploadAvatar();
    void _showConferenceInviteDialog(ConferenceService* conference);

    QCoro::Task<void> addContactPressed(QPointer<AlertDialog> dialog, QString query);
    QCoro::Task<void> createGroupPressed(QPointer<AlertDialog> dialog, QString name,
                                         QStringList members);
    QCoro::Task<void> deletePressed(QPointer<AlertDialog> dialog, QString id, bool isGroup);

    // Whether this page is still the page shown by its navigator (not replaced).
    bool isShown() const;
    // Pops the dialog's own route, if it is still up.
    void closeDialog(AlertDialog* dialog);

    int tab = 0;
    bool callScreenOpen = false;
    bool inConference = false;

    QPointer<AuthService> m_auth;
    QPointer<ChatService> m_chat;
    QPointer<WebRTCService> m_webrtc;
    QPointer<ConferenceService> m_conference;
    HomeChatSource* m_source = nullptr;
    bool m_setUpStarted = false;
    bool m_setUp = false;
    bool m_staleContacts = true;
    bool m_staleGroups = true;
    int m_refreshCount = 0;
    QPointer<AlertDialog> m_inviteDialog;

    class AvatarButton;
    class HeaderTitle;
    class IdCard;
    class BarButton;
    class EmptyPlaceholder;
    AvatarButton* m_avatar = nullptr;
    HeaderTitle* m_title = nullptr;
    QAbstractButton* m_menuButton = nullptr;
    IdCard* m_idCard = nullptr;
    QStackedWidget* m_lists = nullptr;
    HomeListModel* m_contactsModel = nullptr;
    HomeListModel* m_groupsModel = nullptr;
    RowListView* m_contactsView = nullptr;
    RowListView* m_groupsView = nullptr;
    EmptyPlaceholder* m_contactsEmpty = nullptr;
    EmptyPlaceholder* m_groupsEmpty = nullptr;
    QWidget* m_bottomBar = nullptr;
    BarButton* m_contactsTab = nullptr;
    BarButton* m_groupsTab = nullptr;
    BarButton* m_aiButton = nullptr;
    BarButton* m_addButton = nullptr;
};
