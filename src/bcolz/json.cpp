/*
 * Turns JSON text into a tree of Json values by recursive descent and gives typed access to the
 * result. Json::parse hands the text to a JsonParser, whose reading methods share one cursor, p_,
 * and leave it just past what they consumed. value() picks a branch from the next character and
 * calls itself for nested elements; a finished object is indexed by key so that find() can search
 * it by halving. Syntax errors leave through fail(), which turns the cursor into a line and column
 * and throws Error, so a caller gets a complete tree or none.
 */
#include "bcolz/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>

namespace kx::bcolz {

// Joins path and message for what(), and keeps the path on its own as well, so that a caller can
// report the two separately.
Error::Error(const std::string &file, const std::string &message)
    : std::runtime_error(file + ": " + message), path(file) {}

namespace {

// Deep enough for any metadata file; shallow enough that a hostile file cannot
// exhaust the stack through recursion.
constexpr int kMaxDepth = 200;

// Encodes one code point as one to four bytes: the lead byte carries the length and the top bits,
// each later byte six more bits. U+20AC takes the three-byte branch and gives E2 82 AC. Surrogates
// are not checked here, so string() has to combine or refuse them first.
void append_utf8(std::string &out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Length of the well-formed UTF-8 sequence at s (lead byte >= 0x80), or 0.
size_t utf8_sequence(const unsigned char *s, size_t avail) {
    unsigned char c = s[0];
    size_t n;
    uint32_t cp;
    // Leads C0 and C1 could only start an overlong form of an ASCII character, and leads above F4
    // only a value past U+10FFFF, so both fall through to 0. Starting at C2 also means that a
    // two-byte sequence needs no overlong test below.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4, cp = c & 0x07;
    } else {
        return 0;
    }
    // Checked before the continuation bytes are read, so a sequence cut off by the end of the text
    // is refused instead of read past.
    if (avail < n)
        return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((s[k] & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (s[k] & 0x3F);
    }
    // The lead byte alone does not rule these out. E0 80 80 decodes to 0, which is overlong for
    // three bytes, and ED A0 80 decodes to D800, a surrogate, which UTF-8 may not carry.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

} // namespace

class JsonParser {
  public:
    JsonParser(std::string_view text, const std::string &origin) : t_(text), origin_(origin) {}

    Json document() {
        if (t_.size() >= 3 && t_.substr(0, 3) == "\xEF\xBB\xBF")
            fail("unexpected byte-order mark");
        Json v = value(0);
        // Trailing white space is allowed; anything else after the one value is an error.
        skip_ws();
        if (p_ != t_.size())
            fail("extra data after the value");
        return v;
    }

  private:
    std::string_view t_;
    // A reference, not a copy: the origin string has to outlive the parser. Json::parse meets this
    // by using the parser within a single call.
    const std::string &origin_;
    size_t p_ = 0;

    // Finds the position by rescanning the text up to p_, so the parser need not count lines while
    // it runs. Both numbers start at 1, and the column counts bytes, so a two-byte character
    // advances it by 2.
    [[noreturn]] void fail(const std::string &what) const {
        size_t line = 1, col = 1;
        for (size_t k = 0; k < p_ && k < t_.size(); ++k) {
            if (t_[k] == '\n') {
                ++line, col = 1;
            } else {
                ++col;
            }
        }
        throw Error(origin_, "invalid JSON at line " + std::to_string(line) + " column " +
                                 std::to_string(col) + ": " + what);
    }

    void skip_ws() {
        while (p_ < t_.size() &&
               (t_[p_] == ' ' || t_[p_] == '\t' || t_[p_] == '\n' || t_[p_] == '\r'))
            ++p_;
    }

    // Moves the cursor only on a match, so alternatives can be tried one after another. Near the
    // end of the text substr() returns a shorter piece, which compares unequal. p_ must not be
    // beyond the end, or substr() throws.
    bool take(std::string_view word) {
        if (t_.substr(p_, word.size()) == word) {
            p_ += word.size();
            return true;
        }
        return false;
    }

    Json value(int depth) {
        // The outermost value has depth 0, so depth 200 is still accepted and 201 fails. This
        // bounds the recursion through value() and object().
        if (depth > kMaxDepth)
            fail("nested too deeply");
        skip_ws();
        if (p_ >= t_.size())
            fail("unexpected end of data");
        Json v;
        char c = t_[p_];
        if (c == '{') {
            object(v, depth);
        } else if (c == '[') {
            v.type_ = Json::Type::Array;
            ++p_;
            skip_ws();
            // An empty array is handled before the loop, because the loop requires a value first.
            // For the same reason "[1,]" fails: after the comma, value() meets the closing
            // bracket.
            if (p_ < t_.size() && t_[p_] == ']') {
                ++p_;
                return v;
            }
            for (;;) {
                v.a_.push_back(value(depth + 1));
                skip_ws();
                if (p_ < t_.size() && t_[p_] == ',') {
                    ++p_;
                } else if (p_ < t_.size() && t_[p_] == ']') {
                    ++p_;
                    break;
                } else {
                    fail("expected ',' or ']'");
                }
            }
        } else if (c == '"') {
            v.type_ = Json::Type::String;
            v.s_ = string();
        } else if (take("true")) {
            v.type_ = Json::Type::Bool, v.b_ = true;
        } else if (take("false")) {
            v.type_ = Json::Type::Bool, v.b_ = false;
        } else if (take("null")) {
        } else if (take("NaN")) {
            v.type_ = Json::Type::Double, v.d_ = std::numeric_limits<double>::quiet_NaN();
        } else if (take("Infinity")) {
            v.type_ = Json::Type::Double, v.d_ = std::numeric_limits<double>::infinity();
        } else if (take("-Infinity")) {
            v.type_ = Json::Type::Double, v.d_ = -std::numeric_limits<double>::infinity();
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            number(v);
        } else {
            fail(std::string("unexpected character '") + c + "'");
        }
        return v;
    }

    void object(Json &v, int depth) {
        v.type_ = Json::Type::Object;
        ++p_;
        skip_ws();
        // The empty object is taken here because the loop insists on a quoted name, which also
        // makes a comma before the closing brace an error.
        if (p_ < t_.size() && t_[p_] == '}') {
            ++p_;
        } else {
            for (;;) {
                skip_ws();
                if (p_ >= t_.size() || t_[p_] != '"')
                    fail("expected a member name in quotes");
                std::string key = string();
                skip_ws();
                if (p_ >= t_.size() || t_[p_] != ':')
                    fail("expected ':'");
                ++p_;
                v.o_.emplace_back(std::move(key), value(depth + 1));
                skip_ws();
                if (p_ < t_.size() && t_[p_] == ',') {
                    ++p_;
                } else if (p_ < t_.size() && t_[p_] == '}') {
                    ++p_;
                    break;
                } else {
                    fail("expected ',' or '}'");
                }
            }
        }
        // Runs for empty objects too. find() relies on index_ matching o_, so o_ must not change
        // after this.
        index(v);
    }

    // Sorts member positions by key for find(); a repeated key keeps the place of
    // its first appearance and the value of its last, as a Python dict does.
    static void index(Json &v) {
        auto &o = v.o_;
        std::vector<uint32_t> idx(o.size());
        for (uint32_t k = 0; k < idx.size(); ++k)
            idx[k] = k;
        // Stability matters: equal keys stay in file order, so the first of a run is the earliest
        // appearance and the last of it the latest.
        std::stable_sort(idx.begin(), idx.end(),
                         [&](uint32_t a, uint32_t b) { return o[a].first < o[b].first; });
        bool repeated = false;
        for (size_t k = 1; k < idx.size(); ++k) {
            if (o[idx[k]].first == o[idx[k - 1]].first) {
                repeated = true;
                break;
            }
        }
        if (repeated) {
            std::vector<bool> drop(o.size(), false);
            // Walks runs of equal keys, k being the first and j the last of each. For
            // {"a":1,"b":2,"a":3} the sorted positions are 0, 2, 1; the run 0, 2 moves the value 3
            // into member 0 and drops member 2, which leaves a=3, b=2.
            for (size_t k = 0; k < idx.size();) {
                size_t j = k;
                while (j + 1 < idx.size() && o[idx[j + 1]].first == o[idx[k]].first)
                    ++j;
                if (j > k) {
                    o[idx[k]].second = std::move(o[idx[j]].second);
                    for (size_t m = k + 1; m <= j; ++m)
                        drop[idx[m]] = true;
                }
                k = j + 1;
            }
            std::vector<Json::Member> kept;
            for (size_t k = 0; k < o.size(); ++k)
                if (!drop[k])
                    kept.push_back(std::move(o[k]));
            o = std::move(kept);
            // Removing members shifted the positions, so the index is built afresh. The keys are
            // now distinct, so a plain sort is enough.
            idx.resize(o.size());
            for (uint32_t k = 0; k < idx.size(); ++k)
                idx[k] = k;
            std::sort(idx.begin(), idx.end(),
                      [&](uint32_t a, uint32_t b) { return o[a].first < o[b].first; });
        }
        v.index_ = std::move(idx);
    }

    // Reads exactly four hex digits in either case, most significant first, so "20aC" gives
    // 0x20AC. The length is checked once up front, which covers the four reads in the loop.
    uint32_t hex4() {
        if (p_ + 4 > t_.size())
            fail("truncated \\u escape");
        uint32_t cp = 0;
        for (int k = 0; k < 4; ++k) {
            char c = t_[p_++];
            cp <<= 4;
            if (c >= '0' && c <= '9') {
                cp |= c - '0';
            } else if (c >= 'a' && c <= 'f') {
                cp |= c - 'a' + 10;
            } else if (c >= 'A' && c <= 'F') {
                cp |= c - 'A' + 10;
            } else {
                fail("invalid \\u escape");
            }
        }
        return cp;
    }

    std::string string() {
        ++p_; // opening quote
        std::string out;
        for (;;) {
            if (p_ >= t_.size())
                fail("unterminated string");
            unsigned char c = static_cast<unsigned char>(t_[p_]);
            if (c == '"') {
                ++p_;
                return out;
            }
            // Line breaks and tabs inside a string have to be written as escapes; a raw byte below
            // 0x20 is refused.
            if (c < 0x20)
                fail("control character in a string");
            if (c >= 0x80) {
                // Raw non-ASCII text is copied a whole sequence at a time, after validation, so
                // the output cannot contain broken UTF-8.
                size_t n = utf8_sequence(reinterpret_cast<const unsigned char *>(t_.data()) + p_,
                                         t_.size() - p_);
                if (n == 0)
                    fail("invalid UTF-8 in a string");
                out.append(t_.data() + p_, n);
                p_ += n;
                continue;
            }
            ++p_;
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            if (p_ >= t_.size())
                fail("unterminated string");
            char e = t_[p_++];
            switch (e) {
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            case '/':
                out += '/';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                uint32_t cp = hex4();
                // Characters above U+FFFF are written as two escapes, a high and then a low
                // surrogate, each carrying ten bits. D83D DE00 gives 0x10000 + (0x3D << 10) +
                // 0x200 = 0x1F600. Half a pair has no UTF-8 form and is an error.
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (!take("\\u"))
                        fail("unpaired surrogate in a \\u escape");
                    uint32_t lo = hex4();
                    if (lo < 0xDC00 || lo > 0xDFFF)
                        fail("unpaired surrogate in a \\u escape");
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                    fail("unpaired surrogate in a \\u escape");
                }
                append_utf8(out, cp);
                break;
            }
            default:
                fail("invalid escape");
            }
        }
    }

    // First walks the token by the JSON grammar, then converts it. The walk is needed because
    // from_chars accepts forms that JSON forbids, such as "1.".
    void number(Json &v) {
        size_t start = p_;
        bool integral = true;
        if (t_[p_] == '-')
            ++p_;
        if (p_ >= t_.size() || t_[p_] < '0' || t_[p_] > '9')
            fail("invalid number");
        // A leading zero ends the integer part. In "01" the number is 0, and the caller then fails
        // on the leftover 1.
        if (t_[p_] == '0') {
            ++p_;
        } else {
            while (p_ < t_.size() && t_[p_] >= '0' && t_[p_] <= '9')
                ++p_;
        }
        if (p_ < t_.size() && t_[p_] == '.') {
            integral = false;
            ++p_;
            if (p_ >= t_.size() || t_[p_] < '0' || t_[p_] > '9')
                fail("invalid number");
            while (p_ < t_.size() && t_[p_] >= '0' && t_[p_] <= '9')
                ++p_;
        }
        if (p_ < t_.size() && (t_[p_] == 'e' || t_[p_] == 'E')) {
            integral = false;
            ++p_;
            if (p_ < t_.size() && (t_[p_] == '+' || t_[p_] == '-'))
                ++p_;
            if (p_ >= t_.size() || t_[p_] < '0' || t_[p_] > '9')
                fail("invalid number");
            while (p_ < t_.size() && t_[p_] >= '0' && t_[p_] <= '9')
                ++p_;
        }
        const char *b = t_.data() + start;
        const char *e = t_.data() + p_;
        if (integral) {
            int64_t i = 0;
            // 9223372036854775807 still fits and becomes an Int; 9223372036854775808 falls through
            // to the double conversion. A fraction or an exponent skips this step, so 1.0 and 1e3
            // are doubles.
            auto r = std::from_chars(b, e, i);
            if (r.ec == std::errc() && r.ptr == e) {
                v.type_ = Json::Type::Int, v.i_ = i;
                return;
            }
            // Too big for int64: kept as a double, so is_int() is false.
        }
        double d = 0;
        auto r = std::from_chars(b, e, d);
        if (r.ec == std::errc::result_out_of_range) {
            // Overflow, underflow or a subnormal: strtod answers as Python does
            // (infinity, zero or the subnormal value). Python keeps LC_NUMERIC "C".
            std::string tok(b, e);
            // strtod needs a null-terminated string, which a slice of the text is not, hence the
            // copy in tok.
            d = std::strtod(tok.c_str(), nullptr);
        } else if (r.ec != std::errc() || r.ptr != e) {
            fail("invalid number");
        }
        v.type_ = Json::Type::Double, v.d_ = d;
    }
};

// The tree holds copies of its strings, so neither text nor origin has to live on after the call.
Json Json::parse(std::string_view text, const std::string &origin) {
    return JsonParser(text, origin).document();
}

namespace {
// A logic_error rather than an Error: it reports a caller that did not test the type first, and
// handlers for Error do not catch it.
[[noreturn]] void wrong_type(const char *wanted) {
    throw std::logic_error(std::string("JSON value is not ") + wanted);
}
} // namespace

bool Json::as_bool() const {
    if (!is_bool())
        wrong_type("a boolean");
    return b_;
}
int64_t Json::as_int() const {
    if (!is_int())
        wrong_type("an integer");
    return i_;
}
double Json::as_double() const {
    // Integers beyond 2^53 in size may be rounded here, because a double has 53 bits of precision.
    if (is_int())
        return static_cast<double>(i_);
    if (!is_double())
        wrong_type("a number");
    return d_;
}
// Returns a reference into this value, as do as_array() and as_object(); it is valid only as long
// as the Json it came from.
const std::string &Json::as_string() const {
    if (!is_string())
        wrong_type("a string");
    return s_;
}
const std::vector<Json> &Json::as_array() const {
    if (!is_array())
        wrong_type("an array");
    return a_;
}
const std::vector<Json::Member> &Json::as_object() const {
    if (!is_object())
        wrong_type("an object");
    return o_;
}

const Json *Json::find(std::string_view key) const {
    if (!is_object())
        return nullptr;
    // index_ is sorted by key, so lower_bound gives the first member whose key is not less than
    // the wanted one. That member either has the key or proves it absent, which the test below
    // decides.
    auto it =
        std::lower_bound(index_.begin(), index_.end(), key,
                         [&](uint32_t k, std::string_view want) { return o_[k].first < want; });
    if (it == index_.end() || o_[*it].first != key)
        return nullptr;
    return &o_[*it].second;
}

size_t Json::size() const {
    if (is_array())
        return a_.size();
    if (is_object())
        return o_.size();
    return 0;
}

} // namespace kx::bcolz
