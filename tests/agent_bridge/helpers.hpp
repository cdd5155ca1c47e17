#pragma once
// Ground of the bridge server suites: a private sshd whose remote PATH holds stub `pi` and
// `codex` programs, a data directory with saved connections, the bridge started on it as nrvd
// and the window start it, and a blocking line client that speaks to it over a raw socket.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_bridge/bridge_start.hpp"
#include "agent_records/bridge_records.hpp"
#include "core/async.hpp"
#include "fixtures/sshd.hpp"
#include "ssh/session.hpp"
#include "store/config_store.hpp"

namespace nrv::agent::test {

using namespace std::chrono_literals;

// A blocking client of one bridge connection.
class LineClient {
public:
    explicit LineClient(std::uint16_t port);
    // Connects `socket`, made elsewhere (by another user of the machine), instead of a new one.
    LineClient(std::uint16_t port, int socket);
    ~LineClient();
    LineClient(const LineClient&) = delete;
    LineClient& operator=(const LineClient&) = delete;

    void send_raw(std::string_view bytes);
    void send_line(std::string_view line) { send_raw(std::string(line) + "\n"); }
    // The next line, or nothing at the end of the stream; throws when nothing came in time.
    std::optional<std::string> read_line(std::chrono::milliseconds limit = 20s);
    Envelope read_event(std::chrono::milliseconds limit = 20s);
    // True when the server ends the stream (after any remaining lines were read) within limit.
    bool closed_within(std::chrono::milliseconds limit = 20s);
    // Bytes received before the end of the stream (nothing else left).
    std::string read_to_end(std::chrono::milliseconds limit = 20s);
    void shutdown_send();
    void close();
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    std::string buffer_;
    bool eof_ = false;
};

// Reads events of `id` until (and including) the first one for which `last` holds.
std::vector<Envelope> read_until(LineClient& c, const std::string& id,
                                 bool (*last)(const Envelope&),
                                 std::chrono::milliseconds limit = 60s);
bool is_final(const Envelope& e);  // exit, error or closed
std::string decoded_output(const std::vector<Envelope>& events, bool want_stderr = false);
template <class T>
bool is(const Envelope& e) {
    return std::holds_alternative<T>(e.event);
}
inline const ErrorEvent& error_of(const Envelope& e) {
    return std::get<ErrorEvent>(e.event);
}
inline const ExitEvent& exit_of(const Envelope& e) {
    return std::get<ExitEvent>(e.event);
}
inline const TaskRecord& task_of(const Envelope& e) {
    return std::get<TaskEvent>(e.event).task;
}

class BridgeEnv {
public:
    // `with_sshd`: the private sshd with the stub agents and a saved connection "box".
    explicit BridgeEnv(bool with_sshd = true, std::vector<std::string> sshd_config = {});
    ~BridgeEnv();

    // config.json of the data directory; the store re-reads it on the next access.
    void save_profiles(const std::vector<store::ConnectionProfile>& profiles);
    store::ConnectionProfile box_profile(const std::string& id = "box",
                                         const std::string& name = "Box") const;
    void write_policy(const nlohmann::json& policy);
    void write_policy_text(const std::string& text);
    void remove_policy();

    // Starts the bridge (start_bridge, as nrvd does).
    void start();
    std::uint16_t port() const;
    const std::string& token() const;

    std::unique_ptr<LineClient> connect(bool read_hello = true);
    // One request on a fresh connection; the events up to the request's final one.
    std::vector<Envelope> call(const std::string& method, const nlohmann::json& params,
                               std::chrono::milliseconds limit = 60s);
    std::string request_line(const std::string& id, const std::string& method,
                             const nlohmann::json& params) const;

    // A command on the remote host through ssh.exec: its decoded stdout.
    std::string remote(const std::string& command);

    std::vector<nlohmann::json> audit_lines() const;
    std::filesystem::path data_dir() const { return data_->path(); }

    std::unique_ptr<testing::SshdFixture> sshd;
    std::unique_ptr<testing::TempDir> data_;
    std::unique_ptr<testing::TempDir> stubs_;
    core::Runtime rt{4, 4};
    std::shared_ptr<store::StoreSlot> slot = std::make_shared<store::StoreSlot>();
    std::shared_ptr<ssh::SshRegistry> reg;
    std::unique_ptr<BridgeHost> host;
};

// Everything written to standard error while it lives (and also passed through).
class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    std::string text() const;

private:
    int saved_ = -1;
    std::filesystem::path path_;
};

}  // namespace nrv::agent::test
