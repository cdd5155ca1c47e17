// The owner thread's read-ahead of the library's socket: the library must see the byte stream
// exactly as the kernel delivers it, the socket must count as readable while bytes wait in the
// buffer (or the library would never take them), and nothing else in the process may notice:
// other threads and other descriptors read and poll the kernel as before.
#include "transport/read_ahead.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <libssh/libssh.h>

namespace nrv::transport {
namespace {

struct Pair {
    int ours = -1;  // the end the library would read
    int peer = -1;  // the server's end
    Pair() {
        int sv[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        ours = sv[0];
        peer = sv[1];
    }
    ~Pair() {
        if (ours >= 0) ::close(ours);
        if (peer >= 0) ::close(peer);
    }
};

std::string pattern(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) & 0xff);
    return s;
}

void send_all(int fd, const std::string& bytes) {
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
}

// Reads as the library does: 4 KiB a call, each after a poll that said readable (it asks
// whether it may write as well, and goes on polling while only that is answered).
std::string read_like_the_library(int fd, std::size_t want) {
    std::string got;
    char buf[4096];
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (got.size() < want && std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN | POLLOUT, 0};
        if (::poll(&p, 1, 100) < 0) break;
        if (!(p.revents & POLLIN)) continue;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

// A mismatch names where it starts instead of printing megabytes.
::testing::AssertionResult same_bytes(const std::string& got, const std::string& want) {
    if (got == want) return ::testing::AssertionSuccess();
    std::size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
    return ::testing::AssertionFailure() << "got " << got.size() << " bytes, want " << want.size()
                                         << ", first difference at " << at;
}

int poll_now(int fd, short events, short* revents = nullptr) {
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, 0);
    if (revents) *revents = p.revents;
    return r;
}

TEST(ReadAhead, TheStreamArrivesWholeAndInOrderAndTheBufferCountsAsReadable) {
    Pair sock;
    ReadAhead ra;
    ra.attach(sock.ours);
    const std::string first = pattern(10000, 1);
    send_all(sock.peer, first);

    char buf[4096];
    ASSERT_EQ(::recv(sock.ours, buf, sizeof buf, 0), 4096);
    EXPECT_EQ(std::string(buf, 4096), first.substr(0, 4096));
    // The kernel holds nothing any more: the rest waits in the buffer, and poll says so at once,
    // without the write readiness the library also asks for.
    EXPECT_TRUE(ra.holds_bytes());
    short revents = 0;
    EXPECT_EQ(poll_now(sock.ours, POLLIN | POLLOUT, &revents), 1);
    EXPECT_EQ(revents, POLLIN);
    EXPECT_TRUE(
        same_bytes(read_like_the_library(sock.ours, first.size() - 4096), first.substr(4096)));
    EXPECT_FALSE(ra.holds_bytes());
    EXPECT_EQ(poll_now(sock.ours, POLLIN), 0);

    // More than a buffer's worth, then the end of the stream after the last byte.
    const std::string second = pattern(3 * ReadAhead::BUFFER_BYTES + 123, 2);
    std::thread writer([&] {
        send_all(sock.peer, second);
        ::shutdown(sock.peer, SHUT_WR);
    });
    EXPECT_TRUE(same_bytes(read_like_the_library(sock.ours, second.size()), second));
    writer.join();
    EXPECT_EQ(::recv(sock.ours, buf, sizeof buf, 0), 0);
}

TEST(ReadAhead, OtherThreadsAndOtherDescriptorsReadAndPollTheKernel) {
    Pair sock;
    Pair other;
    ReadAhead ra;
    ra.attach(sock.ours);
    send_all(sock.peer, pattern(6000, 3));
    char buf[4096];
    ASSERT_EQ(::recv(sock.ours, buf, 1000, 0), 1000);
    ASSERT_TRUE(ra.holds_bytes());

    // Another descriptor in the same poll is asked of the kernel: nothing there yet, then data.
    pollfd both[2] = {{sock.ours, POLLIN, 0}, {other.ours, POLLIN, 0}};
    EXPECT_EQ(::poll(both, 2, 0), 1);
    EXPECT_EQ(both[0].revents, POLLIN);
    EXPECT_EQ(both[1].revents, 0);
    send_all(other.peer, "x");
    EXPECT_EQ(::poll(both, 2, 0), 2);
    EXPECT_EQ(both[1].revents, POLLIN);
    EXPECT_EQ(::recv(other.ours, buf, sizeof buf, 0), 1);

    // Another thread sees the socket as the kernel does: the buffered bytes are not its to take,
    // and the kernel has nothing.
    send_all(sock.peer, "tail");
    std::thread([&] {
        EXPECT_EQ(poll_now(sock.ours, POLLIN), 1);
        char b[16];
        EXPECT_EQ(::recv(sock.ours, b, sizeof b, 0), 4);
        EXPECT_EQ(std::string(b, 4), "tail");
        EXPECT_EQ(poll_now(sock.ours, POLLIN), 0);
    }).join();
    EXPECT_TRUE(same_bytes(read_like_the_library(sock.ours, 5000), pattern(6000, 3).substr(1000)));

    // Once detached, the thread reads the kernel directly again.
    ra.detach();
    EXPECT_EQ(ReadAhead::current(), nullptr);
    send_all(sock.peer, "after");
    EXPECT_EQ(::recv(sock.ours, buf, 2, 0), 2);
    EXPECT_EQ(poll_now(sock.ours, POLLIN), 1);
}

// What the program's recv and poll are for: libssh, a shared library, binds its reads to them.
// A server that answers its banner and then sends a broken packet: the library reads through
// the buffer, stops at the broken packet, and what the buffer took beyond it is still there.
TEST(ReadAhead, TheSshLibraryReadsThroughIt) {
    Pair sock;
    ReadAhead ra;
    std::string server = "SSH-2.0-Peer\r\n";
    server += std::string(4, '\xff');  // a packet length no packet has
    server += std::string(60000, 'x');
    send_all(sock.peer, server);

    ssh_session s = ssh_new();
    ASSERT_NE(s, nullptr);
    // The library gets a copy of its own, as a transport gives it, which it may close.
    int fd = ::fcntl(sock.ours, F_DUPFD_CLOEXEC, 0);
    ra.attach(fd);
    long secs = 5;
    bool no = false;
    ssh_options_set(s, SSH_OPTIONS_FD, &fd);
    ssh_options_set(s, SSH_OPTIONS_HOST, "peer");
    ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &secs);
    ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
    EXPECT_NE(ssh_connect(s), SSH_OK);
    EXPECT_TRUE(ra.holds_bytes());
    ra.detach();
    ssh_free(s);
    if (::fcntl(fd, F_GETFD) >= 0) ::close(fd);
}

}  // namespace
}  // namespace nrv::transport
