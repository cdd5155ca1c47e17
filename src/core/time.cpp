/*
 * Reads the wall clock, so later calls can return smaller values after the clock is set back.
 */
#include "core/time.hpp"

#include <chrono>

namespace nrv::core {
std::uint64_t now_unix_millis() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    // A negative count would otherwise wrap to a huge unsigned number.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}
}  // namespace nrv::core
