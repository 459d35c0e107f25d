// Test inputs for the frame reader's test (see tst_frame_scan.cpp).

#include <QByteArray>
#include <QList>
#include <QPair>
#include <string>

// Each pair is an input text and whether the frame reader must accept it. The accepted inputs
// include an escaped JSON string as a payload, whitespace around the object, escapes with a
// surrogate pair, raw non-ASCII bytes, an empty object and a repeated key. The refused ones
// include a top-level array, malformed numbers, literals and escapes, lone surrogates, raw bytes,
// trailing text and truncation.
QList<QPair<QByteArray, bool>> frameScanCases()
{
    return {
        {R"({"type":"chat-relay","to":"b","payload":"{\"id\":\"1\",\"group_id\":null}"})", true},
        {R"(  {"a" : [1, -2.5e+3, true, false, null, {"b": {}}, []] }  )", true},
        {R"({"k\u0065y":"\ud83d\ude00 \u00e9 \n\t\\\/\""})", true},
        {"{\"\xe4\xbd\xa0\":\"\xe5\xa5\xbd\"}", true},
        {R"({})", true},
        {R"({"a":1,"a":2})", true},
        {R"([1])", false},
        {R"({"a":1,})", false},
        {R"({"a" 1})", false},
        {R"({"a":01})", false},
        {R"({"a":1.})", false},
        {R"({"a":.5})", false},
        {R"({"a":-})", false},
        {R"({"a":1e})", false},
        {R"({"a":tru})", false},
        {R"({"a":"\x"})", false},
        {R"({"a":"\u12"})", false},
        {R"({"a":"\ud800"})", false},
        {R"({"a":"\udc00"})", false},
        {"{\"a\":\"\x01\"}", false},
        {"{\"a\":\"\xff\"}", false},
        {"{\"a\":\"\xc0\xaf\"}", false},
        {R"({"a":1} {})", false},
        {R"({"a":[1,2})", false},
        {R"({"a":{"b":1]})", false},
        {R"({"a")", false},
        {"", false},
    };
}

// The mutation test inserts these characters into a seed frame or writes them over its characters.
std::string mutationAlphabet()
{
    return "{}[]\":,\\u0123456789abcdefnrtlse.-+ \x01\xe4\xbd";
}
