// The window's agent commands: runs and cancels through the bridge as a client, the task list
// and log tail from the task files, and the approval queue.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "agent_bridge/helpers.hpp"
#include "agent_records/approval_files.hpp"
#include "agent_records/endpoint.hpp"
#include "agent_records/helpers.hpp"
#include "agent_records/task_store.hpp"
#include "agent_service/window_agent.hpp"

namespace fs = std::filesystem;
using namespace nrv;
using namespace nrv::agent;

namespace {

// Builds a finished task whose start time and agent are the parts the tests vary. Passing
// std::nullopt as the agent makes a plain command record, which the task list must leave out.
TaskRecord record(const std::string& id, std::uint64_t started,
                  std::optional<std::string> agent = "pi") {
    TaskRecord r;
    r.id = id;
    r.host_id = "h";
    r.host = "h";
    r.command = "cmd";
    r.status = "succeeded";
    r.started_at = started;
    r.agent = std::move(agent);
    return r;
}

// The directory takes its name from the record's own id, so the two agree for every task stored
// this way. Tests that need a malformed entry write its meta.json by hand instead.
void put_task(const fs::path& tasks, const TaskRecord& r) {
    test::write_file(tasks / r.id / "meta.json", task_record_pretty_json(r));
}

TEST(WindowTasks, ListIsNewestFirstAgentRunsOnlyAndSkipsWhatIsNotARecord) {
    test::TempDir dir;
    fs::path tasks = dir.path() / "tasks";
    // A missing directory counts as an empty list, not an error, so this check has to run before
    // the first put_task creates it.
    EXPECT_TRUE(list_task_dirs(tasks, 50)->empty()) << "no tasks directory";
    put_task(tasks, record("t1", 5));
    put_task(tasks, record("t2", 9));
    // Shares start time 9 with t2 to pin the tie-break: the higher id comes first, giving t3, t2,
    // t1.
    put_task(tasks, record("t3", 9));
    // With start time 20 this would head the list if records without an agent were kept.
    put_task(tasks, record("plain", 20, std::nullopt));
    test::write_file(tasks / "broken" / "meta.json", "{not json");
    // A complete record followed by extra text must be rejected as a whole; its start time of 30
    // would otherwise put it first.
    test::write_file(tasks / "trailing" / "meta.json",
                     task_record_pretty_json(record("trailing", 30)) + " x");
    fs::create_directories(tasks / "empty");
    test::write_file(tasks / "file", "x");
    // Following this link would list t1 a second time.
    fs::create_directory_symlink(tasks / "t1", tasks / "link");
    auto listed = list_task_dirs(tasks, 50);
    ASSERT_TRUE(listed) << listed.error();
    std::vector<std::string> ids;
    for (auto& r : *listed) ids.push_back(r.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"t3", "t2", "t1"}));
    // A limit of 0 is raised to 1, while 1000 returns 3 because only three entries qualify.
    for (auto [limit, n] :
         std::vector<std::pair<std::uint64_t, std::size_t>>{{0, 1}, {2, 2}, {1000, 3}})
        EXPECT_EQ(list_task_dirs(tasks, limit)->size(), n) << limit;
    // These bring the qualifying records to 213, so the result of 200 below comes from the upper
    // clamp and not from running out of tasks.
    for (int i = 0; i < 210; ++i) put_task(tasks, record("many-" + std::to_string(i), 100 + i));
    EXPECT_EQ(list_task_dirs(tasks, 1000)->size(), 200u);
}

TEST(WindowTasks, LogTailKeepsTheLastBytesWithinItsClamps) {
    test::TempDir dir;
    fs::path tasks = dir.path() / "tasks";
    auto tail = [&](const std::string& id, std::uint64_t limit) {
        return read_task_log_tail(tasks, id, limit);
    };
    test::write_file(tasks / "small" / "output.log", "ten bytes!");
    auto small = tail("small", 65536);
    ASSERT_TRUE(small);
    EXPECT_EQ(small->text, "ten bytes!");
    EXPECT_FALSE(small->truncated);
    std::string big(70000, 'a');
    // The marker every 1000 bytes makes a wrongly placed cut visible. The tail starts at 70000 -
    // 65536 = 4464, so its first 'b' must sit at index 536.
    for (std::size_t i = 0; i < big.size(); i += 1000) big[i] = 'b';
    test::write_file(tasks / "big" / "output.log", big);
    auto cut = tail("big", 65536);
    EXPECT_EQ(cut->text, big.substr(70000 - 65536));
    EXPECT_TRUE(cut->truncated);
    // A limit of 0 is raised to 4096 bytes. The next check asks for more than the file holds and
    // gets all of it.
    EXPECT_EQ(tail("big", 0)->text.size(), 4096u);
    EXPECT_EQ(tail("big", 5000000)->text.size(), 70000u);
    // A file exactly as long as the limit is returned whole, so it must not be flagged as
    // truncated.
    test::write_file(tasks / "exact" / "output.log", std::string(65536, 'x'));
    EXPECT_FALSE(tail("exact", 65536)->truncated);
    test::write_file(tasks / "empty" / "output.log", "");
    EXPECT_EQ(tail("empty", 65536)->text, "");
    // A cut multi-byte character and invalid bytes become U+FFFD.
    test::write_file(tasks / "utf" / "output.log", "\xC3\xA9" + std::string(4094, 'x') + "\xFF");
    // The file is 2 + 4094 + 1 = 4097 bytes, so the cut drops only the first byte of the two-byte
    // character. Each stray byte grows to three when replaced, which makes the text 4100 bytes:
    // the limit applies to bytes read, not to bytes returned.
    EXPECT_EQ(tail("utf", 4096)->text, "\xEF\xBF\xBD" + std::string(4094, 'x') + "\xEF\xBF\xBD");

    EXPECT_EQ(tail("a/b", 65536).error(),
              "Task id may only contain letters, digits, '-', '_' and '.'");
    // Dots are allowed characters, so ".." passes the character rule and needs this separate
    // refusal to keep the path inside the tasks directory.
    EXPECT_EQ(tail("..", 65536).error(), "Task id must not be a relative path");
    EXPECT_EQ(tail("missing", 65536).error().rfind("Task log not found: missing (", 0), 0u);
    // A link is never followed, whatever it points at.
    fs::create_directories(tasks / "linked");
    // The target is a readable log of 70000 bytes, so the refusal can only come from the link
    // itself.
    fs::create_symlink(tasks / "big" / "output.log", tasks / "linked" / "output.log");
    EXPECT_EQ(tail("linked", 65536).error().rfind("Task log not found: linked (", 0), 0u);
}

TEST(WindowRuns, PromptBoundsAndTheParamsSent) {
    EXPECT_TRUE(check_window_prompt(std::string(49152, 'a')));
    EXPECT_EQ(check_window_prompt(std::string(49153, 'a')).error().message,
              "The prompt is 49153 bytes; an agent prompt accepts at most 49152 bytes (48 KiB)");
    // The raw prompt is exactly 49152 bytes and passes the first bound, but the quote escapes to
    // two bytes and brings the JSON form to 49153.
    auto quoted = check_window_prompt(std::string(49151, 'a') + "\"");
    EXPECT_EQ(quoted.error().code, "validation");
    EXPECT_EQ(quoted.error().message,
              "The prompt needs 49153 bytes once JSON-escaped; an agent prompt accepts at most "
              "49152 bytes (48 KiB) after "
              "escaping");
    std::string three;
    // 16385 characters of three bytes each make 49155 bytes, which shows that the bound counts
    // bytes and not characters.
    for (int i = 0; i < 16385; ++i) three += "\xE2\x82\xAC";
    EXPECT_EQ(check_window_prompt(three).error().message.rfind("The prompt is 49155 bytes", 0), 0u);

    AgentRunParams in;
    in.host = "box";
    in.agent = "custom";
    in.prompt = "p";
    in.cwd = "";
    in.timeout_sec = 0;
    // Unset optionals are sent as explicit nulls, while an empty cwd and a zero timeout pass
    // through unchanged instead of being treated as unset.
    EXPECT_EQ(agent_run_params_json(in).dump(),
              "{\"agent\":\"custom\",\"customCommand\":null,\"cwd\":\"\",\"host\":\"box\","
              "\"model\":null,\"prompt\":\"p\","
              "\"sandbox\":null,\"shell\":null,\"timeoutSec\":0}");
}

TEST(WindowRuns, RequestsGoThroughTheBridgeAndItsRefusalsComeBackAsText) {
    test::BridgeEnv env(false);
    fs::path endpoint = agent_endpoint_path(env.data_dir());
    // The bridge has not been started yet, so the call fails while reading the endpoint file,
    // before any request is sent.
    auto none = cancel_task_via_bridge(endpoint, "task-1");
    EXPECT_EQ(none.error().rfind("Could not read agent endpoint " + endpoint.string() + ": ", 0),
              0u);
    env.start();
    AgentRunParams in;
    in.host = "nowhere";
    in.agent = "pi";
    in.prompt = "hello";
    auto run = run_agent_via_bridge(endpoint, agent_run_params_json(in));
    ASSERT_FALSE(run);
    EXPECT_NE(run.error().find("nowhere"), std::string::npos) << run.error();
    // The suffix " (not_found)" is 12 characters long; the error code is appended to the bridge's
    // message.
    EXPECT_EQ(run.error().substr(run.error().size() - 12), " (not_found)") << run.error();
    auto cancel = cancel_task_via_bridge(endpoint, "task-1");
    EXPECT_EQ(cancel.error().rfind("Task not found: task-1 (", 0), 0u) << cancel.error();
    EXPECT_EQ(cancel.error().substr(cancel.error().size() - 12), " (not_found)") << cancel.error();
    // A message that holds its code comes alone.
    auto refused = cancel_task_via_bridge(endpoint, "a/b");
    EXPECT_EQ(refused.error(),
              "Task id may only contain letters, digits, '-', '_' and '.' (validation)");
}

class WindowApprovals : public ::testing::Test {
protected:
    fs::path data() const { return dir_.path(); }
    // Writes the JSON by plain concatenation without escaping, so arguments must already be valid
    // inside a JSON string, and extra must start with a comma. The file name and the id in the
    // body agree.
    void pending(const std::string& id, std::uint64_t created,
                 const std::string& method = "task.run", const std::string& extra = "") {
        test::write_file(pending_approval_path(data(), id),
                         "{\"id\":\"" + id + "\",\"method\":\"" + method +
                             "\",\"createdAt\":" + std::to_string(created) + extra + "}");
    }
    std::vector<std::string> listed_ids() {
        auto l = approvals_list(data());
        EXPECT_TRUE(l);
        std::vector<std::string> ids;
        for (auto& r : *l) ids.push_back(r["id"]);
        return ids;
    }
    test::TempDir dir_;
};

TEST_F(WindowApprovals, ListFiltersAndOrders) {
    EXPECT_EQ(approvals_list(data())->dump(), "[]");
    pending("apr-b", 7);
    pending("apr-a", 7, "ssh.exec", ",\"host\":null,\"command\":\"rm \\u202e x\"");
    pending("apr-c", 3);
    // A method of only spaces drops the entry, which would otherwise sort first with creation time
    // 1.
    pending("apr-blank", 1, "  ");
    pending("apr-other", 1, "task.run");
    // Overwrites the valid entry with a body whose id differs from the file name, which is enough
    // to leave it out.
    test::write_file(pending_approval_path(data(), "apr-other"),
                     "{\"id\":\"apr-x\",\"method\":\"m\",\"createdAt\":1}");
    // The body is well formed and its id matches the name, so the upper-case extension is what
    // excludes it.
    test::write_file(approval_pending_dir(data()) / "apr-up.JSON",
                     "{\"id\":\"apr-up\",\"method\":\"m\",\"createdAt\":1}");
    test::write_file(approval_pending_dir(data()) / "apr-big.json", std::string(65537, ' '));
    // Oldest first, then ascending id on equal times; the task list orders both the other way
    // round.
    EXPECT_EQ(listed_ids(), (std::vector<std::string>{"apr-c", "apr-a", "apr-b"}));
    auto l = approvals_list(data());
    EXPECT_EQ((*l)[1].dump(),
              "{\"id\":\"apr-a\",\"method\":\"ssh.exec\",\"requestId\":null,\"hostId\":null,"
              "\"host\":null,\"command\":"
              "\"rm \xE2\x80\xAE "
              "x\",\"cwd\":null,\"dest\":null,\"ttlSec\":null,\"display\":null,\"createdAt\":7}");
}

TEST_F(WindowApprovals, DecideWritesOneDecisionByTheWindow) {
    pending("apr-one", 1);
    // Spaces around the id are trimmed before the lookup, and a blank reason is stored as null.
    auto d = approvals_decide(data(), "  apr-one ", true, std::string("   "));
    ASSERT_TRUE(d) << d.error().message;
    fs::path file = approval_decision_path(data(), "apr-one");
    // The returned value must match the file byte for byte, so the caller sees exactly what was
    // recorded.
    EXPECT_EQ(d->dump(), test::read_file(file));
    EXPECT_EQ((*d)["reason"], nullptr);
    EXPECT_EQ((*d)["decidedBy"], "ui");
    EXPECT_EQ(test::mode_of(file), 0600u);
    // A second decision replaces the first; no temporary file stays.
    ASSERT_TRUE(approvals_decide(data(), "apr-one", false, std::string(4096, 'r')));
    // The second call succeeds because deciding leaves the pending entry in place. Its reason of
    // 4096 bytes is the longest accepted.
    EXPECT_EQ(parse_decision(test::read_file(file))->allow, false);
    std::size_t files = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(approval_decisions_dir(data()))) ++files;
    EXPECT_EQ(files, 1u);

    struct Case {
        std::string id;
        std::optional<std::string> reason;
        std::string code;
        std::string message;
    };
    // The last case passes the 4096-byte check, but each control character escapes to six bytes,
    // about 24 KiB in all, so a second bound on the encoded decision refuses it. Its message is
    // matched only as a prefix.
    const std::vector<Case> cases = {
        {"one", std::nullopt, "validation",
         "Invalid approval id (expected the apr-\u2026 file name)"},
        {"apr-", std::nullopt, "validation",
         "Invalid approval id (expected the apr-\u2026 file name)"},
        {"apr-gone", std::nullopt, "not_found", "Approval apr-gone is no longer pending"},
        {"apr-one", std::string(4097, 'r'), "validation",
         "Approval reason is longer than 4096 bytes"},
        {"apr-one", std::string(4096, '\x01'), "validation",
         "Approval reason is too long to record (the decision would be "},
    };
    for (const auto& c : cases) {
        // Each refused call asks to allow, while the stored decision denies, so a write that
        // slipped through would flip the value checked at the end.
        auto r = approvals_decide(data(), c.id, true, c.reason);
        ASSERT_FALSE(r) << c.id;
        EXPECT_EQ(r.error().code, c.code) << c.id;
        EXPECT_EQ(r.error().message.substr(0, c.message.size()), c.message) << c.id;
    }
    EXPECT_EQ(parse_decision(test::read_file(file))->allow, false) << "refusals change nothing";
}

}  // namespace
