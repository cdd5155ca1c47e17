// The real nrvd program: its command line, serving a data directory, the stop protocol with
// its stale and stubborn cases, a second daemon, and the signals that stop it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "agent_records/endpoint.hpp"
#include "bridge_harness.hpp"
#include "daemon/command_line.hpp"
#include "nrvd_process.hpp"

namespace nrv::daemon::test {
namespace {

namespace fs = std::filesystem;
using agent::test::BridgeEnv;
using agent::test::LineClient;

// Paths of one data directory as nrvd lays it out. Only the temporary root is created here; tests
// that need files in place before the start make the directories themselves.
struct Dirs {
    testing::TempDir root{"nrvd-test"};
    fs::path data() const { return root.path() / "data"; }
    fs::path agent() const { return data() / "agent"; }
    fs::path endpoint() const { return agent() / "endpoint.json"; }
    fs::path token() const { return agent() / "token"; }
    fs::path stop() const { return agent() / "nrvd.stop"; }
};

// Throws on a descriptor that cannot be read, so a broken publication shows up as that error and
// not as a failed connection.
std::uint16_t endpoint_port(const fs::path& endpoint) {
    auto ep = agent::parse_endpoint_file(read_text(endpoint));
    if (!ep) throw std::runtime_error(ep.error());
    return static_cast<std::uint16_t>(std::stoi(ep->address.substr(ep->address.rfind(':') + 1)));
}

// A request on a fresh connection to the daemon's published endpoint: its first answer.
agent::Envelope ask(const Dirs& d, const std::string& method, const nlohmann::json& params) {
    LineClient c(endpoint_port(d.endpoint()));
    // The server's opening event is skipped, so the event returned below is the answer to the
    // request.
    c.read_event();
    c.send_line(agent::request_json("1", method, params, read_text(d.token())));
    return c.read_event();
}

// Tries the lock on a newly opened descriptor, which conflicts with a lock held through another
// one. Closing it gives the lock back, so the probe leaves nothing held. A lock file that does not
// exist counts as not free.
bool lock_is_free(const fs::path& lock) {
    int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
    bool free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (fd >= 0) ::close(fd);
    return free;
}

// A daemon serving d, once its endpoint is published.
std::unique_ptr<NrvdProcess> serve(const Dirs& d, const std::vector<std::string>& env = {}) {
    auto p = std::make_unique<NrvdProcess>(
        std::vector<std::string>{"--data-dir", d.data().string()}, env);
    // Both files are awaited, because `ask` needs the port from one and the token from the other.
    if (!wait_for_file(d.endpoint()) || !wait_for_file(d.token()))
        throw std::runtime_error("nrvd did not publish: " + p->err());
    return p;
}

// Defines what a clean stop leaves: status 0, no endpoint, token or stop file, a free lock, and
// the final line in the log. The files are looked at only after the process has ended.
void expect_clean_stop(NrvdProcess& p, const Dirs& d) {
    auto status = p.wait(20s);
    // A fatal check leaves this helper only; the calling test goes on.
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0) << p.err();
    EXPECT_FALSE(fs::exists(d.endpoint()));
    EXPECT_FALSE(fs::exists(d.token()));
    EXPECT_FALSE(fs::exists(d.stop()));
    EXPECT_TRUE(lock_is_free(d.agent() / "bridge.lock"));
    EXPECT_TRUE(p.err().ends_with("nrvd: stopped\n")) << p.err();
}

TEST(NrvdCommandLine, OptionsAndTheirTexts) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    };
    std::string usage = usage_text();
    // Arguments are read from left to right and the first one that decides wins. `--stop -h x`
    // prints the help before it reaches `x`, while `stray --help` fails before it reaches
    // `--help`. `--data-dir` takes the next argument as its value and refuses one that starts with
    // a dash, so a forgotten path does not swallow `--stop`. A repeated option is checked again.
    std::vector<Case> cases = {
        {{"--version"}, 0, "nrvd 0.5.2\n", ""},
        {{"version", "--bogus"}, 0, "nrvd 0.5.2\n", ""},
        {{"help"}, 0, usage, ""},
        {{"--stop", "-h", "x"}, 0, usage, ""},
        {{"-v"}, 1, "", "nrvd: unknown option `-v`\n\n" + usage + "\n"},
        {{"stray", "--help"}, 1, "", "nrvd: unknown option `stray`\n\n" + usage + "\n"},
        {{""}, 1, "", "nrvd: unknown option ``\n\n" + usage + "\n"},
        {{"--data-dir"}, 1, "", "nrvd: --data-dir needs a directory: `nrvd --data-dir <path>`\n"},
        {{"--data-dir="},
         1,
         "",
         "nrvd: --data-dir needs a directory, got ``: `nrvd --data-dir <path>`\n"},
        {{"--data-dir", "--stop"},
         1,
         "",
         "nrvd: --data-dir needs a directory, got `--stop`: `nrvd --data-dir <path>`\n"},
        {{"--data-dir=a", "--data-dir=-x"},
         1,
         "",
         "nrvd: --data-dir needs a directory, got `-x`: `nrvd --data-dir <path>`\n"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.args.empty() ? "" : k.args.front());
        // A usage error puts everything on standard error and leaves standard output empty, so
        // both streams are compared in full.
        auto r = run_nrvd(k.args);
        EXPECT_EQ(r.status, k.status);
        EXPECT_EQ(r.out, k.out);
        EXPECT_EQ(r.err, k.err);
    }
    EXPECT_TRUE(
        usage.starts_with("nrvd \u2014 headless host for the Norvane agent bridge\n\nUsage:\n"));
    EXPECT_NE(usage.find("                        Linux    <directory of nrvd>/startup-data\n"),
              std::string::npos);
    // Output that cannot be written is an error of its own.
    testing::TempDir tmp("nrvd-full");
    std::string err = (tmp.path() / "err").string();
    // Goes through a shell because `run_nrvd` always sends the output to a file. Writing to
    // `/dev/full` fails with "No space left on device".
    int rc = std::system(
        ("'" + nrvd_path().string() + "' --version >/dev/full 2>'" + err + "'").c_str());
    EXPECT_EQ(WEXITSTATUS(rc), 1);
    EXPECT_TRUE(read_text(err).starts_with("nrvd: could not write output: No space left on device"))
        << read_text(err);
}

TEST(NrvdCommandLine, LinksNoWindowLibraries) {
    // The dynamic section names the shared libraries the program asks for directly.
    auto r = testing::run_command({"readelf", "-d", nrvd_path().string()});
    ASSERT_EQ(r.status, 0) << r.err;
    // libssh is linked from its archive; the SSH code's crypto library shows the list is read.
    EXPECT_NE(r.out.find("libcrypto"), std::string::npos);
    for (const char* lib : {"libgtk", "libgdk", "libwebkit", "libjavascriptcore"})
        EXPECT_EQ(r.out.find(lib), std::string::npos) << lib;
}

TEST(NrvdCommandLine, DataDirectoryResolution) {
    ::unsetenv("NRV_DATA_DIR");
    // Calls the resolver inside the test process, which is why the variable is set and unset in
    // this process too.
    auto dir = [](DaemonOptions o) { return resolve_daemon_data_dir(o).value(); };
    DaemonOptions a;
    // A relative path is joined to the current directory and `sub/..` is folded away.
    a.data_dir = "sub/../data";
    EXPECT_EQ(dir(a), fs::current_path() / "data");
    a.data_dir = "/abs/./x";
    // An absolute path is kept as written: paths compare part by part, so `/abs/x` would not be
    // equal.
    EXPECT_EQ(dir(a), fs::path("/abs/./x"));
    ::setenv("NRV_DATA_DIR", "  /from/env  ", 1);
    // Blanks around the value of the variable are trimmed.
    EXPECT_EQ(dir(DaemonOptions{}), fs::path("/from/env"));
    a.data_dir = "/opt";
    // The command line wins over the variable, which is still set here.
    EXPECT_EQ(dir(a), fs::path("/opt"));
    ::setenv("NRV_DATA_DIR", "   ", 1);
    // A variable holding only blanks counts as unset, so the default directory is used.
    auto fallback = dir(DaemonOptions{});
    EXPECT_EQ(fallback.filename(), "startup-data");
    ::unsetenv("NRV_DATA_DIR");
}

TEST(Nrvd, ServesThenStopsAndASecondStopFindsNothing) {
    Dirs d;
    testing::TempDir profile("nrvd-home");
    // A stop request left by a crashed run does not stop the new daemon.
    fs::create_directories(d.agent());
    // Written before the start, so the daemon finds it at start-up.
    std::ofstream(d.stop()) << "stop\n";
    // Points HOME at an unrelated directory, which is what brings up the warning checked further
    // down.
    auto p = serve(d, {"HOME=" + profile.path().string()});
    // Gives the daemon time to react to the old stop file, in case it should.
    std::this_thread::sleep_for(600ms);
    // With a limit of zero this polls once, and no status means the process still runs.
    EXPECT_FALSE(p->wait(0ms));
    EXPECT_EQ(std::get<agent::ResultEvent>(ask(d, "ping", nullptr).event).data,
              (nlohmann::json{{"ok", true}}));
    auto ep = agent::parse_endpoint_file(read_text(d.endpoint()));
    // The descriptor names the serving process itself.
    EXPECT_EQ(ep->pid, static_cast<std::uint32_t>(p->pid()));
    EXPECT_NE(p->err().find("nrvd 0.5.2 serving the local agent bridge on " + ep->address +
                            " (data dir " + d.data().string() + ")\n"),
              std::string::npos)
        << p->err();
    // The data directory lies outside HOME here.
    EXPECT_NE(p->err().find("nrv agent: warning: data directory"), std::string::npos);

    // The stop command is a second nrvd process, which reports success only once the first has
    // stopped.
    auto first = run_nrvd({"--stop", "--data-dir", d.data().string()});
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(first.out, "nrvd: stopped\n");
    expect_clean_stop(*p, d);
    // With nothing left to stop the command still succeeds, so stopping twice is not an error.
    auto second = run_nrvd({"--stop", "--data-dir", d.data().string()});
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(second.out, "nrvd: not running (no endpoint at " + d.endpoint().string() + ")\n");
}

TEST(Nrvd, EachStopSignalTakesTheSameCleanStop) {
    // A new directory and a new daemon for each signal, so leftovers of one round cannot affect
    // the next.
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(sig);
        Dirs d;
        auto p = serve(d);
        p->signal(sig);
        expect_clean_stop(*p, d);
    }
}

TEST(Nrvd, AStaleDescriptorAfterSigkillIsRemoved) {
    Dirs d;
    auto p = serve(d);
    // SIGKILL cannot be caught, so the daemon has no chance to remove its files.
    p->signal(SIGKILL);
    // Reaps the child, so that not even a zombie with the published pid remains when `--stop`
    // looks.
    p->wait();
    ASSERT_TRUE(fs::exists(d.endpoint()));
    std::ofstream(d.stop()) << "stop\n";
    // Names the directory through the variable this time, which shows that `--stop` resolves it
    // like a normal start.
    auto r = run_nrvd({"--stop"}, {"NRV_DATA_DIR=" + d.data().string()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "nrvd: not running (stale descriptor removed)\n");
    // The stale endpoint goes together with the token and the waiting stop request, so that the
    // next daemon starts from a clean directory.
    EXPECT_FALSE(fs::exists(d.endpoint()));
    EXPECT_FALSE(fs::exists(d.token()));
    EXPECT_FALSE(fs::exists(d.stop()));
    // A descriptor that is not JSON is just as stale.
    std::ofstream(d.endpoint()) << "not json";
    r = run_nrvd({"--stop", "--data-dir", d.data().string()});
    EXPECT_EQ(r.out, "nrvd: not running (stale descriptor removed)\n");
    // The lock of the killed daemon is free again: a new one serves at once.
    auto again = serve(d);
    EXPECT_TRUE(std::holds_alternative<agent::ResultEvent>(ask(d, "ping", nullptr).event));
    again->signal(SIGTERM);
    expect_clean_stop(*again, d);
}

TEST(Nrvd, ASecondDaemonIsRefusedAndLeavesTheFirstOnesFilesAlone) {
    Dirs d;
    auto first = serve(d);
    std::string endpoint = read_text(d.endpoint());
    std::string token = read_text(d.token());
    // The time shows a rewrite that comparing the contents would miss.
    auto mtime = fs::last_write_time(d.token());
    auto second = run_nrvd({"--data-dir", d.data().string()});
    EXPECT_EQ(second.status, 1);
    // The text after `is held: ` is left open, so only the part up to there is fixed.
    EXPECT_NE(
        second.err.find(
            "nrvd: another instance (Norvane or nrvd) already serves the agent bridge (lock " +
            (d.agent() / "bridge.lock").string() + " is held: "),
        std::string::npos)
        << second.err;
    EXPECT_EQ(second.err.find("serving the local agent bridge"), std::string::npos);
    EXPECT_EQ(read_text(d.endpoint()), endpoint);
    EXPECT_EQ(read_text(d.token()), token);
    EXPECT_EQ(fs::last_write_time(d.token()), mtime);
    // The first daemon must still accept its old token after the failed start of the second.
    EXPECT_TRUE(std::holds_alternative<agent::ResultEvent>(ask(d, "ping", nullptr).event));
    first->signal(SIGTERM);
    expect_clean_stop(*first, d);
}

// A host that never looks at the stop file (the window serving in its own process).
TEST(Nrvd, StopGivesUpAfterFifteenSecondsOnAHostThatNeverStops) {
    BridgeEnv host(false);
    host.start();
    auto start = std::chrono::steady_clock::now();
    // The limit lies well above 15 seconds, so the command ends by its own timeout and not by the
    // test's.
    auto r = run_nrvd({"--stop", "--data-dir", host.data_dir().string()}, {}, 40s);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, 1);
    auto endpoint = host.data_dir() / "agent" / "endpoint.json";
    EXPECT_EQ(
        r.err,
        "nrvd: did not stop within 15s: " + endpoint.string() +
            " is still published. Another host (the Norvane app?) may serve this endpoint, or the "
            "daemon is unresponsive; quit that host, or remove the file once nothing serves it\n");
    // Measured around the whole run, so starting the process counts too; the upper bound leaves
    // five seconds for that.
    EXPECT_GE(took, 15s);
    EXPECT_LT(took, 20s);
    // After giving up, both the request and the endpoint stay, since the host that published the
    // endpoint is still serving.
    EXPECT_TRUE(fs::exists(host.data_dir() / "agent" / "nrvd.stop"));
    EXPECT_TRUE(fs::exists(endpoint));
}

TEST(Nrvd, HostsSavedWhileItServesAreListedWithoutARestart) {
    Dirs d;
    auto p = serve(d);
    // Asks anew on each call over a fresh connection, so the answer reflects the configuration at
    // that moment.
    auto hosts = [&] {
        return std::get<agent::ResultEvent>(ask(d, "hosts.list", nullptr).event).data["hosts"];
    };
    EXPECT_TRUE(hosts().empty());
    store::StoreData data;
    store::ConnectionProfile profile;
    profile.id = "conn-1";
    profile.name = "Later";
    profile.host = "127.0.0.1";
    profile.username = "u";
    profile.auth_type = "password";
    data.connections.push_back(profile);
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the next request.
    std::ofstream(d.data() / "config.json", std::ios::trunc)
        << store::serialize_store_data(data).value();
    ASSERT_EQ(hosts().size(), 1u);
    EXPECT_EQ(hosts()[0]["name"], "Later");
    p->signal(SIGTERM);
    expect_clean_stop(*p, d);
}

TEST(Nrvd, ACorruptConfigurationIsMovedAsideAndTheNextStartServes) {
    Dirs d;
    fs::create_directories(d.data());
    std::ofstream(d.data() / "config.json") << "{broken";
    // This start fails, but it moves the unreadable file out of the way before it ends.
    auto r = run_nrvd({"--data-dir", d.data().string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("nrvd: Could not parse configuration: ")) << r.err;
    // Looks for the prefix only and leaves the rest of the name open.
    bool moved = false;
    for (const auto& e : fs::directory_iterator(d.data()))
        if (e.path().filename().string().starts_with("config.corrupt-")) moved = true;
    EXPECT_TRUE(moved);
    // Nothing is repaired in between: with the broken file moved, the same directory serves again.
    auto p = serve(d);
    p->signal(SIGTERM);
    expect_clean_stop(*p, d);
}

// The same start-up read as the window's: a configuration that is not UTF-8 text stops nrvd
// with the read text and stays in place; the bridge is not published.
TEST(Nrvd, AConfigurationThatIsNotUtf8StopsItAndStaysInPlace) {
    Dirs d;
    fs::create_directories(d.data());
    // The byte `C3` opens a two-byte character, but a quote follows it. Apart from that the text
    // is well-formed JSON, so only the encoding can be at fault.
    const std::string bytes = "{\"connections\":[],\"settings\":{\"theme\":\"\xc3\"}}";
    std::ofstream(d.data() / "config.json", std::ios::binary) << bytes;
    auto r = run_nrvd({"--data-dir", d.data().string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "nrvd: Could not read configuration: stream did not contain valid UTF-8\n");
    // Unlike the broken JSON above, the file keeps its name and its bytes, and the loop below
    // makes sure that no moved copy exists.
    EXPECT_EQ(read_text(d.data() / "config.json"), bytes);
    for (const auto& e : fs::directory_iterator(d.data()))
        EXPECT_FALSE(e.path().filename().string().starts_with("config.corrupt-"));
    EXPECT_FALSE(fs::exists(d.endpoint()));
}

}  // namespace
}  // namespace nrv::daemon::test
