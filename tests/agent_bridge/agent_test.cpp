// Coding-agent runs against a real sshd whose PATH holds stub `pi` and `codex` programs, and the
// rule that the token never leaves the token file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <regex>
#include <thread>

#include "agent_bridge/agent_run.hpp"
#include "agent_records/approval_files.hpp"
#include "bridge_harness.hpp"
#include "core/encoding.hpp"
#include "core/time.hpp"

namespace nrv::agent::test {
namespace {

namespace fs = std::filesystem;

// A prompt a shell would act on if it ever reached a command line.
const std::string HOSTILE_PROMPT =
    "it's \"quoted\" $(touch ~/pwned-subst) `touch ~/pwned-tick` $HOME ;touch ~/pwned-semi\n"
    "second line\t'x' \\ \\n %NRV_AGENT_PROMPT_FILE% \u202e end";

// gtest builds a new fixture for every test, so policies, marker files and audit lines set up
// through env belong to one test's environment.
class BridgeAgents : public ::testing::Test {
protected:
    void SetUp() override { env.start(); }

    // Waits for the detached clean-up to empty the prompt directory.
    std::string prompt_dir_listing() {
        // Polls up to 100 times with 50 ms pauses, about five seconds plus the remote calls. The
        // text equals "700\n" when ls prints nothing and the directory has mode 700. After the
        // last try the listing is returned as it is, so the caller's failed comparison shows which
        // files were left.
        std::string listing;
        for (int i = 0; i < 100; ++i) {
            listing = env.remote("ls -A ~/.nrv-agent 2>/dev/null; stat -c %a ~/.nrv-agent");
            if (listing == "700\n") break;
            std::this_thread::sleep_for(50ms);
        }
        return listing;
    }
    // A shell that interpreted HOSTILE_PROMPT would create pwned-subst, pwned-tick or pwned-semi
    // in the home directory. grep fails when it finds none of them, and that failure is what makes
    // echo print "none".
    void expect_nothing_ran() { EXPECT_EQ(env.remote("ls ~ | grep pwned || echo none"), "none\n"); }
    BridgeEnv env;
};

TEST_F(BridgeAgents, PiGetsThePromptAsOneArgumentAndItRunsNothing) {
    // The agent name is padded and in capitals, and customCommand is blank: both must be
    // normalised before the run is accepted as plain pi.
    auto events = env.call("agent.run", {{"host", "box"},
                                         {"agent", " PI "},
                                         {"prompt", HOSTILE_PROMPT},
                                         {"model", "m'1"},
                                         {"customCommand", "  "}});
    ASSERT_TRUE(is<ExitEvent>(events.back())) << event_debug_text(events.back().event);
    // The prompt comes back byte for byte. Command substitution strips trailing newlines, but this
    // prompt ends in " end", so nothing is lost on the way.
    EXPECT_EQ(decoded_output(events), HOSTILE_PROMPT);
    // The five arguments are -p, --model, m'1, -- and the prompt. Had the shell split the prompt
    // at its blanks or newline, the count would be higher.
    EXPECT_EQ(decoded_output(events, true), "pi argc=5\n");
    const TaskRecord& started = task_of(events.front());
    EXPECT_EQ(started.agent, "pi");
    EXPECT_EQ(started.shell, "posix");
    EXPECT_EQ(started.sandbox, "workspace-write");
    EXPECT_EQ(started.model, "m'1");
    EXPECT_EQ(started.command.find("touch"),
              std::string::npos);  // the record holds the prompt path, not the prompt
    EXPECT_NE(started.command.find("/.nrv-agent/prompt-"), std::string::npos);
    // A single quote cannot stand inside single quotes, so m'1 is written as 'm', an escaped quote
    // and '1', which the shell joins into one word.
    EXPECT_TRUE(started.command.starts_with("pi -p --model 'm'\\''1' -- \"$(cat '"));
    EXPECT_EQ(prompt_dir_listing(), "700\n");
    expect_nothing_ran();

    // Without this flag the loop would pass even if no request line carried a digest, since its
    // expectations run on matching lines alone.
    bool digest_seen = false;
    for (const auto& l : env.audit_lines())
        if (l["method"] == "agent.run" && l["phase"] == "request" && l.contains("promptSha256")) {
            EXPECT_EQ(l["promptSha256"], core::sha256_hex(HOSTILE_PROMPT));
            EXPECT_EQ(l["agent"], "pi");
            digest_seen = true;
        }
    EXPECT_TRUE(digest_seen);
    // The recorded command names a prompt file that the clean-up has removed by now, so running it
    // again would find no prompt; the bridge answers with a refusal.
    auto retry = env.call("task.retry", {{"id", started.id}});
    EXPECT_EQ(error_of(retry.back()).code, "task_not_retryable");
}

TEST_F(BridgeAgents, CodexReadsThePromptFromAPrivateFileOnItsInput) {
    auto events = env.call("agent.run", {{"host", "box"},
                                         {"agent", "codex"},
                                         {"prompt", HOSTILE_PROMPT},
                                         {"sandbox", "read-only"},
                                         {"cwd", "/tmp"}});
    ASSERT_TRUE(is<ExitEvent>(events.back())) << event_debug_text(events.back().event);
    EXPECT_EQ(decoded_output(events), HOSTILE_PROMPT);
    // The argument list printed by the stub ends before any prompt text, which shows that the
    // prompt above arrived on standard input. The second line reports mode 600, access for the
    // owner alone.
    EXPECT_EQ(decoded_output(events, true),
              "codex exec --sandbox read-only --skip-git-repo-check\nmode=600\n");
    EXPECT_TRUE(task_of(events.front()).command.starts_with("cd '/tmp' && codex exec"));
    EXPECT_EQ(prompt_dir_listing(), "700\n");

    // The marker file switches the codex stub to its logged-out answer, so it has to be created
    // after the successful run above. The next run then ends at the login check.
    env.remote("touch ~/codex-logged-out");
    auto out = env.call("agent.run", {{"host", "box"}, {"agent", "codex"}, {"prompt", "hi"}});
    EXPECT_EQ(error_of(out.back()).code, "agent_not_logged_in");
    EXPECT_EQ(error_of(out.back()).message,
              "agent_not_logged_in: `codex login status` exited with status 1 on the remote host "
              "(Not logged in). "
              "Run `codex login` there first");
    EXPECT_EQ(env.audit_lines().back()["reason"], "agent_not_logged_in");
}

TEST_F(BridgeAgents, CustomCommandFindsThePromptFileAndAMissingAgentIsReported) {
    // The custom command is shell text in which the remote shell expands NRV_AGENT_PROMPT_FILE.
    // Mode and working directory go to stderr, which leaves stdout holding the prompt alone for an
    // exact comparison; the /tmp line shows that cwd was applied first.
    auto events = env.call("agent.run", {{"host", "box"},
                                         {"agent", "custom"},
                                         {"prompt", HOSTILE_PROMPT},
                                         {"cwd", "/tmp"},
                                         {"customCommand",
                                          "cat \"$NRV_AGENT_PROMPT_FILE\"; stat -c %a "
                                          "\"$NRV_AGENT_PROMPT_FILE\" >&2; pwd >&2"}});
    ASSERT_TRUE(is<ExitEvent>(events.back())) << event_debug_text(events.back().event);
    EXPECT_EQ(decoded_output(events), HOSTILE_PROMPT);
    EXPECT_EQ(decoded_output(events, true), "600\n/tmp\n");
    expect_nothing_ran();

    // A file where the prompt directory belongs: the upload fails before any prompt is written.
    env.remote("rm -rf ~/.nrv-agent; touch ~/.nrv-agent");
    auto blocked = env.call(
        "agent.run",
        {{"host", "box"}, {"agent", "custom"}, {"prompt", "p"}, {"customCommand", "true"}});
    EXPECT_EQ(error_of(blocked.back()).code, "internal");
    EXPECT_TRUE(error_of(blocked.back())
                    .message.starts_with("Could not create the remote agent prompt directory "))
        << error_of(blocked.back()).message;
    EXPECT_EQ(env.audit_lines().back()["reason"], "prompt_upload_failed");
    // Removes the blocking file so that the next run cannot fail at the prompt directory instead
    // of at the missing program.
    env.remote("rm -f ~/.nrv-agent");

    // Takes the stub off the PATH for one call and puts it back before the results are checked.
    // The expected error relies on no other program named pi being on that PATH.
    fs::rename(env.stubs_->path() / "pi", env.stubs_->path() / "pi.off");
    auto missing = env.call("agent.run", {{"host", "box"}, {"agent", "pi"}, {"prompt", "hi"}});
    fs::rename(env.stubs_->path() / "pi.off", env.stubs_->path() / "pi");
    EXPECT_EQ(error_of(missing.back()).code, "agent_not_installed");
    EXPECT_EQ(error_of(missing.back()).message,
              "agent_not_installed: the `pi` CLI is not available on the remote host (precheck "
              "`command -v pi` "
              "exited with status 1). Install it there or use agent=custom");
}

// The prompt file's name follows from the time, the process and a counter, so anyone who may
// write the prompt directory can plant a link there first. The upload makes its file only as a
// new one: a planted link ends the run before any byte is written, and what the link names is
// untouched. Links stand at every name of the next 30 seconds.
TEST_F(BridgeAgents, ALinkPlantedAtThePromptsNameNeverRedirectsTheUpload) {
    // The remote user's home is a directory of this machine; the session is open before the
    // names are planted.
    std::string home_text = env.remote("mkdir -p ~/.nrv-agent && printf kept >~/victim && echo ~");
    // echo ends its output with a newline, which would otherwise become part of the path.
    const fs::path home = home_text.substr(0, home_text.find('\n'));
    const fs::path victim = home / "victim";             // the remote user's own file
    const std::string name = next_prompt_file_name();    // the run takes the counter's next value
    const std::string pid = std::to_string(::getpid());  // the bridge runs in this process
    // For a name such as prompt-1000-42-7.md, the text after the last dash is "7.md"; stoull stops
    // at the dot and gives 7, so the run is expected to use 8. No other prompt name may be
    // requested between the two, or the planted links would carry the wrong counter.
    const std::uint64_t counter = std::stoull(name.substr(name.rfind('-') + 1)) + 1;
    const std::uint64_t from = core::now_unix_millis();
    constexpr std::uint64_t WINDOW_MS = 30000;
    // Plants 30000 links, one per millisecond from the start time on. Creating them uses up part
    // of that window, so the run must begin in what remains of it.
    for (std::uint64_t ms = from; ms < from + WINDOW_MS; ++ms)
        fs::create_symlink(victim, home / ".nrv-agent" /
                                       ("prompt-" + std::to_string(ms) + "-" + pid + "-" +
                                        std::to_string(counter) + ".md"));

    auto events = env.call(
        "agent.run",
        {{"host", "box"}, {"agent", "custom"}, {"prompt", "secret"}, {"customCommand", "true"}});
    ASSERT_TRUE(is<ErrorEvent>(events.back())) << event_debug_text(events.back().event);
    const std::string& message = error_of(events.back()).message;
    std::smatch used;
    // The error text names the file the upload tried, and its first number is the millisecond it
    // chose. That value decides whether the run met a planted link at all.
    ASSERT_TRUE(std::regex_search(message, used, std::regex("prompt-([0-9]+)-"))) << message;
    // Past the window there would have been no link at the chosen name, and the checks below would
    // prove nothing.
    ASSERT_LT(std::stoull(used[1]), from + WINDOW_MS) << "the run came after the planted names";
    EXPECT_TRUE(message.starts_with("Could not create the agent prompt ")) << message;
    EXPECT_EQ(error_of(events.back()).code, "internal");
    EXPECT_EQ(env.audit_lines().back()["reason"], "prompt_upload_failed");
    // The file was written by printf without a newline, so the exact comparison notices appended
    // bytes as well as replaced or truncated content.
    std::ifstream in(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "kept");
}

TEST_F(BridgeAgents, ValidationRefusesBeforeAnythingRuns) {
    struct Case {
        nlohmann::json params;
        std::string message;
    };
    // Sizes sit where one rule decides: 49153 is 48 * 1024 + 1, while 30000 quotes pass the raw
    // limit and fail at two bytes each once escaped. The messages also show that an agent name is
    // lower-cased before it is judged, whereas a sandbox name is compared as written.
    std::vector<Case> cases = {
        {{{"agent", "Claude"}, {"prompt", "x"}},
         "agent must be `pi`, `codex` or `custom`, got `claude`"},
        {{{"agent", "pi"}, {"prompt", "  \n"}}, "prompt must not be empty"},
        {{{"agent", "pi"}, {"prompt", std::string(49153, 'a')}},
         "prompt is 49153 bytes, which is more than the 48 KiB agent limit; shorten it"},
        {{{"agent", "pi"}, {"prompt", std::string(30000, '"')}},
         "prompt is 60000 bytes after JSON escaping, which is more than the 48 KiB agent limit; "
         "shorten it or "
         "remove characters a JSON string has to escape"},
        {{{"agent", "pi"}, {"prompt", "x"}, {"model", "-rf"}}, "model must not start with `-`"},
        {{{"agent", "codex"}, {"prompt", "x"}, {"sandbox", "Read-Only"}},
         "sandbox must be `read-only` or `workspace-write`, got `Read-Only`"},
        {{{"agent", "pi"}, {"prompt", "x"}, {"shell", "cmd"}},
         "agent=pi supports only --shell posix: its command template uses POSIX input redirection "
         "or command "
         "substitution; use agent=custom for cmd/powershell remotes"},
        {{{"agent", "pi"}, {"prompt", "x"}, {"customCommand", "ls"}},
         "customCommand is only valid for agent=custom; agent=pi runs its own command"},
        {{{"agent", "custom"}, {"prompt", "x"}},
         "agent=custom requires customCommand: the remote command to run"},
        {{{"agent", "custom"}, {"prompt", "x"}, {"customCommand", std::string(8193, 'x')}},
         "customCommand is 8193 bytes, which is more than the 8 KiB limit; shorten it"},
        {{{"agent", "custom"},
          {"prompt", "x"},
          {"customCommand", "x"},
          {"shell", "cmd"},
          {"cwd", "100%"}},
         "--cwd must not contain `\"`, `%` or newlines for --shell cmd"},
    };
    for (auto& k : cases) {
        k.params["host"] = "nobody";  // validation comes before the host is looked up
        auto r = env.call("agent.run", k.params);
        EXPECT_EQ(error_of(r.back()).code, "validation");
        EXPECT_EQ(error_of(r.back()).message, k.message);
    }
    // Checked before the policy call below, so the empty log speaks for the refused cases alone.
    EXPECT_TRUE(env.audit_lines().empty());
    // The request holds "codex" just as its agent name and has no command of its own, so the rule
    // must also reach agent runs.
    env.write_policy({{"commands", {{"denyContains", {"codex"}}}}});
    auto denied = env.call("agent.run", {{"host", "box"}, {"agent", "codex"}, {"prompt", "x"}});
    EXPECT_EQ(error_of(denied.back()).code, "policy_denied");
}

TEST_F(BridgeAgents, AskModeShowsTheAgentPromptAndHostButRunsOnlyOnAllow) {
    // Nobody answers this first request, so the one-second limit ends the call by itself.
    env.write_policy({{"mode", "ask"}, {"approvalTimeoutSec", 1}});
    auto r =
        env.call("agent.run",
                 {{"host", "box"}, {"agent", "pi"}, {"prompt", "look\u202eback"}, {"cwd", "/srv"}});
    EXPECT_EQ(error_of(r.back()).code, "approval_timeout");
    bool pending_seen = false;
    for (const auto& l : env.audit_lines())
        if (l["reason"] == "approval_requested") pending_seen = true;
    EXPECT_TRUE(pending_seen);
    // The display text as it was recorded: hidden characters shown as escapes.
    auto c = env.connect();
    // Leaves out the one-second limit, which could expire during the polling below: 100 waits of
    // 20 ms already take two seconds.
    env.write_policy({{"mode", "ask"}});
    // Sent on a separate connection without waiting for the final event, because that event
    // depends on the decision this same thread writes further down.
    c->send_line(env.request_line(
        "a", "agent.run", {{"host", "box"}, {"agent", "pi"}, {"prompt", "look\u202eback"}}));
    c->read_event();
    auto pending = approval_pending_dir(env.data_dir());
    std::string text;
    // The pending file may not exist yet, or may exist with no content; both leave text empty and
    // lead to another try.
    for (int i = 0; i < 100 && text.empty(); ++i) {
        for (const auto& e : fs::directory_iterator(pending)) {
            std::ifstream in(e.path());
            text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        if (text.empty()) std::this_thread::sleep_for(20ms);
    }
    auto p = parse_pending_approval(text);
    ASSERT_TRUE(p) << p.error();
    // The 11 bytes are 4 for "look", 3 for U+202E in UTF-8 and 4 for "back". The count describes
    // the prompt as sent, not the longer escaped form on display.
    EXPECT_EQ(p->display, "Remote agent `pi` on Box\nprompt (11 bytes):\nlook\\u{202E}back");
    // While approval is pending the command carries the placeholder in the position where a
    // started run has its prompt file path.
    EXPECT_EQ(p->command, "pi -p -- \"$(cat '__NRV_AGENT_PROMPT__')\"");
    Decision d;
    d.allow = false;
    d.reason = "no";
    d.decided_at = 1;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the test waits for the bridge's answer.
    std::ofstream(approval_decision_path(env.data_dir(), p->id)) << approval_decision_json(d);
    auto rest = read_until(*c, "a", is_final);
    EXPECT_EQ(error_of(rest.back()).code, "policy_denied");
    EXPECT_EQ(error_of(rest.back()).message,
              "Approval " + p->id + " denied agent.run on Box; nothing was run: no");
}

// The token is in agent/token and on the requests; nowhere else the bridge writes.
TEST_F(BridgeAgents, TheTokenAppearsInNoLogAuditLineTaskFileEndpointOrErrorText) {
    // Must be in place before the first call, so that stderr text from all the requests below is
    // captured.
    StderrCapture err;
    std::vector<std::string> texts;
    auto keep = [&](const std::vector<Envelope>& events) {
        for (const auto& e : events) texts.push_back(envelope_json(e.id, e.event));
    };
    std::string token = env.token();
    // These calls leave by different routes: a command that exits with 1, an agent run, an unknown
    // host, an id shaped like a path and a command of the wrong type.
    keep(env.call("task.run", {{"host", "box"}, {"command", "echo run; exit 1"}}));
    keep(env.call("agent.run", {{"host", "box"}, {"agent", "pi"}, {"prompt", "p"}}));
    keep(env.call("ssh.exec", {{"host", "nobody"}, {"command", "x"}}));
    keep(env.call("task.status", {{"id", "../x"}}));
    keep(env.call("ssh.exec", {{"host", "box"}, {"command", 5}}));
    env.write_policy({{"mode", "ask"}, {"approvalTimeoutSec", 1}});
    keep(env.call("ssh.exec", {{"host", "box"}, {"command", "true"}}));
    // Written as raw text because mode has the wrong type here. The file stays in place for the
    // remaining requests.
    env.write_policy_text("{\"mode\": 5}");
    keep(env.call("ping", nullptr));
    // Malformed requests that carry the token in its own member.
    for (const std::string& line :
         {"{\"token\":\"" + token + "\"}",
          "{\"method\":\"ping\",\"token\":\"" + token + "\",\"token\":\"" + token + "\"}",
          "{\"method\":\"ping\",\"token\":\"" + token + "\"",
          "{\"method\":\"ping\",\"token\":\"" + token + "\"} x",
          "{\"id\":5,\"method\":\"ping\",\"token\":\"" + token + "\"}"}) {
        // A new connection for each line keeps a reply from depending on what an earlier malformed
        // line left behind.
        auto c = env.connect();
        c->send_line(line);
        // The reply is kept as the raw line, so the search covers exactly what was sent, even
        // where it would not parse as an envelope.
        texts.push_back(*c->read_line());
    }
    {
        auto c = env.connect();
        // The wrong token contains the real one as a prefix, so a reply that echoed the rejected
        // value would be caught by the same search.
        c->send_line(request_json("x", "ping", nullptr, token + "x"));
        texts.push_back(*c->read_line());
    }
    for (const auto& t : texts) EXPECT_EQ(t.find(token), std::string::npos) << t;
    EXPECT_EQ(err.text().find(token), std::string::npos);
    // Counts the files searched, since a walk over an empty data directory would otherwise pass
    // without checking anything.
    std::size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(env.data_dir())) {
        if (!e.is_regular_file() || e.path() == env.data_dir() / "agent" / "token") continue;
        std::ifstream in(e.path(), std::ios::binary);
        // The parentheses around the first iterator keep this from being parsed as a function
        // declaration.
        std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(content.find(token), std::string::npos) << e.path();
        ++files;
    }
    EXPECT_GT(files, 8u);  // endpoint, config, policy, audit log and the task files were looked at
}

}  // namespace
}  // namespace nrv::agent::test
