#pragma once

// The home page in a root window of its own against quorra-server: the in-memory
// preference store, the SQLite file in a temporary folder, the real WebRTC plugin on
// test media, and an image picker that answers a given file. Peers are
// quorra-test-client processes.

#include "main.h"
#include "plugins/sqlite_database.h"
#include "plugins/webrtc_gst_plugin.h"
#include "screens/home/home_dialogs.h"
#include "screens/home/home_list_model.h"
#include "screens/home/home_screen.h"
#include "screens/navigation/navigator.h"
#include "screens/navigation/snack_bar.h"
#include "screens/service_scope.h"
#include "services/auth_service.h"
#include "services/chat_service.h"
#include "services/database_service.h"
#include "test_server.h"
#include "widgets/alert_dialog.h"
#include "widgets/row_list_view.h"

#include <QAbstractButton>
#include <QApplication>
#include <QContextMenuEvent>
#include <QCoro/QCoroTask>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>
#include <memory>
#include <plugins/file_selector_plugin.h>
#include <plugins/memory_preference_store.h>
#include <plugins/plugin_registry.h>

namespace hometest {

// A name no earlier test used on this server.
inline QString fresh(const QString& base)
{
    return base + QLatin1Char('_') + QUuid::createUuid().toString(QUuid::Id128).left(8);
}

inline std::string s(const QString& q)
{
    return q.toStdString();
}

using Json = nlohmann::ordered_json;

// The image picker: answers the path it was given (nothing when empty).
class PickedImage : public FileSelectorPlugin {
public:
    QString path;
    int asked = 0;
    std::optional<QString> pickImage(const QString&) override
    {
        ++asked;
        return path.isEmpty() ? std::nullopt : std::optional<QString>(path);
    }
};

inline std::shared_ptr<PickedImage>& picker()
{
    static std::shared_ptr<PickedImage> p = std::make_shared<PickedImage>();
    return p;
}

// Once per test program: plugins, data folder, no page transitions.
inline bool setUpProcess(const QTemporaryDir& data)
{
    qputenv("QUORRA_DATA_DIR", data.path().toUtf8());
    qputenv("QUORRA_MEDIA", "test");
    Navigator::setTransitionDuration(0);
    auto& registry = PluginRegistry::instance();
    registry.registerPlugin<SqlitePlugin>(QStringLiteral("SqflitePlugin"),
                                          std::make_shared<NativeSqlitePlugin>());
    registry.registerPlugin<FileSelectorPlugin>(QStringLiteral("FileSelectorPlugin"), picker());
    auto webrtc = std::make_shared<GstWebRtcPlugin>();
    if (!webrtc->initialize())
        return false;
    registry.registerPlugin<WebRtcPlugin>(QStringLiteral("WebRTC"), webrtc);
    return true;
}

// From initTestCase: the data folder, the plugins and the server, once per program.
inline void startTestProgram(const QTemporaryDir& data, TestServer& server)
{
    QVERIFY(data.isValid());
    QVERIFY(setUpProcess(data));
    QVERIFY(server.start());
}

// From init(): each test starts on an empty local database of its own.
inline void useFreshDatabase(const QTemporaryDir& data)
{
    const QString dir = data.filePath(QUuid::createUuid().toString(QUuid::Id128));
    QVERIFY(QDir().mkpath(dir));
    qputenv("QUORRA_DATA_DIR", dir.toUtf8());
    DatabaseService::resetSharedHandleForTests();
}

// A root window, logged in as a new user once register() has run.
struct Window {
    std::shared_ptr<MemoryPreferenceStore> prefs = std::make_shared<MemoryPreferenceStore>();
    std::unique_ptr<QuorraApp> root;

    Window()
    {
        PluginRegistry::instance().registerPlugin<PreferenceStore>(
            QStringLiteral("SharedPreferencesPlugin"), prefs);
        root = std::make_unique<QuorraApp>();
        root->resize(1280, 800);
        root->show();
    }

    AuthService* auth() const { return root->services()->get<AuthService>(); }
    ChatService* chat() const { return root->services()->get<ChatService>(); }
    Navigator* nav() const { return root->navigator(); }
    HomeScreen* home() const { return root->findChild<HomeScreen*>(); }

    // Registers `name` and waits for the home page with its engines set up and the
    // session connected.
    bool registerUser(const QString& name, const QString& password = QStringLiteral("pw-1234"))
    {
        const auto error = QCoro::waitFor(auth()->registerUser(name, password));
        if (error)
            return false;
        return QTest::qWaitFor(
            [this] { return home() && home()->isSetUp() && chat() && chat()->isConnected(); },
            15000);
    }

    QString userId() const { return auth()->userId.value_or(QString()); }

    QString topRouteName() const
    {
        Route* top = nav()->topRoute();
        return top ? top->settings().name : QString();
    }

    template <class T = QWidget> T* top() const
    {
        Route* r = nav()->topRoute();
        return r ? qobject_cast<T*>(r->widget()) : nullptr;
    }

    AlertDialog* dialog(const QString& name) const
    {
        AlertDialog* d = top<AlertDialog>();
        return d && d->objectName() == name ? d : nullptr;
    }

    QString snackText() const
    {
        SnackBar* bar = nav()->messenger()->current();
        return bar ? bar->text() : QString();
    }

    // The row of `id` in the list, -1 when absent.
    static int rowOf(HomeListModel* model, const QString& id) { return model->indexOf(id); }

    void clickRow(RowListView* view, int row, QPoint offset = {}) const
    {
        const QRect r = view->visualRect(view->model()->index(row, 0));
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {},
                          offset.isNull() ? r.center() : r.topLeft() + offset);
    }

    void rightClickRow(RowListView* view, int row) const
    {
        const QRect r = view->visualRect(view->model()->index(row, 0));
        QContextMenuEvent event(QContextMenuEvent::Mouse, r.center(),
                                view->viewport()->mapToGlobal(r.center()));
        QApplication::sendEvent(view->viewport(), &event);
    }

    QAbstractButton* button(const char* name) const
    {
        return root->findChild<QAbstractButton*>(QLatin1String(name));
    }
};

} // namespace hometest
