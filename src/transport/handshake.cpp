// Bringing a transport up: TCP (or the given stream), the SSH handshake and the host-key check
// in libssh's blocking mode, authentication through with_session, then the switch to serving.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <libssh/server.h>

#include "core/encoding.hpp"
#include "core/fs.hpp"
#include "transport/loop.hpp"
#include "transport/owner_call.hpp"
#include "transport/tcp_connect.hpp"

namespace nrv::transport {

namespace {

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
    auto digest = core::sha256(out.blob);
    out.fingerprint =
        "SHA256:" +
        core::base64_encode(
            std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()), false);
    return out;
}

}  // namespace

// libssh 0.10 closes the socket it was given (SSH_OPTIONS_FD) by itself when it sees the
// connection fail (a read or write error, the end of the stream), inside whichever call saw it,
// and in ssh_free; ssh_disconnect only forgets it, open. Afterwards nothing tells which of these
// happened. Were the library given our number, a cut, poll or close of ours could reach it after
// the library freed it, when it may already be a bridge client's connection or the next
// session's socket. So the library gets a copy of its own, and our number stays ours until
// shutdown_all closes it, once.
bool Transport::Loop::give_library_copy() {
    lib_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (lib_fd < 0) return false;
    ssh_options_set(s, SSH_OPTIONS_FD, &lib_fd);
    read_ahead.attach(lib_fd);
    return true;
}

// After ssh_free: the copy is still open exactly when its number still names our socket (our
// own descriptor keeps that socket alive, so no other socket can be it). Then the library left
// it to us; else it closed it, and the number is not ours to touch.
void Transport::Loop::close_library_copy() {
    read_ahead.detach();
    if (lib_fd < 0) return;
    struct stat ours;
    struct stat copy;
    if (fd >= 0 && ::fstat(fd, &ours) == 0 && ::fstat(lib_fd, &copy) == 0 &&
        ours.st_dev == copy.st_dev && ours.st_ino == copy.st_ino)
        ::close(lib_fd);
    lib_fd = -1;
}

asio::awaitable<std::expected<void, Transport::ConnectError>> Transport::connect(
    ConnectTarget target, HostKeyCheck check, std::chrono::milliseconds timeout) {
    using R = std::expected<void, ConnectError>;
    auto deadline = Clock::now() + timeout;
    auto fired = std::make_shared<std::atomic<bool>>(false);
    auto ex = co_await asio::this_coro::executor;
    // The handshake runs in libssh's blocking mode; the watchdog bounds it by shutting the socket
    // down when the deadline passes, which makes the blocked call fail at once.
    auto watchdog = std::make_shared<asio::steady_timer>(ex, timeout);
    std::weak_ptr<Transport> weak = weak_from_this();
    watchdog->async_wait([weak, fired](std::error_code ec) {
        if (ec) return;
        fired->store(true);
        if (auto t = weak.lock()) t->socket_.cut();
    });
    auto handshake = [this, target = std::move(target), check = std::move(check), deadline,
                      fired](std::function<void(R)> done) mutable {
        auto* L = loop_.get();
        auto fail = [&](bool timed_out, std::string text) {
            done(std::unexpected(ConnectError{timed_out, std::move(text)}));
        };
        if (L->s || L->dead) {
            // A given stream is ours from the call on, refused or not.
            if (target.fd >= 0) ::close(target.fd);
            return fail(false, "transport already used");
        }
        int fd = target.fd;
        if (fd < 0) {
            auto c = tcp_connect(target.host, target.port, deadline, socket_);
            if (!c) {
                if (c.error() == "timeout" || fired->load()) return fail(true, "timeout");
                return fail(false, c.error());
            }
            fd = *c;
        }
        L->fd = fd;
        socket_.publish(fd);
        if (fired->load()) ::shutdown(fd, SHUT_RDWR);
        L->s = ssh_new();
        if (!L->s) return fail(false, "could not create an SSH session");
        ssh_session s = L->s;
        if (!L->give_library_copy()) return fail(false, core::os_error_text(errno));
        int zero = 0, one = 1;
        bool no = false;
        long secs = std::max<long>(1, ms_until(deadline, Clock::now()) / 1000 + 1);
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
        if (target.fd < 0) {
            int nd = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nd, sizeof nd);
        }
        int rc = ssh_connect(s);
        if (rc != SSH_OK) {
            if (fired->load() || Clock::now() >= deadline) return fail(true, "timeout");
            return fail(false, L->lib_error());
        }
        ssh_key key = nullptr;
        if (ssh_get_server_publickey(s, &key) != SSH_OK || !key)
            return fail(false, "the server sent no host key");
        ServerHostKey server_key = describe_key(key);
        ssh_key_free(key);
        auto verdict = check ? check(target.host, target.port, server_key)
                             : std::expected<void, std::string>{};
        if (!verdict) {
            L->send_disconnect();
            L->die(verdict.error());
            return fail(false, verdict.error());
        }
        done({});
    };
    R result = co_await owner_call<R>(*this, std::move(handshake));
    watchdog->cancel();
    co_return result;
}

asio::awaitable<std::expected<void, std::string>> Transport::with_session(
    std::function<std::expected<void, std::string>(ssh_session_struct*)> f) {
    using R = std::expected<void, std::string>;
    auto use_blocking_session = [this, f = std::move(f)](std::function<void(R)> done) {
        auto* L = loop_.get();
        if (!L->s || L->dead || L->serving)
            return done(std::unexpected(std::string("not connected")));
        long secs = CONNECT_LEG_TIMEOUT_MS / 1000;
        ssh_options_set(L->s, SSH_OPTIONS_TIMEOUT, &secs);
        done(f(L->s));
    };
    co_return co_await owner_call<R>(*this, std::move(use_blocking_session));
}

asio::awaitable<void> Transport::start_serving() {
    auto begin_serving = [this](std::function<void(bool)> done) {
        auto* L = loop_.get();
        if (!L->s || L->dead || L->serving) return done(false);
        ssh_set_blocking(L->s, 0);
        L->ev = ssh_event_new();
        ssh_event_add_session(L->ev, L->s);
        ssh_set_counters(L->s, &L->tx, &L->rx);
        auto now = Clock::now();
        L->last_rx = now;
        L->last_rx_packets = L->rx.in_packets;
        L->next_keepalive = now + std::chrono::milliseconds(KEEPALIVE_INTERVAL_MS);
        ssh_set_message_callback(L->s, &Loop::on_message, L);
        L->serving = true;
        done(true);
    };
    co_await owner_call<bool>(*this, std::move(begin_serving));
}

}  // namespace nrv::transport
