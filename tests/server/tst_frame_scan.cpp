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

    // Long runs are read a word at a time: a byte that ends a run, at every place
    // within a word, is found as the parser finds it.
    void runsAtEveryOffset()
    {
        const std::vector<std::string> stops = {
            "\"",   "\\\\", "\\n", "\x01", "\x1f", "\x7f", "\xc3\xa9", "\xe4\xbd\xa0",
            "\xff", "\xc3", "[",   "{",    "}",    "]",    " "};
        for (const std::string& stop : stops) {
            for (size_t at = 0; at < 18; ++at) {
                std::string run(40, 'a');
                run.insert(at, stop);
                const std::string text = "{\"k\":\"" + run + "\",\"" + run + "\":1}";
                std::vector<framescan::Member> members;
                const bool scanned = framescan::scanObject(text, members, jsondepth::kMaxDepth);
                QVERIFY2(scanned == Json::accept(text), text.c_str());
                const QString problem = disagreement(text);
                QVERIFY2(problem.isEmpty(), qPrintable(problem));
            }
        }
    }

    // The depth count skips runs a word at a time; it agrees with one that reads every
    // byte, on texts full of quotes, escapes and brackets at every place in a word.
    void depthCountAgrees()
    {
        const auto byteByByte = [](std::string_view text, int maxDepth) {
            int depth = 0;
            bool inString = false;
            for (size_t i = 0; i < text.size(); ++i) {
                const char c = text[i];
                if (inString) {
                    if (c == '\\')
                        ++i;
                    else if (c == '"')
                        inString = false;
                } else if (c == '"') {
                    inString = true;
                } else if (c == '[' || c == '{') {
                    if (++depth > maxDepth)
                        return false;
                } else if ((c == ']' || c == '}') && depth > 0) {
                    --depth;
                }
            }
            return true;
        };
        const std::string alphabet = "aaaaaaaa\"\\[]{}";
        std::mt19937 random(54321);
        int deep = 0;
        for (int round = 0; round < 20000; ++round) {
            std::string text(random() % 48, 'a');
            for (char& c : text)
                c = alphabet[random() % alphabet.size()];
            const bool expected = byteByByte(text, 3);
            QVERIFY2(jsondepth::within(text, 3) == expected, text.c_str());
            deep += expected ? 0 : 1;
        }
        QVERIFY(deep > 100); // both verdicts are reached
        static_assert(!jsondepth::within("[[[]]]", 2) && jsondepth::within("\"[[[\"", 2));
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
