#pragma once
// The session socket as threads other than its owner see it: they may cut it (shut it down, so
// that a call blocked on it fails at once), never close it. The owner withdraws the number
// under the same lock before it closes it, so a cut never reaches a number that has been
// closed and handed to someone else since.
#include <sys/socket.h>

#include <mutex>

namespace nrv::transport {

class SocketCut {
public:
    void publish(int fd) {
        std::lock_guard lk(mu_);
        fd_ = fd;
    }
    // Called by the owner before it closes the socket.
    void withdraw() { publish(-1); }
    void cut() const {
        std::lock_guard lk(mu_);
        if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    }
    int get() const {
        std::lock_guard lk(mu_);
        return fd_;
    }

private:
    mutable std::mutex mu_;
    int fd_ = -1;
};

}  // namespace nrv::transport
