// The nrv program against a scripted bridge: every command's request, its handling of the
// events that come back, its output streams and its exit status.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "fake_bridge.hpp"
#include "nrv_process.hpp"

namespace nrv::testing {
namespace {

namespace fs = std::filesystem;

// One conversation: the greeting, the request, then the given lines.
BridgeScript replies(const std::vector<std::string>& lines) {
    // The greeting goes out before the script waits for the request, so the replies cannot
    // overtake it. With an empty list the script ends right after reading the request, which is
    // how the "closed without exit" case makes the connection drop with no final event.
    BridgeScript s = {send_line(hello_line()), read_line()};
    for (const auto& l : lines) s.push_back(send_line(l));
    return s;
}

// The variable is given the bridge's data directory rather than an address, so nrv has to find the
// endpoint file and the token beneath it. That is why run_cases can compare the token of a request
// with FAKE_TOKEN although no test passes it on the command line.
NrvOptions at(const FakeBridge& bridge) {
    return {{{"NRV_AGENT_ENDPOINT", bridge.data_dir().string()}}};
}

// The tables fill this aggregate by position, so the order of the fields is part of how they are
// written: a new field in the middle would shift the values of the cases below. The method comes
// last and has a default, which lets a case leave it out once a neighbour has checked it.
struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> events;  // what the bridge answers ("nrv-1" is the request's id)
    std::string params;               // the request's params as compact JSON; "" = no request
    int status;
    // Both streams are compared whole, so an extra line, a missing newline or text on the wrong
    // stream fails the case. The relative order of output and error text is not visible here,
    // because the two are captured apart.
    std::string out;
    std::string err;
    std::string method = "";  // checked when set
};

// Takes the members of a JSON object without the surrounding braces, for example
// "event":"closed","reason":"ttl", and ties them to the id that nrv gives its request.
std::string id_line(const std::string& members) {
    return event_line("nrv-1", members);
}

// A task that is still running: the exit code, signal and finish time are null. The id task-1-1 is
// what the expected "task: task-1-1" lines on standard error come from, so changing it here
// changes the expectations of the run, retry and agent tests.
const std::string TASK_RECORD =
    R"({"id":"task-1-1","hostId":"h1","host":"web","command":"make","cwd":null,"status":"running",)"
    R"("exitCode":null,"signal":null,"startedAt":1700000000000,"finishedAt":null,)"
    R"("stdoutPath":"/d/tasks/task-1-1/stdout.log","stderrPath":"/d/tasks/task-1-1/stderr.log",)"
    R"("logPath":"/d/tasks/task-1-1/output.log","error":null})";

// Runs nrv once per case and compares what the user sees first, then what the bridge was sent. The
// cases are independent, so their order in a table carries no meaning. An ASSERT in here returns
// from this helper alone: the remaining cases of the table are skipped, but the calling test goes
// on.
void run_cases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The bridge is built inside the loop because a script describes one conversation. A
        // shared one would mix the requests of different cases in received().
        FakeBridge bridge({replies(c.events)});
        auto r = run_nrv(c.args, at(bridge));
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        auto lines = bridge.received();
        // Empty params stand for a command line that must be refused locally: the bridge may not
        // have received a line. Such cases still get a running bridge, so a request sent by
        // mistake would be seen here instead of being hidden by a connection error.
        if (c.params.empty()) {
            // The streamed part is evaluated only when the check fails, so front() is not called
            // on an empty vector.
            EXPECT_TRUE(lines.empty()) << lines.front();
            continue;
        }
        // This has to be an ASSERT, because the next step indexes the first line.
        ASSERT_EQ(lines.size(), 1u);
        // The ordered variant keeps the members as they were sent. The plain json type would sort
        // them by name, and the text comparison below could then no longer tell a changed member
        // order from the expected one.
        auto request = nlohmann::ordered_json::parse(lines[0]);
        EXPECT_EQ(request["params"].dump(), c.params);
        EXPECT_EQ(request["id"], "nrv-1");
        EXPECT_EQ(request["token"], FAKE_TOKEN);
        // The method is compared when a case names one; the tables name it for the first
        // successful case of a command and leave it empty in the others.
        if (!c.method.empty()) {
            EXPECT_EQ(request["method"], c.method);
        }
    }
}

// Two checks are needed because a library can get into the program in two ways: as a shared
// object, which is listed in the dynamic section, or copied in from an archive, which leaves no
// entry there and shows up as defined symbols.
TEST(Nrv, LinksNoSshOrWindowLibraries) {
    auto r = run_command({"readelf", "-d", nrv_program().string()});
    ASSERT_EQ(r.status, 0) << r.err;
    // Guards the loop below against passing for the wrong reason: if readelf printed no
    // dependencies, each search for a library name would succeed without proving anything.
    EXPECT_NE(r.out.find("(NEEDED)"), std::string::npos);
    for (const char* lib :
         {"libssh", "libgtk", "libgdk", "libwebkit", "libjavascriptcore", "libsecret"})
        EXPECT_EQ(r.out.find(lib), std::string::npos) << lib;
    // libssh is linked from its archive where it is used, so its code is looked for as well.
    auto symbols = run_command({"nm", "--defined-only", nrv_program().string()});
    ASSERT_EQ(symbols.status, 0) << symbols.err;
    // The pattern includes the type letter for a global function in the text section and the line
    // end, so it matches the definition of ssh_new itself and not a longer name that starts the
    // same way.
    EXPECT_EQ(symbols.out.find(" T ssh_new\n"), std::string::npos);
}

// None of these runs gets an endpoint, so each answer has to come from parsing the words alone.
// The long text printed for --help is kept in a variable and reused as the expected value for the
// other spellings.
TEST(Nrv, TopLevelWords) {
    auto usage = run_nrv({"--help"});
    EXPECT_EQ(usage.status, 0);
    EXPECT_TRUE(usage.out.starts_with("nrv \u2014 local agent bridge for Norvane\n\nUsage:\n"));
    EXPECT_TRUE(usage.err.empty());
    for (const char* h : {"-h", "help"}) EXPECT_EQ(run_nrv({h}).out, usage.out);
    // Calling nrv without arguments prints the same text on standard output as --help but exits
    // with 2, which separates it from both a requested help text (0) and a mistyped command (1).
    auto bare = run_nrv({});
    EXPECT_EQ(bare.status, 2);
    EXPECT_EQ(bare.out, usage.out);
    for (const char* v : {"-V", "--version", "version"}) {
        auto r = run_nrv({v});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "nrv 0.5.2\n");
    }
    // Command words are case-sensitive. For an unknown first word the usage goes to standard error
    // after the message and a blank line, with one more newline behind it, while standard output
    // stays empty so that a script reading it gets nothing.
    auto hosts_caps = run_nrv({"Hosts", "list"});
    EXPECT_EQ(hosts_caps.status, 1);
    EXPECT_EQ(hosts_caps.out, "");
    EXPECT_EQ(hosts_caps.err, "nrv: unknown command `Hosts`\n\n" + usage.out + "\n");
    struct Word {
        std::vector<std::string> args;
        std::string err;
    };
    // An unknown second word names the accepted ones without the full usage. Note that net -h and
    // task -h count as unknown words, unlike agent -h in the next test. The last row shows how
    // arguments are numbered: the program name is not counted, so hosts is 1, list is 2 and the
    // lone 0xFF byte is 3.
    for (const auto& w : std::vector<Word>{
             {{"hosts"}, "nrv: usage: nrv hosts list [--json]\n"},
             {{"hosts", "show"}, "nrv: unknown command `hosts show`; expected `hosts list`\n"},
             {{"ssh"}, "nrv: usage: nrv ssh exec --host <id|name> -- <command>\n"},
             {{"ssh", "run"}, "nrv: unknown command `ssh run`; expected `ssh exec`\n"},
             {{"net"}, "nrv: usage: nrv net open --host <id|name> --dest <host:port>\n"},
             {{"net", "Open"}, "nrv: unknown command `net Open`; expected `net open`\n"},
             {{"net", "-h"}, "nrv: unknown command `net -h`; expected `net open`\n"},
             {{"task"}, "nrv: usage: nrv task run|status|logs|cancel|retry ...\n"},
             {{"task", "Run"},
              "nrv: unknown command `task Run`; expected `task run`, `task status`, `task logs`, "
              "`task cancel` or `task retry`\n"},
             {{"task", "-h"},
              "nrv: unknown command `task -h`; expected `task run`, `task status`, `task logs`, "
              "`task cancel` or `task retry`\n"},
             {{"agent"},
              "nrv: usage: nrv agent run --host <id|name> --agent pi|codex|custom --prompt-file "
              "<file>\n"},
             {{"agent", "go"}, "nrv: unknown command `agent go`; expected `agent run`\n"},
             {{"hosts", "list", "\xff"}, "nrv: argument 3 is not valid UTF-8 text\n"},
         }) {
        auto r = run_nrv(w.args);
        EXPECT_EQ(r.status, 1) << w.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, w.err);
    }
}

TEST(Nrv, HelpTextsConnectToNothing) {
    // No endpoint anywhere: a help text that tried to connect would fail.
    struct Help {
        std::vector<std::string> args;
        std::string first_line;
    };
    // The rows pin where a help flag is recognised: after other options, in the place where
    // --command expects its value, and behind a word that is no command, as in agent go --help.
    // Commands of one group share a text, so task logs x --help prints the one that opens with
    // task run.
    for (const auto& h : std::vector<Help>{
             {{"ssh", "exec", "--host", "web", "-h"},
              "nrv ssh exec --host <id|name> [--timeout <seconds>] -- <command>"},
             {{"net", "open", "--help"},
              "nrv net open --host <id|name> --dest <host:port> [--ttl <duration>]"},
             {{"task", "run", "--command", "-h"},
              "nrv task run --host <id|name> --command <command> [--cwd <dir>] [--shell "
              "posix|cmd|powershell] [--timeout <seconds>]"},
             {{"task", "logs", "x", "--help"},
              "nrv task run --host <id|name> --command <command> [--cwd <dir>] [--shell "
              "posix|cmd|powershell] [--timeout <seconds>]"},
             {{"agent", "-h"},
              "nrv agent run --host <id|name> --agent pi|codex|custom --prompt-file <local file>"},
             {{"agent", "go", "--help"},
              "nrv agent run --host <id|name> --agent pi|codex|custom --prompt-file <local file>"},
             {{"approvals", "deny", "--help"}, "nrv approvals list [--json]"},
         }) {
        auto r = run_nrv(h.args);
        EXPECT_EQ(r.status, 0) << h.first_line << r.err;
        // Just the first line is compared here, cut at the first newline; a text without a newline
        // would be compared whole.
        EXPECT_EQ(r.out.substr(0, r.out.find('\n')), h.first_line);
        EXPECT_EQ(r.err, "");
    }
    auto ssh_help = run_nrv({"ssh", "exec", "-h"}).out;
    EXPECT_NE(ssh_help.find("  nrv ssh exec --host web -- \"uptime && df -h /\"\n"),
              std::string::npos);
    EXPECT_TRUE(ssh_help.ends_with(
        "`--timeout 0` waits indefinitely; the default limit is 300 seconds.\n"));
    auto agent_help = run_nrv({"agent", "--help"}).out;
    EXPECT_TRUE(agent_help.starts_with(
        "nrv agent run --host <id|name> --agent pi|codex|custom --prompt-file <local file>\n"
        "              [--cwd <dir>] [--model <model>] [--sandbox read-only|workspace-write]\n"
        "              [--shell posix|cmd|powershell] [--timeout <seconds>]\n"
        "              [--custom-command <cmd>] [--json]\n\n"));
    // The width rule is tested on four texts, with the exempt usage lines recognised by how they
    // start. A new usage line with another indentation would be measured like prose and could fail
    // here.
    for (const auto& text : {run_nrv({"--help"}).out, run_nrv({"task", "run", "-h"}).out,
                             agent_help, run_nrv({"approvals", "-h"}).out}) {
        std::size_t start = 0, longest = 0;
        // Walks the text newline by newline; start is moved behind each one before the next
        // search, otherwise find would return the same position for ever. Text after the last
        // newline is not measured.
        for (auto nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
            std::string line = text.substr(start, nl - start);
            // The usage lines of the commands are long by design.
            if (!line.starts_with("  nrv ") && !line.starts_with("nrv ") &&
                !line.starts_with("              ["))
                longest = std::max(longest, line.size());
            start = nl + 1;
        }
        // Lengths are counted in bytes, not columns, so a character outside ASCII in the prose
        // weighs more than one: an em dash takes three of the 80.
        EXPECT_LE(longest, 80u);
    }
}

// The window's local terminal appends the program's directory to PATH (so a program of the same
// name earlier on PATH still wins); the usage says what it does.
TEST(Nrv, UsageSaysWhereTheLocalTerminalPutsTheProgramsDirectory) {
    std::string usage;
    // Folds each run of spaces and newlines into one space, so the sentence below can be searched
    // for wherever the usage text breaks its lines: "end of", a newline, two spaces and "PATH"
    // become "end of PATH". Blanks at the very start are dropped. Looping over a data member of
    // the temporary result is fine, since the reference keeps the whole result alive for the loop.
    for (char c : run_nrv({"--help"}).out) {
        bool blank = c == ' ' || c == '\n';
        // A blank is kept when something precedes it and that is not already a space; a newline is
        // stored as a space, so a following blank sees it as one.
        if (!blank || (!usage.empty() && usage.back() != ' ')) usage.push_back(blank ? ' ' : c);
    }
    EXPECT_EQ(usage.find("first on PATH"), std::string::npos);
    EXPECT_NE(usage.find("The installed application ships nrv next to its own executable and its "
                         "local terminal adds that directory to the end of PATH, so the command is "
                         "just `nrv` there unless another nrv comes earlier on PATH."),
              std::string::npos)
        << usage;
}

TEST(Nrv, HostsList) {
    // The second host leaves out the username and the three has-flags. Its row must then show an
    // empty cell between two tabs, so that the AUTH value stays in the fifth column.
    const std::string hosts =
        R"({"hosts":[{"id":"h1","name":"web","host":"web.example","port":22,"username":"deploy",)"
        R"("authType":"key","hostKeyPolicy":"strict","hasPassword":false,"hasPassphrase":false,)"
        R"("hasPrivateKey":true},{"id":"h2","name":"db","host":"10.0.0.5","port":2222,"authType":"agent"}]})";
    // Extra words and a bare -h are ignored by this command and the request is still sent, whereas
    // --help and --json=1 are refused before connecting. With --json the members are sorted at
    // every depth and a null member is kept. An empty array still prints the header line, but an
    // object in place of the array is an error with no partial table.
    run_cases({
        {"table",
         {"hosts", "list", "extra", "-h"},
         {id_line(R"("event":"result","data":)" + hosts)},
         "{}",
         0,
         "ID\tNAME\tENDPOINT\tUSERNAME\tAUTH\nh1\tweb\tweb.example:22\tdeploy\tkey\n"
         "h2\tdb\t10.0.0.5:2222\t\tagent\n",
         "",
         "hosts.list"},
        {"json sorted",
         {"hosts", "list", "--json"},
         {id_line(
             R"("event":"result","data":{"hosts":[{"port":22,"id":"h1","host":"a","authType":"key"}],"z":null})")},
         "{}",
         0,
         "{\n  \"hosts\": [\n    {\n      \"authType\": \"key\",\n      \"host\": \"a\",\n      "
         "\"id\": \"h1\",\n      \"port\": 22\n    }\n  ],\n  \"z\": null\n}\n",
         ""},
        {"empty",
         {"hosts", "list"},
         {id_line(R"("event":"result","data":{"hosts":[]})")},
         "{}",
         0,
         "ID\tNAME\tENDPOINT\tUSERNAME\tAUTH\n",
         ""},
        {"no host array",
         {"hosts", "list"},
         {id_line(R"("event":"result","data":{"hosts":{}})")},
         "{}",
         1,
         "",
         "nrv: the agent did not return a host list\n"},
        {"error event",
         {"hosts", "list", "--json"},
         {id_line(
             R"("event":"error","code":"policy_error","message":"The agent policy x cannot be used")")},
         "{}",
         1,
         "",
         "nrv: The agent policy x cannot be used (policy_error)\n"},
        {"other event",
         {"hosts", "list"},
         {id_line(R"("event":"notice","message":"hm")")},
         "{}",
         1,
         "",
         "nrv: unexpected agent response: Notice { message: \"hm\" }\n"},
        {"help refused",
         {"hosts", "list", "--help"},
         {},
         "",
         1,
         "",
         "nrv: unknown option --help\n"},
        {"flag with value refused",
         {"hosts", "list", "--json=1"},
         {},
         "",
         1,
         "",
         "nrv: unknown option --json\n"},
    });
}

TEST(Nrv, SshExec) {
    // The expected params have their members in alphabetical order. Without --timeout the limit is
    // sent as null and not left out, while an explicit 0 is sent as 0, so the bridge can tell "use
    // the default" from "no limit".
    const std::string params = R"({"command":"echo ok","host":"web","timeoutSec":null})";
    auto exit_with = [](const std::string& members) { return exit_line("nrv-1", members); };
    // The status is the low eight bits of a remote code, so 256 gives 0 and 300 gives 300 - 256 =
    // 44, but a negative code gives 1. A timeout gives 124 even when the code is 0, and a signal
    // without a code gives 1. The command is trimmed before sending while the host is sent as
    // typed, although a blank host is refused. In the first case the notice directly follows "e1",
    // because no newline is inserted into the command's own error output.
    run_cases({
        {"streams and exit code",
         {"ssh", "exec", "--host", "web", "--", "  echo ok \t"},
         {stdout_line("nrv-1", "o1"), stderr_line("nrv-1", "e1"), stdout_line("nrv-1", "o2\n"),
          id_line(R"("event":"notice","message":"note")"), id_line(R"("event":"result","data":1)"),
          exit_with(R"("code":3,"signal":null,"timedOut":false,"cancelled":false)")},
         params,
         3,
         "o1o2\n",
         "e1nrv: note\n",
         "ssh.exec"},
        {"256 gives 0",
         {"ssh", "exec", "--host=web", "--", "echo ok"},
         {exit_with(R"("code":256,"signal":null,"timedOut":false)")},
         params,
         0,
         "",
         ""},
        {"300 gives 44",
         {"ssh", "exec", "--host", "web", "--", "echo ok"},
         {exit_with(R"("code":300,"timedOut":false)")},
         params,
         44,
         "",
         ""},
        {"negative gives 1",
         {"ssh", "exec", "--host", "web", "--", "echo ok"},
         {exit_with(R"("code":-1,"timedOut":false)")},
         params,
         1,
         "",
         ""},
        {"signal without code",
         {"ssh", "exec", "--host", "web", "--", "echo ok"},
         {exit_with(R"("code":null,"signal":"TERM","timedOut":false)")},
         params,
         1,
         "",
         "nrv: remote command terminated by signal TERM\n"},
        {"timed out",
         {"ssh", "exec", "--host", "web", "--timeout", " +30 ", "--", "echo ok"},
         {exit_with(R"("code":0,"signal":null,"timedOut":true,"cancelled":false)")},
         R"({"command":"echo ok","host":"web","timeoutSec":30})",
         124,
         "",
         "nrv: command timed out\n"},
        {"cancelled means nothing here",
         {"ssh", "exec", "--host", "web", "--timeout", "0", "--", "echo ok"},
         {exit_with(R"("code":5,"timedOut":false,"cancelled":true)")},
         R"({"command":"echo ok","host":"web","timeoutSec":0})",
         5,
         "",
         ""},
        {"second host wins, -h after -- is the command",
         {"ssh", "exec", "--host", "a", "--host", " b ", "--", "-h"},
         {exit_with(R"("code":0,"timedOut":false)")},
         R"({"command":"-h","host":" b ","timeoutSec":null})",
         0,
         "",
         ""},
        {"policy refusal",
         {"ssh", "exec", "--host", "web", "--", "echo ok"},
         {id_line(R"("event":"error","code":"policy_denied","message":"X")")},
         params,
         1,
         "",
         "nrv: X (policy_denied)\n"},
        {"bad base64",
         {"ssh", "exec", "--host", "web", "--", "echo ok"},
         {id_line(R"("event":"stdout","data":"aGk")")},
         params,
         1,
         "",
         "nrv: the agent sent invalid base64 output: invalid Base64 length\n"},
        {"closed without exit",
         {"ssh", "exec", "--host", "web", "--", "echo ok"},
         {},
         params,
         1,
         "",
         "nrv: the app closed the agent connection\n"},
        {"no command",
         {"ssh", "exec", "--host", "web", "echo"},
         {},
         "",
         1,
         "",
         "nrv: missing command; pass exactly one command string after `--`, for example:\n"
         "  nrv ssh exec --host web -- \"echo ok\"\n"},
        {"two words",
         {"ssh", "exec", "--host", "web", "--", "ls", "-l"},
         {},
         "",
         1,
         "",
         "nrv: expected exactly one command string after `--`; quote the command yourself, for "
         "example:\n  nrv ssh exec --host web -- \"cd /srv && ls -l\"\n"},
        {"blank command",
         {"ssh", "exec", "--host", "web", "--", "   "},
         {},
         "",
         1,
         "",
         "nrv: missing command; the argument after `--` must not be empty\n"},
        {"blank host",
         {"ssh", "exec", "--host", "  ", "--", "ls"},
         {},
         "",
         1,
         "",
         "nrv: --host is required\n"},
        {"timeout takes the next word",
         {"ssh", "exec", "--timeout", "--host", "web", "--", "ls"},
         {},
         "",
         1,
         "",
         "nrv: --host is required\n"},
        {"timeout last",
         {"ssh", "exec", "--host", "web", "--timeout"},
         {},
         "",
         1,
         "",
         "nrv: --timeout requires a value\n"},
    });
    // Values around the edges of the number parser: a sign without digits, blanks alone, an
    // exponent, a unit, and 18446744073709551616, which is 2^64 and so one more than an unsigned
    // 64-bit number can hold. The message must quote the value as typed, blanks included. No
    // bridge is needed, since the check comes before connecting.
    for (const char* bad : {"-1", "1e3", "30s", "", " ", "+", "18446744073709551616"}) {
        auto r = run_nrv({"ssh", "exec", "--host", "web", "--timeout", bad, "--", "ls"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err,
                  std::string("nrv: --timeout must be a number of seconds, got `") + bad + "`\n");
    }
}

TEST(Nrv, OutputStreamsAsItArrives) {
    // The script stops at the gate until the test opens it. The second chunk and the exit event
    // therefore cannot have been sent while the first chunk is being checked, and the result does
    // not depend on timing.
    FakeBridge bridge(
        {{send_line(hello_line()), read_line(), send_line(stdout_line("nrv-1", "first part\n")),
          wait_gate("more"), send_line(stdout_line("nrv-1", "second part\n")),
          send_line(exit_line("nrv-1", R"("code":0,"timedOut":false)"))}});
    NrvProcess p({"ssh", "exec", "--host", "web", "--", "long job"}, at(bridge));
    // The first chunk is on the terminal while the command still runs.
    ASSERT_TRUE(p.wait_stdout("first part\n"));
    // Compared for equality, since waiting for the first chunk alone would also succeed if more
    // text had followed it.
    EXPECT_EQ(p.stdout_so_far(), "first part\n");
    // Must come after the checks above and before finish(): opened earlier, the test would also
    // pass for a program that holds back its output until the end, and left closed, the script
    // would never reach the exit event that ends nrv.
    bridge.open_gate("more");
    auto r = p.finish();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "first part\nsecond part\n");
}

TEST(Nrv, FailingStandardOutputEndsTheCommand) {
    // The bridge reports success with code 0, so the status of 1 below can come from the failed
    // write alone and not from the remote command.
    FakeBridge bridge({replies(
        {stdout_line("nrv-1", "hi"), exit_line("nrv-1", R"("code":0,"timedOut":false)")})});
    auto options = at(bridge);
    options.stdout_to_full = true;
    auto r = run_nrv({"ssh", "exec", "--host", "web", "--", "ls"}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "nrv: could not write output: No space left on device (os error 28)\n");
    // A short text that needs no bridge must report the failure too. Output this small can sit in
    // a buffer until the program ends, so the error is noticed only if the final flush is checked
    // as well.
    auto v = run_nrv({"--version"}, options);
    EXPECT_EQ(v.status, 1);
    EXPECT_EQ(v.err, "nrv: could not write output: No space left on device (os error 28)\n");
}

TEST(Nrv, NetOpen) {
    // The address is not one that anything listens on; nrv has to print it, not connect to it.
    const std::string result = id_line(R"("event":"result","data":{"endpoint":"127.0.0.1:40001"})");
    // Each result event prints its endpoint, which is why the first case expects the address
    // twice, and output events are ignored. A closed event is the normal end and gives 0; losing
    // the connection gives 1 even though the endpoint was already printed. Durations are converted
    // to seconds, so " +5 m " is 5 * 60 = 300 and 1h is 3600. Without --ttl the member is left out
    // altogether, unlike timeoutSec, which is sent as null.
    run_cases({
        {"endpoint then closed",
         {"net", "open", "--host", "web", "--dest", "db:5432", "stray"},
         {id_line(R"("event":"notice","message":"Approval required")"), result,
          id_line(R"("event":"stdout","data":"aGk=")"), result,
          id_line(R"("event":"closed","reason":"ttl")")},
         R"({"dest":"db:5432","host":"web"})",
         0,
         "127.0.0.1:40001\n127.0.0.1:40001\n",
         "nrv: Approval required\nnrv: forward closed (ttl)\n",
         "net.open"},
        {"ttl in minutes",
         {"net", "open", "--host", " web", "--dest", "db:1 ", "--ttl", " +5 m "},
         {result, id_line(R"("event":"closed","reason":"client-disconnected")")},
         R"({"dest":"db:1 ","host":" web","ttlSec":300})",
         0,
         "127.0.0.1:40001\n",
         "nrv: forward closed (client-disconnected)\n"},
        {"refused",
         {"net", "open", "--host", "web", "--dest", "x:1", "--ttl", "1h"},
         {id_line(R"("event":"error","code":"ttl_exceeds_max","message":"TTL 3600s exceeds")")},
         R"({"dest":"x:1","host":"web","ttlSec":3600})",
         1,
         "",
         "nrv: TTL 3600s exceeds (ttl_exceeds_max)\n"},
        {"no endpoint",
         {"net", "open", "--host", "web", "--dest", "x:1"},
         {id_line(R"("event":"result","data":{"endpoint":5})")},
         R"({"dest":"x:1","host":"web"})",
         1,
         "",
         "nrv: the agent did not report a local endpoint\n"},
        {"connection lost",
         {"net", "open", "--host", "web", "--dest", "x:1"},
         {result},
         R"({"dest":"x:1","host":"web"})",
         1,
         "127.0.0.1:40001\n",
         "nrv: the app closed the agent connection\n"},
        {"host missing",
         {"net", "open", "web", "--dest", "x:1"},
         {},
         "",
         1,
         "",
         "nrv: --host is required\n"},
        {"dest missing",
         {"net", "open", "--host", "web"},
         {},
         "",
         1,
         "",
         "nrv: --dest is required\n"},
        {"ttl zero",
         {"net", "open", "--host", "w", "--dest", "d:1", "--ttl", "0h"},
         {},
         "",
         1,
         "",
         "nrv: --ttl must be greater than zero\n"},
    });
}

TEST(Nrv, TaskRun) {
    const std::string task = id_line(R"("event":"task","task":)" + TASK_RECORD);
    auto ended = [](const std::string& members) { return exit_line("nrv-1", members); };
    // The params when just the host and the command are given: each option that was not used is
    // still present as null.
    const std::string defaults =
        R"({"command":"make","cwd":null,"host":"web","shell":null,"timeoutSec":null})";
    // The task id is printed once, on standard error, although the first case delivers the record
    // twice; a closed event is passed over here. The end is judged in a fixed order: cancelled
    // gives 130, then timed out 124, then a signal 1, then the code itself, which is why the event
    // with both flags and a KILL signal expects 130. A repeated --command takes the last value, an
    // empty --cwd is sent as an empty string and not as null, and words behind -- are ignored.
    run_cases({
        {"record once, output, code",
         {"task", "run", "--host", "web", "--command", "make"},
         {id_line(
              R"("event":"notice","message":"Approval required; a human must approve this request in the app's Approvals panel")"),
          task, stdout_line("nrv-1", "building\n"), stderr_line("nrv-1", "warn\n"), task,
          id_line(R"("event":"closed","reason":"x")"),
          ended(R"("code":3,"signal":null,"timedOut":false,"cancelled":false)")},
         defaults,
         3,
         "building\n",
         "nrv: Approval required; a human must approve this request in the app's Approvals panel\n"
         "task: task-1-1\nwarn\n",
         "task.run"},
        {"options",
         {"task", "run", "--host", "web", "--command=a", "--command", "make", "--cwd", "",
          "--shell", " cmd ", "--timeout", "0", "--", "ignored"},
         {task, ended(R"("code":256,"timedOut":false)")},
         R"({"command":"make","cwd":"","host":"web","shell":"cmd","timeoutSec":0})",
         0,
         "",
         "task: task-1-1\n"},
        {"cancelled wins over timed out",
         {"task", "run", "--host", "web", "--command", "make"},
         {task, ended(R"("code":null,"signal":"KILL","timedOut":true,"cancelled":true)")},
         defaults,
         130,
         "",
         "task: task-1-1\nnrv: task cancelled\n"},
        {"timed out",
         {"task", "run", "--host", "web", "--command", "make"},
         {task, ended(R"("code":9,"signal":null,"timedOut":true)")},
         defaults,
         124,
         "",
         "task: task-1-1\nnrv: command timed out\n"},
        {"killed by a signal",
         {"task", "run", "--host", "web", "--command", "make"},
         {task, ended(R"("signal":"TERM","timedOut":false)")},
         defaults,
         1,
         "",
         "task: task-1-1\nnrv: remote command terminated by signal TERM\n"},
        {"denied",
         {"task", "run", "--host", "web", "--command", "make"},
         {id_line(
             R"("event":"error","code":"policy_denied","message":"Approval apr-1-1 denied task.run on web; nothing was run")")},
         defaults,
         1,
         "",
         "nrv: Approval apr-1-1 denied task.run on web; nothing was run (policy_denied)\n"},
        {"positional",
         {"task", "run", "--host", "web", "--command", "make", "now"},
         {},
         "",
         1,
         "",
         "nrv: unexpected positional arguments; pass the whole command via --command \"...\"\n"},
        {"no flags",
         {"task", "run", "--host", "web", "--command", "make", "--json"},
         {},
         "",
         1,
         "",
         "nrv: unknown option --json\n"},
        {"shell",
         {"task", "run", "--host", "web", "--command", "make", "--shell", "PowerShell"},
         {},
         "",
         1,
         "",
         "nrv: --shell must be posix, cmd or powershell, got `PowerShell`\n"},
        {"command blank",
         {"task", "run", "--host", "web", "--command", " "},
         {},
         "",
         1,
         "",
         "nrv: --command is required\n"},
    });
}

// These commands differ in how strict they are about words: status ignores a second id, while logs
// and retry answer it with their usage line. The order of id and flag does not matter.
TEST(Nrv, TaskStatusLogsCancelRetry) {
    const std::string task = id_line(R"("event":"task","task":)" + TASK_RECORD);
    // In the status table an absent or null field shows as "-", but an absent command leaves its
    // line empty. Plain logs print a snapshot: error output is skipped and the status is 0 even if
    // the exit event says code 2, timed out and cancelled; with --follow the same event decides
    // the status. The raw string with the J delimiter is needed because its message has a closing
    // parenthesis right before a quote, which would end an ordinary raw string.
    run_cases({
        {"status table",
         {"task", "status", "task-1-1", "second"},
         {id_line(
             R"("event":"result","data":{"id":"task-1-1","hostId":"h1","status":"failed","exitCode":0,"startedAt":5,"cwd":null,"logPath":"/l"})")},
         R"({"id":"task-1-1"})",
         0,
         "task: task-1-1\nhost: h1\nstatus: failed\nexit: 0\ncwd: -\nstartedAt: 5\nfinishedAt: "
         "-\nlog: /l\ncommand: \n",
         "",
         "task.status"},
        {"status json sorted",
         {"task", "status", "t", "--json"},
         {id_line(R"("event":"result","data":{"status":"running","id":"t"})")},
         R"({"id":"t"})",
         0,
         "{\n  \"id\": \"t\",\n  \"status\": \"running\"\n}\n",
         ""},
        {"status error",
         {"task", "status", "nope"},
         {id_line(
             R"J("event":"error","code":"not_found","message":"Task not found: nope (No such file)")J")},
         R"({"id":"nope"})",
         1,
         "",
         "nrv: Task not found: nope (No such file) (not_found)\n"},
        {"status other event",
         {"task", "status", "t"},
         {stdout_line("nrv-1", "x")},
         R"({"id":"t"})",
         1,
         "",
         "nrv: unexpected agent response: Stdout { data: \"eA==\" }\n"},
        {"status without id",
         {"task", "status", "--json"},
         {},
         "",
         1,
         "",
         "nrv: usage: nrv task status <task-id> [--json]\n"},
        {"logs snapshot",
         {"task", "logs", "t"},
         {stdout_line("nrv-1", "old\n"), stderr_line("nrv-1", "skipped"),
          exit_line("nrv-1", R"("code":2,"timedOut":true,"cancelled":true)")},
         R"({"id":"t"})",
         0,
         "old\n",
         "",
         "task.logs"},
        {"logs follow ends as the task",
         {"task", "logs", "--follow", "t"},
         {stdout_line("nrv-1", "old\n"), stdout_line("nrv-1", "new\n"),
          exit_line("nrv-1", R"("code":7,"timedOut":false)")},
         R"({"follow":true,"id":"t"})",
         7,
         "old\nnew\n",
         ""},
        {"logs follow cancelled",
         {"task", "logs", "t", "--follow"},
         {exit_line("nrv-1", R"("code":null,"timedOut":false,"cancelled":true)")},
         R"({"follow":true,"id":"t"})",
         130,
         "",
         "nrv: task cancelled\n"},
        {"logs two ids",
         {"task", "logs", "a", "b"},
         {},
         "",
         1,
         "",
         "nrv: usage: nrv task logs <task-id> [--follow]\n"},
        {"cancel",
         {"task", "cancel", "t"},
         {id_line(R"("event":"result","data":{"id":"t","status":"cancel_requested"})")},
         R"({"id":"t"})",
         0,
         "id: t\nstatus: cancel_requested\n",
         "",
         "task.cancel"},
        {"cancel json",
         {"task", "cancel", "--json", "t"},
         {id_line(R"("event":"result","data":{"status":"cancel_requested","id":"t"})")},
         R"({"id":"t"})",
         0,
         "{\n  \"id\": \"t\",\n  \"status\": \"cancel_requested\"\n}\n",
         ""},
        {"cancel finished",
         {"task", "cancel", "t"},
         {id_line(
             R"("event":"error","code":"task_not_running","message":"Task t is not running in this agent bridge; only an actively running task can be cancelled")")},
         R"({"id":"t"})",
         1,
         "",
         "nrv: Task t is not running in this agent bridge; only an actively running task can be "
         "cancelled (task_not_running)\n"},
        {"cancel without id",
         {"task", "cancel"},
         {},
         "",
         1,
         "",
         "nrv: usage: nrv task cancel <task-id> [--json]\n"},
        {"retry",
         {"task", "retry", "t"},
         {task, stdout_line("nrv-1", "again\n"),
          exit_line("nrv-1", R"("code":0,"timedOut":false)")},
         R"({"id":"t"})",
         0,
         "again\n",
         "task: task-1-1\n",
         "task.retry"},
        {"retry takes no flag",
         {"task", "retry", "t", "--follow"},
         {},
         "",
         1,
         "",
         "nrv: unknown option --follow\n"},
        {"retry two ids",
         {"task", "retry", "a", "b"},
         {},
         "",
         1,
         "",
         "nrv: usage: nrv task retry <task-id>\n"},
    });
}

// Texts the bridge hands over (messages, notices, table cells, records, reasons) reach the
// terminal with control and direction characters as visible escapes, and --json writes them as
// JSON escapes (the same value for a program that reads it). The remote command's own output is
// the command's, passed on byte for byte as ssh would.
TEST(Nrv, BridgeTextsReachTheTerminalAsVisibleEscapes) {
    // The raw string holds the six characters of the JSON escape and not the control byte. The
    // line sent by the bridge is thus valid JSON, and the real ESC and BEL appear only once nrv
    // has parsed it, which is the moment the escaping has to deal with.
    const std::string title = R"(\u001b]0;owned\u0007)";  // sets a terminal's title when raw
    const std::string shown_title = "\\u{1B}]0;owned\\u{7}";
    // The right-to-left override, a character that prints nothing itself but reverses the order in
    // which the following text is displayed.
    const std::string rlo = R"(\u202e)";
    const std::string record =
        R"({"id":"task-1-1","hostId":"h1","host":"web","command":"make)" + rlo +
        R"(","status":"running","startedAt":1,"stdoutPath":"o","stderrPath":"e","logPath":"l"})";
    // A tab inside a host name must show as a backslash and a t, or it would add a column to the
    // table. The JSON case also expects U+007F and U+0085 escaped, in names as well as values. For
    // the task id case, replace(7, 8, ...) swaps the id in a copy of the record: the value starts
    // behind the seven characters of {"id":" and task-1-1 is eight long. The bold sequence in the
    // ssh case stays raw, being the command's own output.
    run_cases({
        {"error message and code",
         {"hosts", "list"},
         {id_line(R"("event":"error","code":"x)" + title +
                  R"(","message":"Approval denied (decided by )" + title + R"X()")X")},
         "{}",
         1,
         "",
         "nrv: Approval denied (decided by " + shown_title + ") (x" + shown_title + ")\n"},
        {"table cells",
         {"hosts", "list"},
         {id_line(R"("event":"result","data":{"hosts":[{"id":"h)" + rlo + R"(","name":"a\tb)" +
                  title + R"(","host":"w","port":22,"username":"u\r","authType":"key"}]})")},
         "{}",
         0,
         "ID\tNAME\tENDPOINT\tUSERNAME\tAUTH\nh\\u{202E}\ta\\tb" + shown_title +
             "\tw:22\tu\\r\tkey\n",
         ""},
        {"json keeps the value, escaped",
         {"hosts", "list", "--json"},
         {id_line(R"("event":"result","data":{"n)" + rlo + R"(":"\u0085)" + title + R"(\u007f"})")},
         "{}",
         0,
         "{\n  \"n\\u202e\": \"\\u0085\\u001b]0;owned\\u0007\\u007f\"\n}\n",
         ""},
        {"notice, signal and output",
         {"ssh", "exec", "--host", "web", "--", "ls"},
         {id_line(R"("event":"notice","message":"n)" + title + R"(")"),
          stdout_line("nrv-1", "\x1b[1mbold\x1b[0m\n"),
          exit_line("nrv-1", R"("code":null,"signal":"TE)" + rlo + R"(RM","timedOut":false)")},
         R"({"command":"ls","host":"web","timeoutSec":null})",
         1,
         "\x1b[1mbold\x1b[0m\n",
         "nrv: n" + shown_title + "\nnrv: remote command terminated by signal TE\\u{202E}RM\n"},
        {"task id and record",
         {"task", "run", "--host", "web", "--command", "make"},
         {id_line(R"("event":"task","task":)" + std::string(record).replace(7, 8, "t" + rlo + "1")),
          exit_line("nrv-1", R"("code":0,"timedOut":false)")},
         R"({"command":"make","cwd":null,"host":"web","shell":null,"timeoutSec":null})",
         0,
         "",
         "task: t\\u{202E}1\n"},
        {"status rows",
         {"task", "status", "t"},
         {id_line(R"("event":"result","data":)" + record)},
         R"({"id":"t"})",
         0,
         "task: task-1-1\nhost: h1\nstatus: running\nexit: -\ncwd: -\nstartedAt: 1\nfinishedAt: "
         "-\nlog: l\ncommand: make\\u{202E}\n",
         ""},
        {"cancel rows",
         {"task", "cancel", "t"},
         {id_line(R"("event":"result","data":{"id":"t)" + title + R"(","status":"x"})")},
         R"({"id":"t"})",
         0,
         "id: t" + shown_title + "\nstatus: x\n",
         ""},
        {"forward endpoint and reason",
         {"net", "open", "--host", "web", "--dest", "db:1"},
         {id_line(R"("event":"result","data":{"endpoint":"127.0.0.1:1)" + rlo + R"("})"),
          id_line(R"("event":"closed","reason":"ttl)" + title + "\"")},
         R"({"dest":"db:1","host":"web"})",
         0,
         "127.0.0.1:1\\u{202E}\n",
         "nrv: forward closed (ttl" + shown_title + ")\n"},
        {"unexpected event",
         {"task", "status", "t"},
         {id_line(R"("event":"notice","message":"m)" + rlo + title + R"(")")},
         R"({"id":"t"})",
         1,
         "",
         "nrv: unexpected agent response: Notice { message: \"m\\u{202E}\\u001b]0;owned\\u0007\" "
         "}\n"},
    });
}

// Holds a file with exactly the given bytes for as long as the object lives, so it has to outlive
// the nrv runs that are given its path.
class PromptFile {
public:
    // The stream is a temporary, destroyed at the end of the statement, which flushes and closes
    // the file before the constructor returns. Calling path() here is fine because dir_ is
    // initialised before the body runs.
    explicit PromptFile(const std::string& bytes) { std::ofstream(path()) << bytes; }
    std::string path() const { return (dir_.path() / "prompt.md").string(); }

private:
    TempDir dir_{"nrv-prompt"};
};

TEST(Nrv, AgentRun) {
    // Starts with a byte order mark and has spaces and newlines around the text, so that any
    // trimming or decoding on the way to the bridge would show up in the request.
    PromptFile prompt("\xEF\xBB\xBF  Fix the build.\n\n");
    const std::string p = prompt.path();
    const std::string task = id_line(R"("event":"task","task":)" + TASK_RECORD);
    // The members are deliberately not in the order nrv prints them, three are absent and one is
    // not known to it. The expected --json output has its own fixed order, fills exitCode, signal
    // and error with null and drops the unknown member.
    const std::string finished_record =
        R"({"id":"task-1-1","hostId":"h1","host":"web","command":"pi","agent":"pi","cwd":"/srv","status":"cancelled",)"
        R"("startedAt":1,"finishedAt":9,"stdoutPath":"o","stderrPath":"e","logPath":"l","sandbox":"read-only","unknown":1})";
    // What the file must look like inside the request: the byte order mark is sent as its raw
    // UTF-8 bytes and the two newlines are JSON-escaped.
    const std::string sent_prompt = "\"prompt\":\"\xEF\xBB\xBF  Fix the build.\\n\\n\"";
    // Agent, model, sandbox and custom command are trimmed, while host and cwd go out as typed;
    // names stay case-sensitive after trimming. With --json the output events are not even
    // decoded, so the invalid base64 does no harm, the last record received is printed, and the
    // exit event still sets the status (130 here). If no record came, the status is 1 despite code
    // 0. A bad --timeout is reported before a missing prompt file, so options are checked before
    // the file is read.
    run_cases({
        {"streams like a task",
         {"agent", "run", "--host", "web", "--agent", " pi ", "--prompt-file", p},
         {task, stdout_line("nrv-1", "thinking\n"),
          exit_line("nrv-1", R"("code":0,"timedOut":false)")},
         R"({"agent":"pi","customCommand":null,"cwd":null,"host":"web","model":null,)" +
             sent_prompt + R"(,"sandbox":"workspace-write","shell":null,"timeoutSec":null})",
         0,
         "thinking\n",
         "task: task-1-1\n",
         "agent.run"},
        {"custom with options",
         {"agent",         "run",    "--host",           " web ",        "--agent", "custom",
          "--prompt-file", p,        "--custom-command", "  ./run.sh  ", "--model", " m1 ",
          "--cwd",         " /srv ", "--sandbox",        " read-only ",  "--shell", "posix",
          "--timeout",     "60"},
         {task, exit_line("nrv-1", R"("code":0,"timedOut":false)")},
         R"({"agent":"custom","customCommand":"./run.sh","cwd":" /srv ","host":" web ","model":"m1",)" +
             sent_prompt + R"(,"sandbox":"read-only","shell":"posix","timeoutSec":60})",
         0,
         "",
         "task: task-1-1\n"},
        {"json prints the last record",
         {"agent", "run", "--host", "web", "--agent", "pi", "--prompt-file", p, "--json"},
         {task, stdout_line("nrv-1", "not shown"),
          id_line(R"("event":"stdout","data":"not base64!")"),
          id_line(R"("event":"task","task":)" + finished_record),
          exit_line("nrv-1", R"("code":null,"timedOut":false,"cancelled":true)")},
         R"({"agent":"pi","customCommand":null,"cwd":null,"host":"web","model":null,)" +
             sent_prompt + R"(,"sandbox":"workspace-write","shell":null,"timeoutSec":null})",
         130,
         "{\n  \"id\": \"task-1-1\",\n  \"hostId\": \"h1\",\n  \"host\": \"web\",\n  \"command\": "
         "\"pi\",\n"
         "  \"cwd\": \"/srv\",\n  \"agent\": \"pi\",\n  \"sandbox\": \"read-only\",\n  \"status\": "
         "\"cancelled\",\n"
         "  \"exitCode\": null,\n  \"signal\": null,\n  \"startedAt\": 1,\n  \"finishedAt\": 9,\n"
         "  \"stdoutPath\": \"o\",\n  \"stderrPath\": \"e\",\n  \"logPath\": \"l\",\n  \"error\": "
         "null\n}\n",
         "task: task-1-1\nnrv: task cancelled\n"},
        {"json without a record",
         {"agent", "run", "--host", "web", "--agent", "pi", "--prompt-file", p, "--json"},
         {exit_line("nrv-1", R"("code":0,"timedOut":false)")},
         R"({"agent":"pi","customCommand":null,"cwd":null,"host":"web","model":null,)" +
             sent_prompt + R"(,"sandbox":"workspace-write","shell":null,"timeoutSec":null})",
         1,
         "",
         "nrv: the agent finished without sending a task record; drop --json to stream the output "
         "instead\n"},
        {"positional",
         {"agent", "run", "--host", "web", "x"},
         {},
         "",
         1,
         "",
         "nrv: unexpected positional arguments; pass the prompt through --prompt-file <path>\n"},
        {"agent case",
         {"agent", "run", "--host", "web", "--agent", "Custom", "--prompt-file", p},
         {},
         "",
         1,
         "",
         "nrv: --agent must be pi, codex or custom, got `Custom`\n"},
        {"agent missing",
         {"agent", "run", "--host", "web", "--prompt-file", p},
         {},
         "",
         1,
         "",
         "nrv: --agent is required\n"},
        {"prompt missing",
         {"agent", "run", "--host", "web", "--agent", "pi"},
         {},
         "",
         1,
         "",
         "nrv: --prompt-file is required\n"},
        {"sandbox",
         {"agent", "run", "--host", "w", "--agent", "pi", "--prompt-file", p, "--sandbox",
          "Read-Only"},
         {},
         "",
         1,
         "",
         "nrv: --sandbox must be read-only or workspace-write, got `Read-Only`\n"},
        {"custom command with codex",
         {"agent", "run", "--host", "w", "--agent", "codex", "--prompt-file", p, "--custom-command",
          "x"},
         {},
         "",
         1,
         "",
         "nrv: --custom-command is only valid with --agent custom; pi and codex run their own "
         "command on the remote host\n"},
        {"custom without command",
         {"agent", "run", "--host", "w", "--agent", "custom", "--prompt-file", p,
          "--custom-command", "  "},
         {},
         "",
         1,
         "",
         "nrv: --agent custom requires --custom-command <cmd>: the remote host runs the command "
         "you name\n"},
        {"checks before the file",
         {"agent", "run", "--host", "w", "--agent", "pi", "--prompt-file", "/nonexistent/p",
          "--timeout", "x"},
         {},
         "",
         1,
         "",
         "nrv: --timeout must be a number of seconds, got `x`\n"},
        {"unreadable file",
         {"agent", "run", "--host", "w", "--agent", "pi", "--prompt-file", "/nonexistent/p"},
         {},
         "",
         1,
         "",
         "nrv: could not read --prompt-file `/nonexistent/p`: No such file or directory (os error "
         "2)\n"},
    });
}

// Two limits of 49152 bytes apply, one to the file as it is and one to its JSON-escaped form, and
// each is tested at its edge or beyond it.
TEST(Nrv, PromptFileBounds) {
    struct Bound {
        std::string bytes;
        std::string error;  // after "--prompt-file `<path>`"; empty: accepted
    };
    // Escaping decides the later rows: 30000 quotes double to 60000 bytes, and 8192 control
    // characters take six bytes each, 49152, so that one more letter makes 49153. 24576
    // backslashes double to exactly 49152 and are accepted. The same number of newlines would fit
    // just as well, but a prompt of nothing but blanks counts as empty.
    const std::vector<Bound> bounds = {
        {std::string(49152, 'a'), ""},
        {std::string(49153, 'a'),
         " is larger than 49152 bytes; an agent prompt accepts at most 49152 bytes (48 KiB)"},
        {" \n\t\n ", " is empty; an agent task needs a prompt"},
        {"", " is empty; an agent task needs a prompt"},
        {"bad \xff byte", " is not valid UTF-8; save the prompt as UTF-8 text"},
        {std::string(30000, '"'),
         " needs 60000 bytes once JSON-escaped; an agent prompt accepts at most 49152 bytes "
         "(remove quotes, "
         "backslashes or control characters)"},
        {std::string(8192, '\x01') + "x",
         " needs 49153 bytes once JSON-escaped; an agent prompt accepts at most "
         "49152 bytes (remove quotes, backslashes or control characters)"},
        {std::string(24576, '\n'), " is empty; an agent task needs a prompt"},
        {std::string(24576, '\\'), ""},
    };
    for (const auto& b : bounds) {
        PromptFile prompt(b.bytes);
        // Built for the refused prompts too, so that the check for an untouched bridge means that
        // nrv chose not to send, not that it had nowhere to send to.
        FakeBridge bridge({replies({exit_line("nrv-1", R"("code":0,"timedOut":false)")})});
        auto r = run_nrv(
            {"agent", "run", "--host", "w", "--agent", "pi", "--prompt-file", prompt.path()},
            at(bridge));
        if (b.error.empty()) {
            EXPECT_EQ(r.status, 0) << r.err;
            ASSERT_EQ(bridge.received().size(), 1u);
            auto request = nlohmann::json::parse(bridge.received()[0]);
            // Compares the decoded prompt with the file, so an accepted prompt must survive the
            // escaping unchanged at full length.
            EXPECT_EQ(request["params"]["prompt"].get<std::string>(), b.bytes);
        } else {
            EXPECT_EQ(r.status, 1);
            // The path is put in here because the temporary directory is not known when the table
            // is written.
            EXPECT_EQ(r.err, "nrv: --prompt-file `" + prompt.path() + "`" + b.error + "\n");
            EXPECT_TRUE(bridge.received().empty());
        }
    }
}

TEST(Nrv, DiscoveryFromTheProgramsOwnDirectory) {
    FakeBridge bridge({replies({id_line(R"("event":"result","data":{"hosts":[]})")})});
    TempDir tree("nrv-install");
    fs::create_directories(tree.path() / "bin");
    // The program is copied, since the search starts from where the executable lies; run from its
    // build directory it would look at the wrong places.
    fs::copy_file(nrv_program(), tree.path() / "bin" / "nrv");
    // The parent of the program's directory holds the data directory the bridge serves.
    fs::create_directories(tree.path() / "startup-data" / "agent");
    // The copied descriptor still names the address of the running bridge, so the conversation
    // works although the files now lie in another directory. The token has to be copied along with
    // it, as it is looked for in the same place.
    fs::copy_file(bridge.descriptor(), tree.path() / "startup-data/agent/endpoint.json");
    fs::copy_file(bridge.data_dir() / "agent/token", tree.path() / "startup-data/agent/token");
    // NRV_AGENT_ENDPOINT is left unset on purpose, because setting it would bypass the search that
    // is being tested.
    NrvOptions options;
    options.program = tree.path() / "bin" / "nrv";
    auto r = run_nrv({"hosts", "list"}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "ID\tNAME\tENDPOINT\tUSERNAME\tAUTH\n");

    // Nothing served anywhere: the places looked in, in order.
    fs::remove_all(tree.path() / "startup-data");
    // Points the user's data directory into the temporary tree. The later places in the list then
    // have predictable paths, and an installation on the machine running the tests cannot be found
    // by accident.
    options.env = {{"XDG_DATA_HOME", (tree.path() / "xdg").string()}};
    r = run_nrv({"hosts", "list"}, options);
    EXPECT_EQ(r.status, 1);
    const std::string t = tree.path().string();
    // The whole list is compared, so the order counts: the program's own directory first, then its
    // parent, which is where the first run found the bridge, and then the places under the data
    // home.
    EXPECT_EQ(
        r.err,
        "nrv: No agent endpoint found. Is Norvane or the nrvd daemon running?\nLooked in:\n  " + t +
            "/bin/startup-data/agent/endpoint.json\n  " + t +
            "/startup-data/agent/endpoint.json\n  " + t +
            "/xdg/Norvane/startup-data/agent/endpoint.json\n  " + t +
            "/xdg/Programs/Norvane/startup-data/agent/endpoint.json\n  " + t +
            "/xdg/org.norvane.Norvane/agent/endpoint.json\nSet NRV_DATA_DIR to the data directory "
            "the "
            "host serves, or NRV_AGENT_ENDPOINT to the agent/endpoint.json file (or its data "
            "directory).\n");
}

// The port of a bridge that died, taken by another user: nrv says so and sends nothing there.
TEST(Nrv, AStaleEndpointTakenByAnotherUserGetsNoRequest) {
    const OtherUser other = other_user();
    // The script would let the command succeed with status 0. A program that skipped the owner
    // check would therefore pass as a normal run, and the expectations below would catch it.
    FakeBridge bridge({replies({exit_line("nrv-1", R"("code":0,"timedOut":false)")})}, other);
    auto r = run_nrv({"ssh", "exec", "--host", "web", "--", "cat ~/.ssh/id_ed25519"}, at(bridge));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The message has to name the descriptor, the address and both user ids. The own id is the
    // effective one, hence geteuid() and not getuid().
    EXPECT_EQ(r.err, "nrv: Agent endpoint " + bridge.descriptor().string() +
                         " is stale: the listener at " + bridge.address() + " belongs to uid " +
                         std::to_string(other.uid) + ", not to this user (uid " +
                         std::to_string(::geteuid()) +
                         "); refusing to send the agent token (start Norvane or nrvd again to "
                         "publish a new endpoint)\n");
    // The point of the test: neither the token nor the command text may have left the program by
    // the time it reports the foreign owner.
    EXPECT_TRUE(bridge.received().empty()) << bridge.received().front();
}

TEST(Nrv, LiteralEndpointNeedsItsToken) {
    FakeBridge bridge({replies({id_line(R"("event":"result","data":{"hosts":[]})")})});
    // Blanks around the address are accepted. Given an address there is no data directory to read
    // a token from, so it comes from the second variable; the value differs from the bridge's own
    // token, which lets the check below prove where it came from.
    auto r = run_nrv({"hosts", "list"}, {{{"NRV_AGENT_ENDPOINT", " " + bridge.address() + " "},
                                          {"NRV_AGENT_TOKEN", "secret-token"}}});
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(bridge.received().size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(bridge.received()[0])["token"], "secret-token");
    // The bridge still has its token file on disk, but nrv must not go looking for it: an address
    // without a token is an error of the settings.
    r = run_nrv({"hosts", "list"}, {{{"NRV_AGENT_ENDPOINT", bridge.address()}}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "nrv: NRV_AGENT_TOKEN must be set when NRV_AGENT_ENDPOINT is an address\n");
}

}  // namespace
}  // namespace nrv::testing
