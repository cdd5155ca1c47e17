#pragma once
#include <cstdint>

namespace nrv::core {
// Milliseconds since the Unix epoch; 0 for a clock set before 1970.
std::uint64_t now_unix_millis();
}  // namespace nrv::core
