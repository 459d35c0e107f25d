// Attachments as transfers, against quorra-server on loopback: "alice" runs in this
// process, "bob" is a quorra-test-client process. Files go both ways sealed, with
// progress; cancelled and broken transfers leave nothing at their target; downloads
// stop at their bound; JSON replies nested absurdly deep are refused, not parsed.

#include "core/bounds.h"
#include "diagnostics.h"
#include "fake_http_server.h"
#include "file_test_support.h"
#include "services/api_client.h"
#include "services/auth_service.h"
#include "services/chat_service.h"
#include "services/database_service.h"
#include "services/e2e_encryption.h"
#include "services/transfers/file_seal.h"
#include "services/transfers/transfers.h"
#include "test_client.h"
#include "test_server.h"
#include "widgets/avatar_cache.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPointer>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>
#include <plugins/memory_preference_store.h>
#include <plugins/plugin_registry.h>
#include <plugins/sqlite_database.h>

namespace {

using Json = nlohmann::ordered_json;

// Returns the marker "<unreadable>" instead of an empty array when the file cannot be opened, so a
// comparison against expected content fails even when the expected content is empty.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// Everything in a folder, hidden entries included.
QStringList entries(const QString& folder)
{
    // Lists dot-named and system entries as well, so any leftover of a transfer makes the list
    // non-empty; "." and ".." are left out, so an empty folder yields an empty list.
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                  QDir::NoDotAndDotDot);
}

// A file server that misbehaves on purpose: it answers every request with `body`,
// announced whole (or not at all), but sends only part of it and then closes, holds
// the connection, or sends it all; it may also drop an upload after its head.
class BrokenFileServer : public QObject {
public:
    // cut sends half of the body and closes; stall sends half and keeps the connection open; whole
    // sends all of it and closes; endless ignores the body and streams 'x' bytes for as long as
    // the client reads; dropUpload closes once the request head is in, without any reply.
    enum class Mode { cut, stall, whole, endless, dropUpload };

    // listen() is given no port, so the system picks a free one on loopback; port() reports it for
    // a PortOverride.
    BrokenFileServer(Mode mode, QByteArray body, bool announce = true)
        : m_mode(mode), m_body(std::move(body)), m_announce(announce)
    {
        m_server.listen(QHostAddress::LocalHost);
        // Drains every pending connection, since one newConnection signal may stand for several.
        // Each socket then runs serve() on each arrival of data.
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = m_server.nextPendingConnection())
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] { serve(socket); });
        });
    }
    quint16 port() const { return m_server.serverPort(); }

private:
    // Gathers the request head per socket until the blank line "\r\n\r\n" arrives and only then
    // answers. Because the first branch returns once a head is complete, each connection gets at
    // most one reply, and any later bytes (an upload's body) are read and thrown away.
    void serve(QTcpSocket* socket)
    {
        QByteArray& head = m_heads[socket];
        if (head.contains("\r\n\r\n")) {
            socket->readAll(); // an upload's body
            return;
        }
        head += socket->readAll();
        if (!head.contains("\r\n\r\n"))
            return;
        // Closing right after the head means the client's body is cut off mid-upload and no status
        // line ever comes back.
        if (m_mode == Mode::dropUpload) {
            socket->disconnectFromHost();
            return;
        }
        QByteArray reply = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n";
        // Without Content-Length, "Connection: close" makes the end of the body the moment the
        // socket closes, so the client cannot learn the size in advance.
        if (m_announce)
            reply += "Content-Length: " + QByteArray::number(m_body.size()) + "\r\n";
        reply += "Connection: close\r\n\r\n";
        socket->write(reply);
        switch (m_mode) {
        case Mode::cut:
            // For the 600000-byte plain row, 300000 bytes go out before the close, short of the
            // announced 600000.
            socket->write(m_body.left(m_body.size() / 2));
            socket->disconnectFromHost();
            break;
        case Mode::stall:
            // The connection stays open after the first half, so the download sits with
            // bytesDone() above zero until it is cancelled.
            socket->write(m_body.left(m_body.size() / 2));
            break;
        case Mode::whole:
            socket->write(m_body);
            socket->disconnectFromHost();
            break;
        // Each bytesWritten tops the queue up by 1 MiB whenever less than that is pending, so
        // output never ends while the client keeps reading. The handler uses the socket as its
        // context, so it goes away with that socket.
        case Mode::endless:
            // 1 MiB at a time for as long as the client reads.
            connect(socket, &QTcpSocket::bytesWritten, socket, [socket] {
                if (socket->bytesToWrite() < 1024 * 1024)
                    socket->write(QByteArray(1024 * 1024, 'x'));
            });
            // This first chunk starts the bytesWritten chain; without it the handler would never
            // fire.
            socket->write(QByteArray(1024 * 1024, 'x'));
            break;
        case Mode::dropUpload:
            break;
        }
    }

    QTcpServer m_server;
    Mode m_mode;
    QByteArray m_body;
    bool m_announce;
    // Partial request heads, one entry for each connection seen.
    QHash<QTcpSocket*, QByteArray> m_heads;
};

} // namespace

// Runs alice in-process and bob as a separate client. Test functions run in declaration order:
// initTestCase gives both sides session keys, and each later test points the client at a
// misbehaving server only for its own scope.
class TransfersTest : public QObject {
    Q_OBJECT

private:
    // The real server; tests that need other behaviour redirect the port with PortOverride and get
    // this one back when the scope ends.
    TestServer server;
    // Alice's data folder, exported as QUORRA_DATA_DIR in initTestCase.
    QTemporaryDir aliceDir;
    // Holds the source files for uploads.
    QTemporaryDir scratch;
    std::unique_ptr<AuthService> auth;
    std::unique_ptr<ChatService> chat;
    TestClient bob{QStringLiteral("bob")};
    QString aliceId, bobId;

    // Writes into scratch and aborts the whole run if the write fails, so no test goes on with a
    // missing input file.
    QString writeFile(const QString& name, const QByteArray& bytes)
    {
        return ::writeFile(scratch, name, bytes);
    }

    // Valid only while chat exists, that is, after initTestCase and before cleanupTestCase.
    Transfers* transfers() { return chat->transfers(); }

    // The last message of alice's conversation with bob.
    ChatMessage lastWithBob() { return chat->getMessages(bobId)->last(); }

    // A message of bob's conversation with alice that `pred` accepts, or null.
    Json bobsMessage(const std::function<bool(const Json&)>& pred)
    {
        // Stays a null Json if nothing matches within 15 s, because the result of waitUntil is
        // ignored here.
        Json found;
        bob.waitUntil(
            QStringLiteral("messages"), Json{{"chat", aliceId.toStdString()}},
            [&](const Json& list) {
                // The predicate is run against the whole message list on each poll, and the first
                // match wins.
                for (const Json& m : list) {
                    if (pred(m)) {
                        found = m;
                        return true;
                    }
                }
                return false;
            },
            15000);
        return found;
    }

private slots:
    // Alice's services are created only after the data folder, the reset shared database handle
    // and both storage plugins are in place.
    void initTestCase()
    {
        QVERIFY(server.start());
        qputenv("QUORRA_DATA_DIR", aliceDir.path().toUtf8());
        DatabaseService::resetSharedHandleForTests();
        PluginRegistry::instance().registerPlugin<PreferenceStore>(
            QStringLiteral("SharedPreferencesPlugin"), std::make_shared<MemoryPreferenceStore>());
        PluginRegistry::instance().registerPlugin<SqlitePlugin>(
            QStringLiteral("SqflitePlugin"), std::make_shared<NativeSqlitePlugin>());
        auth = std::make_unique<AuthService>();
        // registerUser yields an optional error, so an empty result means success; after that,
        // userId holds alice's id.
        QVERIFY(!await(auth->registerUser(QStringLiteral("alice"), QStringLiteral("pw1234"))));
        aliceId = *auth->userId;

        // The 0.1 factor matches the ChatTimings::scaled(0.1) given to alice, so both sides run
        // their timers at the same speed.
        QVERIFY(bob.start(0.1));
        // An empty string results if the reply has no "user_id", which the later lookups then fail
        // on.
        bobId = QString::fromStdString(
            bob.value(QStringLiteral("register"), Json{{"username", "bob"}, {"password", "pw1234"}})
                .value("user_id", ""));
        bob.value(QStringLiteral("connect"));
        chat = std::make_unique<ChatService>(ChatTimings::scaled(0.1));
        chat->updateAuth(auth.get());
        QTRY_VERIFY_WITH_TIMEOUT(chat->isConnected(), 10000);
        // Both sides must be connected before keys are exchanged and messages are relayed.
        QVERIFY(bob.waitUntil(
            QStringLiteral("state"), Json::object(),
            [](const Json& s) { return s.value("connected", false); }, 15000));
        // Keys from the server on both sides: alice seals for bob, bob for alice.
        const auto bobUser = await(auth->findUser(bobId));
        QVERIFY(bobUser && bobUser->publicKey);
        // Alice derives her key for bob from the public key the server holds for him; bob then
        // runs his own key exchange for alice. Sealed files can then go both ways without a key
        // exchange in the middle of a test.
        await(chat->_e2e()->deriveSessionKey(bobId, *bobUser->publicKey));
        QCOMPARE(bob.value(QStringLiteral("key-exchange"), Json{{"peer", aliceId.toStdString()}}),
                 Json(true));
    }

    // Stops bob's process and disposes the chat service before releasing it.
    void cleanupTestCase()
    {
        bob.stop();
        if (chat)
            chat->dispose();
        chat.reset();
    }

    // The streamed seal is the seal peers speak: E2EEncryption opens what FileSealer
    // made, and FileOpener what encryptBytes made, fed in uneven pieces.
    void streamedSealIsTheSealedForm()
    {
        auto e2e = chat->_e2e();
        // The same key initTestCase derived for bob, so both the streamed and the one-shot forms
        // use one secret.
        const E2EEncryption::SecretKey key = e2e->sessionKeys.value(bobId);
        const QByteArray plain = randomBytes(100003);

        FileSealer sealer(key);
        QByteArray sealed = sealer.nonce();
        // 100003 bytes in pieces of 4099 makes 24 full pieces (98376 bytes) and a last one of
        // 1627, so piece edges fall at odd offsets.
        for (qsizetype at = 0; at < plain.size(); at += 4099) {
            QByteArray piece = plain.mid(at, 4099);
            // update() is given the same buffer for input and output, so each piece is encrypted
            // in place before it is appended.
            sealer.update(piece.constData(), piece.size(), piece.data());
            sealed += piece;
        }
        sealed += sealer.finish();
        QCOMPARE(sealed.size(), plain.size() + E2EEncryption::sealOverhead);
        QCOMPARE(await(e2e->decryptBytes(bobId, sealed)), std::optional<QByteArray>(plain));

        const QByteArray other = *await(e2e->encryptBytes(bobId, plain));
        // Splits encryptBytes' output by hand: the first 12 bytes are the nonce, the middle
        // size()-28 bytes the ciphertext, the last 16 the tag.
        FileOpener opener(key, other.left(12));
        QByteArray opened = other.mid(12, other.size() - 28);
        opener.update(opened.constData(), opened.size(), opened.data());
        QVERIFY(opener.finish(other.right(16)));
        QCOMPARE(opened, plain);
        QByteArray altered = other;
        // Byte 20 lies past the 12-byte nonce, inside the ciphertext, so the tag check in finish()
        // must fail.
        altered[20] = char(altered[20] ^ 1);
        FileOpener broken(key, altered.left(12));
        QByteArray garbage = altered.mid(12, altered.size() - 28);
        broken.update(garbage.constData(), garbage.size(), garbage.data());
        QVERIFY(!broken.finish(altered.right(16)));
    }

    // Alice sends a sealed file: her message shows at once in `sending` with its local
    // size, progress is reported, then it is `sent` with the server's path and bob
    // opens it. Bob sends one back; alice saves it twice into a folder (the second
    // under a new name), private files both.
    void sealedFileBothWays()
    {
        // 3 MiB plus 5 bytes, large enough for progress to be reported between zero and the total.
        const QByteArray mine = randomBytes(3 * 1024 * 1024 + 5);
        const QString path = writeFile(QStringLiteral("报告.pdf"), mine);
        // A QPointer, because the transfer object may be deleted once it has finished; QVERIFY(up)
        // checks it was created at all.
        QPointer<Transfer> up = transfers()->sendFile(bobId, path, MessageType::file);
        QVERIFY(up);
        // The message already exists before the upload has finished: status sending, the local
        // size, and no URL yet.
        const ChatMessage shown = lastWithBob();
        QCOMPARE(shown.status, MessageStatus::sending);
        QCOMPARE(shown.content, QStringLiteral("📎 报告.pdf"));
        QCOMPARE(shown.fileSize, std::optional<qint64>(mine.size()));
        QVERIFY(!shown.fileUrl);
        // While the transfer runs, find() looks it up by the message id.
        QCOMPARE(transfers()->find(shown.id), up.data());
        bool partway = false;
        // Set only by a report strictly between zero and the total, which proves the progress was
        // reported partway.
        connect(up, &Transfer::progressed, this, [&] {
            partway = partway || (up->bytesDone() > 0 && up->bytesDone() < up->bytesTotal());
        });
        QTRY_COMPARE_WITH_TIMEOUT(chat->getMessages(bobId)->last().status, MessageStatus::sent,
                                  15000);
        QVERIFY(partway);
        const ChatMessage sent = lastWithBob();
        QCOMPARE(sent.id, shown.id);
        QVERIFY(sent.fileUrl && sent.fileUrl->endsWith(QStringLiteral(".enc")));
        // After sending, fileSize is the sealed size on the server: 3145733 + 28 = 3145761 bytes.
        QCOMPARE(sent.fileSize, std::optional<qint64>(mine.size() + 28));
        QCOMPARE(chat->db().getMessages(bobId, aliceId).last().status, MessageStatus::sent);

        const Json atBob =
            bobsMessage([&](const Json& m) { return m.value("id", "") == sent.id.toStdString(); });
        QCOMPARE(atBob.value("file_url", ""), sent.fileUrl->toStdString());
        QTemporaryDir bobFolder;
        const Json fetched =
            bob.value(QStringLiteral("fetch-file"), Json{{"url", sent.fileUrl->toStdString()},
                                                         {"peer", aliceId.toStdString()},
                                                         {"folder", bobFolder.path().toStdString()},
                                                         {"name", "报告.pdf"}});
        QCOMPARE(readFile(QString::fromStdString(fetched.value("path", ""))), mine);

        // Back from bob.
        const QByteArray theirs = randomBytes(2 * 1024 * 1024 + 3);
        const QString theirPath = writeFile(QStringLiteral("photo.raw"), theirs);
        // Bob's send gets 30 s, and its reply reports the final state and how much progress was
        // made.
        const Json result = bob.value(QStringLiteral("send-file"),
                                      Json{{"to", aliceId.toStdString()},
                                           {"path", theirPath.toStdString()},
                                           {"kind", "file"}},
                                      30000);
        QCOMPARE(result.value("state", ""), std::string("done"));
        QVERIFY(result.value("progress", 0) > 0);
        QTRY_VERIFY_WITH_TIMEOUT(lastWithBob().from == bobId, 15000);
        const ChatMessage received = lastWithBob();
        QVERIFY(received.fileUrl && received.fileUrl->endsWith(QStringLiteral(".enc")));

        QTemporaryDir folder;
        // Both downloads ask for "photo.raw" in the same folder; the second finds that name taken
        // and gets "photo(1).raw".
        for (const QString& expected :
             {QStringLiteral("photo.raw"), QStringLiteral("photo(1).raw")}) {
            QPointer<Transfer> down = transfers()->download(
                received, DownloadTarget::newFileIn(folder.path(), QStringLiteral("photo.raw")));
            QCOMPARE(transfers()->find(received.id), down.data());
            int reports = 0;
            connect(down, &Transfer::progressed, this, [&] { ++reports; });
            // The transfer is still alive right after finishedTask completes, which QVERIFY(down)
            // checks before its state and path are read.
            await(down->finishedTask());
            QVERIFY(down);
            QCOMPARE(down->state(), Transfer::State::done);
            QVERIFY(reports > 1);
            QCOMPARE(down->path(), folder.filePath(expected));
            QCOMPARE(readFile(down->path()), theirs);
            // Only the owner may read and write the saved file.
            QCOMPARE(QFile::permissions(down->path()),
                     QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
        }
        // Sorted by name: '(' (0x28) comes before '.' (0x2E), so "photo(1).raw" is listed first.
        // Exactly two files means no temporary files remain.
        QCOMPARE(entries(folder.path()),
                 (QStringList{QStringLiteral("photo(1).raw"), QStringLiteral("photo.raw")}));
    }

    // Cancelling: a download half received leaves nothing in the folder; an upload
    // waiting for its reply leaves its message, failed.
    void cancelLeavesNothing()
    {
        // 1 MiB body; stall sends 512 KiB of it and then holds the connection.
        const QByteArray body = randomBytes(1024 * 1024);
        BrokenFileServer stalled(BrokenFileServer::Mode::stall, body);
        // A second PortOverride below saves this stalled port and restores it first; this one then
        // restores the real server's port when the function returns.
        PortOverride port(stalled.port());
        QTemporaryDir folder;
        ChatMessage message{.id = QStringLiteral("stalled-1"),
                            .from = bobId,
                            .to = aliceId,
                            .content = QStringLiteral("📎 big.bin"),
                            .type = MessageType::file,
                            .fileUrl = QStringLiteral("/files/big.bin")};
        // The URL has no ".enc", so the bytes are treated as plain.
        QPointer<Transfer> down = transfers()->download(
            message, DownloadTarget::newFileIn(folder.path(), QStringLiteral("big.bin")));
        // Waits for some bytes to arrive, so the cancel happens mid-body rather than before the
        // request.
        QTRY_VERIFY_WITH_TIMEOUT(down && down->bytesDone() > 0, 10000);
        down->cancel();
        await(down->finishedTask());
        QCOMPARE(down->state(), Transfer::State::cancelled);
        // A cancelled transfer is no longer found under its message id.
        QVERIFY(!transfers()->find(message.id));
        QCOMPARE(entries(folder.path()), QStringList());

        FakeHttpServer held;
        // Held replies: the upload reaches the server but never gets an answer, so the transfer is
        // left waiting for the reply.
        held.setHoldReplies(true);
        PortOverride heldPort(held.port());
        QPointer<Transfer> up = transfers()->sendFile(
            bobId, writeFile(QStringLiteral("held.txt"), "held"), MessageType::file);
        // One held request means the upload reached the server before the cancel.
        QTRY_COMPARE_WITH_TIMEOUT(held.heldCount(), 1, 10000);
        const QString id = lastWithBob().id;
        up->cancel();
        // The cancel turns the message failed under the same id, still without a URL.
        QTRY_COMPARE(lastWithBob().status, MessageStatus::failed);
        QCOMPARE(lastWithBob().id, id);
        QVERIFY(!lastWithBob().fileUrl);
    }

    // A download that breaks off, whose seal does not verify or that is larger than a
    // file may be, fails with its diagnostic and leaves nothing at its target.
    void failureMidWayLeavesNothing_data()
    {
        // The mode travels as an int and is cast back in the test.
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("sealed");
        QTest::addColumn<bool>("announce");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QString>("line");
        using M = BrokenFileServer::Mode;
        // One byte above the download bound.
        const qint64 over = Bounds::maxFileDownloadBytes + 1;
        // 600000 plain bytes seal to 600028; the server sends half of them and closes.
        QTest::newRow("sealed, cut short")
            << int(M::cut) << true << true << qint64(600000) << "[Download] Error: ";
        QTest::newRow("plain, cut short")
            << int(M::cut) << false << true << qint64(600000) << "[Download] Error: ";
        // The whole sealed body arrives with one bit flipped, so reading completes but the seal
        // fails to verify.
        QTest::newRow("seal altered")
            << int(M::whole) << true << true << qint64(600000) << "[E2E] File decrypt error: ";
        // A Content-Length above the bound; the expected line names the bound itself.
        QTest::newRow("announced past the bound")
            << int(M::whole) << false << true << over
            << QStringLiteral("[Download] Error: the file is larger than %1 bytes")
                   .arg(Bounds::maxFileDownloadBytes);
        // Size 0 leaves the body empty; the endless mode streams on its own, so the bound must
        // trip while reading with no length known.
        QTest::newRow("past the bound, unannounced")
            << int(M::endless) << false << false << qint64(0)
            << QStringLiteral("[Download] Error: the file is larger than %1 bytes")
                   .arg(Bounds::maxFileDownloadBytes);
    }
    void failureMidWayLeavesNothing()
    {
        QFETCH(int, mode);
        QFETCH(bool, sealed);
        QFETCH(bool, announce);
        QFETCH(qint64, size);
        QFETCH(QString, line);

        // A sealed body made with the key alice holds for bob; one bit flipped when
        // the seal is to fail.
        QByteArray body;
        // A size past Bounds::maxFileBytes is filled with 'x' rather than random bytes; size 0
        // leaves the body empty.
        if (size > Bounds::maxFileBytes) {
            body = QByteArray(size, 'x');
        } else if (size > 0) {
            body = randomBytes(size);
            if (sealed) {
                // Sealed with alice's key for bob, which a download of a message from bob opens.
                body = *await(chat->_e2e()->encryptBytes(bobId, body));
                // Only the whole mode flips a bit, at the middle: index 300014 of 600028, inside
                // the ciphertext. A cut-short body stays intact and fails by length alone.
                if (mode == int(BrokenFileServer::Mode::whole))
                    body[body.size() / 2] = char(body[body.size() / 2] ^ 1);
            }
        }
        BrokenFileServer broken(BrokenFileServer::Mode(mode), body, announce);
        PortOverride port(broken.port());
        QTemporaryDir folder;
        // The ".enc" suffix on the URL is what marks the download as sealed.
        ChatMessage message{.id = QStringLiteral("broken-1"),
                            .from = bobId,
                            .to = aliceId,
                            .content = QStringLiteral("📎 f.bin"),
                            .type = MessageType::file,
                            .fileUrl = sealed ? QStringLiteral("/files/f.bin.enc")
                                              : QStringLiteral("/files/f.bin")};
        DiagnosticCapture diagnostics;
        QPointer<Transfer> down = transfers()->download(
            message, DownloadTarget::newFileIn(folder.path(), QStringLiteral("f.bin")));
        // finishedTask completes on failure too, so the state has to be checked.
        await(down->finishedTask());
        QCOMPARE(down->state(), Transfer::State::failed);
        // An empty folder means no partial file was left behind.
        QCOMPARE(entries(folder.path()), QStringList());
        QVERIFY2(diagnostics.containsPrefix(line), qPrintable(diagnostics.lines().join('\n')));

        // Into memory (a picture to show) the same: nothing.
        QPointer<Transfer> shown = transfers()->download(message, DownloadTarget::memory());
        // The same message fetched into memory must also fail and leave bytes() empty.
        await(shown->finishedTask());
        QCOMPARE(shown->state(), Transfer::State::failed);
        QVERIFY(shown->bytes().isEmpty());
    }

    // Exactly as large as a file may be: kept whole. An avatar exactly at its bound is
    // shown, one byte more is not fetched.
    void downloadsAtTheirBound()
    {
        // The body is exactly maxFileDownloadBytes long and announced with that length.
        BrokenFileServer whole(BrokenFileServer::Mode::whole,
                               QByteArray(Bounds::maxFileDownloadBytes, 'x'));
        PortOverride port(whole.port());
        QTemporaryDir folder;
        ChatMessage message{.id = QStringLiteral("bound-1"),
                            .from = bobId,
                            .to = aliceId,
                            .content = QStringLiteral("📎 max.bin"),
                            .type = MessageType::file,
                            .fileUrl = QStringLiteral("/files/max.bin")};
        QPointer<Transfer> down = transfers()->download(
            message, DownloadTarget::newFileIn(folder.path(), QStringLiteral("max.bin")));
        await(down->finishedTask());
        QCOMPARE(down->state(), Transfer::State::done);
        // The saved file is kept whole at exactly the bound, not truncated.
        QCOMPARE(QFileInfo(down->path()).size(), Bounds::maxFileDownloadBytes);

        // An 8x8 red PNG built in memory through a QBuffer, used as the valid picture at the start
        // of both avatar bodies.
        QImage square(8, 8, QImage::Format_RGB32);
        square.fill(Qt::red);
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        square.save(&buffer, "PNG");
        FakeHttpServer avatars;
        // Bytes after the picture's end are ignored by the decoder, not by the bound.
        avatars.reply(QStringLiteral("/at.png"),
                      {200, "image/png", png + QByteArray(Bounds::maxAvatarBytes - png.size(), 0)});
        // at.png is padded with zeros to exactly maxAvatarBytes; over.png to one byte more. The
        // zeros after the PNG's end let only the size decide the outcome.
        avatars.reply(
            QStringLiteral("/over.png"),
            {200, "image/png", png + QByteArray(Bounds::maxAvatarBytes - png.size() + 1, 0)});
        // Starts both loads at size 16, then polls until neither is still loading before the
        // results are compared.
        AvatarCache* cache = AvatarCache::instance();
        const QString at = avatars.origin().toString() + QStringLiteral("/at.png");
        const QString over = avatars.origin().toString() + QStringLiteral("/over.png");
        cache->picture(at, 16);
        cache->picture(over, 16);
        QTRY_VERIFY(cache->status(at, 16) != AvatarCache::Status::loading &&
                    cache->status(over, 16) != AvatarCache::Status::loading);
        QCOMPARE(cache->status(at, 16), AvatarCache::Status::ready);
        QCOMPARE(cache->status(over, 16), AvatarCache::Status::failed);
    }

    // An upload the server drops after its head fails, and its message with it.
    void uploadCutOffFails()
    {
        // Closed after the head, so the 2 MiB body below is cut off.
        BrokenFileServer dropping(BrokenFileServer::Mode::dropUpload, QByteArray());
        PortOverride port(dropping.port());
        DiagnosticCapture diagnostics;
        QPointer<Transfer> up = transfers()->sendFile(
            bobId, writeFile(QStringLiteral("drop.bin"), randomBytes(2 * 1024 * 1024)),
            MessageType::file);
        // The transfer fails first; the message turns failed later, hence QTRY.
        await(up->finishedTask());
        QCOMPARE(up->state(), Transfer::State::failed);
        QTRY_COMPARE(lastWithBob().status, MessageStatus::failed);
        QVERIFY(diagnostics.containsPrefix(QStringLiteral("[Upload] Error: ")));
    }

    // Replies nested 200,000 levels deep are refused before parsing: the upload fails
    // with its diagnostic, the look-up finds nobody, the login says the server's
    // default, and nothing crashes.
    void repliesNestedDeep()
    {
        // 200000 '[' followed by 200000 ']': valid JSON nested 200000 levels deep.
        const QByteArray deep = QByteArray(200000, '[') + QByteArray(200000, ']');
        FakeHttpServer fake;
        fake.replyToAll({200, "application/json", deep});
        PortOverride port(fake.port());
        DiagnosticCapture diagnostics;
        QVERIFY(!await(chat->uploadFile(writeFile(QStringLiteral("a.txt"), "a"),
                                        QStringLiteral("a.txt"), std::nullopt)));
        QVERIFY(diagnostics.contains(QStringLiteral("[Upload] Error: reply is nested too deeply")));
        // A reply that cannot be parsed makes the user look-up come back empty.
        QVERIFY(!await(auth->findUser(bobId)));
        // The same deep body with status 401, so the login must produce its error without parsing
        // the reply.
        fake.replyToAll({401, "application/json", deep});
        // A fresh AuthService, so alice's logged-in one stays untouched.
        AuthService other;
        QCOMPARE(await(other.login(QStringLiteral("alice"), QStringLiteral("wrong"))),
                 std::optional<QString>(QStringLiteral("无法连接服务器")));
    }
};

// QTEST_MAIN provides a GUI application object for the QImage and avatar-cache work in this file.
QTEST_MAIN(TransfersTest)
#include "tst_transfers.moc"
