// Writes the chat page's pictures and sounds, light and dark, at 1280x800 as PNG files
// under <build>/test/screenshots/: chat_inline_image_<mode>.png (a conversation with a
// real sealed picture and one that cannot be opened), voice_playing_<mode>.png and
// image_preview_<mode>.png. The files are real: quorra-server and a peer in
// another process.

#include "chat_page_fixture.h"
#include "fake_audio_player.h"
#include "screens/chat/encrypted_image.h"
#include "screens/chat/image_preview_screen.h"
#include "screens/chat/message_images.h"
#include "screenshots.h"
#include "services/e2e_encryption.h"
#include "widgets/appearance.h"

#include <QBuffer>
#include <QDir>
#include <QLinearGradient>
#include <QPainter>
#include <QtTest>

class TestChatMediaScreenshots : public QObject {
    Q_OBJECT

    TestServer server;
    std::unique_ptr<FakePickers> pickers;
    std::shared_ptr<FakePlayerPlugin> players = std::make_shared<FakePlayerPlugin>();

    // Every screenshot goes through saveWindow, which sets the file's name, so the three files for
    // a mode differ only by the prefix passed here.
    static void save(QWidget& root, const QString& name) { saveWindow(root, name); }

private slots:
    void initTestCase()
    {
        startChatScreenshots(server, pickers);
        // The player double is registered before any page opens, so voice playback goes to
        // FakePlayerPlugin, whose call log the voice step checks.
        PluginRegistry::instance().registerPlugin<AudioPlayerPlugin>(
            QStringLiteral("AudioplayersPlugin"), players);
    }

    // Each mode runs as its own data row, so media() runs once light and once dark.
    void media_data() { addLightAndDarkRows(); }

    void media()
    {
        QFETCH(bool, dark);
        // The returned mode string ends every file name, for example voice_playing_<mode>.png.
        const QString mode = forceBrightness(dark);

        PageUser alice;
        Peer bob{"bob"};
        ChatScreen* page = openForScreenshots(alice, bob, mode);
        QVERIFY(page);
        const std::string toAlice = alice.id.toStdString();
        // Nothing is sent until alice holds a session key for bob and bob reports one for alice.
        QTRY_VERIFY_WITH_TIMEOUT(alice.chat->_e2e()->hasSessionKey(bob.qid()), 10000);
        QVERIFY(bob.client.waitUntil("has-key", {{"peer", toAlice}},
                                     [](const Json& v) { return v == true; }));

        // Bob's files, sealed for alice.
        auto upload = [&](const QByteArray& bytes, const QString& name) {
            return bob.upload(bytes, name, alice.id).toStdString();
        };
        // count is the number of rows the page should hold; bobSays and alice's own send both
        // raise it.
        int count = 0;
        auto bobSays = [&](Json args) {
            args["to"] = toAlice;
            bob.client.value("send", args);
            ++count;
            // Each send waits until the row count reaches count, so messageAt(count - 1) straight
            // afterwards is the message just sent.
            QTRY_COMPARE_WITH_TIMEOUT(page->messageModel()->messageCount(), count, 10000);
        };
        bobSays({{"content", "昨天傍晚在海边拍的，你看看 🌅"}});
        bobSays({{"content", "📷 图片"},
                 {"type", "image"},
                 {"file_name", "海边.jpg.enc"},
                 {"file_url", upload(beachPicture(), QStringLiteral("海边.jpg"))},
                 {"mime_type", "image/jpeg"}});
        const QString pictureId = page->messageModel()->messageAt(count - 1)->id;
        QCoro::waitFor(alice.chat->sendMessage(bob.qid(), QStringLiteral("太美了！原图能发我吗？"),
                                               std::nullopt));
        // Alice's reply adds a row too; without this, the next bobSays would wait for the wrong
        // count.
        ++count;
        QTRY_COMPARE(page->messageModel()->messageCount(), count);
        // Unlike the first picture, this one is not passed through upload, so alice has no sealed
        // file for it to open.
        bobSays({{"content", "📷 图片"},
                 {"type", "image"},
                 {"file_name", "旧照片.jpg.enc"},
                 {"file_url", "/files/00000000000000000000000000000000.enc"},
                 {"mime_type", "image/jpeg"}});
        const QString brokenId = page->messageModel()->messageAt(count - 1)->id;
        bobSays({{"content", "🎤 语音消息"},
                 {"type", "voice"},
                 {"file_name", "voice_message.m4a.enc"},
                 {"file_url", upload(QByteArray(4000, '\x5a'), QStringLiteral("voice.m4a"))},
                 {"mime_type", "audio/mp4"},
                 {"audio_duration", 6}});
        // The voice message is row 4, after the text, the picture, alice's reply and the
        // unopenable picture.
        const int voiceRow = count - 1;
        settlePage(page);
        // Both pictures must finish loading, either shown or failed, before the shot; only the
        // real one is then checked for failure.
        for (const QString& id : {pictureId, brokenId}) {
            QTRY_VERIFY_WITH_TIMEOUT(page->messageImages()->find(id) &&
                                         !page->messageImages()->find(id)->loading(),
                                     10000);
        }
        settlePage(page);
        QVERIFY(!page->messageImages()->find(pictureId)->failed());
        save(*alice.root, QStringLiteral("chat_inline_image_%1.png").arg(mode));

        // The voice message playing (the player double plays silently, forever).
        MessageListView* list = page->messageList();
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, contentCentre(page, voiceRow));
        // The click reaches the player double, whose log records play; the double never ends, so
        // the bubble stays in its playing state for the shot.
        QTRY_VERIFY(players->log->calls.contains(QStringLiteral("play")));
        QCOMPARE(page->playingVoiceId(),
                 std::optional<QString>(page->messageModel()->messageAt(voiceRow)->id));
        settlePage(page);
        save(*alice.root, QStringLiteral("voice_playing_%1.png").arg(mode));

        // The preview of the picture.
        const int pictureRow = 1;
        const QModelIndex picture = page->messageModel()->index(pictureRow, 0);
        // The list ended at the voice message, so the picture row is scrolled into view before its
        // centre is clicked.
        list->scrollTo(picture);
        settle(50);
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, contentCentre(page, pictureRow));
        Navigator* navigator = alice.root->navigator();
        QTRY_VERIFY(qobject_cast<ImagePreviewScreen*>(navigator->topRoute()->widget()));
        auto* preview = qobject_cast<ImagePreviewScreen*>(navigator->topRoute()->widget());
        // The preview is saved only once its status is shown, not while it is still opening the
        // picture.
        QTRY_COMPARE(preview->status(), ImagePreviewScreen::Status::shown);
        settle(50);
        save(*alice.root, QStringLiteral("image_preview_%1.png").arg(mode));
        // Closing the preview leaves alice's navigator on the chat page again when the row ends.
        navigator->pop();
        settle(50);
    }

    // pickers was filled by startChatScreenshots and is handed back here once all rows are done.
    void cleanupTestCase() { endChatScreenshots(pickers); }
};

QTEST_MAIN(TestChatMediaScreenshots)
#include "tst_chat_media_screenshots.moc"
