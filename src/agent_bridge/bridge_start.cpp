/*
 * Starts and stops the bridge of one data directory. start_bridge takes the lock, cleans up, binds
 * the listener, publishes the token and then the endpoint file, and spawns the accept loop last. A
 * client that finds the new endpoint file therefore finds a listening port and a written token
 * behind it. The returned BridgeHost owns the lock descriptor, and release takes things down in
 * the opposite order, giving up the lock at the very end. Cleanup and publishing happen only under
 * that lock, so two hosts cannot disturb each other's files.
 */
#include "agent_bridge/bridge_start.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "agent_records/approval_sweep.hpp"
#include "agent_records/endpoint.hpp"
#include "agent_records/policy.hpp"
#include "agent_records/private_files.hpp"
#include "core/encoding.hpp"
#include "core/fs.hpp"
#include "core/unicode.hpp"

namespace nrv::agent {

namespace fs = std::filesystem;
using asio::ip::tcp;

namespace {

// The queue for connections that arrive while the accept loop is busy or pausing after a failed
// accept; the kernel may cap it lower.
constexpr int LISTEN_BACKLOG = 128;

using core::stderr_line;

// Whether `base` is `path` or one of its leading parts, by whole components.
bool is_within(const fs::path& path, const fs::path& base) {
    // Comparing components avoids false matches on a shared text prefix: for base "/home/u" and
    // path "/home/user2/x", "u" differs from "user2" and the answer is false.
    auto p = path.begin();
    for (auto b = base.begin(); b != base.end(); ++b) {
        if (b->empty()) continue;  // a trailing separator
        if (p == path.end() || *p != *b) return false;
        ++p;
    }
    return true;
}

std::expected<void, std::string> publish(const fs::path& target, std::string_view bytes) {
    core::AtomicWriteOptions options;
    options.mode = 0600;
    // No flush is asked for: each start writes both files anew, so their contents matter only
    // while this process serves.
    options.flush = false;
    auto written = core::atomic_replace_file(target, bytes, options);
    if (written) return {};
    const char* what = written.error().step == core::AtomicWriteError::Step::commit
                           ? "Could not publish "
                           : "Could not write ";
    return std::unexpected(what + path_text(target) + ": " + written.error().message());
}

}  // namespace

std::optional<std::string> outside_profile_warning(const fs::path& data_dir) {
    std::vector<fs::path> profiles;
    for (const char* name : {"HOME", "USERPROFILE", "LOCALAPPDATA"}) {
        const char* v = std::getenv(name);
        if (!v || !core::is_valid_utf8(v)) continue;
        auto t = core::trim_unicode_white_space(v);
        if (t.empty()) continue;
        fs::path p{std::string(t)};
        // A relative value is left out because it could never be a leading part of the absolute
        // data directory.
        if (p.is_absolute()) profiles.push_back(p.lexically_normal());
    }
    // With no usable profile directory there is nothing to compare with, so no warning is given.
    if (profiles.empty()) return std::nullopt;
    std::error_code ec;
    fs::path absolute = fs::absolute(data_dir, ec);
    if (ec) absolute = data_dir;
    // Works on the text alone: "/home/u/../x" becomes "/home/x" and so counts as outside
    // "/home/u", but symbolic links are not followed.
    absolute = absolute.lexically_normal();
    for (const auto& p : profiles)
        if (is_within(absolute, p)) return std::nullopt;
    return "nrv agent: warning: data directory " + path_text(data_dir) +
           " is outside the user profile; other local users may be able to read the agent token "
           "there";
}

std::expected<std::string, std::string> generate_token() {
    auto hex = core::random_hex(32);
    if (!hex) return std::unexpected("Could not generate the agent token: " + hex.error());
    return *hex;
}

BridgeHost::~BridgeHost() {
    release();
}

void BridgeHost::release() {
    accept_task_.abort();
    std::lock_guard lk(lock_mu_);
    // A negative descriptor means already released or failed to start. The files may be removed
    // only while the lock is held, because after the unlock another host may have published its
    // own under the same paths. The endpoint goes first, so that it does not point clients to a
    // token that is already gone.
    if (lock_fd_ < 0) return;
    (void)remove_file_quietly(endpoint_path_);
    (void)remove_file_quietly(token_path_);
    ::flock(lock_fd_, LOCK_UN);
    ::close(lock_fd_);
    lock_fd_ = -1;
}

std::expected<std::unique_ptr<BridgeHost>, std::string> start_bridge(const BridgeServices& services,
                                                                     const fs::path& data_dir,
                                                                     core::Executor executor) {
    fs::path agent_dir = agent_dir_path(data_dir);
    if (auto made = ensure_private_dir(agent_dir); !made)
        return std::unexpected("Could not create " + path_text(agent_dir) + ": " + made.error());
    if (auto warning = outside_profile_warning(data_dir)) stderr_line(*warning);

    fs::path lock_path = agent_dir / "bridge.lock";
    // The lock on the file is the claim, not its existence, so a file left by a crashed process
    // blocks nobody. O_CLOEXEC keeps the descriptor out of executed programs, where an inherited
    // copy could hold the lock after this process has died.
    int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd < 0)
        return std::unexpected("Could not open the agent bridge lock " + path_text(lock_path) +
                               ": " + core::os_error_text(errno));
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved at once, since close may overwrite errno before the message is built.
        int err = errno;
        ::close(lock_fd);
        return std::unexpected(
            "another instance (Norvane or nrvd) already serves the agent bridge (lock " +
            path_text(lock_path) + " is held: " + core::os_error_text(err) +
            "); this instance will not replace its endpoint");
    }
    // From here on the host owns the lock; a failure below gives it up when the host goes.
    std::unique_ptr<BridgeHost> host(new BridgeHost());
    host->lock_fd_ = lock_fd;
    host->endpoint_path_ = endpoint_file_path(data_dir);
    host->token_path_ = token_file_path(data_dir);
    auto fail =
        [&host](std::string text) -> std::expected<std::unique_ptr<BridgeHost>, std::string> {
        // A failed start removes nothing it did not publish: close the lock only.
        std::lock_guard lk(host->lock_mu_);
        ::close(host->lock_fd_);
        // This makes the release in the host's destructor return before it removes any files.
        host->lock_fd_ = -1;
        return std::unexpected(std::move(text));
    };

    auto policy = load_agent_policy(data_dir);
    // A policy that cannot be loaded counts as audit on, so the entries are written in that case
    // too.
    bool audit = !policy || policy->audit;
    ApprovalSweep sweep = clear_abandoned_approvals(data_dir);
    if (audit)
        for (const auto& a : sweep.abandoned)
            write_audit_entry(data_dir, abandoned_approval_audit_entry(a));
    if (auto summary = approval_sweep_summary(sweep, data_dir)) stderr_line(*summary);

    fs::path tasks_dir = tasks_dir_path(data_dir);
    if (auto made = ensure_private_dir(tasks_dir); !made)
        return fail("Could not create task directory " + path_text(tasks_dir) + ": " +
                    made.error());
    // Must run before the accept loop starts, or tasks begun by this bridge could be marked as
    // interrupted as well.
    mark_interrupted_tasks(tasks_dir);

    auto context = std::make_shared<BridgeContext>();
    context->data_dir = data_dir;
    context->services = services;
    context->task_store = std::make_shared<TaskStore>(tasks_dir);

    tcp::acceptor listener(executor);
    std::error_code ec;
    // Port 0 lets the kernel choose a free port, so the real address has to be read back with
    // local_endpoint after the bind.
    tcp::endpoint ep(asio::ip::address_v4::loopback(), 0);
    listener.open(ep.protocol(), ec);
    // Each step runs only if the one before succeeded, so ec keeps the first error for the single
    // check below.
    if (!ec) listener.bind(ep, ec);
    if (!ec) listener.listen(LISTEN_BACKLOG, ec);
    if (ec) return fail("Could not bind the agent listener: " + ec.message());
    listener.non_blocking(true, ec);
    if (ec) return fail("Could not make the agent listener non-blocking: " + ec.message());
    host->address_ = listener.local_endpoint(ec);
    if (ec) return fail("Could not read the agent listener address: " + ec.message());

    auto token = generate_token();
    if (!token) return fail(token.error());
    // This copy is the one requests are compared with; the host's copy serves its token()
    // accessor.
    context->token = *token;
    host->token_ = *token;
    if (auto t = publish(host->token_path_, *token); !t) return fail(t.error());
    EndpointFile endpoint;
    endpoint.transport = "tcp";
    endpoint.address = socket_address_text(host->address_);
    endpoint.protocol = 1;
    endpoint.pid = static_cast<std::uint32_t>(::getpid());
    endpoint.token_file = "token";
    std::string text;
    try {
        text = endpoint_file_json(endpoint);
    } catch (const std::exception& e) {
        // Turns an exception into the same kind of failure as the other steps, so the lock is
        // closed through fail here too.
        return fail(std::string("Could not encode the agent endpoint: ") + e.what());
    }
    // From here on clients can find the port; a connection made before the accept loop runs waits
    // in the listen queue.
    if (auto e = publish(host->endpoint_path_, text); !e) return fail(e.error());

    host->context_ = context;
    auto acceptor = std::make_shared<tcp::acceptor>(std::move(listener));
    // The task shares ownership of the context and passes it on to each connection, so connections
    // still open after the host is gone keep a valid context.
    host->accept_task_ = core::TaskHandle::spawn(executor, [acceptor, context]() {
        return bridge_accept_loop(std::move(*acceptor), context);
    });
    return host;
}

}  // namespace nrv::agent
