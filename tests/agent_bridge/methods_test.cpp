// Every bridge method against a real sshd: main paths, refusals, the policy modes, task events,
// cancel and retry, output limits and a client that stops reading.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "agent_bridge/bridge_events.hpp"
#include "agent_records/approval_files.hpp"
#include "agent_records/task_store.hpp"
#include "bridge_harness.hpp"
#include "core/encoding.hpp"

namespace nrv::agent::test {
namespace {

namespace fs = std::filesystem;

// Joins the tag of each event with commas, in order of arrival, so a test can check a whole
// sequence with one string: a task event and then an exit event give "task,exit", an empty list
// gives "". Every output chunk adds its own entry, so this suits sequences with no output in them;
// kinds_merged is for the rest.
std::string kinds(const std::vector<Envelope>& events) {
    std::string out;
    for (const auto& e : events) {
        if (!out.empty()) out += ",";
        out += std::string(event_tag(e.event));
    }
    return out;
}

// Standard output and standard error kinds merged into "out" for order checks.
std::string kinds_merged(const std::vector<Envelope>& events) {
    std::string out;
    for (const auto& e : events) {
        std::string k(event_tag(e.event));
        if (k == "stdout" || k == "stderr") {
            // How many chunks a command's output arrives in, and how the two streams interleave,
            // is not fixed, so a run of them has to count as one entry. Looking at the end of the
            // string is enough, since both tags are renamed to "out" before they are added: task,
            // stdout, stderr, stdout, task, exit becomes "task,out,task,exit".
            if (out.ends_with("out")) continue;
            k = "out";
        }
        if (!out.empty()) out += ",";
        out += k;
    }
    return out;
}

// Resident memory of this process in KiB, or 0 when the line is not found. The bridge runs inside
// the test process, so its buffers are part of this figure. The substr skips the six characters of
// "VmRSS:"; stol then passes over the blanks and stops at the unit.
long rss_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return 0;
}

// gtest builds a new fixture object for each test, so each one gets its own data directory, sshd
// and bridge, and a policy or a set of profiles written by one test does not reach the next. SetUp
// starts the bridge before the body runs; tests that change the policy or the profiles do so under
// a running bridge.
class BridgeMethods : public ::testing::Test {
protected:
    void SetUp() override { env.start(); }
    BridgeEnv env;
};

TEST_F(BridgeMethods, HostsListShowsWhatThePolicyAllowsAndNoSecret) {
    auto other = env.box_profile("conn-2", "Other");
    other.has_password = true;
    env.save_profiles({env.box_profile(), other});
    auto events = env.call("hosts.list", nlohmann::json::object());
    auto data = std::get<ResultEvent>(events.back().event).data;
    ASSERT_EQ(data["hosts"].size(), 2u);
    // The whole object is compared as text. nlohmann::json keeps object keys sorted, so the text
    // is stable, and any field added to the answer breaks the comparison. A stored password may
    // show only as the hasPassword flag.
    EXPECT_EQ(data["hosts"][1].dump(),
              "{\"authType\":\"key\",\"hasPassphrase\":false,\"hasPassword\":true,"
              "\"hasPrivateKey\":false,"
              "\"host\":\"127.0.0.1\",\"hostKeyPolicy\":\"accept\",\"id\":\"conn-2\",\"jumpHops\":"
              "0,\"name\":"
              "\"Other\",\"port\":" +
                  std::to_string(env.sshd->port()) + ",\"username\":\"" +
                  env.sshd->password_user() + "\"}");
    // The deny entry "other" hits the host by its name "Other", whatever the case, since its id is
    // conn-2. The bridge is not restarted, so the new policy has to count from the next request
    // on.
    env.write_policy({{"hosts", {{"deny", {"other"}}}}});
    data = std::get<ResultEvent>(env.call("hosts.list", nullptr).back().event).data;
    ASSERT_EQ(data["hosts"].size(), 1u);
    EXPECT_EQ(data["hosts"][0]["id"], "box");
    EXPECT_EQ(env.audit_lines().back()["reason"], "listed");
}

TEST_F(BridgeMethods, HostResolutionByIdThenByNameIgnoringAsciiCase) {
    // The four hosts overlap on purpose: "alpha" is the id of the second and, ignoring case, the
    // name of the first, while "Twin" and "TWIN" differ in case alone, so "twin" fits both and
    // must be refused rather than resolved to either one.
    env.save_profiles({env.box_profile("box", "Alpha"), env.box_profile("alpha", "Beta"),
                       env.box_profile("c1", "Twin"), env.box_profile("c2", "TWIN")});
    struct Case {
        std::string host;
        std::string code;  // empty: runs
        std::string message;
    };
    std::vector<Case> cases = {
        {" \tbox ", "", ""},
        {"alpha", "", ""},  // the id of one, the name of another: the id wins
        {"ALPHA", "", ""},  // no id matches: the name "Alpha"
        {"twin", "validation",
         "Host name is ambiguous: twin matches several saved hosts (use hosts.list to see the "
         "hosts this policy allows)"},
        {"nobody", "not_found",
         "Host not found: nobody (use hosts.list to see the hosts this policy allows)"},
        {"  ", "validation", "Host must not be empty"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.host);
        auto events = env.call("ssh.exec", {{"host", k.host}, {"command", "true"}});
        if (k.code.empty()) {
            EXPECT_TRUE(is<ExitEvent>(events.back()));
        } else {
            EXPECT_EQ(error_of(events.back()).code, k.code);
            EXPECT_EQ(error_of(events.back()).message, k.message);
        }
    }
}

TEST_F(BridgeMethods, SshExecStreamsBothStreamsAndReusesTheLiveSession) {
    auto events = env.call("ssh.exec",
                           {{"host", "box"}, {"command", "  printf out; printf err >&2; exit 3"}});
    EXPECT_EQ(decoded_output(events), "out");
    EXPECT_EQ(decoded_output(events, true), "err");
    const auto& exit = exit_of(events.back());
    EXPECT_EQ(exit.code, 3);
    EXPECT_EQ(exit.signal, std::nullopt);
    EXPECT_FALSE(exit.timed_out);
    EXPECT_FALSE(exit.cancelled);
    // Reuse is shown by counting logins in the sshd log: five more commands must leave the number
    // of "Accepted publickey" entries as it was. A new connection for any of them would add one.
    std::string log_before = env.sshd->log();
    auto accepted = [](const std::string& log) {
        std::size_t n = 0;
        // The ++p steps past the start of the match just counted; without it find would return the
        // same position again and the loop would not end.
        for (std::size_t p = 0; (p = log.find("Accepted publickey", p)) != std::string::npos; ++p)
            ++n;
        return n;
    };
    for (int i = 0; i < 5; ++i) EXPECT_EQ(env.remote("echo hi"), "hi\n");
    EXPECT_EQ(accepted(env.sshd->log()), accepted(log_before));

    // A signal-only end, and a blank command refused before the host is looked at.
    auto killed = env.call("ssh.exec", {{"host", "box"}, {"command", "kill -KILL $$"}});
    // $$ is the remote shell's own pid, so the shell kills itself and has no exit status to
    // report. The signal name comes without the SIG prefix, as the SSH protocol sends it.
    EXPECT_EQ(exit_of(killed.back()).code, std::nullopt);
    EXPECT_EQ(exit_of(killed.back()).signal, "KILL");
    auto blank = env.call("ssh.exec", {{"host", "nobody"}, {"command", " \n\t"}});
    EXPECT_EQ(error_of(blank.back()).message, "Command must not be empty");
    auto bad = env.call("ssh.exec", {{"host", "box"}});
    EXPECT_EQ(error_of(bad.back()).code, "validation");
    EXPECT_TRUE(
        error_of(bad.back())
            .message.starts_with("Invalid parameters for ssh.exec: missing field `command`"))
        << error_of(bad.back()).message;
    auto timed = env.call("ssh.exec", {{"host", "box"}, {"command", "sleep 5"}, {"timeoutSec", 1}});
    EXPECT_TRUE(exit_of(timed.back()).timed_out);
    // The last audit line is looked at as soon as the call returns, and it must be the completion
    // of the timed-out command, not the line of its request.
    auto lines = env.audit_lines();
    EXPECT_EQ(lines.back()["phase"], "completion");
    EXPECT_EQ(lines.back()["timedOut"], true);
}

TEST_F(BridgeMethods, SshExecOutputLimitDeliversExactlyEightMebibytes) {
    // 8 MiB is 8 * 1024 * 1024 = 8388608 bytes, and the command writes one byte more, the smallest
    // output that goes over. The client must get exactly the first 8388608 bytes, then the notice,
    // then the error, and no exit event at all.
    auto events = env.call("ssh.exec", {{"host", "box"}, {"command", "head -c 8388609 /dev/zero"}});
    EXPECT_EQ(decoded_output(events).size(), 8388608u);
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(std::get<NoticeEvent>(events[events.size() - 2].event).message,
              "The command produced more than 8 MiB of output; it was stopped");
    EXPECT_EQ(error_of(events.back()).code, "output_limit");
    EXPECT_EQ(
        error_of(events.back()).message,
        "Command output exceeded the 8388608 byte agent limit; the remote command was stopped");
    for (const auto& e : events) EXPECT_FALSE(is<ExitEvent>(e));
}

TEST_F(BridgeMethods, SshExecStopsTheRemoteCommandWhenTheClientLeaves) {
    auto c = env.connect();
    // exec replaces the shell with sleep under the same pid, so the number printed by echo $$ is
    // the pid of the sleep itself. Without exec the pid would belong to the shell, and its end
    // would say nothing about the sleep.
    c->send_line(env.request_line("x", "ssh.exec",
                                  {{"host", "box"}, {"command", "echo $$; exec sleep 300"}}));
    auto first = c->read_event();
    // Output travels as base64 inside the event. The trailing newline of echo has to go, because
    // the pid is pasted into the middle of a shell command below.
    std::string pid = *core::base64_decode(std::get<StdoutEvent>(first.event).data);
    while (!pid.empty() && pid.back() == '\n') pid.pop_back();
    c->close();
    std::string state;
    // The stop happens some time after the socket closes, so the state is polled, with 100 tries
    // and 50 ms between them. kill -0 sends no signal and only tells whether the process exists.
    // The question goes over a connection of its own, as the first one is closed.
    for (int i = 0; i < 100; ++i) {
        state = env.remote("kill -0 " + pid + " 2>/dev/null && echo alive || echo gone");
        if (state == "gone\n") break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(state, "gone\n");
    bool logged = false;
    // The audit line for the departed client is awaited separately: the remote process being gone
    // does not mean that the line has been written already.
    for (int i = 0; i < 100 && !logged; ++i) {
        for (const auto& l : env.audit_lines())
            if (l["id"] == "x" && l["reason"] == "client_disconnected") logged = true;
        if (!logged) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(logged);
}

TEST_F(BridgeMethods, TaskRunEventsRecordLogsStatusAndLogs) {
    auto events = env.call(
        "task.run",
        {{"host", "box"}, {"command", "printf one; printf two >&2; pwd; exit 2"}, {"cwd", "/tmp"}});
    // The order of "one" and "two" is not fixed, as they come on different streams, so the merged
    // form is compared: the running record, some output, the finished record, the exit.
    EXPECT_EQ(kinds_merged(events), "task,out,task,exit");
    const TaskRecord& started = task_of(events.front());
    EXPECT_EQ(started.status, "running");
    EXPECT_EQ(started.command, "printf one; printf two >&2; pwd; exit 2");
    EXPECT_EQ(started.cwd, "/tmp");
    EXPECT_EQ(started.shell, "posix");
    const TaskRecord& final = task_of(events[events.size() - 2]);
    EXPECT_EQ(final.status, "failed");
    EXPECT_EQ(final.exit_code, 2);
    EXPECT_TRUE(final.finished_at);
    EXPECT_EQ(exit_of(events.back()).code, 2);
    // Only standard output is decoded here: "one" and then the "/tmp" line from pwd, which also
    // proves that cwd was applied. "two" went to standard error and is missing.
    EXPECT_EQ(decoded_output(events), "one/tmp\n");

    std::string id = started.id;
    auto dir = env.data_dir() / "tasks" / id;
    std::ifstream out(dir / "output.log");
    std::string all((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
    // output.log holds both streams: 3 bytes of "one", 3 of "two" and 5 of "/tmp" with its
    // newline, 11 in all. Only the size is checked, because the order of the two streams may vary.
    EXPECT_EQ(all.size(), std::string("one").size() + 3 + 5);
    for (const char* f : {"meta.json", "output.log", "stdout.log", "stderr.log"})
        EXPECT_EQ(static_cast<unsigned>(fs::status(dir / f).permissions()) & 0777u, 0600u) << f;

    auto status = env.call("task.status", {{"id", "  " + id + " "}});
    auto data = std::get<ResultEvent>(status.back().event).data;
    EXPECT_EQ(data["status"], "failed");
    EXPECT_EQ(data["exitCode"], 2);
    // Unset fields do not all look alike: error is present with the value null, while agent is
    // left out altogether. A reader of the answer may depend on that difference.
    EXPECT_TRUE(data.contains("error") && data["error"].is_null());
    EXPECT_FALSE(data.contains("agent"));
    EXPECT_EQ(data["shell"], "posix");

    auto logs = env.call("task.logs", {{"id", id}});
    // The log is replayed from output.log as standard output events, so text that was standard
    // error in the live run comes back here in the same stream.
    EXPECT_EQ(decoded_output(logs), all);
    // Without follow, the exit tells how the reading of the log went, so it is 0 although the task
    // failed. With follow, the exit is the task's own, here 2, even when the task is already over.
    EXPECT_EQ(exit_of(logs.back()).code, 0);
    auto follow = env.call("task.logs", {{"id", id}, {"follow", true}});
    EXPECT_EQ(exit_of(follow.back()).code, 2);

    auto lines = env.audit_lines();
    nlohmann::json done;
    for (const auto& l : lines)
        if (l["phase"] == "completion" && l["method"] == "task.run") done = l;
    EXPECT_EQ(done["task"], id);
    EXPECT_EQ(done["exitCode"], 2);
    // The digest is of the command as sent, not of the command with the cd in front.
    bool request_seen = false;
    for (const auto& l : lines)
        if (l["method"] == "task.run" && l["phase"] == "request" && l["reason"] == "allowed") {
            request_seen = true;
            EXPECT_EQ(l["commandSha256"],
                      core::sha256_hex("printf one; printf two >&2; pwd; exit 2"));
            EXPECT_EQ(l["cwd"], "/tmp");
        }
    EXPECT_TRUE(request_seen);

    // The host does not exist either, yet the answer is about cwd: shell and cwd are checked
    // against each other before the host is looked up.
    auto refused = env.call(
        "task.run", {{"host", "nobody"}, {"command", "true"}, {"shell", "cmd"}, {"cwd", "a\"b"}});
    EXPECT_EQ(error_of(refused.back()).code, "validation");
    EXPECT_EQ(error_of(refused.back()).message,
              "--cwd must not contain `\"`, `%` or newlines for --shell cmd");
    // Shell names are matched with their case, so "PowerShell" is refused although powershell is a
    // valid choice.
    auto shell =
        env.call("task.run", {{"host", "box"}, {"command", "true"}, {"shell", "PowerShell"}});
    EXPECT_EQ(error_of(shell.back()).message,
              "--shell must be posix, cmd or powershell, got `PowerShell`");
}

TEST_F(BridgeMethods, TaskLogsFollowsARunningTaskAndTheTaskOutlivesItsClient) {
    auto runner = env.connect();
    runner->send_line(env.request_line(
        "run", "task.run",
        {{"host", "box"}, {"command", "for i in 1 2 3; do echo $i; sleep 0.3; done"}}));
    // The first event of a task is its record, so the id is known before any output arrives and
    // the client can leave right away.
    std::string id = task_of(runner->read_event()).id;
    runner->close();  // the task goes on without its client
    auto follow = env.call("task.logs", {{"id", id}, {"follow", true}});
    // The follower joins after the task has started and must still get every line: it reads the
    // log from the beginning and then goes on with what is added.
    EXPECT_EQ(decoded_output(follow), "1\n2\n3\n");
    EXPECT_EQ(exit_of(follow.back()).code, 0);
    EXPECT_EQ(
        std::get<ResultEvent>(env.call("task.status", {{"id", id}}).back().event).data["status"],
        "succeeded");
}

TEST_F(BridgeMethods, CancelStopsTheRemoteProcessAndRetryMakesANewRecord) {
    auto runner = env.connect();
    runner->send_line(env.request_line("run", "task.run",
                                       {{"host", "box"}, {"command", "echo $$; exec sleep 300"}}));
    std::string id = task_of(runner->read_event()).id;
    std::string pid = *core::base64_decode(std::get<StdoutEvent>(runner->read_event().event).data);
    while (!pid.empty() && pid.back() == '\n') pid.pop_back();

    auto cancelled = env.call("task.cancel", {{"id", id}});
    EXPECT_EQ(std::get<ResultEvent>(cancelled.back().event).data,
              (nlohmann::json{{"id", id}, {"status", "cancel_requested"}}));
    // The record and the pid line were read above, so only the end is left. kinds, not
    // kinds_merged, is used: any output after the cancel would show up and break the match.
    auto rest = read_until(*runner, "run", is_final);
    EXPECT_EQ(kinds(rest), "task,exit");
    EXPECT_EQ(task_of(rest.front()).status, "cancelled");
    EXPECT_EQ(task_of(rest.front()).exit_code, std::nullopt);
    EXPECT_TRUE(exit_of(rest.back()).cancelled);
    EXPECT_EQ(exit_of(rest.back()).code, std::nullopt);
    // Asked once, with no polling: by the time the exit event has arrived, the remote process must
    // be gone.
    EXPECT_EQ(env.remote("kill -0 " + pid + " 2>/dev/null && echo alive || echo gone"), "gone\n");

    auto again = env.call("task.cancel", {{"id", id}});
    EXPECT_EQ(error_of(again.back()).code, "task_not_running");
    EXPECT_EQ(
        error_of(again.back()).message,
        "Task " + id +
            " is not running in this agent bridge; only an actively running task can be cancelled");
}

// task.cancel racing a task's natural end: whichever wins, the answer tells the truth. A
// cancel_requested answer means the task ends cancelled; once the runner is ending, the answer
// is task_not_running and the task keeps its own outcome. The cancels are spread around the
// moment a short task ends, in rounds on several connections at once.
TEST_F(BridgeMethods, CancelRacingATasksEndNeverClaimsATaskThatThenSucceeds) {
    // Runs one short task and returns its last recorded status and the time from its first event
    // to its end. With a null cancel_answer the task is left alone; otherwise a cancel is sent
    // cancel_after later, and the answer is stored as the result's status or as the error's code.
    auto run_once = [&](std::chrono::microseconds cancel_after, std::string* cancel_answer) {
        auto runner = env.connect();
        runner->send_line(
            env.request_line("run", "task.run", {{"host", "box"}, {"command", "true"}}));
        Envelope started = runner->read_event();
        // The clock starts when the started event is read, and the cancel delay counts from the
        // same point, so a time measured here can serve directly as a delay for a later cancel.
        auto t0 = std::chrono::steady_clock::now();
        std::string id = task_of(started).id;
        if (cancel_answer) {
            std::this_thread::sleep_for(cancel_after);
            auto answer = env.call("task.cancel", {{"id", id}});
            *cancel_answer =
                is<ResultEvent>(answer.back())
                    ? std::get<ResultEvent>(answer.back().event).data["status"].get<std::string>()
                    : error_of(answer.back()).code;
        }
        auto rest = read_until(*runner, "run", is_final);
        auto took = std::chrono::steady_clock::now() - t0;
        std::string status;
        for (const auto& e : rest)
            if (is<TaskEvent>(e)) status = task_of(e).status;
        return std::pair{status, std::chrono::duration_cast<std::chrono::microseconds>(took)};
    };
    std::vector<std::chrono::microseconds> times;
    // These runs are not cancelled, because with a cancel the measured time would include the
    // sleep and the cancel call. After sorting five times, index 2 is the median, which one slow
    // run cannot pull away.
    for (int i = 0; i < 5; ++i) times.push_back(run_once({}, nullptr).second);
    std::sort(times.begin(), times.end());
    const auto typical = times[2];

    // 8 workers with 25 rounds each make 200 races.
    constexpr int WORKERS = 8, ROUNDS = 25;
    std::mutex mu;
    std::map<std::string, int> seen;  // "answer -> status"
    std::vector<std::thread> workers;
    for (int w = 0; w < WORKERS; ++w) {
        // w is copied because the loop changes it while the threads run. Everything else is taken
        // by reference, which holds because all workers are joined before those variables go out
        // of scope.
        workers.emplace_back([&, w] {
            // Each worker homes in on the moment its tasks end: later after a cancel that
            // came in time, earlier after one that came too late, with a little spread.
            double aim = static_cast<double>(typical.count()) * (0.8 + 0.05 * w);
            for (int r = 0; r < ROUNDS; ++r) {
                // The factor runs through 0.9, 0.95, 1.0, 1.05 and 1.1 as r goes up. With a
                // typical time of 1000 us, worker 0 starts with an aim of 800 us and waits 720 us
                // in its first round; worker 7 starts with an aim of 1150 us.
                auto delay = std::chrono::microseconds(
                    static_cast<std::int64_t>(aim * (0.9 + 0.05 * (r % 5))));
                std::string answer;
                std::string status = run_once(delay, &answer).first;
                // The two steps almost undo each other (1.08 * 0.93 is about 1.004), so the aim
                // settles around the point where the answer flips instead of drifting to one side.
                aim *= answer == "cancel_requested" ? 1.08 : 0.93;
                // The lock covers only the count. Taken any earlier, it would make the rounds run
                // one after another and the load of parallel connections would be lost.
                std::lock_guard lk(mu);
                ++seen[answer + " -> " + status];
            }
        });
    }
    for (auto& t : workers) t.join();
    std::string summary;
    for (const auto& [k, n] : seen) summary += k + ": " + std::to_string(n) + "\n";
    // Two pairs are allowed. The one to catch is "cancel_requested -> succeeded", a promise the
    // task did not keep; the summary shows how all rounds were spread.
    for (const auto& [k, n] : seen)
        EXPECT_TRUE(k == "cancel_requested -> cancelled" || k == "task_not_running -> succeeded")
            << summary;
}

// A task whose logs cannot be opened ends at once; a cancel that lands in between, once the task
// is registered and before its runner has found the logs missing, was answered cancel_requested,
// and the task ends as that answer said. The tasks directory's name is not UTF-8, so the paths
// of the records (made text) name no file and every task's logs fail to open. A thread spins on
// the cancel from the moment each task's directory appears, as a client's cancel would land.
TEST_F(BridgeMethods, ACancelLandingBeforeTheLogsFailToOpenEndsTheTaskCancelled) {
    const fs::path odd = env.data_dir() / "tasks-\xff";
    // The bridge lives in this process, so its context can be changed directly. The store is
    // replaced before the first task is run, so each record of this test lands under the odd
    // directory.
    auto& ctx = *env.host->context();
    ctx.task_store = std::make_shared<TaskStore>(odd);
    std::map<std::string, int> seen;  // "answer -> status"
    // The window is narrow, so rounds repeat until one cancel lands in it, up to 200 times. A
    // claimed cancel that ends as error also stops the loop, since the checks below then fail
    // anyway.
    for (int round = 0; round < 200 && !seen.contains("cancel_requested -> cancelled") &&
                        !seen.contains("cancel_requested -> error");
         ++round) {
        // A new task is recognised by a directory name that was not there before the round. The
        // error_code form of the iterator matters: the directory may not exist yet in the first
        // round, and then the loop simply finds nothing.
        std::set<std::string> before;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(odd, ec)) before.insert(e.path().filename());
        std::atomic<bool> done{false};
        // id and claimed are plain variables: only the canceller writes them, and this thread
        // reads them after the join. done is read and written by both threads at the same time and
        // so must be atomic.
        std::string id;
        bool claimed = false;
        // Two loops: the first watches for the new directory, the second repeats the cancel until
        // it is accepted. Both also end on done, so the join below returns even when the task
        // ended before a cancel got through. The call goes straight to running_tasks, with no
        // request and answer in between.
        std::thread canceller([&] {
            while (!done.load() && id.empty()) {
                std::error_code dir_ec;
                for (const auto& e : fs::directory_iterator(odd, dir_ec))
                    if (!before.contains(e.path().filename())) id = e.path().filename();
            }
            while (!done.load() && !claimed) claimed = ctx.running_tasks->cancel(id);
        });
        auto run = env.call("task.run", {{"host", "box"}, {"command", "echo never"}});
        done.store(true);
        canceller.join();
        ASSERT_FALSE(id.empty()) << "no task directory appeared";
        auto status = env.call("task.status", {{"id", id}});
        ASSERT_TRUE(is<ResultEvent>(status.back()));
        // The direct call returns a bool; it is put into the words task.cancel would have
        // answered, so the pairs read like those of the race test above.
        std::string answer = claimed ? "cancel_requested" : "task_not_running";
        ++seen[answer + " -> " +
               std::get<ResultEvent>(status.back().event).data["status"].get<std::string>()];
        if (claimed) {
            // A claimed cancel gives the started record, the cancelled record and an exit. Without
            // one, the error follows the started record directly, with no second task event.
            EXPECT_EQ(kinds(run), "task,task,exit");
            EXPECT_TRUE(is<ExitEvent>(run.back()) && exit_of(run.back()).cancelled);
        } else {
            EXPECT_EQ(kinds(run), "task,error");
            EXPECT_TRUE(error_of(run.back()).message.starts_with("Could not open the task log "))
                << error_of(run.back()).message;
        }
    }
    std::string summary;
    for (const auto& [k, n] : seen) summary += k + ": " + std::to_string(n) + "\n";
    // At least one round must have hit the window; if none did, the test has shown nothing about
    // it and fails.
    EXPECT_TRUE(seen.contains("cancel_requested -> cancelled")) << summary;
    for (const auto& [k, n] : seen)
        EXPECT_TRUE(k == "cancel_requested -> cancelled" || k == "task_not_running -> error")
            << summary;
}

TEST_F(BridgeMethods, RetryRunsTheRecordAgainAsANewTask) {
    auto first = env.call(
        "task.run", {{"host", "box"}, {"command", "echo run; exit 4"}, {"timeoutSec", 100000}});
    const TaskRecord& old = task_of(first.front());
    // The limit, far longer than the command needs, must come back unchanged both here and in the
    // retried task.
    EXPECT_EQ(old.timeout_sec, 100000u);
    auto retried = env.call("task.retry", {{"id", old.id}});
    EXPECT_EQ(kinds_merged(retried), "task,out,task,exit");
    const TaskRecord& fresh = task_of(retried.front());
    EXPECT_NE(fresh.id, old.id);
    EXPECT_EQ(fresh.retry_of, old.id);
    EXPECT_EQ(fresh.command, old.command);
    EXPECT_EQ(fresh.timeout_sec, 100000u);
    EXPECT_EQ(exit_of(retried.back()).code, 4);
    // The link goes one way: the new record names the old one, and the old record is left as it
    // was, with retryOf null.
    EXPECT_EQ(std::get<ResultEvent>(env.call("task.status", {{"id", old.id}}).back().event)
                  .data["retryOf"],
              nullptr);

    // A second store on the bridge's own tasks directory. The records below are written without
    // running anything, and the bridge must find them by id when a retry asks for them, which
    // gives states that are hard to reach with a real run.
    TaskStore store(env.data_dir() / "tasks");
    auto succeeded = store.create_task(NewTask{"box", "box", "true"});
    succeeded->status = "succeeded";
    store.save_task(*succeeded);
    auto agent = store.create_task(NewTask{"box", "box", "pi", std::nullopt, std::string("pi")});
    agent->status = "failed";
    store.save_task(*agent);
    // This record is left as created, and a fresh record counts as running.
    auto running = store.create_task(NewTask{"box", "box", "true"});
    auto odd = store.create_task(NewTask{"box", "box", "true"});
    odd->status = "weird";
    store.save_task(*odd);
    struct Case {
        std::string id;
        std::string message;
    };
    for (const auto& k :
         std::vector<Case>{{succeeded->id, "Task " + succeeded->id +
                                               " succeeded and needs no retry: an ordinary task "
                                               "offers no \"run again\". Start a new "
                                               "task with `nrv task run`"},
                           {agent->id, "Task " + agent->id +
                                           " is an agent task (pi) and cannot be retried from its "
                                           "record: an agent prompt is never "
                                           "persisted, so the run would have no prompt. Enter the "
                                           "prompt again in the app's Agents page"},
                           {running->id, "Task " + running->id +
                                             " is still running, so it cannot be retried; only a "
                                             "finished task can be re-run. Stop it "
                                             "first with `nrv task cancel " +
                                             running->id + "`"},
                           {odd->id, "Task " + odd->id +
                                         " ended as weird, which is not a retryable state; only "
                                         "failed, cancelled, timeout, error "
                                         "and interrupted tasks can be retried"}}) {
        auto r = env.call("task.retry", {{"id", k.id}});
        EXPECT_EQ(error_of(r.back()).code, "task_not_retryable");
        EXPECT_EQ(error_of(r.back()).message, k.message);
    }
    // An id becomes a directory name under tasks, so forms that could lead elsewhere or name a
    // hidden entry are refused as invalid, not merely reported as not found.
    for (const char* bad : {"../x", ".hidden", "a/b"}) {
        auto r = env.call("task.status", {{"id", bad}});
        EXPECT_EQ(error_of(r.back()).code, "validation") << bad;
    }
    // Parameters may also come as an array by position; here the first element is the id.
    auto array_form = env.call("task.status", nlohmann::json::array({old.id}));
    EXPECT_TRUE(is<ResultEvent>(array_form.back()));
}

TEST_F(BridgeMethods, NetOpenHoldsATunnelUntilTheClientSpeaksOrTheTimeIsUp) {
    // A one-shot echo server as the destination, reached from the remote side.
    asio::io_context io;
    // Port 0 lets the system choose a free port, which is then read back for the request.
    asio::ip::tcp::acceptor echo(io, {asio::ip::address_v4::loopback(), 0});
    std::uint16_t echo_port = echo.local_endpoint().port();
    std::thread server([&] {
        asio::ip::tcp::socket s(io);
        echo.accept(s);
        char buf[64];
        std::error_code ec;
        std::size_t n = s.read_some(asio::buffer(buf), ec);
        asio::write(s, asio::buffer(buf, n), ec);
    });
    auto c = env.connect();
    // The host is given by its name "Box", and the answer carries its id "box". ttlSec is not
    // sent, so the 600 in the answer is the default.
    c->send_line(env.request_line(
        "n", "net.open", {{"host", "Box"}, {"dest", "127.0.0.1:" + std::to_string(echo_port)}}));
    Envelope opened = c->read_event();
    auto data = std::get<ResultEvent>(opened.event).data;
    EXPECT_EQ(data["dest"], "127.0.0.1:" + std::to_string(echo_port));
    EXPECT_EQ(data["host"], "box");
    EXPECT_EQ(data["ttlSec"], 600);
    std::string endpoint = data["endpoint"];
    ASSERT_TRUE(endpoint.starts_with("127.0.0.1:"));
    {
        asio::ip::tcp::socket s(io);
        s.connect({asio::ip::address_v4::loopback(),
                   static_cast<std::uint16_t>(std::stoi(endpoint.substr(10)))});
        asio::write(s, asio::buffer(std::string("ping!")));
        char buf[16];
        std::size_t n = asio::read(s, asio::buffer(buf, 5));
        EXPECT_EQ(std::string(buf, n), "ping!");
    }
    // The echo thread serves one connection and ends, so it can be joined only after the exchange
    // above has gone through.
    server.join();
    c->send_line("anything");
    Envelope closed = c->read_event();
    EXPECT_EQ(std::get<ClosedEvent>(closed.event).reason, "client-request");
    EXPECT_TRUE(c->closed_within(5s));

    // Nothing connects to this tunnel, so nothing needs to listen on the port; it just runs out
    // after one second. The brackets mark the IPv6 address in the request and are dropped in the
    // answer: "[::1]:9" becomes "::1:9".
    auto t = env.call("net.open", {{"host", "box"}, {"dest", "[::1]:9"}, {"ttlSec", 1}});
    EXPECT_EQ(std::get<ResultEvent>(t.front().event).data["dest"], "::1:9");
    EXPECT_EQ(std::get<ClosedEvent>(t.back().event).reason, "ttl");

    env.write_policy({{"network", {{"allowDestinations", {"db:5432"}}, {"maxTtlSec", 60}}}});
    auto denied = env.call("net.open", {{"host", "box"}, {"dest", "127.0.0.1:22"}});
    EXPECT_EQ(error_of(denied.back()).code, "policy_denied");
    // The destination is allowed, so only the time is at fault: 61 is one second over the limit of
    // 60.
    auto too_long = env.call("net.open", {{"host", "box"}, {"dest", "db:5432"}, {"ttlSec", 61}});
    EXPECT_EQ(
        error_of(too_long.back()).message,
        "TTL 61s exceeds agent-policy.json network.maxTtlSec (60s); it is refused, not shortened");
    // A destination without a port is answered as invalid although the policy would not allow it
    // either: the form is checked before the policy's list.
    auto bad = env.call("net.open", {{"host", "box"}, {"dest", "nohost"}});
    EXPECT_EQ(error_of(bad.back()).code, "validation");
}

TEST_F(BridgeMethods, PolicyFileFaultsReadOnlyAndCommandRules) {
    // One unknown key makes the whole file invalid, even with a valid mode next to it. The bridge
    // then refuses everything instead of going on with the part it understood.
    env.write_policy_text("{\"mode\": \"allow\", \"bogus\": 1}");
    // "nope" is not a method, yet it gets the policy error as well: the policy file is read before
    // the method name is looked at.
    for (const char* m : {"ping", "nope", "hosts.list"}) {
        auto r = env.call(m, nlohmann::json::object());
        EXPECT_EQ(error_of(r.back()).code, "policy_error") << m;
        EXPECT_TRUE(error_of(r.back()).message.ends_with(
            ". Every agent bridge request is refused until the file is fixed or removed"));
    }
    EXPECT_EQ(env.audit_lines().back()["reason"], "policy_error");
    env.remove_policy();
    EXPECT_TRUE(is<ResultEvent>(env.call("ping", nullptr).back()));

    env.write_policy({{"mode", "read-only"}});
    for (const char* m :
         {"ssh.exec", "net.open", "task.run", "agent.run", "task.retry", "task.cancel"}) {
        // The same parameters go to every method, though most of them need others, such as a
        // command. The refusal must still be read_only, so the mode is checked before the
        // parameters; the audit line nevertheless carries the host, with the blanks around it
        // removed.
        auto r = env.call(m, {{"host", " box "}, {"id", "task-9-9"}});
        EXPECT_EQ(error_of(r.back()).code, "policy_denied") << m;
        EXPECT_EQ(
            error_of(r.back()).message,
            std::string(m) +
                " is refused: agent-policy.json sets mode to \"read-only\", so only hosts.list, "
                "task.status, "
                "task.logs and ping are available. Edit the policy file to allow write operations");
        auto line = env.audit_lines().back();
        EXPECT_EQ(line["reason"], "read_only");
        EXPECT_EQ(line["host"], "box");
        if (std::string(m) == "task.cancel" || std::string(m) == "task.retry") {
            EXPECT_EQ(line["task"], "task-9-9");
        }
    }
    EXPECT_TRUE(is<ResultEvent>(env.call("hosts.list", nullptr).back()));
    // Method names are matched with their case. The policy is still read-only here, so an unknown
    // name is reported before the mode is applied.
    EXPECT_EQ(error_of(env.call("Task.run", nullptr).back()).code, "invalid_method");

    // The rule is in capitals and the command is not, so the match ignores case; the message shows
    // the lower-case form. The new file replaces the former one entirely, which also ends the
    // read-only mode.
    env.write_policy({{"commands", {{"denyContains", {"RM -RF"}}}}});
    auto denied = env.call("ssh.exec", {{"host", "box"}, {"command", "rm -rf /nothing"}});
    EXPECT_EQ(error_of(denied.back()).message,
              "Command is refused: it contains `rm -rf`, which agent-policy.json "
              "commands.denyContains blocks");
    env.write_policy({{"hosts", {{"allow", {"elsewhere"}}}}});
    auto host = env.call("task.run", {{"host", "box"}, {"command", "true"}});
    EXPECT_EQ(error_of(host.back()).message,
              "Host `box` (Box) is not in agent-policy.json hosts.allow");
    EXPECT_EQ(env.audit_lines().back()["reason"], "host_not_allowed");
}

TEST_F(BridgeMethods, AskModeHoldsARequestUntilADecisionFileAppears) {
    env.write_policy({{"mode", "ask"}});
    auto c = env.connect();
    c->send_line(
        env.request_line("a", "ssh.exec", {{"host", "box"}, {"command", "echo approved"}}));
    Envelope notice = c->read_event();
    EXPECT_EQ(std::get<NoticeEvent>(notice.event).message,
              "Approval required; a human must approve this request in the app's Approvals panel");
    auto pending_dir = approval_pending_dir(env.data_dir());
    std::string approval_id;
    // The pending request is a file whose name without the extension is the approval id. The
    // bridge writes it on its own time, so it is awaited for about two seconds (100 tries, 20 ms
    // apart), and only .json entries count.
    for (int i = 0; i < 100 && approval_id.empty(); ++i) {
        for (const auto& e : fs::directory_iterator(pending_dir))
            if (e.path().extension() == ".json") approval_id = e.path().stem().string();
        if (approval_id.empty()) std::this_thread::sleep_for(20ms);
    }
    ASSERT_FALSE(approval_id.empty());
    // Nothing runs while it waits.
    std::this_thread::sleep_for(400ms);
    // With a timeout of 0, poll returns at once, and 0 means that neither data nor an end of the
    // stream is waiting: the request is still held and has produced no output.
    pollfd p{c->fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0);
    Decision d;
    d.allow = true;
    d.decided_by = "test";
    d.decided_at = 1;
    {
        auto path = approval_decision_path(env.data_dir(), approval_id);
        // The decision is written under another name and then renamed, so the bridge cannot read
        // it half written. The ofstream is a temporary that is destroyed at the end of this
        // statement, which flushes and closes the file before the rename.
        std::ofstream(path.string() + ".tmp") << approval_decision_json(d);
        fs::rename(path.string() + ".tmp", path);
    }
    auto rest = read_until(*c, "a", is_final);
    EXPECT_EQ(decoded_output(rest), "approved\n");
    EXPECT_FALSE(fs::exists(pending_approval_path(env.data_dir(), approval_id)));

    // task.cancel is never held; a host the policy refuses is refused before anyone is asked.
    auto cancel = env.call("task.cancel", {{"id", "task-1-1"}});
    // No such task exists, and not_found shows that the request went past the approval step and
    // reached the lookup.
    EXPECT_EQ(error_of(cancel.back()).code, "not_found");
    env.write_policy({{"mode", "ask"}, {"hosts", {{"deny", {"box"}}}}});
    auto refused = env.call("task.run", {{"host", "box"}, {"command", "true"}});
    EXPECT_EQ(error_of(refused.back()).code, "policy_denied");
    EXPECT_TRUE(fs::is_empty(pending_dir));

    // A client that leaves during the wait ends the request; nothing is run.
    env.write_policy({{"mode", "ask"}});
    auto gone = env.connect();
    gone->send_line(
        env.request_line("g", "task.run", {{"host", "box"}, {"command", "touch ~/ran"}}));
    // Reading the notice first makes sure the request is already waiting for approval when the
    // client leaves.
    gone->read_event();
    gone->close();
    for (int i = 0; i < 100 && !fs::is_empty(pending_dir); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(fs::is_empty(pending_dir));
    // In ask mode the check below would itself be held for approval, so the policy has to go
    // first.
    env.remove_policy();
    EXPECT_EQ(env.remote("test -e ~/ran && echo ran || echo no"), "no\n");
}

TEST_F(BridgeMethods, AClientThatStopsReadingHoldsBackOnlyItsOwnTask) {
    // The baseline is taken before the big task starts, so the difference below is what was added
    // while its client was not reading.
    long before = rss_kib();
    auto slow = env.connect();
    // 60000000 bytes stay under the 64 MiB task limit (67108864), so the task can end normally
    // once the client reads again.
    slow->send_line(env.request_line("big", "task.run",
                                     {{"host", "box"}, {"command", "head -c 60000000 /dev/zero"}}));
    std::string id = task_of(slow->read_event()).id;
    // While it does not read, other clients are served at once.
    for (int i = 0; i < 3; ++i) {
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(env.remote("echo fast"), "fast\n");
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        std::this_thread::sleep_for(300ms);
    }
    // The bound is 40 MiB and the output is about 57 MiB, so a bridge that took in everything on
    // behalf of the client would go over it.
    long held = rss_kib() - before;
    EXPECT_LT(held, 40 * 1024) << "the bridge held " << held
                               << " KiB for a client that does not read";
    // The status is still running because the output has nowhere to go: the pressure of the unread
    // socket reaches back to the remote command.
    EXPECT_EQ(
        std::get<ResultEvent>(env.call("task.status", {{"id", id}}).back().event).data["status"],
        "running");
    // Reading again lets the task go on. Every byte must arrive and the exit must be 0, so holding
    // back has neither lost output nor ended the task.
    auto rest = read_until(*slow, "big", is_final, 120s);
    EXPECT_EQ(decoded_output(rest).size(), 60000000u);
    EXPECT_EQ(exit_of(rest.back()).code, 0);
}

TEST_F(BridgeMethods, TaskOutputLimitStopsTheTaskAndKeepsTheFirst64MiB) {
    auto events =
        env.call("task.run", {{"host", "box"}, {"command", "head -c 70000000 /dev/zero"}}, 180s);
    EXPECT_EQ(decoded_output(events).size(), 67108864u);
    ASSERT_GE(events.size(), 3u);
    // The end is three events: the final record, a notice and the error, hence the third from
    // last. Both the record and the notice carry the same sentence, the notice with the task id in
    // front.
    const TaskRecord& final = task_of(events[events.size() - 3]);
    EXPECT_EQ(final.status, "error");
    EXPECT_EQ(final.error,
              "Task output exceeded the 64 MiB agent limit; the remote command was stopped");
    EXPECT_EQ(std::get<NoticeEvent>(events[events.size() - 2].event).message,
              "Task " + final.id + ": " + *final.error);
    EXPECT_EQ(error_of(events.back()).code, "output_limit");
    // The log stops at the same byte as the stream: 64 * 1024 * 1024 = 67108864 of the 70000000
    // bytes the command would write.
    EXPECT_EQ(fs::file_size(env.data_dir() / "tasks" / final.id / "output.log"), 67108864u);
}

}  // namespace
}  // namespace nrv::agent::test
