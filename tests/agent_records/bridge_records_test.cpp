/*
 * Pins the text of the bridge's JSON lines in both directions, along with the exact wording of the
 * errors for lines that are refused. Events are written and read back inside an envelope with an
 * id; requests are read in two stages, first the request with its raw params, then the params by
 * the reader for that method. Tables of cases drive most tests, with the input and its error or
 * result side by side. Reading is strict about known fields and lenient about unknown keys, and
 * the messages name the field, type or number at fault.
 */
#include "agent_records/bridge_records.hpp"

#include <gtest/gtest.h>

namespace nrv::agent {
namespace {

// Each event is checked as text and then read back to an equal envelope, so a change to the writer
// alone or the reader alone shows up here.
TEST(BridgeRecords, EventLinesInWriterOrder) {
    TaskRecord t;
    t.id = "task-1-1";
    t.host_id = "h";
    t.host = "web";
    t.command = "ls";
    t.status = "running";
    t.started_at = 7;
    t.stdout_path = "o";
    t.stderr_path = "e";
    t.log_path = "l";
    // An unset exit code or signal is written as null, not left out. Keys inside result data come
    // out sorted, so "b" precedes "pong" although it was given second. The task's expected text
    // comes from task_record_json, so this case pins the wrapper around the record and not the
    // record's own layout.
    struct Case {
        std::string id;
        BridgeEvent event;
        std::string line;
    } cases[] = {
        {"", HelloEvent{1, "norvane", "tcp"},
         R"({"id":"","event":"hello","protocol":1,"app":"norvane","transport":"tcp"})"},
        {"nrv-1", StdoutEvent{"aGk="}, R"({"id":"nrv-1","event":"stdout","data":"aGk="})"},
        {"nrv-1", StderrEvent{"eA=="}, R"({"id":"nrv-1","event":"stderr","data":"eA=="})"},
        {"nrv-2", ResultEvent{nlohmann::json{{"pong", true}, {"b", 1}}},
         R"({"id":"nrv-2","event":"result","data":{"b":1,"pong":true}})"},
        {"nrv-3", ExitEvent{},
         R"({"id":"nrv-3","event":"exit","code":null,"signal":null,"timedOut":false,"cancelled":false})"},
        {"nrv-3", ExitEvent{-1, "KILL", true, true},
         R"({"id":"nrv-3","event":"exit","code":-1,"signal":"KILL","timedOut":true,"cancelled":true})"},
        {"nrv-4", ErrorEvent{"validation", "bad\n"},
         R"({"id":"nrv-4","event":"error","code":"validation","message":"bad\n"})"},
        {"nrv-5", NoticeEvent{"wait"}, R"({"id":"nrv-5","event":"notice","message":"wait"})"},
        {"nrv-6", ClosedEvent{"ttl"}, R"({"id":"nrv-6","event":"closed","reason":"ttl"})"},
        {"nrv-7", TaskEvent{t},
         R"({"id":"nrv-7","event":"task","task":)" + task_record_json(t) + "}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(envelope_json(c.id, c.event), c.line);
        auto back = deserialize_envelope(c.line);
        ASSERT_TRUE(back) << c.line << " -> " << back.error();
        EXPECT_EQ(*back, (Envelope{c.id, c.event})) << c.line;
    }
}

// The byte 0xff cannot occur in UTF-8 and is written as U+FFFD, the bytes ef bf bd. The original
// byte is lost, so such a message would not read back equal.
TEST(BridgeRecords, TextThatIsNotUtf8IsWrittenLossily) {
    EXPECT_EQ(envelope_json("", NoticeEvent{"a\xff"}),
              "{\"id\":\"\",\"event\":\"notice\",\"message\":\"a\xef\xbf\xbd\"}");
}

TEST(BridgeRecords, EnvelopeReadingRules) {
    // The full list of tags is part of the error text, in this order. A new event changes this
    // string too.
    const std::string tags =
        "expected one of `hello`, `stdout`, `stderr`, `result`, `task`, `exit`, `error`, "
        "`notice`, `closed`";
    // A missing id reads as empty, but a null id is refused. In an exit event, code, signal and
    // cancelled may be absent, while timedOut is required. The code must fit 32 signed bits:
    // 2147483648 is one too many, and -2147483648 just fits. When several fields are missing, the
    // first in record order is named, so an error event without both reports `code`, not
    // `message`.
    struct Case {
        std::string line;
        std::string error;  // prefix; empty: reads
        // Compared only when the line should read; left unset, the case checks success alone.
        std::optional<Envelope> expect = std::nullopt;
    } cases[] = {
        {R"({"event":"exit","timedOut":false})", "", Envelope{"", ExitEvent{}}},
        {R"({"id":"a","event":"exit","code":0,"signal":null,"cancelled":true})",
         "missing field `timedOut`"},
        {R"({"event":"exit","code":null,"timedOut":true})", "",
         Envelope{"", ExitEvent{std::nullopt, std::nullopt, true, false}}},
        {R"({"event":"exit","code":2147483648,"timedOut":true})",
         "invalid value: integer `2147483648`, expected i32"},
        {R"({"event":"exit","code":-2147483648,"timedOut":true})", "",
         Envelope{"", ExitEvent{-2147483647 - 1, std::nullopt, true, false}}},
        {R"({"event":"exit","code":1.0,"timedOut":true})", "invalid type: floating point `1.0`"},
        {R"({"id":null,"event":"notice","message":"m"})", "invalid type: null, expected a string"},
        {R"({"id":"","event":"notice","message":"m","code":"x"})", "",
         Envelope{"", NoticeEvent{"m"}}},
        {R"({"event":"Hello","protocol":1,"app":"a","transport":"t"})",
         "unknown variant `Hello`, " + tags},
        {R"({"event":"Stdout","data":"x"})", "unknown variant `Stdout`, " + tags},
        {R"({"event":"notice","event":"notice","message":"m"})", "duplicate field `event`"},
        {R"({"id":"a","id":"b","event":"notice","message":"m"})", "duplicate field `id`"},
        {R"({"id":"a","message":"m"})", "missing field `event`"},
        {R"({"event":"stdout","data":5})", "invalid type: integer `5`, expected a string"},
        {R"({"event":"stdout","data":"x","seq":1,"hostId":"h"})", "",
         Envelope{"", StdoutEvent{"x"}}},
        {R"({"event":"stdout","data":"x","data":"y"})", "duplicate field `data`"},
        {R"({"event":"result","data":null})", "", Envelope{"", ResultEvent{nullptr}}},
        {R"({"event":"result"})", "missing field `data`"},
        {R"({"event":"error","code":"c"})", "missing field `message`"},
        {R"({"event":"error"})", "missing field `code`"},
        {R"({"event":"hello","protocol":4294967296,"app":"a","transport":"t"})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"event":"task","task":{"id":"t","host_id":"h"}})", "missing field `hostId`"},
        {R"({"event":"task","task":"x"})",
         "invalid type: string \"x\", expected struct TaskRecord"},
        {R"(["hello"])", "invalid type: sequence, expected struct Envelope"},
        {R"("hello")", "invalid type: string \"hello\", expected struct Envelope"},
        // The record's own faults come before trailing text; a syntax error inside the value
        // comes first of all.
        {R"({"event":"Hello"} x)", "unknown variant `Hello`"},
        {R"({"event":"notice","message":"m"} x)", "trailing characters at line 1 column 34"},
        {R"({"event":"notice","message":"m"}  )", "", Envelope{"", NoticeEvent{"m"}}},
        {R"({"event":"notice","message":)", "EOF while parsing a value"},
    };
    for (const auto& c : cases) {
        // Trailing text is reported at its first character that is not a space: the notice with
        // message "m" takes 32 columns, a space is 33, so "x" is column 34.
        auto r = deserialize_envelope(c.line);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.line << " -> " << r.error();
            if (c.expect) {
                EXPECT_EQ(*r, *c.expect) << c.line;
            }
        } else {
            ASSERT_FALSE(r) << c.line;
            EXPECT_TRUE(r.error().starts_with(c.error)) << c.line << " -> " << r.error();
        }
    }
}

TEST(BridgeRecords, DeepNestingIsRefused) {
    // The line's own object is the first level: 127 levels are read, 128 are refused.
    auto nested = [](std::size_t levels) {
        // The object counts as one level, so a depth of 127 needs 126 brackets and a depth of 128
        // needs 127.
        return R"({"event":"result","data":)" + std::string(levels - 1, '[') +
               std::string(levels - 1, ']') + "}";
    };
    auto deepest = deserialize_envelope(nested(127));
    ASSERT_TRUE(deepest) << deepest.error();
    // Reading stops at the first bracket that goes too deep, so 128 and 200 levels give the same
    // column. The text before the brackets has 25 characters and the 127th bracket is the one
    // refused: 25 + 127 = 152.
    for (std::size_t levels : {128, 200}) {
        auto r = deserialize_envelope(nested(levels));
        ASSERT_FALSE(r) << levels;
        EXPECT_EQ(r.error(),
                  "recursion limit exceeded at line 1 column " +
                      std::to_string(std::string(R"({"event":"result","data":)").size() + 127))
            << levels;
    }
}

TEST(BridgeRecords, Requests) {
    // The unknown key `extra` is ignored, and params that are not given appear as a JSON null.
    auto ok = read_request(R"({"id":"nrv-1","method":"ping","token":"t","extra":[1]})");
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->id, "nrv-1");
    EXPECT_EQ(ok->method, "ping");
    EXPECT_EQ(ok->params.kind, core::json::Kind::null);
    EXPECT_EQ(ok->token, "t");

    // Only the method is required: a missing id or token reads as empty text.
    auto bare = read_request(R"({"method":"ssh.exec"})");
    ASSERT_TRUE(bare) << bare.error();
    EXPECT_EQ(bare->id, "");
    EXPECT_EQ(bare->token, "");
    // Missing params pass the first stage and are refused only by the reader for the method, which
    // sees null where it needs a record. The method's name is then added by
    // invalid_params_message.
    auto p = read_exec_params(bare->params);
    ASSERT_FALSE(p);
    EXPECT_EQ(invalid_params_message("ssh.exec", p.error()),
              "Invalid parameters for ssh.exec: invalid type: null, expected struct ExecParams");

    // Leaving out the token is allowed, but giving it as null is not. The line must hold one
    // object and nothing after it, so even an empty second object is refused.
    struct Case {
        std::string line;
        std::string error;
    } refused[] = {
        {R"({"id":"a","token":"t"})", "missing field `method`"},
        {R"({"method":"ping","method":"ping"})", "duplicate field `method`"},
        {R"({"method":"ping","token":null})", "invalid type: null, expected a string"},
        {R"({"method":"ping","id":5})", "invalid type: integer `5`, expected a string"},
        {R"({"method":null})", "invalid type: null, expected a string"},
        {"5", "invalid type: integer `5`, expected struct Request"},
        {"null", "invalid type: null, expected struct Request"},
        {R"({"method":"ping"}{})", "trailing characters"},
    };
    for (const auto& c : refused) {
        auto r = read_request(c.line);
        ASSERT_FALSE(r) << c.line;
        EXPECT_TRUE(r.error().starts_with(c.error)) << c.line << " -> " << r.error();
    }
}

TEST(BridgeRecords, RequestLineKeysInOrderParamsAscending) {
    // Given in an order that is not sorted, so the expected text shows that params are written by
    // ascending key, as nlohmann::json keeps its objects.
    nlohmann::json params = {{"timeoutSec", 5}, {"host", "web"}, {"command", "ls"}};
    EXPECT_EQ(
        request_json("nrv-1", "ssh.exec", params, "tok"),
        R"({"id":"nrv-1","method":"ssh.exec","params":{"command":"ls","host":"web","timeoutSec":5},"token":"tok"})");
}

TEST(BridgeRecords, ParameterRecords) {
    // Wraps the text in a whole request, so the readers get params in the form that read_request
    // hands on. A wrapper that fails to read is recorded as a test failure and yields an empty
    // value.
    auto params = [](std::string_view line) {
        auto r = read_request(std::string(R"({"method":"m","params":)") + std::string(line) + "}");
        EXPECT_TRUE(r) << line;
        return r ? r->params : core::json::Value{};
    };
    auto run = read_task_run_params(params(R"({"host":"h","command":"c","timeoutSec":null})"));
    ASSERT_TRUE(run) << run.error();
    // For an optional parameter, null and absence mean the same: timeoutSec was null and cwd was
    // not given, and both end up unset.
    EXPECT_FALSE(run->timeout_sec);
    EXPECT_FALSE(run->cwd);

    // A field repeated inside params is refused, never taken with one of its values; a key the
    // record does not have may repeat.
    auto dup = read_exec_params(params(R"({"host":"a","host":"b","command":"c"})"));
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error(), "duplicate field `host`");
    // The value of an unknown key is skipped whole, so the repeated `y` inside it causes no error
    // either.
    auto extra = read_exec_params(params(R"({"host":"a","x":1,"x":{"y":1,"y":2},"command":"c"})"));
    ASSERT_TRUE(extra) << extra.error();
    EXPECT_EQ(extra->host, "a");

    auto logs = read_task_logs_params(params(R"({"id":"task-1"})"));
    ASSERT_TRUE(logs);
    // A missing `follow` reads as false.
    EXPECT_FALSE(logs->follow);

    auto agent = read_agent_run_params(
        params(R"({"host":"h","agent":"pi","prompt":"p","model":null,"sandbox":"read-only"})"));
    ASSERT_TRUE(agent) << agent.error();
    EXPECT_EQ(agent->sandbox, "read-only");
    EXPECT_FALSE(agent->model);

    // Parameters may also come as an array, taken by position: host, destination, lifetime. An
    // envelope written as an array is refused.
    auto net = read_net_open_params(params(R"(["h","db:5432",60])"));
    ASSERT_TRUE(net) << net.error();
    EXPECT_EQ(net->dest, "db:5432");
    EXPECT_EQ(net->ttl_sec, 60u);

    // A number of the right type but out of range is an invalid value, as with -5 for an unsigned
    // field. A fraction such as 1.5 is an invalid type.
    struct Case {
        std::string which;
        std::string params;
        std::string error;
    } refused[] = {
        {"run", R"({"host":"h","command":"c","timeoutSec":-5})",
         "invalid value: integer `-5`, expected u64"},
        {"run", R"({"host":"h","command":"c","timeoutSec":1.5})",
         "invalid type: floating point `1.5`, expected u64"},
        {"run", R"({"host":"h"})", "missing field `command`"},
        {"logs", R"({"id":"t","follow":"yes"})",
         "invalid type: string \"yes\", expected a boolean"},
        {"id", R"({"id":5})", "invalid type: integer `5`, expected a string"},
        {"id", R"("task-1")", "invalid type: string \"task-1\", expected struct TaskIdParams"},
        {"agent", R"({"host":"h","agent":"pi"})", "missing field `prompt`"},
        {"exec", R"({"command":"c","host":null})", "invalid type: null, expected a string"},
    };
    for (const auto& c : refused) {
        auto v = params(c.params);
        // Stays empty if `which` matches no reader, and then the comparison fails, since each case
        // expects some text.
        std::string error;
        if (c.which == "run") error = read_task_run_params(v).error();
        if (c.which == "logs") error = read_task_logs_params(v).error();
        if (c.which == "id") error = read_task_id_params(v).error();
        if (c.which == "agent") error = read_agent_run_params(v).error();
        if (c.which == "exec") error = read_exec_params(v).error();
        // Parameter errors carry no position: the server wraps them in its own message.
        EXPECT_EQ(error, c.error) << c.params;
    }
}

// The debug text uses the record's own field names and None for unset values, unlike the JSON,
// which writes timedOut and null.
TEST(BridgeRecords, DebugText) {
    EXPECT_EQ(event_debug_text(ExitEvent{0, std::nullopt, false, true}),
              "Exit { code: 0, signal: None, timed_out: false, cancelled: true }");
    EXPECT_EQ(event_debug_text(HelloEvent{2, "norvane", "tcp"}),
              "Hello { protocol: 2, app: \"norvane\", transport: \"tcp\" }");
    TaskRecord t;
    t.id = "x";
    std::string task = event_debug_text(TaskEvent{t});
    // Only the start and one unset field are checked, so the fields between them can change
    // without touching this test.
    EXPECT_TRUE(task.starts_with("Task { task: TaskRecord { id: \"x\", host_id: \"\"")) << task;
    EXPECT_NE(task.find("retry_of: None"), std::string::npos);
}

}  // namespace
}  // namespace nrv::agent
