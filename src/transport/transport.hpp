#pragma once
// One SSH transport (a target host or one jump hop) and its owner thread.
//
// libssh sessions are not thread-safe, so every libssh call for a session and its channels is
// made on the transport's own thread: an event loop over the session socket, a wake eventfd and
// the sockets it pumps, with a command queue, timers and per-channel pending writes. Callers on
// the async runtime use the awaitable operations below; each completion is posted back to the
// caller's executor. The loop never blocks on a caller and a caller never blocks on the loop.
//
// Connect and authentication run on the owner thread in libssh's blocking mode (nothing else is
// on the session yet); after that the session is switched to non-blocking mode and the loop
// serves channels until the transport ends.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <asio.hpp>

#include "transport/socket_cut.hpp"

struct ssh_session_struct;

namespace nrv::transport {

using Clock = std::chrono::steady_clock;

// The client settings every hop and target gets. Values libssh 0.10 cannot set (channel
// window, DH-GEX bounds, per-channel queue length) are served by the library's defaults or by
// our own queues.
inline constexpr int INACTIVITY_LIMIT_MS = 120'000;
inline constexpr int KEEPALIVE_INTERVAL_MS = 15'000;
inline constexpr int KEEPALIVE_MAX_UNANSWERED = 3;
inline constexpr std::uint64_t REKEY_LIMIT_BYTES = 1'073'741'824;
inline constexpr std::uint32_t REKEY_LIMIT_SECONDS = 3600;
inline constexpr int CONNECT_LEG_TIMEOUT_MS = 20'000;
// Bytes a consumer-side channel queue holds before the loop stops reading from libssh (which
// then stops growing the peer's window: that is the flow control).
inline constexpr std::size_t CHANNEL_QUEUE_BYTES = 1 << 20;
inline constexpr std::size_t CHANNEL_QUEUE_MESSAGES = 100;

// The server's host key as the check sees it: algorithm name ("ssh-ed25519"), the key in SSH
// wire form, and its fingerprint "SHA256:" + unpadded Base64.
struct ServerHostKey {
    std::string type;
    std::string blob;
    std::string fingerprint;
};

// The host-key decision, made after key exchange and before any authentication request.
// Arguments: host (brackets stripped) and port of the hop, and its key. Success or the refusal.
using HostKeyCheck = std::function<std::expected<void, std::string>(
    const std::string& host, std::uint16_t port, const ServerHostKey& key)>;

// What one channel delivers to its reader, in arrival order.
struct ChannelMsg {
    enum Kind { data, eof, close, exit_status, exit_signal, request_failed } kind = data;
    std::string bytes;       // data
    bool is_stderr = false;  // data
    std::uint32_t code = 0;  // exit_status
    std::string signal;      // exit_signal (name without "SIG")
};

// Result of waiting for the next message.
struct NextResult {
    enum Kind { message, timeout, cancelled, gone } kind = gone;
    ChannelMsg msg;
    // gone: why the transport ended under the channel (its close_reason()); empty when only the
    // channel ended.
    std::string transport_ended;
};

struct ConnectTarget {
    std::string host;  // brackets stripped; used for TCP and for naming the session
    std::uint16_t port = 22;
    std::string username;  // sent unchanged
    int fd = -1;           // an already connected stream (jump hop socketpair); owned after call
};

// Raw sink for a channel whose bytes another protocol layer parses on the owner thread (SFTP).
// `on_data` answers how many bytes it took; `on_end` runs once when the channel is gone.
struct RawSink {
    std::function<std::size_t(const char*, std::size_t)> on_data;
    std::function<void(const std::string& why)> on_end;
};

class Transport;

// A channel of a transport. Copies share the channel; when the last copy goes, the channel is
// closed and freed on the owner thread.
class Channel {
public:
    Channel() = default;
    explicit operator bool() const { return ref_ != nullptr; }
    std::uint64_t id() const;
    Transport* transport() const;

private:
    friend class Transport;
    struct Ref;
    std::shared_ptr<Ref> ref_;
};

// Decides on a forwarded-tcpip channel that the server opens (a connection to one of the
// target's remote forwards), on the owner thread: given the connected address and port it
// answers how to take the accepted channel, or nothing to refuse it. The answer runs on the
// owner thread too and must only hand the channel on.
using ForwardedTcpipHandler =
    std::function<std::function<void(Channel)>(const std::string& address, std::uint32_t port)>;

// The failure of a global request whose caller stopped waiting for the answer.
inline constexpr std::string_view FORWARD_REQUEST_UNANSWERED =
    "the server did not answer the forward request";

class Reaper;

class Transport : public std::enable_shared_from_this<Transport> {
public:
    // `name` labels the owner thread (shown by debuggers, never in texts). The last reference
    // may go on any thread: the transport then ends without ever blocking the owner thread or a
    // runtime thread (see end()).
    static std::shared_ptr<Transport> create(std::string name);
    // How long an owner thread busy in a blocking call gets to see the stop before its socket is
    // shut down.
    static constexpr int STOP_GRACE_MS = 2000;
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    // TCP (or the given fd) + SSH handshake + host-key check, within `timeout`. Errors:
    // {timed_out, text}. The text is the library's or the host-key check's.
    struct ConnectError {
        bool timed_out = false;
        std::string text;
    };
    asio::awaitable<std::expected<void, ConnectError>> connect(ConnectTarget target,
                                                               HostKeyCheck check,
                                                               std::chrono::milliseconds timeout);

    // Runs `f` with the blocking-mode session on the owner thread (authentication). Only valid
    // between connect() and start_serving().
    asio::awaitable<std::expected<void, std::string>> with_session(
        std::function<std::expected<void, std::string>(ssh_session_struct*)> f);

    // Switches to non-blocking mode and starts serving channels, keepalive and inactivity.
    asio::awaitable<void> start_serving();

    // Channels. Every wait has its own deadline handled by the owner thread.
    asio::awaitable<std::expected<Channel, ConnectError>> open_session(Clock::time_point deadline);
    // The originator is what the channel-open names as the connection's origin.
    asio::awaitable<std::expected<Channel, ConnectError>> open_direct_tcpip(
        std::string host, std::uint16_t port, Clock::time_point deadline,
        std::string originator_address = "127.0.0.1", std::uint16_t originator_port = 0);
    // Sends the request; completes once it is sent. A refusal arrives later as request_failed.
    asio::awaitable<std::expected<void, std::string>> request_exec(Channel ch, std::string cmd);
    asio::awaitable<std::expected<void, std::string>> request_subsystem(Channel ch,
                                                                        std::string name);
    // A pty-req for `term` at cols x rows (no pixel size, no terminal modes), then a shell
    // request, both with a reply wanted; completes once both are handed over. A refusal of either
    // arrives later as request_failed.
    asio::awaitable<std::expected<void, std::string>> request_pty_shell(Channel ch,
                                                                        std::string term,
                                                                        std::uint32_t cols,
                                                                        std::uint32_t rows);
    // window-change, no reply wanted.
    asio::awaitable<std::expected<void, std::string>> window_change(Channel ch, std::uint32_t cols,
                                                                    std::uint32_t rows);
    asio::awaitable<NextResult> next(Channel ch, Clock::time_point deadline);
    // Completes once every request sent on the channel has its answer (true: the server has
    // acted on an exec, a subsystem, a terminal's requests), or false when the channel closed,
    // the transport ended or `deadline` passed first.
    asio::awaitable<bool> requests_answered(Channel ch, Clock::time_point deadline);
    // Cancels the channel's current and later waits (they answer `cancelled`).
    void cancel_waits(Channel ch);
    // Lets the channel's waits run again after cancel_waits.
    void resume_waits(Channel ch);
    asio::awaitable<std::expected<void, std::string>> write(Channel ch, std::string bytes);
    asio::awaitable<void> send_eof(Channel ch);
    asio::awaitable<void> send_signal(Channel ch, std::string name);
    asio::awaitable<void> close(Channel ch);

    // Pumps bytes both ways between the channel and `fd` on the owner thread until either side
    // ends; the fd is owned by the pump from here on. Completes when the pump has ended, or early
    // (and stops the pump) when the awaiting task is cancelled. Byte counters, when given, are
    // increased as bytes pass (to the channel, from the channel).
    struct PumpCounters {
        std::atomic<std::uint64_t> to_remote{0};
        std::atomic<std::uint64_t> from_remote{0};
    };
    asio::awaitable<void> pump(Channel ch, int fd, std::shared_ptr<PumpCounters> counters = {});
    // Starts the pump without waiting for it (jump hops: the pump lives as long as the channel).
    void start_pump(Channel ch, int fd);

    // Hands the channel's incoming bytes to `sink` on the owner thread; writes go out with
    // send_raw (no completion: the protocol layer answers through its own replies).
    void attach_raw(Channel ch, RawSink sink);
    void send_raw(Channel ch, std::string bytes);

    // Runs `f` on the owner thread (for protocol layers that keep state there).
    void post(std::function<void()> f);

    // Server-opened forwarded-tcpip channels go to `handler`; without one they are refused.
    void set_forwarded_tcpip_handler(ForwardedTcpipHandler handler);

    // Global requests, sent one at a time (the keepalive probe is one of them). A caller that
    // gives up at `timeout` leaves the request to finish inside the transport.
    // tcpip-forward: the port the server bound (the given one, unless it was 0), or
    // FORWARD_REQUEST_UNANSWERED when `timeout` passed first.
    asio::awaitable<std::expected<std::uint16_t, std::string>> listen_forward(
        std::string address, std::uint16_t port, std::chrono::milliseconds timeout);
    // cancel-tcpip-forward; every outcome ends it the same way.
    asio::awaitable<void> cancel_forward(std::string address, std::uint16_t port,
                                         std::chrono::milliseconds timeout);

    // Sends the disconnect with reason "by application" and this description, then ends the
    // transport. Completes within `timeout` whatever the peer does.
    asio::awaitable<void> disconnect(std::string description, std::chrono::milliseconds timeout);

    // The transport has ended (peer gone, disconnect, keepalive or inactivity limit).
    bool is_closed() const { return closed_.load(); }
    // Why it ended (empty while open).
    std::string close_reason() const;

    // Test hook: the fd the session runs over (for counting connections).
    int socket_fd() const { return socket_.get(); }

    struct Loop;  // owner-thread state (loop.hpp)

private:
    explicit Transport(std::string name);
    // Only the deleter of create()'s pointer ends a transport (see end()).
    ~Transport();
    friend struct Loop;
    friend class Channel;
    friend class Reaper;

    // The end of the last reference, and its steps.
    void end();
    bool owner_finished() const;
    void cut_socket();
    void finish_end();

    void enqueue(std::function<void()> f);
    Channel make_channel(std::uint64_t id);
    void release_channel(std::uint64_t id);
    void run();

    std::string name_;
    std::unique_ptr<Loop> loop_;
    std::mutex qmu_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    int wake_fd_ = -1;
    bool queued_by_owner_ = false;  // owner thread only
    SocketCut socket_;
    std::atomic<bool> closed_{false};
    std::atomic<bool> owner_done_{false};
    mutable std::mutex reason_mu_;
    std::string close_reason_;
    std::thread thread_;
};

struct Channel::Ref {
    std::weak_ptr<Transport> transport;
    Transport* raw = nullptr;
    std::uint64_t id = 0;
    ~Ref();
};

}  // namespace nrv::transport
