#pragma once
// Remote terminals: interactive shells on PTY channels of live SSH connections.
//
// Each running terminal has two tasks: the pump, the only reader of its channel, and the
// output task, the only sender on its onData channel, joined by a queue of 128 chunks. Output
// goes to the page in batches gathered without waiting; control events go out in the order
// started, then at most one exit or error, then exactly one closed.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include "core/async.hpp"
#include "core/error.hpp"
#include "terminal/channel.hpp"
#include "terminal/chunk_queue.hpp"
#include "terminal/events.hpp"
#include "terminal/local_terminal.hpp"
#include "terminal/remote_io.hpp"

namespace nrv::terminal {

constexpr std::size_t REMOTE_TERMINALS_PER_CONNECTION = 8;
constexpr std::size_t OUTPUT_QUEUE_CHUNKS = 128;
// What the output queue holds at most besides its chunk count: output waits in the SSH channel's
// window rather than in memory while the page is behind, however many terminals flood at once.
constexpr std::size_t OUTPUT_QUEUE_BYTES = 256 << 10;
constexpr std::size_t OUTPUT_BATCH_LIMIT_BYTES = 32767;
constexpr std::chrono::milliseconds CHANNEL_OPEN_LIMIT{12000};
constexpr std::chrono::milliseconds PTY_REQUEST_LIMIT{5000};
constexpr std::chrono::milliseconds CHANNEL_MESSAGE_LIMIT{5000};
constexpr std::chrono::milliseconds PUMP_ABORT_LIMIT{1000};
constexpr std::chrono::milliseconds SESSION_END_CLOSE_LIMIT{5000};
constexpr const char* REMOTE_TERMINAL_TYPE = "xterm-256color";

struct RemoteTerminal {
    std::string id;
    RemoteChannelPtr writer;
    core::AsyncMutex write_lock;
    TerminalChannelPtr on_control;
    std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
    std::mutex pump_mu;
    std::optional<core::TaskHandle> pump;
    // Set when the terminal is closed: the output task then sends what is left without waiting
    // for the page to take it.
    std::shared_ptr<core::OneShot> output_unpaced = std::make_shared<core::OneShot>();
};
using RemoteTerminalPtr = std::shared_ptr<RemoteTerminal>;

struct RemoteOpening {
    CancelFlag cancel;
    std::string connection_id;
};
struct RemoteReady {
    RemoteTerminalPtr terminal;
    std::string connection_id;
};
using RemoteTerminalSlot = std::variant<RemoteOpening, RemoteReady>;

// The registry of remote terminals (a member of the application state).
// The pump and output tasks run on the executor of the open that started them.
struct RemoteTerminals {
    core::AsyncMutex lock;
    std::map<std::string, RemoteTerminalSlot> slots;
    std::atomic<std::uint64_t> counter{0};
};
using RemoteTerminalsPtr = std::shared_ptr<RemoteTerminals>;

// Opens a remote terminal on the connection; coded error texts.
asio::awaitable<std::expected<OpenedTerminal, std::string>> open_remote_terminal(
    RemoteTerminalsPtr registry, FindRemoteConnection find, std::string connection_id,
    std::uint32_t cols, std::uint32_t rows, TerminalChannelPtr on_data,
    TerminalChannelPtr on_control);

// The command body.
asio::awaitable<std::expected<nlohmann::ordered_json, core::ApiError>> terminal_open(
    RemoteTerminalsPtr registry, FindRemoteConnection find, std::string connection_id,
    std::uint32_t cols, std::uint32_t rows, TerminalChannelPtr on_data,
    TerminalChannelPtr on_control);

// Sets the closed flag; only the first call sends the closed event.
void publish_terminal_closed(RemoteTerminal& terminal, std::string_view reason,
                             std::string_view message);

// The caller has taken the terminal out of the registry: closed event, pump aborted (waiting at
// most 1 s), channel close (at most 5 s).
asio::awaitable<void> close_remote_terminal(RemoteTerminalPtr terminal, std::string reason,
                                            std::string message);

// The teardown of a connection: every slot of that connection out of the registry; opening
// ones get their flag set, running ones are closed at once ("The SSH session ended", at most
// 5 s each).
asio::awaitable<void> close_connection_terminals(RemoteTerminalsPtr registry,
                                                 std::string connection_id);

// Either kind of slot.
asio::awaitable<bool> remote_terminal_exists(RemoteTerminals& registry, const std::string& id);

// The Ready terminal of an id, or nothing.
asio::awaitable<RemoteTerminalPtr> find_ready_remote(RemoteTerminals& registry,
                                                     const std::string& id);

asio::awaitable<std::expected<void, std::string>> write_remote_terminal(RemoteTerminals& registry,
                                                                        const std::string& id,
                                                                        std::string data);
asio::awaitable<std::expected<void, std::string>> resize_remote_terminal(RemoteTerminals& registry,
                                                                         const std::string& id,
                                                                         std::uint32_t cols,
                                                                         std::uint32_t rows);

}  // namespace nrv::terminal
