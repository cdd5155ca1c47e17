#pragma once
// The bridge start shared by nrvd and the window: claim the data directory with the lock on
// agent/bridge.lock, clear what an earlier host left (abandoned approvals, tasks still marked
// running), listen on 127.0.0.1, publish the token and endpoint.json (0600, atomically), and
// start the accept loop. A second host for the same directory is refused at the lock and
// touches none of the first one's files.
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include <asio.hpp>

#include "agent_bridge/bridge_server.hpp"
#include "core/async.hpp"

namespace nrv::agent {

// One serving bridge. Releasing it (or destroying it) stops accepting, removes endpoint.json and
// the token, and gives the lock up. Connections already accepted are not tracked: they end with
// their clients or with the process.
class BridgeHost {
public:
    ~BridgeHost();
    BridgeHost(const BridgeHost&) = delete;
    BridgeHost& operator=(const BridgeHost&) = delete;

    const asio::ip::tcp::endpoint& address() const { return address_; }
    const std::filesystem::path& endpoint_path() const { return endpoint_path_; }
    const std::filesystem::path& token_path() const { return token_path_; }
    const std::string& token() const { return token_; }
    const std::shared_ptr<BridgeContext>& context() const { return context_; }

    // Abort the accept loop, remove endpoint.json, then the token, then unlock and close the
    // lock file. Idempotent.
    void release();

private:
    friend std::expected<std::unique_ptr<BridgeHost>, std::string> start_bridge(
        const BridgeServices&, const std::filesystem::path&, core::Executor);
    BridgeHost() = default;
    std::string token_;
    std::filesystem::path endpoint_path_;
    std::filesystem::path token_path_;
    asio::ip::tcp::endpoint address_;
    std::shared_ptr<BridgeContext> context_;
    core::TaskHandle accept_task_;
    std::mutex lock_mu_;
    int lock_fd_ = -1;
};

// The data directory is used as given (callers pass an absolute path). Blocks the caller for
// the file and socket work; the accept loop runs on `executor`.
std::expected<std::unique_ptr<BridgeHost>, std::string> start_bridge(
    const BridgeServices& services, const std::filesystem::path& data_dir, core::Executor executor);

// 32 random bytes as 64 lower-case hexadecimal characters.
std::expected<std::string, std::string> generate_token();

// The warning line when the data directory lies outside every profile directory (HOME,
// USERPROFILE, LOCALAPPDATA), else nothing.
std::optional<std::string> outside_profile_warning(const std::filesystem::path& data_dir);

}  // namespace nrv::agent
