// The transfer station against OpenSSH's `sftp` on one private loopback sshd, in one run:
// fetching one large file into the station (transfer_add_remote until the entry is ready)
// against `sftp get`, and fetching many small files (one add of all their paths until every
// entry is ready) against `sftp get -r` of their directory. `sftp`'s own connection set-up (an
// empty batch, timed apart) is taken off its figures; the station's session is open already.
// Both copies are checked byte for byte (SHA-256). The best of the rounds counts.
//
// Environment: NRV_BENCH_LARGE_MIB (default 1024), NRV_BENCH_SMALL_FILES (default 2000),
// NRV_BENCH_SMALL_BYTES (default 2048), NRV_BENCH_ROUNDS (default 3).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "core/encoding.hpp"
#include "remotefs/context.hpp"
#include "ssh/helpers.hpp"
#include "support/loopback.hpp"
#include "support/sftp_batch.hpp"
#include "transfer/entries.hpp"
#include "transfer/helpers.hpp"

namespace {

using namespace nrv;
using bench::Clock;
using bench::die;
using bench::env_number;
using bench::secs_since;
using bench::sftp_batch;
namespace fx = nrv::testing;
namespace fs = std::filesystem;

// Counts the fetch jobs that have ended, as the page would learn it: each event is looked at
// once, on arrival, and nothing holds the station up while it is counted.
class EndCounter final : public shell::Channel {
public:
    std::uint64_t id() const override { return 2; }
    void send(nlohmann::ordered_json m) override {
        if (m["type"] != "jobState") return;
        const auto& state = m["job"]["state"];
        if (state == "queued" || state == "running") return;
        bool all;
        {
            std::lock_guard lk(mu_);
            all = ++ended_ >= wanted_;
        }
        // Only the last end wakes the waiter: nothing else competes with the station meanwhile.
        if (all) cv_.notify_all();
    }
    void send_bytes(std::string) override {}
    void end() override { open_ = false; }
    bool is_open() const override { return open_; }
    explicit EndCounter(std::size_t wanted) : wanted_(wanted) {}
    bool wait(std::chrono::minutes limit) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, limit, [&] { return ended_ >= wanted_; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    const std::size_t wanted_;
    std::size_t ended_ = 0;
    std::atomic<bool> open_{true};
};

// Adds the paths and waits until every added entry's fetch job has ended; seconds.
double fetch_all(transfer::test::StationGround& g, const std::string& id,
                 std::vector<std::string> paths, std::vector<std::string>& ids) {
    std::size_t n = paths.size();
    auto counter = std::make_shared<EndCounter>(n);
    transfer::subscribe(*g.station, counter);
    auto t0 = Clock::now();
    auto r = g.run(transfer::add_remote_entries(g.station, id, std::move(paths)));
    if (!r || r->added.size() != n) die("add failed");
    if (!counter->wait(std::chrono::minutes(30))) die("fetches did not end");
    double t = secs_since(t0);
    counter->end();
    ids.clear();
    for (auto& e : r->added) ids.push_back(e.id);
    return t;
}

}  // namespace

int main() {
    const std::uint64_t large_mib = env_number("NRV_BENCH_LARGE_MIB", 1024);
    const std::uint64_t small_files = env_number("NRV_BENCH_SMALL_FILES", 2000);
    const std::uint64_t small_bytes = env_number("NRV_BENCH_SMALL_BYTES", 2048);
    const int rounds = static_cast<int>(env_number("NRV_BENCH_ROUNDS", 3));

    auto sshd = fx::SshdFixture::start();
    fx::TempDir dir("nrv-transfer-bench");
    const auto& key = sshd->client_key(fx::KeyKind::ed25519);
    auto client = fx::openssh_client({sshd.get()}, key, dir.path());
    ssh::test::Env env;
    auto id = env.open(ssh::test::key_request(*sshd, fx::KeyKind::ed25519));
    if (!id) die("connect: " + id.error());
    transfer::test::StationGround g(remotefs::sessions_finder(*env.reg), env.rt, 64ull << 30);

    const double connect = [&] {
        double best = 1e9;
        for (int i = 0; i < rounds; ++i) best = std::min(best, sftp_batch(client, dir.path(), ""));
        return best;
    }();

    // One large file.
    const auto large = dir.path() / "large.bin";
    const std::string large_sha = transfer::test::write_pattern_file(large, large_mib << 20, 3);
    double ours_large = 1e9, theirs_large = 1e9;
    std::vector<std::string> ids;
    for (int i = 0; i < rounds; ++i) {
        double t = fetch_all(g, *id, {large.string()}, ids);
        auto e = g.entry(ids[0]);
        if (e["status"] != "ready") die("large fetch: " + e.dump());
        if (i == 0 && transfer::test::file_sha256(
                          transfer::cache_file_path(g.dir(), ids[0], "large.bin")) != large_sha)
            die("the large copy differs from the source");
        ours_large = std::min(ours_large, t);
        if (!transfer::remove_entry_files(*g.station, ids[0])) die("remove failed");
        fs::remove(dir.path() / "theirs.bin");
        double s =
            sftp_batch(client, dir.path(),
                       "get " + large.string() + " " + (dir.path() / "theirs.bin").string() + "\n");
        theirs_large = std::min(theirs_large, s - connect);
        fs::remove(dir.path() / "theirs.bin");
    }
    fs::remove(large);

    // Many small files.
    const auto set = dir.path() / "set";
    fs::create_directories(set);
    std::vector<std::string> paths;
    std::map<std::string, std::string> sums;
    for (std::uint64_t i = 0; i < small_files; ++i) {
        std::string name = "f" + std::to_string(i);
        std::string bytes = transfer::test::pattern(static_cast<std::size_t>(small_bytes),
                                                    static_cast<unsigned>(i));
        transfer::test::write_file(set / name, bytes);
        sums[name] = core::sha256_hex(bytes);
        paths.push_back((set / name).string());
    }
    double ours_small = 1e9, theirs_small = 1e9;
    for (int i = 0; i < rounds; ++i) {
        auto cleared = g.run(transfer::clear_station(g.station, false));
        if (!cleared) die("clear: " + cleared.error());
        double t = fetch_all(g, *id, paths, ids);
        ours_small = std::min(ours_small, t);
        if (i == 0) {
            auto snap = g.snapshot();
            for (auto& e : snap["entries"]) {
                if (e["status"] != "ready") die("small fetch: " + e.dump());
                std::string name = e["name"];
                if (core::sha256_hex(transfer::test::read_file(
                        transfer::cache_file_path(g.dir(), e["id"], name))) != sums[name])
                    die("a small copy differs: " + name);
            }
        }
        fs::remove_all(dir.path() / "theirs-set");
        double s = sftp_batch(
            client, dir.path(),
            "get -r " + set.string() + " " + (dir.path() / "theirs-set").string() + "\n");
        theirs_small = std::min(theirs_small, s - connect);
    }
    (void)g.run(transfer::clear_station(g.station, true));

    std::printf("sftp connection set-up (taken off its figures): %.3f s\n", connect);
    std::printf(
        "fetch %llu MiB into the station %.3f s (%.0f MiB/s), sftp get %.3f s (%.0f MiB/s), ratio "
        "%.2f\n",
        static_cast<unsigned long long>(large_mib), ours_large, large_mib / ours_large,
        theirs_large, large_mib / theirs_large, theirs_large / ours_large);
    std::printf(
        "fetch %llu files of %llu bytes into the station %.3f s, sftp get -r %.3f s, time ratio "
        "%.2f\n",
        static_cast<unsigned long long>(small_files), static_cast<unsigned long long>(small_bytes),
        ours_small, theirs_small, ours_small / theirs_small);
    return 0;
}
