/*
 * Plays the bridge's side of a conversation over loopback TCP, following scripts of steps. The
 * constructor opens the listener, writes the descriptor and token file a client looks for, and
 * starts a thread that accepts connections; the n-th connection runs the n-th script, either in
 * turn or on a thread of its own. One mutex guards the received lines, counters, open gates and
 * live sockets, and one condition variable announces changes to gates, finished scripts and
 * stopping. The destructor sets the stop flag, wakes whatever is blocked and joins the threads.
 */
#include "fake_bridge.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "core/encoding.hpp"

namespace fs = std::filesystem;

namespace nrv::testing {

BridgeStep send(std::string bytes) {
    return {BridgeStep::Kind::send, std::move(bytes)};
}
// Adds the newline that ends a message, so `line` should not bring one.
BridgeStep send_line(std::string line) {
    return {BridgeStep::Kind::send, std::move(line) + "\n"};
}
BridgeStep read_line() {
    return {BridgeStep::Kind::read_line, {}};
}
// The gate's name travels in the step's text field, which holds the bytes for a send step.
BridgeStep wait_gate(std::string name) {
    return {BridgeStep::Kind::wait_gate, std::move(name)};
}
BridgeStep read_to_end() {
    return {BridgeStep::Kind::read_to_end, {}};
}
BridgeStep close_connection() {
    return {BridgeStep::Kind::close, {}};
}
BridgeStep reset_connection() {
    return {BridgeStep::Kind::reset, {}};
}

std::string hello_line(int protocol, const std::string& transport) {
    return R"({"id":"","event":"hello","protocol":)" + std::to_string(protocol) +
           R"(,"app":"norvane","transport":")" + transport + R"("})";
}

// Both arguments are pasted in unescaped, so the second must be ready JSON members without the
// braces. For id 7 and `"event":"x"` the result is {"id":"7","event":"x"}.
std::string event_line(const std::string& id, const std::string& event_and_members) {
    return R"({"id":")" + id + R"(",)" + event_and_members + "}";
}

// Base64 lets arbitrary bytes, newlines and quotes included, travel inside a one-line JSON string.
std::string stdout_line(const std::string& id, const std::string& bytes) {
    return event_line(id, R"("event":"stdout","data":")" + core::base64_encode(bytes) + "\"");
}

std::string stderr_line(const std::string& id, const std::string& bytes) {
    return event_line(id, R"("event":"stderr","data":")" + core::base64_encode(bytes) + "\"");
}

// `members` must not be empty, because a comma is written in front of it.
std::string exit_line(const std::string& id, const std::string& members) {
    return event_line(id, R"("event":"exit",)" + members);
}

FakeBridge::FakeBridge(std::vector<BridgeScript> scripts, Serving serving)
    : FakeBridge(std::move(scripts), serving, ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}

FakeBridge::FakeBridge(std::vector<BridgeScript> scripts, const OtherUser& listener_owner)
    : FakeBridge(std::move(scripts), Serving::in_turn,
                 socket_as(listener_owner, AF_INET, SOCK_STREAM)) {}

// Both public constructors end here. The socket listens before the descriptor is written, so a
// client that finds the file can connect at once and waits in the backlog until it is accepted.
FakeBridge::FakeBridge(std::vector<BridgeScript> scripts, Serving serving, int listener)
    : listener_(listener), scripts_(std::move(scripts)), serving_(serving) {
    if (listener_ < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
    // The port stays 0, so the system picks a free one and several bridges can run side by side.
    // getsockname below finds out which it was.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_, 16) != 0)
        throw std::runtime_error("bind/listen: " + std::string(std::strerror(errno)));
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);

    fs::create_directories(data_dir() / "agent");
    std::ofstream(descriptor()) << "{\n  \"transport\": \"tcp\",\n  \"address\": \"" << address()
                                << "\",\n  \"protocol\": 1,\n  \"pid\": " << ::getpid()
                                << ",\n  \"tokenFile\": \"token\"\n}";
    std::ofstream(data_dir() / "agent" / "token") << FAKE_TOKEN;
    // Comes last because serve() uses the members set up above, and because an exception thrown
    // with the thread already running would end the process.
    thread_ = std::thread([this] { serve(); });
}

FakeBridge::~FakeBridge() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
        // Wakes a recv that is blocked in a script. Sockets are removed from the set and closed
        // under this same mutex, so a number found here has not been closed and reused.
        for (int fd : live_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    cv_.notify_all();
    ::shutdown(listener_, SHUT_RDWR);
    // The accepting thread is joined first: it is the one that adds to conversations_, so the list
    // no longer changes when the loop below walks it.
    thread_.join();
    for (auto& t : conversations_) t.join();
    ::close(listener_);
}

std::string FakeBridge::address() const {
    return "127.0.0.1:" + std::to_string(port_);
}

// An opened gate is remembered, so it may be opened before the script gets to it, and one call
// releases each conversation waiting for that name.
void FakeBridge::open_gate(const std::string& name) {
    {
        std::lock_guard lock(mu_);
        open_gates_.insert(name);
    }
    cv_.notify_all();
}

// Returns false if the limit runs out first, and true at once if there are no scripts. A script
// counts as finished before its socket is drained and closed, so the connection may still be open.
bool FakeBridge::wait_done(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return finished_ >= scripts_.size(); });
}

std::vector<std::string> FakeBridge::received() const {
    std::lock_guard lock(mu_);
    return received_;
}

std::size_t FakeBridge::connections() const {
    std::lock_guard lock(mu_);
    return accepted_;
}

void FakeBridge::serve() {
    for (;;) {
        pollfd p{listener_, POLLIN, 0};
        // The timeout makes the loop look at stopping_ at least about every 100 ms while no client
        // connects.
        int r = ::poll(&p, 1, 100);
        {
            std::lock_guard lock(mu_);
            if (stopping_) return;
        }
        if (r <= 0) continue;
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::size_t index;
        {
            std::lock_guard lock(mu_);
            // The order of accepting decides which script a connection gets.
            index = accepted_++;
            live_fds_.insert(fd);
        }
        if (serving_ == Serving::concurrently)
            conversations_.emplace_back([this, fd, index] { converse(fd, index); });
        else
            converse(fd, index);
    }
}

void FakeBridge::converse(int fd, std::size_t index) {
    // Connections beyond the last script are accepted but get no steps; they go straight to the
    // orderly ending.
    bool open = index >= scripts_.size() || run_script(fd, scripts_[index]);
    {
        std::lock_guard lock(mu_);
        if (index < scripts_.size()) ++finished_;
    }
    cv_.notify_all();
    // False comes only from a reset step, which has already closed the socket; closing it again
    // could hit a number reused by another thread.
    if (open) finish(fd);
}

// Ends the conversation with a FIN rather than a reset: closing a socket that still holds unread
// bytes would reset the connection, and the client could lose what was sent before. So the
// sending side is shut down first and the client's bytes are drained until it closes too.
void FakeBridge::finish(int fd) {
    ::shutdown(fd, SHUT_WR);
    // Limits the wait for a client that keeps its side open.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    char buf[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) {
            std::lock_guard lock(mu_);
            if (stopping_) break;
            continue;
        }
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
    }
    std::lock_guard lock(mu_);
    live_fds_.erase(fd);
    ::close(fd);
}

// Returns true while the socket is still open and left for finish(). That includes a script cut
// short because the client went away or the bridge is stopping.
bool FakeBridge::run_script(int fd, const BridgeScript& script) {
    std::string pending;  // bytes read past the last line
    // Takes one line without its newline and keeps the rest for the next call: after receiving
    // "a\nb" it gives "a" and holds "b". At end of stream it returns false, and an unfinished last
    // line is not recorded.
    auto read_one = [&](std::string& line) -> bool {
        for (;;) {
            auto nl = pending.find('\n');
            if (nl != std::string::npos) {
                line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                return true;
            }
            char buf[4096];
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            pending.append(buf, static_cast<std::size_t>(n));
        }
    };
    for (const auto& step : script) {
        switch (step.kind) {
            case BridgeStep::Kind::send: {
                std::size_t off = 0;
                while (off < step.text.size()) {
                    // A send may take only part of the text, so the loop goes on from the offset.
                    // MSG_NOSIGNAL turns writing to a closed connection into an error instead of a
                    // SIGPIPE that would kill the test process.
                    ssize_t n =
                        ::send(fd, step.text.data() + off, step.text.size() - off, MSG_NOSIGNAL);
                    if (n < 0 && errno == EINTR) continue;
                    if (n <= 0) return true;
                    off += static_cast<std::size_t>(n);
                }
                break;
            }
            case BridgeStep::Kind::read_line: {
                std::string line;
                if (!read_one(line)) return true;
                std::lock_guard lock(mu_);
                received_.push_back(line);
                break;
            }
            case BridgeStep::Kind::read_to_end: {
                std::string line;
                while (read_one(line)) {
                    std::lock_guard lock(mu_);
                    received_.push_back(line);
                }
                break;
            }
            case BridgeStep::Kind::wait_gate: {
                std::unique_lock lock(mu_);
                // Stopping also ends the wait, or the destructor would hang on a gate that nobody
                // opens.
                cv_.wait(lock, [&] { return stopping_ || open_gates_.count(step.text) > 0; });
                if (stopping_) return true;
                break;
            }
            case BridgeStep::Kind::close:
                return true;
            case BridgeStep::Kind::reset: {
                // Linger switched on with a time of zero makes close() drop unsent data and send a
                // reset instead of a FIN.
                linger l{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
                std::lock_guard lock(mu_);
                live_fds_.erase(fd);
                ::close(fd);
                return false;
            }
        }
    }
    return true;
}

}  // namespace nrv::testing
