#pragma once
// The terminal commands that act on either kind of terminal by id. The side is chosen by the
// remote registry alone: an id without a remote slot is treated as local, whatever its form.
#include <cstdint>
#include <expected>
#include <string>

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "terminal/local_terminal.hpp"
#include "terminal/remote_terminal.hpp"

namespace nrv::terminal {

using CommandAnswer = std::expected<nlohmann::ordered_json, core::ApiError>;

// Bytes exactly as given (the UTF-8 of the text), in order; answers null.
asio::awaitable<CommandAnswer> terminal_write(RemoteTerminalsPtr remote, LocalTerminalsPtr local,
                                              asio::thread_pool& blocking, std::string terminal_id,
                                              std::string data);

// Answers {"cols":..,"rows":..} with the clamped size.
asio::awaitable<CommandAnswer> terminal_resize(RemoteTerminalsPtr remote, LocalTerminalsPtr local,
                                               std::string terminal_id, std::uint32_t cols,
                                               std::uint32_t rows);

// Answers null, also for an id that no registry holds.
asio::awaitable<CommandAnswer> terminal_close(RemoteTerminalsPtr remote, LocalTerminalsPtr local,
                                              asio::thread_pool& blocking, std::string terminal_id);

// Closes every terminal (remote ones together, then local ones together); answers how many
// slots it took out, opening ones included.
asio::awaitable<CommandAnswer> terminal_close_all(RemoteTerminalsPtr remote,
                                                  LocalTerminalsPtr local,
                                                  asio::thread_pool& blocking);

}  // namespace nrv::terminal
