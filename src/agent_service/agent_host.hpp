#pragma once
// Who serves the agent bridge of the window's data directory, and how the window gets one: adopt
// a bridge another process already publishes, else spawn nrvd from the program's own directory
// and adopt it once it publishes, else serve the bridge in this process. A spawned nrvd is
// watched on its own thread ("nrvd-reaper") through a pidfd, so its end is recorded and nothing
// ever signals a pid that was already reaped.
//
// Every decision goes to standard error ("nrv agent bridge: ...") and into logs/nrvd.log
// ("[app] unix=<seconds> ...").
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/ip/tcp.hpp>

#include "agent_bridge/bridge_server.hpp"
#include "core/async.hpp"

namespace nrv::agent {

class BridgeHost;

// The process-wide record of who serves.
enum class AgentHostKind : std::uint8_t {
    external = 0,
    in_process = 1,
    stopped = 2,
    unavailable = 3
};

struct AgentHostState {
    AgentHostKind kind = AgentHostKind::stopped;
    std::optional<asio::ip::tcp::endpoint> address;
    std::uint64_t change_count = 0;
};

// A copy taken under the record's lock (Stopped, no address, count 0 before any write).
AgentHostState agent_host_state();
// Stores kind and address and returns the new change count.
std::uint64_t set_agent_host_state(AgentHostKind kind,
                                   std::optional<asio::ip::tcp::endpoint> address);
// The same write, made only while the count is still `expected_count`; the count check and the
// write happen under one hold of the lock. Nothing when another write came first.
std::optional<std::uint64_t> set_agent_host_state_if(
    std::uint64_t expected_count, AgentHostKind kind,
    std::optional<asio::ip::tcp::endpoint> address);

// Held while the service stops an external host: the watcher of a spawned daemon records
// nothing meanwhile, so a daemon that ends because it was asked to is not reported as lost.
class ExternalStop {
public:
    ExternalStop();
    ~ExternalStop();
    ExternalStop(const ExternalStop&) = delete;
    ExternalStop& operator=(const ExternalStop&) = delete;
};

struct AgentHostOutcome {
    std::string message;
    std::optional<asio::ip::tcp::endpoint> address;
    AgentHostKind kind = AgentHostKind::stopped;
};

// What a serving bridge of this process needs from the program.
struct AgentHostServices {
    BridgeServices bridge;
    core::Executor executor;
    // Where nrvd lies; unset: beside the running program.
    std::function<std::optional<std::filesystem::path>(const std::filesystem::path& data_dir)>
        daemon_path;
};

// The adoption probe: reads endpoint.json, checks it, connects (500 ms) and reads the greeting
// (500 ms). Sends nothing and never reads the token. The address, or why there is none.
std::expected<asio::ip::tcp::endpoint, std::string> probe_bridge_endpoint(
    const std::filesystem::path& data_dir);

// kill(pid, 0) for 1..INT32_MAX; a pid outside that range is no process of ours.
bool process_is_running(std::uint64_t pid);

// One line to standard error and to logs/nrvd.log; never fails.
void log_host_event(const std::filesystem::path& data_dir, const std::string& message);
// logs/nrvd.log opened for appending (0600, directory 0700), or the error text.
std::expected<int, std::string> open_host_log(const std::filesystem::path& data_dir);

// The executable nrvd beside the running program, or nothing when the program's path is unknown
// (then logged).
std::optional<std::filesystem::path> daemon_path_beside_program(
    const std::filesystem::path& data_dir);

// Adopt, spawn or serve; records the outcome in the host state. Never fails; may block for
// about two seconds while a daemon starts.
AgentHostOutcome start_agent_host(const AgentHostServices& services,
                                  const std::filesystem::path& data_dir);
// The same with the daemon's path given (absent: no daemon); the directory must be absolute.
AgentHostOutcome host_agent_bridge(const AgentHostServices& services,
                                   const std::filesystem::path& data_dir,
                                   const std::optional<std::filesystem::path>& daemon_path);
AgentHostOutcome serve_bridge_in_process(const AgentHostServices& services,
                                         const std::filesystem::path& data_dir,
                                         const std::string& reason);

// Releases the bridge served in this process (accept loop, endpoint.json, token, lock) and
// records Stopped; does nothing unless the recorded kind is InProcess.
void stop_bridge_host();

// The start-up step when agent auto-start is off: adopt a serving bridge, touch nothing else.
void log_bridge_adoption(const std::filesystem::path& data_dir);

// The bridge this process serves, if any (tests and the service's status).
std::shared_ptr<BridgeHost> in_process_bridge_host();

// "exit code: N", or "signal: N" for a process a signal ended.
std::string exit_status_text(int signalled, int value);

}  // namespace nrv::agent
