// Received frames: splitting, dispatch, every handler's effect on the session's state,
// failures of bad input; and the exact frames the senders write.

#include "chat_fixture.h"
#include "diagnostics.h"
#include "fake_ws_server.h"
#include "sender_frames.h"

#include <QAbstractItemModelTester>
#include <QtTest>
#include <services/chat/chat_list_model.h>
#include <services/chat/frame_senders.h>

namespace {

using Json = nlohmann::ordered_json;

// Renders an absent optional as "-", so a digest can tell an absent last message from an empty
// one, which shows as nothing between the colons.
QString opt(const std::optional<QString>& v)
{
    return v ? *v : QStringLiteral("-");
}

// The state the screens draw, as one line.
QString digest(const ChatService& chat)
{
    // Each contact becomes id:username:on/off:unread:preview, e.g. "bob:Bob:off:0:-" right after
    // init(). Entries follow the container's own iteration order, and the expected strings below
    // rely on bob coming before carol.
    QStringList contacts;
    for (const auto& [id, u] : chat.contacts())
        contacts << QStringLiteral("%1:%2:%3:%4:%5")
                        .arg(id, u.username, u.isOnline ? "on" : "off")
                        .arg(u.unreadCount)
                        .arg(opt(u.lastMessage));
    QStringList conversations;
    // Each held conversation becomes id[content/status,...]; the list is reached through a
    // pointer, hence the dereference.
    for (const auto& [id, list] : chat.conversations()) {
        QStringList messages;
        for (const ChatMessage& m : *list)
            messages << m.content + "/" + messageStatusName(m.status);
        conversations << id + "[" + messages.join(",") + "]";
    }
    QStringList groups;
    // Groups show only id:unread:preview, e.g. "g1:2:old", so a group's name and members never
    // affect a comparison.
    for (const auto& [id, g] : chat.groups())
        groups << QStringLiteral("%1:%2:%3").arg(id).arg(g.unreadCount).arg(opt(g.lastMessage));
    QStringList typing;
    // Only flags that are set are listed, so a cleared flag and one never set give the same
    // digest.
    for (const auto& [id, on] : chat.typingFlags()) {
        if (on)
            typing << id;
    }
    // Four sections joined by single spaces. The typing section comes last and is empty at first,
    // which is why rows can expect initial + "bob".
    return "contacts=" + contacts.join(",") + " conv=" + conversations.join(",") +
           " groups=" + groups.join(",") + " typing=" + typing.join(",");
}

// Compact single-line dump; _onMessage splits its input on newlines, so frames built here can be
// joined with "\n" into one input.
QString line(const Json& frame)
{
    return QString::fromStdString(frame.dump());
}

// Builds a relay frame from a sender. With asText the payload is sent as its own JSON text rather
// than as an object, covering both forms the handler accepts. The type can be overridden, as the
// file-transfer and group-chat rows do. Keys keep insertion order because Json is ordered_json.
QString chat(const char* from, Json payload, bool asText = false, const char* type = "chat-relay")
{
    Json f = {{"type", type}, {"from", from}};
    f["payload"] = asText ? Json(payload.dump()) : payload;
    return line(f);
}

// Presence payloads are always sent as JSON text, never as an object.
QString presence(const char* id, bool online)
{
    return line(
        Json{{"type", "presence"}, {"payload", Json{{"user_id", id}, {"online", online}}.dump()}});
}

// The digest right after init(): two offline contacts without previews, bob's conversation holding
// m0 as sent, group g1 with two unread and preview "old", and no typing flags. Rows whose input
// must change nothing expect exactly this.
const QString initial = "contacts=bob:Bob:off:0:-,carol:Carol:off:0:- conv=bob[hello/sent] "
                        "groups=g1:2:old typing=";

} // namespace

// Drives ChatService through _onMessage and the senders, against a fake WebSocket server and a
// fresh fixture for each test.
class ChatFramesTest : public QObject {
    Q_OBJECT

private:
    // Shared by every test and listening from initTestCase on; received collects the frames the
    // client wrote, and tests clear it before they count.
    FakeWsServer server;
    // Rebuilt in init() and destroyed in cleanup(), so no in-memory or stored state carries over
    // from one test to the next.
    std::unique_ptr<ChatFixture> fx;

    // Waits for the connection and then for at least three changed() emissions, so the counts a
    // test takes later begin after the connection's own refresh.
    void connectSession()
    {
        // Connected, then the profile refresh that every new connection starts has ended.
        QSignalSpy changed(fx->chat.get(), &ChatService::changed);
        // Passing credentials is what starts the connection to the fake server.
        fx->chat->updateAuth(fx->auth.get());
        QTRY_VERIFY_WITH_TIMEOUT(fx->chat->isConnected(), 5000);
        // The spy exists before updateAuth, so no emission of the start-up sequence can be missed.
        QTRY_VERIFY_WITH_TIMEOUT(changed.count() >= 3, 5000); // load, connected, refreshed
    }

private slots:
    void initTestCase()
    {
        registerChatTestPlugins();
        // The greeting is a pong, which the "ping, pong and unknown types do nothing" row shows
        // leaves the state untouched.
        server.greeting = QStringLiteral("{\"type\":\"pong\"}");
        QVERIFY(server.listen());
    }

    // Clears the server's log before connecting, then seeds the state that `initial` describes.
    void init()
    {
        server.received.clear();
        fx = std::make_unique<ChatFixture>();
        connectSession();
        ChatService& c = *fx->chat;
        ConversationStore& store = c.store();
        store.putContact(ChatUser{.id = "bob", .username = "Bob"});
        store.putContact(ChatUser{.id = "carol", .username = "Carol"});
        // g1 starts with two unread and the preview "old", so rows can tell a group message that
        // raises unread to 3 from one that keeps it at 2.
        store.putGroup(ChatGroup{.id = "g1",
                                 .name = "Team",
                                 .ownerId = "bob",
                                 .members = {"me", "bob"},
                                 .lastMessage = "old",
                                 .unreadCount = 2});
        // m0 is the user's own message to bob; it is the only message of the base state.
        const ChatMessage mine{.id = "m0",
                               .from = "me",
                               .to = "bob",
                               .content = "hello",
                               .status = MessageStatus::sent};
        // The message goes into memory here and into the database on the next line. The digest
        // needs the former, while read-receipt and duplicate checks against the store need the
        // latter.
        store.appendMessage("bob", mine);
        c.db().insertMessage(mine);
    }

    // Destroying the fixture here tears down the service before the next init() builds a new one.
    void cleanup() { fx.reset(); }

    void handle_data()
    {
        // active names a conversation opened before the input arrives, left lists groups marked as
        // left, and input is the raw text handed to _onMessage.
        QTest::addColumn<QString>("active");
        QTest::addColumn<QStringList>("left");
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QStringList>("logs");  // prefixes of lines that must appear
        QTest::addColumn<int>("notifications"); // -1: not checked
        // Counts only read-receipt frames written to the server during the row, not those written
        // before it.
        QTest::addColumn<int>("receipts");

        const QString none;
        const QStringList noLogs;
        const QString parseError = "[WS] Parse error: ";
        const Json hi = {{"id", "m1"}, {"content", "hi"}};

        // A frame whose type is a number is a parse error that stops the rest of the input. Bob
        // goes online, carol does not, and the one change gives one notification.
        QTest::newRow("bad type fails the rest of the message")
            << none << noLogs
            << presence("bob", true) + "\n{\"type\":5}\n" + presence("carol", true)
            << QString(initial).replace("bob:Bob:off", "bob:Bob:on") << QStringList{parseError} << 1
            << 0;
        // Blank and whitespace-only lines do not interrupt the input, and both presence changes of
        // the same turn produce a single changed().
        QTest::newRow("empty and blank lines are skipped")
            << none << noLogs << presence("bob", true) + "\n\n   \n" + presence("carol", true)
            << QString(initial)
                   .replace("bob:Bob:off", "bob:Bob:on")
                   .replace("carol:Carol:off", "carol:Carol:on")
            << noLogs << 1 << 0; // both changes in one turn: one notification
        // Text that is not JSON ends processing at that line, like the bad type above.
        QTest::newRow("a line that is not JSON drops the rest")
            << none << noLogs << presence("bob", true) + "\nnot json\n" + presence("carol", true)
            << QString(initial).replace("bob:Bob:off", "bob:Bob:on") << QStringList{parseError} << 1
            << 0;
        // Valid JSON that is not an object is rejected as a parse error and leaves the state and
        // notifications untouched.
        QTest::newRow("a JSON array is no frame")
            << none << noLogs << "[1,2]" << initial << QStringList{parseError} << 0 << 0;
        // 100000 nested brackets inside an otherwise well-formed typing frame: the frame is
        // rejected with a parse error, the presence frame after it is never reached, and no typing
        // flag is set.
        QTest::newRow("a frame nested too deeply drops the rest")
            << none << noLogs
            << presence("bob", true) +
                   "\n{\"type\":\"typing\",\"from\":\"carol\",\"x\":" + QString(100000, '[') +
                   QString(100000, ']') + "}\n" + presence("carol", true)
            << QString(initial).replace("bob:Bob:off", "bob:Bob:on") << QStringList{parseError} << 1
            << 0;
        // A frame without a type is a parse error as well, not an unknown type.
        QTest::newRow("a frame without type") << none << noLogs << "{\"from\":\"bob\"}" << initial
                                              << QStringList{parseError} << 0 << 0;
        // No state change, no log line and no notification for any of the three lines.
        QTest::newRow("ping, pong and unknown types do nothing")
            << none << noLogs
            << "{\"type\":\"ping\"}\n{\"type\":\"pong\"}\n{\"type\":\"whatever\",\"from\":\"x\"}"
            << initial << noLogs << 0 << 0;

        // After one message "hi" from bob: one unread, preview "hi", and the received message
        // marked delivered.
        const QString withHi = "contacts=bob:Bob:off:1:hi,carol:Carol:off:0:- "
                               "conv=bob[hello/sent,hi/delivered] groups=g1:2:old typing=";
        // The object and text forms of the payload must give the same result.
        QTest::newRow("chat payload as object")
            << none << noLogs << chat("bob", hi) << withHi << noLogs << 1 << 0;
        QTest::newRow("chat payload as JSON text")
            << none << noLogs << chat("bob", hi, true) << withHi << noLogs << 1 << 0;
        // A file-transfer frame is handled as a one-to-one message, so it gives the same digest as
        // chat-relay.
        QTest::newRow("file-transfer is a one-to-one message")
            << none << noLogs << chat("bob", hi, false, "file-transfer") << withHi << noLogs << 1
            << 0;
        // The second copy is skipped with a log line; the first is kept and only one notification
        // follows.
        QTest::newRow("duplicate id is skipped")
            << none << noLogs << chat("bob", hi) + "\n" + chat("bob", hi) << withHi
            << QStringList{"[MSG] Skipped duplicate: m1"} << 1 << 0;
        // With bob's conversation open, unread stays 0 and one read-receipt frame goes to the
        // server. Notifications are left unchecked here.
        QTest::newRow("open conversation: no unread, one receipt")
            << "bob" << noLogs << chat("bob", hi)
            << QString(withHi).replace("bob:Bob:off:1:hi", "bob:Bob:off:0:hi") << noLogs << -1 << 1;
        // A frame from "me" with "to" set is filed under the addressee, keeps status sent and does
        // not raise bob's unread count.
        QTest::newRow("own message from elsewhere")
            << "bob" << noLogs << chat("me", {{"id", "m1"}, {"to", "bob"}, {"content", "hi"}})
            << "contacts=bob:Bob:off:0:hi,carol:Carol:off:0:- conv=bob[hello/sent,hi/sent] "
               "groups=g1:2:old typing="
            << noLogs << 1 << 0;
        // An unknown sender is added as a contact named "User" and marked online, with one unread
        // and its own conversation.
        QTest::newRow("unknown sender becomes contact User")
            << none << noLogs << chat("zed", hi)
            << "contacts=bob:Bob:off:0:-,carol:Carol:off:0:-,zed:User:on:1:hi "
               "conv=bob[hello/sent],zed[hi/delivered] groups=g1:2:old typing="
            << noLogs << 1 << 0;
        // Content starting with E2E: that cannot be opened is replaced by a fixed placeholder text
        // in both the preview and the held message.
        QTest::newRow("sealed text without a reachable key")
            << none << noLogs << chat("bob", {{"id", "m1"}, {"content", "E2E:AAAA"}})
            << "contacts=bob:Bob:off:1:[加密消息 - 等待密钥交换],carol:Carol:off:0:- "
               "conv=bob[hello/sent,[加密消息 - 等待密钥交换]/delivered] groups=g1:2:old typing="
            << noLogs << 1 << 0;
        // For a file, the preview is a placeholder followed by the file name, while the message
        // keeps its content.
        QTest::newRow("file preview")
            << none << noLogs
            << chat("bob", {{"id", "m1"},
                            {"content", "a.pdf"},
                            {"msg_type", "file"},
                            {"file_name", "a.pdf"},
                            {"file_size", 12}})
            << "contacts=bob:Bob:off:1:[文件] a.pdf,carol:Carol:off:0:- "
               "conv=bob[hello/sent,a.pdf/delivered] groups=g1:2:old typing="
            << noLogs << 1 << 0;
        // For voice, the preview is only a placeholder; the message still keeps its content.
        QTest::newRow("voice preview")
            << none << noLogs
            << chat("bob", {{"id", "m1"}, {"content", "v"}, {"msg_type", "voice"}})
            << "contacts=bob:Bob:off:1:[语音消息],carol:Carol:off:0:- "
               "conv=bob[hello/sent,v/delivered] groups=g1:2:old typing="
            << noLogs << 1 << 0;
        // For an image, the preview is the content itself, with no placeholder.
        QTest::newRow("image previews its content")
            << none << noLogs
            << chat("bob", {{"id", "m1"}, {"content", "pic"}, {"msg_type", "image"}})
            << "contacts=bob:Bob:off:1:pic,carol:Carol:off:0:- "
               "conv=bob[hello/sent,pic/delivered] groups=g1:2:old typing="
            << noLogs << 1 << 0;
        // A field of the wrong JSON type drops only that chat frame, with its own log line and no
        // parse error, and the presence frame after it is still applied. Parse errors, by
        // contrast, stop the rest of the input.
        QTest::newRow("wrong value type ends only the async handler")
            << none << noLogs
            << chat("bob", {{"id", "m1"}, {"content", "x"}, {"file_size", "big"}}) + "\n" +
                   presence("carol", true)
            << QString(initial).replace("carol:Carol:off", "carol:Carol:on")
            << QStringList{"[WS] chat-relay frame dropped: chat payload: \"file_size\" is string"}
            << 1 << 0;

        // msg_type is file, but the expected group preview below is the bare content "yo", with no
        // placeholder.
        const Json groupHi = {{"id", "gm1"},
                              {"group_id", "g1"},
                              {"content", "yo"},
                              {"msg_type", "file"},
                              {"file_name", "f"}};
        // The group id appears only inside the text payload, not on the frame, yet the message is
        // filed under g1 and the group's unread goes from 2 to 3.
        QTest::newRow("group id only in the payload")
            << none << noLogs << chat("bob", groupHi, true, "group-chat")
            << "contacts=bob:Bob:off:0:-,carol:Carol:off:0:- conv=bob[hello/sent],g1[yo/delivered] "
               "groups=g1:3:yo typing="
            << noLogs << 1 << 0;
        // With the group open, unread stays 2 and one receipt goes to the server.
        QTest::newRow("open group: receipt to the sender")
            << "g1" << noLogs << chat("bob", groupHi, true, "group-chat")
            << "contacts=bob:Bob:off:0:-,carol:Carol:off:0:- conv=bob[hello/sent],g1[yo/delivered] "
               "groups=g1:2:yo typing="
            << noLogs << 1 << 1;
        // A message for a group marked as left is ignored: no state change and no notification.
        QTest::newRow("group left during this run")
            << none << QStringList{"g1"} << chat("bob", groupHi, true, "group-chat") << initial
            << noLogs << 0 << 0;
        // The listed g1 replaces the held one, so its unread count and preview come from the list
        // entry, which has neither.
        QTest::newRow("groups-list replaces a held group")
            << none << noLogs
            << line({{"type", "groups-list"},
                     {"payload", Json::array({{{"id", "g1"}, {"name", "Team"}}})}})
            << QString(initial).replace("g1:2:old", "g1:0:-") << noLogs << 1 << 0;
        // A payload that is an object rather than an array is ignored silently, with no parse
        // error.
        QTest::newRow("groups-list that is not a list")
            << none << noLogs << line({{"type", "groups-list"}, {"payload", {{"id", "g1"}}}})
            << initial << noLogs << 0 << 0;
        // The new group is added after g1, with no unread and no preview.
        QTest::newRow("group-joined adds a group")
            << none << noLogs
            << line({{"type", "group-joined"},
                     {"payload", Json{{"id", "g2"}, {"name", "B"}}.dump()}})
            << QString(initial).replace("g1:2:old", "g1:2:old,g2:0:-") << noLogs << 1 << 0;
        // Bob's receipt turns the user's own m0 from sent to read.
        QTest::newRow("read receipt marks own messages read")
            << none << noLogs << line({{"type", "read-receipt"}, {"from", "bob"}})
            << QString(initial).replace("hello/sent", "hello/read") << noLogs << 1 << 0;
        // A receipt from a peer without a held conversation changes nothing and notifies nothing.
        QTest::newRow("read receipt without a conversation")
            << none << noLogs << line({{"type", "read-receipt"}, {"from", "carol"}}) << initial
            << noLogs << 0 << 0;
        QTest::newRow("typing sets the sender's flag")
            << none << noLogs << line({{"type", "typing"}, {"from", "bob"}}) << initial + "bob"
            << noLogs << 1 << 0;
        // With a group_id present, the flag is keyed by the group, not by the sender.
        QTest::newRow("typing in a group sets the group's flag")
            << none << noLogs << line({{"type", "typing"}, {"from", "bob"}, {"group_id", "g1"}})
            << initial + "g1" << noLogs << 1 << 0;
        // A numeric group_id is a parse error, unlike the file_size row above, so no flag is set.
        QTest::newRow("typing with a numeric group id")
            << none << noLogs << line({{"type", "typing"}, {"from", "bob"}, {"group_id", 7}})
            << initial << QStringList{parseError} << 0 << 0;
        QTest::newRow("numeric sender")
            << none << noLogs << line({{"type", "read-receipt"}, {"from", 7}}) << initial
            << QStringList{parseError} << 0 << 0;
        // Bob goes online and takes the listed username. The entries for "me" and for an unknown
        // id add no contact.
        QTest::newRow("online-users")
            << none << noLogs
            << line({{"type", "online-users"},
                     {"payload", Json::array({{{"user_id", "bob"}, {"username", "Bobby"}},
                                              {{"user_id", "me"}},
                                              {{"user_id", "stranger"}}})}})
            << QString(initial).replace("bob:Bob:off", "bob:Bobby:on") << noLogs << 1 << 0;
        // An entry that is not an object makes the whole frame a parse error, and no contact
        // changes.
        QTest::newRow("online-users entry that is not an object")
            << none << noLogs << line({{"type", "online-users"}, {"payload", {"bob"}}}) << initial
            << QStringList{parseError} << 0 << 0;
        // A text value where a boolean is expected is a parse error.
        QTest::newRow("presence with a text online flag")
            << none << noLogs
            << line({{"type", "presence"}, {"payload", {{"user_id", "bob"}, {"online", "yes"}}}})
            << initial << QStringList{parseError} << 0 << 0;
        // A stranger's presence adds no contact but still emits one changed().
        QTest::newRow("presence of a stranger notifies only")
            << none << noLogs << presence("stranger", true) << initial << noLogs << 1 << 0;
        // The count leaves the digest unchanged but still emits changed().
        QTest::newRow("offline-count notifies")
            << none << noLogs << line({{"type", "offline-count"}, {"payload", {{"count", 3}}}})
            << initial << noLogs << 1 << 0;
        // A key-exchange payload with no public key does nothing: no log, no notification.
        QTest::newRow("key-exchange without a key")
            << none << noLogs
            << line({{"type", "key-exchange"}, {"from", "bob"}, {"payload", "{}"}}) << initial
            << noLogs << 0 << 0;
        // Even when derivation fails, both the failure line and the success line are logged, and
        // nothing in the digest changes.
        QTest::newRow("key-exchange with a bad key still reports")
            << none << noLogs
            << line({{"type", "key-exchange"},
                     {"from", "bob"},
                     {"payload", Json{{"public_key", "!!"}}.dump()}})
            << initial
            << QStringList{"[E2E] Key derivation failed for bob: ",
                           "[E2E] Session key derived from key-exchange with bob"}
            << 0 << 0;
    }

    void handle()
    {
        QFETCH(QString, active);
        QFETCH(QStringList, left);
        QFETCH(QString, input);
        QFETCH(QString, expected);
        QFETCH(QStringList, logs);
        QFETCH(int, notifications);
        QFETCH(int, receipts);

        ChatService& c = *fx->chat;
        // Opens the conversation before the input so the handlers see it as active.
        if (!active.isEmpty())
            c.store().setActiveChat(active, false);
        for (const QString& id : left)
            c.store().markGroupLeft(id);
        // Receipts are counted relative to this baseline, since the server's log may already hold
        // frames from connecting.
        const int receiptsBefore = server.receivedOfType("read-receipt").size();

        // Capture starts before the input, so every log line the handlers write is seen.
        DiagnosticCapture diagnostics;
        QSignalSpy changed(&c, &ChatService::changed);
        // Feeds the text straight to the handler, as though it had arrived on the socket.
        c._onMessage(input);
        // Polls because some handlers finish after _onMessage returns. The wait that follows gives
        // late changes a chance to show before the second comparison.
        QTRY_COMPARE_WITH_TIMEOUT(digest(c), expected, 5000);
        QTest::qWait(100); // let anything late show itself

        QCOMPARE(digest(c), expected);
        for (const QString& prefix : logs)
            QVERIFY2(diagnostics.containsPrefix(prefix), qPrintable(prefix));
        // Unless the row expects a parse error, none may appear, so every other row also checks
        // that its input parsed cleanly.
        if (!logs.contains("[WS] Parse error: "))
            QVERIFY(!diagnostics.containsPrefix("[WS] Parse error: "));
        // A value of -1 skips the check, as the open-conversation row does.
        if (notifications >= 0)
            QCOMPARE(changed.count(), notifications);
        // Polled, because receipts travel over the socket to the fake server.
        QTRY_COMPARE(server.receivedOfType("read-receipt").size() - receiptsBefore, receipts);
    }

    // A burst of frames in one turn: the specific signals name each change at once,
    // changed() comes once, after the turn's messages are on disk.
    void burstIsAnnouncedOncePerTurn()
    {
        ChatService& c = *fx->chat;
        QSignalSpy changed(&c, &ChatService::changed);
        QSignalSpy contactChanged(&c.store(), &ConversationStore::contactChanged);
        QSignalSpy inserted(&c.store(), &ConversationStore::messagesInserted);
        QSignalSpy typing(&c.store(), &ConversationStore::typingChanged);
        int storedWhenTold = -1;
        // Records how many of bob's messages are stored at the moment changed() fires. The
        // expected 3 (m0, m1, m2) shows the batch is written before the notification.
        QObject::connect(&c, &ChatService::changed, &c, [&] {
            storedWhenTold = int(c.store().db().getMessages("bob", "me").size());
        });
        c._onMessage(presence("bob", true) + "\n" + presence("carol", true) + "\n" +
                     chat("bob", {{"id", "m1"}, {"content", "one"}}) + "\n" +
                     chat("bob", {{"id", "m2"}, {"content", "two"}}) + "\n" +
                     line({{"type", "typing"}, {"from", "carol"}}));
        // These counts are taken right after _onMessage returns: the specific store signals have
        // already fired synchronously, while changed() is still 0.
        QCOMPARE(contactChanged.count(), 4); // bob, carol, and bob's preview twice
        QCOMPARE(contactChanged.at(1).at(0).toString(), QString("carol"));
        QCOMPARE(inserted.count(), 2);
        // m2 is the second insertion; with m0 and m1 ahead of it in bob's list, it sits at index
        // 2.
        QCOMPARE(inserted.at(1), (QVariantList{QString("bob"), qsizetype(2), qsizetype(2)}));
        QCOMPARE(typing.count(), 1);
        QCOMPARE(changed.count(), 0);
        // The single changed() arrives once the event loop runs.
        QTRY_COMPARE(changed.count(), 1);
        QCOMPARE(storedWhenTold, 3);
        // Waits again to show that no second changed() follows for the same turn.
        QTest::qWait(50);
        QCOMPARE(changed.count(), 1);
    }

    // Each contact a turn's messages touched is written once, as the turn left it, also
    // when their messages alternate.
    void contactRowsOfATurnAreWrittenAsTheyEnd()
    {
        ChatService& c = *fx->chat;
        // Bob's three messages are split around carol's. The stored rows must still reflect each
        // contact's final count and preview, e.g. bob with 3 unread and preview "four".
        c._onMessage(chat("bob", {{"id", "m1"}, {"content", "one"}}) + "\n" +
                     chat("carol", {{"id", "m2"}, {"content", "two"}}) + "\n" +
                     chat("bob", {{"id", "m3"}, {"content", "three"}}) + "\n" +
                     chat("bob", {{"id", "m4"}, {"content", "four"}}));
        QStringList rows;
        for (const ChatUser& u : c.db().loadContacts())
            rows << QStringLiteral("%1:%2:%3").arg(u.id).arg(u.unreadCount).arg(opt(u.lastMessage));
        // Sorted so the comparison does not depend on the order loadContacts returns.
        rows.sort();
        QCOMPARE(rows, (QStringList{"bob:3:four", "carol:1:two"}));
    }

    // The receiver's receipt marks the rows in the store too.
    void readReceiptReachesTheStore()
    {
        ChatService& c = *fx->chat;
        // Compared without waiting: the stored status is already updated when _onMessage returns.
        c._onMessage(line({{"type", "read-receipt"}, {"from", "bob"}}));
        const auto stored = c.db().getMessages("bob", "me");
        QCOMPARE(stored.size(), 1);
        QCOMPARE(stored.first().status, MessageStatus::read);
    }

    // A received message is stored; its duplicate is not stored twice.
    void receivedMessageIsStored()
    {
        ChatService& c = *fx->chat;
        c._onMessage(chat("bob", {{"id", "m1"}, {"content", "hi"}}));
        // Polled because the write to the store may land after the handler returns; 2 means m0
        // plus the new message.
        QTRY_COMPARE(c.db().getMessages("bob", "me").size(), 2);
        QCOMPARE(c.db().getMessages("bob", "me").last().content, QString("hi"));
    }

    // Ids are chosen by the sender: a received message whose id belongs to a stored
    // message of another sender, addressee or group is a duplicate. It is neither held
    // nor stored, and the stored message stays as it was.
    void storedMessagesOfOthersStay_data()
    {
        // Each row reuses one of the ids that the test body stores: gm for carol's group message,
        // cm for carol's message to the user, and mm for the user's own message to bob.
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("log");
        const ChatMessage groupMessage{.id = "gm",
                                       .from = "carol",
                                       .to = "g1",
                                       .groupId = "g1",
                                       .content = "team plan",
                                       .status = MessageStatus::delivered};
        QTest::newRow("one-to-one frame reusing a group message's id")
            << chat("bob", {{"id", "gm"}, {"content", "x"}}) << "[MSG] Skipped duplicate: gm";
        QTest::newRow("one-to-one frame reusing another peer's id")
            << chat("bob", {{"id", "cm"}, {"content", "x"}}) << "[MSG] Skipped duplicate: cm";
        QTest::newRow("own message from elsewhere reusing a received id")
            << chat("me", {{"id", "cm"}, {"to", "carol"}, {"content", "x"}})
            << "[MSG] Skipped duplicate: cm";
        QTest::newRow("one-to-one frame reusing an own message's id")
            << chat("bob", {{"id", "mm"}, {"content", "x"}}) << "[MSG] Skipped duplicate: mm";
        QTest::newRow("group frame reusing a one-to-one message's id")
            << line({{"type", "group-chat"},
                     {"from", "bob"},
                     {"group_id", "g1"},
                     {"payload", {{"id", "cm"}, {"content", "x"}}}})
            << "[MSG] Skipped duplicate group msg: cm";
        QTest::newRow("group frame reusing another group's message id")
            << line({{"type", "group-chat"},
                     {"from", "carol"},
                     {"group_id", "g2"},
                     {"payload", {{"id", "gm"}, {"content", "x"}}}})
            << "[MSG] Skipped duplicate group msg: gm";
    }

    void storedMessagesOfOthersStay()
    {
        QFETCH(QString, input);
        QFETCH(QString, log);
        // The three messages go only into the database, not into memory, so the duplicate check
        // must look at the store itself.
        ChatService& c = *fx->chat;
        // Stored only, as older messages beyond what a session holds in memory are.
        const QList<ChatMessage> stored = {
            ChatMessage{.id = "gm",
                        .from = "carol",
                        .to = "g1",
                        .groupId = "g1",
                        .content = "team plan",
                        .status = MessageStatus::delivered},
            ChatMessage{.id = "cm",
                        .from = "carol",
                        .to = "me",
                        .content = "from carol",
                        .status = MessageStatus::delivered},
            ChatMessage{.id = "mm", .from = "me", .to = "bob", .content = "mine"}};
        for (const ChatMessage& m : stored)
            c.db().insertMessage(m);

        DiagnosticCapture diagnostics;
        c._onMessage(input);
        // contains() matches the whole log line, so the skip must name exactly this id.
        QTRY_VERIFY(diagnostics.contains(log));
        QTest::qWait(50);
        // The digest stays at initial, so nothing was added to memory, and each stored row
        // compares equal field by field.
        QCOMPARE(digest(c), initial);
        for (const ChatMessage& m : stored)
            QCOMPARE(c.db().messageById(m.id)->toMap(), m.toMap());
    }

    // The duplicate check knows the messages the file held before the session (written
    // by another connection, as an earlier run's are) and those stored since, through
    // the service or with the session's own messages.
    void storedIdsAreKnownWhereverTheyWereWritten()
    {
        ChatService& c = *fx->chat;
        const std::string path = c.db().database()->path();
        // A second connection to the same file inserts a row that the service never wrote itself.
        NativeSqlitePlugin()
            .openDatabase(path, DatabaseService::schemaVersion, {})
            ->execute("INSERT INTO messages (id, from_user, to_user, content, timestamp) "
                      "VALUES ('old', 'carol', 'me', 'from carol', 1)");
        // Returns whether this id was logged as a skipped duplicate. The short wait lets the
        // handler finish before the next call.
        const auto receive = [&](const char* id) {
            DiagnosticCapture diagnostics;
            c._onMessage(chat("bob", {{"id", id}, {"content", "x"}}));
            QTest::qWait(20);
            return diagnostics.contains(QStringLiteral("[MSG] Skipped duplicate: ") + id);
        };
        QVERIFY(receive("old"));
        // The skipped frame leaves carol's stored content in place.
        QCOMPARE(c.db().messageById("old")->content, QString("from carol"));

        // A row written through db() after the session started must be known as well.
        c.db().insertMessage(ChatMessage{.id = "later", .from = "carol", .to = "me"});
        QVERIFY(receive("later"));
        // A fresh id is not a duplicate and is stored.
        QVERIFY(!receive("new"));
        QTRY_VERIFY(c.db().messageById("new").has_value());
        // The id of the user's own sent message; a frame from bob that reuses it is skipped, and
        // the stored row keeps "me" as its sender.
        QVERIFY(QCoro::waitFor(c.sendMessage("carol", "mine")));
        const QString mine = c.getMessages("carol")->last().id;
        QVERIFY(receive(mine.toUtf8().constData()));
        QCOMPARE(c.db().messageById(mine)->from, QString("me"));
    }

    // The look-ups of one turn of the event loop share a read of the file: what the
    // session stores during the turn, and what is written through db(), is known all
    // the same. (No waiting here: the turn must not end.)
    void storedIdsAreKnownWithinOneTurn()
    {
        ChatService& c = *fx->chat;
        // Unlike the previous test, there is no wait, so every call below runs within the same
        // turn of the event loop.
        const auto receive = [&](const char* from, const char* id) {
            DiagnosticCapture diagnostics;
            c._onMessage(chat(from, {{"id", id}, {"content", "x"}}));
            return diagnostics.contains(QStringLiteral("[MSG] Skipped duplicate: ") + id);
        };
        QVERIFY(!receive("bob", "t1"));
        QVERIFY(!receive("bob", "t2")); // the turn's read begins
        // After the flush, t1 is found on disk, so carol's frame with the same id is skipped.
        c.store().flush();              // t1 and t2 are on disk, neither queued nor written now
        QVERIFY(receive("carol", "t1"));
        // A row inserted through db() during the turn is known to the same turn's checks.
        c.db().insertMessage(ChatMessage{.id = "t3", .from = "dave", .to = "me"});
        QVERIFY(receive("carol", "t3"));
        QVERIFY(!receive("bob", "t4"));
        // Carol's frame never overwrote bob's stored t1.
        QCOMPARE(c.db().messageById("t1")->from, QString("bob"));
    }

    // A sender may send a newer version of its own message.
    void ownStoredMessageIsReplaced()
    {
        ChatService& c = *fx->chat;
        // Stored only, and sent by bob, the same sender as the frame that follows.
        c.db().insertMessage(ChatMessage{.id = "bm", .from = "bob", .to = "me", .content = "v1"});
        // Here the same sender reuses its own id, so the stored content is replaced rather than
        // skipped, and the held list shows it too.
        c._onMessage(chat("bob", {{"id", "bm"}, {"content", "v2"}}));
        QTRY_COMPARE(c.db().messageById("bm")->content, QString("v2"));
        QCOMPARE(c.getMessages("bob")->last().content, QString("v2"));
    }

    void signalRouting_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("stream");
        // Each signal type maps to one of three streams; the row is named after the type.
        for (const char* t : {"offer", "answer", "ice-candidate"})
            QTest::newRow(t) << t << "webrtc";
        for (const char* t : {"call-invite", "call-accept", "call-reject", "call-end"})
            QTest::newRow(t) << t << "call";
        for (const char* t :
             {"conf-invite", "conf-accept", "conf-leave", "conf-offer", "conf-answer", "conf-ice"})
            QTest::newRow(t) << t << "conf";
    }

    // Signal frames go out whole, payload untouched, through queued delivery.
    void signalRouting()
    {
        QFETCH(QString, type);
        QFETCH(QString, stream);
        ChatService& c = *fx->chat;
        QStringList got;
        // Local receiver: the connections end when it is destroyed at the end of the test.
        QObject receiver;
        for (auto [signal, name] : {std::pair{&ChatService::webrtcSignals, "webrtc"},
                                    std::pair{&ChatService::callSignals, "call"},
                                    std::pair{&ChatService::confSignals, "conf"}}) {
            // Records the stream's name and the frame's text, so the comparison shows both which
            // stream fired and that the frame arrived whole.
            QObject::connect(
                &c, signal, &receiver,
                [&got, name = QString(name)](const Json& f) { got << name + " " + line(f); },
                Qt::QueuedConnection);
        }
        // The payload stays a JSON string, and the frame must arrive with it still as text, not
        // parsed.
        const Json frame = {{"type", type.toStdString()},
                            {"from", "bob"},
                            {"to", "me"},
                            {"group_id", "g1"},
                            {"payload", "{\"sdp\":\"v=0\",\"type\":\"offer\"}"}};
        c._onMessage(line(frame));
        // The queued connections have not delivered yet, so nothing has been recorded at this
        // point.
        QVERIFY(got.isEmpty()); // delivered asynchronously
        // Exactly one stream receives the frame, identical to what was sent.
        QTRY_COMPARE(got, QStringList{stream + " " + line(frame)});
    }

    void senders_data()
    {
        QTest::addColumn<int>("which");
        QTest::addColumn<QString>("expected");
        const QStringList rows = senderFrames();
        for (int i = 0; i < rows.size(); ++i)
            QTest::newRow(qPrintable(rows[i].section('"', 3, 3) + QString::number(i)))
                << i << rows[i];
    }

    void senders()
    {
        QFETCH(int, which);
        QFETCH(QString, expected);
        ChatService& c = *fx->chat;
        const Json sdp = {{"sdp", "v=0"}, {"type", "offer"}};
        // Entry i must produce row i of senderFrames(), so this order and that list have to change
        // together.
        const std::function<void()> send[] = {
            [&] { c.sendTyping("bob"); },
            [&] { c.sendTyping("g1", QString("g1")); },
            [&] { QVERIFY(c.sendCallInvite("bob", true)); },
            [&] { QVERIFY(c.sendCallAccept("bob")); },
            [&] { QVERIFY(c.sendCallReject("bob")); },
            [&] { QVERIFY(c.sendCallEnd("bob")); },
            [&] { QVERIFY(c.sendOffer("bob", sdp)); },
            [&] { QVERIFY(c.sendAnswer("bob", sdp)); },
            [&] { QVERIFY(c.sendIceCandidate("bob", sdp)); },
            [&] { QVERIFY(c.sendConfInvite("g1", "Team", "audio")); },
            [&] { QVERIFY(c.sendConfAccept("g1")); },
            [&] { QVERIFY(c.sendConfLeave("g1")); },
            [&] { QVERIFY(c.sendConfOffer("bob", "g1", sdp)); },
            [&] { QVERIFY(c.sendConfAnswer("bob", "g1", sdp)); },
            [&] { QVERIFY(c.sendConfIce("bob", "g1", sdp)); },
        };
        // Cleared just before sending, so the comparison sees only this call's frame.
        server.received.clear();
        send[which]();
        QTRY_COMPARE(server.received, QStringList{expected});
    }

    void readReceiptFrame()
    {
        server.received.clear();
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        fx->chat->sendReadReceipt("bob");
        QTRY_COMPARE(server.received.size(), 1);
        const Json frame = Json::parse(server.received.first().toStdString());
        // Exactly three keys at the top level, with the payload as JSON text holding only an
        // integer ts taken no earlier than the call.
        QCOMPARE(frame.size(), 3u);
        const Json payload = Json::parse(frame["payload"].get<std::string>());
        QCOMPARE(payload.size(), 1u);
        QVERIFY(payload["ts"].is_number_integer());
        QVERIFY(payload["ts"].get<qint64>() >= before);
    }

    // A group message goes out in plaintext with both ids; only the preview changes.
    void groupMessage()
    {
        ChatService& c = *fx->chat;
        server.received.clear();
        QVERIFY(QCoro::waitFor(c.sendMessage("g1", "hey all", QString("g1"))));
        QTRY_COMPARE(server.received.size(), 1);
        const Json frame = Json::parse(server.received.first().toStdString());
        QCOMPARE(frame["type"], "group-chat");
        QCOMPARE(frame["to"], "g1");
        QCOMPARE(frame["group_id"], "g1");
        const Json payload = Json::parse(frame["payload"].get<std::string>());
        QCOMPARE(payload["content"], "hey all");
        QCOMPARE(payload["status"], "sent");
        // The payload has thirteen keys, and its content is the plain text as typed.
        QCOMPARE(payload.size(), 13u);
        QCOMPARE(c.groups().find("g1")->lastMessage, QString("hey all"));
        // Sending leaves the group's unread count at 2 and changes only its preview.
        QCOMPARE(c.groups().find("g1")->unreadCount, 2);
        QCOMPARE(c.db().getGroupMessages("g1").size(), 1);
    }

    // A message's frame is written as text directly: byte for byte what the JSON
    // objects of its wire form give, whatever the strings hold.
    void messageFrameText_data()
    {
        QTest::addColumn<ChatMessage>("message");
        QTest::addColumn<QString>("wire");
        const ChatMessage plain{.id = "m1", .from = "alice", .to = "bob", .content = "hi"};
        // Wire texts are passed as given and must appear unchanged in the frame's content.
        QTest::newRow("sealed text") << plain << QString("E2E:q83vEjRWeJA=");
        ChatMessage escapes = plain;
        // The addressee carries a quote, a backslash, a slash and a DEL character, so escaping is
        // tested in a field other than the content.
        escapes.to = QString::fromUtf8("b\"o\\b/\x7f");
        QTest::newRow("escapes") << escapes
                                 << QString::fromUtf8("\"q\" \\ \b\f\n\r\t \x01\x1f <\x7f> / 岚讯 🙂");
        // An unpaired surrogate together with empty id and sender: the direct writer must match
        // whatever the JSON objects produce for them.
        QTest::newRow("lone surrogate and empty") << ChatMessage{.id = "", .from = "", .to = "bob"}
                                                  << QString(QChar(0xd800)) + "x";
        // Covers a group id containing a quote, a file message, a negative timestamp and a large
        // file size.
        QTest::newRow("group with a file")
            << ChatMessage{.id = "m2", .from = "alice", .to = "g1", .groupId = "g\"1",
                           .type = MessageType::file,
                           .timestamp = MessageTime::fromMSecsSinceEpoch(-5),
                           .status = MessageStatus::failed, .fileName = "a \"b\".txt",
                           .fileSize = 9007199254740993, .fileUrl = "/f/1",
                           .mimeType = "text/plain", .audioDuration = 0}
            << QString("E2E:");
    }

    void messageFrameText()
    {
        QFETCH(ChatMessage, message);
        QFETCH(QString, wire);
        // The reference frame comes from the message's JSON form, with the wire text as its
        // content and the status set to sent.
        Json payload = message.toJson();
        payload["content"] = wire.toStdString();
        payload["status"] = "sent";
        const Json frame =
            message.groupId
                ? FrameSenders::makeFrame("group-chat", *message.groupId, message.groupId, payload)
                : FrameSenders::makeFrame("chat-relay", message.to, std::nullopt, payload);
        // Compared as text, byte for byte, not as parsed JSON.
        QCOMPARE(FrameSenders::messageFrame(message, wire), frame.dump());
    }

    // Two identical texts are two messages.
    void sameTextTwice()
    {
        ChatService& c = *fx->chat;
        QVERIFY(QCoro::waitFor(c.sendMessage("bob", "same")));
        QVERIFY(QCoro::waitFor(c.sendMessage("bob", "same")));
        const auto list = c.getMessages("bob");
        // Three messages: m0 plus the two sends.
        QCOMPARE(list->size(), 3);
        QVERIFY(list->at(1).id != list->at(2).id);
        for (const ChatMessage& m : {list->at(1), list->at(2)}) { // random UUIDs
            // Each id must round-trip through QUuid without braces and be a random version with
            // the DCE variant.
            const QUuid id(m.id);
            QCOMPARE(id.toString(QUuid::WithoutBraces), m.id);
            QCOMPARE(id.version(), QUuid::Random);
            QCOMPARE(id.variant(), QUuid::DCE);
        }
        QCOMPARE(c.contacts().find("bob")->lastMessage, QString("same"));
    }

    void conversationOperations()
    {
        ChatService& c = *fx->chat;
        c.store().putContact(ChatUser{.id = "bob", .username = "Bob", .unreadCount = 3});
        // A contact whose id equals the group's id, to show which of the two setActiveChat resets.
        c.store().putContact(ChatUser{.id = "g1", .username = "same id", .unreadCount = 4});

        // A group id without isGroup resets only a contact of that id.
        c.setActiveChat(QString("g1"));
        // Without the group flag, only the contact's unread count is cleared; the group keeps 2.
        QCOMPARE(c.contacts().find("g1")->unreadCount, 0);
        QCOMPARE(c.groups().find("g1")->unreadCount, 2);
        c.setActiveChat(QString("g1"), true);
        QCOMPARE(c.groups().find("g1")->unreadCount, 0);
        c.setActiveChat(std::nullopt);
        QCOMPARE(c.activeChatId(), std::nullopt);
        // Clearing the active chat resets no unread count.
        QCOMPARE(c.contacts().find("bob")->unreadCount, 3);

        // Deleting in a conversation that is not held touches only the store.
        QTest::qWait(10); // the notification of the changes above
        QSignalSpy changed(&c, &ChatService::changed);
        c.db().insertMessage(ChatMessage{.id = "x1", .from = "carol", .to = "me", .content = "x"});
        // x1 exists only in the store, so deleting it removes the row and emits no changed().
        QCoro::waitFor(c.deleteMessage("carol", "x1"));
        QCOMPARE(changed.count(), 0);
        QCOMPARE(c.db().getMessages("carol", "me").size(), 0);
        // m0 is held in memory, so deleting it emits one changed() and empties bob's list.
        QCoro::waitFor(c.deleteMessage("bob", "m0"));
        QTRY_COMPARE(changed.count(), 1);
        QCOMPARE(c.getMessages("bob")->size(), 0);

        // Removing a contact removes its messages in memory and in the store.
        c.addContact(ChatUser{.id = "dave", .username = "Dave"});
        // Gives the new contact a stored message, so removal can be checked in memory and on disk.
        QVERIFY(QCoro::waitFor(c.sendMessage("dave", "bye")));
        QVERIFY(QCoro::waitFor(c.removeContact("dave")));
        QVERIFY(!c.contacts().contains("dave"));
        QVERIFY(!c.conversations().contains("dave"));
        QCOMPARE(c.db().getMessages("dave", "me").size(), 0);
        QVERIFY(std::none_of(c.db().loadContacts().begin(), c.db().loadContacts().end(),
                             [](const ChatUser& u) { return u.id == "dave"; }));
    }

    // The duplicate check follows each conversation through every way its list changes:
    // deletions, a list put in place or trimmed by the store, a removed contact, a reload.
    void duplicateCheckFollowsTheConversation()
    {
        ChatService& c = *fx->chat;
        // Counts how many copies of an id the held list contains; every check below expects
        // exactly one.
        const auto held = [&](const char* conversation, const char* id) {
            const MessageListPtr list = c.getMessages(conversation);
            return std::count_if(list->begin(), list->end(),
                                 [&](const ChatMessage& m) { return m.id == id; });
        };
        // Neither frame waits for anything, so each is handled before _onMessage returns.
        const auto receive = [&](const char* id) {
            c._onMessage(chat("bob", {{"id", id}, {"content", "x"}}));
        };
        const auto receiveInGroup = [&](const char* id) {
            c._onMessage(line({{"type", "group-chat"},
                               {"from", "bob"},
                               {"group_id", "g1"},
                               {"payload", {{"id", id}, {"content", "x"}}}}));
        };

        // m0 is already held, so the list still has one copy afterwards.
        receive("m0");
        QCOMPARE(held("bob", "m0"), 1);
        QCoro::waitFor(c.deleteMessage("bob", "m0"));
        // After the deletion, two more frames with the same id leave exactly one copy.
        receive("m0");
        receive("m0");
        QCOMPARE(held("bob", "m0"), 1);

        // A list put in place (as a load does) replaces what was known, even when it ends
        // like the old one.
        receive("d1");
        receive("d1");
        QCOMPARE(held("bob", "d1"), 1);
        // The new list ends with d1 just as the old one did. Receiving e1 and d1 afterwards adds
        // neither twice, and m0, which is no longer in the list, ends up held once.
        c.store().putConversation("bob",
                                  MessageList{ChatMessage{.id = "e1", .from = "bob", .to = "me"},
                                              ChatMessage{.id = "d1", .from = "bob", .to = "me"}});
        receive("e1");
        receive("d1");
        receive("m0");
        QCOMPARE(held("bob", "e1"), 1);
        QCOMPARE(held("bob", "d1"), 1);
        QCOMPARE(held("bob", "m0"), 1);
        // Removing e1 through the store means a later frame with that id is held again, once.
        c.store().removeMessage("bob", "e1");
        receive("e1");
        QCOMPARE(held("bob", "e1"), 1);

        // Group messages are checked the same way, per group conversation.
        receiveInGroup("g-1");
        receiveInGroup("g-1");
        QCOMPARE(held("g1", "g-1"), 1);
        QCoro::waitFor(c.deleteMessage("g1", "g-1"));
        receiveInGroup("g-1");
        QCOMPARE(held("g1", "g-1"), 1);

        // Removing and re-adding the contact empties the list, so m0 is held once again after it
        // arrives.
        QVERIFY(QCoro::waitFor(c.removeContact("bob")));
        c.addContact(ChatUser{.id = "bob", .username = "Bob"});
        receive("m0");
        QCOMPARE(held("bob", "m0"), 1);

        // After a reload the stored message is still known.
        QCoro::waitFor(c._loadLocalData());
        QCOMPARE(held("bob", "m0"), 1);
        DiagnosticCapture diagnostics;
        receive("m0");
        QCOMPARE(held("bob", "m0"), 1);
        QVERIFY(diagnostics.containsPrefix("[MSG] Skipped duplicate: m0"));
    }

    void contactOrder()
    {
        ChatService& c = *fx->chat;
        // Starts from no contacts, so the order below depends only on these four.
        c.store().replaceContacts({});
        for (auto [id, name, online] : {std::tuple{"1", "alice", false},
                                        {"2", "bob", true},
                                        {"3", "Alice", false},
                                        {"4", "Zed", true}})
            c.store().putContact(ChatUser{.id = id, .username = name, .isOnline = online});
        QStringList names;
        for (const ChatUser& u : c.contactList())
            names << u.username;
        // Online contacts come first. Within each group, Zed comes before bob and Alice before
        // alice, so uppercase names sort ahead of lowercase ones.
        QCOMPARE(names, (QStringList{"Zed", "bob", "Alice", "alice"}));

        // The list model holds that order and keeps it row by row: a presence change
        // moves one row, a new contact is inserted at its place, a removal removes one,
        // and nothing resets it.
        ChatListModel* model = c.contactListModel();
        // Reports any inconsistency in the model's signals as a test failure while the changes
        // below run.
        QAbstractItemModelTester tester(model,
                                        QAbstractItemModelTester::FailureReportingMode::QtTest);
        QSignalSpy resets(model, &QAbstractItemModel::modelReset);
        QSignalSpy moves(model, &QAbstractItemModel::rowsMoved);
        // True when the model's rows list the same ids, in the same order, as contactList().
        auto inOrder = [&] {
            QStringList list, rows;
            for (const ChatUser& u : c.contactList())
                list << u.id;
            for (int row = 0; row < model->rowCount(); ++row)
                rows << model->contactAt(row)->id;
            return rows == list;
        };
        QVERIFY(inOrder());
        // Alice going online moves her to row 0, ahead of Zed: exactly one row move.
        c._handlePresence(Json{{"user_id", "3"}, {"online", true}});
        QVERIFY(inOrder());
        QCOMPARE(model->contactAt(0)->username, QString("Alice"));
        QCOMPARE(moves.count(), 1);
        // An offline contact "carl" is inserted at its sorted place without a move.
        c.store().putContact(ChatUser{.id = "5", .username = "carl"});
        QVERIFY(inOrder());
        // A message changes a row in its place; a rename moves it either way.
        QSignalSpy changedRows(model, &QAbstractItemModel::dataChanged);
        // A message from contact 5 changes its row through dataChanged, without a move.
        c._onMessage(chat("5", {{"id", "c1"}, {"content", "hi"}}));
        QCOMPARE(moves.count(), 1);
        QVERIFY(changedRows.count() >= 1);
        QVERIFY(inOrder());
        // Each rename changes carl's place relative to alice in either direction, so the three
        // renames add three moves: 1 + 3 = 4.
        for (const char* name : {"Aaron", "zz", "Ab"}) {
            ChatUser renamed = *c.store().contact("5");
            renamed.username = name;
            c.store().putContact(renamed);
            QVERIFY2(inOrder(), name);
        }
        QCOMPARE(moves.count(), 4);
        // Removing Zed drops one row from five, again without a reset.
        c.store().removeContact("4");
        QVERIFY(inOrder());
        QCOMPARE(model->rowCount(), 4);
        QCOMPARE(resets.count(), 0);

        // Looking up an unknown id returns an empty list and no typing flag, and creates no
        // conversation for it.
        QVERIFY(c.getMessages("nobody")->isEmpty());
        QVERIFY(!c.conversations().contains("nobody"));
        QVERIFY(!c.isTyping("nobody"));
    }
};

// Runs the tests under a non-GUI application; the moc include is needed because the Q_OBJECT class
// is defined in this file.
QTEST_GUILESS_MAIN(ChatFramesTest)
#include "tst_chat_frames.moc"
