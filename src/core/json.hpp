#pragma once
// The strict JSON reader every record reader uses.
//
// Unlike a lenient reader it keeps every member of an object in order (so record readers can
// refuse a duplicate field while the settings map keeps the last value), keeps numbers as their
// written text (so integer widths are checked exactly and 1.0 is never taken as an integer),
// limits nesting depth, refuses a byte-order mark, and reports line and column.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace nrv::core::json {

struct Pos {
    std::uint32_t line = 1;
    std::uint32_t column = 0;
};

// " at line L column C"
std::string at(Pos pos);

enum class Kind { null, boolean, number, string, array, object };

struct Value {
    Kind kind = Kind::null;
    Pos start;  // position of the value's first character
    Pos end;    // position of its last character
    bool boolean = false;
    std::string text;  // decoded string, or the number as written
    std::vector<Value> items;
    std::vector<std::pair<std::string, Value>> members;
    std::vector<Pos> key_ends;  // per member: position of the key's closing quote

    bool is_integer() const;  // a number written without fraction or exponent
    // Last member of that name (the settings-map rule), or null.
    const Value* find(std::string_view key) const;
};

struct ParseOptions {
    std::size_t max_depth = 128;  // arrays and objects nested deeper are refused
};

// Exactly one JSON value with optional white space around it. The error text names the fault
// and ends with " at line L column C".
std::expected<Value, std::string> parse(std::string_view text, const ParseOptions& options = {});

// The value at the start of `text` (white space before it skipped), and the offset just past it.
// For readers that judge a record before they look at what follows it: they report the
// record's own faults first and then call trailing_error().
std::expected<std::pair<Value, std::size_t>, std::string> parse_leading(
    std::string_view text, const ParseOptions& options = {});

// "trailing characters at line L column C" for the first byte from `offset` on that is not
// white space, or nothing when only white space follows.
std::optional<std::string> trailing_error(std::string_view text, std::size_t offset);

// serde-style description of a value for mismatch messages: "string \"abc\"",
// "integer `5`", "floating point `1.5`", "boolean `true`", "null", "sequence", "map".
std::string describe(const Value& v);

// "invalid type: <describe>, expected <expected>"
std::string invalid_type(const Value& v, std::string_view expected);

// Conversions; messages carry no position (callers add one with at()).
std::expected<std::string, std::string> to_string(const Value& v);
std::expected<bool, std::string> to_bool(const Value& v);
std::expected<std::uint16_t, std::string> to_u16(const Value& v);
std::expected<std::uint32_t, std::string> to_u32(const Value& v);
std::expected<std::uint64_t, std::string> to_u64(const Value& v);
std::expected<std::int64_t, std::string> to_i64(const Value& v);
std::expected<double, std::string> to_f64(const Value& v);
std::expected<std::vector<std::string>, std::string> to_string_list(const Value& v);

// To a generic JSON value. Objects take the last of duplicate keys; numbers keep their class
// (unsigned, signed or floating point). `json` keeps keys in ascending order.
nlohmann::json to_json(const Value& v);
nlohmann::ordered_json to_ordered_json(const Value& v);

// Reads one record: a JSON object, or the array of its values in the writer's field order.
//
//   RecordReader r(value, "struct ConnectionProfile", FIELDS, with_positions);
//   NRV_TRY(r.check());                                // type, length, duplicates
//   NRV_TAKE_INTO(p.id, r.required("id", to_string));  // core/take.hpp
//
// Duplicate fields among the known ones are refused, unknown fields are skipped.
class RecordReader {
public:
    RecordReader(const Value& value, std::string_view type_name,
                 std::span<const std::string_view> fields, bool with_positions = true);

    // The record is an object or an array no longer than the field list, and holds no field
    // twice. Must be called (and succeed) before the getters.
    std::expected<void, std::string> check() const;

    // The member's value, or null when absent (array form: beyond the end).
    const Value* get(std::string_view field) const;

    template <class F>
    auto required(std::string_view field, F convert) const
        -> std::expected<typename decltype(convert(std::declval<const Value&>()))::value_type,
                         std::string> {
        const Value* v = get(field);
        if (!v) return std::unexpected(missing(field));
        auto r = convert(*v);
        if (!r) return std::unexpected(r.error() + position(v->end));
        return std::move(*r);
    }

    // Absent gives the default. A present null is a type error, as for any other value.
    template <class F, class T>
    auto optional(std::string_view field, F convert, T fallback) const
        -> std::expected<typename decltype(convert(std::declval<const Value&>()))::value_type,
                         std::string> {
        const Value* v = get(field);
        if (!v) return fallback;
        auto r = convert(*v);
        if (!r) return std::unexpected(r.error() + position(v->end));
        return std::move(*r);
    }

    // "missing field `f`" (array form: "invalid length N, expected <type> with M elements").
    std::string missing(std::string_view field) const;
    std::string position(Pos p) const { return with_positions_ ? at(p) : std::string(); }
    const Value& value() const { return value_; }

private:
    const Value& value_;
    std::string type_name_;
    std::span<const std::string_view> fields_;
    bool with_positions_;
};

}  // namespace nrv::core::json
