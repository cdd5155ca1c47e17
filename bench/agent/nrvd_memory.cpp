// nrvd's memory: resident (VmRSS) and proportional (Pss) size when idle after serving requests,
// beside an OpenSSH control master holding a session to the same host in the same run; then
// while a client pipelines hosts.list requests and never reads an answer, and after it left.
// nrvd reads the host's password from the Secret Service, so run it inside a session that has
// one:
//   tests/fixtures/with-keyring build/bench/nrvd_memory
// Environment: NRV_BENCH_REQUESTS (default 100, ssh.exec of `true` on fresh connections),
// NRV_BENCH_PIPELINE_SEC (default 10, how long the pipelining client sends).
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "agent_bridge/helpers.hpp"
#include "agent_records/endpoint.hpp"
#include "nrvd_process.hpp"
#include "store/config_store.hpp"
#include "store/connection_save.hpp"

namespace {

using namespace nrv;
using namespace std::chrono_literals;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "nrvd_memory: %s\n", what.c_str());
    std::exit(1);
}

// kB of a "Name:   123 kB" line in a /proc file.
long proc_kib(pid_t pid, const char* file, const char* key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(key)) return std::stol(line.substr(std::strlen(key)));
    return -1;
}

void report(const char* who, pid_t pid) {
    std::printf("%-44s %8.1f MB resident %8.1f MB proportional\n", who,
                proc_kib(pid, "status", "VmRSS:") / 1024.0,
                proc_kib(pid, "smaps_rollup", "Pss:") / 1024.0);
}

// A client that writes hosts.list requests as fast as the bridge takes them and never reads an
// answer, for `seconds`; the most nrvd was resident while it sent.
void pipelining_client(std::uint16_t port, const std::string& token, pid_t nrvd, int seconds) {
    agent::test::LineClient c(port);
    c.read_event();
    std::string batch;
    for (int i = 0; i < 100; ++i)
        batch += agent::request_json("p", "hosts.list", nlohmann::json::object(), token) + "\n";
    std::size_t sent = 0;
    long peak = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    auto next_sample = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < until) {
        std::size_t offset = sent % batch.size();
        ssize_t n = ::send(c.fd(), batch.data() + offset, batch.size() - offset,
                           MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0)
            sent += static_cast<std::size_t>(n);
        else
            std::this_thread::sleep_for(5ms);
        if (std::chrono::steady_clock::now() >= next_sample) {
            peak = std::max(peak, proc_kib(nrvd, "status", "VmRSS:"));
            next_sample += 100ms;
        }
    }
    std::printf("%-44s %8.1f MB resident at most (%zu requests sent, none read)\n",
                ("nrvd while a client pipelines (" + std::to_string(seconds) + " s)").c_str(),
                peak / 1024.0, sent / (batch.size() / 100));
}

}  // namespace

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    if (!testing::secret_service_available())
        die("no Secret Service: run inside tests/fixtures/with-keyring");
    const char* n = std::getenv("NRV_BENCH_REQUESTS");
    int requests = n && *n ? std::atoi(n) : 100;
    auto sshd = testing::SshdFixture::start({.password_user = true});
    testing::TempDir root("nrvd-memory");
    auto data = root.path() / "data";
    std::filesystem::create_directories(data);
    auto st = store::ConfigStore::open(data);
    if (!st) die(st.error());
    store::ConnectionInput in;
    in.name = "box";
    in.host = sshd->host();
    in.port = sshd->port();
    in.username = sshd->password_user();
    in.auth_type = "password";
    in.password = sshd->password();
    if (auto saved = store::save_connection(**st, in); !saved) die(saved.error());

    ::setenv("NRV_BUILD_DIR", NRV_BENCH_BUILD_DIR, 0);
    daemon::test::NrvdProcess nrvd({"--data-dir", data.string()});
    if (!daemon::test::wait_for_file(data / "agent" / "endpoint.json"))
        die("nrvd did not publish: " + nrvd.err());
    std::this_thread::sleep_for(500ms);
    report("nrvd idle, before any request", nrvd.pid());
    auto ep = agent::parse_endpoint_file(daemon::test::read_text(data / "agent" / "endpoint.json"));
    auto port =
        static_cast<std::uint16_t>(std::stoi(ep->address.substr(ep->address.rfind(':') + 1)));
    std::string token = daemon::test::read_text(data / "agent" / "token");
    for (int i = 0; i < requests; ++i) {
        agent::test::LineClient c(port);
        c.read_event();
        c.send_line(
            agent::request_json("m", "ssh.exec", {{"host", "box"}, {"command", "true"}}, token));
        auto events = agent::test::read_until(c, "m", agent::test::is_final);
        if (!agent::test::is<agent::ExitEvent>(events.back()))
            die("ssh.exec failed: " + agent::event_debug_text(events.back().event));
    }
    std::this_thread::sleep_for(1s);
    report(("nrvd idle after " + std::to_string(requests) + " ssh.exec").c_str(), nrvd.pid());

    const char* p = std::getenv("NRV_BENCH_PIPELINE_SEC");
    int pipeline_sec = p && *p ? std::atoi(p) : 10;
    pipelining_client(port, token, nrvd.pid(), pipeline_sec);
    std::this_thread::sleep_for(2s);
    report("nrvd 2 s after the pipelining client left", nrvd.pid());

    // OpenSSH's client holding one session to the same host, for comparison.
    auto client = testing::openssh_password_client(*sshd, root.path());
    std::string control = (root.path() / "cm.sock").string();
    pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<std::string> args = {
            "ssh", "-F", client.config.string(),   "-M",
            "-N",  "-o", "ControlPath=" + control, client.aliases.front()};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (const auto& e : client.env) ::putenv(const_cast<char*>(e.c_str()));
        ::setsid();
        ::execvp("ssh", argv.data());
        ::_exit(127);
    }
    for (int i = 0; i < 500 && ::access(control.c_str(), F_OK) != 0; ++i)
        std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(300ms);
    report("OpenSSH ssh -M (one session), idle", pid);
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    nrvd.signal(SIGTERM);
    nrvd.wait();
    std::printf(
        "goal: nrvd under 15 MB resident when idle; under 64 MB while a client pipelines, "
        "back near idle after it left\n");
    return 0;
}
