// Who serves the window's agent bridge: the adoption probe against fake servers, adopt versus
// spawn versus in-process with the real nrvd and with fake daemons, the reaper of a spawned
// nrvd, two processes racing for one data directory, and the service's start, stop and status.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>

#include "agent_bridge/bridge_start.hpp"
#include "agent_bridge/helpers.hpp"
#include "agent_records/endpoint.hpp"
#include "agent_records/helpers.hpp"
#include "agent_service/agent_host.hpp"
#include "agent_service/agent_service.hpp"
#include "fixtures/private_tmpfs.hpp"
#include "nrvd_process.hpp"
#include "store/config_store.hpp"

namespace fs = std::filesystem;
using namespace nrv;
using namespace nrv::agent;
using namespace std::chrono_literals;
using nrv::daemon::test::nrvd_path;

namespace {

// A file that cannot be opened reads as empty text, so a log that does not exist yet simply
// contains none of the lines searched for.
std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The temporary stream is closed at the end of its statement, before the permissions are set. A
// script written this way can be executed at once, with no writer still holding it open.
void write_text(const fs::path& p, const std::string& text, fs::perms perms = fs::perms(0600)) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    fs::permissions(p, perms);
}

// A loopback listener that answers each connection with `behave` on its own thread.
class FakeServer {
public:
    explicit FakeServer(std::function<void(int)> behave) : behave_(std::move(behave)) {
        // Close-on-exec keeps the listener out of any program the process starts, which could
        // otherwise hold the port open after the server is gone.
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 8);
        // The address was bound with port 0, so the kernel chose a free port, and getsockname is
        // the way to learn it. The socket is listening before the thread starts, so a client that
        // connects right after construction waits in the queue and is not refused.
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                // Connections are handled one after another here. The close that follows is what
                // the client sees as end of stream, so a behave that does nothing acts as a peer
                // that hangs up without a word.
                behave_(c);
                ::close(c);
            }
        });
    }
    // The order matters: shutdown wakes the thread blocked in accept, which then fails and ends
    // the loop. Without it the join could wait forever. A behave that is still running is waited
    // for, so the 800 ms sleeper delays this by what is left of its sleep.
    ~FakeServer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::uint16_t port() const { return port_; }

private:
    std::function<void(int)> behave_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// The probe may hang up while data is still being sent, as with the oversized first line.
// MSG_NOSIGNAL turns that into an ignored error instead of a SIGPIPE that would end the test
// process.
void send_all(int fd, const std::string& s) {
    (void)::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
}

// A pid of 0 stands for an unknown process: the probe then goes on to connect without a liveness
// check, and the status shows the pid as null.
std::string endpoint_json(std::uint16_t port, std::uint32_t pid = 0) {
    EndpointFile e{"tcp", "127.0.0.1:" + std::to_string(port), 1, pid, "token"};
    return endpoint_file_json(e);
}

class AgentHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        env_ = std::make_unique<test::BridgeEnv>(false);
        // The host state belongs to the process and outlives a single test, so each test of this
        // fixture begins from stopped.
        set_agent_host_state(AgentHostKind::stopped, std::nullopt);
        services_.bridge = BridgeServices{env_->slot, env_->reg};
        services_.executor = env_->rt.executor();
        // By default no daemon is found, so start_agent_service ends up serving in this process
        // unless a test changes this.
        services_.daemon_path = [](const fs::path&) { return std::optional<fs::path>(); };
    }
    void TearDown() override {
        // The bridge of this process goes first and takes its descriptor with it. A descriptor
        // that is still there then names another process, such as an nrvd that was started by the
        // test and would otherwise keep running. Pid 0 and the own pid are left out because kill
        // would hit the test's process group or the test itself.
        stop_bridge_host();
        if (auto ep = read_endpoint();
            ep && ep->pid != 0 && ep->pid != static_cast<std::uint32_t>(::getpid()))
            ::kill(static_cast<pid_t>(ep->pid), SIGKILL);
    }
    fs::path dir() const { return env_->data_dir(); }
    fs::path log_path() const { return dir() / "logs" / "nrvd.log"; }
    std::string log() const { return read_text(log_path()); }
    // An absent descriptor and a malformed one both give an empty result. Tests that need to tell
    // them apart use the probe's message instead.
    std::optional<EndpointFile> read_endpoint() const {
        auto parsed = parse_endpoint_file(read_text(endpoint_file_path(dir())));
        if (!parsed) return std::nullopt;
        return *parsed;
    }
    // A fake daemon: a shell script beside the test's data.
    fs::path script(const std::string& name, const std::string& body) {
        // The data directory's name is part of the file name, so fixtures under the same parent
        // directory do not overwrite each other's scripts.
        fs::path p = dir().parent_path() / (dir().filename().string() + "-" + name);
        write_text(p, "#!/bin/sh\n" + body + "\n", fs::perms(0700));
        scripts_.push_back(p);
        return p;
    }
    // Hands the daemon over directly, whereas start_agent_service takes none as an argument and is
    // steered through services_.daemon_path.
    AgentHostOutcome host_with(const std::optional<fs::path>& daemon) {
        return host_agent_bridge(services_, dir(), daemon);
    }
    std::unique_ptr<test::BridgeEnv> env_;
    AgentHostServices services_;
    std::vector<fs::path> scripts_;

public:
    ~AgentHostTest() override {
        for (auto& p : scripts_) fs::remove(p);
    }
};

// The count works as a version number for the state. Writing the same kind again still raises it,
// so a caller holding an older count can tell that somebody wrote in between.
TEST_F(AgentHostTest, HostStateCountsEveryWrite) {
    AgentHostState before = agent_host_state();
    auto a = set_agent_host_state(AgentHostKind::stopped, std::nullopt);
    auto b = set_agent_host_state(AgentHostKind::stopped, std::nullopt);
    EXPECT_EQ(a, before.change_count + 1);
    EXPECT_EQ(b, a + 1);
    // The count in a went stale with the second write, although the state looks the same. The
    // conditional write has to be refused and leave the kind alone. With the current count b it
    // goes through and returns the next number.
    EXPECT_FALSE(set_agent_host_state_if(a, AgentHostKind::unavailable, std::nullopt));
    EXPECT_EQ(agent_host_state().kind, AgentHostKind::stopped);
    EXPECT_EQ(set_agent_host_state_if(b, AgentHostKind::unavailable, std::nullopt), b + 1);
}

// Follows the probe from the outside in: the descriptor file, its transport, protocol and address,
// the process it names, and last the first line the server sends. Each message has to say which of
// these failed.
TEST_F(AgentHostTest, ProbeRefusesWhatIsNotAServingBridge) {
    fs::path ep = endpoint_file_path(dir());
    auto probe_text = [&] {
        auto r = probe_bridge_endpoint(dir());
        return r ? std::string("adopted") : r.error();
    };
    // Searching backwards from position 0 is a test for a prefix. The rest of the system's error
    // text is left open.
    EXPECT_EQ(probe_text().rfind(
                  "no bridge descriptor at " + ep.string() + " (No such file or directory", 0),
              0u);

    write_text(ep, "{\"transport\":\"pipe\",\"address\":\"127.0.0.1:1\",\"protocol\":1}");
    EXPECT_EQ(probe_text(),
              "the bridge descriptor " + ep.string() + " names the unsupported transport `pipe`");
    write_text(ep, "{\"transport\":\"tcp\",\"address\":\"127.0.0.1:1\",\"protocol\":2}");
    EXPECT_EQ(probe_text(),
              "the bridge descriptor " + ep.string() +
                  " speaks protocol 2, this app speaks 1; stop the old host with `nrvd --stop` "
                  "and start the app again");
    write_text(ep, "{\"transport\":\"tcp\",\"address\":\"localhost:1\",\"protocol\":1}");
    EXPECT_EQ(probe_text(), "the bridge descriptor " + ep.string() +
                                " address `localhost:1` must be an IP:port such as 127.0.0.1:4321");
    // The address is well formed but lies on another machine. The probe must stop at the
    // descriptor here, since going on would mean sending the token over the network.
    write_text(ep, "{\"transport\":\"tcp\",\"address\":\"10.1.2.3:1\",\"protocol\":1}");
    EXPECT_EQ(probe_text(),
              "Agent endpoint address 10.1.2.3:1 is not loopback; refusing to send the agent token "
              "off this machine");

    // A pid that no longer runs (a reaped child), and one outside the range of pids.
    pid_t gone = ::fork();
    // _exit ends the child without running the handlers and buffers it inherited from the test.
    // The wait after it is needed as well, because an unreaped child still counts as existing when
    // its pid is checked.
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    // The second value is the largest 32-bit number. As a signed pid_t it turns into -1, which
    // kill takes to mean every process it may signal, so a check without a range test would find
    // it running.
    for (std::uint64_t pid : {static_cast<std::uint64_t>(gone), std::uint64_t{4294967295u}}) {
        write_text(ep, endpoint_json(1, static_cast<std::uint32_t>(pid)));
        EXPECT_EQ(probe_text(),
                  "the bridge descriptor " + ep.string() + " names pid " + std::to_string(pid) +
                      ", which is not running; the descriptor is stale (`nrvd --stop` or a restart "
                      "replaces it)");
    }

    struct Case {
        std::function<void(int)> behave;
        std::string expected;  // with {} for the address
    };
    // The limits are crossed on purpose: 70000 bytes without a line end exceed the 65536 allowed,
    // and 800 ms of silence outlast the 500 ms wait. An empty expectation is not possible here, so
    // even the good case has a text, "adopted".
    const std::vector<Case> cases = {
        {[](int) {},
         "the process at {} accepted the connection and closed it without a hello; it is not the "
         "agent bridge"},
        {[](int c) { send_all(c, std::string(70000, 'x')); },
         "the first line from {} exceeds 65536 bytes; it is not the agent bridge"},
        {[](int) { std::this_thread::sleep_for(800ms); },
         "no hello from {} within 500 ms; it is not the agent bridge (Connection timed out"},
        {[](int c) {
             // This peer is a bridge, but one with another protocol, so the message tells the user
             // to stop the old host and does not call it a stranger.
             send_all(c,
                      "{\"id\":\"\",\"event\":\"hello\",\"protocol\":2,\"app\":\"norvane\","
                      "\"transport\":\"tcp\"}\n");
         },
         "the bridge at {} speaks protocol 2, this app speaks 1; stop the old host with `nrvd "
         "--stop` and start the "
         "app again"},
        {[](int c) { send_all(c, "{\"id\":\"\",\"event\":\"notice\",\"message\":\"hi\"}\n"); },
         "the process at {} is not the agent bridge (no hello)"},
        {[](int c) { send_all(c, "SSH-2.0-OpenSSH\r\n"); },
         "the process at {} is not the agent bridge: its first line is not a protocol message ("},
        {[](int c) {
             // The good case is deliberately untidy. The hello ends in CR LF, more bytes follow
             // it, and the app name is a different one. None of that may stop the adoption.
             send_all(c,
                      "{\"id\":\"\",\"event\":\"hello\",\"protocol\":1,\"app\":\"x\",\"transport\":"
                      "\"tcp\"}\r\n\n\r");
         },
         "adopted"},
    };
    for (const auto& c : cases) {
        // The server lives for one round of the loop, and its destructor joins the thread before
        // the next case starts.
        FakeServer server(c.behave);
        write_text(ep, endpoint_json(server.port()));
        // The port is known only now, so the placeholder is filled in here. The comparison below
        // covers just the length of the expected text, which lets rows end before details from the
        // system or the JSON parser.
        std::string expected = std::regex_replace(c.expected, std::regex("\\{\\}"),
                                                  "127.0.0.1:" + std::to_string(server.port()));
        EXPECT_EQ(probe_text().substr(0, expected.size()), expected);
    }
}

TEST_F(AgentHostTest, WithoutADaemonTheWindowServesInProcessAndReleasesAtStop) {
    auto outcome = host_with(std::nullopt);
    ASSERT_EQ(outcome.kind, AgentHostKind::in_process) << outcome.message;
    EXPECT_EQ(agent_host_state().kind, AgentHostKind::in_process);
    // The probe goes through the descriptor and a real connection, although server and client are
    // the same process here.
    ASSERT_TRUE(probe_bridge_endpoint(dir()));
    EXPECT_EQ(read_endpoint()->pid, static_cast<std::uint32_t>(::getpid()));
    std::string l = log();
    EXPECT_NE(l.find("no bridge to adopt: no bridge descriptor at "), std::string::npos) << l;
    EXPECT_NE(l.find("serving the bridge in this process ("), std::string::npos) << l;
    EXPECT_NE(l.find("in-process bridge serving at " + socket_address_text(*outcome.address)),
              std::string::npos);
    // Each line of the log is matched as a whole, so a line without the app's tag and time, or one
    // that two writes had mixed, would fail.
    std::istringstream lines(l);
    for (std::string line; std::getline(lines, line);)
        EXPECT_TRUE(std::regex_match(line, std::regex(R"(\[app\] unix=[0-9]+ .+)"))) << line;

    // The owner is reported as "app" when the bridge runs in this process and as "nrvd" when it
    // runs in another one.
    auto status = read_agent_service_status(services_.bridge, dir());
    EXPECT_EQ(agent_service_status_json(status),
              "{\"state\":\"running\",\"owner\":\"app\",\"address\":\"" +
                  socket_address_text(*outcome.address) +
                  "\",\"pid\":" + std::to_string(::getpid()) + ",\"autoStart\":true}");

    // A second start while serving starts nothing.
    auto again = start_agent_service(services_, dir());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->owner, "app");

    auto stopped = stop_agent_service(services_, dir());
    ASSERT_TRUE(stopped);
    EXPECT_EQ(agent_service_status_json(*stopped),
              "{\"state\":\"stopped\",\"owner\":\"none\",\"address\":null,\"pid\":null,"
              "\"autoStart\":true}");
    // Both files must be gone after the stop, or a later client would find an address nobody
    // serves and a token that no longer counts.
    EXPECT_FALSE(fs::exists(endpoint_file_path(dir())));
    EXPECT_FALSE(fs::exists(token_file_path(dir())));
    // The lock is free again at once.
    auto other = start_bridge(services_.bridge, dir(), services_.executor);
    ASSERT_TRUE(other) << other.error();
    (*other)->release();
    // A stop of a stopped service succeeds.
    EXPECT_TRUE(stop_agent_service(services_, dir()));
}

TEST_F(AgentHostTest, StatusAlwaysCarriesItsFiveMembers) {
    auto json = [&] {
        return agent_service_status_json(read_agent_service_status(services_.bridge, dir()));
    };
    // A leftover endpoint.json says nothing while nothing serves.
    write_text(endpoint_file_path(dir()), endpoint_json(4321, 77));
    EXPECT_EQ(json(),
              "{\"state\":\"stopped\",\"owner\":\"none\",\"address\":null,\"pid\":null,"
              "\"autoStart\":true}");
    // The address is recorded along with the unavailable state, yet the status has to show null,
    // because an address is reported only while something is serving.
    auto addr = parse_socket_address("127.0.0.1:4321");
    set_agent_host_state(AgentHostKind::unavailable, addr);
    EXPECT_EQ(json(),
              "{\"state\":\"unavailable\",\"owner\":\"none\",\"address\":null,\"pid\":null,"
              "\"autoStart\":true}");
    set_agent_host_state(AgentHostKind::external, addr);
    // The address in the status comes from the host state and the pid from the descriptor. With
    // pid 0 here, and with no descriptor at all further down, the pid is null while the address
    // stays.
    write_text(endpoint_file_path(dir()), endpoint_json(4321, 0));
    EXPECT_EQ(json(),
              "{\"state\":\"running\",\"owner\":\"nrvd\",\"address\":\"127.0.0.1:4321\",\"pid\":"
              "null,\"autoStart\":true}");
    fs::remove(endpoint_file_path(dir()));
    EXPECT_EQ(json(),
              "{\"state\":\"running\",\"owner\":\"nrvd\",\"address\":\"127.0.0.1:4321\",\"pid\":"
              "null,\"autoStart\":true}");

    // agentAutoStart: only the boolean false turns it off.
    auto store = store::config_store(*env_->slot);
    ASSERT_TRUE(store);
    for (auto [value, expected] : std::vector<std::pair<nlohmann::json, bool>>{
             {false, false}, {true, true}, {"false", true}, {0, true}}) {
        ASSERT_TRUE(store::set_setting(**store, "agentAutoStart", value));
        EXPECT_EQ(read_agent_service_status(services_.bridge, dir()).auto_start, expected)
            << value.dump();
    }
    // The states above were set by hand with nothing serving behind them, so the state is put back
    // before the fixture cleans up.
    set_agent_host_state(AgentHostKind::stopped, std::nullopt);
}

TEST_F(AgentHostTest, ABridgeAlreadyServingIsAdoptedAndNoDaemonStarts) {
    daemon::test::NrvdProcess nrvd({"--data-dir", dir().string()});
    // The descriptor's existence does not yet prove that the probe succeeds, which is why the loop
    // below keeps trying.
    ASSERT_TRUE(daemon::test::wait_for_file(endpoint_file_path(dir())));
    fs::path marker = dir().parent_path() / (dir().filename().string() + "-marker");
    // The fake daemon does nothing but create the marker. If the marker is absent at the end, the
    // daemon was not started.
    auto daemon = script("touches", "touch '" + marker.string() + "'");
    std::optional<AgentHostOutcome> outcome;
    // Up to 100 attempts with 50 ms between them give nrvd about five seconds.
    for (int i = 0; i < 100 && (!outcome || outcome->kind != AgentHostKind::external); ++i) {
        if (i) std::this_thread::sleep_for(50ms);
        set_agent_host_state(AgentHostKind::stopped, std::nullopt);
        // Hosting is tried only after a successful probe. Without a serving bridge, host_with
        // would start the fake daemon or serve in this process, and the test would no longer be
        // about adoption.
        if (probe_bridge_endpoint(dir())) outcome = host_with(daemon);
    }
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->kind, AgentHostKind::external) << outcome->message;
    EXPECT_EQ(outcome->message, "external bridge at " + socket_address_text(*outcome->address));
    EXPECT_FALSE(fs::exists(marker)) << log();
    EXPECT_NE(log().find("using the bridge another process already publishes at "),
              std::string::npos);
    auto status = read_agent_service_status(services_.bridge, dir());
    EXPECT_EQ(status.owner, "nrvd");
    // The pid can be checked against the real child because the status takes it from the
    // descriptor that nrvd wrote.
    EXPECT_EQ(status.pid, static_cast<std::uint32_t>(nrvd.pid()));
    // Stopping an adopted nrvd goes through its stop file.
    auto stopped = stop_agent_service(services_, dir());
    ASSERT_TRUE(stopped) << stopped.error().message;
    EXPECT_EQ(stopped->state, "stopped");
    // An exit code of 0 shows that nrvd ended by itself after the request and was not killed.
    EXPECT_EQ(nrvd.wait(), 0);
    fs::remove(marker);
}

TEST_F(AgentHostTest, TheRealNrvdIsSpawnedWatchedAndItsEndRecorded) {
    auto outcome = host_with(nrvd_path());
    ASSERT_EQ(outcome.kind, AgentHostKind::external) << outcome.message;
    // Spawning and adopting both end in the kind external. The wording of the message is what
    // tells them apart: "spawned nrvd at" here, "external bridge at" for an adopted one.
    EXPECT_EQ(outcome.message, "spawned nrvd at " + socket_address_text(*outcome.address));
    auto ep = read_endpoint();
    ASSERT_TRUE(ep);
    // The pid is taken from the descriptor, as the outcome is only read for its kind, message and
    // address here.
    pid_t pid = static_cast<pid_t>(ep->pid);
    EXPECT_NE(pid, ::getpid());
    // Its own session, its output in the log, and the app's lines.
    EXPECT_EQ(::getsid(pid), pid);
    std::string l = log();
    EXPECT_NE(l.find("starting " + nrvd_path().string() + " for " + dir().string() +
                     " (stdout/stderr -> "),
              std::string::npos)
        << l;
    EXPECT_NE(l.find("nrvd is serving at " + socket_address_text(*outcome.address) +
                     "; it keeps running after the app exits (`nrvd --stop` ends it)"),
              std::string::npos);
    EXPECT_NE(l.find("serving the local agent bridge on"), std::string::npos)
        << "nrvd's own banner";

    // Killed from outside: the reaper records Unavailable with the old address.
    ::kill(pid, SIGKILL);
    // The reaper notices the exit in its own time, so the state is polled for up to 200 times 20
    // ms, about four seconds.
    for (int i = 0; i < 200 && agent_host_state().kind != AgentHostKind::unavailable; ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(agent_host_state().kind, AgentHostKind::unavailable);
    EXPECT_EQ(agent_host_state().address, outcome.address);
    // Signal 9 is the SIGKILL sent above. A daemon that ends by itself is logged with an exit code
    // instead, as in ADaemonThatExitsAtOnceFallsBackToTheInProcessBridge.
    EXPECT_NE(log().find("nrvd exited (signal: 9) while the app is running; the agent bridge at " +
                         socket_address_text(*outcome.address) + " is no longer served"),
              std::string::npos)
        << log();
    EXPECT_EQ(read_agent_service_status(services_.bridge, dir()).state, "unavailable");
    // Stop while unavailable records Stopped; a start then serves afresh (the stale descriptor
    // names a dead pid).
    ASSERT_TRUE(stop_agent_service(services_, dir()));
    // With no daemon to be found, the new start has to serve in this process, so the owner checked
    // below is "app" and not "nrvd".
    services_.daemon_path = [](const fs::path&) { return std::optional<fs::path>(); };
    auto started = start_agent_service(services_, dir());
    ASSERT_TRUE(started) << started.error().message;
    EXPECT_EQ(started->owner, "app");
}

TEST_F(AgentHostTest, AStoppedDaemonDisarmsItsWatcher) {
    auto outcome = host_with(nrvd_path());
    ASSERT_EQ(outcome.kind, AgentHostKind::external) << outcome.message;
    auto stopped = stop_agent_service(services_, dir());
    ASSERT_TRUE(stopped) << stopped.error().message;
    std::this_thread::sleep_for(300ms);  // the reaper sees the exit, and must leave the state alone
    // A watcher that was still armed would have written unavailable over the stopped state and
    // logged the loss, as it does after the SIGKILL in the test before. Without the pause this
    // check could pass before the watcher had run.
    EXPECT_EQ(agent_host_state().kind, AgentHostKind::stopped);
    EXPECT_EQ(log().find("no longer served"), std::string::npos);
}

// The daemon's failure must not leave the window without a bridge. The log has to hold two facts:
// how the daemon ended, and that this process took over.
TEST_F(AgentHostTest, ADaemonThatExitsAtOnceFallsBackToTheInProcessBridge) {
    auto outcome = host_with(script("exits", "exit 1"));
    ASSERT_EQ(outcome.kind, AgentHostKind::in_process) << outcome.message;
    std::string l = log();
    EXPECT_NE(l.find("nrvd exited (exit code: 1) before publishing a usable " +
                     endpoint_file_path(dir()).string() + " (no bridge descriptor at "),
              std::string::npos)
        << l;
    EXPECT_NE(l.find("; falling back to the in-process bridge (no bridge descriptor at "),
              std::string::npos)
        << l;
}

TEST_F(AgentHostTest, ADaemonThatNeverPublishesIsKilledAfterTwoSeconds) {
    fs::path pidfile = dir() / "fake.pid";
    auto started_at = std::chrono::steady_clock::now();
    // exec replaces the shell with sleep under the same pid, so the number written to the file is
    // that of the process to be killed, and no child of the shell is left over.
    auto outcome =
        host_with(script("silent", "echo $$ > '" + pidfile.string() + "'; exec sleep 30"));
    auto took = std::chrono::steady_clock::now() - started_at;
    ASSERT_EQ(outcome.kind, AgentHostKind::in_process) << outcome.message;
    // The lower bound shows that the daemon got its full two seconds. The upper one is wide so
    // that a slow machine does not fail the test.
    EXPECT_GE(took, 2s);
    EXPECT_LT(took, 8s);
    EXPECT_NE(log().find("nrvd did not publish a usable " + endpoint_file_path(dir()).string() +
                         " within 2s ("),
              std::string::npos)
        << log();
    pid_t fake = std::stoi(read_text(pidfile));
    // Signal 0 only asks whether the pid exists. A killed but unreaped child would still answer,
    // so this also shows that the daemon was waited for.
    EXPECT_NE(::kill(fake, 0), 0) << "the fake daemon still runs";
}

TEST_F(AgentHostTest, AutoStartOffOnlyAdoptsAServingBridge) {
    // Nothing is serving yet, so the call may only write its log line. The state stays stopped,
    // and no descriptor appears.
    log_bridge_adoption(dir());
    EXPECT_EQ(agent_host_state().kind, AgentHostKind::stopped);
    EXPECT_NE(
        log().find(
            "auto-start is off and no bridge is serving this directory: no bridge descriptor at "),
        std::string::npos);
    EXPECT_FALSE(fs::exists(endpoint_file_path(dir())));
    // This bridge is started without going through host_agent_bridge, so the host state does not
    // know of it. The adoption then treats it as external, although it runs in the same process.
    auto host = start_bridge(services_.bridge, dir(), services_.executor);
    ASSERT_TRUE(host);
    log_bridge_adoption(dir());
    EXPECT_EQ(agent_host_state().kind, AgentHostKind::external);
    EXPECT_NE(log().find("adopting the bridge already serving at " +
                         socket_address_text((*host)->address()) + " (auto-start is off)"),
              std::string::npos);
    // The adoption recorded a bridge that ends with this scope, so the state is put back by hand.
    set_agent_host_state(AgentHostKind::stopped, std::nullopt);
}

// The window's lines in nrvd.log are whole too: one that a full disk cuts short is taken back, so
// the line after it, once space returns, starts a line of its own.
TEST(AgentHostLog, ALineCutShortByAFullDiskIsTakenBack) {
    // The file system is small so that it can be filled completely without touching the machine's
    // own disk.
    nrv::testing::PrivateTmpfs disk("256k");
    const fs::path dir = disk.path() / "data";
    const fs::path log = dir / "logs" / "nrvd.log";
    const std::string message = "serving the bridge in this process (no bridge to adopt)";
    log_host_event(dir, message);
    // The first line gives the length of one entry. Later ones have the same length, as the
    // message is the same and the time keeps its number of digits.
    const std::uintmax_t line = fs::file_size(log);
    // A line that still fits into the log's last page could be written even on a full disk. The
    // log therefore grows until the room left in that page is smaller than one line, so that the
    // next one needs a new page. The limit of 1000 keeps the loop finite.
    for (int i = 0; i < 1000 && disk.room_in_last_page(fs::file_size(log)) >= line; ++i)
        log_host_event(dir, message);
    // Confirms that the loop ended because of the page and not because of its limit. Otherwise the
    // write below might fit and prove nothing.
    ASSERT_LT(disk.room_in_last_page(fs::file_size(log)), line);
    const fs::path filler = disk.fill();
    const std::string before = read_text(log);
    log_host_event(dir, message);
    // The part that fitted into the last page must have been removed again, leaving the log at its
    // old length.
    EXPECT_EQ(fs::file_size(log), before.size());
    fs::remove(filler);
    log_host_event(dir, "stopped");
    const std::string after = read_text(log);
    // The old contents are untouched and exactly one complete line follows them. A fragment left
    // from the failed write would stand before the tag and break the match.
    EXPECT_TRUE(after.starts_with(before));
    EXPECT_TRUE(
        std::regex_match(after.substr(before.size()), std::regex(R"(\[app\] unix=\d+ stopped\n)")))
        << after.substr(before.size());
}

// The child side of the race below: serves (or fails to) the directory it is given, reports
// what it recorded, and holds on until told to end.
TEST(AgentHostRaceChild, HostTheGivenDirectory) {
    const char* d = std::getenv("NRV_RACE_DIR");
    if (!d) return;  // only as the race's child process
    fs::path dir = d;
    test::BridgeEnv env(false);
    AgentHostServices services{BridgeServices{env.slot, env.reg}, env.rt.executor(),
                               [](const fs::path&) { return std::optional<fs::path>(); }};
    while (!fs::exists(dir.parent_path() / "go")) std::this_thread::sleep_for(1ms);
    auto outcome = host_agent_bridge(services, dir, std::nullopt);
    std::string token;
    // Only a process that serves has a host to ask. The loser of the race reports its kind with an
    // empty token.
    if (auto h = in_process_bridge_host()) token = h->token();
    // The pid in the file name lets the parent match each report to the child it forked.
    std::ofstream(dir.parent_path() / ("outcome-" + std::to_string(::getpid())))
        << static_cast<int>(outcome.kind) << " " << token;
    while (!fs::exists(dir.parent_path() / "end")) std::this_thread::sleep_for(5ms);
    stop_bridge_host();
}

// Both children get the same directory at nearly the same moment. Two files steer them: "go"
// releases them together, and "end" lets them finish after the parent has looked at the result.
TEST(AgentHostRace, TwoProcessesForOneDirectoryExactlyOneServes) {
    test::TempDir area;
    fs::path dir = area.path() / "data";
    fs::create_directories(dir);
    pid_t kids[2];
    for (pid_t& k : kids) {
        k = ::fork();
        ASSERT_GE(k, 0);
        if (k == 0) {
            ::setenv("NRV_RACE_DIR", dir.c_str(), 1);
            // Each child runs this same test binary afresh, limited to the race's child test, so
            // it starts with its own process state and not with a copy of the parent's. execv
            // returns only when it fails, and the exit code 127 would then be caught by the check
            // at the end.
            const char* argv[] = {"/proc/self/exe",
                                  "--gtest_filter=AgentHostRaceChild.HostTheGivenDirectory",
                                  nullptr};
            ::execv("/proc/self/exe", const_cast<char**>(argv));
            ::_exit(127);
        }
    }
    // Gives both children time to reach their wait for "go", so that they start close together. A
    // slower child still finds the file, so the result does not depend on this pause.
    std::this_thread::sleep_for(200ms);
    std::ofstream(area.path() / "go");
    std::map<pid_t, std::pair<int, std::string>> outcomes;
    // Waits up to about ten seconds for both reports, reading the files again on each round.
    for (int i = 0; i < 1000 && outcomes.size() < 2; ++i) {
        std::this_thread::sleep_for(10ms);
        for (pid_t k : kids) {
            std::ifstream in(area.path() / ("outcome-" + std::to_string(k)));
            int kind;
            std::string token;
            // A report that is not written yet yields no number and is left for the next round.
            if (in >> kind) {
                in >> token;
                outcomes[k] = {kind, token};
            }
        }
    }
    ASSERT_EQ(outcomes.size(), 2u);
    int serving = 0;
    pid_t winner = -1;
    for (auto& [pid, o] : outcomes)
        if (o.first == static_cast<int>(AgentHostKind::in_process)) ++serving, winner = pid;
    // Just the number of in-process hosts is fixed. What the other child recorded is left open.
    EXPECT_EQ(serving, 1);
    auto ep = parse_endpoint_file(read_text(endpoint_file_path(dir)));
    ASSERT_TRUE(ep);
    // The descriptor and the token file must both come from the winner. If the loser had written
    // either one, clients would get an address and a token that do not belong together.
    EXPECT_EQ(ep->pid, static_cast<std::uint32_t>(winner));
    EXPECT_EQ(read_text(token_file_path(dir)), outcomes[winner].second);
    // This has to come after the files are compared, because the winner removes its descriptor and
    // token when it stops.
    std::ofstream(area.path() / "end");
    for (pid_t k : kids) {
        int status = 0;
        ::waitpid(k, &status, 0);
        // The children are test runs of their own, so exit code 0 also says that no expectation
        // failed inside them.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
}

}  // namespace
