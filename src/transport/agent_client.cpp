/*
 * Talks to an SSH agent over a Unix socket in blocking style and turns its list of identities into
 * structs. agent_connect gives the caller a descriptor to own and close, and agent_list_identities
 * then runs one request and one answer over it. Both directions go through io_all, which moves an
 * exact byte count or fails with a text. After a failed exchange the stream may stand in the
 * middle of a message, so a new request on it could read leftovers.
 */
#include "transport/agent_client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "core/fs.hpp"
#include "core/wire.hpp"

namespace nrv::transport {

namespace {

constexpr unsigned char SSH_AGENTC_REQUEST_IDENTITIES = 11;
constexpr unsigned char SSH_AGENT_IDENTITIES_ANSWER = 12;
constexpr unsigned char SSH_AGENT_FAILURE = 5;
constexpr std::uint32_t MAX_AGENT_MESSAGE = 256 * 1024;
constexpr int AGENT_IO_TIMEOUT_MS = 10'000;

// Loops because a stream socket may move fewer bytes than asked. The timeout bounds each wait for
// readiness, so an agent that keeps trickling bytes can take longer in total. MSG_NOSIGNAL turns a
// closed peer into an error instead of a SIGPIPE.
std::expected<void, std::string> io_all(int fd, char* p, std::size_t n, bool writing) {
    while (n > 0) {
        pollfd pf{fd, static_cast<short>(writing ? POLLOUT : POLLIN), 0};
        int pr = ::poll(&pf, 1, AGENT_IO_TIMEOUT_MS);
        if (pr < 0 && errno == EINTR) continue;
        if (pr == 0) return std::unexpected(std::string("the agent did not answer"));
        ssize_t r = writing ? ::send(fd, p, n, MSG_NOSIGNAL) : ::recv(fd, p, n, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return std::unexpected(core::os_error_text(errno));
        if (r == 0) return std::unexpected(std::string("the agent closed the connection"));
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return {};
}

}  // namespace

std::expected<int, std::string> agent_connect(const std::string& socket_path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // A path that fills sun_path completely is refused too, since the zeroed struct must keep one
    // byte for the terminating NUL.
    if (socket_path.size() >= sizeof addr.sun_path)
        return std::unexpected(core::os_error_text(ENAMETOOLONG));
    std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(core::os_error_text(errno));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
        // close may overwrite errno, so the reason is kept first.
        int err = errno;
        ::close(fd);
        return std::unexpected(core::os_error_text(err));
    }
    return fd;
}

std::expected<std::vector<AgentIdentity>, std::string> agent_list_identities(int fd) {
    // The frame is a big-endian length of 1, then the one type byte it counts.
    char req[5] = {0, 0, 0, 1, static_cast<char>(SSH_AGENTC_REQUEST_IDENTITIES)};
    if (auto w = io_all(fd, req, sizeof req, true); !w) return std::unexpected(w.error());
    char lenb[4];
    if (auto r = io_all(fd, lenb, 4, false); !r) return std::unexpected(r.error());
    std::uint32_t len = core::wire_u32(lenb);
    // Checked before the allocation; a zero length would leave no type byte to read.
    if (len == 0 || len > MAX_AGENT_MESSAGE)
        return std::unexpected(std::string("the agent sent a malformed answer"));
    std::string body(len, '\0');
    if (auto r = io_all(fd, body.data(), len, false); !r) return std::unexpected(r.error());
    auto type = static_cast<unsigned char>(body[0]);
    if (type == SSH_AGENT_FAILURE)
        return std::unexpected(std::string("the agent refused the request"));
    if (type != SSH_AGENT_IDENTITIES_ANSWER)
        return std::unexpected(std::string("the agent sent an unexpected answer"));
    // Reading starts at offset 1, behind the type byte. The announced count is not used to reserve
    // memory: the loop ends as soon as the body runs out, and a short list then fails as a whole.
    core::WireReader rd{body, 1};
    std::uint32_t n = rd.u32();
    std::vector<AgentIdentity> out;
    for (std::uint32_t i = 0; rd.ok && i < n; ++i) {
        AgentIdentity id;
        id.blob = rd.str();
        id.comment = rd.str();
        if (!rd.ok) break;
        core::WireReader kb{id.blob};
        id.key_type = kb.str();
        out.push_back(std::move(id));
    }
    if (!rd.ok) return std::unexpected(std::string("the agent sent a malformed answer"));
    return out;
}

bool is_certificate_key_type(const std::string& key_type) {
    static const std::string suffix = "-cert-v01@openssh.com";
    return key_type.size() >= suffix.size() &&
           key_type.compare(key_type.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace nrv::transport
