// The relay's fast frame reader against the full parser: whatever it accepts, the
// parser accepts too, with the same members; and it accepts the frames clients send.

#include "frame_scan.h"

#include <QTest>
#include <common/json_depth.h>
#include <nlohmann/json.hpp>
#include <random>

using Json = nlohmann::ordered_json;

// Inputs with their expected verdict, and the characters mutations use (kept apart:
// moc's own tokenizer trips over some of these literals).
QList<QPair<QByteArray, bool>> frameScanCases();
std::string mutationAlphabet();

namespace {

// The reader's verdict agrees with the parser's wherever the reader says yes, and the
// members it lists are the parser's (the last of repeated keys wins there).
QString disagreement(const std::string& text)
{
    std::vector<framescan::Member> members;
    if (!framescan::scanObject(text, members, jsondepth::kMaxDepth))
        return {};
    const Json parsed = Json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
        return QStringLiteral("accepted what the parser refuses");
    Json rebuilt = Json::object();
    for (const auto& member : members) {
        if (member.key != Json::parse(member.rawKey).get<std::string>())
            return QStringLiteral("key decoded wrongly");
        rebuilt[member.key] = Json::parse(member.value);
    }
    if (rebuilt != parsed)
        return QStringLiteral("members differ");
    return {};
}

} // namespace

class FrameScanTest : public QObject {
    Q_OBJECT

private slots:
    void agreesWithParser_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("accepted");
        const QList<QPair<QByteArray, bool>> cases = frameScanCases();
        for (const auto& [text, accepted] : cases)
            QTest::newRow(text.left(40).constData()) << text << accepted;
    }

    void agreesWithParser()
    {
        QFETCH(QByteArray, text);
        QFETCH(bool, accepted);
        std::vector<framescan::Member> members;
        QCOMPARE(framescan::scanObject(text.toStdString(), members, jsondepth::kMaxDepth),
                 accepted);
        const QString problem = disagreement(text.toStdString());
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
    }

    void depthBound()
    {
        const auto nested = [](int depth) {
            return R"({"a":)" + std::string(size_t(depth - 1), '[') +
                   std::string(size_t(depth - 1), ']') + "}";
        };
        std::vector<framescan::Member> members;
        QVERIFY(framescan::scanObject(nested(jsondepth::kMaxDepth), members, jsondepth::kMaxDepth));
        QVERIFY(!framescan::scanObject(nested(jsondepth::kMaxDepth + 1), members,
                                       jsondepth::kMaxDepth));
    }

    void mutatedFrames()
    {
        // Bounded in count: mutations of a real frame, each checked against the parser.
        const std::string seed = Json{{"type", "group-chat"},
                                      {"to", "g"},
                                      {"group_id", "g"},
                                      {"payload", "{\"id\":\"m\",\"content\":\"\\u4f60 [x]\","
                                                  "\"n\":-1.5e3,\"f\":[true,false,null]}"}}
                                     .dump();
        const std::string alphabet = mutationAlphabet();
        std::mt19937 random(12345);
        int accepted = 0;
        for (int round = 0; round < 20000; ++round) {
            std::string text = seed;
            const int edits = 1 + int(random() % 3);
            for (int e = 0; e < edits; ++e) {
                const size_t at = random() % (text.size() + 1);
                const char c = alphabet[random() % alphabet.size()];
                switch (random() % 3) {
                case 0:
                    text.insert(at, 1, c);
                    break;
                case 1:
                    if (at < text.size())
                        text.erase(at, 1);
                    break;
                default:
                    if (at < text.size())
                        text[at] = c;
                }
            }
            const QString problem = disagreement(text);
            QVERIFY2(problem.isEmpty(), qPrintable(problem + ": " + QString::fromStdString(text)));
            std::vector<framescan::Member> members;
            accepted += framescan::scanObject(text, members, jsondepth::kMaxDepth) ? 1 : 0;
        }
        QVERIFY(accepted > 100); // the mutations also reach frames that stay valid
    }

    void decodesStrings()
    {
        const std::string literal = "\"a\\\"b\\\\c\\/d\\n\\u00e9\\ud83d\\ude00\"";
        QCOMPARE(framescan::decodeString(literal),
                 std::string("a\"b\\c/d\n\xc3\xa9\xf0\x9f\x98\x80"));
        QVERIFY(framescan::isString("\"x\""));
        QVERIFY(!framescan::isString("\"x\" "));
        QVERIFY(!framescan::isString("1"));
    }
};

QTEST_GUILESS_MAIN(FrameScanTest)
#include "tst_frame_scan.moc"
