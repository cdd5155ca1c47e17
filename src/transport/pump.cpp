// The socket pump: a channel's bytes carried both ways to a local socket on the owner thread
// (a tunnel's accepted connection, or the socketpair a jump hop's next transport runs on).
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "transport/loop.hpp"
#include "transport/owner_call.hpp"

namespace nrv::transport {

// Carries bytes between a libssh channel and a local socket, using one bounded buffer towards the
// socket and one leftover queue towards the channel. make_pump switches a channel into pump mode;
// after that service_pump moves data both ways on each turn of the owner loop, while pump_take
// accepts arriving channel data. Every ending goes through finish_pump, which closes the socket
// and answers the waiters. Transport::pump waits for that end, start_pump does not.
void Transport::Loop::make_pump(ChannelState* cs, int fd,
                                std::shared_ptr<Transport::PumpCounters> counters) {
    // The owner thread serves every channel, so a send or recv that blocked here would hold up all
    // of them.
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    cs->mode = ChannelState::pump;
    cs->fd = fd;
    cs->counters = std::move(counters);
    // Data that arrived before the pump existed sits in the consumer queue; it was read from the
    // channel all the same, so it counts.
    cs->inbound.drain_stdout([cs](const std::string& bytes) {
        cs->to_fd.append(bytes);
        if (cs->counters) cs->counters->from_remote += bytes.size();
    });
    // On a dead transport or a locally closed channel the pump ends at once, which also closes the
    // fd it was given.
    if (dead || cs->local_closed) finish_pump(cs);
}

std::size_t Transport::Loop::pump_take(ChannelState* cs, const char* p, std::size_t n) {
    std::size_t take = std::min(pump_room(cs->to_fd.size()), n);
    cs->to_fd.append(p, take);
    if (cs->counters) cs->counters->from_remote += take;
    // With room for 1000 bytes and 1500 offered, 1000 are taken and the stall mark makes
    // service_pump read the other 500 later.
    if (take < n) cs->inbound.set_stalled();
    flush_to_fd(cs);
    return take;
}

void Transport::Loop::flush_to_fd(ChannelState* cs) {
    while (!cs->to_fd.empty() && cs->fd >= 0) {
        ssize_t n = ::send(cs->fd, cs->to_fd.data(), cs->to_fd.size(), MSG_NOSIGNAL);
        if (n > 0) {
            cs->to_fd.erase(0, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // The unsent rest stays in to_fd; serve_once asks for POLLOUT while it is not empty.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        // The local side is gone: nothing more can be delivered.
        cs->to_fd.clear();
        finish_pump(cs);
        return;
    }
}

void Transport::Loop::finish_pump(ChannelState* cs) {
    // Several paths can end the same pump, so only the first call closes anything or runs the
    // waiters.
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
    // Otherwise the state stays until release_channel finds the pump finished and frees it.
    if (cs->loop_owned || cs->released) free_channel(cs);
}

void Transport::Loop::service_pump(ChannelState* cs) {
    if (cs->pump_finished) return;
    // channel -> fd: bytes libssh still holds once our buffer has room again
    flush_to_fd(cs);
    if (cs->pump_finished) return;
    if (cs->inbound.stalled() && pump_room(cs->to_fd.size()) > 0) {
        char buf[READ_CHUNK_BYTES];
        std::size_t room = std::min(sizeof buf, pump_room(cs->to_fd.size()));
        int n = ssh_channel_read_nonblocking(cs->ch, buf, static_cast<uint32_t>(room), 0);
        if (n > 0) {
            cs->to_fd.append(buf, static_cast<std::size_t>(n));
            if (cs->counters) cs->counters->from_remote += static_cast<std::uint64_t>(n);
        }
        // The stall mark stays while libssh holds more, which keeps the loop's wait short and
        // brings the next turn back here.
        if (n <= 0 || ssh_channel_poll(cs->ch, 0) <= 0) cs->inbound.clear_stall();
        flush_to_fd(cs);
        if (cs->pump_finished) return;
    }
    // fd -> channel, as far as the peer's window allows
    while (!cs->fd_read_eof && cs->out.empty() && !cs->local_closed && cs->fd >= 0) {
        uint32_t window = ssh_channel_window_size(cs->ch);
        if (window == 0) break;
        char buf[READ_CHUNK_BYTES];
        // Reading no more than the window keeps the channel write from waiting for the peer to
        // open it.
        std::size_t want = std::min<std::size_t>(sizeof buf, window);
        ssize_t n = ::recv(cs->fd, buf, want, 0);
        if (n > 0) {
            int w = ssh_channel_write(cs->ch, buf, static_cast<uint32_t>(n));
            if (w < 0) {
                finish_pump(cs);
                return;
            }
            // If 4000 of 4096 bytes are written, 96 wait in out, and the loop reads no more until
            // they are gone, which keeps the order.
            if (w < n) cs->out.append(std::string_view(buf + w, static_cast<std::size_t>(n - w)));
            if (cs->counters) cs->counters->to_remote += static_cast<std::uint64_t>(n);
            // A short read means the socket is drained for now, so another recv is spared.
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
    bool delivered = cs->to_fd.empty() && !cs->inbound.stalled();
    // Only the write side is shut: the local program sees the end but can still send its remaining
    // bytes.
    if ((cs->remote_eof || cs->remote_closed) && delivered && !cs->fd_write_shut && cs->fd >= 0) {
        ::shutdown(cs->fd, SHUT_WR);
        cs->fd_write_shut = true;
    }
    bool remote_done = (cs->remote_eof || cs->remote_closed) && delivered;
    bool local_done = cs->fd_read_eof && cs->out.empty();
    // A remote close ends the pump once its data is delivered; a mere EOF also waits for the local
    // side to finish.
    if (cs->remote_closed && delivered)
        finish_pump(cs);
    else if (remote_done && local_done)
        finish_pump(cs);
}

asio::awaitable<void> Transport::pump(Channel ch, int fd, std::shared_ptr<PumpCounters> counters) {
    std::uint64_t id = ch.id();
    auto start_pumping = [this, id, fd, counters](std::function<void(bool)> done) {
        auto* cs = loop_->find(id);
        if (!cs) {
            ::close(fd);
            return done(true);
        }
        loop_->make_pump(cs, fd, counters);
        // A pump that ended inside make_pump has already run its waiters, so one added now would
        // never be called.
        if (cs->pump_finished) return done(true);
        cs->pump_waiters.push_back([done] { done(true); });
    };
    auto stop_pumping = [this, id](std::function<void(bool)> done) {
        if (auto* cs = loop_->find(id)) loop_->finish_pump(cs);
        done(false);
    };
    co_await owner_call_cancellable<bool>(*this, std::move(start_pumping), std::move(stop_pumping));
}

void Transport::start_pump(Channel ch, int fd) {
    // The start is queued before ch goes away, so a release caused by the last handle finds the
    // pump running and leaves its end to it.
    enqueue([this, id = ch.id(), fd] {
        auto* cs = loop_->find(id);
        if (!cs) {
            ::close(fd);
            return;
        }
        // Set before make_pump, which may finish the pump at once and then needs this mark to free
        // the channel.
        cs->loop_owned = true;
        loop_->make_pump(cs, fd, {});
    });
}

}  // namespace nrv::transport
