// The fuzz target's harness: frames fed to it run to the end of their handlers, the
// ones that wait on the directory or a key exchange included, and every seed of the
// committed corpus goes through.

#include "frame_harness.h"

#include <QDir>
#include <QtTest>

class FrameHarnessTest : public QObject {
    Q_OBJECT

    fuzzing::FrameHarness m_harness;

private slots:
    void initTestCase() { QVERIFY(m_harness.setUp()); }

    // A sealed message from somebody unknown waits for the key exchange (a look-up of
    // their key) and then for the look-up of their profile: both have run when feed
    // returns, and the message is filed under a contact made from the directory's reply.
    void waitingHandlersRunToTheirEnd()
    {
        const int before = m_harness.directory().lookUps();
        const nlohmann::ordered_json payload{
            {"id", "s1"},
            {"from", "stranger"},
            {"to", "me"},
            {"content", "E2E:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"},
            {"msg_type", "text"},
            {"timestamp", 1700000000000}};
        const nlohmann::ordered_json frame{{"type", "chat-relay"},
                                           {"from", "stranger"},
                                           {"to", "me"},
                                           {"payload", payload.dump()}};
        bool keyed = false;
        std::optional<ChatUser> contact;
        MessageListPtr messages;
        m_harness.feed(QByteArray::fromStdString(frame.dump()), false, [&](ChatService& chat) {
            keyed = chat.auth()->e2e().hasSessionKey(QStringLiteral("stranger"));
            if (const ChatUser* c = chat.contacts().find(QStringLiteral("stranger")))
                contact = *c;
            messages = chat.getMessages(QStringLiteral("stranger"));
        });
        QVERIFY(m_harness.directory().lookUps() >= before + 2);
        QVERIFY(keyed);
        QVERIFY(contact);
        QCOMPARE(contact->username, QStringLiteral("user-stranger"));
        QCOMPARE(contact->publicKey, std::optional<QString>(fuzzing::LoopbackDirectory::peerKey()));
        QVERIFY(messages && messages->size() == 1);
        QCOMPARE(messages->first().id, QStringLiteral("s1"));
    }

    // Every seed runs through, its handlers finished within the harness's limit.
    void corpusRunsThrough()
    {
        const QDir corpus(qEnvironmentVariable("QUORRA_SOURCE_DIR") +
                          QStringLiteral("/tests/fuzz/corpus"));
        const QStringList seeds = corpus.entryList(QDir::Files);
        QVERIFY(!seeds.isEmpty());
        for (const QString& seed : seeds) {
            QFile file(corpus.filePath(seed));
            QVERIFY(file.open(QIODevice::ReadOnly));
            const QByteArray data = file.readAll();
            for (const bool group : {false, true}) {
                bool handled = false;
                m_harness.feed(data, group,
                               [&](ChatService& chat) { handled = !chat.handlingArrivals(); });
                QVERIFY2(handled, qPrintable(seed));
            }
        }
    }
};

QTEST_MAIN(FrameHarnessTest)
#include "tst_frame_harness.moc"
