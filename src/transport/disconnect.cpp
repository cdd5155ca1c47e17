// The orderly disconnect: the carried jump-hop streams drain first, then the disconnect message
// goes out and the socket is closed so that the server sees an orderly end.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "transport/loop.hpp"
#include "transport/owner_call.hpp"

namespace nrv::transport {

namespace {
// Disconnect: how long pending output may take to leave, how long the server gets to close its
// side after the message, and how long carried jump-hop streams get to drain first.
constexpr int DISCONNECT_FLUSH_MS = 1000;
constexpr int DISCONNECT_DRAIN_MS = 1000;
constexpr int CARRIER_DRAIN_MS = 1500;
constexpr int DISCONNECT_POLL_MS = 100;
}  // namespace

// A carried stream is done once the server has closed its channel: the server at the far
// end has read the carried transport's last message and hung up. Ending this session
// earlier would make the server in between drop what it had not yet passed on.
bool Transport::Loop::carrying() const {
    for (auto& [id, cs] : channels)
        if (cs->mode == ChannelState::pump && cs->loop_owned && !cs->pump_finished) return true;
    return false;
}

void Transport::Loop::step_disconnect() {
    if (!leaving) return;
    if (!dead && carrying() && Clock::now() < leaving->carriers_deadline) return;
    auto l = std::move(*leaving);
    leaving.reset();
    if (!dead) finish_disconnect(l.description);
    l.done(true);
}

void Transport::Loop::end_leaving() {
    if (!leaving) return;
    auto l = std::move(*leaving);
    leaving.reset();
    l.done(true);
}

// Sends the disconnect message and ends the session so that the peer sees an orderly close:
// closing a socket with unread bytes in it makes the kernel answer with a reset, which can
// destroy the message before the server has read it. So the write side is shut down and the
// socket read until the server closes its side (it does so on the message), within a bound.
void Transport::Loop::finish_disconnect(const std::string& description) {
    // ssh_disconnect frees every channel of the session: release ours first so that no
    // pointer of ours outlives it.
    release_all_channels();
    ssh_session_set_disconnect_message(s, description.c_str());
    send_disconnect();
    die("disconnected");
}

void Transport::Loop::send_disconnect() {
    long secs = 1;
    ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &secs);
    ssh_set_blocking(s, 1);
    // What libssh still holds goes out first; the message itself is small enough for the
    // socket buffer. ssh_disconnect leaves the library's copy of the socket open (see
    // give_library_copy), and ours stays open for the orderly close below.
    ssh_blocking_flush(s, DISCONNECT_FLUSH_MS);
    note_writable();
    ssh_disconnect(s);
    close_gracefully();
}

// libssh writes to an event-driven socket only after its poll has seen the socket writable
// since the last write, and ssh_disconnect drops what it could not write at once. So one
// poll goes first (it returns at once: the socket is writable unless the peer stalls).
void Transport::Loop::note_writable() {
    if (ev) ssh_event_dopoll(ev, DISCONNECT_POLL_MS);
}

void Transport::Loop::close_gracefully() {
    if (fd < 0) return;
    ::shutdown(fd, SHUT_WR);
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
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

asio::awaitable<void> Transport::disconnect(std::string description,
                                            std::chrono::milliseconds timeout) {
    auto carriers = std::min<std::chrono::milliseconds>(
        timeout / 2, std::chrono::milliseconds(CARRIER_DRAIN_MS));
    auto begin_leaving = [this, description = std::move(description),
                          carriers](std::function<void(bool)> done) {
        auto* L = loop_.get();
        if (!L->s || L->dead || L->leaving) return done(true);
        if (!L->serving) {
            // Still in the handshake or authentication (a hop that failed there).
            L->finish_disconnect(description);
            return done(true);
        }
        L->leaving = Loop::Leaving{description, Clock::now() + carriers, std::move(done)};
        L->step_disconnect();
    };
    co_await owner_call<bool>(*this, std::move(begin_leaving), timeout, false);
    // The owner did not get to it in time (stuck in a blocking call): cut the socket.
    if (!closed_.load()) socket_.cut();
}

}  // namespace nrv::transport
