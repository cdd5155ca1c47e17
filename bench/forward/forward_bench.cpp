// Saved forwards against OpenSSH's client on one private loopback sshd, side by side in one run:
// the throughput of a local forward (ssh -L), a SOCKS5 dynamic forward (ssh -D) and a remote
// forward (ssh -R), each direction on its own, median of a few rounds. Both clients log in as
// the fixture's password user, so the server does the same work for each.
//
// Environment: NRV_BENCH_FORWARD_MIB (default 512), NRV_BENCH_ROUNDS (default 3).
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "forward/commands.hpp"
#include "forward/start.hpp"
#include "ssh/helpers.hpp"
#include "support/loopback.hpp"

namespace {

using namespace nrv;
using namespace nrv::bench;
namespace fx = nrv::testing;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// A SOCKS5 CONNECT to 127.0.0.1:port through the proxy; answers the connected socket.
int socks5_connect(std::uint16_t proxy, std::uint16_t port) {
    int fd = connect_loopback(proxy);
    if (fd < 0) die("SOCKS5 proxy refused the connection");
    unsigned char req[] = {5,
                           1,
                           0,
                           5,
                           1,
                           0,
                           1,
                           127,
                           0,
                           0,
                           1,
                           static_cast<unsigned char>(port >> 8),
                           static_cast<unsigned char>(port & 0xFF)};
    if (::send(fd, req, sizeof req, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof req))
        die("SOCKS5 request");
    unsigned char back[12];
    std::size_t got = 0;
    while (got < sizeof back) {
        ssize_t r = ::recv(fd, back + got, sizeof back - got, 0);
        if (r <= 0) die("SOCKS5 reply missing");
        got += static_cast<std::size_t>(r);
    }
    if (back[1] != 0 || back[3] != 0) die("SOCKS5 refused");
    return fd;
}

int connect_or_die(std::uint16_t port) {
    int fd = connect_loopback(port);
    if (fd < 0) die("connect failed");
    return fd;
}

struct Ports {
    std::uint16_t to_sink = 0;  // local or remote listener that reaches the sink
    std::uint16_t from_source = 0;
    std::uint16_t proxy = 0;
};

constexpr int MEASUREMENTS = 6;

// One of the six measurements of one client: pushes to the sink and pulls from the source
// through its local forward, its SOCKS5 proxy and its remote forward.
double measure(int which, const Ports& local, const Ports& remote, std::uint16_t sink,
               std::uint16_t source, std::uint64_t bytes) {
    auto t0 = Clock::now();
    switch (which) {
        case 0:
            return push_through(local.to_sink, bytes);
        case 1:
            return pull_over(connect_or_die(local.from_source), bytes, t0);
        case 2:
            return push_over(socks5_connect(local.proxy, sink), bytes, t0);
        case 3:
            return pull_over(socks5_connect(local.proxy, source), bytes, t0);
        case 4:
            return push_through(remote.to_sink, bytes);
        default:
            return pull_over(connect_or_die(remote.from_source), bytes, t0);
    }
}

}  // namespace

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    const auto bytes = env_number("NRV_BENCH_FORWARD_MIB", 512) * 1024 * 1024;
    const auto rounds = std::max<std::uint64_t>(1, env_number("NRV_BENCH_ROUNDS", 3));

    auto sshd = fx::SshdFixture::start({.password_user = true});
    fx::TempDir dir("nrv-forward-bench");
    auto client = fx::openssh_password_client(*sshd, dir.path());
    const std::string alias = client.aliases.front();
    Sink sink;
    Source source(bytes);

    // Ours: a live connection of the password user and a saved connection of its id with the
    // four forwards, started as the ports page starts them.
    ssh::test::Env env;
    ssh::ConnectRequest request;
    request.host = sshd->host();
    request.port = sshd->port();
    request.username = sshd->password_user();
    request.password = sshd->password();
    auto id = env.open(request);
    if (!id) die(id.error());
    Ports ours_local, ours_remote;
    ours_remote.to_sink = free_port();
    ours_remote.from_source = free_port();
    auto profile = ssh::test::key_profile(*id, *sshd, fx::KeyKind::ed25519);
    profile.forwards = {
        {"L1", "local", "127.0.0.1", 0, "127.0.0.1", sink.port(), ""},
        {"L2", "local", "127.0.0.1", 0, "127.0.0.1", source.port(), ""},
        {"D", "dynamic", "127.0.0.1", 0, "", 0, ""},
        {"R1", "remote", "127.0.0.1", ours_remote.to_sink, "127.0.0.1", sink.port(), ""},
        {"R2", "remote", "127.0.0.1", ours_remote.from_source, "127.0.0.1", source.port(), ""},
    };
    env.use_store({profile});
    forward::Forwards fwd;
    forward::attach_forwards(*env.reg, env.slot, fwd);
    auto start = [&](const char* fid) -> std::uint16_t {
        auto r = env.run(forward::forward_start(*env.reg, env.slot, fwd, *id, fid));
        if (!r) die(std::string(fid) + ": " + r.error().message);
        return (*r)["bindPort"].get<std::uint16_t>();
    };
    ours_local.to_sink = start("L1");
    ours_local.from_source = start("L2");
    ours_local.proxy = start("D");
    start("R1");
    start("R2");

    // OpenSSH: the same five forwards in one client.
    Ports theirs_local, theirs_remote;
    theirs_local.to_sink = free_port();
    theirs_local.from_source = free_port();
    theirs_local.proxy = free_port();
    theirs_remote.to_sink = free_port();
    theirs_remote.from_source = free_port();
    auto spec = [](std::uint16_t listen, std::uint16_t dest) {
        return "127.0.0.1:" + std::to_string(listen) + ":127.0.0.1:" + std::to_string(dest);
    };
    Background openssh({"ssh", "-F", client.config.string(), "-N", "-o", "ExitOnForwardFailure=yes",
                        "-L", spec(theirs_local.to_sink, sink.port()), "-L",
                        spec(theirs_local.from_source, source.port()), "-D",
                        "127.0.0.1:" + std::to_string(theirs_local.proxy), "-R",
                        spec(theirs_remote.to_sink, sink.port()), "-R",
                        spec(theirs_remote.from_source, source.port()), alias},
                       client.env);
    for (auto p : {theirs_local.to_sink, theirs_local.from_source, theirs_local.proxy,
                   theirs_remote.to_sink, theirs_remote.from_source})
        wait_for_listener(p);

    // Each transfer of ours runs right beside the same transfer of OpenSSH's, and who goes first
    // alternates, so a load that changes during the run (a shared machine) weighs on both alike.
    std::vector<std::vector<double>> ours(MEASUREMENTS), theirs(MEASUREMENTS);
    for (std::uint64_t r = 0; r < rounds; ++r) {
        for (int i = 0; i < MEASUREMENTS; ++i) {
            bool ours_first = (r + i) % 2 == 0;
            for (bool mine : {ours_first, !ours_first}) {
                double v =
                    mine ? measure(i, ours_local, ours_remote, sink.port(), source.port(), bytes)
                         : measure(i, theirs_local, theirs_remote, sink.port(), source.port(),
                                   bytes);
                (mine ? ours : theirs)[i].push_back(v);
            }
        }
    }
    const char* names[MEASUREMENTS] = {"local forward, up (-L)",  "local forward, down (-L)",
                                       "SOCKS5, up (-D)",         "SOCKS5, down (-D)",
                                       "remote forward, up (-R)", "remote forward, down (-R)"};
    std::printf("\n%llu MiB per transfer, median of %llu rounds\n",
                static_cast<unsigned long long>(bytes >> 20),
                static_cast<unsigned long long>(rounds));
    std::printf("%-34s %12s %12s  %-6s %9s\n", "", "norvane", "OpenSSH", "", "ratio");
    for (int i = 0; i < MEASUREMENTS; ++i)
        row(names[i], median(ours[i]), median(theirs[i]), "MiB/s", true);
    std::printf("\nratios: above 1 means norvane is faster (goal: at least 0.90x)\n");
    env.close(*id);
    return 0;
}
