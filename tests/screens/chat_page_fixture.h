#pragma once

// Set-up for the chat page tests: the user of the page runs in this process (a real
// AuthService and ChatService against quorra-server, the root window), the people
// they talk to run in quorra-test-client processes.

#include "fake_pickers.h"
#include "main.h"
#include "screen_fixture.h"
#include "screens/chat/chat_screen.h"
#include "services/chat/message_list_model.h"
#include "screens/chat/message_list_view.h"
#include "screens/navigation/navigator.h"
#include "screens/service_scope.h"
#include "screenshots.h"
#include "services/auth_service.h"
#include "services/chat_service.h"
#include "services/database_service.h"
#include "services/e2e_encryption.h"
#include "services/webrtc_service.h"
#include "test_client.h"
#include "test_server.h"
#include "widgets/appearance.h"
#include "widgets/popup_menu.h"

#include <QApplication>
#include <QBuffer>
#include <QContextMenuEvent>
#include <QCoro/QCoroTask>
#include <QFile>
#include <QFontDatabase>
#include <QInputMethodEvent>
#include <QLinearGradient>
#include <QPainter>
#include <QTemporaryDir>
#include <QTest>
#include <memory>
#include <plugins/sqlite_database.h>

using Json = nlohmann::ordered_json;

// A fresh user name for each use, so tests never meet each other's accounts.
inline QString uniqueName(const QString& base)
{
    static int next = 0;
    return QStringLiteral("%1_%2_%3").arg(base).arg(QCoreApplication::applicationPid()).arg(++next);
}

// The user of the page, with the root window.
struct PageUser {
    QTemporaryDir dataDir;
    std::shared_ptr<MemoryPreferenceStore> prefs;
    std::unique_ptr<AuthService> auth;
    std::unique_ptr<ChatService> chat;
    std::unique_ptr<QuorraApp> root;
    QString name;
    QString id;

    // Points the process's store and preferences at this user's folder.
    void useOwnData()
    {
        qputenv("QUORRA_DATA_DIR", dataDir.path().toUtf8());
        DatabaseService::resetSharedHandleForTests();
        prefs = freshPreferences();
        PluginRegistry::instance().registerPlugin<SqlitePlugin>(
            QStringLiteral("SqflitePlugin"), std::make_shared<NativeSqlitePlugin>());
    }

    // Registers `userName` and starts the session (timers at `scale`).
    bool registerAndConnect(const QString& userName, double scale = 0.1)
    {
        useOwnData();
        name = userName;
        auth = std::make_unique<AuthService>();
        settle();
        if (QCoro::waitFor(auth->registerUser(userName, QStringLiteral("secret-1"))))
            return false;
        id = auth->userId.value_or(QString());
        startSession(scale);
        return QTest::qWaitFor([&] { return chat->isConnected(); }, 10000);
    }

    // A session over what is stored for the user already logged in (a restart).
    void startSession(double scale = 0.1)
    {
        chat = std::make_unique<ChatService>(scale == 1.0 ? ChatTimings{}
                                                          : ChatTimings::scaled(scale));
        chat->updateAuth(auth.get());
    }

    void showWindow()
    {
        root = std::make_unique<QuorraApp>();
        root->services()->provide<WebRTCService>(
            [](QObject* parent) { return new WebRTCService(parent); });
        root->resize(1280, 800);
        root->show();
        settle();
    }

    // Looks `userName` up on the server and adds them as a contact.
    ChatUser addContact(const QString& userName)
    {
        const auto user = QCoro::waitFor(auth->findUser(std::nullopt, userName));
        if (!user)
            return {};
        chat->addContact(*user);
        return *user;
    }

    template <class Conversation> ChatScreen* open(const Conversation& conversation)
    {
        Route* route = ChatScreen::open(root->navigator(), chat.get(), conversation);
        settle(200);
        return qobject_cast<ChatScreen*>(route->widget());
    }

    ~PageUser()
    {
        root.reset();
        if (chat)
            chat->dispose();
        chat.reset();
        auth.reset();
    }
};

// A peer in a process of its own, registered and connected.
struct Peer {
    TestClient client;
    QString name;
    std::string id;

    explicit Peer(const QString& base) : client(base) {}

    bool start(const QString& userName)
    {
        name = userName;
        if (!client.start(0.1))
            return false;
        const Json reply = client.value(
            "register", {{"username", userName.toStdString()}, {"password", "secret-2"}});
        id = reply.value("user_id", "");
        return !id.empty() && client.waitUntil("state", {}, [](const Json& s) {
            return s.value("connected", false);
        });
    }

    QString qid() const { return QString::fromStdString(id); }

    // Uploads `bytes` as `name` through the peer's own client, sealed for `sealedFor`
    // unless it is empty; the server's file path, or empty on failure.
    QString upload(const QByteArray& bytes, const QString& name, const QString& sealedFor)
    {
        if (!files.isValid())
            return {};
        const QString path = files.filePath(name);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            return {};
        file.close();
        Json args{{"path", path.toStdString()}, {"name", name.toStdString()}};
        if (!sealedFor.isEmpty())
            args["peer"] = sealedFor.toStdString();
        const Json reply = client.value("upload", args);
        return reply.is_object() ? QString::fromStdString(reply.value("url", "")) : QString();
    }

private:
    QTemporaryDir files;
};

// For initTestCase: quorra-server up, the app's own fonts, no page transitions, and the
// plugin doubles in place of the system's pickers.
inline bool startChatPages(TestServer& server, std::unique_ptr<FakePickers>& pickers)
{
    if (!server.start())
        return false;
    Navigator::setTransitionDuration(0);
    Appearance::installFonts();
    pickers = std::make_unique<FakePickers>();
    return true;
}

// Alice on the page in this process, bob in another, contacts of each other, keys
// agreed by the page's opening key exchange.
struct ChatWithBob {
    PageUser alice;
    Peer bob{"bob"};
    ChatUser bobContact;
    ChatScreen* page = nullptr;

    bool start()
    {
        if (!alice.registerAndConnect(uniqueName("alice")) || !bob.start(uniqueName("bob")))
            return false;
        alice.showWindow();
        bobContact = alice.addContact(bob.name);
        bob.client.value("add-contact", {{"username", alice.name.toStdString()}});
        // As bob's add dialog does: his key goes to alice, who may see him online from then on.
        bob.client.value("key-exchange", {{"peer", alice.id.toStdString()}});
        page = alice.open(bobContact);
        // The page's opening step agrees a key with bob and tells him its own.
        return page &&
               QTest::qWaitFor([&] { return alice.chat->_e2e()->hasSessionKey(bob.qid()); },
                               10000) &&
               bob.client.waitUntil("has-key", {{"peer", alice.id.toStdString()}},
                                    [](const Json& v) { return v == true; });
    }
};

// A beach at dusk, drawn (sky, sun, sea and sand), as JPEG bytes: a picture worth
// looking at in the screenshots.
inline QByteArray beachPicture()
{
    QImage picture(1200, 900, QImage::Format_RGB32);
    QPainter p(&picture);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient sky(0, 0, 0, 520);
    sky.setColorAt(0, QColor(0x2B, 0x3A, 0x67));
    sky.setColorAt(0.6, QColor(0xF2, 0x8C, 0x6B));
    sky.setColorAt(1, QColor(0xFF, 0xD1, 0x8A));
    p.fillRect(0, 0, 1200, 520, sky);
    p.setBrush(QColor(0xFF, 0xE6, 0x9E));
    p.setPen(Qt::NoPen);
    p.drawEllipse(QPointF(820, 470), 90, 90);
    QLinearGradient sea(0, 500, 0, 700);
    sea.setColorAt(0, QColor(0x2E, 0x6F, 0x95));
    sea.setColorAt(1, QColor(0x1B, 0x4B, 0x6B));
    p.fillRect(0, 500, 1200, 400, sea);
    p.setBrush(QColor(0xE8, 0xD2, 0xA6));
    QPolygonF sand;
    sand << QPointF(0, 700) << QPointF(400, 660) << QPointF(1200, 720) << QPointF(1200, 900)
         << QPointF(0, 900);
    p.drawPolygon(sand);
    p.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, "JPEG", 90);
    return bytes;
}

// Waits for the page's scroll to the end to finish.
inline void settlePage(ChatScreen* page)
{
    settle(150);
    QTRY_VERIFY(!page->messageList()->isAnimating());
    settle(50);
}

// Parts of the page, found by name.
template <class T = QWidget> T* part(ChatScreen* page, const char* name)
{
    return page->findChild<T*>(QString::fromLatin1(name));
}

// The messages a peer holds for a conversation, as database rows.
inline bool peerHas(Peer& peer, const QString& chat, const std::function<bool(const Json&)>& pred,
                    int timeoutMs = 10000)
{
    return peer.client.waitUntil(
        "messages", {{"chat", chat.toStdString()}},
        [&](const Json& list) {
            for (const Json& m : list) {
                if (pred(m))
                    return true;
            }
            return false;
        },
        timeoutMs);
}

// Types `text` into `field` one character at a time: keys for ASCII, input-method
// commits for the rest, as a Chinese input method delivers them.
inline void typeText(QWidget* field, const QString& text)
{
    for (const QChar ch : text) {
        if (ch.unicode() < 0x80 && ch.isPrint()) {
            QTest::keyClick(field, char(ch.unicode()));
        } else {
            QInputMethodEvent commit;
            commit.setCommitString(QString(ch));
            QApplication::sendEvent(field, &commit);
        }
    }
}

// The layout the delegate gives a row.
inline MessageDelegate::Layout rowLayout(ChatScreen* page, int row)
{
    MessageListView* list = page->messageList();
    return list->messageDelegate()->layout(*page->messageModel(), row, list->viewport()->width(),
                                           list->font());
}

// The middle of a row's bubble content, in the list's viewport.
inline QPoint contentCentre(ChatScreen* page, int row)
{
    MessageListView* list = page->messageList();
    return list->visualRect(page->messageModel()->index(row, 0)).topLeft() +
           rowLayout(page, row).content.center();
}

// A right-click (the desktop's long press) at `at` in the list's viewport.
inline void rightClickAt(ChatScreen* page, QPoint at)
{
    QWidget* viewport = page->messageList()->viewport();
    QContextMenuEvent event(QContextMenuEvent::Mouse, at, viewport->mapToGlobal(at));
    QApplication::sendEvent(viewport, &event);
}

// The widget of the route on top of the page's navigator, when it is a T.
template <class T> T* top(ChatScreen* page)
{
    Route* route = Navigator::of(page)->topRoute();
    return route ? qobject_cast<T*>(route->widget()) : nullptr;
}

// ---------------------------------------------------------------------------------
// Screenshots: each case runs light and dark, with people's names and real timings.

// For initTestCase: as startChatPages, and Chinese text must come out in a CJK font,
// not as boxes.
inline void startChatScreenshots(TestServer& server, std::unique_ptr<FakePickers>& pickers)
{
    QVERIFY(startChatPages(server, pickers));
    QVERIFY(QFontDatabase::families().contains(QStringLiteral("Noto Sans CJK SC")));
}

inline void addLightAndDarkRows()
{
    QTest::addColumn<bool>("dark");
    QTest::newRow("light") << false;
    QTest::newRow("dark") << true;
}

// Forces the row's brightness; its name, for the file names.
inline QString forceBrightness(bool dark)
{
    Appearance::instance()->setForced(dark ? Brightness::dark : Brightness::light);
    return dark ? QStringLiteral("dark") : QStringLiteral("light");
}

// Registers alice and starts bob, under the names the pictures show (with `mode` in
// them, so the light and dark runs never share an account), at the real timings.
inline bool startForScreenshots(PageUser& alice, Peer& bob, const QString& mode)
{
    return alice.registerAndConnect(QStringLiteral("林晓_%1").arg(uniqueName(mode)), 1.0) &&
           bob.start(QStringLiteral("Bob Chen %1").arg(uniqueName(mode)));
}

// Makes alice and bob contacts of each other and opens alice's page on bob.
inline ChatScreen* openWithBob(PageUser& alice, Peer& bob)
{
    const ChatUser bobContact = alice.addContact(bob.name);
    bob.client.value("add-contact", {{"username", alice.name.toStdString()}});
    // As bob's add dialog does: his key goes to alice, who may see him online from then on.
    bob.client.value("key-exchange", {{"peer", alice.id.toStdString()}});
    return alice.open(bobContact);
}

// As startForScreenshots, then alice's window shown with the pointer resting where it
// lights up nothing, and her page on bob open; nullptr when they did not start.
inline ChatScreen* openForScreenshots(PageUser& alice, Peer& bob, const QString& mode)
{
    if (!startForScreenshots(alice, bob, mode))
        return nullptr;
    alice.showWindow();
    QTest::mouseMove(alice.root.get(), QPoint(640, 300));
    return openWithBob(alice, bob);
}

// For cleanupTestCase: the system's brightness again, and the pickers gone.
inline void endChatScreenshots(std::unique_ptr<FakePickers>& pickers)
{
    Appearance::instance()->setForced(std::nullopt);
    pickers.reset();
}

// The open attachment menu of `page` (a closed one may linger until it is deleted).
inline PopupMenu* attachMenu(QWidget* page)
{
    for (PopupMenu* menu : page->window()->findChildren<PopupMenu*>(QStringLiteral("attachMenu"))) {
        if (menu->isVisible())
            return menu;
    }
    return nullptr;
}

// Writes the window as <screenshot folder>/`name` (an open menu lies in it). The pointer first rests at `pointer`, where it lights up nothing.
inline void saveWindow(QWidget& root, const QString& name, QPoint pointer = QPoint(640, 300),
                       int settleMs = 30)
{
    QTest::mouseMove(&root, pointer);
    settle(settleMs);
    const QImage image = root.grab().toImage();
    QCOMPARE(image.size(), QSize(1280, 800));
    const QString path = screenshotDir() + QLatin1Char('/') + name;
    QVERIFY2(image.save(path), qPrintable(path));
    qInfo().noquote() << "wrote" << path;
}
