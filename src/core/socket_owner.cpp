/*
 * Finds the uid behind a TCP socket by sending the kernel one netlink diagnostics request and
 * reading its reply. Both public functions only build an endpoint pair and a phrase for error
 * messages, then hand them to lookup_owner, which opens a socket of its own for each call, so
 * lookups share no state. Each failure, from opening the socket to a short reply, comes back as
 * error text, and a uid is returned only from a reply that carries the request's sequence number.
 */
#include "core/socket_owner.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/fs.hpp"

namespace nrv::core {

namespace {

using Fail = std::unexpected<std::string>;

// The kernel answers a diagnostics request while it is being sent; the limit only keeps a
// kernel that never answers from holding the caller.
constexpr int ANSWER_LIMIT_SEC = 2;
// One number is enough because each lookup has its own socket and sends a single request on it.
constexpr std::uint32_t REQUEST_SEQUENCE = 1;

std::string address_text(const asio::ip::tcp::endpoint& e) {
    std::string host = e.address().to_string();
    if (e.address().is_v6()) host = "[" + host + "]";
    return host + ":" + std::to_string(e.port());
}

// The address's bytes in network order, as inet_diag_sockid holds them.
void put_address(__be32 (&field)[4], const asio::ip::address& a) {
    // An IPv4 address fills only the first 4 of the 16 bytes, so the rest must be cleared first.
    std::memset(field, 0, sizeof field);
    if (a.is_v4()) {
        auto bytes = a.to_v4().to_bytes();
        std::memcpy(field, bytes.data(), bytes.size());
    } else {
        auto bytes = a.to_v6().to_bytes();
        std::memcpy(field, bytes.data(), bytes.size());
    }
}

// Sole owner of a descriptor; copying is deleted because two owners would close the same number
// twice. A negative number, from a failed open, is held but not closed.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// One exact lookup: the socket whose own address is `local` and whose peer is `remote` (an
// unspecified remote of port 0 finds the listener on `local`). `what` names it in errors.
std::expected<uid_t, std::string> lookup_owner(const asio::ip::tcp::endpoint& local,
                                               const asio::ip::tcp::endpoint& remote,
                                               const std::string& what) {
    Fd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (nl.get() < 0)
        return Fail("could not open the kernel's socket diagnostics: " + os_error_text(errno));
    timeval limit{ANSWER_LIMIT_SEC, 0};
    (void)::setsockopt(nl.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

    // Header and body are sent as one block. Value-initialising it leaves the fields not set below
    // at zero.
    struct {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // Without NLM_F_DUMP this asks for one socket, not for a listing.
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = REQUEST_SEQUENCE;
    // The family comes from `local` alone, so `remote` has to be of the same family.
    request.body.sdiag_family = local.address().is_v6() ? AF_INET6 : AF_INET;
    request.body.sdiag_protocol = IPPROTO_TCP;
    // Every state bit is set, so the mask leaves out neither listening nor connected sockets.
    request.body.idiag_states = ~0u;
    // Ports go in network byte order: 8080 (0x1F90) is laid out as the bytes 1F 90.
    request.body.id.idiag_sport = htons(local.port());
    request.body.id.idiag_dport = htons(remote.port());
    put_address(request.body.id.idiag_src, local.address());
    put_address(request.body.id.idiag_dst, remote.address());
    // The cookie would pin one particular socket; this value tells the kernel to match by
    // addresses and ports only.
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    // The port id stays 0, which addresses the kernel itself.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
        sent = ::sendto(nl.get(), &request, sizeof request, 0,
                        reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0)
        return Fail("could not ask the kernel about " + what + ": " + os_error_text(errno));

    // Aligned because the bytes are read in place as message headers.
    alignas(nlmsghdr) char buffer[8192];
    // Reads on until a message decides the lookup; a datagram with only skipped messages leads to
    // another recv.
    for (;;) {
        ssize_t n = ::recv(nl.get(), buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return Fail("the kernel did not answer the lookup of " + what);
        if (n < 0)
            return Fail("could not read the kernel's answer about " + what + ": " +
                        os_error_text(errno));
        if (n == 0) return Fail("the kernel did not answer the lookup of " + what);
        // NLMSG_NEXT lowers `left` as it steps, and NLMSG_OK ends the walk when the rest cannot
        // hold a whole message.
        auto left = static_cast<unsigned>(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left);
             h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_seq != REQUEST_SEQUENCE) continue;
            if (h->nlmsg_type == NLMSG_ERROR) {
                // The payload may be read only once the message is known to hold all of it;
                // NLMSG_LENGTH counts the header as well.
                if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)))
                    return Fail("the kernel's answer about " + what + " is cut short");
                // The kernel sends errno values negated, so -2 becomes 2, ENOENT.
                int err = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
                if (err == 0) continue;  // an acknowledgement, not the answer
                if (err == ENOENT) return Fail("the kernel knows no " + what);
                return Fail("the kernel refused the lookup of " + what + ": " + os_error_text(err));
            }
            if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY) {
                if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                    return Fail("the kernel's answer about " + what + " is cut short");
                return static_cast<const inet_diag_msg*>(NLMSG_DATA(h))->idiag_uid;
            }
        }
    }
}

}  // namespace

std::expected<uid_t, std::string> tcp_listener_owner(const asio::ip::tcp::endpoint& address) {
    asio::ip::tcp::endpoint any(
        address.address().is_v6() ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), 0);
    return lookup_owner(address, any, "listener at " + address_text(address));
}

std::expected<uid_t, std::string> tcp_socket_owner(const asio::ip::tcp::endpoint& local,
                                                   const asio::ip::tcp::endpoint& remote) {
    return lookup_owner(local, remote,
                        "connection from " + address_text(local) + " to " + address_text(remote));
}

}  // namespace nrv::core
