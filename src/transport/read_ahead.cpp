// The functions libssh's archive calls instead of recv and poll (see read_ahead.hpp), so that
// its reads of a session socket on its owner thread go through that thread's ReadAhead. Nothing
// else calls them: the rest of the process has the C library's recv and poll, and so have these
// for everything that is not an attached socket.
#include "transport/read_ahead.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace nrv::transport {

namespace {

thread_local ReadAhead* attached = nullptr;

// poll with bytes of `ra` waiting: its socket is readable now. The socket's other events are
// left for the poll after the buffer is empty, at most a buffer's worth of the library's reads
// later: the library asks whether it may write in nearly every poll, and answering that from
// the kernel would cost a system call per 4 KiB again. That only delays a write, and never
// makes one block. Other descriptors are asked without waiting.
int poll_with_bytes(const ReadAhead& ra, pollfd* fds, nfds_t n) {
    bool others = false;
    for (nfds_t i = 0; i < n; ++i) others = others || fds[i].fd != ra.fd();
    if (others) {
        if (int r = ::poll(fds, n, 0); r < 0) return r;
    }
    int ready = 0;
    for (nfds_t i = 0; i < n; ++i) {
        if (fds[i].fd == ra.fd())
            fds[i].revents =
                static_cast<short>((others ? fds[i].revents : 0) | (fds[i].events & POLLIN));
        if (fds[i].revents) ++ready;
    }
    return ready;
}

}  // namespace

void ReadAhead::attach(int fd) {
    if (!buf_) buf_.reset(new char[BUFFER_BYTES]);
    fd_ = fd;
    begin_ = end_ = 0;
    attached = this;
}

void ReadAhead::detach() {
    if (attached == this) attached = nullptr;
    fd_ = -1;
    begin_ = end_ = 0;
    buf_.reset();
}

bool ReadAhead::library_reads_on() {
    const bool took = takes_ != takes_seen_;
    takes_seen_ = takes_;
    return took && holds_bytes();
}

ReadAhead* ReadAhead::current() {
    return attached;
}

long ReadAhead::take(void* buf, std::size_t n) {
    if (n == 0) return 0;
    ++takes_;
    if (begin_ == end_) {
        ssize_t got = ::recv(fd_, buf_.get(), BUFFER_BYTES, 0);
        if (got <= 0) return got;
        begin_ = 0;
        end_ = static_cast<std::size_t>(got);
    }
    std::size_t k = std::min(n, end_ - begin_);
    std::memcpy(buf, buf_.get() + begin_, k);
    begin_ += k;
    return static_cast<long>(k);
}

}  // namespace nrv::transport

using nrv::transport::ReadAhead;

// The library reads an attached socket always without flags.
extern "C" ssize_t nrv_read_ahead_recv(int fd, void* buf, size_t n, int flags) {
    ReadAhead* ra = ReadAhead::current();
    if (ra && flags == 0 && fd >= 0 && fd == ra->fd()) return ra->take(buf, n);
    return ::recv(fd, buf, n, flags);
}

extern "C" int nrv_read_ahead_poll(struct pollfd* fds, nfds_t n, int timeout) {
    ReadAhead* ra = ReadAhead::current();
    if (ra && ra->holds_bytes())
        for (nfds_t i = 0; i < n; ++i)
            if (fds[i].fd == ra->fd() && (fds[i].events & POLLIN))
                return nrv::transport::poll_with_bytes(*ra, fds, n);
    return ::poll(fds, n, timeout);
}
