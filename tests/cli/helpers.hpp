#pragma once
// The real bridge for end-to-end tests of the console clients: a private sshd, a data directory
// whose config.json saves it as the key-authenticated host "box", the real nrvd serving that
// directory, and a loopback echo server for forwards to reach.
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "fixtures/sshd.hpp"
#include "nrv_process.hpp"

namespace nrv::testing {

// build/bin/nrvd of this build.
std::filesystem::path nrvd_program();

// Answers every connection on 127.0.0.1 with the bytes it receives, until destroyed.
class EchoServer {
public:
    EchoServer();
    ~EchoServer();
    EchoServer(const EchoServer&) = delete;
    EchoServer& operator=(const EchoServer&) = delete;
    std::uint16_t port() const { return port_; }

private:
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

class BridgeGround {
public:
    BridgeGround();
    ~BridgeGround();

    // Writes agent-policy.json (read afresh by the bridge for every request), or removes it.
    void write_policy(const nlohmann::json& policy);
    void remove_policy();

    const std::filesystem::path& data_dir() const { return data_.path(); }
    // The environment that points a client at this bridge.
    std::map<std::string, std::string> env() const {
        return {{"NRV_DATA_DIR", data_dir().string()}};
    }
    NrvOptions options() const { return {env()}; }
    std::string sshd_endpoint() const;  // "127.0.0.1:<port>" as hosts list shows it
    std::string login_user() const { return sshd_->password_user(); }
    SshdFixture& sshd() { return *sshd_; }
    // nrvd's standard error so far (its banner, its notices).
    std::string daemon_log() { return nrvd_->stderr_so_far(); }

private:
    std::unique_ptr<SshdFixture> sshd_;
    TempDir data_{"nrv-e2e-data"};
    std::unique_ptr<NrvProcess> nrvd_;
};

// Bytes sent to 127.0.0.1:port and the same number read back (empty when the connection
// failed or closed early).
std::string round_trip(std::uint16_t port, const std::string& bytes);

// Waits until `predicate` holds, checking every 20 ms; false when the limit passes first.
template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace nrv::testing
