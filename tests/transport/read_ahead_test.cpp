// The owner thread's read-ahead of the library's socket: the library must see the byte stream
// exactly as the kernel delivers it, the socket must count as readable while bytes wait in the
// buffer (or the library would never take them), and nothing else in the process may notice:
// other threads and other descriptors read and poll the kernel as before, and the C library's
// recv and poll stay the C library's for every caller but libssh.
#include "transport/read_ahead.hpp"

#include <dlfcn.h>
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

// Reads as the library does, through the functions its archive calls for recv and poll: 4 KiB a
// call, each after a poll that said readable (it asks whether it may write as well, and goes on
// polling while only that is answered).
std::string read_like_the_library(int fd, std::size_t want) {
    std::string got;
    char buf[4096];
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (got.size() < want && std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN | POLLOUT, 0};
        if (nrv_read_ahead_poll(&p, 1, 100) < 0) break;
        if (!(p.revents & POLLIN)) continue;
        ssize_t n = nrv_read_ahead_recv(fd, buf, sizeof buf, 0);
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

int library_poll_now(int fd, short events, short* revents = nullptr) {
    pollfd p{fd, events, 0};
    int r = nrv_read_ahead_poll(&p, 1, 0);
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
    ASSERT_EQ(nrv_read_ahead_recv(sock.ours, buf, sizeof buf, 0), 4096);
    EXPECT_EQ(std::string(buf, 4096), first.substr(0, 4096));
    // The kernel holds nothing any more: the rest waits in the buffer, and poll says so at once,
    // without the write readiness the library also asks for.
    EXPECT_TRUE(ra.holds_bytes());
    short revents = 0;
    EXPECT_EQ(library_poll_now(sock.ours, POLLIN | POLLOUT, &revents), 1);
    EXPECT_EQ(revents, POLLIN);
    // The owner turns again at once only while the library goes on taking the held bytes.
    EXPECT_TRUE(ra.library_reads_on());
    EXPECT_FALSE(ra.library_reads_on());
    ASSERT_EQ(nrv_read_ahead_recv(sock.ours, buf, 10, 0), 10);
    EXPECT_TRUE(ra.library_reads_on());
    EXPECT_EQ(std::string(buf, 10), first.substr(4096, 10));
    EXPECT_TRUE(
        same_bytes(read_like_the_library(sock.ours, first.size() - 4106), first.substr(4106)));
    EXPECT_FALSE(ra.holds_bytes());
    EXPECT_FALSE(ra.library_reads_on());
    EXPECT_EQ(library_poll_now(sock.ours, POLLIN), 0);

    // More than a buffer's worth, then the end of the stream after the last byte.
    const std::string second = pattern(3 * ReadAhead::BUFFER_BYTES + 123, 2);
    std::thread writer([&] {
        send_all(sock.peer, second);
        ::shutdown(sock.peer, SHUT_WR);
    });
    EXPECT_TRUE(same_bytes(read_like_the_library(sock.ours, second.size()), second));
    writer.join();
    EXPECT_EQ(nrv_read_ahead_recv(sock.ours, buf, sizeof buf, 0), 0);
}

TEST(ReadAhead, OtherThreadsAndOtherDescriptorsReadAndPollTheKernel) {
    Pair sock;
    Pair other;
    ReadAhead ra;
    ra.attach(sock.ours);
    send_all(sock.peer, pattern(6000, 3));
    char buf[4096];
    ASSERT_EQ(nrv_read_ahead_recv(sock.ours, buf, 1000, 0), 1000);
    ASSERT_TRUE(ra.holds_bytes());

    // Another descriptor in the same poll is asked of the kernel: nothing there yet, then data.
    pollfd both[2] = {{sock.ours, POLLIN, 0}, {other.ours, POLLIN, 0}};
    EXPECT_EQ(nrv_read_ahead_poll(both, 2, 0), 1);
    EXPECT_EQ(both[0].revents, POLLIN);
    EXPECT_EQ(both[1].revents, 0);
    send_all(other.peer, "x");
    EXPECT_EQ(nrv_read_ahead_poll(both, 2, 0), 2);
    EXPECT_EQ(both[1].revents, POLLIN);
    EXPECT_EQ(nrv_read_ahead_recv(other.ours, buf, sizeof buf, 0), 1);

    // Another thread sees the socket as the kernel does: the buffered bytes are not its to take,
    // and the kernel has nothing.
    send_all(sock.peer, "tail");
    std::thread([&] {
        EXPECT_EQ(library_poll_now(sock.ours, POLLIN), 1);
        char b[16];
        EXPECT_EQ(nrv_read_ahead_recv(sock.ours, b, sizeof b, 0), 4);
        EXPECT_EQ(std::string(b, 4), "tail");
        EXPECT_EQ(library_poll_now(sock.ours, POLLIN), 0);
    }).join();
    EXPECT_TRUE(same_bytes(read_like_the_library(sock.ours, 5000), pattern(6000, 3).substr(1000)));

    // Once detached, the thread reads the kernel directly again.
    ra.detach();
    EXPECT_EQ(ReadAhead::current(), nullptr);
    send_all(sock.peer, "after");
    EXPECT_EQ(nrv_read_ahead_recv(sock.ours, buf, 2, 0), 2);
    EXPECT_EQ(library_poll_now(sock.ours, POLLIN), 1);
}

// With bytes held for the library, the thread that holds them still has the C library's recv
// and poll, as has every shared library that looks the names up (GLib, the X client library):
// they see the kernel's socket, where the held bytes are not.
TEST(ReadAhead, TheCLibrarysRecvAndPollStayTheKernels) {
    Pair sock;
    ReadAhead ra;
    ra.attach(sock.ours);
    send_all(sock.peer, pattern(6000, 4));
    char buf[4096];
    ASSERT_EQ(nrv_read_ahead_recv(sock.ours, buf, 1000, 0), 1000);
    ASSERT_TRUE(ra.holds_bytes());

    pollfd p{sock.ours, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0);
    send_all(sock.peer, "kernel");
    EXPECT_EQ(::poll(&p, 1, 0), 1);
    ASSERT_EQ(::recv(sock.ours, buf, sizeof buf, 0), 6);
    EXPECT_EQ(std::string(buf, 6), "kernel");
    EXPECT_TRUE(same_bytes(read_like_the_library(sock.ours, 5000), pattern(6000, 4).substr(1000)));

    void* libc = ::dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(libc, nullptr);
    for (const char* name : {"recv", "poll"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(::dlsym(RTLD_DEFAULT, name), ::dlsym(libc, name));
    }
    ::dlclose(libc);
}

struct LibraryPeer {
    Pair sock;
    int fd = -1;  // the library's copy of its end, which it may close
    ssh_session s = ssh_new();
    explicit LibraryPeer(const std::string& server) {
        send_all(sock.peer, server);
        fd = ::fcntl(sock.ours, F_DUPFD_CLOEXEC, 0);
        long secs = 60;
        bool no = false;
        ssh_options_set(s, SSH_OPTIONS_FD, &fd);
        ssh_options_set(s, SSH_OPTIONS_HOST, "peer");
        ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &secs);
        ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
    }
    ~LibraryPeer() {
        ssh_free(s);
        if (::fcntl(fd, F_GETFD) >= 0) ::close(fd);
    }
};

// What the renamed calls are for: libssh reads through the buffer. A server that answers its
// banner and then sends a broken packet: the library reads through the buffer, stops at the
// broken packet, and what the buffer took beyond it is still there.
TEST(ReadAhead, TheSshLibraryReadsThroughIt) {
    std::string server = "SSH-2.0-Peer\r\n";
    server += std::string(4, '\xff');  // a packet length no packet has
    server += std::string(60000, 'x');
    LibraryPeer peer(server);
    ASSERT_NE(peer.s, nullptr);
    ReadAhead ra;
    ra.attach(peer.fd);
    EXPECT_NE(ssh_connect(peer.s), SSH_OK);
    EXPECT_TRUE(ra.holds_bytes());
    ra.detach();
}

// And it waits through it: the server's first packet, a farewell longer than one of the
// library's reads, is in the buffer whole before the library has its first part, and the kernel
// holds nothing more. The library reads the rest only if its poll sees the buffer; else it waits
// for the kernel until its timeout.
TEST(ReadAhead, TheSshLibraryWaitsThroughIt) {
    const std::string reason = "the peer leaves " + std::string(9000, '.');
    std::string payload(1, '\x01');  // disconnect
    auto u32 = [](std::uint32_t v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                           static_cast<char>(v >> 8), static_cast<char>(v)};
    };
    payload += u32(11) + u32(static_cast<std::uint32_t>(reason.size())) + reason + u32(0);
    std::size_t padding = 4;
    while ((4 + 1 + payload.size() + padding) % 8) ++padding;
    std::string packet = u32(static_cast<std::uint32_t>(1 + payload.size() + padding));
    packet += static_cast<char>(padding);
    packet += payload + std::string(padding, '\0');
    LibraryPeer peer("SSH-2.0-Peer\r\n" + packet);
    ASSERT_NE(peer.s, nullptr);
    ReadAhead ra;
    ra.attach(peer.fd);
    EXPECT_NE(ssh_connect(peer.s), SSH_OK);
    EXPECT_NE(std::string(ssh_get_error(peer.s)).find("11:the peer leaves"), std::string::npos)
        << ssh_get_error(peer.s);
    EXPECT_FALSE(ra.holds_bytes());
    ra.detach();
}

}  // namespace
}  // namespace nrv::transport
