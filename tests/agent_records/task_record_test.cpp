/*
 * Pins the JSON form of a TaskRecord, as task_record_json and task_record_pretty_json write it and
 * parse_task_record reads it, together with the list order and the rules for task ids.
 * running_record supplies one fixed record, and with makes variants of its JSON by swapping a
 * fragment. Written output is compared as literal text, so a change in key order, nulls or escapes
 * fails here even when the record still reads back.
 */
#include "agent_records/task_record.hpp"

#include <gtest/gtest.h>

namespace nrv::agent {
namespace {

// The options a run may carry stay unset, which lets the first test show how the writer treats
// absent values. The command holds quotes and a line feed so that plain escapes are covered as
// well.
TaskRecord running_record() {
    TaskRecord r;
    r.id = "task-5-1";
    r.host_id = "conn-1";
    r.host = "web";
    r.command = "echo \"hi\"\n";
    r.status = "running";
    r.started_at = 1700000000000;
    r.stdout_path = "/d/tasks/task-5-1/stdout.log";
    r.stderr_path = "/d/tasks/task-5-1/stderr.log";
    r.log_path = "/d/tasks/task-5-1/output.log";
    return r;
}

// Unset fields come in two kinds. cwd, exitCode, signal, finishedAt and error are written as null,
// while agent, shell, timeoutSec, model, sandbox, customCommand and retryOf are left out
// altogether.
TEST(TaskRecord, RunningRecordLeavesOutTheRunOptionsButWritesNulls) {
    EXPECT_EQ(
        task_record_json(running_record()),
        R"({"id":"task-5-1","hostId":"conn-1","host":"web","command":"echo \"hi\"\n",)"
        R"("cwd":null,"status":"running","exitCode":null,"signal":null,)"
        R"("startedAt":1700000000000,"finishedAt":null,)"
        R"("stdoutPath":"/d/tasks/task-5-1/stdout.log","stderrPath":"/d/tasks/task-5-1/stderr.log",)"
        R"("logPath":"/d/tasks/task-5-1/output.log","error":null})");
}

TEST(TaskRecord, EveryFieldInWriterOrderAndEscapes) {
    TaskRecord r = running_record();
    r.cwd = "/srv";
    r.agent = "pi";
    r.shell = "posix";
    r.timeout_sec = 30;
    r.model = "m";
    r.sandbox = "read-only";
    r.custom_command = "c";
    r.retry_of = "task-1-1";
    r.status = "failed";
    r.exit_code = -1;
    r.signal = "TERM";
    r.finished_at = 1700000000500;
    // The four bytes are a control character, DEL and one two-byte UTF-8 character. The writer
    // escapes the first and passes the other three through.
    r.error = std::string("\x01\x7f\xc3\xa9", 4);
    std::string j = task_record_json(r);
    // One long fragment is searched for instead of single keys, so the order of the fields from
    // cwd to signal is checked too.
    EXPECT_NE(j.find(R"("cwd":"/srv","agent":"pi","shell":"posix","timeoutSec":30,"model":"m",)"
                     R"("sandbox":"read-only","customCommand":"c","retryOf":"task-1-1",)"
                     R"("status":"failed","exitCode":-1,"signal":"TERM",)"),
              std::string::npos)
        << j;
    // Control characters as \u00xx in lower case, DEL and non-ASCII as they are.
    EXPECT_NE(j.find("\"error\":\"\\u0001\x7f\xc3\xa9\"}"), std::string::npos) << j;
    // Every optional field is set at this point, so equality after reading back shows that none of
    // them is lost or swapped.
    auto back = parse_task_record(j);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, r);
}

TEST(TaskRecord, PrettyFormHasNoLineFeedAfterTheBrace) {
    std::string p = task_record_pretty_json(running_record());
    EXPECT_TRUE(p.starts_with("{\n  \"id\": \"task-5-1\",\n  \"hostId\": \"conn-1\",\n")) << p;
    EXPECT_TRUE(p.ends_with("\n  \"error\": null\n}")) << p;
    auto back = parse_task_record(p);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, running_record());
}

// Replaces the first occurrence of a fragment in the running record's JSON. EXPECT is used because
// ASSERT cannot return from a function that yields a value. If the fragment is absent, the failure
// is reported first and replace then throws std::out_of_range for npos.
std::string with(std::string_view replace, std::string_view by) {
    std::string j = task_record_json(running_record());
    auto at = j.find(replace);
    EXPECT_NE(at, std::string::npos) << replace;
    return j.replace(at, replace.size(), by);
}

// Records are read more leniently than the policy file: an unknown key such as "note" is skipped.
// Types and ranges stay strict: 2147483648 is one more than an i32 holds, and 1.0 is not taken as
// an integer. White space may follow the record, other text may not.
TEST(TaskRecord, ReadingRules) {
    // The array rows give the fields by position, in the writer's order. All 21 elements must be
    // there, including the run options that the object form may leave out, so an array of 4 is
    // refused by its length.
    struct Case {
        std::string text;
        std::string error;  // prefix of the error, empty when the record reads
    } cases[] = {
        {with(R"("status")", R"("timeoutSec":null,"status")"), ""},
        {with(R"("exitCode":null)", R"("exitCode":-1)"), ""},
        {with(R"("exitCode":null)", R"("exitCode":2147483648)"),
         "invalid value: integer `2147483648`, expected i32 at line 1 column"},
        {with(R"("exitCode":null)", R"("exitCode":1.0)"),
         "invalid type: floating point `1.0`, expected i32"},
        {with(R"("startedAt":1700000000000)", R"("startedAt":-5)"),
         "invalid value: integer `-5`, expected u64"},
        {with(R"("startedAt":1700000000000)", R"("startedAt":null)"), "invalid type: null"},
        {with(R"("hostId")", R"("host_id")"), "missing field `hostId` at line 1 column"},
        {with(R"("host":"web")", R"("host":"web","host":"x")"), "duplicate field `host`"},
        {with(R"("status":"running")", R"("status":"cancel_requested")"), ""},
        {with(R"("cwd":null)", R"("cwd":null,"note":{"deep":[1,2]})"), ""},
        {task_record_json(running_record()) + " x", "trailing characters at line 1 column"},
        {task_record_json(running_record()) + " \n\t", ""},
        {R"({"command":"c","status":"s"})", "missing field `id`"},
        {R"("task")", "invalid type: string \"task\", expected struct TaskRecord"},
        {R"(["t","h","web","c",null,null,null,null,null,null,null,null,"running",null,null,)"
         R"(5,null,"o","e","l",null])",
         ""},
        {R"(["t","h","web","c"])", "invalid length 4, expected struct TaskRecord with 21 elements"},
    };
    for (const auto& c : cases) {
        auto r = parse_task_record(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.text << " -> " << r.error();
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_TRUE(r.error().starts_with(c.error)) << c.text << " -> " << r.error();
        }
    }
}

// Reading keeps neither the unknown key nor the difference between a null and an absent
// timeoutSec. Writing the record again therefore gives exactly the text of the unmodified one.
TEST(TaskRecord, NullAndUnknownKeysAreDroppedOnTheNextWrite) {
    auto r = parse_task_record(with(R"("cwd":null)", R"("cwd":null,"note":"x","timeoutSec":null)"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->timeout_sec);
    EXPECT_EQ(task_record_json(*r), task_record_json(running_record()));
}

TEST(TaskRecord, ListsAreNewestFirstThenIdDescendingByBytes) {
    auto make = [](std::string id, std::uint64_t started) {
        TaskRecord r = running_record();
        r.id = std::move(id);
        r.started_at = started;
        return r;
    };
    // With equal start times the ids decide, compared byte by byte and not as numbers. "task-5-2"
    // precedes "task-5-10" because '2' is greater than '1', "task-5-1x" precedes "task-5-10"
    // because 'x' is greater than '0', and "task-5-1" comes last as a prefix of both.
    std::vector<TaskRecord> list = {make("task-5-10", 5), make("task-9-1", 9), make("task-5-2", 5),
                                    make("task-5-1", 5), make("task-5-1x", 5)};
    sort_tasks_newest_first(list);
    std::vector<std::string> ids;
    for (const auto& r : list) ids.push_back(r.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"task-9-1", "task-5-2", "task-5-1x", "task-5-10",
                                             "task-5-1"}));
}

// The rows also fix which rule speaks first. "../x" breaks two rules and is reported for its
// slash, so the character check precedes the one for relative paths. Length is limited to 128, and
// the bytes of a non-ASCII letter are refused.
TEST(TaskRecord, TaskIds) {
    struct Case {
        std::string id;
        std::string error;
    } cases[] = {
        {"task-1-1", ""},
        {"a.b_c-D9", ""},
        {std::string(128, 'a'), ""},
        {std::string(129, 'a'), "Task id must be 1-128 characters"},
        {"", "Task id must be 1-128 characters"},
        {".hidden", "Task id must not be a relative path"},
        {"a..b", "Task id must not be a relative path"},
        {"../x", "Task id may only contain letters, digits, '-', '_' and '.'"},
        {"a/b", "Task id may only contain letters, digits, '-', '_' and '.'"},
        {"a b", "Task id may only contain letters, digits, '-', '_' and '.'"},
        {"t\xc3\xa9", "Task id may only contain letters, digits, '-', '_' and '.'"},
    };
    for (const auto& c : cases) {
        auto r = validate_task_id(c.id);
        // error() may be called only on a failed result. A bad id that is accepted turns into an
        // empty text below and so differs from the expected message.
        if (c.error.empty())
            EXPECT_TRUE(r) << c.id;
        else
            EXPECT_EQ(r ? std::string() : r.error(), c.error) << c.id;
    }
}

}  // namespace
}  // namespace nrv::agent
