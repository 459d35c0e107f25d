/*
 * Checks the JSON reading helpers against the rules the record code depends on. FieldReader wraps
 * a JSON object and a label, reads typed fields, and throws the caller's own error type with a
 * message naming the label, the key, the type found and the type wanted. decodePayload turns a
 * payload field into a value of the wanted shape, whether that field is an object, a list, JSON
 * text, absent or null, and it refuses text nested too deeply. json_fields::parse and parseBounded
 * are compared with Json::parse over a table of valid and broken texts. They must agree on the
 * value, its dump, the number types, and the exact error message.
 */
#include "core/json_fields.h"

#include <QtTest>
#include <stdexcept>

namespace {

// A distinct exception type, so the tests show the readers throw exactly the type given as their
// template argument.
struct TestError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The error text read throws, or "" when it does not throw.
template <class Read> QString errorOf(Read read)
{
    // Only TestError is caught. Any other exception leaves errorOf and fails the slot, so a row
    // that expects an empty result also proves nothing else was thrown.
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
        // "u" is the largest qint64, exactly at the bound that integer() must still accept. "n" is
        // null, to check that the optional readers and find treat null as absent.
        const Json object =
            Json::parse(R"({"s":"文本","i":-7,"u":9223372036854775807,"b":true,"n":null})");
        const FieldReader<TestError> fields(object, "row");
        QCOMPARE(fields.string("s"), QStringLiteral("文本"));
        QCOMPARE(fields.integer("i"), -7);
        QCOMPARE(fields.integer("u"), std::numeric_limits<qint64>::max());
        QCOMPARE(fields.boolean("b"), true);
        QCOMPARE(fields.optString("n"), std::nullopt);
        QCOMPARE(fields.optInt("absent"), std::nullopt);
        // find gives nothing for a null value, the same as for a missing key.
        QVERIFY(!fields.find("n"));
    }

    // The caller's error type, naming the object, the key, what was found and wanted.
    void wrongValues_data()
    {
        QTest::addColumn<QString>("object");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("error");
        // Every row reads key "k". The key column picks the reader: "s", "i" and "b" pick
        // optString, optInt and optBool; "S" picks string; anything else picks integer.
        QTest::newRow("number as text") << R"({"k":1})"
                                        << "s"
                                        << R"(row: "k" is number, expected string)";
        // 3.0 is refused as an integer even though it has no fractional part: a JSON number
        // written with a fraction is not a 64-bit integer.
        QTest::newRow("double as integer") << R"({"k":3.0})"
                                           << "i"
                                           << R"(row: "k" is number, expected 64-bit integer)";
        // One past the qint64 maximum is refused, although it is a whole number.
        QTest::newRow("beyond 64 bits") << R"({"k":9223372036854775808})"
                                        << "i"
                                        << R"(row: "k" is number, expected 64-bit integer)";
        QTest::newRow("integer as boolean") << R"({"k":1})"
                                            << "b"
                                            << R"(row: "k" is number, expected boolean)";
        // The optional readers accept missing and null values, so only the required readers are
        // used for these two rows.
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
        // Building the reader throws when the value is not an object. In that case the message
        // starts with the label alone, with no key.
        QCOMPARE(errorOf([&] { FieldReader<TestError>(list, "user entry"); }),
                 QStringLiteral("user entry is array, expected object"));
    }

    // Absent is empty, text is decoded, anything not of the wanted shape is an error.
    void decodesPayloads_data()
    {
        QTest::addColumn<QString>("frame");
        QTest::addColumn<bool>("list");
        // On success this column holds the dump of the result, so both outcomes are compared as
        // one string.
        QTest::addColumn<QString>("decoded"); // JSON text, or the error
        QTest::newRow("object") << R"({"payload":{"a":1}})" << false << R"({"a":1})";
        // A payload given as a string is parsed as JSON text, and the parsed value must still have
        // the wanted shape.
        QTest::newRow("object as text")
            << "{\"payload\":\"{\\\"a\\\":1}\"}" << false << R"({"a":1})";
        // Absent and null both give an empty value of the wanted shape: {} for an object and []
        // for a list.
        QTest::newRow("absent") << R"({})" << false << "{}";
        QTest::newRow("null") << R"({"payload":null})" << false << "{}";
        QTest::newRow("list where object wanted")
            << R"({"payload":[1]})" << false << "payload is array, expected object";
        QTest::newRow("text holding a list")
            << R"({"payload":"[1]"})" << false << "payload is array, expected object";
        // Text is unwrapped only once. A string whose text is itself a JSON string is an error and
        // is not unwrapped again.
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
        // A missing key is passed as a null pointer, which is how decodePayload is told the
        // payload is absent.
        const Json* payload = it == json.end() ? nullptr : &*it;
        const auto shape = list ? PayloadShape::list : PayloadShape::object;
        Json value;
        const QString error = errorOf([&] { value = decodePayload<TestError>(payload, shape); });
        // Success and failure end in one comparison, so a row that expects a value cannot pass by
        // throwing, and the reverse.
        QCOMPARE(error.isEmpty() ? QString::fromStdString(value.dump()) : error, decoded);
    }

    void malformedPayloadTextIsAnError()
    {
        // This Json value is a string, so decodePayload parses its text with the default shape.
        // The fixed prefix is followed by the parser's own message.
        const Json payload = "{not json";
        QVERIFY(errorOf([&] {
                    decodePayload<TestError>(payload);
                }).startsWith("payload is not JSON text: "));
    }

    // Payload text from a peer is bounded before it is parsed: a deep one would exhaust
    // the stack of the parser.
    void deeplyNestedPayloadTextIsAnError()
    {
        // One hundred thousand opening brackets, all closed again: the text is well-formed, only
        // far deeper than the bound.
        const Json deep = std::string(100000, '[') + std::string(100000, ']');
        QCOMPARE(errorOf([&] { decodePayload<TestError>(deep, PayloadShape::list); }),
                 QStringLiteral("payload is nested too deeply"));
        const Json shallow = std::string(8, '[') + std::string(8, ']');
        // Eight levels pass, and the outer list holds one element, the next level down.
        QCOMPARE(decodePayload<TestError>(shallow, PayloadShape::list).size(), 1u);
        // parseBounded reports text that is too deep by returning an empty optional instead of
        // throwing, also when the deep part sits inside an object.
        QVERIFY(!json_fields::parseBounded(deep.get_ref<const std::string&>()));
        const std::string deepInObject = "{\"a\":" + deep.get<std::string>() + "}";
        QVERIFY(!json_fields::parseBounded(deepInObject));
    }

    // parse() gives what Json::parse gives, value and number types alike, whether the
    // text takes the quick path for flat objects or not, and fails where it fails.
    void parsesAsTheFullParser_data()
    {
        QTest::addColumn<QByteArray>("text");
        // A flat object of strings and an integer, whose payload is a string holding escaped JSON
        // with a null in it.
        QTest::newRow("chat frame") << QByteArray(
            "{\"type\":\"chat-relay\",\"from\":\"u1\",\"to\":\"u2\","
                                                "\"payload\":\"{\\\"id\\\":\\\"m\\\",\\\"n\\\":null}\",\"seq\":42}");
        QTest::newRow("empty object") << QByteArray(" { } ");
        QTest::newRow("spaces everywhere") << QByteArray("\t{ \"a\" : 1 ,\r\n\"b\":\"x\" }\n");
        QTest::newRow("escapes") << QByteArray("{\"s\":\"q\\\" b\\\\ s\\/ \\b\\f\\n\\r\\t\"}");
        QTest::newRow("unicode escape") << QByteArray("{\"s\":\"\\u6587\\ud83d\\ude00\"}");
        QTest::newRow("text beyond ASCII") << QByteArray(R"({"s":"文本"})");
        QTest::newRow("integers") << QByteArray(
            R"({"z":0,"m":-0,"n":-12,"u":123456789012345678,"v":-123456789012345678})");
        // Values at the qint64 maximum, at the uint64 maximum, and past both. The member-type
        // check at the end shows whether both parsers pick the same number type for each.
        QTest::newRow("long integers") << QByteArray(
            R"({"max":9223372036854775807,"big":18446744073709551615,"huge":184467440737095516150})");
        QTest::newRow("fractions") << QByteArray(R"({"d":1.5,"e":1e3,"f":-2E-2})");
        QTest::newRow("booleans and null") << QByteArray(R"({"t":true,"f":false,"n":null})");
        QTest::newRow("nested") << QByteArray(R"({"o":{"a":[1,{"b":null}]},"l":[]})");
        // With a repeated key, both parsers must end up keeping the same value for it.
        QTest::newRow("repeated key") << QByteArray(R"({"k":1,"j":2,"k":"later"})");
        QTest::newRow("not an object") << QByteArray(R"(["a",1])");
        QTest::newRow("a string") << QByteArray(R"("text")");
        // A UTF-8 byte order mark before the object; both parsers must treat it the same way.
        QTest::newRow("byte order mark") << QByteArray("\xEF\xBB\xBF{\"a\":1}");
        // Not JSON: both fail.
        QTest::newRow("leading zero") << QByteArray(R"({"n":01})");
        QTest::newRow("plus sign") << QByteArray(R"({"n":+1})");
        QTest::newRow("lone minus") << QByteArray(R"({"n":-})");
        QTest::newRow("control character") << QByteArray("{\"s\":\"a\x01\"}");
        QTest::newRow("bad escape") << QByteArray("{\"s\":\"\\x\"}");
        QTest::newRow("trailing comma") << QByteArray(R"({"a":1,})");
        QTest::newRow("trailing text") << QByteArray(R"({"a":1} x)");
        QTest::newRow("unterminated") << QByteArray("{\"a\":\"b");
        QTest::newRow("truncated word") << QByteArray(R"({"a":tru})");
        QTest::newRow("invalid UTF-8") << QByteArray("{\"s\":\"\xC3\x28\"}");
        QTest::newRow("empty") << QByteArray("");
        // Long runs of text: what ends a run falls at every place of an eight-byte word.
        QTest::newRow("long text") << QByteArray(
            "{\"s\":\"abcdefghijklmnopqrstuvwxyz ~\x7f" "0123456789\",\"t\":\"abcdefgh\"}");
        // For each head length from 0 to 15, the byte that ends the fast run falls at every offset
        // within two eight-byte words. The stops are escapes, a control byte, DEL, and valid and
        // invalid non-ASCII bytes.
        for (int at = 0; at < 16; ++at) {
            const QByteArray head(at, 'a');
            // The eleven bytes after each stop make the string run on past it.
            const QByteArray tail(11, 'z');
            for (const char* stop : {"\\\"", "\\n", "\x1f", "\x7f", "\xC3\xA9", "\xFF"})
                QTest::addRow("long text, %s at %d", QByteArray(stop).toHex().constData(), at)
                    << "{\"s\":\"" + head + stop + tail + "\"}";
            // The same heads with no stop: one string closes right after the head, the other is
            // left without its closing quote and brace.
            QTest::addRow("long text ends at %d", at) << "{\"s\":\"" + head + "\"}";
            QTest::addRow("long text unterminated at %d", at) << "{\"s\":\"" + head;
        }
    }

    void parsesAsTheFullParser()
    {
        QFETCH(QByteArray, text);
        // The view carries an explicit size, so every byte is passed as given, with no reliance on
        // a terminator.
        const std::string_view view(text.constData(), size_t(text.size()));
        std::optional<Json> expected;
        std::string expectedError;
        try {
            expected = Json::parse(view);
        } catch (const Json::parse_error& e) {
            expectedError = e.what();
        }
        std::optional<Json> parsed;
        std::string error;
        try {
            parsed = json_fields::parse(view);
        } catch (const Json::parse_error& e) {
            error = e.what();
        }
        // Errors are compared as text, so the fast path must fail with the same message as
        // Json::parse, not merely fail.
        QCOMPARE(QString::fromStdString(error), QString::fromStdString(expectedError));
        QCOMPARE(parsed.has_value(), expected.has_value());
        // Nothing here nests deeply: the bounded parse is the same parse.
        try {
            // parseBounded must either return the same value or throw the same parse error. An
            // empty optional here fails the check, because none of these texts nests deeply.
            const std::optional<Json> bounded = json_fields::parseBounded(view);
            QVERIFY(bounded && parsed && *bounded == *parsed);
        } catch (const Json::parse_error& e) {
            QCOMPARE(QString::fromUtf8(e.what()), QString::fromStdString(expectedError));
        }
        if (!parsed)
            return;
        QCOMPARE(QString::fromStdString(parsed->dump()), QString::fromStdString(expected->dump()));
        QCOMPARE(parsed->type(), expected->type());
        if (parsed->is_object()) {
            // Each member's type is compared on its own, because a dump writes the same digits for
            // a signed and an unsigned integer.
            for (auto it = expected->begin(); it != expected->end(); ++it)
                QCOMPARE(int(parsed->at(it.key()).type()), int(it.value().type()));
        }
    }
};

QTEST_GUILESS_MAIN(TestJsonFields)
#include "test_json_fields.moc"
