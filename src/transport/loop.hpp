#pragma once
// The owner thread's state of one transport, shared by the files that serve its jobs:
//   transport.cpp        the thread, its command queue and the loop that polls and serves
//   channel.cpp          channel state, requests and flow control of consumer and raw channels
//   pump.cpp             channels pumped to a socket (tunnels, jump hops)
//   global_requests.cpp  global requests, the keepalive probe and the liveness limits
//   disconnect.cpp       the orderly disconnect
//   handshake.cpp        TCP connect, SSH handshake, host-key check, the switch to serving
// Everything here is touched on the owner thread only.
#include <poll.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include "transport/deadline.hpp"
#include "transport/flow_control.hpp"
#include "transport/read_ahead.hpp"
#include "transport/transport.hpp"

namespace nrv::transport {

// Socket reads of libssh (4 KiB each) let through in one turn of the owner thread's loop.
inline constexpr int MAX_READS_A_TURN = 64;

// After something to do the loop stays awake this long, polling without sleeping, before it
// blocks: the next step of an exchange (an answer, the request that follows it) then finds it
// running. A sleeping thread is woken by another processor's interrupt, tens of microseconds on
// a virtual machine, and one exchange of a small file passes between threads several times.
// Only with processors to spare: on two, the poll takes the one the server or the workers need.
inline constexpr std::chrono::microseconds STAY_AWAKE_FOR{500};
inline constexpr int STAY_AWAKE_FROM_PROCESSORS = 3;

struct ChannelState {
    enum Mode { consumer, pump, raw };
    std::uint64_t id = 0;
    ssh_channel ch = nullptr;
    ssh_channel_callbacks_struct cbs{};
    struct Transport::Loop* loop = nullptr;
    Mode mode = consumer;

    // consumer
    InboundQueue inbound;  // its stall mark serves the pump as well
    std::function<void(NextResult)> waiter;
    Clock::time_point waiter_deadline{};
    bool cancelled = false;

    // writes
    OutboundQueue out;
    bool eof_wanted = false;
    bool eof_sent = false;

    // pump
    int fd = -1;
    std::string to_fd;
    bool fd_read_eof = false;
    bool fd_write_shut = false;
    bool pump_finished = false;
    std::shared_ptr<Transport::PumpCounters> counters;
    std::vector<std::function<void()>> pump_waiters;

    // raw
    RawSink sink;
    // Bytes handed to the sink since the channel's window was last opened to RAW_WINDOW_BYTES.
    std::size_t raw_taken = 0;
    std::unique_ptr<char[]> raw_spill;  // where a window top-up puts bytes libssh still held

    // Channel requests in order (libssh keeps one request state per channel).
    ReplyQueue requests;
    // Callers of requests_answered, told once `requests` has emptied (true) or the channel or
    // the transport ended first (false).
    std::vector<std::function<void(bool)>> answer_waiters;

    bool remote_eof = false;
    bool remote_closed = false;
    bool local_closed = false;
    bool released = false;    // the caller's handle is gone
    bool loop_owned = false;  // kept by the loop itself (jump-hop pumps)
};

struct Transport::Loop {
    Transport* t = nullptr;
    ssh_session s = nullptr;
    ssh_event ev = nullptr;
    int fd = -1;           // the session's socket: ours, closed once, by shutdown_all
    int lib_fd = -1;       // the library's copy of it (give_library_copy)
    ReadAhead read_ahead;  // how the library reads lib_fd on this thread
    bool serving = false;
    bool dead = false;
    std::string dead_reason;

    ssh_counter_struct rx{};
    ssh_counter_struct tx{};
    std::uint64_t last_rx_packets = 0;
    Clock::time_point last_rx{};
    Clock::time_point next_keepalive{};
    Clock::time_point awake_until{};
    int unanswered = 0;
    bool probe_pending = false;

    // Global requests, one at a time: libssh has a single slot for the answer of a global
    // request.
    ReplyQueue globals;

    // Server-opened forwarded-tcpip channels (the target's remote forwards).
    ForwardedTcpipHandler forwarded_handler;

    std::map<std::uint64_t, std::unique_ptr<ChannelState>> channels;
    std::uint64_t next_channel_id = 1;

    struct PendingOpen {
        ChannelState* cs;
        std::function<int(ssh_channel)> attempt;
        Clock::time_point deadline;
        std::function<void(std::expected<ChannelState*, ConnectError>)> done;
    };
    std::vector<PendingOpen> opens;

    // A disconnect that waits for the jump-hop streams this transport carries: the transports
    // behind them send their own disconnect through these channels at the same time, so their
    // last bytes are delivered before this session goes.
    struct Leaving {
        std::string description;
        Clock::time_point carriers_deadline;
        std::function<void(bool)> done;
    };
    std::optional<Leaving> leaving;

    // ---- transport.cpp: the loop ------------------------------------------------------------
    std::string lib_error() const;
    ChannelState* find(std::uint64_t id);
    // Every channel now, so that a step may free the one it serves.
    std::vector<ChannelState*> all_channels();
    int next_timeout_ms();
    static bool stays_awake_here();
    int wait_ready(std::vector<pollfd>& pfds, int timeout_ms);
    void serve_once(std::vector<std::function<void()>>& commands);
    void read_arrived();
    void die(std::string why);
    void release_all_channels();
    void shutdown_all();
    Channel handle_of(ChannelState* cs);

    // ---- channel.cpp: channel state and flow control ----------------------------------------
    static int on_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr,
                       void* user);
    static void on_eof(ssh_session, ssh_channel, void* user);
    static void on_close(ssh_session, ssh_channel, void* user);
    static void on_exit_status(ssh_session, ssh_channel, int status, void* user);
    static void on_exit_signal(ssh_session, ssh_channel, const char* signal, int, const char*,
                               const char*, void* user);
    // libssh hands every channel-open request of the server here.
    static int on_message(ssh_session, ssh_message msg, void* user);

    ChannelState* new_channel();
    void free_channel(ChannelState* cs);
    // The channel behind `id` while requests and writes can still go on it (and, with
    // `remote_open`, while the server has not closed it either); else the reason they cannot.
    std::expected<ChannelState*, std::string> usable_channel(std::uint64_t id, bool remote_open);
    // The reason no channel can be opened now, when that is so.
    std::optional<std::string> not_serving() const;
    void push_msg(ChannelState* cs, ChannelMsg m);
    // Runs a raw channel's end callback, once.
    static void end_sink(ChannelState* cs, const std::string& why);
    void flush_out(ChannelState* cs);
    void service_consumer(ChannelState* cs);
    void open_raw_window(ChannelState* cs);
    void step_requests(ChannelState* cs);
    void tell_answer_waiters(ChannelState* cs, bool answered);
    void request_refused(ChannelState* cs);
    std::expected<void, std::string> send_request(ChannelState* cs,
                                                  std::function<int(ssh_channel)> fn);
    void deliver(ChannelState* cs);
    void complete_waiter(ChannelState* cs, NextResult r);
    // Opens a channel with `attempt` (a session or direct-tcpip open) by the deadline.
    void open_channel(std::function<int(ssh_channel)> attempt, Clock::time_point deadline,
                      std::function<void(std::expected<Channel, ConnectError>)> done);
    void step_opens();

    // ---- pump.cpp ---------------------------------------------------------------------------
    void make_pump(ChannelState* cs, int fd, std::shared_ptr<Transport::PumpCounters> counters);
    // Bytes of the channel offered by libssh: as many as the buffer towards the fd takes.
    std::size_t pump_take(ChannelState* cs, const char* p, std::size_t n);
    void flush_to_fd(ChannelState* cs);
    void finish_pump(ChannelState* cs);
    void service_pump(ChannelState* cs);

    // ---- global_requests.cpp ----------------------------------------------------------------
    void check_liveness();
    int probe();
    void step_globals();
    void fail_globals();

    // ---- handshake.cpp ----------------------------------------------------------------------
    // Hands libssh a socket of its own (a copy of fd) for s; false (errno set) when none can be
    // made. close_library_copy closes that copy at the end unless libssh already did.
    bool give_library_copy();
    void close_library_copy();

    // ---- disconnect.cpp ---------------------------------------------------------------------
    bool carrying() const;
    void step_disconnect();
    void finish_disconnect(const std::string& description);
    void send_disconnect();
    void note_writable();
    void close_gracefully();
    void end_leaving();
};

}  // namespace nrv::transport
