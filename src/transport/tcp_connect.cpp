#include "transport/tcp_connect.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "core/fs.hpp"
#include "transport/deadline.hpp"

namespace nrv::transport {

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
    if (rc != 0) {
        hints.ai_flags = 0;
        rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    }
    if (rc != 0) return std::unexpected(std::string("Failed to resolve hostname ") + host + " (" +
                                        gai_strerror(rc) + ")");
    std::string last = "Connection failed";
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                          ai->ai_protocol);
        if (fd < 0) {
            last = core::os_error_text(errno);
            continue;
        }
        published.store(fd);
        int r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
        if (r < 0 && errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            for (;;) {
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
            if (err == 0 && !(p.revents & POLLOUT)) err = ECONNABORTED;
            r = err == 0 ? 0 : -1;
            errno = err;
        }
        if (r == 0) {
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

}  // namespace nrv::transport
