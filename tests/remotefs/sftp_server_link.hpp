#pragma once
// An SFTP session for tests without SSH: OpenSSH's sftp-server run as a child process in a
// directory of the test's choosing (which it takes as its start and home directory), spoken to
// over its standard input and output through a link of our own. Between the client and the
// server sits a hook that may answer a request itself (a failure the real server would never
// give) or change the server's answer (no permission words, no extensions), so the file
// commands can be shown faults that OpenSSH does not make on demand.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>

#include "core/async.hpp"
#include "sftp/client.hpp"
#include "sftp/link.hpp"

namespace nrv::remotefs::test {

// One packet as it crosses the link: type, request id (0 for INIT/VERSION) and the bytes after
// the id.
struct Packet {
    std::uint8_t type = 0;
    std::uint32_t id = 0;
    std::string body;
};

struct Faults {
    // Given a request; an answer (type and body after the id) to send instead of forwarding it.
    std::function<std::optional<Packet>(const Packet& request)> on_request;
    // Given an answer of the server (with the request it answers); may change it in place.
    std::function<void(Packet& answer, const Packet* request)> on_answer;
};

class SftpServerLink final : public sftp::Link,
                             public std::enable_shared_from_this<SftpServerLink> {
public:
    static std::shared_ptr<SftpServerLink> start(const std::filesystem::path& home);
    ~SftpServerLink() override;

    void post(std::function<void()> f) override;
    void attach(transport::RawSink sink) override;
    void send(std::string bytes) override;
    asio::awaitable<void> close() override;

    // Changed at any time; runs on the link's thread.
    void set_faults(Faults faults);
    // Holds the server's answers to requests of this type until release() (an answer that
    // takes its time); the others flow.
    void hold_answers_to(std::uint8_t request_type);
    void release();
    // Requests sent so far, by type.
    std::uint64_t requests_of(std::uint8_t type) const;
    // Ends the child: the session then fails as a dropped connection does.
    void kill();

private:
    SftpServerLink() = default;
    void read_loop();
    void deliver(const Packet& p, std::uint8_t request_type = 0);
    void on_server_bytes(std::string bytes);

    asio::io_context io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::thread io_thread_;
    std::thread reader_;
    pid_t child_ = -1;
    int to_child_ = -1;
    int from_child_ = -1;
    transport::RawSink sink_;
    Faults faults_;
    std::string inbuf_;
    std::map<std::uint32_t, Packet> asked_;  // requests in flight, for on_answer
    std::optional<std::uint8_t> holding_;
    std::vector<std::string> held_;
    mutable std::mutex counts_mu_;
    std::map<std::uint8_t, std::uint64_t> counts_;
    std::atomic<bool> ended_{false};
};

// A client over a fresh sftp-server in `home`, negotiated and ready.
std::pair<std::shared_ptr<sftp::Client>, std::shared_ptr<SftpServerLink>> start_client(
    const core::Executor& ex, const std::filesystem::path& home);

}  // namespace nrv::remotefs::test
