#pragma once
// Ground of the station tests: a station in a private data directory over a runtime, a channel
// that records every event, waits on conditions, and small file helpers. The SFTP sessions come
// from a real sshd (station_sshd_test) or from OpenSSH's sftp-server behind a fault hook.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/async.hpp"
#include "fixtures/sshd.hpp"
#include "transfer/commands.hpp"
#include "transfer/station.hpp"

namespace nrv::transfer::test {

namespace fs = std::filesystem;

// Records every event as parsed JSON, and as the text it reached the channel with, in order.
class EventLog final : public shell::Channel {
public:
    std::uint64_t id() const override { return 1; }
    void send(nlohmann::ordered_json message) override;
    void send_bytes(std::string) override {}
    void end() override { open_ = false; }
    bool is_open() const override { return open_; }
    void close() { open_ = false; }

    std::vector<nlohmann::json> events() const;
    // Each event as the channel got it, its keys in the order they came.
    std::vector<std::string> texts() const;
    // The types in order, optionally only those of one job or entry id.
    std::vector<std::string> types(const std::string& about = {}) const;
    // Waits until `pred` holds over the events; false after `limit`.
    bool wait(const std::function<bool(const std::vector<nlohmann::json>&)>& pred,
              std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<nlohmann::json> events_;
    std::vector<std::string> texts_;
    std::atomic<bool> open_{true};
};

struct StationGround {
    explicit StationGround(FindSftp find, core::Runtime& rt, std::uint64_t quota = 0);
    ~StationGround();
    void reopen();  // a new station over the same data directory (a restart)

    core::Runtime& rt;
    testing::TempDir data{"nrv-transfer-data"};
    std::shared_ptr<Attachment> attachment = std::make_shared<Attachment>();
    StationSlot slot;
    StationPtr station;
    std::shared_ptr<EventLog> log = std::make_shared<EventLog>();

    template <class T>
    T run(asio::awaitable<T> a) {
        return core::block_on(rt.executor(), std::move(a));
    }
    fs::path dir() const;
    nlohmann::json snapshot();
    // The entry of that id in the snapshot (null when gone).
    nlohmann::json entry(const std::string& id);
    // Waits until the entry's status is one of the given words.
    nlohmann::json wait_entry(const std::string& id, std::initializer_list<const char*> statuses,
                              std::chrono::milliseconds limit = std::chrono::seconds(120));
    // Waits until no job is active.
    void wait_idle(std::chrono::milliseconds limit = std::chrono::seconds(300));
};

void write_file(const fs::path& p, const std::string& bytes, int mode = 0644);
std::string read_file(const fs::path& p);
int mode_of(const fs::path& p);
std::string pattern(std::size_t n, unsigned seed);
// The SHA-256 of a file, read in pieces.
std::string file_sha256(const fs::path& p);
// A file of `size` bytes of a pattern, written in pieces; its SHA-256.
std::string write_pattern_file(const fs::path& p, std::uint64_t size, unsigned seed);

}  // namespace nrv::transfer::test
