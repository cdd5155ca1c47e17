/*
 * Stops a bridge host in another process through files alone: it writes a request file and takes
 * the disappearance of the endpoint and token files as the answer. Before asking, it probes the
 * published address, and an endpoint that nobody answers is deleted together with the token and
 * any old request. No pid is read and no signal is sent, so the outcome rests on those files and
 * one TCP connect.
 */
#include "agent_service/daemon_stop.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <thread>

#include "agent_records/endpoint.hpp"
#include "agent_records/private_files.hpp"
#include "core/fs.hpp"
#include "core/unicode.hpp"

namespace nrv::agent {

namespace fs = std::filesystem;

namespace {

// lstat looks at the name itself, so a dangling link still counts as present.
bool exists_at(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

// stat follows links, so a link to a regular file passes, while a directory or dangling link does
// not.
bool is_regular_at(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::string> read_text(const fs::path& p) {
    auto r = core::read_whole_file(p);
    if (!r) return std::nullopt;
    return *r;
}

// A TCP connection to the address within the time limit, closed at once without a byte.
bool accepts_connection(const asio::ip::tcp::endpoint& address, std::chrono::milliseconds limit) {
    // Non-blocking, so that connect returns at once and poll can apply the time limit; a blocking
    // connect could wait far longer.
    int fd = ::socket(address.address().is_v6() ? AF_INET6 : AF_INET,
                      SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    const sockaddr* sa = reinterpret_cast<const sockaddr*>(address.data());
    int r = ::connect(fd, sa, static_cast<socklen_t>(address.size()));
    bool ok = r == 0;
    // EINPROGRESS means the connection is still being made; other errors, such as a refusal, are
    // final.
    if (!ok && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int n;
        do {
            n = ::poll(&p, 1, static_cast<int>(limit.count()));
        } while (n < 0 && errno == EINTR);
        if (n == 1) {
            int err = 0;
            socklen_t len = sizeof err;
            // A socket also becomes writable when its connect fails, so SO_ERROR has to tell
            // success from failure. On a timeout n is 0 and the result stays false.
            ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
        }
    }
    ::close(fd);
    return ok;
}

// A descriptor is live only when its address is a loopback address that accepts a connection.
bool descriptor_is_live(const std::string& text) {
    auto address = parse_endpoint_address(text);
    if (!address) return false;
    auto parsed = parse_socket_address(core::trim_unicode_white_space(*address));
    if (!parsed) return false;
    // Tested before connecting, so a file that names another machine never causes a connection to
    // it.
    if (!require_loopback_address(*parsed)) return false;
    return accepts_connection(*parsed, STOP_PROBE_TIMEOUT);
}

std::expected<void, std::string> write_stop_request(const fs::path& path) {
    // O_TRUNC keeps the file at one request however often it is rewritten, and O_NOFOLLOW refuses
    // a link under this name.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(core::os_error_text(errno));
    std::string_view bytes = "stop\n";
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that returns 0 sets no errno, so EIO is reported for it.
            int err = n < 0 ? errno : EIO;
            ::close(fd);
            return std::unexpected(core::os_error_text(err));
        }
        // After a short write the rest is sent: with 2 of the 5 bytes written, "op" and the line
        // feed remain.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    // close can report a delayed write error, which counts as a failed request.
    if (::close(fd) != 0) return std::unexpected(core::os_error_text(errno));
    return {};
}

}  // namespace

fs::path stop_request_path(const fs::path& data_dir) {
    return agent_dir_path(data_dir) / "nrvd.stop";
}

std::expected<void, std::string> request_daemon_stop(const fs::path& data_dir,
                                                     const StopMessageSink& out) {
    const fs::path endpoint = endpoint_file_path(data_dir);
    const fs::path token = token_file_path(data_dir);
    const fs::path stop = stop_request_path(data_dir);
    auto say = [&](const std::string& text) -> std::expected<void, std::string> {
        auto w = out("nrvd: " + text);
        // A sink that fails turns even a completed stop into an error.
        if (!w) return std::unexpected("could not write output: " + w.error());
        return {};
    };
    if (!is_regular_at(endpoint))
        return say("not running (no endpoint at " + path_text(endpoint) + ")");

    // If the file cannot be read, the stale check is skipped and the normal stop request follows.
    if (auto first = read_text(endpoint); first && !descriptor_is_live(*first)) {
        // The probe may take up to 400 ms, long enough for a new host to publish. If the text
        // differs, that host is asked to stop and its files are not deleted here.
        auto second = read_text(endpoint);
        // Unchanged between the two reads: nothing published a fresh endpoint meanwhile.
        if (second && *second == *first) {
            for (const fs::path& p : {endpoint, token, stop}) {
                auto removed = remove_file_quietly(p);
                // A file that is already gone counts as removed, since the token or the request
                // may not exist.
                if (!removed && removed.error() != ENOENT)
                    return std::unexpected(
                        "a stale agent endpoint was found but " + path_text(p) +
                        " could not be removed: " + core::os_error_text(removed.error()));
            }
            return say("not running (stale descriptor removed)");
        }
    }

    // The steady clock keeps the 15 seconds unaffected by changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + STOP_DEADLINE;
    int failed_writes = 0;
    std::string last_failure;
    for (;;) {
        // The request is written again on each pass, so it reappears if something removes it while
        // the host is still published.
        if (auto w = write_stop_request(stop); w) {
            failed_writes = 0;
            last_failure.clear();
        } else {
            ++failed_writes;
            last_failure = "could not write the stop request " + path_text(stop) + ": " + w.error();
            // Gives up early only after 10 failures in a row, about half a second at 50 ms per
            // pass, and only while a file is still published. One successful write resets the
            // count.
            if (failed_writes >= STOP_MAX_FAILED_WRITES &&
                (exists_at(endpoint) || exists_at(token)))
                return std::unexpected(last_failure);
        }
        // Both files must be gone. This is tested before the deadline, so a host that finishes
        // just in time is reported as stopped, and the request is cleared for the next host.
        if (!exists_at(endpoint) && !exists_at(token)) {
            (void)remove_file_quietly(stop);
            return say("stopped");
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return std::unexpected(
                "did not stop within " + std::to_string(STOP_DEADLINE.count()) +
                "s: " + path_text(endpoint) +
                " is still published. Another host (the Norvane app?) may serve this endpoint, or "
                "the daemon is "
                "unresponsive; quit that host, or remove the file once nothing serves it" +
                (last_failure.empty() ? std::string() : " (" + last_failure + ")"));
        std::this_thread::sleep_for(STOP_PASS_PAUSE);
    }
}

}  // namespace nrv::agent
