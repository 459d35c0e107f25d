// The background-service entry points against a fake service instance: which control
// event reaches which operation on each kind of instance, and the heartbeat.

#include "platform/background_service.h"

#include <QCoro/QCoroTask>
#include <QTimer>
#include <QtTest>

namespace {

// Records everything the entry points do to the instance: listeners kept by event name, a count of
// plugin registrations, and each operation's name in call order, so a test can compare the whole
// sequence at once.
class FakeService : public BackgroundServiceInstance {
public:
    explicit FakeService(Kind kind) : m_kind(kind) {}

    QMultiHash<QString, Listener> listeners;
    int pluginsRegistered = 0;
    QStringList calls;

    Kind kind() const override { return m_kind; }
    void registerPlugins() override { ++pluginsRegistered; }
    void on(const QString& event, Listener listener) override
    {
        listeners.insert(event, std::move(listener));
    }
    void setAsForegroundService() override { calls << "foreground"; }
    void setAsBackgroundService() override { calls << "background"; }
    void stopSelf() override { calls << "stop"; }

    void send(const QString& event)
    {
        // Delivers the event to every listener stored under that name with a small payload; an
        // event nobody listens for changes nothing.
        const auto found = listeners.values(event);
        for (const auto& listener : found)
            listener(QVariantMap{{"from", "test"}});
    }

private:
    Kind m_kind;
};

} // namespace

class TestBackgroundService : public QObject {
    Q_OBJECT

private slots:
    void events_data()
    {
        QTest::addColumn<bool>("android");
        QTest::addColumn<QString>("event");
        QTest::addColumn<QStringList>("calls");
        QTest::newRow("android foreground")
            << true << "setAsForeground" << QStringList{"foreground"};
        QTest::newRow("android background")
            << true << "setAsBackground" << QStringList{"background"};
        QTest::newRow("android stop") << true << "stopService" << QStringList{"stop"};
        // On the other kind only stopService has a listener, so foreground and background events
        // there are expected to produce no call at all.
        QTest::newRow("other foreground") << false << "setAsForeground" << QStringList{};
        QTest::newRow("other background") << false << "setAsBackground" << QStringList{};
        QTest::newRow("other stop") << false << "stopService" << QStringList{"stop"};
    }

    // Each event reaches its own operation, every time it comes.
    void events()
    {
        QFETCH(bool, android);
        QFETCH(QString, event);
        QFETCH(QStringList, calls);
        FakeService service(android ? BackgroundServiceInstance::Kind::Android
                                    : BackgroundServiceInstance::Kind::Other);
        QCoro::waitFor(onStart(&service));
        QCOMPARE(service.pluginsRegistered, 1);
        // Android gets one listener per control event (three); the other kind gets just the stop
        // listener.
        QCOMPARE(service.listeners.size(), android ? 3 : 1);

        service.send(event);
        QCOMPARE(service.calls, calls);
        // Sending again checks that listeners stay registered after firing: {"stop"} must grow to
        // {"stop", "stop"}.
        service.send(event);
        QCOMPARE(service.calls, calls + calls);
    }

    // A 30 s timer that keeps running and writes the heartbeat line on each tick.
    void heartbeat()
    {
        FakeService service(BackgroundServiceInstance::Kind::Other);
        QCoro::waitFor(onStart(&service));
        // Looked up by object name among the service's children, so onStart has to parent the
        // timer to the instance and name it "heartbeat".
        auto* timer = service.findChild<QTimer*>(QStringLiteral("heartbeat"));
        QVERIFY(timer);
        QVERIFY(timer->isActive());
        QVERIFY(!timer->isSingleShot());
        QCOMPARE(timer->interval(), 30000);

        // Declared before the tick, because the message is printed during it; if the line never
        // appears, the test fails.
        QTest::ignoreMessage(QtDebugMsg, "Heartbeat...");
        // Emits timeout directly rather than waiting out the 30 s interval.
        QVERIFY(QMetaObject::invokeMethod(timer, "timeout"));
        QVERIFY(timer->isActive());
    }

    void iosBackground()
    {
        FakeService service(BackgroundServiceInstance::Kind::Other);
        // The iOS entry registers plugins and reports success, but adds no listeners and starts no
        // timer.
        QVERIFY(QCoro::waitFor(onIosBackground(&service)));
        QCOMPARE(service.pluginsRegistered, 1);
        QVERIFY(service.listeners.isEmpty());
        QVERIFY(!service.findChild<QTimer*>());
    }
};

QTEST_MAIN(TestBackgroundService)
#include "tst_background_service.moc"
