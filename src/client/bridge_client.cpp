/*
 * Opens a blocking TCP connection to the agent bridge and exchanges one JSON message per line over
 * it. Connecting parses the address, connects, checks that the listener runs under this user's uid
 * and reads one greeting; only after that does a caller hold a client that can send the token.
 * Sending and reading use two descriptors of one socket. The client's buffer, its two offsets and
 * the skip flag carry unread bytes from one read to the next. A send returns the request id, and
 * the wait compares incoming messages against it.
 */
#include "client/bridge_client.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>

#include "agent_records/endpoint.hpp"
#include "core/fs.hpp"
#include "core/socket_owner.hpp"
#include "core/unicode.hpp"

namespace nrv::client {

namespace {

using Fail = std::unexpected<std::string>;

// A connect interrupted by a signal goes on in the kernel; calling connect again would say
// EALREADY, so wait for the socket to become writable and read the outcome instead.
int connect_blocking(int fd, const sockaddr* addr, socklen_t len) {
    // The result is 0 or an errno value, never -1, so the caller can pass it on to the error text.
    if (::connect(fd, addr, len) == 0) return 0;
    if (errno != EINTR) return errno;
    for (;;) {
        pollfd p{fd, POLLOUT, 0};
        int r = ::poll(&p, 1, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return errno;
        int err = 0;
        socklen_t elen = sizeof err;
        // Writable only means that the attempt is over. SO_ERROR tells how it ended: 0 for a
        // connection, or a code such as ECONNREFUSED.
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0) return errno;
        return err;
    }
}

std::string_view trim_end(std::string_view s) {
    // Trim Unicode white space at the end only: walk forward, remember where the last
    // non-white character ended.
    std::size_t pos = 0, keep = 0;
    // For "{} \r\n" keep stops at 2 while pos runs on to 5, so "{}" is left. Bytes that do not
    // decode count as text and are kept. The result is a view into s and must not outlive it.
    while (pos < s.size()) {
        auto cp = core::next_code_point(s, pos);
        if (!cp || !core::is_unicode_white_space(*cp)) keep = pos;
    }
    return s.substr(0, keep);
}

// A local user who binds the port of a bridge that died would otherwise receive the token and
// every request, and could answer as the bridge; the listener must be this user's own.
std::optional<std::string> foreign_listener(const AgentEndpoint& endpoint,
                                            const asio::ip::tcp::endpoint& address) {
    // An empty path marks an endpoint given as a literal address, so the message names the
    // variable instead of a file.
    std::string named = endpoint.path.empty() ? std::string("NRV_AGENT_ENDPOINT")
                                              : core::utf8_lossy(endpoint.path.native());
    auto owner = core::tcp_listener_owner(address);
    // An unknown owner is treated like a foreign one: without proof that the listener is this
    // user's, the connection is given up.
    if (!owner)
        return "could not learn who listens at " + endpoint.address + ", which " + named +
               " names (" + owner.error() + "); refusing to send the agent token";
    uid_t self = ::geteuid();
    // An empty result means the listener may be used; a string is the reason for refusing it.
    if (*owner == self) return std::nullopt;
    std::string listener = "the listener at " + endpoint.address + " belongs to uid " +
                           std::to_string(*owner) + ", not to this user (uid " +
                           std::to_string(self) + "); refusing to send the agent token";
    if (endpoint.path.empty()) return "NRV_AGENT_ENDPOINT is not this user's agent: " + listener;
    return "Agent endpoint " + named + " is stale: " + listener +
           " (start Norvane or nrvd again to publish a new endpoint)";
}

}  // namespace

// Closes the descriptor held so far before taking the new one. Without the self check, a self-move
// would close the descriptor and then keep its number.
OwnedFd& OwnedFd::operator=(OwnedFd&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.release();
    }
    return *this;
}

OwnedFd::~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
}

// The caller takes over closing. The -1 left behind keeps the destructor of a moved-from object
// from closing the same number twice.
int OwnedFd::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

BridgeClient::BridgeClient(AgentEndpoint endpoint, OwnedFd writer, OwnedFd reader)
    : endpoint_(std::move(endpoint)),
      writer_(std::move(writer)),
      reader_(std::move(reader)),
      buffer_(READ_BUFFER_BYTES) {}

std::expected<BridgeClient, std::string> BridgeClient::open(AgentEndpoint endpoint,
                                                            OwnedFd socket) {
    // Both descriptors refer to one connection, which stays up until the two are closed. If
    // duplicating fails, the socket parameter still owns the original and closes it on return.
    int dup = ::fcntl(socket.get(), F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return Fail("could not open the agent connection: " + core::os_error_text(errno));
    return BridgeClient(std::move(endpoint), std::move(socket), OwnedFd(dup));
}

std::expected<BridgeClient, std::string> bridge_connect() {
    return bridge_connect(ClientEnvironment::process());
}

std::expected<BridgeClient, std::string> bridge_connect(const ClientEnvironment& env) {
    auto endpoint = locate_endpoint(env);
    if (!endpoint) return Fail(endpoint.error());
    return bridge_connect_endpoint(std::move(*endpoint));
}

std::expected<BridgeClient, std::string> bridge_connect_endpoint(AgentEndpoint endpoint) {
    auto address = agent::parse_socket_address(endpoint.address);
    if (!address)
        return Fail("cannot reach the Norvane agent at " + endpoint.address +
                    " (not an IP:port address); start Norvane or nrvd, or set NRV_AGENT_ENDPOINT");
    // Captures endpoint by reference, so it may be called only before endpoint is moved into the
    // client below.
    auto unreachable = [&](int err) {
        return Fail("cannot reach the Norvane agent at " + endpoint.address + " (" +
                    core::os_error_text(err) +
                    "); start Norvane or nrvd, or set NRV_AGENT_ENDPOINT");
    };
    OwnedFd sock(
        ::socket(address->address().is_v6() ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock) return unreachable(errno);
    if (int err = connect_blocking(sock.get(), address->data(), address->size()); err != 0)
        return unreachable(err);
    // This has to come before the client exists: the token leaves only through
    // bridge_send_request, which needs a client.
    if (auto refused = foreign_listener(endpoint, *address)) return Fail(std::move(*refused));
    int one = 1;
    // Each request line should leave at once; a failure only costs latency.
    (void)::setsockopt(sock.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    auto client = BridgeClient::open(std::move(endpoint), std::move(sock));
    if (!client) return Fail(client.error());
    // The server speaks first. Were the greeting left unread, it would turn up as the first
    // message of a later wait. A listener that stays silent blocks here, as reads have no time
    // limit.
    auto greeting = bridge_read_message(*client);
    if (!greeting) return Fail(greeting.error());
    const auto* hello = std::get_if<agent::HelloEvent>(&greeting->event);
    if (!hello)
        return Fail("unexpected agent greeting: " + agent::event_debug_text(greeting->event));
    // A descriptor's protocol number was checked when its file was read, but a literal address has
    // no descriptor, so this is the first check it gets. It also judges the running process and
    // not what a file says about it.
    if (hello->protocol != AGENT_PROTOCOL)
        return Fail("the app speaks agent protocol " + std::to_string(hello->protocol) +
                    ", this client speaks " + std::to_string(AGENT_PROTOCOL) + "; update both");
    if (hello->transport != "tcp")
        return Fail("unsupported agent transport `" + hello->transport + "`");
    return client;
}

std::expected<std::string, std::string> bridge_send_request(BridgeClient& client,
                                                            std::string_view method,
                                                            nlohmann::json params) {
    // The number is taken before anything can fail, so a request that failed halfway never shares
    // its id with a later one.
    std::string id = "nrv-" + std::to_string(client.next_request_++);
    std::string line;
    try {
        line = agent::request_json(id, method, params, client.endpoint_.token);
    } catch (const nlohmann::json::exception& e) {
        return Fail(std::string("could not encode the request: ") + e.what());
    }
    line.push_back('\n');
    std::size_t sent = 0;
    // One send may take only part of the line: if 150 of 200 bytes go out, the next round sends 50
    // from offset 150.
    while (sent < line.size()) {
        std::size_t chunk = std::min<std::size_t>(line.size() - sent, INT_MAX);
        // With MSG_NOSIGNAL a closed peer gives EPIPE here; otherwise SIGPIPE would by default end
        // the process.
        ssize_t n = ::send(client.writer_.get(), line.data() + sent, chunk, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Fail("could not send the request: " + core::os_error_text(errno));
        if (n == 0) return Fail("could not send the request: the connection accepted no bytes");
        sent += static_cast<std::size_t>(n);
    }
    return id;
}

std::expected<agent::Envelope, std::string> bridge_read_message(BridgeClient& client) {
    std::string line;
    bool got_any = false;
    for (;;) {
        // Buffered bytes are used up before the socket is asked again, since one recv can bring
        // several lines and the next one overwrites the buffer from its start.
        if (client.begin_ < client.end_) {
            const char* start = client.buffer_.data() + client.begin_;
            std::size_t avail = client.end_ - client.begin_;
            const void* nl = std::memchr(start, '\n', avail);
            // The count includes the line feed. With "{}\n{" buffered, take is 3 and the last byte
            // stays for the next call.
            std::size_t take = nl ? static_cast<const char*>(nl) - start + 1 : avail;
            client.begin_ += take;
            // The flag lives in the client because the call that refused the long line has already
            // returned. Bytes are dropped up to its line feed, and what follows starts a fresh
            // line.
            if (client.skipping_) {
                client.skipping_ = !nl;
                continue;
            }
            // Tested before appending, so the text never grows past the limit. A line of exactly
            // 16777216 bytes still passes when its line feed arrives alone, as that adds 1 - 1 =
            // 0.
            if (line.size() + take - (nl ? 1 : 0) > MAX_REPLY_LINE_BYTES) {
                client.skipping_ = !nl;
                return Fail("the agent connection failed: a line exceeds the " +
                            std::to_string(MAX_REPLY_LINE_BYTES) + " byte limit");
            }
            line.append(start, take);
            // Set only for bytes that are kept, so a stream ending inside a skipped line is
            // reported as closed.
            got_any = true;
            if (nl) break;
            continue;
        }
        ssize_t n = ::recv(client.reader_.get(), client.buffer_.data(), client.buffer_.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Fail("the agent connection failed: " + core::os_error_text(errno));
        client.begin_ = 0;
        client.end_ = static_cast<std::size_t>(n);
        if (n == 0) {
            // The stream ended; a line cut short is still a message.
            if (!got_any) return Fail(std::string("the app closed the agent connection"));
            break;
        }
    }
    // Checked on the whole line, because a multibyte character may be split between two recv
    // calls.
    if (!core::is_valid_utf8(line))
        return Fail(std::string("the agent connection failed: stream did not contain valid UTF-8"));
    auto envelope = agent::deserialize_envelope(trim_end(line));
    if (!envelope) return Fail("the agent sent an unreadable message: " + envelope.error());
    return envelope;
}

std::expected<agent::Envelope, std::string> wait_for_reply(BridgeClient& client,
                                                           std::string_view id) {
    for (;;) {
        auto envelope = bridge_read_message(client);
        if (!envelope) return envelope;
        // An error event with this id is returned as an envelope like any other, so the caller has
        // to look at the event. Further events of the same request need another call.
        if (envelope->id == id) return envelope;
        // An error without an id cannot be matched to a request, and waiting on might never end.
        // Other events without an id are dropped.
        if (envelope->id.empty()) {
            if (const auto* e = std::get_if<agent::ErrorEvent>(&envelope->event))
                return Fail(e->message + " (" + e->code + ")");
        }
    }
}

}  // namespace nrv::client
