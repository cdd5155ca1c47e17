// Who owns a loopback socket, asked of the kernel: listeners and connected sockets of this user
// and of a second user of the machine, over IPv4 and IPv6.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/socket_owner.hpp"
#include "fixtures/sshd.hpp"

namespace nrv::core {
namespace {

using asio::ip::tcp;
using testing::OtherUser;

// Owns one descriptor and closes it when it goes out of scope. The calls made on it throw on
// failure, so a broken set-up ends the test instead of giving a misleading owner.
class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {
        // When this throws, the destructor does not run, so a negative descriptor is not passed to
        // `close`.
        if (fd_ < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
    }
    ~Socket() { ::close(fd_); }
    // A copy would close the same number twice, and by then the number may belong to another
    // socket.
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int get() const { return fd_; }

    void bind(const tcp::endpoint& at) {
        if (::bind(fd_, at.data(), static_cast<socklen_t>(at.size())) != 0)
            throw std::runtime_error("bind: " + std::string(std::strerror(errno)));
    }
    void listen() {
        // A backlog above zero lets the kernel complete a connection before it is accepted. The
        // single-threaded test below depends on that.
        if (::listen(fd_, 4) != 0)
            throw std::runtime_error("listen: " + std::string(std::strerror(errno)));
    }
    void connect(const tcp::endpoint& to) {
        if (::connect(fd_, to.data(), static_cast<socklen_t>(to.size())) != 0)
            throw std::runtime_error("connect: " + std::string(std::strerror(errno)));
    }
    // Needed after binding to port 0, when the kernel has picked the port, and after `connect`,
    // which gives an unbound socket its local address.
    tcp::endpoint local() const {
        tcp::endpoint e;
        // Offers the full room of the endpoint, which fits either address family. The kernel then
        // stores the real length, and `resize` takes it over.
        socklen_t len = static_cast<socklen_t>(e.capacity());
        ::getsockname(fd_, e.data(), &len);
        e.resize(len);
        return e;
    }

private:
    int fd_;
};

int family_of(const asio::ip::address& a) {
    return a.is_v6() ? AF_INET6 : AF_INET;
}

// A stream socket made by `owner`, or by this process when there is none.
int stream_socket(const std::optional<OtherUser>& owner, int family) {
    // The socket belongs to the other user, but its descriptor is held here, so this process does
    // the binding, listening and connecting. The owner the kernel reports is still the user who
    // created it.
    if (owner) return testing::socket_as(*owner, family, SOCK_STREAM);
    return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

const asio::ip::address V4 = asio::ip::make_address("127.0.0.1");
const asio::ip::address V6 = asio::ip::make_address("::1");

TEST(SocketOwner, ListenersAndConnectionsOfEitherUser) {
    // Needs a second user on the machine, because with a single uid a lookup that found the wrong
    // socket could still give the expected answer.
    const OtherUser other = testing::other_user();
    struct Case {
        asio::ip::address loopback;
        std::optional<OtherUser> owner;
    };
    const std::vector<Case> cases = {
        {V4, std::nullopt}, {V4, other}, {V6, std::nullopt}, {V6, other}};
    for (const auto& c : cases) {
        // Sockets made by this process are expected under its effective uid.
        const uid_t expected = c.owner ? c.owner->uid : ::geteuid();
        SCOPED_TRACE(c.loopback.to_string() + " uid " + std::to_string(expected));
        Socket listener(stream_socket(c.owner, family_of(c.loopback)));
        // Port 0 lets the kernel choose a free port, so test runs do not compete for a fixed one.
        listener.bind({c.loopback, 0});
        listener.listen();
        EXPECT_EQ(tcp_listener_owner(listener.local()), expected);

        // A connection of the same user to a listener of this process: its far end is the
        // peer's own socket.
        Socket mine(::socket(family_of(c.loopback), SOCK_STREAM | SOCK_CLOEXEC, 0));
        mine.bind({c.loopback, 0});
        mine.listen();
        Socket peer(stream_socket(c.owner, family_of(c.loopback)));
        // Returns as soon as the connection waits in the backlog of `mine`, so the `accept4` below
        // can follow in the same thread without a deadlock.
        peer.connect(mine.local());
        // Held until the end of the round, so the connection stays open while its owner is looked
        // up.
        Socket accepted(::accept4(mine.get(), nullptr, nullptr, SOCK_CLOEXEC));
        // A loopback connection has two sockets with mirrored addresses. The order of the
        // arguments picks one: local address of the peer first, then the address it connected to.
        // Swapped, they would describe the accepted end, which belongs to this process.
        EXPECT_EQ(tcp_socket_owner(peer.local(), mine.local()), expected);
    }
}

TEST(SocketOwner, AWildcardListenerIsTheOneALoopbackConnectionReaches) {
    const OtherUser other = testing::other_user();
    Socket wildcard(testing::socket_as(other, AF_INET, SOCK_STREAM));
    wildcard.bind({asio::ip::address_v4::any(), 0});
    wildcard.listen();
    EXPECT_EQ(tcp_listener_owner({V4, wildcard.local().port()}), other.uid);
}

TEST(SocketOwner, NoSuchSocketIsAnError) {
    std::uint16_t free_port;
    {
        // Binding finds a port nobody uses, and the end of the block closes the socket again, so
        // the lookups below find nothing there.
        Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        s.bind({V4, 0});
        free_port = s.local().port();
    }
    auto listener = tcp_listener_owner({V4, free_port});
    ASSERT_FALSE(listener);
    EXPECT_EQ(listener.error(),
              "the kernel knows no listener at 127.0.0.1:" + std::to_string(free_port));
    // The error names both ends, with IPv6 addresses in brackets so that the port stands apart
    // from the address.
    auto connection = tcp_socket_owner({V6, free_port}, {V6, 9});
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error(), "the kernel knows no connection from [::1]:" +
                                      std::to_string(free_port) + " to [::1]:9");
}

}  // namespace
}  // namespace nrv::core
