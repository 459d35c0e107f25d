// The chat page against quorra-server, with the people it talks to in other processes:
// text both ways (sealed on the way), typing, read marks, group sender labels, images,
// files and voice messages through the plugin doubles, a send while the server is
// down, paging back through a long stored conversation, the call buttons, and the
// page's controls, focus order and idleness.

#include "accessible_tree.h"
#include "chat_page_fixture.h"
#include "screens/chat/message_text.h"
#include "screens/navigation/snack_bar.h"
#include "services/e2e_encryption.h"
#include "widgets/appearance.h"
#include "widgets/avatar_view.h"
#include "widgets/expanding_text_field.h"
#include "widgets/filled_icon_button.h"
#include "widgets/popup_menu.h"

#include <QAbstractAnimation>
#include <QAccessible>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QScrollBar>
#include <QTimer>
#include <QtTest>
#include <limits>

namespace {

constexpr char32_t readMark = 0xF6D2;
constexpr char32_t otherMark = 0xF6D4;

bool endsWith(const Json& value, const char* suffix)
{
    return value.is_string() && QString::fromStdString(value.get<std::string>()).endsWith(suffix);
}

// The file a peer downloads and opens, or empty.
QByteArray peerDownload(Peer& peer, const Json& message, const QString& from)
{
    const Json reply = peer.client.value(
        "download", {{"url", message.value("file_url", "")}, {"peer", from.toStdString()}});
    if (!reply.is_object())
        return {};
    return QByteArray::fromBase64(QByteArray::fromStdString(reply.value("base64", "")));
}

Json findMessage(Peer& peer, const QString& chat, const std::function<bool(const Json&)>& pred)
{
    const Json list = peer.client.value("messages", {{"chat", chat.toStdString()}});
    for (const Json& m : list) {
        if (pred(m))
            return m;
    }
    return Json();
}

int rowOf(MessageListModel* model, const QString& content)
{
    for (int row = 0; row < model->messageCount(); ++row) {
        if (model->messageAt(row)->content == content)
            return row;
    }
    return -1;
}

} // namespace

class TestChatScreen : public QObject {
    Q_OBJECT

    TestServer server;
    std::unique_ptr<FakePickers> pickers;

private slots:
    void initTestCase() { QVERIFY(startChatPages(server, pickers)); }

    // Typed text goes out sealed and arrives as plaintext at the peer; Enter breaks the
    // line; the peer's answer shows up live in the open page, which answers with a
    // read receipt; the peer's reading turns the own message's mark.
    void textBothWaysWithReadMarks()
    {
        ChatWithBob c;
        QVERIFY(c.start());
        ChatScreen* page = c.page;
        QVERIFY(page->showsEmptyState());
        QCOMPARE(page->statusText(), QStringLiteral("在线 · E2E加密"));

        auto* field = part<ExpandingTextField>(page, "messageField");
        auto* send = part<FilledIconButton>(page, "sendButton");
        auto* mic = part<FilledIconButton>(page, "micButton");
        QVERIFY(mic->isVisible() && !send->isVisible());
        field->setFocus();
        typeText(field, QStringLiteral("  第一行"));
        QTest::keyClick(field, Qt::Key_Return); // a line break, not a send
        typeText(field, QStringLiteral("second line  "));
        QVERIFY(send->isVisible() && !mic->isVisible());
        QVERIFY(page->messageModel()->messageCount() == 0);
        // Each change was a typing notice.
        QVERIFY(c.bob.client.waitUntil("typing-state", {{"chat", c.alice.id.toStdString()}},
                                       [](const Json& v) { return v == true; }));

        QTest::mouseClick(send, Qt::LeftButton);
        QVERIFY(field->text().isEmpty());
        QTRY_VERIFY(mic->isVisible());
        const QString sent = QStringLiteral("第一行\nsecond line");
        QTRY_COMPARE(page->messageModel()->messageCount(), 1);
        QVERIFY(!page->showsEmptyState());
        QCOMPARE(page->messageModel()->messageAt(0)->content, sent);
        QVERIFY(peerHas(c.bob, c.alice.id, [&](const Json& m) {
            return m.value("content", "") == sent.toStdString() &&
                   m.value("status", "") == "delivered";
        }));
        MessageDelegate::Layout mine = rowLayout(page, 0);
        QVERIFY(mine.mine);
        QCOMPARE(mine.statusIcon, otherMark);

        // The answer appears live; the page is on screen, so it is read at once.
        c.bob.client.value("send",
                           {{"to", c.alice.id.toStdString()}, {"content", "收到 <b>not bold</b>"}});
        QTRY_COMPARE_WITH_TIMEOUT(page->messageModel()->messageCount(), 2, 10000);
        const ChatMessage* answer = page->messageModel()->messageAt(1);
        QCOMPARE(answer->content, QStringLiteral("收到 <b>not bold</b>"));
        QVERIFY(!rowLayout(page, 1).mine);
        QCOMPARE(rowLayout(page, 1).statusIcon, char32_t(0));
        QCOMPARE(c.alice.chat->contacts().find(c.bob.qid())->unreadCount, 0);

        // Bob opens the conversation: his receipt turns alice's mark.
        c.bob.client.value("read-receipt", {{"to", c.alice.id.toStdString()}});
        QTRY_COMPARE_WITH_TIMEOUT(rowLayout(page, 0).statusIcon, readMark, 10000);
        QCOMPARE(rowLayout(page, 0).statusColor, QColor::fromRgba(0xFF10B981));
    }

    // The peer's typing shows in the status line, and as a row under the last message
    // once there are messages; both lapse by themselves and nothing keeps ticking.
    void typingShownAndCleared()
    {
        ChatWithBob c;
        QVERIFY(c.start());
        ChatScreen* page = c.page;
        const std::string to = c.alice.id.toStdString();

        c.bob.client.value("typing", {{"to", to}});
        QTRY_COMPARE(page->statusText(), QStringLiteral("正在输入..."));
        QVERIFY(page->showsEmptyState()); // no messages: only the status line changes
        QCOMPARE(page->messageModel()->rowCount(), 0);
        QTRY_COMPARE(page->statusText(), QStringLiteral("在线 · E2E加密"));

        c.bob.client.value("send", {{"to", to}, {"content", "hello"}});
        QTRY_COMPARE(page->messageModel()->messageCount(), 1);
        c.bob.client.value("typing", {{"to", to}});
        QTRY_VERIFY(page->messageModel()->hasTypingRow());
        QCOMPARE(page->messageModel()->rowCount(), 2);
        QVERIFY(page->messageList()->isTypingAnimationRunning());
        QCOMPARE(page->statusText(), QStringLiteral("正在输入..."));

        QTRY_VERIFY(!page->messageModel()->hasTypingRow());
        QCOMPARE(page->statusText(), QStringLiteral("在线 · E2E加密"));
        QVERIFY(!page->messageList()->isTypingAnimationRunning());
    }

    // In a group, a sender's label shows on the first of their run of messages only,
    // never on the first row nor on the user's own; a sender who is not a contact is
    // named by the start of their id. Groups have no call buttons.
    void groupSenderLabels()
    {
        PageUser alice;
        Peer bob{"bob"}, carol{"carol"};
        QVERIFY(alice.registerAndConnect(uniqueName("alice")));
        QVERIFY(bob.start(uniqueName("bob")) && carol.start(uniqueName("carol")));
        alice.showWindow();
        alice.addContact(bob.name); // carol is no contact of alice's
        const auto group = QCoro::waitFor(
            alice.chat->createGroup(QStringLiteral("项目组"), {bob.qid(), carol.qid()}));
        QVERIFY(group);
        const std::string gid = group->id.toStdString();
        for (Peer* peer : {&bob, &carol}) {
            QVERIFY(peer->client.waitUntil("groups", {}, [&](const Json& groups) {
                return !groups.empty() && groups[0].value("id", "") == gid;
            }));
        }
        ChatScreen* page = alice.open(*group);
        QCOMPARE(page->statusText(), QStringLiteral("%1位成员").arg(group->members.size()));
        QVERIFY(!part(page, "voiceCallButton") && !part(page, "videoCallButton"));

        auto say = [&](Peer& peer, const char* text, int count) {
            peer.client.value("send", {{"to", gid}, {"group_id", gid}, {"content", text}});
            QTRY_COMPARE_WITH_TIMEOUT(page->messageModel()->messageCount(), count, 10000);
        };
        say(bob, "b1", 1);
        say(bob, "b2", 2);
        say(carol, "c1", 3);
        auto* field = part<ExpandingTextField>(page, "messageField");
        typeText(field, QStringLiteral("mine"));
        QTest::mouseClick(part<FilledIconButton>(page, "sendButton"), Qt::LeftButton);
        QTRY_COMPARE(page->messageModel()->messageCount(), 4);
        say(carol, "c2", 5);
        say(bob, "b3", 6);

        const QString carolLabel = carol.qid().left(8);
        // b1 b2 c1 mine c2 b3
        const QStringList expected = {QString(), QString(),  carolLabel,
                                      QString(), carolLabel, bob.name};
        for (int row = 0; row < 6; ++row) {
            QCOMPARE(rowLayout(page, row).label, expected[row]);
            QCOMPARE(page->messageModel()->senderChanged(row),
                     row == 2 || row == 3 || row == 4 || row == 5);
        }
        // Every message and notice carries the group id: carol saw alice's text.
        QVERIFY(peerHas(carol, group->id,
                        [](const Json& m) { return m.value("content", "") == "mine"; }));
    }

    // An image and a file picked through the plugins go up sealed for the peer, who
    // opens them; the banner counts the image while it uploads; an oversized file is
    // refused with a snack bar.
    void imageAndFileArriveSealed()
    {
        ChatWithBob c;
        QVERIFY(c.start());
        ChatScreen* page = c.page;
        QTemporaryDir files;

        QImage picture(64, 48, QImage::Format_RGB32);
        picture.fill(QColor(0x33, 0x99, 0xCC));
        const QString picturePath = files.filePath(QStringLiteral("海边.png"));
        QVERIFY(picture.save(picturePath));
        QFile pictureFile(picturePath);
        QVERIFY(pictureFile.open(QIODevice::ReadOnly));
        const QByteArray pictureBytes = pictureFile.readAll();
        pickers->images->path = picturePath;

        // Through the attachment menu, as the user does it. A screen reader reaches
        // the menu from the application (it lies in the window), its first entry
        // focused; Escape gives the keyboard back to the button, and Return
        // chooses the entry the keyboard is on.
        QWidget* attach = part<QWidget>(page, "attachButton");
        QTest::mouseClick(attach, Qt::LeftButton);
        QPointer<PopupMenu> menu = attachMenu(page);
        QVERIFY(menu && menu->isVisible());
        const QList<QAccessibleInterface*> menus = accessibletest::findFromApplication(
            QAccessible::PopupMenu, QStringLiteral("添加附件"));
        QCOMPARE(menus.size(), 1);
        QCOMPARE(menus.first()->childCount(), 2);
        for (int i = 0; i < 2; ++i)
            QCOMPARE(menus.first()->child(i)->role(), QAccessible::MenuItem);
        QCOMPARE(menus.first()->child(0)->text(QAccessible::Name), QStringLiteral("图片"));
        QCOMPARE(menus.first()->child(1)->text(QAccessible::Name), QStringLiteral("文件"));
        QVERIFY(menus.first()->child(0)->state().focused);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        QTRY_VERIFY(!menu);
        QCOMPARE(QApplication::focusWidget(), attach);
        QVERIFY(page->uploadingImageNames().isEmpty());
        QTest::keyClick(attach, Qt::Key_Space);
        QVERIFY(attachMenu(page));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return); // "图片"
        QTRY_VERIFY(part(page, "uploadBanner")->isVisible());
        QCOMPARE(page->uploadingImageNames(), QStringList{"海边.png"});

        QVERIFY(peerHas(c.bob, c.alice.id,
                        [](const Json& m) { return m.value("msg_type", "") == "image"; }));
        const Json image = findMessage(
            c.bob, c.alice.id, [](const Json& m) { return m.value("msg_type", "") == "image"; });
        QCOMPARE(image.value("content", ""), std::string("📷 图片"));
        QCOMPARE(image.value("file_name", ""), std::string("海边.png"));
        QCOMPARE(image.value("file_size", qint64(0)),
                 qint64(pictureBytes.size()) + 12 + 16); // sealed
        QVERIFY(endsWith(image["file_url"], ".enc"));
        QCOMPARE(peerDownload(c.bob, image, c.alice.id), pictureBytes);
        QTRY_VERIFY(!part(page, "uploadBanner")->isVisible());
        QTRY_COMPARE(page->messageModel()->messageCount(), 1);
        QCOMPARE(rowLayout(page, 0).kind, MessageDelegate::Kind::image);
        QCOMPARE(rowLayout(page, 0).content.size(), QSize(200, 150));

        // A file.
        const QString filePath = files.filePath(QStringLiteral("报告 v2.pdf"));
        QFile file(filePath);
        QVERIFY(file.open(QIODevice::WriteOnly));
        const QByteArray fileBytes = QByteArray("%PDF-1.4 ") + QByteArray(3000, 'x');
        file.write(fileBytes);
        file.close();
        pickers->files->path = filePath;
        QTest::mouseClick(attach, Qt::LeftButton);
        menu = attachMenu(page);
        QVERIFY(menu && menu->isVisible());
        QTest::mouseClick(menu->findChild<QWidget*>("menu_file"), Qt::LeftButton);
        QVERIFY(peerHas(c.bob, c.alice.id,
                        [](const Json& m) { return m.value("msg_type", "") == "file"; }));
        const Json sentFile = findMessage(
            c.bob, c.alice.id, [](const Json& m) { return m.value("msg_type", "") == "file"; });
        QCOMPARE(sentFile.value("content", ""), std::string("📎 报告 v2.pdf"));
        QCOMPARE(sentFile.value("file_name", ""), std::string("报告 v2.pdf"));
        QVERIFY(endsWith(sentFile["file_url"], ".enc"));
        QCOMPARE(peerDownload(c.bob, sentFile, c.alice.id), fileBytes);
        QTRY_COMPARE(page->messageModel()->messageCount(), 2);
        QCOMPARE(rowLayout(page, 1).kind, MessageDelegate::Kind::file);

        // One byte over 50 MB: refused before any upload.
        const QString bigPath = files.filePath(QStringLiteral("big.bin"));
        QFile big(bigPath);
        QVERIFY(big.open(QIODevice::WriteOnly) && big.resize(52428801));
        big.close();
        pickers->files->path = bigPath;
        QSignalSpy snacks(ScaffoldMessenger::of(page), &ScaffoldMessenger::snackBarShown);
        QTest::mouseClick(attach, Qt::LeftButton);
        menu = attachMenu(page);
        QVERIFY(menu && menu->isVisible());
        QTest::mouseClick(menu->findChild<QWidget*>("menu_file"), Qt::LeftButton);
        QTRY_COMPARE(snacks.count(), 1);
        QCOMPARE(snacks.at(0).at(0).toString(), QStringLiteral("文件过大 (最大50MB)"));
        settle(300);
        QCOMPARE(page->messageModel()->messageCount(), 2);
    }

    // Holding the microphone starts a recording; the red bar counts the seconds, the
    // release of that press no longer matters, and the bar's button sends the voice
    // message, which arrives sealed as a voice message of that length.
    void voiceMessage()
    {
        ChatWithBob c;
        QVERIFY(c.start());
        ChatScreen* page = c.page;
        FakeRecording& mic = *pickers->microphone->state;
        mic = FakeRecording{};

        auto* button = part<FilledIconButton>(page, "micButton");
        QTest::mousePress(button, Qt::LeftButton);
        QTRY_VERIFY(page->isRecordingVoice());
        QVERIFY(part(page, "recordingBar")->isVisible());
        QVERIFY(!part(page, "inputBar")->isVisible());
        auto* label = part<QLabel>(page, "recordingLabel");
        QCOMPARE(label->text(), QStringLiteral("录制中 0s"));
        QTest::mouseRelease(button, Qt::LeftButton);
        QVERIFY(page->isRecordingVoice()); // the bar is up: releasing ends nothing
        QCOMPARE(mic.config.bitRate, 128000);
        QCOMPARE(mic.config.sampleRate, 44100);
        QCOMPARE(mic.config.numChannels, 1);
        QVERIFY(!mic.config.autoGain && !mic.config.echoCancel && !mic.config.noiseSuppress);
        QVERIFY(QFileInfo(mic.path).fileName().startsWith(QStringLiteral("voice_")));
        QVERIFY(mic.path.endsWith(QStringLiteral(".m4a")));
        // The recording is the plaintext of a sealed message: a folder of the user's own.
        QCOMPARE(int(QFileInfo(QFileInfo(mic.path).path()).permissions()) & 0x0077, 0);

        QTRY_COMPARE_WITH_TIMEOUT(label->text(), QStringLiteral("录制中 2s"), 4000);
        QTest::mouseClick(part<QWidget>(page, "recordingSendButton"), Qt::LeftButton);
        QTRY_VERIFY(!page->isRecordingVoice());
        QVERIFY(part(page, "inputBar")->isVisible());

        QVERIFY(peerHas(c.bob, c.alice.id,
                        [](const Json& m) { return m.value("msg_type", "") == "voice"; }));
        const Json voice = findMessage(
            c.bob, c.alice.id, [](const Json& m) { return m.value("msg_type", "") == "voice"; });
        QCOMPARE(voice.value("content", ""), std::string("🎤 语音消息"));
        QCOMPARE(voice.value("file_name", ""), std::string("voice_message.m4a"));
        QCOMPARE(voice.value("mime_type", ""), std::string("audio/mp4"));
        QCOMPARE(voice.value("audio_duration", -1), 2);
        QVERIFY(endsWith(voice["file_url"], ".enc"));
        QCOMPARE(peerDownload(c.bob, voice, c.alice.id), FakeRecording::audio());
        QTRY_COMPARE(page->messageModel()->messageCount(), 1);
        QCOMPARE(rowLayout(page, 0).kind, MessageDelegate::Kind::voice);
    }

    // A picked file is in the list at once, as an own message in `sending` whose row
    // shows how far the upload has come; then it is sent. One whose page closes
    // while it goes up stays, failed.
    void attachmentShowsWhileItGoesUp()
    {
        ChatWithBob c;
        QVERIFY(c.start());
        ChatScreen* page = c.page;
        QTemporaryDir files;
        const QString path = files.filePath(QStringLiteral("clip.mp4"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.resize(12 * 1024 * 1024));
        file.close();
        pickers->files->path = path;
        const auto sendThroughMenu = [&] {
            QTest::mouseClick(part<QWidget>(page, "attachButton"), Qt::LeftButton);
            auto* menu = attachMenu(page);
            QVERIFY(menu && menu->isVisible());
            QTest::mouseClick(menu->findChild<QWidget*>("menu_file"), Qt::LeftButton);
        };

        sendThroughMenu();
        QCOMPARE(page->messageModel()->messageCount(), 1);
        const ChatMessage shown = *page->messageModel()->messageAt(0);
        QCOMPARE(shown.status, MessageStatus::sending);
        QCOMPARE(shown.content, QStringLiteral("📎 clip.mp4"));
        const MessageDelegate* delegate = page->messageList()->messageDelegate();
        QVERIFY(delegate->transferProgress(shown.id));
        QTRY_VERIFY_WITH_TIMEOUT(delegate->transferProgress(shown.id).value_or(0) > 0 ||
                                     !delegate->transferProgress(shown.id),
                                 10000);
        QTRY_COMPARE_WITH_TIMEOUT(page->messageModel()->messageAt(0)->status, MessageStatus::sent,
                                  20000);
        QVERIFY(!delegate->transferProgress(shown.id));
        QVERIFY(peerHas(c.bob, c.alice.id, [&](const Json& m) {
            return m.value("id", "") == shown.id.toStdString();
        }));

        sendThroughMenu();
        const QString leaving = page->messageModel()->messageAt(1)->id;
        Navigator::of(page)->pop();
        const auto statusOf = [&] { return c.alice.chat->getMessages(c.bob.qid())->last().status; };
        QTRY_COMPARE_WITH_TIMEOUT(statusOf(), MessageStatus::failed, 10000);
        QCOMPARE(c.alice.chat->getMessages(c.bob.qid())->last().id, leaving);
    }

    // With the server gone the message stays in the page, marked failed.
    void sendWhileServerDown()
    {
        ChatWithBob c;
        QVERIFY(c.start());
        ChatScreen* page = c.page;
        server.kill();
        QTRY_VERIFY_WITH_TIMEOUT(!c.alice.chat->isConnected(), 10000);

        auto* field = part<ExpandingTextField>(page, "messageField");
        typeText(field, QStringLiteral("还在吗"));
        QTest::mouseClick(part<FilledIconButton>(page, "sendButton"), Qt::LeftButton);
        QTRY_COMPARE(page->messageModel()->messageCount(), 1);
        QTRY_COMPARE(page->messageModel()->messageAt(0)->status, MessageStatus::failed);
        QCOMPARE(rowLayout(page, 0).statusIcon, otherMark);
        QCOMPARE(rowLayout(page, 0).statusColor, QColor::fromRgba(0x4D6B7280));
        QVERIFY(server.restart());
    }

    // After a restart a long conversation opens on its newest 50 messages; scrolling to
    // the top brings the older ones in, 50 at a time, with the rows on screen staying
    // where they are, until the first message.
    void longConversationPagesBack()
    {
        PageUser alice;
        QVERIFY(alice.registerAndConnect(uniqueName("alice")));
        const QString bobId = QStringLiteral("bob-id-0001");
        {
            DatabaseService db;
            db.saveContact(ChatUser{.id = bobId, .username = QStringLiteral("bob")});
            const qint64 start = QDateTime::currentMSecsSinceEpoch() - 3600 * 1000;
            for (int i = 0; i < 120; ++i)
                db.insertMessage(
                    ChatMessage{.id = QStringLiteral("m%1").arg(i, 3, 10, QChar('0')),
                                .from = i % 3 ? bobId : alice.id,
                                .to = i % 3 ? alice.id : bobId,
                                .content = QStringLiteral("message %1").arg(i),
                                .type = MessageType::text,
                                .timestamp = QDateTime::fromMSecsSinceEpoch(start + i * 1000),
                                .status = MessageStatus::delivered});
        }
        alice.chat->dispose();
        alice.startSession(); // the restart
        QTRY_COMPARE(alice.chat->getMessages(bobId)->size(), 50);
        alice.showWindow();
        ChatScreen* page = alice.open(*alice.chat->contacts().find(bobId));
        MessageListModel* model = page->messageModel();
        MessageListView* list = page->messageList();
        QCOMPARE(model->messageCount(), 50);
        QCOMPARE(model->messageAt(0)->id, QStringLiteral("m070"));
        QCOMPARE(model->messageAt(49)->id, QStringLiteral("m119"));
        QTRY_VERIFY(list->isAtEnd() && !list->isAnimating()); // the page went to the end

        auto scrollToTop = [&](int expectedRows) {
            const QString top = model->messageAt(0)->id;
            list->verticalScrollBar()->setValue(0);
            QTRY_COMPARE(model->messageCount(), expectedRows);
            // The row that was at the top is still at the top of the viewport.
            const int row = rowOf(model, QStringLiteral("message %1").arg(top.mid(1).toInt()));
            QCOMPARE(list->visualRect(model->index(row, 0)).top(), 8);
        };
        scrollToTop(100);
        QCOMPARE(model->messageAt(0)->id, QStringLiteral("m020"));
        scrollToTop(120);
        list->verticalScrollBar()->setValue(0);
        settle(100);
        QCOMPARE(model->messageCount(), 120);
        QVERIFY(model->olderExhausted());
        for (int i = 0; i < 120; ++i)
            QCOMPARE(model->messageAt(i)->id, QStringLiteral("m%1").arg(i, 3, 10, QChar('0')));
    }

    // A contact's avatar address that would name another host when appended to the
    // server's address is no picture at all.
    void offServerAvatarIsNoPicture()
    {
        PageUser alice;
        QVERIFY(alice.registerAndConnect(uniqueName("alice")));
        const ChatUser bob{.id = QStringLiteral("bob-id-0003"),
                           .username = QStringLiteral("bob"),
                           .avatarUrl = QStringLiteral("@evil.example/a.png")};
        alice.chat->addContact(bob);
        alice.showWindow();
        ChatScreen* page = alice.open(bob);
        auto* avatar = part<AvatarView>(page, "avatar");
        QVERIFY(avatar);
        QCOMPARE(avatar->pictureUrl(), QString());
    }

    // The call buttons start a call with the contact and open the call page at once.
    void callButtons_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<bool>("video");
        QTest::newRow("voice") << "voiceCallButton" << false;
        QTest::newRow("video") << "videoCallButton" << true;
    }

    void callButtons()
    {
        QFETCH(QString, button);
        QFETCH(bool, video);
        ChatWithBob c;
        QVERIFY(c.start());
        QTest::mouseClick(part<QWidget>(c.page, button.toLatin1().constData()), Qt::LeftButton);
        Navigator* nav = c.alice.root->navigator();
        QCOMPARE(nav->topRoute()->settings().name, QStringLiteral("/call"));
        auto* webrtc = c.alice.root->services()->get<WebRTCService>();
        QCOMPARE(webrtc->peerId(), c.bob.qid());
        QCOMPARE(webrtc->peerName(), c.bob.name);
        QVERIFY(webrtc->callType() == (video ? CallType::video : CallType::audio));
        QVERIFY(nav->pop());
        webrtc->endCall();
    }

    // Every control says what it is; Tab walks them in reading order; closing the page
    // clears the active chat; an idle page runs no timer and no animation.
    void controlsFocusAndIdleness()
    {
        ChatWithBob c;
        QVERIFY(c.start());
        ChatScreen* page = c.page;
        QCOMPARE(c.alice.chat->activeChatId(), c.bob.qid());

        const QStringList order = {"backButton",   "voiceCallButton", "videoCallButton",
                                   "attachButton", "messageField",    "micButton"};
        for (const QString& name : order) {
            QWidget* w = part(page, name.toLatin1().constData());
            QVERIFY2(w && !w->accessibleName().isEmpty(), qPrintable(name));
        }
        QVERIFY(!part(page, "recordingSendButton")->accessibleName().isEmpty());
        QVERIFY(!page->messageList()->accessibleName().isEmpty());
        QCOMPARE(page->messageList()->focusPolicy(), Qt::TabFocus);
        part(page, "backButton")->setFocus();
        for (int i = 1; i < order.size(); ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QCOMPARE(QApplication::focusWidget()->objectName(), order[i]);
        }

        // Idle: give the opening scroll and the typing notice time to end.
        c.bob.client.value("send", {{"to", c.alice.id.toStdString()}, {"content", "hi"}});
        QTRY_COMPARE(page->messageModel()->messageCount(), 1);
        // Screen readers read the painted rows as list items named by their message.
        QAccessibleInterface* list = QAccessible::queryAccessibleInterface(page->messageList());
        QCOMPARE(list->role(), QAccessible::List);
        QCOMPARE(list->childCount(), 1);
        QAccessibleInterface* row = list->child(0);
        QCOMPARE(row->role(), QAccessible::ListItem);
        QCOMPARE(row->text(QAccessible::Name),
                 QStringLiteral("hi ") +
                     messageText::timeText(*page->messageModel()->messageAt(0)));
        QCOMPARE(list->indexOfChild(row), 0);
        settle(1000);
        for (QTimer* timer : page->findChildren<QTimer*>())
            QVERIFY2(!timer->isActive(), qPrintable(timer->objectName()));
        for (QAbstractAnimation* animation : page->findChildren<QAbstractAnimation*>())
            QCOMPARE(animation->state(), QAbstractAnimation::Stopped);
        QVERIFY(!page->messageList()->isAnimating());
        QVERIFY(!page->messageList()->isTypingAnimationRunning());

        QVERIFY(c.alice.root->navigator()->pop());
        QTRY_VERIFY(!c.alice.chat->activeChatId());
    }

    // Sizes and names shown for files.
    void fileTexts_data()
    {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("bytes") << qint64(1023) << "1023 B";
        QTest::newRow("one KB") << qint64(1024) << "1.0 KB";
        QTest::newRow("half up") << qint64(1280) << "1.3 KB";
        QTest::newRow("below MB") << qint64(1048575) << "1024.0 KB";
        QTest::newRow("one MB") << qint64(1048576) << "1.0 MB";
        QTest::newRow("two MB") << qint64(2097152) << "2.0 MB";
        // A peer's size near the top of the range, where scaling the whole count overflows.
        QTest::newRow("largest") << std::numeric_limits<qint64>::max() << "8796093022208.0 MB";
        QTest::newRow("half up, large")
            << qint64(1048576) * 1000000000000 + 524288 << "1000000000000.5 MB";
    }

    void fileTexts()
    {
        QFETCH(qint64, bytes);
        QFETCH(QString, text);
        QCOMPARE(ChatScreen::_formatFileSize(bytes), text);
        ChatMessage m;
        QCOMPARE(ChatScreen::_originalName(m), QStringLiteral("file"));
        m.fileName = QStringLiteral("photo.jpg.enc");
        QCOMPARE(ChatScreen::_originalName(m), QStringLiteral("photo.jpg"));
        m.fileName = QStringLiteral(".enc");
        QCOMPARE(ChatScreen::_originalName(m), QString());
        m.fileName = QStringLiteral("A.ENC");
        QCOMPARE(ChatScreen::_originalName(m), QStringLiteral("A.ENC"));
    }

    // Which bubble a message gets: the first matching rule of voice, image (with a
    // file address), file (with a file address), else its text.
    void bubbleKinds()
    {
        using Kind = MessageDelegate::Kind;
        struct Case {
            MessageType type;
            std::optional<QString> mime;
            std::optional<QString> url;
            Kind kind;
        };
        const QList<Case> cases = {
            {MessageType::text, std::nullopt, std::nullopt, Kind::text},
            {MessageType::voice, std::nullopt, std::nullopt, Kind::voice},
            {MessageType::image, std::nullopt, QStringLiteral("/f/a.png"), Kind::image},
            {MessageType::image, std::nullopt, std::nullopt, Kind::text},
            {MessageType::file, QStringLiteral("image/png"), QStringLiteral("/f/b.png"),
             Kind::image},
            {MessageType::file, QStringLiteral("application/pdf"), QStringLiteral("/f/c"),
             Kind::file},
            {MessageType::file, std::nullopt, std::nullopt, Kind::text},
            {MessageType::video, std::nullopt, QStringLiteral("/f/d.mp4"), Kind::text},
        };
        ChatService chat; // no session: the store is filled by hand
        QList<ChatMessage> messages;
        for (const Case& c : cases)
            messages << ChatMessage{.id = QString::number(messages.size()),
                                    .from = QStringLiteral("peer"),
                                    .to = QStringLiteral("me"),
                                    .content = QStringLiteral("x"),
                                    .type = c.type,
                                    .fileUrl = c.url,
                                    .mimeType = c.mime};
        chat.store().putConversation(QStringLiteral("peer"), messages);
        const MessageListModel& model =
            *chat.store().messageModel(QStringLiteral("peer"), false);
        MessageDelegate delegate;
        QCOMPARE(model.messageCount(), int(cases.size()));
        for (int row = 0; row < cases.size(); ++row)
            QVERIFY2(delegate.layout(model, row, 800, QFont()).kind == cases[row].kind,
                     qPrintable(QString::number(row)));
    }

    void cleanupTestCase() { pickers.reset(); }
};

QTEST_MAIN(TestChatScreen)
#include "tst_chat_screen.moc"
