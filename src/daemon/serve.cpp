#include "daemon/serve.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "agent_bridge/bridge_start.hpp"
#include "agent_records/endpoint.hpp"
#include "agent_records/private_files.hpp"
#include "agent_service/daemon_stop.hpp"
#include "core/async.hpp"
#include "core/fs.hpp"
#include "core/take.hpp"
#include "daemon/command_line.hpp"
#include "ssh/session.hpp"
#include "store/config_store.hpp"

namespace nrv::daemon {

namespace fs = std::filesystem;

namespace {

// The daemon's workers: the bridge's connections, SSH sessions and tasks. The sessions have an
// owner thread each, so a few runtime threads carry many clients.
constexpr unsigned WORKER_THREADS = 2;
constexpr unsigned BLOCKING_THREADS = 2;

using core::stderr_line;

sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

bool exists_at(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

// What serves while the daemon runs. It is never destroyed: the process ends with its sessions
// and tasks as they are, without tearing them down one by one.
struct Served {
    std::unique_ptr<core::Runtime> runtime;
    std::shared_ptr<store::StoreSlot> store;
    std::shared_ptr<ssh::SshRegistry> ssh;
    std::unique_ptr<agent::BridgeHost> host;
};

std::expected<Served*, std::string> start_daemon_bridge(const fs::path& data_dir) {
    if (auto made = agent::ensure_private_dir(data_dir); !made)
        return std::unexpected("Could not create data directory: " + made.error());
    // Opening the store also points the process's overflow secrets at <data dir>/secrets.
    auto opened = store::ConfigStore::open(data_dir);
    if (!opened) return std::unexpected(opened.error());
    auto* s = new Served();
    s->runtime = std::make_unique<core::Runtime>(WORKER_THREADS, BLOCKING_THREADS);
    s->store = std::make_shared<store::StoreSlot>();
    s->store->set(*opened);
    s->ssh = std::make_shared<ssh::SshRegistry>(s->runtime->executor(), s->runtime->blocking(),
                                                ssh::store_services());
    auto host = agent::start_bridge(agent::BridgeServices{s->store, s->ssh}, data_dir,
                                    s->runtime->executor());
    if (!host) {
        delete s;  // nothing runs on it yet
        return std::unexpected(host.error());
    }
    s->host = std::move(*host);
    return s;
}

}  // namespace

std::expected<void, std::string> block_stop_signals() {
    sigset_t set = stop_signals();
    if (int err = pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0)
        return std::unexpected("Could not listen for Ctrl+C: " + core::os_error_text(err));
    return {};
}

std::expected<void, std::string> wait_for_stop(const fs::path& stop_request) {
    sigset_t set = stop_signals();
    const timespec interval{0, STOP_CHECK_INTERVAL_MS * 1'000'000L};
    for (;;) {
        if (exists_at(stop_request)) return {};
        siginfo_t info;
        int sig = ::sigtimedwait(&set, &info, &interval);
        if (sig > 0) return {};
        if (errno != EAGAIN && errno != EINTR)
            return std::unexpected("Could not listen for Ctrl+C: " + core::os_error_text(errno));
    }
}

std::expected<std::uint8_t, std::string> serve_daemon(const fs::path& data_dir) {
    // Before any thread exists, so that no worker takes the stop signals.
    NRV_TRY(block_stop_signals());
    auto served = start_daemon_bridge(data_dir);
    if (!served) return std::unexpected(served.error());
    const fs::path stop = agent::stop_request_path(data_dir);
    (void)agent::remove_file_quietly(stop);
    stderr_line("nrvd " + std::string(NRVD_VERSION) + " serving the local agent bridge on " +
                agent::socket_address_text((*served)->host->address()) + " (data dir " +
                agent::path_text(data_dir) + ")");
    auto waited = wait_for_stop(stop);
    (void)agent::remove_file_quietly(stop);
    (*served)->host->release();
    // A stop client writes the request until both files are gone; one may have come meanwhile.
    (void)agent::remove_file_quietly(stop);
    stderr_line("nrvd: stopped");
    if (!waited) return std::unexpected(waited.error());
    return std::uint8_t{0};
}

}  // namespace nrv::daemon
