// Writes the chat page in its states, light and dark, at 1280x800 as PNG files under
// <build>/test/screenshots/chat_<state>_<light|dark>.png (chat_sending_*: a file going
// up) and
// composer_<state>_<light|dark>.png, for people to look at. The conversations are real:
// quorra-server and peers in other processes.

#include "chat_page_fixture.h"
#include "fake_http_server.h"
#include "screens/chat/encrypted_image.h"
#include "screens/chat/message_images.h"
#include "screenshots.h"
#include "widgets/appearance.h"
#include "widgets/expanding_text_field.h"
#include "widgets/filled_icon_button.h"

#include <QDir>
#include <QLabel>
#include <QPainter>
#include <QtTest>

// Drives a live chat page through its visual states and saves a window image of each, once per
// light and dark row. initTestCase sets up the shared server and the stub pickers, each test
// forces the row's brightness and starts Alice with her peers, and cleanupTestCase hands the
// pickers to endChatScreenshots. chatPage runs one fixed sequence (empty, conversation, typing,
// attach menu, recording, group), so each save relies on the state the earlier steps left behind.
// Before each save, the test waits for the message model to reach an exact count.
// sendingAttachment points the client at a fake server that holds its reply, so the upload stays
// pending on screen.
class TestChatScreenshots : public QObject {
    Q_OBJECT

    TestServer server;
    // Set up by startChatScreenshots and used by the tests to stub system pickers:
    // sendingAttachment gives it the file path to return, and chatPage stops its microphone's
    // recording.
    std::unique_ptr<FakePickers> pickers;

    // No hover highlight: the pointer rests over the message list.
    static void save(QWidget& root, const QString& name) { saveWindow(root, name); }

private slots:
    void initTestCase() { startChatScreenshots(server, pickers); }

    void chatPage_data() { addLightAndDarkRows(); }

    void chatPage()
    {
        QFETCH(bool, dark);
        // The returned mode string is the suffix in every file name and in carol's unique name, so
        // the light and dark rows never share files or accounts.
        const QString mode = forceBrightness(dark);

        PageUser alice;
        Peer bob{"bob"}, carol{"carol"};
        QVERIFY(startForScreenshots(alice, bob, mode));
        QVERIFY(carol.start(QStringLiteral("carol_%1").arg(uniqueName(mode))));
        alice.showWindow();
        QTest::mouseMove(alice.root.get(), QPoint(640, 300)); // away from where buttons appear
        // Peers address Alice by this id in their JSON arguments.
        const std::string toAlice = alice.id.toStdString();

        // Empty conversation.
        ChatScreen* page = openWithBob(alice, bob);
        // Waits for the header to show the online and end-to-end status, so the empty shot has a
        // settled header.
        QTRY_COMPARE(page->statusText(), QStringLiteral("在线 · E2E加密"));
        settle(300);
        save(*alice.root, QStringLiteral("chat_empty_%1.png").arg(mode));

        // A conversation of every kind, both ways.
        auto bobSays = [&](Json args, int count) {
            // Each call blocks until the model holds exactly count messages, so counts must rise
            // one per message in send order: Bob's opening line is 1 and Alice's reply is 2.
            args["to"] = toAlice;
            bob.client.value("send", args);
            QTRY_COMPARE_WITH_TIMEOUT(page->messageModel()->messageCount(), count, 10000);
        };
        auto aliceSays = [&](QString text, SendMessageOptions options, int count) {
            // waitFor runs the send coroutine to completion before the count is checked.
            QCoro::waitFor(alice.chat->sendMessage(bob.qid(), text, std::nullopt, options));
            QTRY_COMPARE(page->messageModel()->messageCount(), count);
        };
        bobSays({{"content", "周末的照片整理好了吗？想看看海边那几张 🌊"}}, 1);
        aliceSays(QStringLiteral("整理好了，先发你一张，其余的打包成文件"), {}, 2);
        // Alice's picture is a real file sealed with the conversation's key (the peer's
        // upload stands in for the composer's, which needs a file dialog).
        QTRY_VERIFY_WITH_TIMEOUT(bob.client.value("has-key", {{"peer", toAlice}}) == Json(true),
                                 10000);
        // Bob can seal the picture only after he holds the conversation key, which is why the
        // has-key wait comes first; an empty URL means the upload failed.
        const QString beachUrl = bob.upload(beachPicture(), QStringLiteral("海边.jpg"), alice.id);
        QVERIFY(!beachUrl.isEmpty());
        aliceSays(QStringLiteral("📷 图片"),
                  {.type = MessageType::image,
                   .fileName = QStringLiteral("海边.jpg"),
                   .fileSize = 482133,
                   .fileUrl = beachUrl,
                   .mimeType = QStringLiteral("image/jpeg"),
                   .audioDuration = std::nullopt},
                  3);
        // Unlike the picture, nothing is uploaded for this message; it carries only the listed
        // name, size and URL.
        aliceSays(QStringLiteral("📎 周末照片.zip"),
                  {.type = MessageType::file,
                   .fileName = QStringLiteral("周末照片.zip"),
                   .fileSize = 24117248,
                   .fileUrl = QStringLiteral("/files/photos.zip.enc"),
                   .mimeType = QStringLiteral("application/zip"),
                   .audioDuration = std::nullopt},
                  4);
        bobSays({{"content", "🎤 语音消息"},
                 {"type", "voice"},
                 {"file_name", "voice_message.m4a"},
                 {"file_url", "/files/v1.m4a.enc"},
                 {"mime_type", "audio/mp4"},
                 {"file_size", 52011},
                 {"audio_duration", 7}},
                5);
        bobSays({{"content", "拍得真好！下次去爬山的时候记得也叫上我，我可以带上新买的相机，"
                             "顺便试试长焦镜头。\n周六早上八点出发怎么样？"}},
                6);
        bob.client.value("read-receipt", {{"to", toAlice}});
        // Bob's read receipt should mark Alice's messages as read; index 1 is her first text.
        QTRY_VERIFY(page->messageModel()->messageAt(1)->status == MessageStatus::read);
        aliceSays(QStringLiteral("🎤 语音消息"),
                  {.type = MessageType::voice,
                   .fileName = QStringLiteral("voice_message.m4a"),
                   .fileSize = 81234,
                   .fileUrl = QStringLiteral("/files/v2.m4a.enc"),
                   .mimeType = QStringLiteral("audio/mp4"),
                   .audioDuration = 12},
                  7);
        aliceSays(QStringLiteral("好，就这么定了"), {}, 8);
        // Index 2 is the picture, the third message. The wait below lasts until its image entry
        // exists and has stopped loading, so the shot shows the decrypted picture and not a
        // placeholder.
        const QString beachId = page->messageModel()->messageAt(2)->id;
        QTRY_VERIFY_WITH_TIMEOUT(page->messageImages()->find(beachId) &&
                                     !page->messageImages()->find(beachId)->loading(),
                                 10000);
        settlePage(page);
        save(*alice.root, QStringLiteral("chat_conversation_%1.png").arg(mode));

        // The peer typing.
        bob.client.value("typing", {{"to", toAlice}});
        QTRY_VERIFY(page->messageModel()->hasTypingRow());
        settlePage(page);
        save(*alice.root, QStringLiteral("chat_typing_%1.png").arg(mode));
        // Waits up to 6 seconds for the typing row to expire, so it does not appear in the
        // composer shots.
        QTRY_VERIFY_WITH_TIMEOUT(!page->messageModel()->hasTypingRow(), 6000);

        // The attachment menu.
        auto* field = part<ExpandingTextField>(page, "messageField");
        field->setFocus();
        QTest::mouseClick(part<QWidget>(page, "attachButton"), Qt::LeftButton);
        auto* menu = attachMenu(page);
        QVERIFY(menu && menu->isVisible());
        settle(100);
        save(*alice.root, QStringLiteral("composer_attach_menu_%1.png").arg(mode));
        // The menu is closed so it does not cover the recording shot.
        menu->close();

        // Recording a voice message.
        auto* mic = part<FilledIconButton>(page, "micButton");
        QTest::mousePress(mic, Qt::LeftButton);
        QTRY_VERIFY(page->isRecordingVoice());
        QTest::mouseRelease(mic, Qt::LeftButton);
        // Waits for the stub microphone's elapsed time to reach 3 seconds in the label before
        // saving.
        QTRY_COMPARE(part<QLabel>(page, "recordingLabel")->text(), QStringLiteral("录制中 3s"));
        save(*alice.root, QStringLiteral("composer_recording_%1.png").arg(mode));
        // Stops the stub recording, then pops the chat screen so the group page opens from a clean
        // state.
        pickers->microphone->state->recording = false;
        alice.root->navigator()->pop();
        settle(100);

        // A group: sender labels where the sender changes.
        const auto group = QCoro::waitFor(
            alice.chat->createGroup(QStringLiteral("周末徒步小分队"), {bob.qid(), carol.qid()}));
        QVERIFY(group);
        const std::string gid = group->id.toStdString();
        for (Peer* peer : {&bob, &carol}) {
            // Each peer must list the new group first before it sends, so that its group messages
            // carry a known id.
            QVERIFY(peer->client.waitUntil("groups", {}, [&](const Json& groups) {
                return !groups.empty() && groups[0].value("id", "") == gid;
            }));
        }
        ChatScreen* groupPage = alice.open(*group);
        // Shared by groupSays and Alice's own send, which increments it by hand below.
        int count = 0;
        auto groupSays = [&](Peer& peer, const char* text) {
            peer.client.value("send", {{"to", gid}, {"group_id", gid}, {"content", text}});
            ++count;
            QTRY_COMPARE_WITH_TIMEOUT(groupPage->messageModel()->messageCount(), count, 10000);
        };
        groupSays(bob, "大家好，这周六的路线定了吗？");
        groupSays(bob, "我看天气预报说周六是晴天 ☀️");
        groupSays(carol, "我查了一下，可以走东边那条环线，大概四个小时");
        QCoro::waitFor(
            alice.chat->sendMessage(group->id, QStringLiteral("我没问题，带午饭吗？"), group->id));
        ++count;
        QTRY_COMPARE(groupPage->messageModel()->messageCount(), count);
        groupSays(carol, "带点简单的就行，山顶有补给站");
        groupSays(bob, "那就八点在地铁站集合！");
        settlePage(groupPage);
        save(*alice.root, QStringLiteral("chat_group_%1.png").arg(mode));
    }

    // A file going up: its own message is in the list at once, with the bar along the
    // bubble's foot (here full: the body is sent, the server has not answered yet).
    void sendingAttachment_data() { addLightAndDarkRows(); }
    void sendingAttachment()
    {
        QFETCH(bool, dark);
        const QString mode = forceBrightness(dark);
        PageUser alice;
        Peer bob{"bob"};
        ChatScreen* page = openForScreenshots(alice, bob, mode);
        QVERIFY(page);
        QCoro::waitFor(alice.chat->sendMessage(bob.qid(), QStringLiteral("视频发你，有点大")));

        QTemporaryDir files;
        const QString path = files.filePath(QStringLiteral("海边日落.mp4"));
        QFile file(path);
        // resize sets the size to 18 × 1024 × 1024 + 123 = 18874491 bytes without writing any
        // content.
        QVERIFY(file.open(QIODevice::WriteOnly) && file.resize(18 * 1024 * 1024 + 123));
        file.close();
        FakeHttpServer held; // takes the upload and keeps its answer
        held.setHoldReplies(true);
        // Keeps the real port so it can be put back once the upload is held.
        const QByteArray port = qgetenv("QUORRA_SERVER_PORT");
        qputenv("QUORRA_SERVER_PORT", QByteArray::number(held.port()));
        pickers->files->path = path;
        QTest::mouseClick(part<QWidget>(page, "attachButton"), Qt::LeftButton);
        auto* menu = attachMenu(page);
        QVERIFY(menu && menu->isVisible());
        QTest::mouseClick(menu->findChild<QWidget*>("menu_file"), Qt::LeftButton);
        // Waits up to 20 seconds for the held server to receive the one request, then restores the
        // port so later steps and rows reach the real server again.
        QTRY_COMPARE_WITH_TIMEOUT(held.heldCount(), 1, 20000);
        qputenv("QUORRA_SERVER_PORT", port);
        settlePage(page);
        save(*alice.root, QStringLiteral("chat_sending_%1.png").arg(mode));
    }

    // Hands the stub pickers back to the shared teardown.
    void cleanupTestCase() { endChatScreenshots(pickers); }
};

// Generates main, which runs each slot once for each of its data rows.
QTEST_MAIN(TestChatScreenshots)
#include "tst_chat_screenshots.moc"
