/*
 * Tests the chat records ChatMessage, ChatUser and ChatGroup. It covers how they are written as
 * stored rows and wire JSON, and how they are read back, with fallbacks for some fields and a
 * RecordError for wrong types. It also checks the enum name conversions, isImage, and isMine,
 * which follows the global sessionUserId. Finally it checks that AppConstants builds server
 * addresses from the environment and that ApiClient::serverFileAddress keeps addresses built from
 * a peer's text on that server. The helpers start from one valid message row and change a single
 * key, so each table row tests exactly one field.
 */
#include "core/app_constants.h"
#include "core/session.h"
#include "models/chat_group.h"
#include "models/chat_message.h"
#include "models/chat_user.h"
#include "services/api_client.h"

#include <QtTest>

namespace {

// Keys come out in the Json's own iteration order. The order check below holds only if that order
// is the insertion order, since the expected list is not alphabetical.
QStringList keysOf(const Json& map)
{
    QStringList keys;
    for (const auto& item : map.items())
        keys << QString::fromStdString(item.key());
    return keys;
}

ChatMessage textMessage()
{
    // The content mixes CJK text and an emoji, and the timestamp has 123 ms, so any loss of
    // non-ASCII text or of milliseconds would show.
    return ChatMessage{.id = "m1",
                       .from = "alice",
                       .to = "bob",
                       .content = "你好 👋",
                       .type = MessageType::text,
                       .timestamp = QDateTime::fromMSecsSinceEpoch(1700000000123),
                       .status = MessageStatus::sent};
}

// A valid message row with key removed (value "<missing>") or set to the JSON text value.
Json validRowWith(const QString& key, const QString& value)
{
    // Starts from toMap output, so every key other than the one named is valid.
    Json row = textMessage().toMap();
    // "<missing>" is a marker that is never parsed as JSON. Any other value is JSON text, so
    // "null" sets a JSON null and "\"x\"" sets a string.
    if (value == "<missing>")
        row.erase(key.toStdString());
    else
        row[key.toStdString()] = Json::parse(value.toStdString());
    return row;
}

} // namespace

class TestRecords : public QObject {
    Q_OBJECT

private slots:
    void toMapAndToJsonKeepAllKeysInOrder()
    {
        const ChatMessage m = textMessage();
        const Json row = m.toMap();
        QCOMPARE(keysOf(row),
                 QStringList({"id", "from_user", "to_user", "group_id", "content", "msg_type",
                              "timestamp", "status", "file_name", "file_size", "file_url",
                              "mime_type", "audio_duration"}));
        // Optional fields that textMessage leaves unset are written as null, not left out, so the
        // key list stays complete.
        for (const char* key :
             {"group_id", "file_name", "file_size", "file_url", "mime_type", "audio_duration"})
            QVERIFY2(row[key].is_null(), key);
        QCOMPARE(row["msg_type"], Json("text"));
        QCOMPARE(row["status"], Json("sent"));
        // The timestamp is stored as integer milliseconds since the epoch.
        QCOMPARE(row["timestamp"], Json(1700000000123));
        QCOMPARE(row["content"], Json("你好 👋"));

        // The wire form differs only in the names of the second and third keys.
        const Json wire = m.toJson();
        QCOMPARE(keysOf(wire)[1], QString("from"));
        QCOMPARE(keysOf(wire)[2], QString("to"));
        // Renames the two wire keys back to the row names. Equal dumps then show that the values
        // and the key order match as well.
        Json renamed = Json::object();
        for (const auto& item : wire.items()) {
            const std::string key = item.key() == "from" ? "from_user"
                                    : item.key() == "to" ? "to_user"
                                                         : item.key();
            renamed[key] = item.value();
        }
        QCOMPARE(renamed.dump(), row.dump());
    }

    void fullMessageSurvivesRoundTrip()
    {
        // Every optional field is set, the content is empty, and fileSize is above 2^32, so a
        // field that is dropped or narrowed on the way would show.
        const ChatMessage m{.id = "m2",
                            .from = "alice",
                            .to = "g1",
                            .groupId = "g1",
                            .content = "",
                            .type = MessageType::voice,
                            .timestamp = QDateTime::fromMSecsSinceEpoch(1234567890987),
                            .status = MessageStatus::read,
                            .fileName = "a.m4a",
                            .fileSize = 5000000000LL,
                            .fileUrl = "/uploads/a.m4a",
                            .mimeType = "audio/mp4",
                            .audioDuration = 12};
        // Goes through dump and parse, so the row is read back from text, as it would be after
        // storage.
        const ChatMessage back = ChatMessage::fromMap(Json::parse(m.toMap().dump()));
        QCOMPARE(back.id, m.id);
        QCOMPARE(back.from, m.from);
        QCOMPARE(back.to, m.to);
        QCOMPARE(back.groupId, m.groupId);
        QCOMPARE(back.content, m.content);
        QCOMPARE(back.type, m.type);
        QCOMPARE(back.timestamp.toMSecsSinceEpoch(), 1234567890987);
        // Timestamps come back in local time, whatever the spec of the source value.
        QCOMPARE(back.timestamp.timeSpec(), Qt::LocalTime);
        QCOMPARE(back.status, m.status);
        QCOMPARE(back.fileName, m.fileName);
        QCOMPARE(back.fileSize, m.fileSize);
        QCOMPARE(back.fileUrl, m.fileUrl);
        QCOMPARE(back.mimeType, m.mimeType);
        QCOMPARE(back.audioDuration, m.audioDuration);
    }

    void enumNamesRoundTrip()
    {
        for (auto t : {MessageType::text, MessageType::image, MessageType::voice,
                       MessageType::video, MessageType::file})
            QCOMPARE(messageTypeFromName(messageTypeName(t)), t);
        for (auto s : {MessageStatus::sending, MessageStatus::sent, MessageStatus::delivered,
                       MessageStatus::read, MessageStatus::failed})
            QCOMPARE(messageStatusFromName(messageStatusName(s)), s);
        // The status text carries a "MessageStatus." prefix, unlike the plain name used in rows.
        QCOMPARE(messageStatusText(MessageStatus::delivered), QString("MessageStatus.delivered"));
        // Names are matched case by case, so "Text" is not a type name.
        QCOMPARE(messageTypeFromName("Text"), std::nullopt);
    }

    void fromMapFallbacks_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value"); // JSON text; "<missing>" removes the key
        QTest::addColumn<MessageType>("type");
        QTest::addColumn<MessageStatus>("status");
        QTest::addColumn<QString>("content");
        const auto text = MessageType::text;
        const auto sent = MessageStatus::sent;
        // An unknown, null or numeric msg_type falls back to text instead of throwing. A null or
        // unknown status falls back to sent, and a null or missing content becomes empty. Known
        // values are still read as given.
        QTest::newRow("unknown msg_type") << "msg_type"
                                          << "\"sticker\"" << text << sent << "你好 👋";
        QTest::newRow("null msg_type") << "msg_type"
                                       << "null" << text << sent << "你好 👋";
        QTest::newRow("numeric msg_type") << "msg_type"
                                          << "3" << text << sent << "你好 👋";
        QTest::newRow("image msg_type") << "msg_type"
                                        << "\"image\"" << MessageType::image << sent << "你好 👋";
        QTest::newRow("null status") << "status"
                                     << "null" << text << sent << "你好 👋";
        QTest::newRow("unknown status") << "status"
                                        << "\"lost\"" << text << sent << "你好 👋";
        QTest::newRow("failed status") << "status"
                                       << "\"failed\"" << text << MessageStatus::failed << "你好 👋";
        QTest::newRow("null content") << "content"
                                      << "null" << text << sent << "";
        QTest::newRow("missing content") << "content"
                                         << "<missing>" << text << sent << "";
    }

    void fromMapFallbacks()
    {
        QFETCH(QString, key);
        QFETCH(QString, value);
        const Json row = validRowWith(key, value);
        const ChatMessage m = ChatMessage::fromMap(row);
        // QTEST compares each field with the same-named column of the current row.
        QTEST(m.type, "type");
        QTEST(m.status, "status");
        QTEST(m.content, "content");
    }

    void fromMapRejectsWrongTypes_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        // id, from_user, to_user and timestamp are required, and the other keys may be null or
        // absent. Any key that is present must still have its expected type, or fromMap throws.
        QTest::newRow("numeric id") << "id"
                                    << "7";
        QTest::newRow("missing from_user") << "from_user"
                                           << "<missing>";
        QTest::newRow("null to_user") << "to_user"
                                      << "null";
        QTest::newRow("numeric group_id") << "group_id"
                                          << "5";
        QTest::newRow("numeric content") << "content"
                                         << "5";
        QTest::newRow("text timestamp") << "timestamp"
                                        << "\"1700000000123\"";
        QTest::newRow("fractional timestamp") << "timestamp"
                                              << "1.5";
        QTest::newRow("missing timestamp") << "timestamp"
                                           << "<missing>";
        // This is the uint64 maximum, beyond qint64, so it is refused rather than wrapped into a
        // negative time.
        QTest::newRow("huge timestamp") << "timestamp"
                                        << "18446744073709551615";
        QTest::newRow("text file_size") << "file_size"
                                        << "\"12\"";
        QTest::newRow("numeric file_name") << "file_name"
                                           << "1";
        QTest::newRow("list audio_duration") << "audio_duration"
                                             << "[1]";
    }

    void fromMapRejectsWrongTypes()
    {
        QFETCH(QString, key);
        QFETCH(QString, value);
        const Json row = validRowWith(key, value);
        QVERIFY_THROWS_EXCEPTION(RecordError, ChatMessage::fromMap(row));
    }

    void fromMapRejectsNonObjects()
    {
        // Each reader refuses a value that is not a JSON object, whether it is a list, a string,
        // null or a number.
        QVERIFY_THROWS_EXCEPTION(RecordError, ChatMessage::fromMap(Json::array()));
        QVERIFY_THROWS_EXCEPTION(RecordError, ChatMessage::fromMap(Json("row")));
        QVERIFY_THROWS_EXCEPTION(RecordError, ChatUser::fromJson(Json(nullptr)));
        QVERIFY_THROWS_EXCEPTION(RecordError, ChatGroup::fromJson(Json(1)));
    }

    void isImage_data()
    {
        QTest::addColumn<MessageType>("type");
        QTest::addColumn<std::optional<QString>>("mime");
        QTest::addColumn<bool>("image");
        using O = std::optional<QString>;
        // An image type needs no mime. A file counts as an image through a mime such as
        // "image/png", but a mime that merely contains "image/" somewhere does not count.
        QTest::newRow("image without mime") << MessageType::image << O() << true;
        QTest::newRow("file with image mime") << MessageType::file << O("image/png") << true;
        QTest::newRow("file with pdf mime") << MessageType::file << O("application/pdf") << false;
        QTest::newRow("text without mime") << MessageType::text << O() << false;
        QTest::newRow("mime only contains image") << MessageType::file << O("x-image/png") << false;
    }

    void isImage()
    {
        QFETCH(MessageType, type);
        QFETCH(std::optional<QString>, mime);
        ChatMessage m = textMessage();
        m.type = type;
        m.mimeType = mime;
        QTEST(m.isImage(), "image");
    }

    void isMineFollowsSessionUser()
    {
        // sessionUserId is global, so it is cleared here and again at the end to keep other tests
        // unaffected. With no session user, no message is mine.
        sessionUserId.reset();
        const ChatMessage mine = textMessage(); // from alice
        ChatMessage empty = textMessage();
        empty.from.clear();
        QVERIFY(!mine.isMine());
        QVERIFY(!empty.isMine());

        sessionUserId = "alice";
        QVERIFY(mine.isMine());
        // A message with an empty sender is not mine, even while a session user is set.
        QVERIFY(!empty.isMine());
        sessionUserId = "bob";
        QVERIFY(!mine.isMine());
        sessionUserId.reset();
    }

    void userFromJson()
    {
        // user_id stands in for a missing id. username defaults to "Unknown", and the other fields
        // default to empty, false or zero.
        const ChatUser onlyUserId = ChatUser::fromJson(Json::parse(R"({"user_id":"u9"})"));
        QCOMPARE(onlyUserId.id, QString("u9"));
        QCOMPARE(onlyUserId.username, QString("Unknown"));
        QVERIFY(!onlyUserId.isOnline);
        QVERIFY(!onlyUserId.lastSeen);
        QVERIFY(!onlyUserId.avatarUrl && !onlyUserId.publicKey && !onlyUserId.lastMessage);
        QCOMPARE(onlyUserId.unreadCount, 0);

        const ChatUser full = ChatUser::fromJson(Json::parse(
            R"({"id":"u1","username":"爱丽丝","avatar_url":"/a.png","public_key":"KEY=",
                "online":true,"last_seen":1700000000})"));
        QCOMPARE(full.id, QString("u1"));
        QCOMPARE(full.username, QString("爱丽丝"));
        QCOMPARE(full.avatarUrl, QString("/a.png"));
        QCOMPARE(full.publicKey, QString("KEY="));
        QVERIFY(full.isOnline);
        // last_seen is read as seconds: 1700000000 becomes 1700000000000 ms.
        QCOMPARE(full.lastSeen->toMSecsSinceEpoch(), 1700000000000LL);
        QCOMPARE(full.lastSeen->timeSpec(), Qt::LocalTime);
    }

    void userIdPrecedence_data()
    {
        QTest::addColumn<QString>("json");
        QTest::addColumn<QString>("id");
        // An id that is a string wins even when it is empty. Only a null or missing id falls back
        // to user_id, and with neither the id is empty.
        QTest::newRow("id wins") << R"({"id":"a","user_id":"b"})"
                                 << "a";
        QTest::newRow("empty id wins") << R"({"id":"","user_id":"b"})"
                                       << "";
        QTest::newRow("null id falls back") << R"({"id":null,"user_id":"b"})"
                                            << "b";
        QTest::newRow("neither") << R"({"username":"x"})"
                                 << "";
    }

    void userIdPrecedence()
    {
        QFETCH(QString, json);
        QTEST(ChatUser::fromJson(Json::parse(json.toStdString())).id, "id");
    }

    void userRejectsWrongTypes_data()
    {
        QTest::addColumn<QString>("json");
        QTest::newRow("numeric id") << R"({"id":1})";
        QTest::newRow("text online") << R"({"id":"a","online":"yes"})";
        QTest::newRow("fractional last_seen") << R"({"id":"a","last_seen":1.5})";
        QTest::newRow("text last_seen") << R"({"id":"a","last_seen":"1700000000"})";
        // 9223372036854776 s × 1000 = 9223372036854776000 ms, just past the qint64 maximum of
        // 9223372036854775807, so it is refused instead of overflowing.
        QTest::newRow("last_seen overflowing ms") << R"({"id":"a","last_seen":9223372036854776})";
        QTest::newRow("numeric username") << R"({"id":"a","username":5})";
    }

    void userRejectsWrongTypes()
    {
        QFETCH(QString, json);
        QVERIFY_THROWS_EXCEPTION(RecordError, ChatUser::fromJson(Json::parse(json.toStdString())));
    }

    void groupFromJson()
    {
        // Numeric members become their decimal text, and string members are kept. A missing id,
        // name or owner_id gives an empty string.
        const ChatGroup g = ChatGroup::fromJson(Json::parse(R"({"members":[1,"u2"]})"));
        QCOMPARE(g.id, QString());
        QCOMPARE(g.name, QString());
        QCOMPARE(g.ownerId, QString());
        QCOMPARE(g.members, QStringList({"1", "u2"}));
        QVERIFY(!g.avatarUrl && !g.lastMessage);
        QCOMPARE(g.unreadCount, 0);

        const ChatGroup full = ChatGroup::fromJson(Json::parse(
            R"({"id":"g1","name":"家人","owner_id":"u1","members":null,"avatar_url":"/g.png"})"));
        QCOMPARE(full.id, QString("g1"));
        QCOMPARE(full.name, QString("家人"));
        QCOMPARE(full.ownerId, QString("u1"));
        // Null members give an empty list, the same as missing members.
        QVERIFY(full.members.isEmpty());
        QCOMPARE(full.avatarUrl, QString("/g.png"));

        // Members given as comma-separated text are refused, not split.
        QVERIFY_THROWS_EXCEPTION(RecordError,
                                 ChatGroup::fromJson(Json::parse(R"({"members":"u1,u2"})")));
        QVERIFY_THROWS_EXCEPTION(RecordError, ChatGroup::fromJson(Json::parse(R"({"id":3})")));
    }

    void serverAddressesFollowEnvironment()
    {
        qunsetenv("QUORRA_SERVER_HOST");
        qunsetenv("QUORRA_SERVER_PORT");
        QCOMPARE(AppConstants::wsUrl(), QString("ws://127.0.0.1:8888/ws"));
        QCOMPARE(AppConstants::apiUrl(), QString("http://127.0.0.1:8888/api"));
        QCOMPARE(AppConstants::fileBaseUrl(), QString("http://127.0.0.1:8888"));

        qputenv("QUORRA_SERVER_HOST", "chat.example");
        qputenv("QUORRA_SERVER_PORT", "40123");
        QCOMPARE(AppConstants::wsUrl(), QString("ws://chat.example:40123/ws"));
        QCOMPARE(AppConstants::apiUrl(), QString("http://chat.example:40123/api"));
        QCOMPARE(AppConstants::fileBaseUrl(), QString("http://chat.example:40123"));

        // A port that does not parse as a number falls back to 8888, while the host from the
        // environment is kept.
        qputenv("QUORRA_SERVER_PORT", "not-a-port");
        QCOMPARE(AppConstants::fileBaseUrl(), QString("http://chat.example:8888"));
        // Cleared again so later tests see the default server.
        qunsetenv("QUORRA_SERVER_HOST");
        qunsetenv("QUORRA_SERVER_PORT");
    }

    // Addresses built from a peer's text (avatars, pictures) stay on the messaging
    // server, whatever the text; anything else is "no picture".
    void serverFileAddress_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("address");
        // Only a path that starts with "/" is joined to the file base. Text that, once joined,
        // would change the host, add user info or change the port gives an empty address, as does
        // an empty path.
        QTest::newRow("file") << "/files/a.png" << "http://127.0.0.1:8888/files/a.png";
        QTest::newRow("empty") << "" << "";
        QTest::newRow("other host") << "@evil.example/a.png" << "";
        QTest::newRow("user info") << ":x@evil.example/a.png" << "";
        QTest::newRow("other port") << ":9999/a.png" << "";
        QTest::newRow("no slash") << "files/a.png" << "";
        QTest::newRow("full address") << "http://evil.example/a.png" << "";
    }

    void serverFileAddress()
    {
        QFETCH(QString, path);
        QFETCH(QString, address);
        // Cleared so the expected addresses use the default server whatever ran before.
        qunsetenv("QUORRA_SERVER_HOST");
        qunsetenv("QUORRA_SERVER_PORT");
        QCOMPARE(ApiClient::serverFileAddress(path), address);
    }
};

QTEST_GUILESS_MAIN(TestRecords)
#include "test_records.moc"
