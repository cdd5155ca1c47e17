#pragma once
#include <cstdint>
#include <expected>
#include <string>

#include "transport/socket_cut.hpp"
#include "transport/transport.hpp"

namespace nrv::transport {

// Non-blocking TCP connect to each address of `host` in turn, bounded by the deadline (the name
// lookup included, which runs once); answers a connected fd in blocking mode. The socket being
// tried is published in `published` (withdrawn before it is closed), so that a watchdog on
// another thread can shut it down. Errors: "timeout" when the deadline passed, the resolver's text
// when the name does not resolve, else the last attempt's system error text.
std::expected<int, std::string> tcp_connect(const std::string& host, std::uint16_t port,
                                            Clock::time_point deadline, SocketCut& published);

}  // namespace nrv::transport
