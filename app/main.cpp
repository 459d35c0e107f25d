#include "main.h"

#include "screens/call/call_banner.h"
#include "screens/home/home_screen.h"
#include "screens/login/login_screen.h"
#include "screens/navigation/navigator.h"
#include "screens/navigation/snack_bar.h"
#include "screens/service_scope.h"
#include "services/auth_service.h"
#include "services/chat_service.h"
#include "services/conference_service.h"
#include "services/webrtc_service.h"
#include "widgets/appearance.h"
#include "widgets/value_notifier.h"

#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QPointer>
#include <QStackedLayout>
#include <QVBoxLayout>

class QuorraApp::CallScreenObserver : public NavigatorObserver {
public:
    explicit CallScreenObserver(BoolNotifier* callScreenVisible)
        : callScreenVisible(callScreenVisible)
    {
    }

    static bool _routeIsCallScreen(const Route* route)
    {
        return route && route->settings().name == QLatin1String("/call");
    }

    void didPush(Route* route, Route* previousRoute) override
    {
        Q_UNUSED(previousRoute);
        callScreenVisible->setValue(_routeIsCallScreen(route));
    }

    void didPop(Route* route, Route* previousRoute) override
    {
        Q_UNUSED(route);
        callScreenVisible->setValue(_routeIsCallScreen(previousRoute));
    }

private:
    BoolNotifier* callScreenVisible; // not owned
};

namespace {

// Shows the login screen while nobody is logged in and the home screen otherwise,
// following AuthService's change notifications.
class LoginSwitch : public QWidget {
public:
    explicit LoginSwitch(QWidget* parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("loginSwitch"));
        m_stack = new QStackedLayout(this);
        m_stack->setContentsMargins(0, 0, 0, 0);
    }

    // Subscribes to `auth` (created here, on the root's first build).
    void attach(AuthService* auth)
    {
        m_auth = auth;
        if (auth)
            QObject::connect(auth, &AuthService::changed, this, [this] { rebuild(); });
        rebuild();
    }

private:
    void rebuild()
    {
        const bool loggedIn = m_auth && m_auth->isLoggedIn;
        if (m_page && m_loggedIn == loggedIn)
            return;
        m_loggedIn = loggedIn;
        QWidget* next = loggedIn ? static_cast<QWidget*>(new HomeScreen(this))
                                 : static_cast<QWidget*>(new LoginScreen(this));
        if (m_page) {
            m_stack->removeWidget(m_page);
            m_page->hide();
            // Later: a submit that led here may still be on the old page's stack.
            m_page->deleteLater();
        }
        m_page = next;
        m_stack->addWidget(next);
        m_stack->setCurrentWidget(next);
    }

    QPointer<AuthService> m_auth;
    QStackedLayout* m_stack;
    QPointer<QWidget> m_page;
    bool m_loggedIn = false;
};

} // namespace

QuorraApp::QuorraApp(QWidget* parent)
    : QWidget(parent), callScreenVisible(new BoolNotifier(false, this)),
      m_services(new ServiceScope(this)), m_navigator(new Navigator(this))
{
    setWindowTitle(QStringLiteral("岚讯"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_navigator);

    // Services live as long as the root and are made on first request.
    m_services->provide<AuthService>([](QObject* parent) { return new AuthService(parent); });
    m_services->provide<WebRTCService>([](QObject* parent) { return new WebRTCService(parent); });
    // The session follows the account: handed the AuthService when made and on every
    // change of it.
    m_services->provide<ChatService>([this](QObject* parent) {
        auto* chat = new ChatService(parent);
        AuthService* auth = m_services->get<AuthService>();
        chat->updateAuth(auth);
        connect(auth, &AuthService::changed, chat, [chat, auth] { chat->updateAuth(auth); });
        // Received messages the disk cannot take are kept and tried again; the user
        // hears of it once, whichever page is up.
        connect(chat, &ChatService::storageFailed, this, [this] {
            showSnackBar(m_navigator, QStringLiteral("消息暂时无法保存到本地，稍后将自动重试"));
        });
        return chat;
    });
    m_services->provide<ConferenceService>(
        [](QObject* parent) { return new ConferenceService(parent); });

    initState();

    Appearance::instance()->applyTo(this);

    // Home page of the root navigator: the call banner around the login switch. Pages
    // pushed above it cover both; the banner hides while the call page is on top.
    auto* loginSwitch = new LoginSwitch(nullptr);
    loginSwitch->attach(m_services->get<AuthService>());
    auto* banner = new CallBanner(m_services->get<WebRTCService>(), loginSwitch);
    banner->setCallScreenVisible(callScreenVisible->value());
    connect(callScreenVisible, &BoolNotifier::changed, banner,
            [this, banner] { banner->setCallScreenVisible(callScreenVisible->value()); });
    m_navigator->push(banner);
}

QuorraApp::~QuorraApp()
{
    m_navigator->removeObserver(_observer.get());
}

void QuorraApp::initState()
{
    Q_ASSERT(!_observer); // assigned exactly once
    _observer = std::make_unique<CallScreenObserver>(callScreenVisible);
    m_navigator->addObserver(_observer.get());
}

QuorraApp* runQuorraApp(QMainWindow* window)
{
    Appearance::installFonts();
    auto* root = new QuorraApp();
    const QRect frame = window->geometry();
    window->setCentralWidget(root);
    window->setGeometry(frame);
    return root;
}
