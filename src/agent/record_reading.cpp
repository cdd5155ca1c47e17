/*
 * Turns a parsed JSON number into a signed 32-bit integer, or into an error text saying what was
 * found instead.
 */
#include "agent/record_reading.hpp"

#include <charconv>
#include <limits>

namespace nrv::agent::detail {

std::expected<std::int32_t, std::string> to_i32(const json::Value& v) {
    if (v.kind != json::Kind::number || !v.is_integer())
        return std::unexpected(json::invalid_type(v, "i32"));
    // Parsed at 64 bits first, so 2147483648 still converts and is then caught by the range test.
    std::int64_t n = 0;
    auto [p, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), n);
    if (ec != std::errc() || n < std::numeric_limits<std::int32_t>::min() ||
        n > std::numeric_limits<std::int32_t>::max())
        return std::unexpected("invalid value: integer `" + v.text + "`, expected i32");
    return static_cast<std::int32_t>(n);
}

}  // namespace nrv::agent::detail
