#pragma once

// The page shown while a user is logged in: a header with the own avatar, name,
// connection status and menu; the id card; the contact or group list; and a bottom bar
// with the two list tabs, the AI assistant and the add button. This is the view: the
// state and the actions are its HomeController's, the incoming calls and conference
// invitations its CallRouter's.

#include <QWidget>

class BarButton;
class CallRouter;
class CardIconButton;
class CopyCard;
class EmptyPlaceholder;
class HomeController;
class HomeListModel;
class AvatarButton;
class QStackedWidget;
class RowListView;
class StatusTitle;

class HomeScreen : public QWidget {
    Q_OBJECT
public:
    explicit HomeScreen(QWidget* parent = nullptr);
    ~HomeScreen() override;

    HomeController* controller() const { return m_controller; }

    // State, read by the tests.
    int currentTab() const;
    bool isCallScreenOpen() const;
    bool isInConference() const;
    // Both engines are initialised and watched.
    bool isSetUp() const;
    HomeListModel* contactsModel() const { return m_contactsModel; }
    HomeListModel* groupsModel() const { return m_groupsModel; }
    RowListView* contactsView() const { return m_contactsView; }
    RowListView* groupsView() const { return m_groupsView; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void refreshHeader();
    // The list of the tab, or its placeholder when it is empty.
    void showList();
    void showTab();
    void applyTheme();
    void openMenu();
    void onGroupClicked(int row, const QPoint& pos);

    HomeController* m_controller;

    AvatarButton* m_avatar = nullptr;
    StatusTitle* m_title = nullptr;
    CardIconButton* m_menuButton = nullptr;
    CopyCard* m_idCard = nullptr;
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
