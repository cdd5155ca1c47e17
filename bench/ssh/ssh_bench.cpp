// The session layer against OpenSSH's client on one private loopback sshd, side by side in one
// run: connecting and running `true`, the round trip of a command on a live session, and the
// throughput of a loopback tunnel. Both clients log in as the fixture's password user, so the
// server does the same work for each.
//
// Environment: NRV_BENCH_CONNECTS (default 10), NRV_BENCH_EXECS (default 50),
// NRV_BENCH_TUNNEL_MIB (default 1024).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "ssh/commands.hpp"
#include "ssh/exec.hpp"
#include "ssh/helpers.hpp"
#include "ssh/tunnel.hpp"
#include "support/loopback.hpp"

namespace {

using namespace nrv;
using namespace nrv::bench;
namespace fx = nrv::testing;

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    const auto connects = env_number("NRV_BENCH_CONNECTS", 10);
    const auto execs = env_number("NRV_BENCH_EXECS", 50);
    const auto tunnel_bytes = env_number("NRV_BENCH_TUNNEL_MIB", 1024) * 1024 * 1024;

    auto sshd = fx::SshdFixture::start({.password_user = true});
    fx::TempDir dir("nrv-ssh-bench");
    auto client = fx::openssh_password_client(*sshd, dir.path());
    const std::string alias = client.aliases.front();
    auto openssh = [&](std::vector<std::string> args) {
        std::vector<std::string> argv = {"ssh", "-F", client.config.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = fx::run_command(argv, "", client.env);
        if (r.status != 0) die("ssh " + args.back() + " failed: " + r.err);
    };

    ssh::test::Env env;
    ssh::ConnectRequest request;
    request.host = sshd->host();
    request.port = sshd->port();
    request.username = sshd->password_user();
    request.password = sshd->password();

    // Connect, run `true`, disconnect. Ours also starts SFTP, as every session does.
    std::vector<double> ours_connect, theirs_connect;
    for (std::uint64_t i = 0; i < connects; ++i) {
        auto t0 = Clock::now();
        auto id = env.open(request);
        if (!id) die(id.error());
        auto r =
            env.run(ssh::exec_remote_command(*env.reg, *id, "true", std::nullopt, std::nullopt));
        if (!r) die(r.error());
        if (auto c = env.close(*id); !c) die(c.error());
        ours_connect.push_back(ms_since(t0));
        auto t1 = Clock::now();
        openssh({alias, "true"});
        theirs_connect.push_back(ms_since(t1));
    }

    // One command after another on a live session; OpenSSH through a control master.
    std::vector<double> ours_exec, theirs_exec;
    {
        auto id = env.open(request);
        if (!id) die(id.error());
        for (std::uint64_t i = 0; i < execs; ++i) {
            auto t0 = Clock::now();
            auto r = env.run(
                ssh::exec_remote_command(*env.reg, *id, "true", std::nullopt, std::nullopt));
            if (!r) die(r.error());
            ours_exec.push_back(ms_since(t0));
        }
        std::string control = (dir.path() / "master.sock").string();
        {
            Background master({"ssh", "-F", client.config.string(), "-M", "-N", "-o",
                               "ControlMaster=yes", "-o", "ControlPath=" + control, alias},
                              client.env);
            for (int i = 0; i < 3000 && ::access(control.c_str(), F_OK) != 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            for (std::uint64_t i = 0; i < execs; ++i) {
                auto t0 = Clock::now();
                openssh({"-o", "ControlPath=" + control, alias, "true"});
                theirs_exec.push_back(ms_since(t0));
            }
        }

        // Tunnels to the same sink: ours, then ssh -L.
        Sink sink;
        auto started = env.run(
            ssh::tunnel_start(*env.reg, env.slot, *id, 0, "127.0.0.1", sink.port(), std::nullopt));
        if (!started) die(started.error().message);
        std::uint16_t ours_port = started->at("local_port").get<std::uint16_t>();
        double ours_mib = push_through(ours_port, tunnel_bytes);
        std::uint16_t lport = free_port();
        double theirs_mib = 0;
        {
            Background forward(
                {"ssh", "-F", client.config.string(), "-N", "-o", "ExitOnForwardFailure=yes", "-L",
                 "127.0.0.1:" + std::to_string(lport) + ":127.0.0.1:" + std::to_string(sink.port()),
                 alias},
                client.env);
            wait_for_listener(lport);
            theirs_mib = push_through(lport, tunnel_bytes);
        }
        std::printf("\n%-34s %12s %12s  %-6s %9s\n", "", "norvane", "OpenSSH", "", "ratio");
        row("connect + true (median)", median(ours_connect), median(theirs_connect), "ms", false);
        row("exec round trip, live (median)", median(ours_exec), median(theirs_exec), "ms", false);
        char label[64];
        std::snprintf(label, sizeof label, "tunnel, %llu MiB",
                      static_cast<unsigned long long>(tunnel_bytes >> 20));
        row(label, ours_mib, theirs_mib, "MiB/s", true);
        std::printf(
            "\nratios: above 1 means norvane is faster (tunnel goal: at least 0.90x ssh -L)\n");
        env.close(*id);
    }
    return 0;
}
