#pragma once

// The call page in a real root window: this process is one user ("me") logged in to
// quorra-server with its own ChatService and the root's WebRTCService; the other party
// ("peer") is a quorra-test-client process. Test media and loopback-only ICE come
// from the environment (QUORRA_MEDIA=test, QUORRA_ICE=loopback); ring tones go to a
// recording audio player. Like the home screen, the fixture opens the call page when
// an incoming call rings.

#include "call_clients.h"
#include "diagnostics.h"
#include "fake_audio_player.h"
#include "main.h"
#include "plugins/webrtc_gst_plugin.h"
#include "rtc/rtc_video_view.h"
#include "screens/call/call_banner.h"
#include "screens/call/call_screen.h"
#include "screens/navigation/navigator.h"
#include "screens/service_scope.h"
#include "services/auth_service.h"
#include "services/chat_service.h"
#include "services/database_service.h"
#include "services/webrtc_service.h"
#include "test_client.h"
#include "test_server.h"
#include "widgets/appearance.h"
#include "widgets/call_control_button.h"

#include <QCoro/QCoroTask>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>
#include <plugins/memory_preference_store.h>
#include <plugins/plugin_registry.h>
#include <plugins/sqlite_database.h>

using Json = nlohmann::ordered_json;

// Share of sampled pixels that are clearly not black.
inline double litShare(const QImage& image)
{
    if (image.isNull())
        return 0;
    int lit = 0, n = 0;
    for (int y = 0; y < image.height(); y += 6)
        for (int x = 0; x < image.width(); x += 6, ++n)
            lit += qGray(image.pixel(x, y)) > 40;
    return n ? double(lit) / n : 0;
}

struct CallPageFixture {
    TestServer server;
    QTemporaryDir dataDir;
    std::shared_ptr<FakePlayerPlugin> players = std::make_shared<FakePlayerPlugin>();
    std::unique_ptr<QuorraApp> root;
    ChatService* chat = nullptr; // the root's session
    WebRTCService* engine = nullptr;
    std::unique_ptr<TestClient> peer;
    std::string peerId;
    QString myId;

    // Everything up to two logged-in users who know each other; false on failure.
    bool start()
    {
        if (!server.start())
            return false;
        qputenv("QUORRA_DATA_DIR", dataDir.path().toUtf8());
        DatabaseService::resetSharedHandleForTests();
        auto& registry = PluginRegistry::instance();
        registry.registerPlugin<PreferenceStore>(QStringLiteral("SharedPreferencesPlugin"),
                                                 std::make_shared<MemoryPreferenceStore>());
        registry.registerPlugin<SqlitePlugin>(QStringLiteral("SqflitePlugin"),
                                              std::make_shared<NativeSqlitePlugin>());
        registry.registerPlugin<AudioPlayerPlugin>(QStringLiteral("AudioplayersPlugin"), players);
        auto webrtc = std::make_shared<GstWebRtcPlugin>();
        if (!webrtc->initialize()) {
            qWarning() << webrtc->lastError();
            return false;
        }
        registry.registerPlugin<WebRtcPlugin>(QStringLiteral("WebRTC"), webrtc);
        Appearance::installFonts();
        Navigator::setTransitionDuration(0);

        // The other party first: its avatar is on the server before "me" looks it up.
        peer = std::make_unique<TestClient>(QStringLiteral("peer"));
        if (!peer->start(1.0, {QStringLiteral("--gui")})) // it shows its call page too
            return false;
        peerId = peer->value("register", {{"username", "peer"}, {"password", "pw"}})["user_id"];
        if (!peer->waitUntil("state", {}, [](const Json& s) { return s["connected"] == true; }))
            return false;
        const QString avatar = dataDir.filePath(QStringLiteral("peer.png"));
        if (!peerPicture().save(avatar))
            return false;
        const Json uploaded =
            peer->value("upload", {{"path", avatar.toStdString()}, {"name", "peer.png"}});
        if (!uploaded.is_object() || !uploaded.contains("url"))
            return false;
        peer->value("update-avatar", {{"url", uploaded["url"]}});
        peer->value("call-init");

        root = std::make_unique<QuorraApp>();
        root->resize(1280, 800);
        root->show();
        AuthService* auth = root->services()->get<AuthService>();
        if (QCoro::waitFor(auth->registerUser(QStringLiteral("me"), QStringLiteral("pw"))))
            return false;
        myId = auth->userId.value_or(QString());
        chat = root->services()->get<ChatService>();
        if (!QTest::qWaitFor([this] { return chat->isConnected(); }, 10000))
            return false;
        const auto found = QCoro::waitFor(auth->findUser(std::nullopt, QStringLiteral("peer")));
        if (!found)
            return false;
        chat->addContact(*found);
        peer->value("add-contact", {{"username", "me"}});

        engine = root->services()->get<WebRTCService>();
        // The home page binds the engine to the session and opens the call page when a
        // call rings; the binding is in place before the first call.
        QCoro::waitFor(engine->initialize(chat));
        return true;
    }

    void stop()
    {
        if (engine && engine->callState() != CallState::idle)
            engine->endCall();
        root.reset();
        chat = nullptr;
        peer.reset();
    }

    // A picture for the peer's avatar: a violet square with a white disc.
    static QImage peerPicture()
    {
        QImage img(256, 256, QImage::Format_ARGB32);
        img.fill(QColor(0x7C, 0x3A, 0xED));
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        p.setBrush(Qt::white);
        p.setPen(Qt::NoPen);
        p.drawEllipse(QPointF(128, 110), 52, 52);
        p.drawEllipse(QRectF(48, 176, 160, 140));
        return img;
    }

    // --- what is on screen ---
    Navigator* navigator() const { return root->navigator(); }
    QString topRouteName() const
    {
        Route* top = navigator()->topRoute();
        return top ? top->settings().name : QString();
    }
    CallScreen* page() const
    {
        Route* top = navigator()->topRoute();
        return top ? qobject_cast<CallScreen*>(top->widget()) : nullptr;
    }
    CallBanner* banner() const { return root->findChild<CallBanner*>(); }
    template <class T> T* part(const char* name) const
    {
        CallScreen* p = page();
        return p ? p->findChild<T*>(QLatin1String(name)) : nullptr;
    }
    CallControlButton* button(const char* name) const { return part<CallControlButton>(name); }
    // The text of a visible label of the current face.
    QString text(const char* name) const
    {
        CallScreen* p = page();
        if (!p)
            return {};
        for (QLabel* l : p->findChildren<QLabel*>(QLatin1String(name)))
            if (l->isVisible())
                return l->text();
        return {};
    }
    RTCVideoView* remoteView() const { return part<RTCVideoView>("remoteVideo"); }
    RTCVideoView* localView() const { return part<RTCVideoView>("localVideo"); }

    // The peer opens its call page and calls "me", as its chat page does; here the call
    // page opens on the incoming face.
    bool peerCalls(bool video)
    {
        peer->value("call-page");
        peer->value("call-start",
                    {{"peer_id", myId.toStdString()}, {"peer_name", "me"}, {"video", video}});
        return QTest::qWaitFor(
            [this] { return page() && page()->face() == CallScreen::Face::incoming; }, 10000);
    }

    // Both sides connected; for a video call, the peer's pictures painted here.
    bool connected(bool video)
    {
        if (!QTest::qWaitFor([this] { return engine->callState() == CallState::connected; }, 30000))
            return false;
        if (!peer->waitUntil("call-state", {}, inCallState("connected"), 30000))
            return false;
        return !video ||
               QTest::qWaitFor(
                   [this] { return remoteView() && remoteView()->framesPainted() >= 3; }, 20000);
    }

    // Waits until both engines are idle and both call pages have closed.
    bool settled()
    {
        return QTest::qWaitFor([this] { return engine->callState() == CallState::idle && !page(); },
                               10000) &&
               peer->waitUntil("call-state", {}, inCallState("idle"), 10000) &&
               peer->waitUntil("call-page-stats", {},
                               [](const Json& v) { return v["shown"] == false; });
    }

    // The peer's call page shows `face` ("incoming", "call", "ended").
    bool peerFace(const char* face)
    {
        const std::string f = face;
        return peer->waitUntil("call-page-stats", {},
                               [f](const Json& v) { return v["face"] == f; });
    }
};
