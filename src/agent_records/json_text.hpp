#pragma once
// JSON texts as the agent records write them: UTF-8 unescaped, control characters as the short
// escapes or \u00xx, and any byte that is not UTF-8 replaced by U+FFFD instead of an exception
// (texts from remote hosts and file names need not be UTF-8).
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace nrv::agent {

template <class J>
std::string dump_compact(const J& value) {
    return value.dump(-1, ' ', false, J::error_handler_t::replace);
}

template <class J>
std::string dump_pretty(const J& value) {
    return value.dump(2, ' ', false, J::error_handler_t::replace);
}

// An optional record field: its value, or null.
template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// One JSON string literal, quotes included.
inline std::string json_string(std::string_view text) {
    return dump_compact(nlohmann::json(std::string(text)));
}

}  // namespace nrv::agent
