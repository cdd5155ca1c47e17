// nrv against the real nrvd and a real sshd: every command family end to end, with the exit
// statuses a caller relies on (the remote code, 124 for a time-out, 130 for a cancelled task),
// log following, forwards carrying bytes, a custom agent, and the ask and read-only policies.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "bridge_ground.hpp"

namespace nrv::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The task id of "task: <id>" on standard error.
std::string task_id_of(const std::string& err) {
    std::smatch m;
    // The pattern needs the closing newline, so a line that has only partly arrived gives an empty
    // id instead of a shortened one. Callers rely on that when they poll the output of a running
    // client.
    if (!std::regex_search(err, m, std::regex("task: (task-[0-9A-Za-z_.-]+)\n"))) return {};
    return m[1];
}

// A process on this machine (the remote side runs here too) whose command line is exactly
// `command`: the command itself, not the shell that starts it.
bool remote_process_running(const std::string& command) {
    // pgrep exits with 0 when at least one process matches. The command is used as a regular
    // expression, which is fine for plain words such as "sleep 3017". The tests that search this
    // way use different sleep lengths, so one cannot find the other's process.
    return run_command({"pgrep", "-f", "^" + command + "$"}).status == 0;
}

// All tests share one BridgeGround, so what a test leaves in the data directory is still there for
// the next, apart from the policy file. Tests therefore take task and approval ids from the output
// they get instead of assuming them.
class NrvEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ground_ = new BridgeGround(); }
    static void TearDownTestSuite() {
        delete ground_;
        ground_ = nullptr;
    }
    // The policy is removed before a test, not after it, so one that stopped halfway under a
    // strict policy cannot affect the next.
    void SetUp() override { ground_->remove_policy(); }

    // Runs a client to its end and returns its status and output; use start() when the test has to
    // act while the client is still running.
    NrvResult nrv(const std::vector<std::string>& args) {
        return run_nrv(args, ground_->options());
    }
    std::unique_ptr<NrvProcess> start(const std::vector<std::string>& args) {
        return std::make_unique<NrvProcess>(args, ground_->options());
    }

    static BridgeGround* ground_;
};

BridgeGround* NrvEndToEnd::ground_ = nullptr;

TEST_F(NrvEndToEnd, HostsList) {
    auto r = nrv({"hosts", "list"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Comparing the whole output also proves that "box" is the only row and that the columns are
    // separated by tabs.
    EXPECT_EQ(r.out, "ID\tNAME\tENDPOINT\tUSERNAME\tAUTH\nbox\tBox\t" + ground_->sshd_endpoint() +
                         "\t" + ground_->login_user() + "\tkey\n");
    auto j = nrv({"hosts", "list", "--json"});
    EXPECT_EQ(j.status, 0) << j.err;
    auto data = nlohmann::json::parse(j.out);
    ASSERT_EQ(data["hosts"].size(), 1u);
    EXPECT_EQ(data["hosts"][0]["id"], "box");
    EXPECT_EQ(data["hosts"][0]["hasPassword"], false);
    // nlohmann::json keeps object members sorted by key, so dumping the parsed value again gives
    // the same text only if nrv printed it sorted and indented by two.
    EXPECT_EQ(j.out, data.dump(2) + "\n");  // pretty, members sorted
}

TEST_F(NrvEndToEnd, SshExecStatusesAndStreams) {
    auto r = nrv({"ssh", "exec", "--host", "box", "--", "echo out; echo err >&2; exit 3"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "out\n");
    EXPECT_EQ(r.err, "err\n");
    // An exit status keeps only its low eight bits, so 300 arrives as 300 - 256 = 44. This call
    // also names the host "Box", its display name, where the others use the id.
    EXPECT_EQ(nrv({"ssh", "exec", "--host", "Box", "--", "exit 300"}).status, 44);

    auto started = std::chrono::steady_clock::now();
    auto t = nrv({"ssh", "exec", "--host", "box", "--timeout", "1", "--", "sleep 30"});
    EXPECT_EQ(t.status, 124);
    EXPECT_EQ(t.err, "nrv: command timed out\n");
    // The bound lies well under the 30 seconds of the sleep, so passing it shows that the client
    // did not wait for the command to end.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);

    auto unknown = nrv({"ssh", "exec", "--host", "nosuch", "--", "true"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_TRUE(unknown.err.starts_with("nrv: ")) << unknown.err;
}

// SIGKILL gives the client no chance to clean up, so the remote command can only end because the
// connection went away. Its sleep is far longer than the waits here, so it cannot simply have run
// out.
TEST_F(NrvEndToEnd, SshExecEndsWithItsConnection) {
    auto p = start({"ssh", "exec", "--host", "box", "--", "sleep 3017"});
    // Once the command runs (a client gone within the first milliseconds is another matter:
    // sshd can lose a signal sent before the command's process group exists).
    ASSERT_TRUE(eventually([] { return remote_process_running("sleep 3017"); }));
    ::kill(p->pid(), SIGKILL);
    p->finish();
    EXPECT_TRUE(eventually([] { return !remote_process_running("sleep 3017"); }));
}

// A command and a task whose server dies under them print the transport's reason, so the end
// is not taken for a command that exited 1 by itself.
TEST_F(NrvEndToEnd, ACommandAndATaskWhoseServerDiesSayWhy) {
    // Both clients must have printed "started" before the connections are killed; otherwise the
    // failure could hit a command that was not running yet.
    auto exec = start({"ssh", "exec", "--host", "box", "--", "echo started; sleep 3059"});
    ASSERT_TRUE(exec->wait_stdout("started\n"));
    auto task = start({"task", "run", "--host", "box", "--command", "echo started; sleep 3061"});
    ASSERT_TRUE(task->wait_stdout("started\n"));
    ASSERT_GT(ground_->sshd().kill_connections(), 0u);

    // The group captures the reason without the "nrv: " prefix and the code in brackets, so the
    // same text can be compared with the task's output and its stored record. regex_match covers
    // all of standard error, so nothing else may be printed there.
    const std::regex lost("nrv: (The SSH transport closed: [^\n]+) \\(internal\\)\n");
    auto e = exec->finish();
    EXPECT_EQ(e.status, 1);
    EXPECT_EQ(e.out, "started\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(e.err, m, lost)) << e.err;
    std::string reason = m[1];

    auto t = task->finish();
    EXPECT_EQ(t.status, 1);
    EXPECT_EQ(t.out, "started\n");
    std::string id = task_id_of(t.err);
    ASSERT_FALSE(id.empty()) << t.err;
    EXPECT_EQ(t.err, "task: " + id + "\nnrv: " + reason + " (internal)\n");
    auto record = nlohmann::json::parse(nrv({"task", "status", id, "--json"}).out);
    // A lost transport is recorded as "error", while a command that exits with a non-zero code is
    // recorded as "failed", as in TaskRunStatusAndLogs.
    EXPECT_EQ(record["status"], "error");
    EXPECT_EQ(record["error"], reason);
}

TEST_F(NrvEndToEnd, TaskRunStatusAndLogs) {
    // The pause makes the two lines arrive at different times, and the client's own status is the
    // command's exit code, 4.
    auto r = nrv({"task", "run", "--host", "box", "--command", "echo a; sleep 1; echo b; exit 4"});
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.out, "a\nb\n");
    std::string id = task_id_of(r.err);
    ASSERT_FALSE(id.empty()) << r.err;
    EXPECT_TRUE(r.err.starts_with("task: " + id + "\n")) << r.err;

    auto status = nrv({"task", "status", id});
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_NE(status.out.find("status: failed\n"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("exit: 4\n"), std::string::npos) << status.out;
    // The plain form is only searched for its lines; the JSON form also shows that the exit code
    // is stored as a number.
    auto json = nlohmann::json::parse(nrv({"task", "status", id, "--json"}).out);
    EXPECT_EQ(json["status"], "failed");
    EXPECT_EQ(json["exitCode"], 4);

    auto logs = nrv({"task", "logs", id});
    // Reading the logs without --follow reports whether the reading worked, so the status is 0
    // although the task ended with 4; with --follow it is the task's own code.
    EXPECT_EQ(logs.status, 0) << logs.err;
    EXPECT_EQ(logs.out, "a\nb\n");
}

TEST_F(NrvEndToEnd, FollowStartedMidTask) {
    // The two seconds between the lines leave time to kill this viewer and attach a follower while
    // the task is still running.
    auto viewer = start(
        {"task", "run", "--host", "box", "--command", "echo first; sleep 2; echo second; exit 5"});
    ASSERT_TRUE(viewer->wait_stdout("first\n"));
    std::string id = task_id_of(viewer->stderr_so_far());
    ASSERT_FALSE(id.empty());
    // The task lives in the bridge host: the viewer going changes nothing.
    ::kill(viewer->pid(), SIGKILL);
    viewer->finish();
    auto follow = nrv({"task", "logs", id, "--follow"});
    EXPECT_EQ(follow.status, 5) << follow.err;
    // The follower prints the log from its beginning, so "first" appears although it was written
    // before the follower started.
    EXPECT_EQ(follow.out, "first\nsecond\n");
    auto status = nlohmann::json::parse(nrv({"task", "status", id, "--json"}).out);
    EXPECT_EQ(status["status"], "failed");
}

TEST_F(NrvEndToEnd, CancelAndRetry) {
    auto viewer = start({"task", "run", "--host", "box", "--command", "sleep 3019"});
    ASSERT_TRUE(viewer->wait_stderr("task: "));
    // The wait above can return when only the start of the line has arrived, so this polls until
    // the id is complete.
    ASSERT_TRUE(eventually([&] { return !task_id_of(viewer->stderr_so_far()).empty(); }));
    std::string id = task_id_of(viewer->stderr_so_far());
    // A second client watches the same task, to show that a cancel reaches everyone following it
    // and not just the one that started it.
    auto follower = start({"task", "logs", id, "--follow"});
    // The cancel has to hit a command that is really running, not a task that is still being set
    // up.
    ASSERT_TRUE(eventually([] { return remote_process_running("sleep 3019"); }));

    auto cancel = nrv({"task", "cancel", id});
    EXPECT_EQ(cancel.status, 0) << cancel.err;
    // The cancel command returns as soon as the request is taken; that the task has really ended
    // shows in the two watching clients, which exit with 130.
    EXPECT_EQ(cancel.out, "id: " + id + "\nstatus: cancel_requested\n");
    auto v = viewer->finish();
    EXPECT_EQ(v.status, 130);
    EXPECT_EQ(v.err, "task: " + id + "\nnrv: task cancelled\n");
    auto f = follower->finish();
    EXPECT_EQ(f.status, 130);
    EXPECT_EQ(f.err, "nrv: task cancelled\n");

    // Both watchers have finished by now, so the task is over and a second cancel must be refused.
    auto again = nrv({"task", "cancel", id});
    EXPECT_EQ(again.status, 1);
    EXPECT_TRUE(again.err.ends_with("(task_not_running)\n")) << again.err;

    // The cancelled task runs again under a new id that points back at it.
    auto retry = start({"task", "retry", id});
    ASSERT_TRUE(eventually([&] { return !task_id_of(retry->stderr_so_far()).empty(); }));
    std::string second = task_id_of(retry->stderr_so_far());
    EXPECT_NE(second, id);
    // The retry is still sleeping at this point, so its record is read while it runs, and it has
    // to be cancelled before its client can finish.
    auto record = nlohmann::json::parse(nrv({"task", "status", second, "--json"}).out);
    EXPECT_EQ(record["retryOf"], id);
    EXPECT_EQ(record["command"], "sleep 3019");
    EXPECT_EQ(nrv({"task", "cancel", second}).status, 0);
    EXPECT_EQ(retry->finish().status, 130);

    // A task that succeeded is the opposite case: there is nothing to retry, so the request is
    // refused with its own code.
    auto ok = nrv({"task", "run", "--host", "box", "--command", "true"});
    ASSERT_EQ(ok.status, 0) << ok.err;
    auto refused = nrv({"task", "retry", task_id_of(ok.err)});
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(refused.err.ends_with("(task_not_retryable)\n")) << refused.err;
}

// The port of the endpoint line "127.0.0.1:<port>\n" that net open prints; 0 for anything else.
std::uint16_t forward_port(const std::string& out) {
    std::smatch m;
    if (!std::regex_match(out, m, std::regex("127\\.0\\.0\\.1:([0-9]+)\n"))) return 0;
    return static_cast<std::uint16_t>(std::stoi(m[1]));
}

TEST_F(NrvEndToEnd, NetOpenCarriesBytes) {
    // Declared first and so destroyed last: the echo server outlives the forwards that point at
    // it.
    EchoServer echo;
    const std::string dest = "127.0.0.1:" + std::to_string(echo.port());
    // Four seconds leave time for one round trip, and finish() below then waits for the forward to
    // expire by itself, which counts as success.
    auto forward = start({"net", "open", "--host", "box", "--dest", dest, "--ttl", "4s"});
    // Waiting for the newline makes sure that the whole endpoint line is there before the port is
    // parsed.
    ASSERT_TRUE(forward->wait_stdout("\n")) << forward->stderr_so_far();
    auto port = forward_port(forward->stdout_so_far());
    ASSERT_NE(port, 0) << forward->stdout_so_far();
    EXPECT_EQ(round_trip(port, "through the forward"), "through the forward");
    auto end = forward->finish();
    EXPECT_EQ(end.status, 0);
    EXPECT_EQ(end.err, "nrv: forward closed (ttl)\n");

    // A forward lives as long as its nrv.
    auto second = start({"net", "open", "--host", "box", "--dest", dest});
    ASSERT_TRUE(second->wait_stdout("\n"));
    port = forward_port(second->stdout_so_far());
    ASSERT_NE(port, 0) << second->stdout_so_far();
    EXPECT_EQ(round_trip(port, "x"), "x");
    ::kill(second->pid(), SIGKILL);
    second->finish();
    // round_trip returns nothing once the connection is refused or closed early. It is polled
    // because the listener may outlast the kill by a moment.
    EXPECT_TRUE(eventually([&] { return round_trip(port, "x").empty(); }));
}

TEST_F(NrvEndToEnd, CustomAgentRun) {
    TempDir dir("nrv-e2e-prompt");
    fs::path prompt = dir.path() / "prompt.txt";
    std::ofstream(prompt) << "hello from the prompt\nsecond line\n";
    // The backslashes only serve the C++ literal. The variable reaches the remote shell
    // unexpanded, so getting the prompt's text back proves that the variable names a file holding
    // the prompt unchanged.
    const std::vector<std::string> args = {"agent",
                                           "run",
                                           "--host",
                                           "box",
                                           "--agent",
                                           "custom",
                                           "--prompt-file",
                                           prompt.string(),
                                           "--custom-command",
                                           "cat \"$NRV_AGENT_PROMPT_FILE\""};
    auto r = nrv(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "hello from the prompt\nsecond line\n");
    EXPECT_FALSE(task_id_of(r.err).empty()) << r.err;

    auto with_json = args;
    with_json.push_back("--json");
    auto j = nrv(with_json);
    EXPECT_EQ(j.status, 0) << j.err;
    // ordered_json keeps members as they were printed; plain json would sort them and hide the
    // order checked below.
    auto record = nlohmann::ordered_json::parse(j.out);
    EXPECT_EQ(record["agent"], "custom");
    EXPECT_EQ(record["status"], "succeeded");
    EXPECT_EQ(record["customCommand"], "cat \"$NRV_AGENT_PROMPT_FILE\"");
    // Record order, not sorted: id, hostId, host, command, cwd, agent, ...
    std::vector<std::string> keys;
    for (auto& [k, v] : record.items()) keys.push_back(k);
    // Guards the begin() + 6 below, which would run past the end of a shorter list.
    ASSERT_GE(keys.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 6),
              (std::vector<std::string>{"id", "hostId", "host", "command", "cwd", "agent"}));
}

// The approval id of the one pending row of `nrv approvals list`.
std::string pending_id(const std::string& listing) {
    // The leading newline skips the heading, as a row can only follow it, and the tab ends the id.
    // With several rows the first one is returned, so callers keep a single request pending at a
    // time.
    std::smatch m;
    if (!std::regex_search(listing, m, std::regex("\n(apr-[A-Za-z0-9_-]+)\t"))) return {};
    return m[1];
}

TEST_F(NrvEndToEnd, AskModeApprovedAndDenied) {
    ground_->write_policy({{"mode", "ask"}});
    auto waiting = start({"task", "run", "--host", "box", "--command", "echo approved run"});
    // The client prints a notice while its request is held; the listing is polled separately, and
    // the lambda keeps its last text for the checks that follow.
    ASSERT_TRUE(waiting->wait_stderr("nrv: ")) << ground_->daemon_log();
    std::string listing;
    ASSERT_TRUE(eventually([&] {
        listing = nrv({"approvals", "list"}).out;
        return !pending_id(listing).empty();
    }));
    EXPECT_TRUE(listing.starts_with("ID\tMETHOD\tHOST\tREQUEST\tCWD\tTTL\tCREATED\n")) << listing;
    EXPECT_NE(listing.find("\ttask.run\t"), std::string::npos) << listing;
    EXPECT_NE(listing.find("\techo approved run\t"), std::string::npos) << listing;
    std::string id = pending_id(listing);
    auto approve = nrv({"approvals", "approve", id});
    EXPECT_EQ(approve.status, 0) << approve.err;
    EXPECT_EQ(approve.out, "approved " + id + "\n");
    auto ran = waiting->finish();
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out, "approved run\n");

    // The first request is already decided and its client finished, so the pending row found here
    // belongs to this command.
    auto denied = start({"task", "run", "--host", "box", "--command", "echo never"});
    ASSERT_TRUE(eventually([&] {
        listing = nrv({"approvals", "list"}).out;
        return !pending_id(listing).empty();
    }));
    std::string second = pending_id(listing);
    auto deny = nrv({"approvals", "deny", second, "--reason", "no"});
    EXPECT_EQ(deny.status, 0) << deny.err;
    EXPECT_EQ(deny.out, "denied " + second + ": no\n");
    auto refused = denied->finish();
    EXPECT_EQ(refused.status, 1);
    // Empty output shows that the denied command never ran, and the reason given to deny comes
    // back at the end of the message.
    EXPECT_EQ(refused.out, "");
    EXPECT_NE(refused.err.find("nothing was run (decided by cli)"), std::string::npos)
        << refused.err;
    EXPECT_TRUE(refused.err.ends_with("no (policy_denied)\n")) << refused.err;

    // The host has taken the first request away: it can no longer be decided.
    auto late = nrv({"approvals", "approve", id});
    EXPECT_EQ(late.status, 1);
    EXPECT_EQ(late.err, "nrv: approval " + id + " is no longer pending\n");
}

// Running a command is refused before it prints anything, while listing hosts still works because
// it changes nothing.
TEST_F(NrvEndToEnd, ReadOnlyPolicy) {
    ground_->write_policy({{"mode", "read-only"}});
    auto exec = nrv({"ssh", "exec", "--host", "box", "--", "echo no"});
    EXPECT_EQ(exec.status, 1);
    EXPECT_EQ(exec.out, "");
    EXPECT_TRUE(exec.err.ends_with("(policy_denied)\n")) << exec.err;
    EXPECT_EQ(nrv({"hosts", "list"}).status, 0);
}

}  // namespace
}  // namespace nrv::testing
