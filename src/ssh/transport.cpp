/*
 * Runs one SSH session per transport on a thread of its own, so that libssh is called from that
 * thread alone while coroutines elsewhere await the results. Public calls queue a command and wake
 * the thread, which runs commands, lets libssh handle packets, moves bytes for its channels and
 * checks liveness in each round. A transport goes through connect, with_session for
 * authentication, start_serving, channel work and a disconnect, in that order. A channel is read
 * by a consumer, pumped to a socket or fed to a raw sink. When the session dies, those still
 * waiting are answered with the reason.
 */
#include "ssh/transport.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>

#include "core/encoding.hpp"
#include "core/fs.hpp"

namespace nrv::ssh {

namespace {

// Bytes a pump holds towards its fd before it leaves data in libssh (no window growth).
constexpr std::size_t PUMP_BUFFER_BYTES = 256 * 1024;
// Upper bound of one read step, in either direction. The buffers of this size sit on the owner
// thread's stack, and a pump with an empty buffer needs four such reads to reach its 256 KiB.
constexpr std::size_t READ_CHUNK_BYTES = 64 * 1024;
// Disconnect: how long pending output may take to leave, how long the server gets to close its
// side after the message, and how long carried jump-hop streams get to drain first.
constexpr int DISCONNECT_FLUSH_MS = 1000;
constexpr int DISCONNECT_DRAIN_MS = 1000;
constexpr int CARRIER_DRAIN_MS = 1500;
constexpr int DISCONNECT_POLL_MS = 100;

// Transport::create calls this before it starts the owner thread, so the library is set up once
// and before a session exists on one of the threads.
void init_libssh_once() {
    static std::once_flag once;
    std::call_once(once, [] { ssh_init(); });
}

// Milliseconds to wait for poll, rounded up: 2.7 ms left gives 3, and 0.4 ms gives 1. Rounding
// down would give 0 just before the deadline and turn the waiting loops into busy ones. A time
// already reached gives 0, and a far deadline is cut to 1,000,000 so that it fits an int.
int ms_until(Clock::time_point t, Clock::time_point now) {
    if (t <= now) return 0;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - now).count() + 1;
    return ms > 1'000'000 ? 1'000'000 : static_cast<int>(ms);
}

// Non-blocking TCP connect bounded by the deadline; answers a connected blocking-mode fd.
std::expected<int, std::string> tcp_connect(const std::string& host, std::uint16_t port,
                                            Clock::time_point deadline,
                                            std::atomic<int>& published) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* res = nullptr;
    std::string service = std::to_string(port);
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    // AI_ADDRCONFIG leaves out address families for which the machine has no address besides
    // loopback, so a lookup can fail on a host without a network. The second try drops the flag,
    // and its result decides the error text.
    if (rc != 0) {
        hints.ai_flags = 0;
        rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    }
    if (rc != 0) return std::unexpected(std::string("Failed to resolve hostname ") + host + " (" +
                                        gai_strerror(rc) + ")");
    // The addresses are tried in the resolver's order until one connects. If none does, the caller
    // sees the failure of the last one tried, while a passed deadline ends the walk at once.
    std::string last = "Connection failed";
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                          ai->ai_protocol);
        if (fd < 0) {
            last = core::os_error_text(errno);
            continue;
        }
        // The attempt is published so that the watchdog and the destructor, which run on other
        // threads, can shut it down. It is set back to -1 before each close below, because the
        // kernel may hand the same number to an unrelated descriptor right after.
        published.store(fd);
        int r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
        if (r < 0 && errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            for (;;) {
                // The remaining time is computed again on each turn, so a signal that interrupts
                // poll does not start the full wait anew.
                int left = ms_until(deadline, Clock::now());
                if (left <= 0) {
                    published.store(-1);
                    ::close(fd);
                    ::freeaddrinfo(res);
                    return std::unexpected(std::string("timeout"));
                }
                int pr = ::poll(&p, 1, left);
                if (pr < 0 && errno == EINTR) continue;
                break;
            }
            int err = 0;
            socklen_t len = sizeof err;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) err = errno;
            // A zero SO_ERROR means a connection only together with POLLOUT. A wait that ended
            // without it is treated as a failed address.
            if (err == 0 && !(p.revents & POLLOUT)) err = ECONNABORTED;
            r = err == 0 ? 0 : -1;
            // The shared failure path below reads errno, both for a connect that failed at once
            // and for one that failed while it was pending.
            errno = err;
        }
        if (r == 0) {
            // O_NONBLOCK was needed just for the bounded connect. The descriptor stays published
            // in fd_, because the handshake that follows may have to be cut as well.
            int flags = ::fcntl(fd, F_GETFL);
            ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
            ::freeaddrinfo(res);
            return fd;
        }
        last = core::os_error_text(errno);
        published.store(-1);
        ::close(fd);
    }
    ::freeaddrinfo(res);
    return std::unexpected(last);
}

ServerHostKey describe_key(ssh_key key) {
    ServerHostKey out;
    const char* type = ssh_key_type_to_char(ssh_key_type(key));
    out.type = type ? type : "";
    // libssh 0.10 exports the wire form only as Base64.
    char* b64 = nullptr;
    if (ssh_pki_export_pubkey_base64(key, &b64) == SSH_OK && b64) {
        if (auto raw = core::base64_decode(b64)) out.blob = std::move(*raw);
        ssh_string_free_char(b64);
    }
    // The digest is taken over the decoded wire form, not over its Base64 text, because that is
    // what OpenSSH hashes for its SHA256 fingerprints.
    auto digest = core::sha256(out.blob);
    out.fingerprint = "SHA256:" + core::base64_encode(
        std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()), false);
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Owner-thread state.

struct ChannelState {
    // A channel starts as consumer, where next() reads its messages. make_pump and attach_raw
    // switch it to pump or raw, and nothing switches it back. The data callback, the servicing in
    // each round and die() all branch on this value.
    enum Mode { consumer, pump, raw };
    std::uint64_t id = 0;
    ssh_channel ch = nullptr;
    // libssh keeps a pointer to this struct and does not copy it, so it has to live as long as the
    // channel. ChannelState sits behind a unique_ptr and so keeps its address while the map
    // changes.
    ssh_channel_callbacks_struct cbs{};
    struct Transport::Loop* loop = nullptr;
    Mode mode = consumer;

    // consumer
    std::deque<ChannelMsg> inbound;
    // Sum of the byte counts in inbound. Each place that adds to, takes from or clears the queue
    // has to adjust it, since has_room decides on it whether libssh may hand over more. Entries in
    // deferred count once they move to inbound.
    std::size_t inbound_bytes = 0;
    bool stalled = false;                 // libssh holds bytes we have not taken yet
    std::deque<ChannelMsg> deferred;      // events that came after stalled bytes
    std::function<void(NextResult)> waiter;
    Clock::time_point waiter_deadline{};
    // Stays set once cancel_waits has run: each later next() on this channel is answered as
    // cancelled at once, even when messages are queued.
    bool cancelled = false;

    // writes
    std::string out;
    std::uint64_t out_done = 0;   // bytes handed to libssh so far
    std::uint64_t out_total = 0;  // bytes queued so far
    // Each entry holds the value of out_total right after its write was queued and completes once
    // out_done reaches it. Example: both counters are at 100, then writes of 50 and 30 bytes get
    // the marks 150 and 180. When libssh has taken 60 bytes, out_done is 160, so the first write
    // completes and the second waits.
    std::deque<std::pair<std::uint64_t, std::function<void(std::expected<void, std::string>)>>>
        write_waiters;
    // A wish, not an act: flush_out sends the EOF after the queued bytes have left, and eof_sent
    // keeps it from going twice.
    bool eof_wanted = false;
    bool eof_sent = false;

    // pump
    int fd = -1;
    std::string to_fd;
    // The two directions of a pump end separately. This flag says that the local side sends no
    // more; fd_write_shut says that the local side was told that the remote sends no more.
    bool fd_read_eof = false;
    bool fd_write_shut = false;
    // Lets finish_pump run its steps once. The state can stay in the map after that, for as long
    // as the caller still holds the channel's handle.
    bool pump_finished = false;
    // May be null: start_pump passes no counters.
    std::shared_ptr<Transport::PumpCounters> counters;
    std::vector<std::function<void()>> pump_waiters;

    // raw
    RawSink sink;

    // Channel requests in order. libssh keeps one request state per channel: the head is sent
    // (or waits for its reply) before the next is sent; calling the head again reads its reply.
    std::deque<std::function<int(ssh_channel)>> requests;

    bool remote_eof = false;
    bool remote_closed = false;
    bool local_closed = false;
    bool released = false;   // the caller's handle is gone
    bool loop_owned = false; // kept by the loop itself (jump-hop pumps)
};

// The fields here are used on the transport's thread and need no lock. What other threads read
// lives in Transport instead: fd_ and closed_ are atomic, the command queue and the close reason
// have a mutex each. Code that runs elsewhere has to go through enqueue to reach this state.
struct Transport::Loop {
    Transport* t = nullptr;
    ssh_session s = nullptr;
    ssh_event ev = nullptr;
    // The owner's own copy of the socket, closed in shutdown_all. Transport::fd_ is the published
    // copy that other threads use to shut the socket down.
    int fd = -1;
    // Separates the two phases of a session. While it is false, libssh runs in blocking mode for
    // the handshake and authentication; start_serving sets it, and from then on the loop drives
    // libssh without blocking. It is not set back: a finished session is marked by dead.
    bool serving = false;
    bool dead = false;
    std::string dead_reason;
    std::shared_ptr<std::atomic<bool>> watchdog_fired;

    ssh_counter_struct rx{};
    ssh_counter_struct tx{};
    std::uint64_t last_rx_packets = 0;
    Clock::time_point last_rx{};
    Clock::time_point next_keepalive{};
    // Counts keepalive intervals that ended with the probe still unanswered, not probes sent:
    // there is at most one probe under way.
    int unanswered = 0;
    bool probe_pending = false;

    // Global requests, one at a time: libssh has a single slot for the answer of a global
    // request. The head is sent or waits for its answer; calling it again reads the answer. An
    // entry whose caller gave up stays until its answer came, so the slot is never misread.
    struct GlobalRequest {
        std::function<int()> attempt;
        std::function<void(int rc)> done;
    };
    std::deque<GlobalRequest> globals;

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
    // All entries are tried in each round, unlike the global requests, so one server that is slow
    // to answer an open does not hold up the others. An entry's channel already exists in the map
    // while it waits here.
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

    // ---- helpers ------------------------------------------------------------------------
    std::string lib_error() const {
        // An empty libssh text becomes "unknown error". check_liveness compares against exactly
        // this wording to put a better reason in its place, so the two have to change together.
        const char* e = s ? ssh_get_error(s) : nullptr;
        return e && *e ? std::string(e) : std::string("unknown error");
    }

    // Commands carry a channel's id and look it up here when they run, because the channel may
    // have been freed between queueing and running. Null means that it is gone.
    ChannelState* find(std::uint64_t id) {
        auto it = channels.find(id);
        return it == channels.end() ? nullptr : it->second.get();
    }

    void push_msg(ChannelState* cs, ChannelMsg m) {
        // Pumps and raw sinks learn about EOF and close from the flags that the callbacks set, so
        // events are queued for consumers alone.
        if (cs->mode != ChannelState::consumer) return;
        // While libssh holds untaken bytes, an event that arrives belongs behind them. Example:
        // the queue is full, 10 KB remain in libssh and the EOF comes in. It waits in deferred,
        // and service_consumer appends it after the last of the 10 KB, so the reader does not see
        // the end before the data.
        if (cs->stalled) {
            cs->deferred.push_back(std::move(m));
            return;
        }
        cs->inbound_bytes += m.bytes.size();
        cs->inbound.push_back(std::move(m));
    }

    bool has_room(const ChannelState* cs) const {
        // Two limits: the byte limit bounds the memory, and the message limit bounds a flood of
        // tiny packets. The test is made before a packet is taken, so the last one accepted can
        // carry the total over the byte limit. Events are queued without this test.
        return cs->inbound_bytes < CHANNEL_QUEUE_BYTES && cs->inbound.size() < CHANNEL_QUEUE_MESSAGES;
    }

    // ---- libssh channel callbacks (run inside libssh calls on the owner thread) -----------
    static int on_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr,
                       void* user) {
        auto* cs = static_cast<ChannelState*>(user);
        auto* L = cs->loop;
        const char* p = static_cast<const char*>(data);
        // The returned number tells libssh how many bytes were taken. The rest stays in its
        // channel buffer and keeps the receive window from growing, which is what slows a fast
        // server down.
        switch (cs->mode) {
            case ChannelState::raw:
                if (cs->sink.on_data) return static_cast<int>(cs->sink.on_data(p, len));
                return static_cast<int>(len);
            case ChannelState::pump: {
                // A pump has one stream, so stderr has no place in it. It is reported as taken,
                // since bytes left in libssh would use up the window.
                if (is_stderr) return static_cast<int>(len);
                // Example: with 250 KiB waiting and a packet of 32 KiB there is room for 6 KiB.
                // These are taken, 26 KiB stay in libssh, and stalled makes service_pump fetch
                // them later.
                std::size_t room =
                    cs->to_fd.size() >= PUMP_BUFFER_BYTES ? 0 : PUMP_BUFFER_BYTES - cs->to_fd.size();
                std::size_t take = std::min<std::size_t>(room, len);
                cs->to_fd.append(p, take);
                if (cs->counters) cs->counters->from_remote += take;
                if (take < len) cs->stalled = true;
                L->flush_to_fd(cs);
                return static_cast<int>(take);
            }
            case ChannelState::consumer:
                // A consumer takes a packet whole or not at all. Once stalled it refuses later
                // packets too, even if the reader has made room meanwhile, because they would
                // overtake the bytes libssh still holds. service_consumer ends the stall.
                if (cs->stalled || !L->has_room(cs)) {
                    cs->stalled = true;
                    return 0;
                }
                L->push_msg(cs, ChannelMsg{ChannelMsg::data, std::string(p, len), is_stderr != 0});
                return static_cast<int>(len);
        }
        return static_cast<int>(len);
    }
    static void on_eof(ssh_session, ssh_channel, void* user) {
        auto* cs = static_cast<ChannelState*>(user);
        // The flag is for the pump, which ends its directions by it, and the message is for a
        // consumer. on_close works in the same way.
        cs->remote_eof = true;
        cs->loop->push_msg(cs, ChannelMsg{ChannelMsg::eof});
    }
    static void on_close(ssh_session, ssh_channel, void* user) {
        auto* cs = static_cast<ChannelState*>(user);
        cs->remote_closed = true;
        cs->loop->push_msg(cs, ChannelMsg{ChannelMsg::close});
    }
    static void on_exit_status(ssh_session, ssh_channel, int status, void* user) {
        auto* cs = static_cast<ChannelState*>(user);
        ChannelMsg m{ChannelMsg::exit_status};
        m.code = static_cast<std::uint32_t>(status);
        cs->loop->push_msg(cs, std::move(m));
    }
    static void on_exit_signal(ssh_session, ssh_channel, const char* signal, int, const char*,
                               const char*, void* user) {
        auto* cs = static_cast<ChannelState*>(user);
        ChannelMsg m{ChannelMsg::exit_signal};
        m.signal = signal ? signal : "";
        cs->loop->push_msg(cs, std::move(m));
    }

    ChannelState* new_channel() {
        auto cs = std::make_unique<ChannelState>();
        // Ids start at 1, and an empty Channel reports 0, so a lookup for an empty handle finds
        // nothing.
        cs->id = next_channel_id++;
        cs->loop = this;
        cs->ch = ssh_channel_new(s);
        if (!cs->ch) return nullptr;
        ssh_callbacks_init(&cs->cbs);
        cs->cbs.userdata = cs.get();
        cs->cbs.channel_data_function = &Loop::on_data;
        cs->cbs.channel_eof_function = &Loop::on_eof;
        cs->cbs.channel_close_function = &Loop::on_close;
        cs->cbs.channel_exit_status_function = &Loop::on_exit_status;
        cs->cbs.channel_exit_signal_function = &Loop::on_exit_signal;
        // The callbacks are in place before the channel is opened, so data that comes right behind
        // the server's confirmation is not missed.
        ssh_set_channel_callbacks(cs->ch, &cs->cbs);
        auto* raw = cs.get();
        channels.emplace(raw->id, std::move(cs));
        return raw;
    }

    // Callers that know the channel is not open at the server set local_closed first, which skips
    // the close message. The callbacks are removed before the close and the free, so libssh cannot
    // call into a state that is being taken apart. The erase destroys the ChannelState, and
    // pointers to it end here.
    void free_channel(ChannelState* cs) {
        if (cs->fd >= 0) {
            ::close(cs->fd);
            cs->fd = -1;
        }
        if (cs->ch) {
            if (!dead && s) ssh_remove_channel_callbacks(cs->ch, &cs->cbs);
            if (!dead && !cs->local_closed && ssh_channel_is_open(cs->ch)) ssh_channel_close(cs->ch);
            if (s) ssh_channel_free(cs->ch);
            cs->ch = nullptr;
        }
        channels.erase(cs->id);
    }

    // ---- pumps ---------------------------------------------------------------------------
    void flush_to_fd(ChannelState* cs) {
        // Sends until the buffer is empty or the socket is full. In the second case the rest
        // stays, and serve_once then polls this fd for POLLOUT. MSG_NOSIGNAL turns a write to a
        // closed peer into an error instead of a signal that would end the process; it also means
        // that fd has to be a socket.
        while (!cs->to_fd.empty() && cs->fd >= 0) {
            ssize_t n = ::send(cs->fd, cs->to_fd.data(), cs->to_fd.size(), MSG_NOSIGNAL);
            if (n > 0) {
                cs->to_fd.erase(0, static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            // The local side is gone: nothing more can be delivered.
            cs->to_fd.clear();
            finish_pump(cs);
            return;
        }
    }

    // Ends both sides, the local descriptor and the channel, and wakes those who await the pump.
    // Without a handle outside, because the loop owns the channel or the handle was dropped, the
    // state is freed at once; otherwise it stays until release_channel. After die() no close
    // message is sent.
    void finish_pump(ChannelState* cs) {
        if (cs->pump_finished) return;
        cs->pump_finished = true;
        if (cs->fd >= 0) {
            ::close(cs->fd);
            cs->fd = -1;
        }
        if (cs->ch && !cs->local_closed && !dead) {
            ssh_channel_close(cs->ch);
            cs->local_closed = true;
        }
        auto ws = std::move(cs->pump_waiters);
        cs->pump_waiters.clear();
        for (auto& w : ws) w();
        if (cs->loop_owned || cs->released) free_channel(cs);
    }

    void service_pump(ChannelState* cs) {
        if (cs->pump_finished) return;
        // channel -> fd: bytes libssh still holds once our buffer has room again
        flush_to_fd(cs);
        if (cs->pump_finished) return;
        // Takes over what on_data had to leave behind, one chunk per round. With 200 KiB waiting,
        // the room is the smaller of 64 and 56 KiB, so the buffer limit holds. The stall ends when
        // libssh has nothing more; while it lasts, next_timeout_ms keeps the rounds short.
        if (cs->stalled && cs->to_fd.size() < PUMP_BUFFER_BYTES) {
            char buf[READ_CHUNK_BYTES];
            std::size_t room = std::min(sizeof buf, PUMP_BUFFER_BYTES - cs->to_fd.size());
            int n = ssh_channel_read_nonblocking(cs->ch, buf, static_cast<uint32_t>(room), 0);
            if (n > 0) {
                cs->to_fd.append(buf, static_cast<std::size_t>(n));
                if (cs->counters) cs->counters->from_remote += static_cast<std::uint64_t>(n);
            }
            if (n <= 0 || ssh_channel_poll(cs->ch, 0) <= 0) cs->stalled = false;
            flush_to_fd(cs);
            if (cs->pump_finished) return;
        }
        // fd -> channel, as far as the peer's window allows
        while (!cs->fd_read_eof && cs->out.empty() && !cs->local_closed && cs->fd >= 0) {
            // The peer's window is asked before the socket is read. Bytes the peer cannot take yet
            // stay in the socket, whose full buffer then slows the local sender, so this side
            // needs no large buffer of its own.
            uint32_t window = ssh_channel_window_size(cs->ch);
            if (window == 0) break;
            char buf[READ_CHUNK_BYTES];
            std::size_t want = std::min<std::size_t>(sizeof buf, window);
            ssize_t n = ::recv(cs->fd, buf, want, 0);
            if (n > 0) {
                int w = ssh_channel_write(cs->ch, buf, static_cast<uint32_t>(n));
                if (w < 0) {
                    finish_pump(cs);
                    return;
                }
                // What libssh did not take goes to out, and the loop condition reads no more from
                // the socket until flush_out has emptied it. That keeps the bytes in order and
                // bounds the rest to one chunk.
                if (w < n) cs->out.append(buf + w, static_cast<std::size_t>(n - w));
                if (cs->counters) cs->counters->to_remote += static_cast<std::uint64_t>(n);
                // A short read means that the socket is most likely empty; poll will report it
                // when more arrives. A full read goes round again, as far as the window still
                // allows.
                if (static_cast<std::size_t>(n) < want) break;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            cs->fd_read_eof = true;  // EOF or error on the local side
            cs->eof_wanted = true;
        }
        flush_out(cs);
        if (cs->pump_finished) return;
        // end: the remote sent EOF/close and everything reached the fd
        if ((cs->remote_eof || cs->remote_closed) && cs->to_fd.empty() && !cs->stalled &&
            !cs->fd_write_shut && cs->fd >= 0) {
            ::shutdown(cs->fd, SHUT_WR);
            cs->fd_write_shut = true;
        }
        // An EOF from the remote ends one direction: the local side saw the shutdown above and may
        // still be sending, as a client does that half-closes. The pump ends when both directions
        // are done, or after a channel close as soon as the last bytes have reached the fd, since
        // nothing can be sent after a close.
        bool remote_done = (cs->remote_eof || cs->remote_closed) && cs->to_fd.empty() && !cs->stalled;
        bool local_done = cs->fd_read_eof && cs->out.empty();
        if (cs->remote_closed && cs->to_fd.empty() && !cs->stalled) finish_pump(cs);
        else if (remote_done && local_done) finish_pump(cs);
    }

    // ---- writes --------------------------------------------------------------------------
    void fail_writes(ChannelState* cs, const std::string& why) {
        // Answers the waiting writes with the reason and drops what was not yet given to libssh.
        // Bytes that libssh already took are not recalled.
        auto ws = std::move(cs->write_waiters);
        cs->write_waiters.clear();
        for (auto& [off, done] : ws) done(std::unexpected(why));
        cs->out.clear();
    }

    void flush_out(ChannelState* cs) {
        if (!cs->ch || dead) return;
        while (!cs->out.empty()) {
            if (cs->local_closed || cs->remote_closed) {
                fail_writes(cs, "channel closed");
                break;
            }
            // With a closed window the rest stays in out. Window updates arrive while libssh
            // handles packets, and the next service of this channel in serve_once tries again.
            uint32_t window = ssh_channel_window_size(cs->ch);
            if (window == 0) break;
            std::size_t n = std::min<std::size_t>(cs->out.size(), window);
            int w = ssh_channel_write(cs->ch, cs->out.data(), static_cast<uint32_t>(n));
            if (w < 0) {
                fail_writes(cs, lib_error());
                if (cs->mode == ChannelState::pump) finish_pump(cs);
                return;
            }
            if (w == 0) break;
            cs->out.erase(0, static_cast<std::size_t>(w));
            cs->out_done += static_cast<std::uint64_t>(w);
        }
        // A write is complete when its last byte was handed to libssh; that says nothing about its
        // arrival at the server. An empty write completes as soon as the bytes queued before it
        // are out.
        while (!cs->write_waiters.empty() && cs->write_waiters.front().first <= cs->out_done) {
            auto done = std::move(cs->write_waiters.front().second);
            cs->write_waiters.pop_front();
            done({});
        }
        // EOF is the last thing a side may send on a channel, so it waits until the buffer is
        // empty.
        if (cs->out.empty() && cs->eof_wanted && !cs->eof_sent && !cs->local_closed) {
            ssh_channel_send_eof(cs->ch);
            cs->eof_sent = true;
        }
    }

    // ---- consumer delivery ---------------------------------------------------------------
    void service_consumer(ChannelState* cs) {
        // Raw channels are serviced here too, for their requests, their writes and their end. For
        // a stalled consumer with room, one chunk of stdout and then one of stderr is taken per
        // round, so the order between the two streams is not kept across a stall.
        if (cs->stalled && has_room(cs) && cs->ch) {
            char buf[READ_CHUNK_BYTES];
            bool any = false;
            for (int is_err = 0; is_err < 2 && has_room(cs); ++is_err) {
                int n = ssh_channel_read_nonblocking(cs->ch, buf, sizeof buf, is_err);
                if (n > 0) {
                    cs->inbound_bytes += static_cast<std::size_t>(n);
                    cs->inbound.push_back(
                        ChannelMsg{ChannelMsg::data, std::string(buf, static_cast<std::size_t>(n)),
                                   is_err != 0});
                    any = true;
                }
            }
            bool left = ssh_channel_poll(cs->ch, 0) > 0 || ssh_channel_poll(cs->ch, 1) > 0;
            // The stall also ends when both reads brought nothing, so that the deferred events,
            // such as a close, cannot be held back by a channel that has no more to give. They
            // move over behind the bytes just read.
            if (!left || !any) {
                cs->stalled = false;
                while (!cs->deferred.empty()) {
                    cs->inbound_bytes += cs->deferred.front().bytes.size();
                    cs->inbound.push_back(std::move(cs->deferred.front()));
                    cs->deferred.pop_front();
                }
            }
        }
        step_requests(cs);
        flush_out(cs);
        deliver(cs);
        if (cs->mode == ChannelState::raw && (cs->remote_closed || dead) && cs->sink.on_end) {
            // The callback is moved out before it runs. The end of a sink can be noticed in
            // several places, and the emptied field makes it fire once.
            auto end = std::move(cs->sink.on_end);
            cs->sink.on_end = nullptr;
            end(dead ? dead_reason : "channel closed");
        }
    }

    void step_requests(ChannelState* cs) {
        while (!cs->requests.empty() && cs->ch && !cs->local_closed) {
            // Calling the head sends it the first time and reads its reply after that. SSH_AGAIN
            // leaves it in front, and the requests behind it wait, so a shell request is not sent
            // before the terminal request has its reply.
            int rc = cs->requests.front()(cs->ch);
            if (rc == SSH_AGAIN) return;
            cs->requests.pop_front();
            if (rc == SSH_ERROR) request_refused(cs);
        }
    }

    // A late refusal has no caller left to return to. A raw sink gets it as its end, a consumer as
    // a message in the queue, and a pump, which has no reader of messages, is not told.
    void request_refused(ChannelState* cs) {
        if (cs->mode == ChannelState::raw) {
            if (cs->sink.on_end) {
                auto end = std::move(cs->sink.on_end);
                cs->sink.on_end = nullptr;
                end("the server refused the subsystem request");
            }
            return;
        }
        push_msg(cs, ChannelMsg{ChannelMsg::request_failed});
    }

    // Hands a channel request to libssh, behind those still waiting for their reply. A request
    // sent at once that fails is this call's error; a refusal that comes later reaches the
    // reader as request_failed.
    std::expected<void, std::string> send_request(ChannelState* cs, std::function<int(ssh_channel)> fn) {
        if (!cs->requests.empty()) {
            cs->requests.push_back(std::move(fn));
            return {};
        }
        int rc = fn(cs->ch);
        if (rc == SSH_ERROR) return std::unexpected(lib_error());
        if (rc == SSH_AGAIN) cs->requests.push_back(std::move(fn));
        return {};
    }

    void deliver(ChannelState* cs) {
        // The order of the tests is the contract of next(): a cancel wins over queued messages,
        // messages win over the end of the channel, and the end wins over the deadline. So a
        // reader gets what arrived before a close first, and a message that is there is delivered
        // even when the deadline has passed.
        if (!cs->waiter) return;
        if (cs->cancelled) {
            complete_waiter(cs, NextResult{NextResult::cancelled, {}});
            return;
        }
        if (!cs->inbound.empty()) {
            ChannelMsg m = std::move(cs->inbound.front());
            cs->inbound.pop_front();
            cs->inbound_bytes -= m.bytes.size();
            complete_waiter(cs, NextResult{NextResult::message, std::move(m)});
            return;
        }
        // After a remote close, bytes still held by libssh and deferred events come first, so the
        // reader is not told that the channel is gone until both are used up.
        if (dead || cs->local_closed || (cs->remote_closed && !cs->stalled && cs->deferred.empty())) {
            complete_waiter(cs, NextResult{NextResult::gone, {}});
            return;
        }
        if (Clock::now() >= cs->waiter_deadline)
            complete_waiter(cs, NextResult{NextResult::timeout, {}});
    }

    void complete_waiter(ChannelState* cs, NextResult r) {
        // The field is empty before the callback runs, so the place is free for the next reader.
        auto w = std::move(cs->waiter);
        cs->waiter = nullptr;
        w(std::move(r));
    }

    // ---- channel opens -------------------------------------------------------------------
    void step_opens() {
        auto now = Clock::now();
        // The index moves on just for an open that keeps waiting. After an erase the next entry
        // has slid into the same place and is tried in the same round.
        for (std::size_t i = 0; i < opens.size();) {
            auto& op = opens[i];
            int rc = dead ? SSH_ERROR : op.attempt(op.cs->ch);
            if (rc == SSH_AGAIN && now < op.deadline && !dead) {
                ++i;
                continue;
            }
            // Callback and channel are taken out before the erase destroys the entry.
            auto done = std::move(op.done);
            ChannelState* cs = op.cs;
            opens.erase(opens.begin() + static_cast<long>(i));
            if (rc == SSH_OK) {
                done(cs);
            } else {
                ConnectError err;
                // SSH_AGAIN gets here when the deadline has passed, which is how a timeout is told
                // apart from a refusal. On a dead session the attempt is not made, and the reason
                // of its death is reported.
                err.timed_out = rc == SSH_AGAIN;
                err.text = dead ? dead_reason : lib_error();
                cs->local_closed = true;  // never confirmed: nothing to close
                free_channel(cs);
                done(std::unexpected(err));
            }
        }
    }

    // ---- liveness ------------------------------------------------------------------------
    void check_liveness() {
        auto now = Clock::now();
        // Any packet from the server counts as a sign of life for the inactivity limit, not just
        // the answer to a probe. libssh counts the packets in rx, and a changed count moves
        // last_rx.
        if (rx.in_packets != last_rx_packets) {
            last_rx_packets = rx.in_packets;
            last_rx = now;
        }
        if (now >= next_keepalive) {
            next_keepalive = now + std::chrono::milliseconds(KEEPALIVE_INTERVAL_MS);
            // One probe is sent and then waited for. If the limit were 3, a probe queued at one
            // interval would end the session at the third interval after it. The pending flag is
            // set when the probe is queued, so time spent behind another global request counts as
            // well.
            if (probe_pending) {
                if (++unanswered >= KEEPALIVE_MAX_UNANSWERED) {
                    die("keepalive timeout: the server did not answer " +
                        std::to_string(KEEPALIVE_MAX_UNANSWERED) + " keepalives");
                    return;
                }
            } else {
                probe_pending = true;
                // The result code is ignored: a refusal comes from a live server just as a success
                // does.
                globals.push_back(GlobalRequest{[this] { return probe(); }, [this](int) {
                                                    probe_pending = false;
                                                    unanswered = 0;
                                                }});
            }
        }
        // This also drives the listen and cancel requests of remote forwards in each round, not
        // just the probe.
        step_globals();
        if (now - last_rx >= std::chrono::milliseconds(INACTIVITY_LIMIT_MS)) {
            die("inactivity limit reached");
            return;
        }
        // A server that hangs up shows in libssh's state rather than as an error of a call made
        // here. When libssh has no text for it, a readable reason is used.
        if (!ssh_is_connected(s) || (ssh_get_status(s) & (SSH_CLOSED | SSH_CLOSED_ERROR))) {
            std::string why = lib_error();
            die(why == "unknown error" ? std::string("the server closed the connection") : why);
        }
    }

    // The keepalive probe is a global request that always gets an answer (OpenSSH refuses a
    // cancel for a forward nobody asked for). libssh's own keepalive call hides the answer and
    // leaves its single global-request slot in a state the next request would misread, so the
    // probe waits its turn among the global requests and its answer is read before the next.
    int probe() { return ssh_channel_cancel_forward(s, "keepalive.nrv.invalid", 0); }

    void step_globals() {
        while (!globals.empty() && !dead) {
            int rc = globals.front().attempt();
            if (rc == SSH_AGAIN) return;
            // The callback is taken out and the entry removed before the call, so the queue is in
            // order again whatever the callback does.
            auto done = std::move(globals.front().done);
            globals.pop_front();
            done(rc);
        }
    }

    void fail_globals() {
        // An answer can no longer come, so each waiting request ends with SSH_ERROR. Callers that
        // already gave up on a timeout ignore it, because call() accepts the first result alone.
        auto all = std::move(globals);
        globals.clear();
        for (auto& g : all) g.done(SSH_ERROR);
    }

    // libssh hands every channel-open request of the server here. forwarded-tcpip is the
    // handler's to take or refuse; every other kind gets libssh's default answer.
    static int on_message(ssh_session, ssh_message msg, void* user) {
        // Runs inside libssh while it handles packets on the owner thread, so a handler that waits
        // would stop all channels of this session. A return of 1 leaves the message to libssh; 0
        // says that it was answered here.
        auto* L = static_cast<Loop*>(user);
        if (ssh_message_type(msg) != SSH_REQUEST_CHANNEL_OPEN ||
            ssh_message_subtype(msg) != SSH_CHANNEL_FORWARDED_TCPIP)
            return 1;
        const char* dest = ssh_message_channel_request_open_destination(msg);
        int port = ssh_message_channel_request_open_destination_port(msg);
        std::function<void(Channel)> take;
        if (L->forwarded_handler && port >= 0)
            take = L->forwarded_handler(dest ? dest : "", static_cast<std::uint32_t>(port));
        // The handler refuses by returning an empty function. A libssh channel is created just for
        // an open that was accepted.
        if (!take) {
            ssh_message_reply_default(msg);
            return 0;
        }
        auto* cs = L->new_channel();
        if (!cs) {
            ssh_message_reply_default(msg);
            return 0;
        }
        if (ssh_message_channel_request_open_reply_accept_channel(msg, cs->ch) != SSH_OK) {
            // The channel was never opened, so free_channel must not send a close for it.
            cs->local_closed = true;
            L->free_channel(cs);
            return 0;
        }
        // From here the handle decides the channel's life: when its last copy is dropped, the
        // channel is released.
        take(L->handle_of(cs));
        return 0;
    }

    Channel handle_of(ChannelState* cs);

    // A carried stream is done once the server has closed its channel: the server at the far
    // end has read the carried transport's last message and hung up. Ending this session
    // earlier would make the server in between drop what it had not yet passed on.
    bool carrying() const {
        // Only streams started with start_pump count. The pump of a tunnel, which has a caller
        // that awaits it, does not delay the disconnect.
        for (auto& [id, cs] : channels)
            if (cs->mode == ChannelState::pump && cs->loop_owned && !cs->pump_finished) return true;
        return false;
    }

    void step_disconnect() {
        if (!leaving) return;
        if (!dead && carrying() && Clock::now() < leaving->carriers_deadline) return;
        // The entry is taken out first, because finish_disconnect ends in die(), which answers a
        // disconnect that it still finds in leaving. The caller would otherwise be answered from
        // both places.
        auto l = std::move(*leaving);
        leaving.reset();
        if (!dead) finish_disconnect(l.description);
        l.done(true);
    }

    // Sends the disconnect message and ends the session so that the peer sees an orderly close:
    // closing a socket with unread bytes in it makes the kernel answer with a reset, which can
    // destroy the message before the server has read it. So the write side is shut down and the
    // socket read until the server closes its side (it does so on the message), within a bound.
    void finish_disconnect(const std::string& description) {
        // ssh_disconnect frees every channel of the session: release ours first so that no
        // pointer of ours outlives it.
        release_all_channels();
        ssh_session_set_disconnect_message(s, description.c_str());
        send_disconnect();
        die("disconnected");
    }

    void send_disconnect() {
        // The session is switched to blocking mode with a timeout of one second, since no further
        // round of the loop will send what remains. The host key refusal in connect and
        // shutdown_all come through here as well.
        long secs = 1;
        ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &secs);
        ssh_set_blocking(s, 1);
        // What libssh still holds goes out first; the message itself is small enough for the
        // socket buffer, and libssh closes nothing of a socket it was given.
        ssh_blocking_flush(s, DISCONNECT_FLUSH_MS);
        note_writable();
        ssh_disconnect(s);
        close_gracefully();
    }

    // libssh writes to an event-driven socket only after its poll has seen the socket writable
    // since the last write, and ssh_disconnect drops what it could not write at once. So one
    // poll goes first (it returns at once: the socket is writable unless the peer stalls).
    void note_writable() {
        // The event exists from start_serving on. Before that, in the handshake or authentication,
        // there is nothing to poll.
        if (ev) ssh_event_dopoll(ev, DISCONNECT_POLL_MS);
    }

    void close_gracefully() {
        if (fd < 0) return;
        ::shutdown(fd, SHUT_WR);
        int flags = ::fcntl(fd, F_GETFL);
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        // Bytes that arrive now are read and dropped: the aim is an empty receive buffer when the
        // socket is closed. While there is nothing to read, poll waits for the rest of the 1000
        // ms. The descriptor itself is closed in shutdown_all.
        auto until = Clock::now() + std::chrono::milliseconds(DISCONNECT_DRAIN_MS);
        char buf[16 * 1024];
        for (;;) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n > 0) continue;
            if (n == 0) break;
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) break;
            int left = ms_until(until, Clock::now());
            if (left <= 0) break;
            pollfd p{fd, POLLIN, 0};
            ::poll(&p, 1, left);
        }
    }

    void die(std::string why) {
        // The first reason wins: later failures are often just results of the first one, and they
        // leave it untouched.
        if (dead) return;
        dead = true;
        dead_reason = why;
        {
            std::lock_guard lk(t->reason_mu_);
            t->close_reason_ = why;
        }
        // Set after the reason is stored, so a thread that sees the transport closed also finds
        // out why. libssh's objects stay allocated until shutdown_all, since this can run in the
        // middle of a round.
        t->closed_.store(true);
        for (auto& op : opens) {
            ConnectError e{false, why};
            ChannelState* cs = op.cs;
            auto done = std::move(op.done);
            cs->local_closed = true;
            done(std::unexpected(e));
        }
        opens.clear();
        // The pointers are copied first, because finish_pump can erase its channel from the map
        // that would otherwise be iterated.
        std::vector<ChannelState*> all;
        for (auto& [id, cs] : channels) all.push_back(cs.get());
        for (auto* cs : all) {
            fail_writes(cs, why);
            cs->local_closed = true;
            if (cs->mode == ChannelState::pump) {
                finish_pump(cs);
                continue;
            }
            if (cs->mode == ChannelState::raw && cs->sink.on_end) {
                auto end = std::move(cs->sink.on_end);
                cs->sink.on_end = nullptr;
                end(why);
            }
            // With dead set, a waiting reader gets its answer now. Messages that were already
            // queued can still be fetched by later calls of next().
            if (cs->waiter) deliver(cs);
        }
        fail_globals();
        if (leaving) {
            auto l = std::move(*leaving);
            leaving.reset();
            l.done(true);
        }
    }

    int next_timeout_ms() {
        auto now = Clock::now();
        // A round starts at least once a second even if nothing is due, which bounds how late a
        // lost connection is noticed. Example: with the next keepalive 15 s away the wait is 1 s,
        // and with a pending open it is 5 ms.
        Clock::time_point soonest = now + std::chrono::seconds(1);
        if (serving && !dead) soonest = std::min(soonest, next_keepalive);
        for (auto& [id, cs] : channels)
            if (cs->waiter) soonest = std::min(soonest, cs->waiter_deadline);
        for (auto& op : opens) soonest = std::min(soonest, op.deadline);
        // Pending answers (opens, requests, probes) are polled: libssh only reads them when asked.
        bool polling = !opens.empty() || !globals.empty();
        for (auto& [id, cs] : channels)
            if (!cs->requests.empty() || (cs->stalled && cs->mode != ChannelState::raw)) polling = true;
        int ms = ms_until(soonest, now);
        if (polling) ms = std::min(ms, 5);
        return ms;
    }

    void serve_once(std::vector<std::function<void()>>& commands) {
        std::vector<pollfd> pfds;
        // The wake descriptor has to stay the first entry, since it is read back by its index
        // after the poll.
        pfds.push_back({t->wake_fd_, POLLIN, 0});
        bool sess = serving && !dead && fd >= 0;
        if (sess) {
            short evs = POLLIN;
            // POLLOUT is asked for just while libssh has unsent output. An idle socket is nearly
            // always writable and would make each poll return at once.
            if (ssh_get_poll_flags(s) & SSH_WRITE_PENDING) evs |= POLLOUT;
            pfds.push_back({fd, evs, 0});
        }
        if (sess) {
            for (auto& [id, cs] : channels) {
                if (cs->mode != ChannelState::pump || cs->fd < 0 || cs->pump_finished) continue;
                short evs = 0;
                // A pump's socket is watched for input just when the bytes could be passed on. If
                // it were watched with a closed window or unsent output, its waiting data would
                // wake the loop again and again without any progress.
                if (!cs->fd_read_eof && cs->out.empty() && !cs->local_closed &&
                    ssh_channel_window_size(cs->ch) > 0)
                    evs |= POLLIN;
                if (!cs->to_fd.empty()) evs |= POLLOUT;
                if (evs) pfds.push_back({cs->fd, evs, 0});
            }
        }
        int timeout = commands.empty() ? next_timeout_ms() : 0;
        ::poll(pfds.data(), pfds.size(), timeout);
        if (pfds[0].revents & POLLIN) {
            std::uint64_t v;
            [[maybe_unused]] auto r = ::read(t->wake_fd_, &v, sizeof v);
        }
        {
            // The commands are moved out under the lock and run after it is released. A command
            // can itself queue another one, which would deadlock on this mutex otherwise.
            std::lock_guard lk(t->qmu_);
            while (!t->queue_.empty()) {
                commands.push_back(std::move(t->queue_.front()));
                t->queue_.pop_front();
            }
        }
        auto cmds = std::move(commands);
        commands.clear();
        for (auto& c : cmds) c();
        if (serving && !dead) {
            // Packets are handled here, without waiting, and the channel callbacks run inside this
            // call. Opens and channels are served after it, so they see the confirmations, window
            // updates and data of the same round.
            ssh_event_dopoll(ev, 0);
            step_opens();
            std::vector<ChannelState*> all;
            for (auto& [id, cs] : channels) all.push_back(cs.get());
            for (auto* cs : all) {
                if (!channels.count(cs->id)) continue;
                if (cs->mode == ChannelState::pump) service_pump(cs);
                else service_consumer(cs);
            }
            // No keepalive is sent once a disconnect is under way; that wait has its own deadline.
            if (!dead && !leaving) check_liveness();
            step_disconnect();
        } else {
            // Before serving and after death the channels are not serviced, but waiting readers
            // still get their queued messages, their deadline or the end.
            for (auto& [id, cs] : channels)
                if (cs->waiter) deliver(cs.get());
        }
    }

    void release_all_channels() {
        // Frees the libssh side of the channels and keeps the ChannelState entries, so that die()
        // can still answer their readers and writers. With ch null and local_closed set, later
        // commands for these channels are refused instead of reaching libssh.
        for (auto& [id, cs] : channels) {
            if (cs->mode == ChannelState::pump && cs->fd >= 0) {
                // The stream's other end (a carried transport, a tunnel's client) sees it end.
                ::close(cs->fd);
                cs->fd = -1;
            }
            if (!cs->ch) continue;
            ssh_remove_channel_callbacks(cs->ch, &cs->cbs);
            ssh_channel_free(cs->ch);
            cs->ch = nullptr;
            cs->local_closed = true;
        }
    }

    void shutdown_all() {
        std::vector<ChannelState*> all;
        for (auto& [id, cs] : channels) all.push_back(cs.get());
        // Everyone who waits is answered before anything is freed. This repeats part of die() on
        // purpose, since the transport can be stopped without having died, or without ever having
        // had a session.
        for (auto* cs : all) {
            fail_writes(cs, "transport stopped");
            if (cs->waiter) complete_waiter(cs, NextResult{NextResult::gone, {}});
            auto ws = std::move(cs->pump_waiters);
            for (auto& w : ws) w();
            if (cs->mode == ChannelState::raw && cs->sink.on_end) {
                auto end = std::move(cs->sink.on_end);
                cs->sink.on_end = nullptr;
                end("transport stopped");
            }
        }
        for (auto& op : opens) {
            auto done = std::move(op.done);
            done(std::unexpected(ConnectError{false, "transport stopped"}));
        }
        opens.clear();
        fail_globals();
        if (leaving) {
            auto l = std::move(*leaving);
            leaving.reset();
            l.done(true);
        }
        if (s) {
            for (auto* cs : all) {
                if (cs->fd >= 0) ::close(cs->fd);
                cs->fd = -1;
                if (cs->ch) {
                    ssh_remove_channel_callbacks(cs->ch, &cs->cbs);
                    ssh_channel_free(cs->ch);
                    cs->ch = nullptr;
                }
            }
            // True for a session that nobody disconnected. The server then still gets a proper
            // disconnect message, after the channels were freed.
            if (!dead && ssh_is_connected(s)) send_disconnect();
            // The event refers to the session, so the session is taken out and the event freed
            // before the session itself goes.
            if (ev) {
                ssh_event_remove_session(ev, s);
                ssh_event_free(ev);
                ev = nullptr;
            }
            ssh_free(s);
            s = nullptr;
        }
        channels.clear();
        if (fd >= 0) {
            // Unpublished before the close, so that another thread cannot shut down a descriptor
            // that reuses the number.
            t->fd_.store(-1);
            ::close(fd);
            fd = -1;
        }
        dead = true;
        t->closed_.store(true);
    }
};

// ---------------------------------------------------------------------------------------------

Channel Transport::Loop::handle_of(ChannelState* cs) { return t->make_channel(cs->id); }

// All copies of a Channel share one Ref, and the last copy to go releases the channel. The Ref
// holds the transport weakly, so a forgotten channel does not keep a connection open; the raw
// pointer beside it is valid as long as the transport lives.
Channel Transport::make_channel(std::uint64_t id) {
    Channel c;
    c.ref_ = std::make_shared<Channel::Ref>();
    c.ref_->transport = weak_from_this();
    c.ref_->raw = this;
    c.ref_->id = id;
    return c;
}

std::uint64_t Channel::id() const { return ref_ ? ref_->id : 0; }
Transport* Channel::transport() const { return ref_ ? ref_->raw : nullptr; }

Channel::Ref::~Ref() {
    if (auto t = transport.lock()) t->release_channel(id);
}

Transport::Transport(std::string name) : name_(std::move(name)), loop_(std::make_unique<Loop>()) {
    loop_->t = this;
    // Several wakes before the owner gets to read add up in the counter, and one read clears them
    // all.
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

std::shared_ptr<Transport> Transport::create(std::string name) {
    init_libssh_once();
    std::shared_ptr<Transport> t(new Transport(std::move(name)));
    // The thread starts once the shared_ptr exists, so commands can use weak_from_this. It holds a
    // plain pointer: a shared one would keep the transport alive by its own thread, and the
    // destructor that stops the thread would not run.
    t->thread_ = std::thread([raw = t.get()] { raw->run(); });
    return t;
}

Transport::~Transport() {
    {
        std::lock_guard lk(qmu_);
        stopping_ = true;
    }
    std::uint64_t one = 1;
    [[maybe_unused]] auto r = ::write(wake_fd_, &one, sizeof one);
    // A thread stuck in a blocking libssh call (handshake, authentication) is freed by shutting
    // its socket down; a serving thread sees the stop flag first.
    auto deadline = Clock::now() + std::chrono::seconds(2);
    // Waits up to two seconds for the owner to finish in order, which includes its disconnect
    // message. Cutting the socket at once would lose that message on a healthy session.
    while (thread_.joinable() && !closed_.load() && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!closed_.load()) {
        int f = fd_.load();
        if (f >= 0) ::shutdown(f, SHUT_RDWR);
    }
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
        else thread_.join();
    }
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

void Transport::enqueue(std::function<void()> f) {
    {
        std::lock_guard lk(qmu_);
        queue_.push_back(std::move(f));
    }
    // The wake comes after the push, so the loop finds the command when it looks. Commands run in
    // the order in which they were queued.
    std::uint64_t one = 1;
    [[maybe_unused]] auto r = ::write(wake_fd_, &one, sizeof one);
}

void Transport::post(std::function<void()> f) { enqueue(std::move(f)); }

std::string Transport::close_reason() const {
    std::lock_guard lk(reason_mu_);
    return close_reason_;
}

void Transport::run() {
    std::vector<std::function<void()>> commands;
    for (;;) {
        {
            std::lock_guard lk(qmu_);
            if (stopping_) break;
        }
        loop_->serve_once(commands);
    }
    // Run what is still queued so that every waiting caller is answered.
    {
        std::lock_guard lk(qmu_);
        while (!queue_.empty()) {
            commands.push_back(std::move(queue_.front()));
            queue_.pop_front();
        }
    }
    // These commands can still register readers, opens or requests. They run before shutdown_all,
    // which then answers what they registered.
    for (auto& c : commands) c();
    loop_->shutdown_all();
}

void Transport::release_channel(std::uint64_t id) {
    enqueue([this, id] {
        auto* L = loop_.get();
        auto* cs = L->find(id);
        if (!cs) return;
        // A running pump outlives its handle, because it needs no caller to finish; finish_pump
        // sees this flag and frees the state. Other channels are freed right here.
        cs->released = true;
        if (cs->mode == ChannelState::pump && !cs->pump_finished) return;  // pump ends it
        L->free_channel(cs);
    });
}

// Turns a command for the owner thread into an awaitable: start runs there and gets a done
// callback for its result. A caller that passes a timeout has to pass on_timeout too. The timeout
// ends just the waiting; the operation goes on, and its late result is dropped.
template <class R, class Start>
asio::awaitable<R> Transport::call(Start start, std::optional<std::chrono::milliseconds> timeout,
                                   std::optional<R> on_timeout) {
    auto ex = co_await asio::this_coro::executor;
    // The initiation is a named object: g++ 12 destroys a temporary of a co_await operand twice.
    auto init = [this, ex, start = std::move(start), timeout, on_timeout](auto handler) mutable {
            using H = std::decay_t<decltype(handler)>;
            // The handler can be moved but not copied, while std::function needs something
            // copyable. So it sits in a shared optional, which the first result empties.
            auto h = std::make_shared<std::optional<H>>(std::move(handler));
            auto hex = asio::get_associated_executor(**h, ex);
            auto once = std::make_shared<std::atomic<bool>>(false);
            std::shared_ptr<asio::steady_timer> timer;
            if (timeout) timer = std::make_shared<asio::steady_timer>(ex, *timeout);
            std::function<void(R)> done = [h, hex, once, timer](R r) {
                // The timer and the owner thread can both try to finish the call; the exchange
                // lets the first one through.
                if (once->exchange(true)) return;
                // The result is posted to the caller's executor, so the awaiting coroutine does
                // not continue on the owner thread, where it would hold up the session.
                asio::post(hex, [h, r = std::move(r), timer]() mutable {
                    if (timer) timer->cancel();
                    auto handler = std::move(**h);
                    h->reset();
                    std::move(handler)(std::move(r));
                });
            };
            if (timer) {
                timer->async_wait([done, on_timeout](std::error_code ec) {
                    if (!ec) done(*on_timeout);
                });
            }
            enqueue([start = std::move(start), done]() mutable { start(done); });
        };
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(R)>(std::move(init),
                                                                                   asio::use_awaitable);
}

// Like call(), but the awaiting operation can be cancelled. on_cancel gets the same done callback
// and has to undo on the owner thread what start registered, then answer.
template <class R, class Start, class Cancel>
asio::awaitable<R> Transport::call_cancellable(Start start, Cancel on_cancel) {
    auto ex = co_await asio::this_coro::executor;
    auto init = [this, ex, start = std::move(start), on_cancel = std::move(on_cancel)](auto handler) mutable {
            using H = std::decay_t<decltype(handler)>;
            auto h = std::make_shared<std::optional<H>>(std::move(handler));
            auto hex = asio::get_associated_executor(**h, ex);
            auto once = std::make_shared<std::atomic<bool>>(false);
            std::function<void(R)> done = [h, hex, once](R r) {
                if (once->exchange(true)) return;
                asio::post(hex, [h, r = std::move(r)]() mutable {
                    // The slot is cleared before the handler is moved out, so a late cancellation
                    // cannot reach an operation that is already complete.
                    asio::get_associated_cancellation_slot(**h).clear();
                    auto handler = std::move(**h);
                    h->reset();
                    std::move(handler)(std::move(r));
                });
            };
            auto slot = asio::get_associated_cancellation_slot(**h);
            if (slot.is_connected()) {
                slot.assign([this, on_cancel, done](asio::cancellation_type) {
                    // The cancellation itself just queues a command. on_cancel therefore runs on
                    // the owner thread and can touch channel state without a lock.
                    enqueue([on_cancel, done]() mutable { on_cancel(done); });
                });
            }
            enqueue([start = std::move(start), done]() mutable { start(done); });
        };
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(R)>(std::move(init),
                                                                                   asio::use_awaitable);
}

// ---------------------------------------------------------------------------------------------

asio::awaitable<std::expected<void, Transport::ConnectError>> Transport::connect(
    ConnectTarget target, HostKeyCheck check, std::chrono::milliseconds timeout) {
    using R = std::expected<void, ConnectError>;
    // The TCP connect and the handshake share this one point in time, so a slow connect leaves
    // less for the handshake.
    auto deadline = Clock::now() + timeout;
    auto fired = std::make_shared<std::atomic<bool>>(false);
    auto ex = co_await asio::this_coro::executor;
    // The handshake runs in libssh's blocking mode; the watchdog bounds it by shutting the socket
    // down when the deadline passes, which makes the blocked call fail at once.
    auto watchdog = std::make_shared<asio::steady_timer>(ex, timeout);
    // Weak, so that a pending timer does not keep an abandoned transport alive.
    std::weak_ptr<Transport> weak = weak_from_this();
    watchdog->async_wait([weak, fired](std::error_code ec) {
        if (ec) return;
        fired->store(true);
        if (auto t = weak.lock()) {
            int f = t->fd_.load();
            if (f >= 0) ::shutdown(f, SHUT_RDWR);
        }
    });
    auto op1 = [this, target = std::move(target), check = std::move(check),
                                 deadline, fired](std::function<void(R)> done) mutable {
        auto* L = loop_.get();
        auto fail = [&](bool timed_out, std::string text) {
            done(std::unexpected(ConnectError{timed_out, std::move(text)}));
        };
        // A transport carries one session in its life; a new connection needs a new transport.
        if (L->s || L->dead) return fail(false, "transport already used");
        int fd = target.fd;
        // A target that brings its own descriptor, such as a stream carried by another session,
        // skips the TCP connect.
        if (fd < 0) {
            auto c = tcp_connect(target.host, target.port, deadline, fd_);
            if (!c) {
                if (c.error() == "timeout" || fired->load()) return fail(true, "timeout");
                return fail(false, c.error());
            }
            fd = *c;
        }
        // From here the loop owns the socket, and shutdown_all closes it even if the handshake
        // fails.
        L->fd = fd;
        fd_.store(fd);
        // If the watchdog fired before fd_ held this socket, it had nothing to shut down. Doing it
        // here keeps the blocking handshake from running past the deadline.
        if (fired->load()) ::shutdown(fd, SHUT_RDWR);
        L->s = ssh_new();
        if (!L->s) return fail(false, "could not create an SSH session");
        ssh_session s = L->s;
        // ssh_options_set takes a plain pointer and reads it as the type that the option defines.
        // The types of these locals are therefore part of the call: long for the timeout, unsigned
        // int for the port, 64 bits for the rekey bytes and 32 for the rekey time.
        int zero = 0, one = 1;
        bool no = false;
        // Rounded up to whole seconds: with about 7 s left this gives 8, and with nothing left 1.
        // So the watchdog, which is exact, normally ends the handshake before libssh's own timeout
        // does.
        long secs = std::max<long>(1, ms_until(deadline, Clock::now()) / 1000 + 1);
        ssh_options_set(s, SSH_OPTIONS_FD, &fd);
        ssh_options_set(s, SSH_OPTIONS_HOST, target.host.c_str());
        unsigned int port = target.port;
        ssh_options_set(s, SSH_OPTIONS_PORT, &port);
        ssh_options_set(s, SSH_OPTIONS_USER, target.username.c_str());
        // Hermetic: never read ~/.ssh/config, /etc/ssh/ssh_config or any known_hosts file; host
        // keys are decided by our own pins.
        ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
        ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
        ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
        // Nagle plus delayed ACK costs about 40 ms per request round trip on loopback.
        ssh_options_set(s, SSH_OPTIONS_NODELAY, &one);
        ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &secs);
        std::uint64_t rekey_bytes = REKEY_LIMIT_BYTES;
        std::uint32_t rekey_secs = REKEY_LIMIT_SECONDS;
        ssh_options_set(s, SSH_OPTIONS_REKEY_DATA, &rekey_bytes);
        ssh_options_set(s, SSH_OPTIONS_REKEY_TIME, &rekey_secs);
        ssh_options_set(s, SSH_OPTIONS_LOG_VERBOSITY, &zero);
        ssh_set_blocking(s, 1);
        // Set directly for sockets opened here. A descriptor that was handed in need not be a TCP
        // socket.
        if (target.fd < 0) {
            int nd = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nd, sizeof nd);
        }
        int rc = ssh_connect(s);
        if (rc != SSH_OK) {
            // A socket that the watchdog shut down looks to libssh like a lost connection, so the
            // cause is decided by the flag and the clock and not by its text.
            if (fired->load() || Clock::now() >= deadline) return fail(true, "timeout");
            return fail(false, L->lib_error());
        }
        ssh_key key = nullptr;
        if (ssh_get_server_publickey(s, &key) != SSH_OK || !key)
            return fail(false, "the server sent no host key");
        ServerHostKey server_key = describe_key(key);
        ssh_key_free(key);
        // An empty check counts as a yes, so a caller that pins host keys has to pass one. The
        // check runs on the owner thread, before authentication can send any secret.
        auto verdict = check ? check(target.host, target.port, server_key)
                             : std::expected<void, std::string>{};
        if (!verdict) {
            // The server is told before the session is marked dead. The verdict then becomes the
            // close reason, so later calls report why the key was refused.
            L->send_disconnect();
            L->die(verdict.error());
            return fail(false, verdict.error());
        }
        done({});
    };
    R result = co_await call<R>(std::move(op1));
    watchdog->cancel();
    co_return result;
}

asio::awaitable<std::expected<void, std::string>> Transport::with_session(
    std::function<std::expected<void, std::string>(ssh_session_struct*)> f) {
    using R = std::expected<void, std::string>;
    auto op2 = [this, f = std::move(f)](std::function<void(R)> done) {
        auto* L = loop_.get();
        // Works between connect and start_serving. Later the session is non-blocking, and a
        // blocking exchange on this thread would stop the channels.
        if (!L->s || L->dead || L->serving) return done(std::unexpected(std::string("not connected")));
        // The handshake left libssh with what remained of its own deadline; this step gets the
        // full time of one leg again.
        long secs = CONNECT_LEG_TIMEOUT_MS / 1000;
        ssh_options_set(L->s, SSH_OPTIONS_TIMEOUT, &secs);
        done(f(L->s));
    };
    co_return co_await call<R>(std::move(op2));
}

asio::awaitable<void> Transport::start_serving() {
    // To be called once authentication is complete. A call in any other state changes nothing, and
    // the awaiting caller is not told.
    auto op3 = [this](std::function<void(bool)> done) {
        auto* L = loop_.get();
        if (!L->s || L->dead || L->serving) return done(false);
        ssh_set_blocking(L->s, 0);
        L->ev = ssh_event_new();
        ssh_event_add_session(L->ev, L->s);
        ssh_set_counters(L->s, &L->tx, &L->rx);
        auto now = Clock::now();
        // The clocks start at this moment. With the default time point, the first liveness check
        // would find the inactivity limit long passed.
        L->last_rx = now;
        L->last_rx_packets = L->rx.in_packets;
        L->next_keepalive = now + std::chrono::milliseconds(KEEPALIVE_INTERVAL_MS);
        ssh_set_message_callback(L->s, &Loop::on_message, L);
        L->serving = true;
        done(true);
    };
    co_await call<bool>(std::move(op3));
}

asio::awaitable<std::expected<Channel, Transport::ConnectError>> Transport::open_session(
    Clock::time_point deadline) {
    using R = std::expected<Channel, ConnectError>;
    std::weak_ptr<Transport> weak = weak_from_this();
    auto op4 = [this, deadline, weak](std::function<void(R)> done) {
        auto* L = loop_.get();
        if (!L->serving || L->dead)
            return done(std::unexpected(ConnectError{false, L->dead ? L->dead_reason : "not connected"}));
        auto* cs = L->new_channel();
        if (!cs) return done(std::unexpected(ConnectError{false, L->lib_error()}));
        // The open is tried in this same command, which sends the request to the server. As a rule
        // it is not confirmed yet, and step_opens tries it again in each round until the answer or
        // the deadline comes.
        L->opens.push_back(Loop::PendingOpen{
            cs, [](ssh_channel ch) { return ssh_channel_open_session(ch); }, deadline,
            [this, weak, done](std::expected<ChannelState*, ConnectError> r) {
                if (!r) return done(std::unexpected(r.error()));
                Channel c;
                c.ref_ = std::make_shared<Channel::Ref>();
                c.ref_->transport = weak;
                c.ref_->raw = this;
                c.ref_->id = (*r)->id;
                done(std::move(c));
            }});
        L->step_opens();
    };
    co_return co_await call<R>(std::move(op4));
}

asio::awaitable<std::expected<Channel, Transport::ConnectError>> Transport::open_direct_tcpip(
    std::string host, std::uint16_t port, Clock::time_point deadline) {
    using R = std::expected<Channel, ConnectError>;
    std::weak_ptr<Transport> weak = weak_from_this();
    auto op5 = [this, host = std::move(host), port, deadline,
                                weak](std::function<void(R)> done) {
        auto* L = loop_.get();
        if (!L->serving || L->dead)
            return done(std::unexpected(ConnectError{false, L->dead ? L->dead_reason : "not connected"}));
        auto* cs = L->new_channel();
        if (!cs) return done(std::unexpected(ConnectError{false, L->lib_error()}));
        // The attempt is called repeatedly until the server answers, so it keeps its own copy of
        // the host name. The address and port 0 at its end fill the originator fields, which the
        // request has to carry.
        L->opens.push_back(Loop::PendingOpen{
            cs,
            [host, port](ssh_channel ch) {
                return ssh_channel_open_forward(ch, host.c_str(), port, "127.0.0.1", 0);
            },
            deadline,
            [this, weak, done](std::expected<ChannelState*, ConnectError> r) {
                if (!r) return done(std::unexpected(r.error()));
                Channel c;
                c.ref_ = std::make_shared<Channel::Ref>();
                c.ref_->transport = weak;
                c.ref_->raw = this;
                c.ref_->id = (*r)->id;
                done(std::move(c));
            }});
        L->step_opens();
    };
    co_return co_await call<R>(std::move(op5));
}


asio::awaitable<std::expected<void, std::string>> Transport::request_exec(Channel ch,
                                                                          std::string cmd) {
    using R = std::expected<void, std::string>;
    // Captures the id and not the Channel, so a queued command does not hold a handle that would
    // keep the channel from being released.
    auto op6 = [this, id = ch.id(), cmd = std::move(cmd)](std::function<void(R)> done) {
        auto* L = loop_.get();
        auto* cs = L->find(id);
        if (!cs || L->dead || cs->local_closed)
            return done(std::unexpected(L->dead ? L->dead_reason : std::string("channel closed")));
        // Success means that the request was sent or queued, not that the server agreed. A refusal
        // that comes later reaches the reader as request_failed.
        done(L->send_request(cs, [cmd](ssh_channel c) { return ssh_channel_request_exec(c, cmd.c_str()); }));
    };
    co_return co_await call<R>(std::move(op6));
}

asio::awaitable<std::expected<void, std::string>> Transport::request_subsystem(Channel ch,
                                                                               std::string name) {
    using R = std::expected<void, std::string>;
    auto op7 = [this, id = ch.id(), name = std::move(name)](std::function<void(R)> done) {
        auto* L = loop_.get();
        auto* cs = L->find(id);
        if (!cs || L->dead || cs->local_closed)
            return done(std::unexpected(L->dead ? L->dead_reason : std::string("channel closed")));
        // A late refusal follows request_refused: it reaches a raw sink as its end and a consumer
        // as a message.
        done(L->send_request(cs, [name](ssh_channel c) { return ssh_channel_request_subsystem(c, name.c_str()); }));
    };
    co_return co_await call<R>(std::move(op7));
}

asio::awaitable<std::expected<void, std::string>> Transport::request_pty_shell(Channel ch, std::string term,
                                                                               std::uint32_t cols,
                                                                               std::uint32_t rows) {
    using R = std::expected<void, std::string>;
    auto op = [this, id = ch.id(), term = std::move(term), cols, rows](std::function<void(R)> done) {
        auto* L = loop_.get();
        auto* cs = L->find(id);
        if (!cs || L->dead || cs->local_closed)
            return done(std::unexpected(L->dead ? L->dead_reason : std::string("channel closed")));
        // libssh's pty request carries no pixel size and a mode list of the end opcode alone.
        int c = static_cast<int>(cols), r = static_cast<int>(rows);
        // Example: the terminal request is sent and its reply is open, so it waits at the head of
        // the queue. The shell request then goes behind it, and both count as accepted here, while
        // a refusal of either one shows up in the reader's messages.
        auto pty = L->send_request(cs, [term, c, r](ssh_channel x) {
            return ssh_channel_request_pty_size(x, term.c_str(), c, r);
        });
        if (!pty) return done(pty);
        done(L->send_request(cs, [](ssh_channel x) { return ssh_channel_request_shell(x); }));
    };
    co_return co_await call<R>(std::move(op));
}

asio::awaitable<std::expected<void, std::string>> Transport::window_change(Channel ch, std::uint32_t cols,
                                                                           std::uint32_t rows) {
    using R = std::expected<void, std::string>;
    auto op = [this, id = ch.id(), cols, rows](std::function<void(R)> done) {
        auto* L = loop_.get();
        auto* cs = L->find(id);
        if (!cs || L->dead || cs->local_closed || cs->remote_closed)
            return done(std::unexpected(L->dead ? L->dead_reason : std::string("channel closed")));
        int c = static_cast<int>(cols), r = static_cast<int>(rows);
        // Takes its turn behind requests that still wait for a reply, so a resize during the start
        // of a shell does not disturb them.
        done(L->send_request(cs, [c, r](ssh_channel x) { return ssh_channel_change_pty_size(x, c, r); }));
    };
    co_return co_await call<R>(std::move(op));
}

asio::awaitable<NextResult> Transport::next(Channel ch, Clock::time_point deadline) {
    std::uint64_t id = ch.id();
    auto op8 = [this, id, deadline](std::function<void(NextResult)> done) {
            auto* L = loop_.get();
            auto* cs = L->find(id);
            if (!cs) return done(NextResult{NextResult::gone, {}});
            // A second reader is turned away instead of replacing the first, whose coroutine would
            // then never be answered.
            if (cs->waiter) return done(NextResult{NextResult::gone, {}});  // one reader at a time
            cs->waiter = std::move(done);
            cs->waiter_deadline = deadline;
            // Tried at once, so a queued message is answered without waiting for the next round.
            L->deliver(cs);
        };
    auto op9 = [this, id](std::function<void(NextResult)> done) {
            auto* cs = loop_->find(id);
            // Withdrawing the waiter keeps a later message in the queue for the next reader,
            // instead of handing it to a caller that has left.
            if (cs && cs->waiter) cs->waiter = nullptr;
            done(NextResult{NextResult::cancelled, {}});
        };
    co_return co_await call_cancellable<NextResult>(std::move(op8), std::move(op9));
}

void Transport::cancel_waits(Channel ch) {
    enqueue([this, id = ch.id()] {
        auto* cs = loop_->find(id);
        if (!cs) return;
        cs->cancelled = true;
        loop_->deliver(cs);
    });
}

asio::awaitable<std::expected<void, std::string>> Transport::write(Channel ch, std::string bytes) {
    using R = std::expected<void, std::string>;
    auto op10 = [this, id = ch.id(), bytes = std::move(bytes)](std::function<void(R)> done) {
        auto* L = loop_.get();
        auto* cs = L->find(id);
        if (!cs || L->dead || cs->local_closed || cs->remote_closed)
            return done(std::unexpected(L->dead ? L->dead_reason : std::string("channel closed")));
        // The mark of this write is the total after its own bytes. There is no limit on what can
        // be queued; callers keep it small by awaiting each write before the next.
        cs->out_total += bytes.size();
        cs->out.append(bytes);
        cs->write_waiters.emplace_back(cs->out_total, std::move(done));
        L->flush_out(cs);
    };
    co_return co_await call<R>(std::move(op10));
}

asio::awaitable<void> Transport::send_eof(Channel ch) {
    auto op11 = [this, id = ch.id()](std::function<void(bool)> done) {
        auto* L = loop_.get();
        if (auto* cs = L->find(id); cs && !L->dead) {
            // Answered at once. The EOF itself follows later if earlier writes are still waiting
            // for the window.
            cs->eof_wanted = true;
            L->flush_out(cs);
        }
        done(true);
    };
    co_await call<bool>(std::move(op11));
}

asio::awaitable<void> Transport::send_signal(Channel ch, std::string name) {
    auto op12 = [this, id = ch.id(), name = std::move(name)](std::function<void(bool)> done) {
        auto* L = loop_.get();
        // Signals are sent as best effort: a channel that is gone or a failed request is not
        // reported.
        if (auto* cs = L->find(id); cs && !L->dead && !cs->local_closed && !cs->remote_closed)
            (void)L->send_request(cs, [name](ssh_channel x) { return ssh_channel_request_send_signal(x, name.c_str()); });
        done(true);
    };
    co_await call<bool>(std::move(op12));
}

asio::awaitable<void> Transport::close(Channel ch) {
    auto op13 = [this, id = ch.id()](std::function<void(bool)> done) {
        auto* L = loop_.get();
        if (auto* cs = L->find(id); cs && !L->dead && !cs->local_closed) {
            // Unsent bytes are dropped and their writers fail. The state stays until the handle is
            // released, so messages that arrived before can still be read; after them the reader
            // is told that the channel is gone.
            cs->local_closed = true;
            if (ssh_channel_is_open(cs->ch)) ssh_channel_close(cs->ch);
            L->fail_writes(cs, "channel closed");
            L->deliver(cs);
        }
        done(true);
    };
    co_await call<bool>(std::move(op13));
}

namespace {
// Takes over the descriptor, which is closed when the pump or the channel ends. It has to be
// non-blocking, since a read or write that waits would stop the whole session.
void make_pump(Transport::Loop* L, ChannelState* cs, int fd,
               std::shared_ptr<Transport::PumpCounters> counters) {
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    cs->mode = ChannelState::pump;
    cs->fd = fd;
    cs->counters = std::move(counters);
    // Data that arrived before the pump existed sits in the consumer queue.
    for (auto& m : cs->inbound)
        if (m.kind == ChannelMsg::data && !m.is_stderr) cs->to_fd.append(m.bytes);
    // The queued events are dropped with the queue. An EOF or close among them is not lost,
    // because the callbacks also set the flags that service_pump reads.
    cs->inbound.clear();
    cs->inbound_bytes = 0;
    if (L->dead || cs->local_closed) L->finish_pump(cs);
}
}  // namespace

asio::awaitable<void> Transport::pump(Channel ch, int fd, std::shared_ptr<PumpCounters> counters) {
    std::uint64_t id = ch.id();
    // Completes when the pump has ended. The descriptor is taken over in each case: for an unknown
    // channel it is closed here, so the caller must not close it again.
    auto op14 = [this, id, fd, counters](std::function<void(bool)> done) {
            auto* L = loop_.get();
            auto* cs = L->find(id);
            if (!cs) {
                ::close(fd);
                return done(true);
            }
            make_pump(L, cs, fd, counters);
            if (cs->pump_finished) return done(true);
            cs->pump_waiters.push_back([done] { done(true); });
        };
    auto op15 = [this, id](std::function<void(bool)> done) {
            auto* L = loop_.get();
            // Cancelling ends the pump on both sides. finish_pump answers the waiting call first,
            // and the answer after it is ignored.
            if (auto* cs = L->find(id)) L->finish_pump(cs);
            done(false);
        };
    co_await call_cancellable<bool>(std::move(op14), std::move(op15));
}

void Transport::start_pump(Channel ch, int fd) {
    enqueue([this, id = ch.id(), fd] {
        auto* L = loop_.get();
        auto* cs = L->find(id);
        if (!cs) {
            ::close(fd);
            return;
        }
        // Set before make_pump, which can finish the pump at once on a dead session and frees the
        // state just when this flag is there.
        cs->loop_owned = true;
        make_pump(L, cs, fd, {});
    });
}

void Transport::attach_raw(Channel ch, RawSink sink) {
    enqueue([this, id = ch.id(), sink = std::move(sink)]() mutable {
        auto* L = loop_.get();
        auto* cs = L->find(id);
        if (!cs) {
            if (sink.on_end) sink.on_end("channel closed");
            return;
        }
        cs->mode = ChannelState::raw;
        cs->sink = std::move(sink);
        // Bytes that came before the sink was attached are handed over first, in their order of
        // arrival, and an end that has already happened is reported after them. The sink thus sees
        // the same sequence as if it had been there from the start.
        for (auto& m : cs->inbound)
            if (m.kind == ChannelMsg::data && !m.is_stderr && cs->sink.on_data)
                cs->sink.on_data(m.bytes.data(), m.bytes.size());
        cs->inbound.clear();
        cs->inbound_bytes = 0;
        if ((L->dead || cs->remote_closed || cs->local_closed) && cs->sink.on_end) {
            auto end = std::move(cs->sink.on_end);
            cs->sink.on_end = nullptr;
            end(L->dead ? L->dead_reason : "channel closed");
        }
    });
}

void Transport::send_raw(Channel ch, std::string bytes) {
    enqueue([this, id = ch.id(), bytes = std::move(bytes)] {
        auto* L = loop_.get();
        auto* cs = L->find(id);
        if (!cs || L->dead) return;
        // The caller gets no answer. The bytes join the same buffer that write() uses, so the two
        // keep their order, and a lost channel shows through the sink's on_end.
        cs->out.append(bytes);
        cs->out_total += bytes.size();
        L->flush_out(cs);
    });
}

void Transport::set_forwarded_tcpip_handler(ForwardedTcpipHandler handler) {
    // Set on the owner thread, where on_message reads it. It applies to channels that the server
    // opens after this command has run.
    enqueue([this, handler = std::move(handler)]() mutable { loop_->forwarded_handler = std::move(handler); });
}

asio::awaitable<std::expected<std::uint16_t, std::string>> Transport::listen_forward(
    std::string address, std::uint16_t port, std::chrono::milliseconds timeout) {
    using R = std::expected<std::uint16_t, std::string>;
    auto op = [this, address = std::move(address), port](std::function<void(R)> done) {
        auto* L = loop_.get();
        if (!L->serving || L->dead)
            return done(std::unexpected(L->dead ? L->dead_reason : std::string("not connected")));
        // libssh writes the bound port when the answer arrives, which can be after the caller's
        // timeout. The shared owner keeps that place valid for as long as the request stays in the
        // queue.
        auto bound = std::make_shared<int>(0);
        L->globals.push_back(Loop::GlobalRequest{
            [L, address, port, bound] { return ssh_channel_listen_forward(L->s, address.c_str(), port, bound.get()); },
            [L, port, bound, done](int rc) {
                if (rc != SSH_OK) return done(std::unexpected(L->dead ? L->dead_reason : L->lib_error()));
                // With port 0 the server picks one and reports it: a request for 0 may answer
                // 40123, while a request for 8080 answers 8080.
                done(static_cast<std::uint16_t>(port != 0 ? port : *bound));
            }});
        L->step_globals();
    };
    co_return co_await call<R>(std::move(op), timeout,
                               R(std::unexpected(std::string("the server did not answer the forward request"))));
}

asio::awaitable<void> Transport::cancel_forward(std::string address, std::uint16_t port,
                                                std::chrono::milliseconds timeout) {
    auto op = [this, address = std::move(address), port](std::function<void(bool)> done) {
        auto* L = loop_.get();
        // Without a live session there is no forward left at the server, so this counts as done. A
        // timeout is no error to the caller either.
        if (!L->serving || L->dead) return done(true);
        L->globals.push_back(Loop::GlobalRequest{
            [L, address, port] { return ssh_channel_cancel_forward(L->s, address.c_str(), port); },
            [done](int) { done(true); }});
        L->step_globals();
    };
    co_await call<bool>(std::move(op), timeout, false);
}

asio::awaitable<void> Transport::disconnect(std::string description,
                                            std::chrono::milliseconds timeout) {
    // The carried streams get at most half of the time, so that enough is left for this session's
    // own message and its drain. A timeout of 5 s gives them 1.5 s, and one of 2 s gives them 1 s.
    auto carriers = std::min<std::chrono::milliseconds>(timeout / 2, std::chrono::milliseconds(CARRIER_DRAIN_MS));
    auto op16 = [this, description = std::move(description), carriers](std::function<void(bool)> done) {
        auto* L = loop_.get();
        if (!L->s || L->dead || L->leaving) return done(true);
        if (!L->serving) {
            // Still in the handshake or authentication (a hop that failed there).
            L->finish_disconnect(description);
            return done(true);
        }
        // The callback moves into leaving and is answered by step_disconnect or die(). Without
        // carried streams the call below disconnects at once; otherwise each round checks again
        // until they are done or their time is up.
        L->leaving = Loop::Leaving{description, Clock::now() + carriers, std::move(done)};
        L->step_disconnect();
    };
    co_await call<bool>(std::move(op16), timeout, false);
    if (!closed_.load()) {
        // The owner did not get to it in time (stuck in a blocking call): cut the socket.
        int f = fd_.load();
        if (f >= 0) ::shutdown(f, SHUT_RDWR);
    }
}

}  // namespace nrv::ssh
