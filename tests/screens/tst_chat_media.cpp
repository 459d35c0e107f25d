// The chat page's pictures and sounds against quorra-server, with the peer in another
// process sending real files, sealed for the page's user: inline pictures (sealed and
// plain, broken ones), the full-screen preview with its zoom and pan, and voice playback
// one message at a time through a player double at the plugin boundary.

#include "../pictures/picture_samples.h"
#include "chat_page_fixture.h"
#include "diagnostics.h"
#include "fake_http_server.h"
#include "screens/chat/encrypted_image.h"
#include "screens/chat/image_preview_screen.h"
#include "screens/chat/message_images.h"
#include "screens/navigation/snack_bar.h"
#include "services/e2e_encryption.h"
#include "widgets/appearance.h"
#include "widgets/filled_icon_button.h"
#include "widgets/network_image.h"

#include <QBuffer>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QNativeGestureEvent>
#include <QPainter>
#include <QPointingDevice>
#include <QThreadPool>
#include <QWheelEvent>
#include <QtTest>
#include <plugins/audio_player_plugin.h>

namespace {

// A player that plays nothing and behaves as the platform's does: playing after
// play(), stopped after stop() (telling its listener), completed when the test says so.
struct PlayerLog {
    QStringList calls; // "source:<path>", "play", "stop"
    bool failPlay = false;
    QList<AudioPlayer*> live;
};

class RecordingPlayer : public AudioPlayer {
public:
    explicit RecordingPlayer(std::shared_ptr<PlayerLog> log) : m_log(std::move(log))
    {
        m_log->live << this;
    }
    ~RecordingPlayer() override { m_log->live.removeAll(this); }
    void setSource(const QString& s) override
    {
        m_source = s;
        m_log->calls << "source:" + s;
    }
    void setLooping(bool) override {}
    bool play() override
    {
        m_log->calls << "play";
        if (m_log->failPlay)
            return false;
        setState(State::Playing);
        return true;
    }
    void pause() override { setState(State::Paused); }
    void resume() override { play(); }
    void stop() override
    {
        m_log->calls << "stop";
        setState(State::Stopped);
    }
    State state() const override { return m_state; }
    QString lastError() const override { return QStringLiteral("no output device"); }
    QString source() const { return m_source; }

    void complete() { setState(State::Completed); }

private:
    void setState(State state)
    {
        if (state == m_state)
            return;
        m_state = state;
        if (onStateChanged)
            onStateChanged(state);
    }
    std::shared_ptr<PlayerLog> m_log;
    State m_state = State::Stopped;
    QString m_source;
};

class RecordingPlayerPlugin : public AudioPlayerPlugin {
public:
    std::shared_ptr<PlayerLog> log = std::make_shared<PlayerLog>();
    std::unique_ptr<AudioPlayer> createPlayer() override
    {
        return std::make_unique<RecordingPlayer>(log);
    }
};

// A picture whose halves are easy to tell apart once scaled: red left, blue right.
QImage halvesPicture()
{
    QImage picture(640, 480, QImage::Format_RGB32);
    picture.fill(QColor(220, 30, 30));
    QPainter p(&picture);
    p.fillRect(320, 0, 320, 480, QColor(30, 60, 220));
    return picture;
}

// The same as PNG bytes; empty when it could not be written.
QByteArray halvesPng()
{
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!halvesPicture().save(&buffer, "PNG"))
        return {};
    return png;
}

bool near(QColor a, QColor b)
{
    return std::abs(a.red() - b.red()) < 40 && std::abs(a.green() - b.green()) < 40 &&
           std::abs(a.blue() - b.blue()) < 40;
}

struct Conversation : ChatWithBob {
    // Bob uploads `bytes` as `name`, sealed for alice unless `plain`; the file path.
    QString upload(const QByteArray& bytes, const QString& name, bool plain = false)
    {
        return bob.upload(bytes, name, plain ? QString() : alice.id);
    }

    // Bob sends a message with a file; the row it lands in.
    int send(const char* type, const QString& fileUrl, const QString& fileName,
             std::optional<int> seconds = std::nullopt)
    {
        const int before = page->messageModel()->messageCount();
        Json args{{"to", alice.id.toStdString()},
                  {"content", std::string(type) == "voice" ? "🎤 语音消息" : "📷 图片"},
                  {"type", type},
                  {"file_name", fileName.toStdString()},
                  {"file_url", fileUrl.toStdString()}};
        if (seconds)
            args["audio_duration"] = *seconds;
        bob.client.value("send", args);
        if (!QTest::qWaitFor([&] { return page->messageModel()->messageCount() == before + 1; },
                             10000))
            return -1;
        return before;
    }

    const ChatMessage& message(int row) const { return *page->messageModel()->messageAt(row); }

    // A tap in the middle of a row's bubble content.
    void tap(int row)
    {
        MessageListView* list = page->messageList();
        // The page's own scroll to the end comes first.
        settle(150);
        (void)QTest::qWaitFor([&] { return !list->isAnimating(); }, 2000);
        list->scrollTo(page->messageModel()->index(row, 0));
        settle(50);
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, contentCentre(page, row));
    }

    Navigator* navigator() const { return alice.root->navigator(); }
    ImagePreviewScreen* preview() const
    {
        return qobject_cast<ImagePreviewScreen*>(navigator()->topRoute()->widget());
    }
};

const BubbleImage* settled(ChatScreen* page, const QString& id)
{
    const BubbleImage* image = nullptr;
    (void)QTest::qWaitFor(
        [&] {
            image = page->messageImages()->find(id);
            return image && !image->loading();
        },
        10000);
    return image && !image->loading() ? image : nullptr;
}

void wheel(QWidget* target, QPoint at, int notches)
{
    QWheelEvent event(at, target->mapToGlobal(at), QPoint(), QPoint(0, 120 * notches), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(target, &event);
}

} // namespace

class TestChatMedia : public QObject {
    Q_OBJECT

    TestServer server;
    std::unique_ptr<FakePickers> pickers;
    std::shared_ptr<RecordingPlayerPlugin> players = std::make_shared<RecordingPlayerPlugin>();

    // The page's player: the one that was given a voice file.
    RecordingPlayer* pagePlayer() const
    {
        for (AudioPlayer* player : players->log->live) {
            auto* recording = static_cast<RecordingPlayer*>(player);
            if (recording->source().contains(QStringLiteral("voice_")))
                return recording;
        }
        return nullptr;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(startChatPages(server, pickers));
        PluginRegistry::instance().registerPlugin<AudioPlayerPlugin>(
            QStringLiteral("AudioplayersPlugin"), players);
    }

    void init() { players->log->calls.clear(), players->log->failPlay = false; }

    // A sealed picture from the peer shows in its bubble, decoded at the bubble's size
    // and drawn; a plain one from the file server too; a missing file and a sealed file
    // that is no picture leave the lower failure box.
    void inlinePictures()
    {
        Conversation c;
        QVERIFY(c.start());
        const QByteArray png = halvesPng();
        QVERIFY(!png.isEmpty());
        const QString sealedUrl = c.upload(png, QStringLiteral("海边.png"));
        QVERIFY(sealedUrl.endsWith(QStringLiteral(".enc")));
        const QString plainUrl = c.upload(png, QStringLiteral("plain.png"), true);
        QVERIFY(!plainUrl.isEmpty() && !plainUrl.endsWith(QStringLiteral(".enc")));
        const QString junkUrl = c.upload(QByteArray(5000, 'x'), QStringLiteral("junk.png"));

        const int sealed = c.send("image", sealedUrl, QStringLiteral("海边.png.enc"));
        const int plain = c.send("image", plainUrl, QStringLiteral("plain.png"));
        const int missing =
            c.send("image", QStringLiteral("/files/gone.png.enc"), QStringLiteral("gone.png.enc"));
        const int junk = c.send("image", junkUrl, QStringLiteral("junk.png.enc"));
        // A path that, appended to the server's address, names another host.
        FakeHttpServer elsewhere;
        elsewhere.replyToAll({200, "image/png", png});
        const int offServer =
            c.send("image", QStringLiteral("@127.0.0.1:%1/x.png").arg(elsewhere.port()),
                   QStringLiteral("x.png"));
        QVERIFY(sealed >= 0 && plain >= 0 && missing >= 0 && junk >= 0 && offServer >= 0);

        // The page's own scroll to the end would carry the rows away again.
        settlePage(c.page);
        for (int row : {sealed, plain}) {
            c.page->messageList()->scrollTo(c.page->messageModel()->index(row, 0));
            const BubbleImage* image = settled(c.page, c.message(row).id);
            QVERIFY2(image && !image->failed(), qPrintable(QString::number(row)));
            QCOMPARE(image->progress(), 1.0);
            QCOMPARE(image->picture().size(), QSize(200, 150));
            QVERIFY(near(image->picture().pixelColor(20, 75), QColor(220, 30, 30)));
            QVERIFY(near(image->picture().pixelColor(180, 75), QColor(30, 60, 220)));
            QCOMPARE(rowLayout(c.page, row).content.size(), QSize(200, 150));

            // On screen: the picture's pixels where the bubble's content is.
            MessageListView* list = c.page->messageList();
            settle(50);
            const QImage shown = list->viewport()->grab().toImage();
            const QRect content =
                rowLayout(c.page, row)
                    .content.translated(
                        list->visualRect(c.page->messageModel()->index(row, 0)).topLeft());
            QVERIFY(near(shown.pixelColor(content.left() + 30, content.center().y()),
                         QColor(220, 30, 30)));
            QVERIFY(near(shown.pixelColor(content.right() - 30, content.center().y()),
                         QColor(30, 60, 220)));
        }
        for (int row : {missing, junk, offServer}) {
            c.page->messageList()->scrollTo(c.page->messageModel()->index(row, 0));
            const BubbleImage* image = settled(c.page, c.message(row).id);
            QVERIFY2(image && image->failed(), qPrintable(QString::number(row)));
            QTRY_COMPARE(rowLayout(c.page, row).content.size(), QSize(200, 80));
        }
        // Nothing keeps moving once every picture has settled.
        QVERIFY(!c.page->messageImages()->isSpinning());
        // Nor does the preview go there.
        c.tap(offServer);
        QTRY_VERIFY(c.preview());
        QTRY_COMPARE(c.preview()->status(), ImagePreviewScreen::Status::failed);
        QVERIFY(elsewhere.requests().isEmpty());
    }

    // Picture bombs from a peer: one-pixel lines tens of thousands of pixels long, a few
    // hundred bytes each, sealed and plain. Each bubble shows the broken picture, so
    // does the preview, and the program does not grow by more than a few MiB.
    void pictureBombs()
    {
        Conversation c;
        QVERIFY(c.start());
        const QByteArray tall = samples::bomb(QSize(1, 60000));
        const QByteArray wide = samples::bomb(QSize(60000, 1));
        QVERIFY(!tall.isEmpty() && tall.size() < 2000 && !wide.isEmpty());
        const QList<int> rows{
            c.send("image", c.upload(tall, QStringLiteral("a.png")), QStringLiteral("a.png.enc")),
            c.send("image", c.upload(wide, QStringLiteral("b.png")), QStringLiteral("b.png.enc")),
            c.send("image", c.upload(tall, QStringLiteral("c.png"), true), QStringLiteral("c.png")),
            c.send("image", c.upload(wide, QStringLiteral("d.png"), true), QStringLiteral("d.png")),
        };
        QVERIFY(!rows.contains(-1));
        settlePage(c.page);
        QVERIFY(samples::resetPeak());
        const qint64 before = samples::statusKiB("VmRSS:");
        for (int row : rows) {
            c.page->messageList()->scrollTo(c.page->messageModel()->index(row, 0));
            const BubbleImage* image = settled(c.page, c.message(row).id);
            QVERIFY2(image && image->failed(), qPrintable(QString::number(row)));
        }
        c.tap(rows.last());
        QTRY_VERIFY(c.preview());
        QTRY_COMPARE(c.preview()->status(), ImagePreviewScreen::Status::failed);
        const qint64 grown = samples::statusKiB("VmHWM:") - before;
        QVERIFY2(grown < 100 * 1024, qPrintable(QStringLiteral("%1 KiB").arg(grown)));
        QTest::keyClick(c.preview(), Qt::Key_Escape);
    }

    // An animated GIF of coloured frames moves in its bubble, sealed or plain, shows
    // more than one frame within a second, and pauses while the page is covered by
    // the preview, where it moves as well; back on the page it moves again.
    void animatedPictures()
    {
        Conversation c;
        QVERIFY(c.start());
        const QByteArray gif = samples::animatedGif();
        const int sealed =
            c.send("image", c.upload(gif, QStringLiteral("a.gif")), QStringLiteral("a.gif.enc"));
        const int plain =
            c.send("image", c.upload(gif, QStringLiteral("b.gif"), true), QStringLiteral("b.gif"));
        QVERIFY(sealed >= 0 && plain >= 0);
        settlePage(c.page);
        MessageListView* list = c.page->messageList();
        auto frameColour = [](const QColor& seen) {
            for (qsizetype i = 0; i < samples::frameColours().size(); ++i) {
                if (near(seen, samples::frameColours()[i]))
                    return int(i);
            }
            return -1;
        };
        for (int row : {sealed, plain}) {
            list->scrollTo(c.page->messageModel()->index(row, 0));
            const BubbleImage* image = settled(c.page, c.message(row).id);
            QVERIFY(image && !image->failed());
            QCOMPARE(image->frameCount(), 4);
            // On screen, more than one colour where the picture is, within a second.
            QSet<int> seen;
            QElapsedTimer clock;
            clock.start();
            while (clock.elapsed() < 1000 && seen.size() < 2) {
                const QRect content =
                    rowLayout(c.page, row)
                        .content.translated(
                            list->visualRect(c.page->messageModel()->index(row, 0)).topLeft());
                seen.insert(
                    frameColour(list->viewport()->grab().toImage().pixelColor(content.center())));
                QTest::qWait(20);
            }
            seen.remove(-1);
            QVERIFY2(seen.size() >= 2, qPrintable(QString::number(clock.elapsed())));
        }

        const BubbleImage* image = c.page->messageImages()->find(c.message(plain).id);
        c.tap(plain);
        QTRY_VERIFY(c.preview());
        ImagePreviewScreen* preview = c.preview();
        QTRY_COMPARE(preview->status(), ImagePreviewScreen::Status::shown);
        QCOMPARE(preview->frameCount(), 4);
        QVERIFY(preview->isAnimating());
        QSet<int> inPreview;
        QTRY_VERIFY_WITH_TIMEOUT(
            (inPreview.insert(frameColour(preview->picture().pixelColor(10, 10))),
             inPreview.size() >= 3),
            1500);
        // The page under the preview is not drawn: its bubble stops at its next frame.
        QTRY_VERIFY_WITH_TIMEOUT(!image->isAnimating(), 1000);
        const int stoppedAt = image->frameIndex();
        QTest::keyClick(preview, Qt::Key_Escape);
        QTRY_VERIFY(!c.preview());
        QTRY_VERIFY_WITH_TIMEOUT(image->frameIndex() != stoppedAt, 2000);
    }

    // Pictures loaded over HTTP share the process's network: forty plain picture
    // bubbles do not bring forty network threads.
    void picturesShareOneNetwork()
    {
        FakeHttpServer files;
        files.replyToAll({200, "image/png", halvesPng()});
        const QUrl url = files.origin().resolved(QUrl(QStringLiteral("/files/p.png")));
        auto threads = [] { return QDir(QStringLiteral("/proc/self/task")).count() - 2; };
        auto loadAll = [&](int count) {
            std::vector<std::unique_ptr<NetworkImageLoader>> loaders;
            int done = 0;
            for (int i = 0; i < count; ++i) {
                loaders.push_back(std::make_unique<NetworkImageLoader>());
                connect(loaders.back().get(), &NetworkImageLoader::finished, this,
                        [&done](const QImage& image) { done += image.isNull() ? 0 : 1; });
                loaders.back()->load(url, QSize(200, 150));
            }
            [&] { QTRY_COMPARE_WITH_TIMEOUT(done, count, 20000); }();
            return std::pair(std::move(loaders), threads());
        };
        const auto first = loadAll(1);
        const auto more = loadAll(40);
        if (QTest::currentTestFailed())
            return;
        const qsizetype withOne = first.second;
        const qsizetype withForty = more.second;
        // The decoding pool may grow to its size; nothing grows with the count.
        QVERIFY2(withForty <= withOne + QThreadPool::globalInstance()->maxThreadCount(),
                 qPrintable(QStringLiteral("%1 threads, %2 with one picture")
                                .arg(withForty)
                                .arg(withOne)));
    }

    // A tap on a sealed picture opens it again and shows it contained in a black page;
    // the wheel and a pinch zoom within 0.5 and 5, a drag pans within the zoomed
    // picture, Escape and the close button close the page. A preview that cannot open
    // a sealed file does nothing; one of a missing plain file shows the broken picture.
    void preview()
    {
        Conversation c;
        QVERIFY(c.start());
        const QByteArray png = halvesPng();
        QVERIFY(!png.isEmpty());
        const int row =
            c.send("image", c.upload(png, QStringLiteral("a.png")), QStringLiteral("a.png.enc"));
        QVERIFY(row >= 0);
        QVERIFY(settled(c.page, c.message(row).id));
        const int depth = c.navigator()->depth();

        c.tap(row);
        QTRY_COMPARE(c.navigator()->depth(), depth + 1);
        ImagePreviewScreen* preview = c.preview();
        QVERIFY(preview);
        QVERIFY(c.navigator()->topRoute()->settings().name.isEmpty());
        QTRY_COMPARE(preview->status(), ImagePreviewScreen::Status::shown);
        QCOMPARE(preview->picture().size(), QSize(640, 480));
        QCOMPARE(preview->size(), QSize(1280, 800));
        // Contained: as high as the page, centred across.
        const QRectF fitted = preview->pictureRect();
        QCOMPARE(fitted.height(), 800.0);
        QCOMPARE(fitted.center(), QPointF(640, 400));
        const QImage page = preview->grab().toImage();
        QVERIFY(near(page.pixelColor(640 - 200, 400), QColor(220, 30, 30)));
        QVERIFY(near(page.pixelColor(640 + 200, 400), QColor(30, 60, 220)));
        QCOMPARE(page.pixelColor(20, 400), QColor(Qt::black));
        auto* close = preview->findChild<FilledIconButton*>(QStringLiteral("previewClose"));
        QVERIFY(close && close->geometry() == QRect(8, 8, 40, 40));
        QVERIFY(!close->accessibleName().isEmpty());

        // Zoom: the wheel, up to the limits.
        wheel(preview, QPoint(640, 400), 1);
        QVERIFY(preview->scale() > 1.0);
        wheel(preview, QPoint(640, 400), 30);
        QCOMPARE(preview->scale(), 5.0);
        wheel(preview, QPoint(640, 400), -60);
        QCOMPARE(preview->scale(), 0.5);
        // Smaller than the page, it stays in the middle and does not move.
        QCOMPARE(preview->pictureRect().center(), QPointF(640, 400));
        QTest::mousePress(preview, Qt::LeftButton, {}, QPoint(600, 400));
        QTest::mouseMove(preview, QPoint(700, 450));
        QTest::mouseRelease(preview, Qt::LeftButton, {}, QPoint(700, 450));
        QCOMPARE(preview->pictureRect().center(), QPointF(640, 400));

        // A pinch, about the point between the fingers.
        const QPointingDevice* pad = QPointingDevice::primaryPointingDevice();
        QNativeGestureEvent pinch(Qt::ZoomNativeGesture, pad, 2, QPointF(640, 400),
                                  QPointF(640, 400), preview->mapToGlobal(QPointF(640, 400)), 3.0,
                                  QPointF(), 0);
        QApplication::sendEvent(preview, &pinch);
        QCOMPARE(preview->scale(), 2.0);
        QCOMPARE(preview->pictureRect().center(), QPointF(640, 400));

        // Pan by dragging, never past the edges of the zoomed area.
        QTest::mousePress(preview, Qt::LeftButton, {}, QPoint(600, 400));
        QTest::mouseMove(preview, QPoint(700, 450));
        QCOMPARE(preview->offset() - QPointF(-640, -400), QPointF(100, 50));
        QTest::mouseMove(preview, QPoint(2000, 2000));
        QTest::mouseRelease(preview, Qt::LeftButton, {}, QPoint(2000, 2000));
        QCOMPARE(preview->offset(), QPointF(0, 0));

        QTest::keyClick(preview, Qt::Key_Escape);
        QTRY_COMPARE(c.navigator()->depth(), depth);

        // Every preview opens the file again; the close button closes it.
        c.tap(row);
        QTRY_VERIFY(c.preview());
        QTRY_COMPARE(c.preview()->status(), ImagePreviewScreen::Status::shown);
        QTest::mouseClick(c.preview()->findChild<FilledIconButton*>(QStringLiteral("previewClose")),
                          Qt::LeftButton);
        QTRY_COMPARE(c.navigator()->depth(), depth);

        // A sealed file that cannot be fetched: nothing opens.
        const int gone =
            c.send("image", QStringLiteral("/files/gone.png.enc"), QStringLiteral("gone.png.enc"));
        QVERIFY(settled(c.page, c.message(gone).id));
        c.tap(gone);
        settle(500);
        QCOMPARE(c.navigator()->depth(), depth);

        // A plain file that is missing: the preview opens and shows the broken picture.
        const int plainGone =
            c.send("image", QStringLiteral("/files/gone.png"), QStringLiteral("gone.png"));
        QVERIFY(settled(c.page, c.message(plainGone).id));
        c.tap(plainGone);
        QTRY_VERIFY(c.preview());
        QTRY_COMPARE(c.preview()->status(), ImagePreviewScreen::Status::failed);
        QVERIFY(c.preview()->findChild<QWidget*>(QStringLiteral("previewBroken"))->isVisible());
        QVERIFY(c.preview()->pictureRect().isEmpty());
        QTest::keyClick(c.preview(), Qt::Key_Escape);
        QTRY_COMPARE(c.navigator()->depth(), depth);
    }

    // The extension a voice message's audio is stored under.
    void voiceExtension_data()
    {
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QString>("fileUrl");
        QTest::addColumn<QString>("extension");
        const struct {
            const char* row;
            const char* fileName;
            const char* fileUrl;
            const char* extension;
        } cases[] = {
            {"recorded", "voice_message.m4a", "/files/x.enc", ".m4a"},
            {"sealed ogg", "a.ogg.enc", "/files/x.enc", ".ogg"},
            {"aac", "clip.aac", "/files/x.mp3", ".m4a"},
            {"first in order", "a.mp3.wav", "", ".wav"},
            {"anywhere", "x.mp3y", "", ".mp3"},
            {"no name: the path", "", "/files/b.ogg.enc", ".ogg"},
            {"neither", "", "", ".m4a"},
            {"case counts", "A.WAV", "", ".m4a"},
        };
        for (const auto& kase : cases)
            QTest::newRow(kase.row) << kase.fileName << kase.fileUrl << kase.extension;
    }

    void voiceExtension()
    {
        QFETCH(QString, fileName);
        QFETCH(QString, fileUrl);
        QFETCH(QString, extension);
        ChatMessage m{.id = QStringLiteral("v"), .type = MessageType::voice};
        if (!fileName.isEmpty())
            m.fileName = fileName;
        if (!fileUrl.isEmpty())
            m.fileUrl = fileUrl;
        QCOMPARE(ChatScreen::voiceFileExtension(m), extension);
    }

    // A tap plays a voice message: it shows as playing while its sealed audio is
    // fetched, the audio lands in the user's private folder under the message's id and
    // plays; the end of playback clears it; a second tap plays the kept file without
    // fetching again; a tap on the playing one stops it; a tap on another while one
    // plays stops the first and plays the second.
    void voicePlayback()
    {
        Conversation c;
        QVERIFY(c.start());
        const QByteArray first = QByteArray("OggS") + QByteArray(3000, '\x11');
        const QByteArray second = QByteArray("RIFF") + QByteArray(2000, '\x22');
        const QString firstUrl = c.upload(first, QStringLiteral("a.ogg"));
        const QString secondUrl = c.upload(second, QStringLiteral("b.wav"));
        const int one = c.send("voice", firstUrl, QStringLiteral("a.ogg.enc"), 3);
        const int two = c.send("voice", secondUrl, QStringLiteral("b.wav.enc"), 5);
        QVERIFY(one >= 0 && two >= 0);
        const QString oneId = c.message(one).id;
        const QString twoId = c.message(two).id;
        QStringList& calls = players->log->calls;

        c.tap(one);
        QCOMPARE(c.page->playingVoiceId(), std::optional<QString>(oneId)); // before the audio
        QTRY_VERIFY(calls.contains(QStringLiteral("play")));
        const QString path = c.page->voiceFilePath(oneId);
        QCOMPARE(QFileInfo(path).fileName(), QStringLiteral("voice_%1.ogg").arg(oneId));
        QCOMPARE(int(QFileInfo(QFileInfo(path).path()).permissions()) & 0x0077, 0);
        QFile stored(path);
        QVERIFY(stored.open(QIODevice::ReadOnly));
        QCOMPARE(stored.readAll(), first);
        QCOMPARE(calls, (QStringList{"source:" + path, "play"}));
        QCOMPARE(c.page->playingVoiceId(), std::optional<QString>(oneId));

        // The end of playback.
        pagePlayer()->complete();
        QCOMPARE(c.page->playingVoiceId(), std::nullopt);

        // Again: from the kept file, with the one on the server gone.
        QDirIterator stored2(server.dataDir(), {QFileInfo(firstUrl).fileName()}, QDir::Files,
                             QDirIterator::Subdirectories);
        QVERIFY(stored2.hasNext());
        QVERIFY(QFile::remove(stored2.next()));
        calls.clear();
        c.tap(one);
        QTRY_COMPARE(calls, (QStringList{"source:" + path, "play"}));
        QCOMPARE(c.page->playingVoiceId(), std::optional<QString>(oneId));

        // A tap on the one playing stops it.
        calls.clear();
        c.tap(one);
        QTRY_COMPARE(calls, QStringList{"stop"});
        QCOMPARE(c.page->playingVoiceId(), std::nullopt);
        settle(200);
        QCOMPARE(calls, QStringList{"stop"});

        // Another while one plays: stop, a pause, then the other.
        c.tap(one);
        QTRY_COMPARE(pagePlayer()->state(), AudioPlayer::State::Playing);
        calls.clear();
        c.tap(two); // stops at once
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(calls, QStringList{"stop"});
        QTRY_VERIFY(calls.contains(QStringLiteral("play")));
        QVERIFY(clock.elapsed() >= 90);
        const QString twoPath = c.page->voiceFilePath(twoId);
        QCOMPARE(QFileInfo(twoPath).fileName(), QStringLiteral("voice_%1.wav").arg(twoId));
        QCOMPARE(calls, (QStringList{"stop", "source:" + twoPath, "play"}));
        QCOMPARE(c.page->playingVoiceId(), std::optional<QString>(twoId));
    }

    // A voice message whose audio cannot be fetched says so and is not shown playing;
    // a player that refuses to play says why, in a floating snack bar, with a
    // diagnostic.
    // Playing an older voice message leaves the list where the user scrolled it: the
    // playing look is repainted, nothing jumps to the end.
    void playingKeepsThePlace()
    {
        Conversation c;
        QVERIFY(c.start());
        const QString url =
            c.upload(QByteArray("OggS") + QByteArray(2000, '\x33'), QStringLiteral("c.ogg"));
        const int voice = c.send("voice", url, QStringLiteral("c.ogg.enc"), 2);
        QVERIFY(voice >= 0);
        const int before = c.page->messageModel()->messageCount();
        for (int i = 0; i < 30; ++i)
            c.bob.client.value("send", {{"to", c.alice.id.toStdString()},
                                        {"content", "line " + std::to_string(i)}});
        QTRY_COMPARE(c.page->messageModel()->messageCount(), before + 30);

        MessageListView* list = c.page->messageList();
        const auto shown = [&] {
            return list->viewport()->rect().intersects(
                list->visualRect(c.page->messageModel()->index(voice, 0)));
        };
        c.tap(voice);
        QTRY_VERIFY(players->log->calls.contains(QStringLiteral("play")));
        settle(400);
        QVERIFY(shown());
        pagePlayer()->complete();
        QCOMPARE(c.page->playingVoiceId(), std::nullopt);
        settle(400);
        QVERIFY(shown());
    }

    void voiceFailures()
    {
        Conversation c;
        QVERIFY(c.start());
        QSignalSpy snacks(ScaffoldMessenger::of(c.page), &ScaffoldMessenger::snackBarShown);
        const int gone = c.send("voice", QStringLiteral("/files/gone.m4a.enc"),
                                QStringLiteral("voice_message.m4a"), 2);
        c.tap(gone);
        QCOMPARE(c.page->playingVoiceId(), std::optional<QString>(c.message(gone).id));
        QTRY_COMPARE(snacks.count(), 1);
        QCOMPARE(snacks.at(0).at(0).toString(), QStringLiteral("下载语音失败"));
        QCOMPARE(c.page->playingVoiceId(), std::nullopt);
        QVERIFY(!players->log->calls.contains(QStringLiteral("play")));

        DiagnosticCapture diagnostics;
        players->log->failPlay = true;
        const int ok = c.send("voice", c.upload(QByteArray(900, 'a'), QStringLiteral("v.m4a")),
                              QStringLiteral("voice_message.m4a"), 1);
        ScaffoldMessenger::of(c.page)->clearSnackBars();
        c.tap(ok);
        QTRY_COMPARE(snacks.count(), 2);
        QCOMPARE(snacks.at(1).at(0).toString(), QStringLiteral("无法播放语音: no output device"));
        QVERIFY(ScaffoldMessenger::of(c.page)->current()->data().floating);
        QVERIFY(diagnostics.contains(QStringLiteral("[Audio] Play error: no output device")));
        QCOMPARE(c.page->playingVoiceId(), std::nullopt);
    }

    void cleanupTestCase() { pickers.reset(); }
};

QTEST_MAIN(TestChatMedia)
#include "tst_chat_media.moc"
