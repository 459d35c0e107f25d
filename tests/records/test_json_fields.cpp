#include "core/json_fields.h"

#include <QtTest>
#include <stdexcept>

namespace {

struct TestError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The error text read throws, or "" when it does not throw.
template <class Read> QString errorOf(Read read)
{
    try {
        read();
    } catch (const TestError& e) {
        return QString::fromUtf8(e.what());
    }
    return QString();
}

} // namespace

class TestJsonFields : public QObject {
    Q_OBJECT

private slots:
    void readsTypedValues()
    {
        const Json object =
            Json::parse(R"({"s":"文本","i":-7,"u":9223372036854775807,"b":true,"n":null})");
        const FieldReader<TestError> fields(object, "row");
        QCOMPARE(fields.string("s"), QStringLiteral("文本"));
        QCOMPARE(fields.integer("i"), -7);
        QCOMPARE(fields.integer("u"), std::numeric_limits<qint64>::max());
        QCOMPARE(fields.boolean("b"), true);
        QCOMPARE(fields.optString("n"), std::nullopt);
        QCOMPARE(fields.optInt("absent"), std::nullopt);
        QVERIFY(!fields.find("n"));
    }

    // The caller's error type, naming the object, the key, what was found and wanted.
    void wrongValues_data()
    {
        QTest::addColumn<QString>("object");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("error");
        QTest::newRow("number as text") << R"({"k":1})"
                                        << "s"
                                        << R"(row: "k" is number, expected string)";
        QTest::newRow("double as integer") << R"({"k":3.0})"
                                           << "i"
                                           << R"(row: "k" is number, expected 64-bit integer)";
        QTest::newRow("beyond 64 bits") << R"({"k":9223372036854775808})"
                                        << "i"
                                        << R"(row: "k" is number, expected 64-bit integer)";
        QTest::newRow("integer as boolean") << R"({"k":1})"
                                            << "b"
                                            << R"(row: "k" is number, expected boolean)";
        QTest::newRow("required missing") << R"({})"
                                          << "S"
                                          << R"(row: "k" is missing, expected string)";
        QTest::newRow("required null") << R"({"k":null})"
                                       << "I"
                                       << R"(row: "k" is null, expected 64-bit integer)";
    }

    void wrongValues()
    {
        QFETCH(QString, object);
        QFETCH(QString, key);
        QFETCH(QString, error);
        const Json json = Json::parse(object.toStdString());
        const FieldReader<TestError> fields(json, "row");
        QCOMPARE(errorOf([&] {
                     if (key == "s")
                         fields.optString("k");
                     else if (key == "i")
                         fields.optInt("k");
                     else if (key == "b")
                         fields.optBool("k");
                     else if (key == "S")
                         fields.string("k");
                     else
                         fields.integer("k");
                 }),
                 error);
    }

    void rejectsNonObjects()
    {
        const Json list = Json::array();
        QCOMPARE(errorOf([&] { FieldReader<TestError>(list, "user entry"); }),
                 QStringLiteral("user entry is array, expected object"));
    }

    // Absent is empty, text is decoded, anything not of the wanted shape is an error.
    void decodesPayloads_data()
    {
        QTest::addColumn<QString>("frame");
        QTest::addColumn<bool>("list");
        QTest::addColumn<QString>("decoded"); // JSON text, or the error
        QTest::newRow("object") << R"({"payload":{"a":1}})" << false << R"({"a":1})";
        QTest::newRow("object as text")
            << "{\"payload\":\"{\\\"a\\\":1}\"}" << false << R"({"a":1})";
        QTest::newRow("absent") << R"({})" << false << "{}";
        QTest::newRow("null") << R"({"payload":null})" << false << "{}";
        QTest::newRow("list where object wanted")
            << R"({"payload":[1]})" << false << "payload is array, expected object";
        QTest::newRow("text holding a list")
            << R"({"payload":"[1]"})" << false << "payload is array, expected object";
        QTest::newRow("text holding text")
            << "{\"payload\":\"\\\"{}\\\"\"}" << false << "payload is string, expected object";
        QTest::newRow("number") << R"({"payload":5})" << false
                                << "payload is number, expected object";
        QTest::newRow("list") << R"({"payload":"[1,2]"})" << true << "[1,2]";
        QTest::newRow("absent list") << R"({})" << true << "[]";
        QTest::newRow("object where list wanted")
            << R"({"payload":{}})" << true << "payload is object, expected list";
    }

    void decodesPayloads()
    {
        QFETCH(QString, frame);
        QFETCH(bool, list);
        QFETCH(QString, decoded);
        const Json json = Json::parse(frame.toStdString());
        const auto it = json.find("payload");
        const Json* payload = it == json.end() ? nullptr : &*it;
        const auto shape = list ? PayloadShape::list : PayloadShape::object;
        Json value;
        const QString error = errorOf([&] { value = decodePayload<TestError>(payload, shape); });
        QCOMPARE(error.isEmpty() ? QString::fromStdString(value.dump()) : error, decoded);
    }

    void malformedPayloadTextIsAnError()
    {
        const Json payload = "{not json";
        QVERIFY(errorOf([&] {
                    decodePayload<TestError>(payload);
                }).startsWith("payload is not JSON text: "));
    }

    // Payload text from a peer is bounded before it is parsed: a deep one would exhaust
    // the stack of the parser.
    void deeplyNestedPayloadTextIsAnError()
    {
        const Json deep = std::string(100000, '[') + std::string(100000, ']');
        QCOMPARE(errorOf([&] { decodePayload<TestError>(deep, PayloadShape::list); }),
                 QStringLiteral("payload is nested too deeply"));
        const Json shallow = std::string(8, '[') + std::string(8, ']');
        QCOMPARE(decodePayload<TestError>(shallow, PayloadShape::list).size(), 1u);
    }
};

QTEST_GUILESS_MAIN(TestJsonFields)
#include "test_json_fields.moc"
