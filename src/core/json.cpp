/*
 * Turns JSON text into a tree of Value nodes and reads typed values and records back out of that
 * tree. A recursive-descent parser moves one cursor forward through the bytes and stops at the
 * first error, leaving a message with its line and column. Numbers stay in the tree as their
 * source text, so the integer conversions judge the range when a caller asks for a type.
 * Conversions return the value or a message saying what was found and what was expected.
 * RecordReader treats one object or array as a record with a fixed field list; run check() before
 * relying on get(), because check() is what refuses duplicate fields and surplus elements.
 */
#include "core/json.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/unicode.hpp"

namespace nrv::core::json {

std::string at(Pos pos) {
    return " at line " + std::to_string(pos.line) + " column " + std::to_string(pos.column);
}

// Decided by spelling, not by value: 1.0 and 1e3 are not integers, while -0 and a digit string too
// long for 64 bits are.
bool Value::is_integer() const {
    return kind == Kind::number && text.find_first_of(".eE") == std::string::npos;
}

// Searches from the back, so the last of several equal keys wins: {"a":1,"a":2} yields 2, as
// to_generic does. The pointer refers into members and lasts only while they stay unchanged.
const Value* Value::find(std::string_view key) const {
    for (auto it = members.rbegin(); it != members.rend(); ++it)
        if (it->first == key) return &it->second;
    return nullptr;
}

namespace {

// Good for one call: the cursor, line state and error are not reset between calls, so build a new
// one each time. The parsing methods return false only after error_ is set, which lets every
// caller pass the false straight up.
class Parser {
public:
    Parser(std::string_view text, const ParseOptions& options) : s_(text), options_(options) {}

    // The text must hold one value and nothing after it but white space.
    std::expected<Value, std::string> run() {
        auto v = run_leading();
        if (!v) return std::unexpected(v.error());
        skip_ws();
        if (i_ < s_.size()) {
            fail_here("trailing characters");
            return std::unexpected(error_);
        }
        return std::move(v->first);
    }

    // The second result is the offset just past the value, before any white space that follows: "1
    // 2" gives 1.
    std::expected<std::pair<Value, std::size_t>, std::string> run_leading() {
        skip_ws();
        Value v;
        if (!parse_value(v, 0)) return std::unexpected(error_);
        return std::pair<Value, std::size_t>(std::move(v), i_);
    }

    // Positions are counted from the start of the text, so the scan starts there.
    std::optional<std::string> trailing_after(std::size_t offset) {
        for (std::size_t k = 0; k < offset && k < s_.size(); ++k) {
            if (s_[k] == '\n') {
                ++line_;
                line_start_ = k + 1;
            }
        }
        i_ = offset;
        skip_ws();
        if (i_ >= s_.size()) return std::nullopt;
        fail_here("trailing characters");
        return error_;
    }

private:
    // A view, and options_ below is a reference: both the text and the options must outlive the
    // parser.
    std::string_view s_;
    const ParseOptions& options_;
    std::size_t i_ = 0;
    // While parsing, only skip_ws advances this. That is enough, as a raw line feed inside a
    // string or any other token is an error.
    std::uint32_t line_ = 1;
    // Offset of the first byte of the current line; columns are measured from it, so it must
    // change together with line_.
    std::size_t line_start_ = 0;
    std::string error_;

    // Position of the byte at index k (1-based column, counted in bytes).
    Pos pos_of(std::size_t k) const {
        return Pos{line_, static_cast<std::uint32_t>(k - line_start_ + 1)};
    }
    // The last byte consumed.
    Pos last_pos() const {
        // The last byte is at i_ - 1, so its 1-based column is i_ - line_start_. Nothing consumed
        // on this line gives column 0, which is what an empty text reports.
        return Pos{line_, static_cast<std::uint32_t>(i_ > line_start_ ? i_ - line_start_ : 0)};
    }
    // Reports the byte under the cursor, so callers place the cursor on the offending byte first.
    // At the end of the text there is no such byte and the last one consumed is named. The result
    // is false so that callers can return it directly.
    bool fail_here(std::string_view what) {
        Pos p = i_ < s_.size() ? pos_of(i_) : last_pos();
        error_ = std::string(what) + at(p);
        return false;
    }
    bool fail_eof(std::string_view what) {
        error_ = std::string("EOF while parsing ") + std::string(what) + at(last_pos());
        return false;
    }

    void skip_ws() {
        while (i_ < s_.size()) {
            char c = s_[i_];
            if (c == ' ' || c == '\t' || c == '\r') {
                ++i_;
            } else if (c == '\n') {
                ++i_;
                ++line_;
                line_start_ = i_;
            } else {
                break;
            }
        }
    }

    // The cursor stays on the first byte that differs: "nulx" is reported at column 4. What
    // follows a complete word is left to the caller, so run() refuses "nullx" as trailing
    // characters.
    bool expect_literal(std::string_view word) {
        for (char c : word) {
            if (i_ >= s_.size()) return fail_eof("a value");
            if (s_[i_] != c) return fail_here("expected ident");
            ++i_;
        }
        return true;
    }

    // Expects white space to be skipped already. `depth` is the number of arrays and objects open
    // around this value. On failure v may be partly filled and must not be used.
    bool parse_value(Value& v, std::size_t depth) {
        if (i_ >= s_.size()) return fail_eof("a value");
        v.start = pos_of(i_);
        char c = s_[i_];
        switch (c) {
            case 'n':
                v.kind = Kind::null;
                if (!expect_literal("null")) return false;
                break;
            case 't':
                v.kind = Kind::boolean;
                v.boolean = true;
                if (!expect_literal("true")) return false;
                break;
            case 'f':
                v.kind = Kind::boolean;
                v.boolean = false;
                if (!expect_literal("false")) return false;
                break;
            case '"':
                v.kind = Kind::string;
                if (!parse_string(v.text)) return false;
                break;
            case '[':
                // Tested before descending, which bounds the recursion. With max_depth 1, "[]"
                // passes, but the second bracket of "[[]]" would be level 2 and is refused.
                if (depth + 1 > options_.max_depth) return fail_here("recursion limit exceeded");
                v.kind = Kind::array;
                if (!parse_array(v, depth + 1)) return false;
                break;
            case '{':
                if (depth + 1 > options_.max_depth) return fail_here("recursion limit exceeded");
                v.kind = Kind::object;
                if (!parse_object(v, depth + 1)) return false;
                break;
            default:
                if (c == '-' || (c >= '0' && c <= '9')) {
                    v.kind = Kind::number;
                    if (!parse_number(v.text)) return false;
                    break;
                }
                return fail_here("expected value");
        }
        // Each branch stops just past its value, so this is the value's last byte, such as the
        // closing quote or bracket.
        v.end = last_pos();
        return true;
    }

    static bool digit(char c) { return c >= '0' && c <= '9'; }

    // Checks the JSON number grammar by hand and keeps the exact spelling, so large integers lose
    // no digits. The caller guarantees a minus sign or digit under the cursor.
    bool parse_number(std::string& out) {
        std::size_t b = i_;
        if (s_[i_] == '-') ++i_;
        if (i_ >= s_.size()) return fail_eof("a value");
        if (s_[i_] == '0') {
            // A leading zero must stand alone: 0 and 0.5 pass, 01 is refused at its second digit.
            ++i_;
            if (i_ < s_.size() && digit(s_[i_])) return fail_here("invalid number");
        } else if (digit(s_[i_])) {
            while (i_ < s_.size() && digit(s_[i_])) ++i_;
        } else {
            return fail_here("invalid number");
        }
        if (i_ < s_.size() && s_[i_] == '.') {
            ++i_;
            if (i_ >= s_.size()) return fail_eof("a value");
            if (!digit(s_[i_])) return fail_here("invalid number");
            while (i_ < s_.size() && digit(s_[i_])) ++i_;
        }
        if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            ++i_;
            if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
            if (i_ >= s_.size()) return fail_eof("a value");
            if (!digit(s_[i_])) return fail_here("invalid number");
            while (i_ < s_.size() && digit(s_[i_])) ++i_;
        }
        out.assign(s_.substr(b, i_ - b));
        // A number too large for a double is refused, as it cannot be represented.
        if (out.find_first_of(".eE") != std::string::npos) {
            // strtod gives infinity on overflow, so 1e400 is refused, while 1e-400 comes out
            // finite and passes. Integer spellings skip this test.
            double d = std::strtod(out.c_str(), nullptr);
            if (!std::isfinite(d)) return fail_here("number out of range");
        }
        return true;
    }

    static int hex_digit(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // Reads exactly four digits, most significant first: 00e9 becomes 0xE9. The cursor ends past
    // the fourth digit, or on the byte that is not a digit.
    bool read_hex4(char32_t& out) {
        out = 0;
        for (int k = 0; k < 4; ++k) {
            if (i_ >= s_.size()) return fail_eof("a string");
            int h = hex_digit(s_[i_]);
            if (h < 0) return fail_here("invalid escape");
            out = (out << 4) | static_cast<char32_t>(h);
            ++i_;
        }
        return true;
    }

    // Copies stretches of plain ASCII in one append and stops only at a byte that needs a
    // decision: the closing quote, a backslash, a control character or the start of a multi-byte
    // sequence. Object keys come through here too, so escapes in them are decoded before
    // comparison.
    bool parse_string(std::string& out) {
        ++i_;  // opening quote
        out.clear();
        for (;;) {
            std::size_t run = i_;
            while (i_ < s_.size()) {
                // Unsigned, because where char is signed, bytes from 0x80 up would be negative and
                // pass for control characters.
                unsigned char c = static_cast<unsigned char>(s_[i_]);
                if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
                ++i_;
            }
            out.append(s_.substr(run, i_ - run));
            if (i_ >= s_.size()) return fail_eof("a string");
            unsigned char c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') {
                ++i_;
                return true;
            }
            if (c < 0x20) {
                if (c == '\n') {
                    // Keep positions right for the message.
                    return fail_here(
                        "control character (\\u0000-\\u001F) found while parsing a string");
                }
                return fail_here(
                    "control character (\\u0000-\\u001F) found while parsing a string");
            }
            if (c >= 0x80) {
                std::size_t b = i_;
                // The call moves the cursor over the sequence. On failure it is put back, so the
                // error names the first byte of the sequence.
                if (!next_code_point(s_, i_)) {
                    i_ = b;
                    return fail_here("invalid unicode code point");
                }
                out.append(s_.substr(b, i_ - b));
                continue;
            }
            // Escape.
            ++i_;
            if (i_ >= s_.size()) return fail_eof("a string");
            // The cursor is now past the escape letter, which is why the default case steps back
            // before reporting it.
            char e = s_[i_++];
            switch (e) {
                case '"':
                    out.push_back('"');
                    break;
                case '\\':
                    out.push_back('\\');
                    break;
                case '/':
                    out.push_back('/');
                    break;
                case 'b':
                    out.push_back('\b');
                    break;
                case 'f':
                    out.push_back('\f');
                    break;
                case 'n':
                    out.push_back('\n');
                    break;
                case 'r':
                    out.push_back('\r');
                    break;
                case 't':
                    out.push_back('\t');
                    break;
                case 'u': {
                    char32_t cp;
                    if (!read_hex4(cp)) return false;
                    // A low surrogate cannot come first. Stepping back puts the error on the last
                    // hex digit instead of the byte after it.
                    if (cp >= 0xDC00 && cp <= 0xDFFF) {
                        --i_;
                        return fail_here("lone leading surrogate in hex escape");
                    }
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
                            return fail_here("unexpected end of hex escape");
                        }
                        i_ += 2;
                        char32_t lo;
                        if (!read_hex4(lo)) return false;
                        if (lo < 0xDC00 || lo > 0xDFFF) {
                            --i_;
                            return fail_here("lone leading surrogate in hex escape");
                        }
                        // Each half carries ten bits above 0x10000. For D83D DE00: 0x3D shifted by
                        // ten is 0xF400, plus 0x200, plus 0x10000, gives 0x1F600.
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    }
                    append_utf8(out, cp);
                    break;
                }
                default:
                    --i_;
                    return fail_here("invalid escape");
            }
        }
    }

    // `depth` already counts this array and goes to the items unchanged; parse_value adds one for
    // each nested container.
    bool parse_array(Value& v, std::size_t depth) {
        ++i_;
        skip_ws();
        if (i_ >= s_.size()) return fail_eof("a list");
        if (s_[i_] == ']') {
            ++i_;
            return true;
        }
        for (;;) {
            Value item;
            if (!parse_value(item, depth)) return false;
            v.items.push_back(std::move(item));
            skip_ws();
            if (i_ >= s_.size()) return fail_eof("a list");
            if (s_[i_] == ',') {
                ++i_;
                skip_ws();
                // Without this test the bracket would reach parse_value and be reported as
                // "expected value". "[1,]" is reported at column 4.
                if (i_ < s_.size() && s_[i_] == ']') return fail_here("trailing comma");
                continue;
            }
            if (s_[i_] == ']') {
                ++i_;
                return true;
            }
            return fail_here("expected `,` or `]`");
        }
    }

    // Repeated keys are all kept, in source order; choosing between them or refusing them is left
    // to the readers of the tree.
    bool parse_object(Value& v, std::size_t depth) {
        ++i_;
        skip_ws();
        if (i_ >= s_.size()) return fail_eof("an object");
        if (s_[i_] == '}') {
            ++i_;
            return true;
        }
        for (;;) {
            if (i_ >= s_.size()) return fail_eof("an object");
            if (s_[i_] != '"') return fail_here("key must be a string");
            std::string key;
            if (!parse_string(key)) return false;
            // Taken before skip_ws moves the cursor, so it is the key's closing quote even when
            // white space precedes the colon.
            Pos key_end = last_pos();
            skip_ws();
            if (i_ >= s_.size()) return fail_eof("an object");
            if (s_[i_] != ':') return fail_here("expected `:`");
            ++i_;
            skip_ws();
            Value member;
            if (!parse_value(member, depth)) return false;
            v.members.emplace_back(std::move(key), std::move(member));
            // Grows in step with members: entry i here belongs to member i, which
            // RecordReader::check relies on.
            v.key_ends.push_back(key_end);
            skip_ws();
            if (i_ >= s_.size()) return fail_eof("an object");
            if (s_[i_] == ',') {
                ++i_;
                skip_ws();
                if (i_ < s_.size() && s_[i_] == '}') return fail_here("trailing comma");
                continue;
            }
            if (s_[i_] == '}') {
                ++i_;
                return true;
            }
            return fail_here("expected `,` or `}`");
        }
    }
};

// Gives the number in normal form for messages, not as it was written: 1.50 becomes 1.5 and 1e2
// becomes 100.0.
std::string float_text(const std::string& raw) {
    double d = std::strtod(raw.c_str(), nullptr);
    nlohmann::json j = d;
    return j.dump();
}

// The order of the tests decides the message. For a u16, 1.0 is an invalid type, while -5 and
// 70000 are invalid values.
template <class U>
std::expected<U, std::string> to_unsigned(const Value& v, std::string_view name) {
    if (v.kind != Kind::number || !v.is_integer()) return std::unexpected(invalid_type(v, name));
    if (v.text[0] == '-') {
        // from_chars takes no minus sign for an unsigned type, so negative spellings are settled
        // here, and -0 is the one that counts as zero.
        if (v.text == "-0") return U{0};
        return std::unexpected("invalid value: integer `" + v.text + "`, expected " +
                               std::string(name));
    }
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), n);
    if (ec == std::errc::result_out_of_range) {
        // Beyond 64 bits the reader holds it as a floating-point number.
        return std::unexpected("invalid type: floating point `" + float_text(v.text) +
                               "`, expected " + std::string(name));
    }
    // Parsed at 64 bits first, so a narrower type is checked by comparison before the cast: 70000
    // parses, exceeds 65535 and is refused rather than wrapped.
    if (n > std::numeric_limits<U>::max())
        return std::unexpected("invalid value: integer `" + v.text + "`, expected " +
                               std::string(name));
    return static_cast<U>(n);
}

// One body serves both JSON library types, which differ in whether objects keep the order of their
// keys.
template <class J>
J to_generic(const Value& v) {
    switch (v.kind) {
        case Kind::null:
            return J(nullptr);
        case Kind::boolean:
            return J(v.boolean);
        case Kind::string:
            return J(v.text);
        case Kind::number: {
            // Integers without a sign become unsigned 64-bit and negative ones signed. One that
            // fits neither falls through to the double below, so 18446744073709551616 is kept only
            // approximately.
            if (v.is_integer()) {
                if (v.text[0] != '-') {
                    std::uint64_t n;
                    auto [p, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), n);
                    if (ec == std::errc()) return J(n);
                } else {
                    std::int64_t n;
                    auto [p, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), n);
                    if (ec == std::errc()) return J(n);
                }
            }
            return J(std::strtod(v.text.c_str(), nullptr));
        }
        case Kind::array: {
            J out = J::array();
            for (const auto& item : v.items) out.push_back(to_generic<J>(item));
            return out;
        }
        case Kind::object: {
            J out = J::object();
            // Assigning by key makes the last duplicate win, in agreement with Value::find.
            for (const auto& [k, m] : v.members) out[k] = to_generic<J>(m);
            return out;
        }
    }
    return J(nullptr);
}

}  // namespace

std::expected<Value, std::string> parse(std::string_view text, const ParseOptions& options) {
    return Parser(text, options).run();
}

std::expected<std::pair<Value, std::size_t>, std::string> parse_leading(
    std::string_view text, const ParseOptions& options) {
    return Parser(text, options).run_leading();
}

// Default options are enough, as nothing is parsed here. The result is empty when only white space
// follows the offset.
std::optional<std::string> trailing_error(std::string_view text, std::size_t offset) {
    ParseOptions options;
    return Parser(text, options).trailing_after(offset);
}

std::string describe(const Value& v) {
    switch (v.kind) {
        case Kind::null:
            return "null";
        case Kind::boolean:
            return v.boolean ? "boolean `true`" : "boolean `false`";
        case Kind::string:
            // The library's dump adds the quotes and escapes. Its default error handler throws on
            // invalid UTF-8; this one substitutes a replacement character, so building a message
            // cannot fail that way.
            return "string " + nlohmann::json(v.text).dump(
                                   -1, ' ', false, nlohmann::json::error_handler_t::replace);
        case Kind::number:
            if (v.is_integer()) {
                std::int64_t n;
                std::uint64_t u;
                const char* b = v.text.data();
                const char* e = b + v.text.size();
                // The unsigned attempt covers 0 up to the 64-bit maximum and the signed one covers
                // negatives. Digits that fit neither are described as floating point, matching
                // to_unsigned.
                if (std::from_chars(b, e, u).ec == std::errc() ||
                    std::from_chars(b, e, n).ec == std::errc())
                    return "integer `" + v.text + "`";
            }
            return "floating point `" + float_text(v.text) + "`";
        case Kind::array:
            return "sequence";
        case Kind::object:
            return "map";
    }
    return "value";
}

// A string "x" read as a u16 gives: invalid type: string "x", expected u16.
std::string invalid_type(const Value& v, std::string_view expected) {
    return "invalid type: " + describe(v) + ", expected " + std::string(expected);
}

std::expected<std::string, std::string> to_string(const Value& v) {
    if (v.kind != Kind::string) return std::unexpected(invalid_type(v, "a string"));
    return v.text;
}
std::expected<bool, std::string> to_bool(const Value& v) {
    if (v.kind != Kind::boolean) return std::unexpected(invalid_type(v, "a boolean"));
    return v.boolean;
}
std::expected<std::uint16_t, std::string> to_u16(const Value& v) {
    return to_unsigned<std::uint16_t>(v, "u16");
}
std::expected<std::uint32_t, std::string> to_u32(const Value& v) {
    return to_unsigned<std::uint32_t>(v, "u32");
}
std::expected<std::uint64_t, std::string> to_u64(const Value& v) {
    return to_unsigned<std::uint64_t>(v, "u64");
}
// Here from_chars accepts the minus sign, so -0 needs no special case. Unlike to_unsigned, an
// integer beyond 64 bits is still reported as an invalid integer value.
std::expected<std::int64_t, std::string> to_i64(const Value& v) {
    if (v.kind != Kind::number || !v.is_integer()) return std::unexpected(invalid_type(v, "i64"));
    std::int64_t n = 0;
    auto [p, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), n);
    if (ec != std::errc())
        return std::unexpected("invalid value: integer `" + v.text + "`, expected i64");
    return n;
}
// Integer spellings are accepted as well; beyond 2^53 they may be rounded to the nearest double.
std::expected<double, std::string> to_f64(const Value& v) {
    if (v.kind != Kind::number) return std::unexpected(invalid_type(v, "f64"));
    return std::strtod(v.text.c_str(), nullptr);
}
// The first item that is not a string fails the whole list, and the message describes that item
// without its index.
std::expected<std::vector<std::string>, std::string> to_string_list(const Value& v) {
    if (v.kind != Kind::array) return std::unexpected(invalid_type(v, "a sequence"));
    std::vector<std::string> out;
    out.reserve(v.items.size());
    for (const auto& item : v.items) {
        if (item.kind != Kind::string) return std::unexpected(invalid_type(item, "a string"));
        out.push_back(item.text);
    }
    return out;
}

nlohmann::json to_json(const Value& v) {
    return to_generic<nlohmann::json>(v);
}
nlohmann::ordered_json to_ordered_json(const Value& v) {
    return to_generic<nlohmann::ordered_json>(v);
}

// The order of `fields` matters: when the record is written as an array, a field's place in this
// list is its index.
RecordReader::RecordReader(const Value& value, std::string_view type_name,
                           std::span<const std::string_view> fields, bool with_positions)
    : value_(value), type_name_(type_name), fields_(fields), with_positions_(with_positions) {}

// Accepts two shapes, an object with named fields or an array with positional ones. A short array
// passes here, and the absent fields show up as null from get().
std::expected<void, std::string> RecordReader::check() const {
    if (value_.kind == Kind::array) {
        if (value_.items.size() > fields_.size())
            return std::unexpected("invalid length " + std::to_string(value_.items.size()) +
                                   ", expected " + type_name_ + " with " +
                                   std::to_string(fields_.size()) + " elements" +
                                   position(value_.end));
        return {};
    }
    if (value_.kind != Kind::object)
        return std::unexpected(invalid_type(value_, type_name_) + position(value_.end));
    // Records are small: a quadratic scan beats building a set.
    for (std::size_t i = 0; i < value_.members.size(); ++i) {
        const auto& key = value_.members[i].first;
        bool known = false;
        for (auto f : fields_)
            if (f == key) known = true;
        // Unknown keys are ignored, even when repeated; only a listed field can be a duplicate.
        if (!known) continue;
        // Comparing with earlier members only puts the error on the second occurrence: in
        // {"a":1,"a":2} it is that key's closing quote, column 10.
        for (std::size_t j = 0; j < i; ++j) {
            if (value_.members[j].first == key)
                return std::unexpected("duplicate field `" + key + "`" +
                                       position(value_.key_ends[i]));
        }
    }
    return {};
}

// Null means the field is absent; a field written as null returns a pointer to a Value of kind
// null. For fields a, b, c and the array [1,2], b gives 2 and c gives null.
const Value* RecordReader::get(std::string_view field) const {
    if (value_.kind == Kind::array) {
        for (std::size_t k = 0; k < fields_.size(); ++k) {
            if (fields_[k] == field) return k < value_.items.size() ? &value_.items[k] : nullptr;
        }
        return nullptr;
    }
    // Takes the first match, which after a successful check() is the only one for a listed field.
    for (const auto& [k, v] : value_.members)
        if (k == field) return &v;
    return nullptr;
}

// For use once get() has returned null for a required field. An array has no names to report, so
// the message gives its length against the number of fields. Either way the position passed on is
// the end of the record.
std::string RecordReader::missing(std::string_view field) const {
    if (value_.kind == Kind::array) {
        return "invalid length " + std::to_string(value_.items.size()) + ", expected " +
               type_name_ + " with " + std::to_string(fields_.size()) + " elements" +
               position(value_.end);
    }
    return "missing field `" + std::string(field) + "`" + position(value_.end);
}

}  // namespace nrv::core::json
