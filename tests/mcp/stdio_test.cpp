// nrv_mcp on its standard input and output: the command line, the banner, the line reader and
// its limit, every JSON-RPC answer the loop writes itself, and the tool-call checks that come
// before any bridge work.
#include <gtest/gtest.h>

#include "fake_bridge.hpp"
#include "mcp_session.hpp"

namespace nrv::testing {
namespace {

const std::string DISABLED_BANNER =
    "nrv-mcp 0.5.2 on stdio; exec tools disabled (pass --allow-exec to enable them)\n";

std::string rpc_error(const std::string& id, int code, const std::string& message_json) {
    return R"({"error":{"code":)" + std::to_string(code) + R"(,"message":)" + message_json +
           R"(},"id":)" + id + R"(,"jsonrpc":"2.0"})";
}

std::string call(const std::string& id, const std::string& params) {
    return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/call","params":)" + params + "}";
}

TEST(McpCommandLine, LinksNoSshOrWindowLibraries) {
    auto r = run_command({"readelf", "-d", nrv_mcp_program().string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("(NEEDED)"), std::string::npos);
    for (const char* lib :
         {"libssh", "libgtk", "libgdk", "libwebkit", "libjavascriptcore", "libsecret"})
        EXPECT_EQ(r.out.find(lib), std::string::npos) << lib;
    // libssh is linked from its archive where it is used, so its code is looked for as well.
    auto symbols = run_command({"nm", "--defined-only", nrv_mcp_program().string()});
    ASSERT_EQ(symbols.status, 0) << symbols.err;
    EXPECT_EQ(symbols.out.find(" T ssh_new\n"), std::string::npos);
}

TEST(McpCommandLine, HelpVersionAndUnknownOptions) {
    const std::string usage = golden("usage.txt");
    ASSERT_FALSE(usage.empty());
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--help"}, {"-h"}, {"help"}, {"--allow-exec", "--help"}, {"--help", "--bogus"}}) {
        auto r = run_nrv(args, mcp_options());
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, usage);
        EXPECT_EQ(r.err, "");
    }
    for (const char* v : {"--version", "-V", "version"}) {
        auto r = run_nrv({v}, mcp_options());
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "nrv-mcp 0.5.2\n");
        EXPECT_EQ(r.err, "");  // no banner
    }
    struct Bad {
        std::vector<std::string> args;
        std::string shown;
    };
    for (const auto& b : std::vector<Bad>{{{"-H"}, "-H"},
                                          {{"--bogus", "--help"}, "--bogus"},
                                          {{"--allow-exec", ""}, ""},
                                          {{"--allow-exec=1"}, "--allow-exec=1"},
                                          {{"\xff"}, "\xEF\xBF\xBD"}}) {
        auto r = run_nrv(b.args, mcp_options());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "nrv-mcp: unknown option `" + b.shown + "`; expected --allow-exec\n\n" +
                             usage + "\n");
    }
}

TEST(McpCommandLine, BannerAndEmptyInput) {
    auto plain = run_nrv({}, mcp_options());  // standard input ends at once
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(plain.out, "");
    EXPECT_EQ(plain.err, DISABLED_BANNER);
    auto exec = run_nrv({"--allow-exec", "--allow-exec"}, mcp_options());
    EXPECT_EQ(exec.status, 0);
    EXPECT_EQ(exec.err, "nrv-mcp 0.5.2 on stdio; exec tools enabled\n");
    // A standard input that is not open at all counts as the end of input too.
    NrvOptions closed_input = mcp_options();
    closed_input.stdin_pipe = false;
    NrvProcess p({}, closed_input);
    EXPECT_EQ(p.finish().status, 0);
}

TEST(McpCommandLine, HelpOnAFullOutputFails) {
    NrvOptions o = mcp_options();
    o.stdout_to_full = true;
    auto r = run_nrv({"--version"}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "nrv-mcp: could not write output: No space left on device (os error 28)\n");
}

// Each line is followed by a ping, so a line that gets no answer shows as nothing before the
// ping's answer.
TEST(McpStdio, AnswersTable) {
    // tools/call with id null runs for real: against a bridge that closes every connection.
    FakeBridge bridge({});
    McpSession mcp({}, {{"NRV_AGENT_ENDPOINT", bridge.data_dir().string()}});
    std::string nested127 = std::string(127, '[') + std::string(127, ']');
    std::string nested128 = std::string(128, '[') + std::string(128, ']');
    struct Case {
        std::string line;
        std::string answer;  // "" = no answer
    };
    const std::vector<Case> cases = {
        {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", R"({"id":7,"jsonrpc":"2.0","result":{}})"},
        {R"({"jsonrpc":"2.0","id":"a","method":"ping"})",
         R"({"id":"a","jsonrpc":"2.0","result":{}})"},
        {R"({"jsonrpc":"2.0","id":[1],"method":"ping"})",
         R"({"id":[1],"jsonrpc":"2.0","result":{}})"},
        {R"({"jsonrpc":"2.0","id":{"k":1,"b":[true]},"method":"ping"})",
         R"({"id":{"b":[true],"k":1},"jsonrpc":"2.0","result":{}})"},
        {R"({"jsonrpc":"2.0","id":null,"method":"ping"})",
         R"({"id":null,"jsonrpc":"2.0","result":{}})"},
        {R"({"jsonrpc":"2.0","id":-3,"method":"ping"})",
         R"({"id":-3,"jsonrpc":"2.0","result":{}})"},
        {R"({"jsonrpc":"2.0","id":2.5,"method":"ping"})",
         R"({"id":2.5,"jsonrpc":"2.0","result":{}})"},
        {R"({"method":"ping","id":false,"jsonrpc":"2.0","extra":1})",
         R"({"id":false,"jsonrpc":"2.0","result":{}})"},
        // Notifications: never answered, however they are formed, and nothing runs.
        {R"({"jsonrpc":"2.0","method":"ping"})", ""},
        {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
        {R"({"jsonrpc":"1.0","method":5})", ""},
        {R"({})", ""},
        {R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"nrv_hosts_list"}})", ""},
        {R"({"jsonrpc":"2.0","id":3,"method":"notifications/initialized"})",
         R"({"id":3,"jsonrpc":"2.0","result":{}})"},
        // Request errors, with the request's id.
        {R"({"jsonrpc":"1.0","id":1,"method":"ping"})",
         rpc_error("1", -32600, R"("Invalid Request: jsonrpc must be \"2.0\"")")},
        {R"({"id":1,"method":"ping"})",
         rpc_error("1", -32600, R"("Invalid Request: jsonrpc must be \"2.0\"")")},
        {R"({"jsonrpc":2.0,"id":"j","method":"ping"})",
         rpc_error(R"("j")", -32600, R"("Invalid Request: jsonrpc must be \"2.0\"")")},
        {R"({"jsonrpc":"2.0","id":4})",
         rpc_error("4", -32600, R"("Invalid Request: method must be a string")")},
        {R"({"jsonrpc":"2.0","id":4,"method":["ping"]})",
         rpc_error("4", -32600, R"("Invalid Request: method must be a string")")},
        {R"({"jsonrpc":"2.0","id":2,"method":"resources/list"})",
         rpc_error("2", -32601, R"("Method not found: resources/list")")},
        {R"({"jsonrpc":"2.0","id":2,"method":"Ping"})",
         rpc_error("2", -32601, R"("Method not found: Ping")")},
        // Lines that are no request object: id null.
        {"[1,2]", rpc_error("null", -32600, R"("Invalid Request: expected a JSON object")")},
        {R"("x")", rpc_error("null", -32600, R"("Invalid Request: expected a JSON object")")},
        {"null", rpc_error("null", -32600, R"("Invalid Request: expected a JSON object")")},
        {nested127, rpc_error("null", -32600, R"("Invalid Request: expected a JSON object")")},
        {nested128, rpc_error("null", -32700,
                              R"("Parse error: recursion limit exceeded at line 1 column 128")")},
        {"{", rpc_error("null", -32700,
                        R"("Parse error: EOF while parsing an object at line 1 column 1")")},
        {R"({"jsonrpc":"2.0","id":9,"method":"ping"} x)",
         rpc_error("null", -32700, R"("Parse error: trailing characters at line 1 column 42")")},
        {"{\"jsonrpc\":\"2.0\",\"id\":\"\xff\",\"method\":\"ping\"}",
         rpc_error("null", -32700, "")},
        // Padding around a line is not part of it; a blank line is skipped.
        {" \t{\"jsonrpc\":\"2.0\",\"id\":8,\"method\":\"ping\"}\r\f ",
         R"({"id":8,"jsonrpc":"2.0","result":{}})"},
        {"", ""},
        {" \t\r ", ""},
        // tools/call checks before any tool runs.
        {R"({"jsonrpc":"2.0","id":5,"method":"tools/call"})",
         rpc_error("5", -32602, R"("Invalid params: tools/call requires a `name` string")")},
        {call("5", R"({"name":5})"),
         rpc_error("5", -32602, R"("Invalid params: tools/call requires a `name` string")")},
        {call("5", R"([])"),
         rpc_error("5", -32602, R"("Invalid params: tools/call requires a `name` string")")},
        {call("5", R"({"name":"nrv_task_status","arguments":[]})"),
         rpc_error("5", -32602, R"("Invalid params: `arguments` must be an object")")},
        {call("5", R"({"name":"nrv_task_status","arguments":"x"})"),
         rpc_error("5", -32602, R"("Invalid params: `arguments` must be an object")")},
        {call("5", R"({"name":"nrv_task_status","arguments":null})"),
         rpc_error("5", -32602, R"("Invalid params: missing required string argument `taskId`")")},
        {call("5", R"({"name":"nrv_task_logs"})"),
         rpc_error("5", -32602, R"("Invalid params: missing required string argument `taskId`")")},
        {call("5", R"({"name":"NRV_TASK_RUN"})"),
         rpc_error("5", -32602, R"("Invalid params: unknown tool `NRV_TASK_RUN`")")},
        {call("5", R"({"name":"nrv_bogus","arguments":[]})"),
         rpc_error("5", -32602, R"("Invalid params: `arguments` must be an object")")},
        // The gate comes before the arguments are looked at.
        {call("6", R"({"name":"nrv_task_cancel","arguments":{}})"),
         tool_answer(
             "6",
             R"("nrv-mcp: `nrv_task_cancel` is disabled because the server was started without --allow-exec. Restart nrv-mcp with --allow-exec to run commands that change a remote host.")",
             true)},
        // Run for real, with the bridge's failure as the tool's text.
        {call("null", R"({"name":"nrv_hosts_list","arguments":{"x":1}})"),
         tool_answer("null", R"("the app closed the agent connection")", true)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto lines = mcp.exchange(c.line);
        if (c.answer.empty() && c.line.find("\xff") == std::string::npos) {
            EXPECT_TRUE(lines.empty()) << lines.front();
            continue;
        }
        ASSERT_EQ(lines.size(), 1u);
        if (c.line.find("\xff") != std::string::npos)
            EXPECT_TRUE(lines[0].starts_with(R"({"error":{"code":-32700,"message":"Parse error: )"))
                << lines[0];
        else
            EXPECT_EQ(lines[0], c.answer);
    }
    // Only the tools/call with an id reached the bridge.
    EXPECT_EQ(bridge.connections(), 1u);
    auto end = mcp.finish();
    EXPECT_EQ(end.status, 0);
    EXPECT_EQ(end.err, DISABLED_BANNER);
}

TEST(McpStdio, InitializeAndToolsListAreFixed) {
    McpSession mcp;
    const std::string tools_line = R"({"id":1,"jsonrpc":"2.0","result":{"tools":)" +
                                   golden("tools.json").substr(0, golden("tools.json").size() - 1) +
                                   "}}";
    // Before any initialize, and the same each time.
    EXPECT_EQ(mcp.answer(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"), tools_line);
    EXPECT_EQ(
        mcp.answer(R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":"x"}})"),
        tools_line);
    const std::string init = golden("initialize.json");
    const std::string init_line =
        R"({"id":"i","jsonrpc":"2.0","result":)" + init.substr(0, init.size() - 1) + "}";
    // Whatever version the client asks for, and as often as it asks.
    for (const char* params : {R"({"protocolVersion":"2025-06-18","capabilities":{}})",
                               R"({"protocolVersion":"1999-01-01"})", R"("junk")"})
        EXPECT_EQ(mcp.answer(R"({"jsonrpc":"2.0","id":"i","method":"initialize","params":)" +
                             std::string(params) + "}"),
                  init_line);
    EXPECT_EQ(mcp.answer(R"({"jsonrpc":"2.0","id":"i","method":"initialize"})"), init_line);
    EXPECT_EQ(mcp.finish().status, 0);
}

TEST(McpStdio, ToolsListedWithExecToo) {
    McpSession plain, exec({"--allow-exec"});
    const std::string request = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
    EXPECT_EQ(plain.answer(request), exec.answer(request));
}

TEST(McpStdio, LineLimit) {
    McpSession mcp;
    const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
    const std::string pong = R"({"id":1,"jsonrpc":"2.0","result":{}})";
    const std::string overlong = rpc_error(
        "null", -32600, R"("Invalid Request: message exceeds the 1048576 byte line limit")");
    // 1048576 bytes are read as a line (and, being no JSON, answered -32700).
    auto exact = mcp.exchange(std::string(1048576, 'x'));
    ASSERT_EQ(exact.size(), 1u);
    EXPECT_TRUE(exact[0].starts_with(R"({"error":{"code":-32700,)")) << exact[0];
    // A valid request padded to exactly the limit is answered.
    std::string padded = ping + std::string(1048576 - ping.size(), ' ');
    EXPECT_EQ(mcp.answer(padded), pong);
    // One byte more is overlong, a carriage return counting too; the next line is read clean.
    EXPECT_EQ(mcp.answer(std::string(1048577, 'x')), overlong);
    EXPECT_EQ(mcp.answer(padded + "\r"), overlong);
    EXPECT_EQ(mcp.answer(ping), pong);
    // An overlong line that arrives in small pieces, then a request on the same write.
    mcp.send(std::string(600000, '['));
    mcp.send(std::string(600000, '[') + "\n" + ping + "\n");
    EXPECT_EQ(mcp.process().next_stdout_line(), overlong);
    EXPECT_EQ(mcp.process().next_stdout_line(), pong);
    EXPECT_EQ(mcp.finish().status, 0);
}

TEST(McpStdio, LastLineWithoutLineFeed) {
    McpSession mcp;
    mcp.send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
             "\n"
             R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
    auto r = mcp.finish();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n{\"id\":2,\"jsonrpc\":\"2.0\","
              "\"result\":{}}\n");
    // An overlong last line without its line feed is still answered.
    McpSession cut;
    cut.send(std::string(1048577, 'x'));
    auto c = cut.finish();
    EXPECT_EQ(c.out,
              rpc_error("null", -32600,
                        R"("Invalid Request: message exceeds the 1048576 byte line limit")") +
                  "\n");
}

TEST(McpStdio, ClosedOutputEndsTheServer) {
    NrvOptions o = mcp_options();
    o.stdout_broken = true;
    NrvProcess p({}, o);
    ASSERT_TRUE(p.write_stdin(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                              "\n"));
    auto r = p.finish();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, DISABLED_BANNER +
                         "nrv-mcp: could not write the response: Broken pipe (os error 32)\n");
}

}  // namespace
}  // namespace nrv::testing
