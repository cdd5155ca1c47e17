// ssh.exec through the agent bridge on a live session against OpenSSH's `ssh host true`, in one
// run on one private loopback sshd, both logging in by key as the fixture's password user; then
// 16 bridge clients at once. Each bridge request is what `nrv ssh exec` does: a new connection,
// the greeting, one request and its events up to the exit.
//
// Environment: NRV_BENCH_EXECS (default 200), NRV_BENCH_OPENSSH (default 200),
// NRV_BENCH_CLIENTS (default 16), NRV_BENCH_PER_CLIENT (default 25).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "agent_bridge/helpers.hpp"

namespace {

using namespace nrv;
using namespace nrv::agent::test;
using Clock = std::chrono::steady_clock;

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    return std::strtoull(v, nullptr, 10);
}

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "bridge_bench: %s\n", what.c_str());
    std::exit(1);
}

// One ssh.exec of `true` on the connection.
void exec_true(BridgeEnv& env, LineClient& c) {
    c.send_line(env.request_line("b", "ssh.exec", {{"host", "box"}, {"command", "true"}}));
    auto events = read_until(c, "b", is_final);
    if (!is<agent::ExitEvent>(events.back()) ||
        std::get<agent::ExitEvent>(events.back().event).code != 0)
        die("ssh.exec through the bridge failed: " + agent::event_debug_text(events.back().event));
}

// The same on a fresh bridge connection.
void bridge_true(BridgeEnv& env) {
    LineClient c(env.port());
    c.read_event();
    exec_true(env, c);
}

}  // namespace

int main() {
    const auto execs = env_number("NRV_BENCH_EXECS", 200);
    const auto openssh_runs = env_number("NRV_BENCH_OPENSSH", 200);
    const auto clients = env_number("NRV_BENCH_CLIENTS", 16);
    const auto per_client = env_number("NRV_BENCH_PER_CLIENT", 25);

    // OpenSSH's server allows 10 sessions per connection by default; the clients at once share
    // one live session.
    BridgeEnv env(true, {"MaxSessions 64"});
    env.start();
    bridge_true(env);  // opens the live session once

    std::vector<double> ours;
    for (std::uint64_t i = 0; i < execs; ++i) {
        auto t0 = Clock::now();
        bridge_true(env);
        ours.push_back(ms_since(t0));
    }

    testing::TempDir dir("nrv-bridge-bench");
    auto client = testing::openssh_client(
        {env.sshd.get()}, env.sshd->client_key(testing::KeyKind::ed25519), dir.path());
    std::vector<double> theirs;
    for (std::uint64_t i = 0; i < openssh_runs; ++i) {
        auto t0 = Clock::now();
        auto r = testing::run_command({"ssh", "-F", client.config.string(), "-l",
                                       env.sshd->password_user(), client.aliases.front(), "true"},
                                      "", client.env);
        if (r.status != 0) die("ssh host true failed: " + r.err);
        theirs.push_back(ms_since(t0));
    }

    // Clients at once, each on a connection of its own, one request after another (a new
    // connection per request would race the slot its previous connection is still giving back).
    std::vector<std::vector<double>> each(clients);
    auto t0 = Clock::now();
    {
        std::vector<std::thread> threads;
        for (std::uint64_t k = 0; k < clients; ++k)
            threads.emplace_back([&, k] {
                LineClient c(env.port());
                c.read_event();
                for (std::uint64_t i = 0; i < per_client; ++i) {
                    auto t = Clock::now();
                    exec_true(env, c);
                    each[k].push_back(ms_since(t));
                }
            });
        for (auto& t : threads) t.join();
    }
    double wall = ms_since(t0);
    if (std::getenv("NRV_BENCH_SSHD_LOG")) std::fprintf(stderr, "%s\n", env.sshd->log().c_str());
    std::vector<double> together;
    for (auto& v : each) together.insert(together.end(), v.begin(), v.end());

    double ours_median = percentile(ours, 0.5);
    double theirs_median = percentile(theirs, 0.5);
    std::printf("\n%-44s %10s %10s %10s\n", "", "median ms", "p90 ms", "p99 ms");
    std::printf("%-44s %10.2f %10.2f %10.2f\n",
                ("bridge ssh.exec true, live session (" + std::to_string(execs) + ")").c_str(),
                ours_median, percentile(ours, 0.9), percentile(ours, 0.99));
    std::printf("%-44s %10.2f %10.2f %10.2f\n",
                ("OpenSSH ssh host true (" + std::to_string(openssh_runs) + ")").c_str(),
                theirs_median, percentile(theirs, 0.9), percentile(theirs, 0.99));
    std::printf("%-44s %10.2f %10.2f %10.2f\n",
                (std::to_string(clients) + " bridge clients at once (" +
                 std::to_string(together.size()) + ")")
                    .c_str(),
                percentile(together, 0.5), percentile(together, 0.9), percentile(together, 0.99));
    std::printf("\nratio bridge / OpenSSH (median): %.3fx (goal: at most 0.2x)\n",
                ours_median / theirs_median);
    std::printf("%llu clients at once: %llu requests in %.0f ms, %.0f requests/s\n",
                static_cast<unsigned long long>(clients),
                static_cast<unsigned long long>(together.size()), wall,
                static_cast<double>(together.size()) * 1000.0 / wall);
    return 0;
}
