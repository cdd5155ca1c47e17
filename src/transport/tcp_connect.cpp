#include "transport/tcp_connect.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "core/fs.hpp"
#include "transport/deadline.hpp"

namespace nrv::transport {

namespace {

struct AddrinfoDeleter {
    void operator()(addrinfo* p) const {
        if (p) ::freeaddrinfo(p);
    }
};
using AddrinfoPtr = std::unique_ptr<addrinfo, AddrinfoDeleter>;

// One lookup, shared by the thread that runs it and the caller that may stop waiting for it.
struct Lookup {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    int rc = 0;
    AddrinfoPtr result;
};

// getaddrinfo has no time limit of its own (a resolver that does not answer holds it for as long
// as its configuration says), so it runs on a thread of its own and the connect waits for it
// only until its deadline; a lookup still running then finishes on its own and is dropped. It is
// asked once, for every address family.
std::expected<AddrinfoPtr, std::string> resolve_within(const std::string& host, std::uint16_t port,
                                                       Clock::time_point deadline) {
    auto lookup = std::make_shared<Lookup>();
    std::thread([lookup, host, service = std::to_string(port)] {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
        std::lock_guard lk(lookup->mu);
        lookup->rc = rc;
        lookup->result.reset(rc == 0 ? res : nullptr);
        lookup->done = true;
        lookup->cv.notify_all();
    }).detach();
    std::unique_lock lk(lookup->mu);
    if (!lookup->cv.wait_until(lk, deadline, [&] { return lookup->done; }))
        return std::unexpected(std::string("timeout"));
    if (lookup->rc != 0)
        return std::unexpected(std::string("Failed to resolve hostname ") + host + " (" +
                               gai_strerror(lookup->rc) + ")");
    return std::move(lookup->result);
}

}  // namespace

std::expected<int, std::string> tcp_connect(const std::string& host, std::uint16_t port,
                                            Clock::time_point deadline, SocketCut& published) {
    auto resolved = resolve_within(host, port, deadline);
    if (!resolved) return std::unexpected(resolved.error());
    addrinfo* res = resolved->get();
    std::string last = "Connection failed";
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                          ai->ai_protocol);
        if (fd < 0) {
            last = core::os_error_text(errno);
            continue;
        }
        published.publish(fd);
        int r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
        if (r < 0 && errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            for (;;) {
                int left = ms_until(deadline, Clock::now());
                if (left <= 0) {
                    published.withdraw();
                    ::close(fd);
                    return std::unexpected(std::string("timeout"));
                }
                int pr = ::poll(&p, 1, left);
                if (pr < 0 && errno == EINTR) continue;
                break;
            }
            int err = 0;
            socklen_t len = sizeof err;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) err = errno;
            if (err == 0 && !(p.revents & POLLOUT)) err = ECONNABORTED;
            r = err == 0 ? 0 : -1;
            errno = err;
        }
        if (r == 0) {
            int flags = ::fcntl(fd, F_GETFL);
            ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
            return fd;
        }
        last = core::os_error_text(errno);
        published.withdraw();
        ::close(fd);
    }
    return std::unexpected(last);
}

}  // namespace nrv::transport
