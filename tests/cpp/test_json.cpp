// The metadata JSON reader: what json.loads accepts is read the same way, and
// anything else is an Error naming the file.
#include "bcolz/json.h"

#include <gtest/gtest.h>

#include <cmath>

using kx::bcolz::Error;
using kx::bcolz::Json;

namespace {
// The second argument is only the name that errors report; no such file has to exist. JsonInvalid
// looks for this exact path, so the two must change together.
Json parse(const std::string &s) { return Json::parse(s, "/t/meta"); }
} // namespace

TEST(Json, ReadsBcolzMetadata) {
    Json j = parse(
        "{\"dtype\": \"uint32\", \"cparams\": {\"clevel\": 5, \"shuffle\": true, \"cname\": "
        "\"lz4\", \"quantize\": 0}, \"chunklen\": 1024, \"expectedlen\": 10000, \"dflt\": 0}\n");
    ASSERT_TRUE(j.is_object());
    EXPECT_EQ(j.find("dtype")->as_string(), "uint32");
    EXPECT_EQ(j.find("chunklen")->as_int(), 1024);
    EXPECT_TRUE(j.find("cparams")->find("shuffle")->as_bool());
    // A missing key gives a null pointer, not an exception, so a chain of find calls is valid only
    // where the earlier keys are present.
    EXPECT_EQ(j.find("missing"), nullptr);
    EXPECT_EQ(j.find("chunklen")->find("x"), nullptr); // not an object
    // Counts the top-level members only, not the four inside cparams. It is an ASSERT because the
    // next line indexes element 4.
    ASSERT_EQ(j.as_object().size(), 5u);
    EXPECT_EQ(j.as_object()[4].first, "dflt"); // file order kept
}

// The keys run downwards, from 999.XSHE with [0, 10] to 700.XSHE with [2990, 3000]. Their file
// order is thus the reverse of their sorted order, and a container that sorts its keys would fail
// here.
TEST(Json, LineMapKeepsFileOrderAndFindsEveryKey) {
    std::string text = "{\"line_map\": {";
    for (int k = 0; k < 300; ++k) {
        if (k)
            text += ", ";
        text += "\"" + std::to_string(999 - k) + ".XSHE\": [" + std::to_string(k * 10) + ", " +
                std::to_string(k * 10 + 10) + "]";
    }
    text += "}}";
    const Json doc = parse(text);
    // A reference into doc, which must therefore outlive it.
    const Json &lm = *doc.find("line_map");
    ASSERT_EQ(lm.size(), 300u);
    for (int k = 0; k < 300; ++k) {
        EXPECT_EQ(lm.as_object()[k].first, std::to_string(999 - k) + ".XSHE");
        // Looks up by name the entry just checked by position, so an index that points at a
        // neighbouring entry shows up as a wrong range.
        const Json *e = lm.find(std::to_string(999 - k) + ".XSHE");
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->as_array()[0].as_int(), k * 10);
        EXPECT_EQ(e->as_array()[1].as_int(), k * 10 + 10);
    }
}

TEST(Json, RepeatedKeyKeepsFirstPlaceAndLastValue) {
    Json j = parse("{\"a\": 1, \"b\": 2, \"a\": 3}");
    ASSERT_EQ(j.size(), 2u);
    EXPECT_EQ(j.as_object()[0].first, "a");
    EXPECT_EQ(j.as_object()[0].second.as_int(), 3);
    // Lookup and the ordered list must agree on the surviving value: the second \"a\" replaces 1
    // with 3 in place and adds no third member.
    EXPECT_EQ(j.find("a")->as_int(), 3);
    EXPECT_EQ(j.find("b")->as_int(), 2);
}

TEST(Json, Scalars) {
    EXPECT_TRUE(parse(" null ").is_null());
    EXPECT_EQ(parse("-0").as_int(), 0);
    EXPECT_EQ(parse("9223372036854775807").as_int(), INT64_MAX);
    // The lowest int64 has no positive counterpart, so code that parses the digits first and
    // negates afterwards would overflow on it.
    EXPECT_EQ(parse("-9223372036854775808").as_int(), INT64_MIN);
    // Past int64: a number, not an integer.
    Json big = parse("9223372036854775808");
    // This value is 2 to the power 63, one past the largest int64. A double holds it exactly,
    // which is why the next comparison can expect the precise value.
    EXPECT_FALSE(big.is_int());
    EXPECT_DOUBLE_EQ(big.as_double(), 9223372036854775808.0);
    EXPECT_DOUBLE_EQ(parse("1.5e3").as_double(), 1500.0);
    EXPECT_DOUBLE_EQ(parse("-2.25").as_double(), -2.25);
    EXPECT_DOUBLE_EQ(parse("7").as_double(), 7.0);
    // A number too large for a double becomes infinity and one too small becomes 0; neither is a
    // syntax error.
    EXPECT_TRUE(std::isinf(parse("1e400").as_double()));
    EXPECT_EQ(parse("1e-400").as_double(), 0.0);
    // NaN and the infinities are not standard JSON, but Python's json.loads accepts these
    // spellings. The lower-case nan is among the invalid texts below.
    EXPECT_TRUE(std::isnan(parse("NaN").as_double()));
    EXPECT_EQ(parse("-Infinity").as_double(), -INFINITY);
    EXPECT_EQ(parse("[Infinity]").as_array()[0].as_double(), INFINITY);
    // Asking for the wrong type is a std::logic_error, a different matter from the Error raised
    // for a bad text.
    EXPECT_THROW(parse("\"x\"").as_int(), std::logic_error);
    // The spelling decides: 1.0 has a whole value but is written as a fraction, so it does not
    // count as an integer.
    EXPECT_THROW(parse("1.0").as_int(), std::logic_error);
}

TEST(Json, StringEscapes) {
    EXPECT_EQ(parse(R"("a\"b\\c\/d\b\f\n\r\t")").as_string(), "a\"b\\c/d\b\f\n\r\t");
    // The three escapes need one, two and three bytes in UTF-8, which covers the shorter encoding
    // lengths.
    EXPECT_EQ(parse(R"("\u0041\u00e9\u4e2d")").as_string(), "A\xC3\xA9\xE4\xB8\xAD");
    // A surrogate pair joins into one code point: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, four
    // bytes in UTF-8.
    EXPECT_EQ(parse(R"("\ud83d\ude00")").as_string(), "\xF0\x9F\x98\x80");
    EXPECT_EQ(parse("\"\xE4\xB8\xAD\"").as_string(), "\xE4\xB8\xAD"); // raw UTF-8
}

namespace {
// A text that is not JSON. It prints on one line of ASCII, quoted and escaped
// (ctest's test names show it), where gtest's own printer adds its address or
// a second line with the raw bytes.
struct Text {
    // Not explicit, so that the plain literals given to Values convert to Text. Only the pointer
    // is kept, so the text must live as long as the test program, as literals do.
    Text(const char *t) : text(t) {}
    const char *text;
};

void PrintTo(const Text &t, std::ostream *os) {
    *os << '"';
    for (const char *p = t.text; *p; ++p) {
        // Needed where char is signed: the byte C3 would be negative, take the branch for control
        // characters and index the hex table below zero. As unsigned, it gives 12 and 3 and prints
        // as \\xC3.
        const auto c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\') {
            *os << '\\' << *p;
        } else if (c == '\t') {
            *os << "\\t";
        } else if (c < 0x20 || c >= 0x7f) {
            const char *hex = "0123456789ABCDEF";
            *os << "\\x" << hex[c >> 4] << hex[c & 15];
        } else {
            *os << *p;
        }
    }
    *os << '"';
}
} // namespace

class JsonInvalid : public ::testing::TestWithParam<Text> {};

TEST_P(JsonInvalid, IsAnError) {
    try {
        parse(GetParam().text);
        FAIL() << "accepted: " << ::testing::PrintToString(GetParam());
    } catch (const Error &e) {
        EXPECT_EQ(e.path, "/t/meta");
        EXPECT_NE(std::string(e.what()).find("/t/meta: invalid JSON"), std::string::npos)
            << e.what();
    }
}

// Cut-off containers and misplaced commas come first, then malformed numbers and literals, then
// strings: bad escapes, lone or mismatched surrogates, a raw tab and invalid UTF-8 (a cut
// sequence, an overlong form, an encoded surrogate). A byte order mark, text after the value and
// single quotes end the list.
INSTANTIATE_TEST_SUITE_P(Cases, JsonInvalid,
                         ::testing::Values("", "   ", "{", "{\"a\": 1", "{\"a\" 1}", "{\"a\": 1,}",
                                           "{a: 1}", "[1, 2", "[1,]", "[1 2]", "01", "1.", ".5",
                                           "-", "1e", "+1", "tru", "nul", "nan", "\"abc",
                                           "\"a\\x\"", "\"\\u12\"", "\"\\ud800\"", "\"\\udc00x\"",
                                           "\"\\ud800\\u0041\"", "\"tab\there\"", "\"\xC3\"",
                                           "\"\xC0\xAF\"", "\"\xED\xA0\x80\"", "\xEF\xBB\xBF{}",
                                           "{} {}", "{}x", "[1]]", "'single'"));

TEST(Json, DeepNestingIsAnErrorNotAStackOverflow) {
    // A recursive parser without a depth limit would use a stack frame per bracket. The limit must
    // lie above 100, since 100 nested lists have to pass.
    std::string deep(100000, '[');
    EXPECT_THROW(parse(deep), Error);
    std::string ok = std::string(100, '[') + std::string(100, ']');
    EXPECT_NO_THROW(parse(ok));
}

TEST(Json, ErrorGivesLineAndColumn) {
    try {
        // Both numbers count from 1. In the second line two spaces, the quoted key, the colon and
        // a space fill columns 1 to 7, so the question mark stands at 8.
        parse("{\n  \"a\": ?\n}");
        FAIL();
    } catch (const Error &e) {
        EXPECT_NE(std::string(e.what()).find("line 2 column 8"), std::string::npos) << e.what();
    }
}
