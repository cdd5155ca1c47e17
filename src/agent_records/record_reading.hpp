#pragma once
// Helpers shared by the agent record readers (internal to src/agent_records).
//
// Every reader here follows one pattern: the text holds one JSON value (a record as an object,
// or as the array of its values in field order); the record's own faults (types, duplicates,
// missing fields) are reported before anything that trails the value.
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json.hpp"
#include "core/take.hpp"

namespace nrv::agent::detail {

namespace json = core::json;

// Parses the text, hands the value to `read`, then refuses trailing text.
template <class Read>
auto read_record_text(std::string_view text, Read read, const json::ParseOptions& options = {})
    -> decltype(read(std::declval<const json::Value&>())) {
    auto parsed = json::parse_leading(text, options);
    if (!parsed) return std::unexpected(parsed.error());
    auto record = read(parsed->first);
    if (!record) return record;
    if (auto trailing = json::trailing_error(text, parsed->second))
        return std::unexpected(*trailing);
    return record;
}

// A present value converted; absent gives nothing (a present null goes to the converter, which
// refuses it unless it takes null).
template <class F>
auto present(const json::RecordReader& r, std::string_view field, F convert) -> std::expected<
    std::optional<typename decltype(convert(std::declval<const json::Value&>()))::value_type>,
    std::string> {
    using T = typename decltype(convert(std::declval<const json::Value&>()))::value_type;
    const json::Value* v = r.get(field);
    if (!v) return std::optional<T>();
    auto c = convert(*v);
    if (!c) return std::unexpected(c.error() + r.position(v->end));
    return std::optional<T>(std::move(*c));
}

// Absent and null both give nothing.
template <class F>
auto nullable(const json::RecordReader& r, std::string_view field, F convert)
    -> decltype(present(r, field, convert)) {
    using T = typename decltype(convert(std::declval<const json::Value&>()))::value_type;
    const json::Value* v = r.get(field);
    if (!v || v->kind == json::Kind::null) return std::optional<T>();
    return present(r, field, convert);
}

// The first required field that is absent, in the order given.
inline std::optional<std::string> first_missing(const json::RecordReader& r,
                                                std::initializer_list<std::string_view> fields) {
    for (auto f : fields)
        if (!r.get(f)) return r.missing(f);
    return std::nullopt;
}

std::expected<std::int32_t, std::string> to_i32(const json::Value& v);

// "[host]:port" or "host:port" split at the last colon; nothing without a colon, or for a "["
// without its "]" and ":" right after it. Nothing is trimmed or checked.
std::optional<std::pair<std::string_view, std::string_view>> split_host_port(std::string_view text);

}  // namespace nrv::agent::detail
