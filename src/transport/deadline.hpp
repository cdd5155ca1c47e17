#pragma once
#include <chrono>

#include "transport/transport.hpp"

namespace nrv::transport {

// Milliseconds from `now` to `t` for poll(): 0 once it has passed, rounded up, at most 1'000'000.
inline int ms_until(Clock::time_point t, Clock::time_point now) {
    if (t <= now) return 0;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - now).count() + 1;
    return ms > 1'000'000 ? 1'000'000 : static_cast<int>(ms);
}

}  // namespace nrv::transport
