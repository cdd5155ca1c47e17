// nrv_mcp's tool calls against the scripted bridge: the request each tool sends, how it reads
// the events that come back, the argument checks that keep a call from the bridge, the output
// captures and their 1 MiB bounds, and the forwards held on their own threads.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/encoding.hpp"
#include "core/unicode.hpp"
#include "fake_bridge.hpp"
#include "fixtures/hidden_characters.hpp"
#include "mcp_session.hpp"

namespace nrv::testing {
namespace {

// Builds the script of one connection: greet with the hello line, read one request line, then send
// the given events in order. With an empty list the connection ends right after the request, which
// is how the cases named "closed" without events get "the app closed the agent connection".
BridgeScript replies(const std::vector<std::string>& lines) {
    // The read step sits between the greeting and the events, so an answer is sent only once the
    // request has come in.
    BridgeScript s = {send_line(hello_line()), read_line()};
    for (const auto& l : lines) s.push_back(send_line(l));
    return s;
}

// The environment that points the child at this bridge. It is read when the child starts, so the
// bridge has to exist before the McpSession does.
std::map<std::string, std::string> at(const FakeBridge& bridge) {
    return {{"NRV_AGENT_ENDPOINT", bridge.data_dir().string()}};
}

// An event for the request id "nrv-1", which run_cases checks to be the id of a fresh program's
// first request. The members are raw JSON without the outer braces and are spliced in unescaped.
// An event under another id is passed over by the program, so a second call in the same session
// could not be answered with this helper.
std::string id_line(const std::string& members) {
    return event_line("nrv-1", members);
}
// Takes the raw bytes; they travel as Base64, so out_line("x") reaches the program as data "eA==".
// Bytes that are no valid UTF-8 can be sent this way too.
std::string out_line(const std::string& bytes) {
    return stdout_line("nrv-1", bytes);
}
std::string err_line(const std::string& bytes) {
    return stderr_line("nrv-1", bytes);
}

// A tools/call request with the fixed id 1, the same id that result_of expects. The arguments are
// pasted in as JSON text, so a caller can send wrong types or numbers such as 1e2 exactly as
// written, but has to quote and escape strings itself.
std::string call_line(const std::string& tool, const std::string& arguments) {
    return R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + tool +
           R"(","arguments":)" + arguments + "}}";
}

// A tool result as the answer line holds it.
std::string result_of(const std::string& text, bool is_error) {
    // dump() turns the text into a quoted JSON string. Where the text is a JSON document itself,
    // its quotes come out escaped, so the answer line holds JSON inside a JSON string. The text
    // must be valid UTF-8, since dump() throws on anything else.
    return tool_answer("1", nlohmann::json(text).dump(), is_error);
}

// A task record with its members in an unsorted order, "id" before "hostId" and "command" after
// "host". The status case depends on that: the program has to give the same record back with
// sorted keys.
const std::string TASK_RECORD =
    R"({"id":"task-1-1","hostId":"h1","host":"web","command":"make","cwd":null,"status":"running",)"
    R"("exitCode":null,"signal":null,"startedAt":1700000000000,"finishedAt":null,)"
    R"("stdoutPath":"/d/tasks/task-1-1/stdout.log","stderrPath":"/d/tasks/task-1-1/stderr.log",)"
    R"("logPath":"/d/tasks/task-1-1/output.log","error":null})";
// Built from TASK_RECORD when the program starts. Strings at namespace scope are initialized in
// the order they stand in the file, so this one has to stay below the record.
const std::string TASK_EVENT = id_line(R"("event":"task","task":)" + TASK_RECORD);
// What the tools that start a task answer once the record has come. Only the id and the status are
// taken from the record; the keys are in sorted order, because answers are compared as text.
const std::string STARTED =
    R"({"note":"started; poll nrv_task_status/nrv_task_logs","status":"running","taskId":"task-1-1"})";
// The plain successful end of a request, for cases where the exit itself is not what is tested.
const std::string EXIT_0 =
    exit_line("nrv-1", R"("code":0,"signal":null,"timedOut":false,"cancelled":false)");

// Puts the braces around members given in sorted key order. The comparison is on text, so an
// expected member in the wrong place fails the case although the JSON would be equal.
std::string exec_result(const std::string& members) {
    return "{" + members + "}";
}

// One tool call and what is expected on each side of the program: arguments go in from the client,
// events come from the bridge, method and params are what the bridge must have received, and text,
// is_error and err are what the client sees. The last two have defaults, so a successful case can
// end at its text, while one that names err has to write out is_error first.
struct Case {
    std::string name;
    std::string tool;
    std::string arguments;
    std::vector<std::string> events;
    std::string method;
    std::string params;  // compact, as sent
    std::string text;    // the tool result's text
    bool is_error = false;
    std::string err = "";  // standard error after the banner
};

// Runs each case with a bridge and a program of its own, so request ids start again at "nrv-1" and
// no state passes from case to case. The answer is checked first, then the program is ended, and
// only then are its standard error and the bridge's record compared. The exec tools are enabled,
// so the gate never answers in place of the tool.
void run_cases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the session, so it is there when the child reads its address and is
        // destroyed after the session.
        FakeBridge bridge({replies(c.events)});
        McpSession mcp({"--allow-exec"}, at(bridge));
        // answer() also sends a ping and collects what comes before the pong, so a second line
        // written for the same call fails the case too.
        EXPECT_EQ(mcp.answer(call_line(c.tool, c.arguments)), result_of(c.text, c.is_error));
        // Standard error is whole only when the program has ended. The exact comparison below then
        // shows that nothing but the banner and the expected notices was printed.
        auto end = mcp.finish();
        EXPECT_EQ(end.status, 0);
        EXPECT_EQ(end.err, "nrv-mcp 0.5.2 on stdio; exec tools enabled\n" + c.err);
        auto lines = bridge.received();
        // Exactly one request may have been sent. The check is fatal because lines[0] is read
        // next.
        ASSERT_EQ(lines.size(), 1u);
        // ordered_json keeps members in the order they arrived. The plain json type would sort
        // them, and the comparison of params would no longer tell how they were sent.
        auto request = nlohmann::ordered_json::parse(lines[0]);
        EXPECT_EQ(request["id"], "nrv-1");
        EXPECT_EQ(request["method"], c.method);
        EXPECT_EQ(request["params"].dump(), c.params);
        // The request has to carry the token the bridge was set up with.
        EXPECT_EQ(request["token"], FAKE_TOKEN);
    }
}

// The simplest exchange: empty params go out, and the first event with the request's own id
// decides the call. A result's data becomes the text, whatever JSON it is, so [] gives "[]" and
// name, id, port come back as id, name, port. An error event gives "message (code)". Another kind
// of event is no answer and is shown with its fields, the data still in Base64.
TEST(McpTools, HostsList) {
    run_cases({
        {"result re-written with sorted keys; arguments never read",
         "nrv_hosts_list",
         R"({"x":1})",
         {id_line(R"("event":"result","data":{"hosts":[{"name":"web","id":"h1","port":22}]})")},
         "hosts.list",
         "{}",
         R"({"hosts":[{"id":"h1","name":"web","port":22}]})"},
        {"error event",
         "nrv_hosts_list",
         "{}",
         {id_line(R"("event":"error","code":"policy_error","message":"bad policy")")},
         "hosts.list",
         "{}",
         "bad policy (policy_error)",
         true},
        {"any other event",
         "nrv_hosts_list",
         "{}",
         {out_line("x")},
         "hosts.list",
         "{}",
         R"(unexpected agent response: Stdout { data: "eA==" })",
         true},
        {"events of other requests are passed over",
         "nrv_hosts_list",
         "{}",
         {event_line("nrv-9", R"("event":"result","data":1)"),
          id_line(R"("event":"result","data":[])")},
         "hosts.list",
         "{}",
         "[]"},
        {"connection closed while waiting",
         "nrv_hosts_list",
         "{}",
         {},
         "hosts.list",
         "{}",
         "the app closed the agent connection",
         true},
    });
}

// Three ways of reading events are covered. The run and retry tools wait for the task record,
// print notices to standard error, skip output and stop at an error or a close. Status and cancel
// take the first event as the answer, so a notice there is a failure. Logs gather standard output
// until the exit, leaving out standard error and notices, and do not look at the exit's code or
// flags.
TEST(McpTools, TaskTools) {
    // Required texts are checked for being blank but sent as given, so " web " keeps its spaces.
    // Optional texts that are blank are sent as null, while timeoutSec 0 is a value and stays 0.
    // In the logs, the single byte FF turns into one U+FFFD, and "eA=" fails on its length because
    // Base64 with padding comes in groups of four.
    run_cases({
        {"run: absent options sent as null; notices on stderr; output before the record dropped",
         "nrv_task_run",
         R"({"host":"web","command":"make"})",
         {id_line(R"("event":"notice","message":"waiting for approval apr-1-1")"), out_line("x"),
          TASK_EVENT, out_line("never read")},
         "task.run",
         R"({"command":"make","cwd":null,"host":"web","shell":null,"timeoutSec":null})",
         STARTED,
         false,
         "nrv-mcp: waiting for approval apr-1-1\n"},
        {"run: texts untrimmed, timeout 0",
         "nrv_task_run",
         R"({"host":" web ","command":" make ","cwd":" /srv ","shell":"cmd","timeoutSec":0})",
         {TASK_EVENT},
         "task.run",
         R"({"command":" make ","cwd":" /srv ","host":" web ","shell":"cmd","timeoutSec":0})",
         STARTED},
        {"run: blank options count as absent",
         "nrv_task_run",
         R"({"host":"web","command":"make","cwd":"","shell":"  ","timeoutSec":null})",
         {TASK_EVENT},
         "task.run",
         R"({"command":"make","cwd":null,"host":"web","shell":null,"timeoutSec":null})",
         STARTED},
        {"run: refused",
         "nrv_task_run",
         R"({"host":"web","command":"rm"})",
         {id_line(
             R"("event":"error","code":"policy_denied","message":"Approval apr-1 denied task.run on web; nothing was run")")},
         "task.run",
         R"({"command":"rm","cwd":null,"host":"web","shell":null,"timeoutSec":null})",
         "Approval apr-1 denied task.run on web; nothing was run (policy_denied)",
         true},
        {"run: closed before the record",
         "nrv_task_run",
         R"({"host":"web","command":"make"})",
         {id_line(R"("event":"closed","reason":"client-request")")},
         "task.run",
         R"({"command":"make","cwd":null,"host":"web","shell":null,"timeoutSec":null})",
         "the agent closed the request (client-request)",
         true},
        {"agent run: a blank custom command counts as absent for pi",
         "nrv_agent_run",
         R"({"host":"web","agent":"pi","prompt":"hi","customCommand":"  "})",
         {TASK_EVENT},
         "agent.run",
         R"({"agent":"pi","customCommand":null,"cwd":null,"host":"web","model":null,"prompt":"hi","sandbox":null,"shell":null,"timeoutSec":null})",
         STARTED},
        {"agent run: every option",
         "nrv_agent_run",
         R"({"host":"web","agent":"custom","prompt":" p\n","customCommand":"cat \"$NRV_AGENT_PROMPT_FILE\"","cwd":"/w","model":"m","sandbox":"read-only","shell":"posix","timeoutSec":60})",
         {TASK_EVENT},
         "agent.run",
         R"({"agent":"custom","customCommand":"cat \"$NRV_AGENT_PROMPT_FILE\"","cwd":"/w","host":"web","model":"m","prompt":" p\n","sandbox":"read-only","shell":"posix","timeoutSec":60})",
         STARTED},
        {"retry",
         "nrv_task_retry",
         R"({"taskId":"task-1-1"})",
         {TASK_EVENT},
         "task.retry",
         R"({"id":"task-1-1"})",
         STARTED},
        {"retry refused",
         "nrv_task_retry",
         R"({"taskId":"task-1-1"})",
         {id_line(
             R"("event":"error","code":"task_not_retryable","message":"Task task-1-1 ended as succeeded")")},
         "task.retry",
         R"({"id":"task-1-1"})",
         "Task task-1-1 ended as succeeded (task_not_retryable)",
         true},
        {"status: the record with sorted keys",
         "nrv_task_status",
         R"({"taskId":"task-1-1"})",
         {id_line(R"("event":"result","data":)" + TASK_RECORD)},
         "task.status",
         R"({"id":"task-1-1"})",
         nlohmann::json::parse(TASK_RECORD).dump()},
        {"status: unknown id",
         "nrv_task_status",
         R"({"taskId":"task-9"})",
         {id_line(R"("event":"error","code":"not_found","message":"No task task-9")")},
         "task.status",
         R"({"id":"task-9"})",
         "No task task-9 (not_found)",
         true},
        {"status: a notice is an unexpected answer",
         "nrv_task_status",
         R"({"taskId":"task-9"})",
         {id_line(R"("event":"notice","message":"hm")")},
         "task.status",
         R"({"id":"task-9"})",
         R"(unexpected agent response: Notice { message: "hm" })",
         true},
        {"cancel",
         "nrv_task_cancel",
         R"({"taskId":"task-1-2"})",
         {id_line(R"("event":"result","data":{"status":"cancel_requested","id":"task-1-2"})")},
         "task.cancel",
         R"({"id":"task-1-2"})",
         R"({"id":"task-1-2","status":"cancel_requested"})"},
        {"cancel of a finished task",
         "nrv_task_cancel",
         R"({"taskId":"task-1-2"})",
         {id_line(
             R"("event":"error","code":"task_not_running","message":"Task task-1-2 is not running in this agent bridge; only an actively running task can be cancelled")")},
         "task.cancel",
         R"({"id":"task-1-2"})",
         "Task task-1-2 is not running in this agent bridge; only an actively running task can be "
         "cancelled (task_not_running)",
         true},
        {"logs: stdout only, lossy UTF-8, the exit's members not read",
         "nrv_task_logs",
         R"({"taskId":"task-1-1"})",
         {out_line("a\n"), err_line("never"), id_line(R"("event":"notice","message":"n")"),
          out_line(""), out_line("b\xff\n"),
          exit_line("nrv-1", R"("code":1,"signal":null,"timedOut":true,"cancelled":true)")},
         "task.logs",
         R"({"id":"task-1-1"})",
         "a\nb\xEF\xBF\xBD\n"},
        {"logs: empty",
         "nrv_task_logs",
         R"({"taskId":"task-1-1"})",
         {EXIT_0},
         "task.logs",
         R"({"id":"task-1-1"})",
         ""},
        {"logs: invalid base64",
         "nrv_task_logs",
         R"({"taskId":"task-1-1"})",
         {out_line("kept?"), id_line(R"("event":"stdout","data":"eA=")"), EXIT_0},
         "task.logs",
         R"({"id":"task-1-1"})",
         "the agent sent invalid base64 output: invalid Base64 length",
         true},
        {"logs: error",
         "nrv_task_logs",
         R"({"taskId":"task-1-1"})",
         {out_line("a"), id_line(R"("event":"error","code":"not_found","message":"gone")")},
         "task.logs",
         R"({"id":"task-1-1"})",
         "gone (not_found)",
         true},
    });
}

// An exit event gives a normal result whatever it says: code 3, a signal or a timeout all leave
// isError false, and the client reads the details from the members. An error event also returns
// the captured output, but with isError true and "code" and "error" added. A close or invalid
// Base64 gives only a plain text, and the output received before it is lost.
TEST(McpTools, ExecTool) {
    // The members of an empty capture. In sorted order they fall between "signal" and "timedOut",
    // so the cases below can join them in the middle of a result.
    const std::string no_output =
        R"("stderr":"","stderrTruncated":false,"stdout":"","stdoutTruncated":false)";
    // In the first case the chunks "o1 " and "o2" are joined to "o1 o2" although other events come
    // between them, and the exit's cancelled flag, true there, has no member in the result.
    run_cases({
        {"output of both streams, non-zero code; result, hello and task ignored",
         "nrv_ssh_exec",
         R"({"host":"web","command":"ls"})",
         {out_line("o1 "), err_line("e"), id_line(R"("event":"result","data":1)"), hello_line(),
          TASK_EVENT, out_line("o2"),
          exit_line("nrv-1", R"("code":3,"signal":null,"timedOut":false,"cancelled":true)")},
         "ssh.exec",
         R"({"command":"ls","host":"web","timeoutSec":null})",
         exec_result(
             R"("exitCode":3,"signal":null,"stderr":"e","stderrTruncated":false,"stdout":"o1 o2","stdoutTruncated":false,"timedOut":false,"truncated":false)")},
        {"negative code and a signal",
         "nrv_ssh_exec",
         R"({"host":"web","command":"ls","timeoutSec":30})",
         {exit_line("nrv-1", R"("code":-1,"signal":"KILL","timedOut":false,"cancelled":false)")},
         "ssh.exec",
         R"({"command":"ls","host":"web","timeoutSec":30})",
         exec_result(R"("exitCode":-1,"signal":"KILL",)" + no_output +
                     R"(,"timedOut":false,"truncated":false)")},
        {"timed out is still a result",
         "nrv_ssh_exec",
         R"({"host":"web","command":"sleep 9","timeoutSec":0})",
         {id_line(R"("event":"notice","message":"slow")"),
          exit_line("nrv-1", R"("code":null,"signal":null,"timedOut":true,"cancelled":false)")},
         "ssh.exec",
         R"({"command":"sleep 9","host":"web","timeoutSec":0})",
         exec_result(R"("exitCode":null,"signal":null,)" + no_output +
                     R"(,"timedOut":true,"truncated":false)"),
         false,
         "nrv-mcp: slow\n"},
        {"an error keeps the output",
         "nrv_ssh_exec",
         R"({"host":"web","command":"yes"})",
         {out_line("y\ny\n"),
          id_line(R"("event":"error","code":"output_limit","message":"too much")")},
         "ssh.exec",
         R"({"command":"yes","host":"web","timeoutSec":null})",
         exec_result(
             R"("code":"output_limit","error":"too much","exitCode":null,"signal":null,"stderr":"","stderrTruncated":false,"stdout":"y\ny\n","stdoutTruncated":false,"timedOut":false,"truncated":false)"),
         true},
        {"closed",
         "nrv_ssh_exec",
         R"({"host":"web","command":"ls"})",
         {id_line(R"("event":"closed","reason":"tunnel-closed")")},
         "ssh.exec",
         R"({"command":"ls","host":"web","timeoutSec":null})",
         "the agent closed the request (tunnel-closed)",
         true},
        {"invalid base64 drops the output",
         "nrv_ssh_exec",
         R"({"host":"web","command":"ls"})",
         {out_line("x"), id_line(R"("event":"stderr","data":"e$==")")},
         "ssh.exec",
         R"({"command":"ls","host":"web","timeoutSec":null})",
         "the agent sent invalid base64 output: invalid Base64 character",
         true},
    });
}

// A forward is ready when its result event comes; a notice before it is passed over, and an error,
// a close, output or an exit before it fails the call. run_cases does not fit here, because its
// scripts end after the last event and a live forward needs its connection to stay open.
TEST(McpTools, ForwardTool) {
    // Each script holds the connection open after the result, as a live forward does.
    auto held = [](std::vector<std::string> lines) {
        // The added step reads until the program closes its side. The script can therefore finish
        // only if the program lets go of the connection, which is what wait_done() checks below.
        BridgeScript s = replies(lines);
        s.push_back(read_to_end());
        return s;
    };
    // Has no method or standard error to compare, unlike Case. is_error has no default here, and
    // each row states it.
    struct ForwardCase {
        std::string name;
        std::string arguments;
        std::vector<std::string> events;
        std::string params;
        std::string text;
        bool is_error;
    };
    // An absent ttlSec is left out of the params, whereas an absent timeoutSec is sent as null by
    // the run and exec tools. A ttlSec of 0 is sent as 0. The value 7200 is not refused by the
    // program: it goes to the bridge, and the bridge's error is what the client gets.
    for (const auto& c : std::vector<ForwardCase>{
             {"result passed on sorted; no ttlSec when absent",
              R"({"host":"web","dest":"db:5432"})",
              {id_line(R"("event":"notice","message":"opening")"),
               id_line(
                   R"("event":"result","data":{"endpoint":"127.0.0.1:40000","dest":"db:5432"})")},
              R"({"dest":"db:5432","host":"web"})",
              R"({"dest":"db:5432","endpoint":"127.0.0.1:40000"})",
              false},
             {"ttlSec 0 is sent",
              R"({"host":"web","dest":"db:5432","ttlSec":0})",
              {id_line(R"("event":"result","data":{"endpoint":"127.0.0.1:40000"})")},
              R"({"dest":"db:5432","host":"web","ttlSec":0})",
              R"({"endpoint":"127.0.0.1:40000"})",
              false},
             {"refused",
              R"({"host":"web","dest":"db:5432","ttlSec":7200})",
              {id_line(R"("event":"error","code":"ttl_exceeds_max","message":"too long")")},
              R"({"dest":"db:5432","host":"web","ttlSec":7200})",
              "too long (ttl_exceeds_max)",
              true},
             {"closed before ready",
              R"({"host":"web","dest":"db:5432"})",
              {id_line(R"("event":"closed","reason":"ttl")")},
              R"({"dest":"db:5432","host":"web"})",
              "the forward closed before it was ready (ttl)",
              true},
             {"output before the result",
              R"({"host":"web","dest":"db:5432"})",
              {err_line("x")},
              R"({"dest":"db:5432","host":"web"})",
              R"(unexpected agent response: Stderr { data: "eA==" })",
              true},
             {"exit before the result",
              R"({"host":"web","dest":"db:5432"})",
              {EXIT_0},
              R"({"dest":"db:5432","host":"web"})",
              "unexpected agent response: Exit { code: 0, signal: None, timed_out: false, "
              "cancelled: false }",
              true},
         }) {
        SCOPED_TRACE(c.name);
        FakeBridge bridge({held(c.events)});
        McpSession mcp({"--allow-exec"}, at(bridge));
        EXPECT_EQ(mcp.answer(call_line("nrv_net_open", c.arguments)),
                  result_of(c.text, c.is_error));
        // Failed or not, the connection goes once the server ends.
        EXPECT_EQ(mcp.finish().status, 0);
        // This has to come after finish(). With a live forward the program keeps the connection
        // until it exits, so waiting earlier would wait for something that has not been asked for
        // yet.
        EXPECT_TRUE(bridge.wait_done());
        auto lines = bridge.received();
        // Fatal, because the next line reads the first element; the exact count is checked after
        // the params, so a wrong request is still shown when there are too many.
        ASSERT_GE(lines.size(), 1u);
        EXPECT_EQ(nlohmann::ordered_json::parse(lines[0])["params"].dump(), c.params);
        EXPECT_EQ(lines.size(), 1u);
    }
}

// Wrong arguments are answered with the JSON-RPC error -32602, not with a tool result that has
// isError set. One program takes the whole table, which also shows that a refused call does not
// disturb the next one. --allow-exec is needed, since without it the gate would answer for the
// changing tools before their arguments are read.
TEST(McpTools, ArgumentChecksComeBeforeTheBridge) {
    // The bridge has no scripts and is there only to count connections.
    FakeBridge bridge({});
    McpSession mcp({"--allow-exec"}, at(bridge));
    // 48 * 1024 bytes, the largest prompt accepted. The row that uses it adds one "x" and so
    // reports 49153.
    std::string prompt_limit(49152, 'p');
    // 30000 bytes are within the first bound, but each quote takes two bytes once escaped, which
    // makes 60000 and breaks the second. The quotes around the JSON string are not counted, or the
    // message would say 60002.
    std::string quotes(30000, '"');
    // The message is given without the "Invalid params: " that the program puts before it; the
    // comparison below adds it.
    struct Bad {
        std::string tool;
        std::string arguments;
        std::string message;
    };
    for (const auto& b : std::vector<Bad>{
             {"nrv_ssh_exec", R"({"command":"ls"})", "missing required string argument `host`"},
             {"nrv_ssh_exec", R"({"host":null,"command":"ls"})",
              "missing required string argument `host`"},
             {"nrv_ssh_exec", R"({"host":5,"command":"ls"})",
              "missing required string argument `host`"},
             {"nrv_ssh_exec", R"({"host":"   ","command":"ls"})", "`host` must not be empty"},
             {"nrv_ssh_exec", R"({"host":"web","command":"\u2003"})",
              "`command` must not be empty"},
             {"nrv_ssh_exec", R"({"host":"web"})", "missing required string argument `command`"},
             {"nrv_ssh_exec", R"({"host":"web","command":"ls","timeoutSec":-1})",
              "`timeoutSec` must be a non-negative integer"},
             {"nrv_ssh_exec", R"({"host":"web","command":"ls","timeoutSec":1.5})",
              "`timeoutSec` must be a non-negative integer"},
             {"nrv_ssh_exec", R"({"host":"web","command":"ls","timeoutSec":1e2})",
              "`timeoutSec` must be a non-negative integer"},
             {"nrv_ssh_exec", R"({"host":"web","command":"ls","timeoutSec":"30"})",
              "`timeoutSec` must be a non-negative integer"},
             {"nrv_ssh_exec", R"({"host":"web","command":"ls","timeoutSec":true})",
              "`timeoutSec` must be a non-negative integer"},
             {"nrv_ssh_exec", R"({"host":"web","command":"ls","timeoutSec":18446744073709551616})",
              "`timeoutSec` must be a non-negative integer"},
             {"nrv_net_open", R"({"host":"web"})", "missing required string argument `dest`"},
             {"nrv_net_open", R"({"host":"web","dest":"db:1","ttlSec":-0.5})",
              "`ttlSec` must be a non-negative integer"},
             {"nrv_task_run", R"({"host":"web","command":"ls","cwd":7})", "`cwd` must be a string"},
             {"nrv_task_run", R"({"host":"web","command":"ls","shell":"bash"})",
              "`shell` must be posix, cmd or powershell, got `bash`"},
             {"nrv_task_run", R"({"host":"web","command":"ls","shell":" posix"})",
              "`shell` must be posix, cmd or powershell, got ` posix`"},
             {"nrv_task_run", R"({"host":"web","command":"ls","shell":1})",
              "`shell` must be a string"},
             // Read in order: the first failure is reported.
             {"nrv_task_run", R"({"command":"ls","cwd":7})",
              "missing required string argument `host`"},
             {"nrv_agent_run", R"({"host":"web","prompt":"p"})",
              "missing required string argument `agent`"},
             {"nrv_agent_run", R"({"host":"web","agent":3,"prompt":"p"})",
              "missing required string argument `agent`"},
             {"nrv_agent_run", R"({"host":"web","agent":"","prompt":"p"})",
              "`agent` must not be empty"},
             {"nrv_agent_run", R"({"host":"web","agent":"Codex","prompt":"p"})",
              "`agent` must be pi, codex or custom, got `Codex`"},
             {"nrv_agent_run", R"({"host":"web","agent":"pi"})",
              "missing required string argument `prompt`"},
             {"nrv_agent_run", R"({"host":"web","agent":"pi","prompt":")" + prompt_limit + R"(x"})",
              "`prompt` is 49153 bytes; an agent prompt accepts at most 49152 bytes (48 KiB)"},
             {"nrv_agent_run",
              R"({"host":"web","agent":"pi","prompt":)" + nlohmann::json(quotes).dump() + "}",
              "`prompt` needs 60000 bytes once JSON-escaped; an agent prompt accepts at most 49152 "
              "bytes "
              "(remove quotes, backslashes or control characters)"},
             {"nrv_agent_run", R"({"host":"web","agent":"pi","prompt":"p","cwd":[]})",
              "`cwd` must be a string"},
             {"nrv_agent_run", R"({"host":"web","agent":"pi","prompt":"p","model":{}})",
              "`model` must be a string"},
             {"nrv_agent_run", R"({"host":"web","agent":"pi","prompt":"p","sandbox":"none"})",
              "`sandbox` must be read-only or workspace-write, got `none`"},
             {"nrv_agent_run", R"({"host":"web","agent":"pi","prompt":"p","sandbox":false})",
              "`sandbox` must be a string"},
             {"nrv_agent_run", R"({"host":"web","agent":"custom","prompt":"p"})",
              "`customCommand` is required when `agent` is custom"},
             {"nrv_agent_run",
              R"({"host":"web","agent":"custom","prompt":"p","customCommand":" "})",
              "`customCommand` is required when `agent` is custom"},
             {"nrv_agent_run", R"({"host":"web","agent":"codex","prompt":"p","customCommand":"x"})",
              "`customCommand` is only valid when `agent` is custom; pi and codex run their own "
              "command"},
             {"nrv_agent_run", R"({"host":"web","agent":"codex","prompt":"p","customCommand":7})",
              "`customCommand` must be a string"},
             {"nrv_agent_run", R"({"host":"web","agent":"pi","prompt":"p","timeoutSec":"1"})",
              "`timeoutSec` must be a non-negative integer"},
             {"nrv_task_cancel", R"({"taskId":""})", "`taskId` must not be empty"},
             {"nrv_task_retry", R"({"id":"task-1"})", "missing required string argument `taskId`"},
         }) {
        // The trace is cut to 200 characters, because the prompt rows are tens of thousands of
        // bytes long.
        SCOPED_TRACE(b.tool + " " + b.arguments.substr(0, 200));
        // The message goes through dump() for its quoting, and the rest is fixed text, so the
        // order of the error's members is checked too.
        EXPECT_EQ(mcp.answer(call_line(b.tool, b.arguments)),
                  R"({"error":{"code":-32602,"message":)" +
                      nlohmann::json("Invalid params: " + b.message).dump() +
                      R"(},"id":1,"jsonrpc":"2.0"})");
    }
    EXPECT_EQ(mcp.finish().status, 0);
    // Counted after the program has ended, when no late connection can come any more.
    EXPECT_EQ(bridge.connections(), 0u);
}

TEST(McpTools, PromptBoundsAreInclusive) {
    // 49152 ASCII bytes pass both bounds; 16384 three-byte characters are 49152 bytes too.
    for (const std::string& prompt : {std::string(49152, 'p'), [] {
                                          std::string s;
                                          for (int i = 0; i < 16384; ++i) s += "\xE2\x82\xAC";
                                          return s;
                                      }()}) {
        // A new bridge for each prompt, as its one script serves one connection.
        FakeBridge bridge({replies({TASK_EVENT})});
        McpSession mcp({"--allow-exec"}, at(bridge));
        // A list of pairs whose first parts are strings becomes a JSON object. Building it this
        // way leaves the quoting of the prompt to the library.
        nlohmann::json args = {{"host", "web"}, {"agent", "pi"}, {"prompt", prompt}};
        EXPECT_EQ(mcp.answer(call_line("nrv_agent_run", args.dump())), result_of(STARTED, false));
        mcp.finish();
        // Fatal, so that the element read on the next line exists.
        ASSERT_EQ(bridge.received().size(), 1u);
        // Compared after parsing, so it is the value that has to arrive whole, however the request
        // line spells its characters.
        EXPECT_EQ(nlohmann::json::parse(bridge.received()[0])["params"]["prompt"], prompt);
    }
}

// The host is a number on purpose. With the exec tools enabled, nrv_ssh_exec would answer it with
// -32602 for a missing `host`; getting the gate's text instead shows that the gate comes first.
// The refusal is a tool result with isError, so the client receives it as the outcome of the call.
TEST(McpTools, GateRefusesEveryChangingTool) {
    FakeBridge bridge({});
    McpSession mcp({}, at(bridge));
    // The tools that need --allow-exec. Listing hosts, task status and task logs are not among
    // them, and other tests call those without the option. A new tool that changes a remote host
    // belongs in this list.
    for (const char* tool : {"nrv_ssh_exec", "nrv_net_open", "nrv_task_run", "nrv_agent_run",
                             "nrv_task_cancel", "nrv_task_retry"})
        EXPECT_EQ(
            mcp.answer(call_line(tool, R"({"host":5})")),
            result_of(
                std::string("nrv-mcp: `") + tool +
                    "` is disabled because the server was started without --allow-exec. "
                    "Restart nrv-mcp with --allow-exec to run commands that change a remote host.",
                true));
    mcp.finish();
    // A refused call must not even connect.
    EXPECT_EQ(bridge.connections(), 0u);
}

// The arguments are valid here, so each call passes its checks and fails only when the program
// looks for the bridge.
TEST(McpTools, NoBridgeRunning) {
    // An empty directory that lives until the end of the test, as the program looks into it on
    // each call.
    TempDir empty("nrv-mcp-nobridge");
    // NRV_DATA_DIR is set instead of NRV_AGENT_ENDPOINT, so the program has to work out the path
    // of the endpoint file below that directory itself, and the message shows which path it tried.
    McpSession mcp({"--allow-exec"}, {{"NRV_DATA_DIR", empty.path().string()}});
    for (const auto& [tool, args] : std::vector<std::pair<std::string, std::string>>{
             {"nrv_hosts_list", "{}"},
             {"nrv_task_status", R"({"taskId":"t"})"},
             {"nrv_task_logs", R"({"taskId":"t"})"},
             {"nrv_task_run", R"({"host":"h","command":"c"})"},
             {"nrv_ssh_exec", R"({"host":"h","command":"c"})"},
             {"nrv_net_open", R"({"host":"h","dest":"d:1"})"}}) {
        SCOPED_TRACE(tool);
        auto answer = nlohmann::json::parse(mcp.answer(call_line(tool, args)));
        EXPECT_EQ(answer["result"]["isError"], true);
        std::string text = answer["result"]["content"][0]["text"];
        // Only the start is compared; what may follow the first place looked in is left open.
        EXPECT_TRUE(
            text.starts_with("No agent endpoint found. Is Norvane or the nrvd daemon running?\n"
                             "Looked in:\n  " +
                             (empty.path() / "agent" / "endpoint.json").string()))
            << text;
    }
    // Failed forwards gave their slots back.
    for (int i = 0; i < 5; ++i) {
        // The limit is four forwards, and the table above has already failed one. If failures kept
        // their slots, the first three rounds would use up the rest and the fourth would meet the
        // limit; five rounds go past that point.
        auto answer = mcp.answer(call_line("nrv_net_open", R"({"host":"h","dest":"d:1"})"));
        EXPECT_EQ(answer.find("per-process limit"), std::string::npos);
    }
    mcp.finish();
}

// The port of a bridge that died, taken by another user who answers as the bridge would: the
// call never reaches that listener, and its made-up answer never reaches the agent.
TEST(McpTools, AStaleEndpointTakenByAnotherUserGetsNoRequest) {
    // The script holds a believable success, with output and exit code 0. If the program trusted
    // this listener, the call would come back as a normal result, and the checks below would fail
    // on isError as well as on the text.
    FakeBridge bridge({replies({out_line("all is well"),
                                exit_line("nrv-1", R"("code":0,"signal":null,"timedOut":false)")})},
                      other_user());
    McpSession mcp({"--allow-exec"}, at(bridge));
    auto answer = nlohmann::json::parse(mcp.answer(
        call_line("nrv_ssh_exec", R"({"host":"web","command":"cat ~/.ssh/id_ed25519"})")));
    mcp.finish();
    EXPECT_EQ(answer["result"]["isError"], true);
    std::string text = answer["result"]["content"][0]["text"];
    // The refusal names the descriptor file, the address and the uid that owns the listener, so a
    // user can find out which file is out of date and who has the port.
    EXPECT_TRUE(text.starts_with("Agent endpoint " + bridge.descriptor().string() +
                                 " is stale: the listener at " + bridge.address() +
                                 " belongs to uid " + std::to_string(other_user().uid)))
        << text;
    // The request holds the token and the command, so not one line of it may have arrived. front()
    // is evaluated only when the check fails, and then the list is not empty.
    EXPECT_TRUE(bridge.received().empty()) << bridge.received().front();
}

// Bytes whose Base64 chunks fill the capture exactly, or one byte beyond.
std::vector<std::string> chunks_of(std::size_t total, std::size_t chunk, char fill = 'o') {
    std::vector<std::string> lines;
    // The last chunk takes what is left. With a total of 1048575 and chunks of 65535 there are 16
    // full ones, 1048560 bytes, and one of 15. The chunk size must not be 0, or the loop would not
    // end.
    for (std::size_t sent = 0; sent < total; sent += chunk)
        lines.push_back(out_line(std::string(std::min(chunk, total - sent), fill)));
    return lines;
}

// Runs one nrv_ssh_exec call against the given events and returns its captured standard output;
// the flag comes back through the second parameter. The events must end in an exit, because the
// text of a closed connection is not JSON and the second parse would throw.
std::string exec_capture(const std::vector<std::string>& events, bool& truncated) {
    FakeBridge bridge({replies(events)});
    McpSession mcp({"--allow-exec"}, at(bridge));
    auto answer = nlohmann::json::parse(
        mcp.answer(call_line("nrv_ssh_exec", R"({"host":"h","command":"c"})")));
    mcp.finish();
    // The second parse: the tool's text is a JSON document of its own inside the answer line.
    auto result = nlohmann::json::parse(answer["result"]["content"][0]["text"].get<std::string>());
    truncated = result["stdoutTruncated"];
    // The events used here write nothing to standard error, so the overall flag has to be the same
    // as the one for standard output.
    EXPECT_EQ(result["truncated"], truncated);
    EXPECT_EQ(result["stderrTruncated"], false);
    return result["stdout"];
}

TEST(McpTools, CapturesHoldOneMebibyte) {
    const std::size_t MiB = 1048576;
    const std::string exit = EXIT_0;
    // Starts as true, so the first EXPECT_FALSE cannot pass on the starting value.
    bool truncated = true;
    // Exactly full (in chunks that fit exactly): not truncated.
    auto events = chunks_of(MiB, 65536);
    // The 16 chunks of 65536 bytes fill the capture to the last byte. Reaching the cap is not
    // truncation; only a byte that finds no room is.
    events.push_back(exit);
    EXPECT_EQ(exec_capture(events, truncated).size(), MiB);
    EXPECT_FALSE(truncated);
    // One byte more, in a chunk of its own: truncated, and the first MiB kept.
    events = chunks_of(MiB, 65536);
    // The capture is already full, so nothing of this chunk is kept, but it has to set the flag.
    events.push_back(out_line("x"));
    events.push_back(exit);
    EXPECT_EQ(exec_capture(events, truncated), std::string(MiB, 'o'));
    EXPECT_TRUE(truncated);
    // A chunk that crosses the cap is cut there; later chunks, even invalid ones, are dropped.
    events = chunks_of(MiB - 1, 65535);
    // 1048575 bytes are held and one more fits, so "a" is kept and "b" is cut off.
    events.push_back(out_line("ab"));
    // Before the cap, invalid Base64 fails the whole call, as ExecTool shows. After it, the data
    // is not looked at, and the call still gives its result.
    events.push_back(id_line(R"("event":"stdout","data":"not base64")"));
    events.push_back(exit);
    EXPECT_EQ(exec_capture(events, truncated), std::string(MiB - 1, 'o') + "a");
    EXPECT_TRUE(truncated);
    // Cut inside a three-byte character: it ends as one U+FFFD.
    events = chunks_of(MiB - 1, 65535);
    // Only the first of the three bytes, E2, fits. The cap applies to the raw bytes and the
    // conversion to UTF-8 comes afterwards, so the single byte left over grows to the three bytes
    // of U+FFFD and the text ends up two bytes longer than the cap.
    events.push_back(out_line("\xE2\x82\xAC"));
    events.push_back(exit);
    EXPECT_EQ(exec_capture(events, truncated), std::string(MiB - 1, 'o') + "\xEF\xBF\xBD");
    EXPECT_TRUE(truncated);
}

// What may reach a terminal: the bridge's messages in tool errors and on standard error show
// control and direction characters as visible escapes; a result or captured output keeps its
// value for the client but travels with those characters as JSON escapes, so no protocol line
// carries them raw.
TEST(McpTools, BridgeTextsNeverReachATerminalRaw) {
    // ESC ] 0 ; text BEL is the terminal sequence that sets a window title. The raw literal keeps
    // the backslashes, so these are JSON escapes on the wire and become real control characters
    // when the program parses the event.
    const std::string title = R"(\u001b]0;owned\u0007)";
    const std::string shown_title = "\\u{1B}]0;owned\\u{7}";
    // The right-to-left override, which makes a terminal show the text after it in reverse order.
    const std::string rlo = R"(\u202e)";
    // The code of an error is escaped as well as its message, since both end up in the text.
    run_cases({
        {"error text",
         "nrv_hosts_list",
         "{}",
         {id_line(R"("event":"error","code":"c)" + rlo + R"(","message":"denied by )" + title +
                  R"(")")},
         "hosts.list",
         "{}",
         "denied by " + shown_title + " (c\\u{202E})",
         true},
        {"notice on standard error",
         "nrv_task_run",
         R"({"host":"web","command":"make"})",
         {id_line(R"("event":"notice","message":"wait )" + title + rlo + R"(")"), TASK_EVENT},
         "task.run",
         R"({"command":"make","cwd":null,"host":"web","shell":null,"timeoutSec":null})",
         STARTED,
         false,
         "nrv-mcp: wait " + shown_title + "\\u{202E}\n"},
        {"closed reason",
         "nrv_ssh_exec",
         R"({"host":"web","command":"ls"})",
         {id_line(R"("event":"closed","reason":"r)" + title + R"(")")},
         "ssh.exec",
         R"({"command":"ls","host":"web","timeoutSec":null})",
         "the agent closed the request (r" + shown_title + ")",
         true},
    });
    // The answer is compared as written. Once parsed, a raw character and its JSON escape are the
    // same value, and the difference this test is about would be gone.
    struct Raw {
        std::string tool;
        std::vector<std::string> events;
        std::string text_json;  // the text member of the answer as written
    };
    for (const auto& c : std::vector<Raw>{
             {"nrv_hosts_list",
              {id_line(R"("event":"result","data":{"hosts":[{"name":"a)" + rlo + R"(\u0085b"}]})")},
              R"("{\"hosts\":[{\"name\":\"a\\u202e\\u0085b\"}]}")"},
             {"nrv_task_logs",
              {out_line("log\xe2\x80\xae\x1b[1m\xc2\x9b\x7f\n"), EXIT_0},
              R"("log\u202e\u001b[1m\u009b\u007f\n")"},
         }) {
        SCOPED_TRACE(c.tool);
        FakeBridge bridge({replies(c.events)});
        // Neither tool is behind the gate, so the session starts without --allow-exec.
        McpSession mcp({}, at(bridge));
        // The same arguments serve both tools, as nrv_hosts_list does not read its own.
        std::string line = mcp.answer(call_line(c.tool, R"({"taskId":"t"})"));
        EXPECT_EQ(line, tool_answer("1", c.text_json, false));
        mcp.finish();
    }
}

// Every character of the table (controls, every default-ignorable code point, direction
// characters) in a bridge's message shows as a visible escape; in a result it travels only as a
// JSON escape and keeps its value.
TEST(McpTools, EveryHiddenCharacterOfABridgeTextIsShownAsAnEscape) {
    // The table is shared with other code as a fixture, so a character added to it is covered here
    // without a change to this test.
    const auto hidden = testing::hidden_characters();
    std::string all, shown_all;
    // Both strings are built in the same order, which lets one comparison check the whole table
    // and shows that no character is dropped or moved.
    for (char32_t c : hidden) {
        all += utf8_of(c);
        shown_all += visible_escape_of(c);
    }
    // dump() escapes control characters below U+0020, as JSON demands, and by default leaves the
    // others as UTF-8. The bridge's line therefore brings many of them in raw, and the escapes in
    // the program's answer have to be its own work.
    const std::string quoted = nlohmann::json(all).dump();
    // Without the surrounding quotes, so the characters can stand inside a longer string.
    const std::string members = quoted.substr(1, quoted.size() - 2);
    run_cases({
        {"error text",
         "nrv_hosts_list",
         "{}",
         {id_line(R"("event":"error","code":"c","message":"denied )" + members + R"(")")},
         "hosts.list",
         "{}",
         "denied " + shown_all + " (c)",
         true},
        {"notice on standard error",
         "nrv_task_run",
         R"({"host":"web","command":"make"})",
         {id_line(R"("event":"notice","message":"wait )" + members + R"(")"), TASK_EVENT},
         "task.run",
         R"({"command":"make","cwd":null,"host":"web","shell":null,"timeoutSec":null})",
         STARTED,
         false,
         "nrv-mcp: wait " + shown_all + "\n"},
    });
    // The third way out: in a result the name must keep its value, so a visible escape would be
    // wrong and a JSON escape is expected.
    FakeBridge bridge({replies(
        {id_line(R"("event":"result","data":{"hosts":[{"name":")" + members + R"("}]})")})});
    McpSession mcp({}, at(bridge));
    std::string line = mcp.answer(call_line("nrv_hosts_list", "{}"));
    mcp.finish();
    std::set<char32_t> set(hidden.begin(), hidden.end());
    // There is no step in the loop head because next_code_point moves pos forward itself. An empty
    // result ends the test at once, so the loop cannot stay in one place.
    for (std::size_t pos = 0; pos < line.size();) {
        auto cp = core::next_code_point(line, pos);
        ASSERT_TRUE(cp);
        // Fatal at the first hit, and the message prints the visible escape, which keeps the raw
        // character out of the test's own output.
        ASSERT_FALSE(set.contains(*cp)) << visible_escape_of(*cp);
    }
    auto answer = nlohmann::json::parse(line);
    // Parsed twice, once for the answer line and once for the host list inside its text. Together
    // with the loop above this shows both halves of the rule: nothing raw on the line, nothing
    // lost in the value.
    auto text = nlohmann::json::parse(answer["result"]["content"][0]["text"].get<std::string>());
    EXPECT_EQ(text["hosts"][0]["name"], all);
}

// A log tells of its cut in the text itself, having no flag as nrv_ssh_exec does. A log of exactly
// 1 MiB gets no marker.
TEST(McpTools, TaskLogTruncationMarker) {
    const std::size_t MiB = 1048576;
    struct LogCase {
        std::size_t bytes;
        std::string tail;
    };
    for (const auto& c : std::vector<LogCase>{
             {MiB, ""}, {3 * MiB, "\n[nrv-mcp] task log truncated at 1048576 bytes\n"}}) {
        // Chunks of 256 KiB, so 4 of them make the exact log and 12 the one of 3 MiB. The cap
        // falls on a chunk boundary here.
        auto events = chunks_of(c.bytes, 262144, 'l');
        events.push_back(EXIT_0);
        FakeBridge bridge({replies(events)});
        McpSession mcp({}, at(bridge));
        auto answer =
            nlohmann::json::parse(mcp.answer(call_line("nrv_task_logs", R"({"taskId":"t"})")));
        mcp.finish();
        // A truncated log is still a success.
        EXPECT_EQ(answer["result"]["isError"], false);
        // The marker comes on top of the full 1048576 bytes and does not take room from them.
        EXPECT_EQ(answer["result"]["content"][0]["text"], std::string(MiB, 'l') + c.tail);
    }
}

// Four forwards at once; the fifth is refused without a connection; when the bridge ends one,
// its slot comes free; and when the client goes, the held connections close.
TEST(McpTools, AtMostFourForwardsClosedWithTheServer) {
    // Five scripts for four slots: the last one serves the forward that is opened after the first
    // has ended.
    std::vector<BridgeScript> scripts;
    for (int i = 0; i < 5; ++i) {
        // Each script reports its own port, 41000 to 41004, so an answer tells which connection it
        // came from.
        std::string endpoint = "127.0.0.1:" + std::to_string(41000 + i);
        BridgeScript s =
            replies({id_line(R"("event":"result","data":{"endpoint":")" + endpoint + R"("})")});
        // The first forward is ended by the bridge (its TTL) when the test says so.
        if (i == 0) {
            // The script stops here until open_gate("ttl"). Without the gate the first forward
            // could end early, and the check that the fifth is refused would depend on timing.
            s.push_back(wait_gate("ttl"));
            s.push_back(send_line(id_line(R"("event":"closed","reason":"ttl")")));
        }
        // Holds the connection until the program closes it, for the first forward too, after its
        // closed event.
        s.push_back(read_to_end());
        scripts.push_back(std::move(s));
    }
    // The scripts have to run side by side. Served one after another, the first would hold its
    // connection and the second forward would never be answered.
    FakeBridge bridge(std::move(scripts), Serving::concurrently);
    McpSession mcp({"--allow-exec"}, at(bridge));
    const std::string open = call_line("nrv_net_open", R"({"host":"web","dest":"db:5432"})");
    // Each call waits for its answer before the next is sent, so connections are made in a known
    // order and the ports can be expected in sequence.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(
            mcp.answer(open),
            result_of(R"({"endpoint":"127.0.0.1:)" + std::to_string(41000 + i) + R"("})", false));
    // Kept in a variable because it is used twice, as the expected refusal and as the condition
    // for trying again below.
    const std::string limit = result_of(
        "nrv-mcp already holds 4 port forwards (the per-process limit); use an existing endpoint, "
        "wait for a TTL to expire, or restart nrv-mcp",
        true);
    EXPECT_EQ(mcp.answer(open), limit);
    // Still four, so the slot is checked before a connection is made.
    EXPECT_EQ(bridge.connections(), 4u);
    // The server keeps answering while the forwards are held.
    EXPECT_EQ(mcp.answer(R"({"jsonrpc":"2.0","id":99,"method":"ping"})"),
              R"({"id":99,"jsonrpc":"2.0","result":{}})");

    // Lets the first script send its closed event.
    bridge.open_gate("ttl");
    // The keeper sees the end and gives its slot back; until then the limit still holds.
    std::string fifth;
    // A generous bound that is reached only when the slot does not come free; the loop normally
    // ends much sooner.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Tries until the answer is something other than the limit. The comma expression sleeps 20 ms
    // and yields true, and as the last operand it runs only when another round follows. Refused
    // tries make no connection, so they do not use up the fifth script. If time runs out, fifth
    // still holds the limit text and the next check fails.
    do {
        fifth = mcp.answer(open);
    } while (fifth == limit && std::chrono::steady_clock::now() < deadline &&
             (std::this_thread::sleep_for(std::chrono::milliseconds(20)), true));
    EXPECT_EQ(fifth, result_of(R"({"endpoint":"127.0.0.1:41004"})", false));
    // Four at first and one more now, which shows that the repeated tries never reached the
    // bridge.
    EXPECT_EQ(bridge.connections(), 5u);

    // Ending the input ends the server, and with it the four connections still held.
    auto end = mcp.finish();
    // The held forwards do not keep the program from ending, and its exit counts as a normal one.
    EXPECT_EQ(end.status, 0);
    // True only when the five scripts have finished, and each of them ends by reading until its
    // connection is closed.
    EXPECT_TRUE(bridge.wait_done(std::chrono::seconds(10)));
}

}  // namespace
}  // namespace nrv::testing
