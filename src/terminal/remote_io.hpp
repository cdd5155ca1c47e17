#pragma once
// What a remote terminal needs of a live SSH connection, and small async helpers it uses.
//
// The session layer provides these over its transports (one owner thread per transport,
// terminal/ssh_connection.cpp). Beyond opening a session channel, writing, end-of-data and close,
// a terminal needs:
//
//   request_pty_shell(channel, "xterm-256color", cols, rows)
//       a pty-req with want-reply, that terminal type, cols x rows characters, pixel size 0 x 0
//       and a mode list holding only the end opcode 0; then a shell request with want-reply.
//       Completes once both were handed to the connection. A refusal of either request is not
//       an error of this call: it arrives later from next() as `request_failed`.
//   window_change(channel, cols, rows)
//       the window-change request, no reply asked for, pixel size 0 x 0.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "core/async.hpp"

namespace nrv::terminal {

using RemoteClock = std::chrono::steady_clock;

// One incoming message of a terminal's channel, in arrival order.
struct RemoteMessage {
    enum Kind {
        data,            // channel data or extended data (any code), `bytes`
        eof,             // end-of-data from the server
        close,           // channel close from the server
        exit_status,     // `code`
        exit_signal,     // `signal`: the name as the session layer writes signal names ("TERM")
        request_failed,  // a want-reply request was refused (pty-req or shell)
        open_failed,     // channel-open failure; `text` is the library's name of the reason
        gone,            // the message stream ended: the connection is gone
    } kind = gone;
    std::string bytes;
    std::uint32_t code = 0;
    std::string signal;
    std::string text;
};

// A session channel of a terminal. The pump task is the only caller of next(); every other
// operation is the shared write half and may be called from any task.
class RemoteChannel {
public:
    virtual ~RemoteChannel() = default;
    // Waits for the next message; gives up when the awaiting task is cancelled.
    virtual asio::awaitable<RemoteMessage> next() = 0;
    virtual asio::awaitable<std::expected<void, std::string>> request_pty_shell(
        std::string term, std::uint32_t cols, std::uint32_t rows) = 0;
    // Every byte, waiting for window space as long as it takes; empty sends nothing.
    virtual asio::awaitable<std::expected<void, std::string>> write(std::string bytes) = 0;
    virtual asio::awaitable<std::expected<void, std::string>> window_change(std::uint32_t cols,
                                                                            std::uint32_t rows) = 0;
    virtual asio::awaitable<void> send_eof() = 0;
    virtual asio::awaitable<void> close() = 0;
};
using RemoteChannelPtr = std::shared_ptr<RemoteChannel>;

inline constexpr std::string_view CHANNEL_OPEN_TIMED_OUT = "the channel open timed out";

// A live connection as terminals see it.
class RemoteConnection {
public:
    virtual ~RemoteConnection() = default;
    // The connection's handle: equal for two lookups exactly when they found the same live
    // connection (a reconnect under the same id gives a new one).
    virtual const void* identity() const = 0;
    // Takes the connection handle's lock, opens a session channel, releases the lock. An open
    // that the deadline ended fails with CHANNEL_OPEN_TIMED_OUT.
    virtual asio::awaitable<std::expected<RemoteChannelPtr, std::string>> open_session_channel(
        RemoteClock::time_point deadline) = 0;
};
using RemoteConnectionPtr = std::shared_ptr<RemoteConnection>;

// Looks a connection id up under the sessions lock; null when there is no live connection.
using FindRemoteConnection =
    std::function<asio::awaitable<RemoteConnectionPtr>(const std::string&)>;

// Runs `op` as a task of its own and waits at most `limit` for it. Nothing when the limit
// passed first: the task is then aborted, and a result that still arrives goes to `on_late`
// (to undo what the late operation made, such as an opened channel).
template <class T>
asio::awaitable<std::optional<T>> run_within(core::Executor ex, std::chrono::milliseconds limit,
                                             std::function<asio::awaitable<T>()> op,
                                             std::function<void(T)> on_late = {}) {
    using namespace asio::experimental::awaitable_operators;
    struct State {
        std::mutex mu;
        std::optional<T> value;
        bool abandoned = false;
        core::OneShot done;
    };
    auto st = std::make_shared<State>();
    auto task =
        core::TaskHandle::spawn(ex, [st, op = std::move(op), on_late]() -> asio::awaitable<void> {
            struct SetDone {
                std::shared_ptr<State> st;
                ~SetDone() { st->done.set(); }
            } set_done{st};
            T v = co_await op();
            bool late = false;
            {
                std::lock_guard lk(st->mu);
                if (st->abandoned)
                    late = true;
                else
                    st->value = std::move(v);
            }
            if (late && on_late) on_late(std::move(v));
        });
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    try {
        co_await (st->done.wait() || timer.async_wait(asio::use_awaitable));
    } catch (const std::system_error&) {
        // The waiting task itself was cancelled: treat it like the limit passing.
    }
    {
        std::lock_guard lk(st->mu);
        if (st->value) co_return std::move(st->value);
        st->abandoned = true;
    }
    task.abort();
    co_return std::nullopt;
}

inline asio::awaitable<void> run_within_void(core::Executor ex, std::chrono::milliseconds limit,
                                             std::function<asio::awaitable<void>()> op) {
    std::function<asio::awaitable<bool>()> wrapped =
        [op = std::move(op)]() -> asio::awaitable<bool> {
        co_await op();
        co_return true;
    };
    co_await run_within<bool>(ex, limit, std::move(wrapped));
}

}  // namespace nrv::terminal
