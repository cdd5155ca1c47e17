#pragma once
// Local terminals: the user's shell on a pty of this machine, with a reader thread that copies
// its output to onData and a waiter thread that reports its end. Neither thread is ever
// joined; every hand-off between them and the commands goes through slots that the closers
// only try (a busy slot is skipped and released later by whoever holds it).
#include <asio.hpp>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/async.hpp"
#include "core/error.hpp"
#include "platform/pty.hpp"
#include "terminal/channel.hpp"
#include "terminal/events.hpp"
#include "terminal/local_shell.hpp"

namespace nrv::terminal {

constexpr std::size_t LOCAL_TERMINAL_LIMIT = 8;
constexpr std::size_t LOCAL_READ_BUFFER_BYTES = 8192;
constexpr int LOCAL_CLOSE_WAIT_MS = 2000;
constexpr int LOCAL_MASTER_RELEASE_TRIES = 25;
constexpr int LOCAL_MASTER_RELEASE_PAUSE_MS = 10;

// A value behind its own lock. Taking empties it; a taker that only tries skips a busy slot.
template <class T>
class Slot {
public:
    Slot() = default;
    explicit Slot(T v) : value_(std::move(v)) {}
    std::optional<T> try_take() {
        std::unique_lock lk(mu_, std::try_to_lock);
        if (!lk.owns_lock()) return std::nullopt;
        return std::exchange(value_, std::nullopt);
    }
    std::optional<T> take() {
        std::lock_guard lk(mu_);
        return std::exchange(value_, std::nullopt);
    }
    void put(T v) {
        std::lock_guard lk(mu_);
        value_ = std::move(v);
    }
    // Runs f(T&) under the lock; nothing when the slot is empty.
    template <class F>
    auto with(F f) -> std::optional<decltype(f(std::declval<T&>()))> {
        std::lock_guard lk(mu_);
        if (!value_) return std::nullopt;
        return f(*value_);
    }

private:
    std::mutex mu_;
    std::optional<T> value_;
};

// A thread handle that detaches when released: nothing here is ever joined.
class DetachedThread {
public:
    DetachedThread() = default;
    explicit DetachedThread(std::thread t) : t_(std::move(t)) {}
    DetachedThread(DetachedThread&&) noexcept = default;
    DetachedThread& operator=(DetachedThread&& o) noexcept {
        if (this != &o) {
            detach();
            t_ = std::move(o.t_);
        }
        return *this;
    }
    ~DetachedThread() { detach(); }
    void detach() {
        if (t_.joinable()) t_.detach();
    }

private:
    std::thread t_;
};

// Where the reader waits while the page is behind with the output; closing the terminal lets it
// go on, so a page that stopped taking output never keeps a closed terminal's reader.
class OutputGate {
public:
    // Blocks until `channel` has room for more output, or the gate was closed.
    void wait_for_room(TerminalChannel& channel, std::size_t limit_bytes);
    void close();

private:
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        bool ready = false;
        bool closed = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

struct LocalTerminal {
    std::string id;
    TerminalChannelPtr on_data;
    TerminalChannelPtr on_control;
    std::atomic<bool> closed_sent{false};

    std::mutex reader_done_mu;
    std::condition_variable reader_done_cv;
    bool reader_done = false;

    Slot<platform::PtyWriter> writer;
    Slot<platform::PtyMaster> master;
    Slot<platform::ProcessKiller> killer;
    Slot<DetachedThread> reader_thread;
    core::AsyncMutex write_order;
    OutputGate output_gate;
};
using LocalTerminalPtr = std::shared_ptr<LocalTerminal>;

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

struct LocalOpening {
    CancelFlag cancel;
};
using LocalTerminalSlot = std::variant<LocalOpening, LocalTerminalPtr>;

// The registry of local terminals (shared by the application state and the waiter threads).
struct LocalTerminals {
    std::mutex mu;
    std::map<std::string, LocalTerminalSlot> slots;
    std::atomic<std::uint64_t> counter{0};

    // Starts a shell; replaceable so the failure paths of the open can be driven in tests.
    std::function<std::expected<LocalShell, std::string>(std::uint32_t, std::uint32_t)> spawn =
        spawn_local_shell;
};
using LocalTerminalsPtr = std::shared_ptr<LocalTerminals>;

// Opens a local terminal; blocks while the shell starts, so callers on the runtime run it on
// the blocking pool. Answers the opened-terminal object or a coded error text.
std::expected<OpenedTerminal, std::string> open_local_terminal(const LocalTerminalsPtr& registry,
                                                               std::uint32_t cols,
                                                               std::uint32_t rows,
                                                               TerminalChannelPtr on_data,
                                                               TerminalChannelPtr on_control);

// The command body: runs the open on the blocking pool.
asio::awaitable<std::expected<nlohmann::ordered_json, core::ApiError>> local_terminal_open(
    LocalTerminalsPtr registry, asio::thread_pool& blocking, std::uint32_t cols, std::uint32_t rows,
    TerminalChannelPtr on_data, TerminalChannelPtr on_control);

// Sends the closed event (reason "local") the first time only.
void send_local_closed(LocalTerminal& terminal, std::string_view message);

// Never waits for a busy slot; with `wait` waits at most 2 s for the reader to end.
void close_local_terminal(const LocalTerminalPtr& terminal, std::string_view reason, bool wait);

// The Ready terminal of an id, or nothing (no slot, or still opening).
LocalTerminalPtr find_ready_local(LocalTerminals& registry, const std::string& id);

// Input, exactly as given, one write at a time in the order asked. Coded error texts.
asio::awaitable<std::expected<void, std::string>> write_local_terminal(LocalTerminals& registry,
                                                                       asio::thread_pool& blocking,
                                                                       const std::string& id,
                                                                       std::string data);

std::expected<void, std::string> resize_local_terminal(LocalTerminals& registry,
                                                       const std::string& id, std::uint32_t cols,
                                                       std::uint32_t rows);

// Removes the slot and closes what it held: sets the flag of an opening one, closes a ready one
// with `reason` (waiting for the reader when `wait`). Answers whether a slot was there.
bool remove_and_close_local(LocalTerminals& registry, const std::string& id,
                            std::string_view reason, bool wait);

// Takes every slot out at once.
std::map<std::string, LocalTerminalSlot> take_all_local(LocalTerminals& registry);

// The exit clean-up: every slot out, flags set, ready terminals closed without waiting.
void close_all_local_at_exit(LocalTerminals& registry);

}  // namespace nrv::terminal
