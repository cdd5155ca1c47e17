/*
 * Helpers for record readers that turn text into checked parts: a JSON number into a 32-bit
 * integer, and an address into host and port.
 */
#include "agent_records/record_reading.hpp"

#include <charconv>
#include <limits>

namespace nrv::agent::detail {

std::expected<std::int32_t, std::string> to_i32(const json::Value& v) {
    if (v.kind != json::Kind::number || !v.is_integer())
        return std::unexpected(json::invalid_type(v, "i32"));
    // Parsed as 64 bits, then narrowed: 3000000000 fails the range test, and a number beyond 64
    // bits fails through `ec`.
    std::int64_t n = 0;
    auto [p, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), n);
    if (ec != std::errc() || n < std::numeric_limits<std::int32_t>::min() ||
        n > std::numeric_limits<std::int32_t>::max())
        return std::unexpected("invalid value: integer `" + v.text + "`, expected i32");
    return static_cast<std::int32_t>(n);
}

std::optional<std::pair<std::string_view, std::string_view>> split_host_port(
    std::string_view text) {
    // "[::1]:22" gives "::1" and "22". Either part may be empty; the caller must check.
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']', 1);
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return std::nullopt;
        return std::pair(text.substr(1, close - 1), text.substr(close + 2));
    }
    // The last colon splits, so "::1:22" gives "::1" and "22".
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return std::pair(text.substr(0, colon), text.substr(colon + 1));
}

}  // namespace nrv::agent::detail
