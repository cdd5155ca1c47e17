/*
 * Builds the two long texts of the server: the help for the command line and the instructions
 * returned by initialize. Both take the tool names from tool_table(), split by whether a tool
 * changes a remote host, so these lists follow the table without an edit here. tool_names picks
 * the names, listed joins them into a phrase, and wrapped folds the phrases of the help text to
 * its width. The prose around them is fixed and describes the same rules in both texts, so a
 * changed rule has to be edited in both. Each text is built on its first use and then kept.
 */
#include "mcp/texts.hpp"

#include <vector>

#include "mcp/catalogue.hpp"

namespace nrv::mcp {

namespace {

// The names of the tools that change a remote host, or of the read-only ones, in table order.
std::vector<std::string_view> tool_names(bool changing) {
    // Holds views and not copies, so the names in tool_table() must outlive the result.
    std::vector<std::string_view> names;
    for (const Tool& t : tool_table())
        if (t.changes_remote_host() == changing) names.push_back(t.name);
    return names;
}

// The help text's lines hold at most this many columns.
constexpr std::size_t HELP_COLUMNS = 79;

// The words of `text` on lines of at most HELP_COLUMNS, the first line after `first` and the
// others after `rest`, each line ended by a line feed.
std::string wrapped(std::string_view text, std::string_view first, std::string_view rest) {
    // Finished lines go to `out`, while `line` is the one being filled and starts out holding its
    // prefix. The prefix therefore counts towards the width.
    std::string out;
    std::string line(first);
    // True while the line has only its prefix. Testing line.empty() would not do, since the prefix
    // is usually not empty. The flag keeps a space from being put before the first word.
    bool empty = true;
    std::size_t at = 0;
    while (at < text.size()) {
        // Words end at a single space, and a line feed in the text would be taken as part of a
        // word. Two spaces in a row give an empty word, so both spaces are kept inside a line.
        std::size_t end = text.find(' ', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view word = text.substr(at, end - at);
        // After the last word this is one past the size, which ends the loop before substr could
        // be given a position out of range.
        at = end + 1;
        // The 1 is the space before the word. A line of 70 takes a word of 8, as 70 + 1 + 8 = 79,
        // but a word of 9 starts a new line. A word too long for any line is not split: it gets a
        // line of its own, and the `empty` test keeps a line with only the prefix from being
        // written before it. Sizes are in bytes, which equal columns only for ASCII text.
        if (!empty && line.size() + 1 + word.size() > HELP_COLUMNS) {
            out += line + "\n";
            line = rest;
            empty = true;
        }
        if (!empty) line += ' ';
        line += word;
        empty = false;
    }
    // The last line is still pending when the loop ends. For an empty text this gives the first
    // prefix alone on a line.
    return out + line + "\n";
}

// As wide as "  --allow-exec   ", so that continued lines stand under the start of the
// description. The --help and --version lines in the fixed text are padded to the same column by
// hand, and all of them must change together.
constexpr std::string_view OPTION_INDENT = "                 ";

// Alternates fixed blocks with wrapped ones. A sentence that lists tools goes through wrapped,
// because its length depends on the table; the fixed blocks have their line breaks typed in, so
// whoever edits them must keep the width by hand.
std::string build_usage() {
    const auto changing = tool_names(true);
    const auto read_only = tool_names(false);
    // The USAGE delimiter lets the text hold quotes and parentheses as they are. Each fixed block
    // ends with a line feed just before its closing delimiter, so what is appended next starts on
    // a new line.
    std::string text = R"USAGE(nrv-mcp — MCP server for Norvane (stdio)

Usage:
  nrv-mcp [--allow-exec]

Options:
)USAGE";
    // The first prefix carries the option's name, so the name and the start of its description
    // share a line.
    text +=
        wrapped("Enable the tools that change a remote host: " + listed(changing, " and ") + ".",
                "  --allow-exec   ", OPTION_INDENT);
    // Continues the description of --allow-exec, so even its first line gets the indent and not an
    // option name.
    text += wrapped(
        "Without it they are still listed by tools/list but every tools/call fails "
        "with an MCP tool error. " +
            listed(read_only, " and ") + " are always available.",
        OPTION_INDENT, OPTION_INDENT);
    // The text starts right after the opening delimiter: wrapped has already ended the previous
    // line, and a line break here would leave a blank one between the options.
    text += R"USAGE(  --help         Print this help.
  --version      Print the version.

The server speaks line-delimited JSON-RPC 2.0 over stdin/stdout and drives the
running Norvane app through the same loopback agent bridge as `nrv`
(NRV_AGENT_ENDPOINT and NRV_DATA_DIR apply). stdout carries protocol JSON only;
diagnostics go to stderr.

Policy:
)USAGE";
    // The read-only names stand in parentheses as a plain list, so they are joined with ", "
    // throughout and without an "and". The ping is named separately because it belongs to the
    // bridge and is not taken from the tool table.
    text += wrapped(
        "The target app's agent-policy.json is enforced on the bridge. mode "
        "\"read-only\" refuses " +
            listed(changing, " and ") + "; the read-only methods (" + listed(read_only, ", ") +
            ") and the bridge's own ping stay available.",
        "  ", "  ");
    // The limits in this block are typed in, not taken from constants, so a limit changed
    // elsewhere does not reach the help by itself. The two prompt limits belong together: a UTF-8
    // character takes at most 4 bytes, and 12288 * 4 = 49152, so a prompt within the character
    // limit also keeps to the raw byte limit. Tool names inside the prose are fixed too and do not
    // follow a rename in the table.
    text += R"USAGE(  mode "ask" runs the same host, command and destination rules and then parks
  a write call in agent/approvals/pending/ until a human answers it in the
  app's Approvals panel (approvalTimeoutSec, default 300 seconds): the call can
  block until then, fails with approval_timeout when nobody answers, and a
  refusal arrives as code policy_denied with reason approval_denied.
  nrv_task_cancel is never parked, even in ask mode: stopping a runaway task
  must not wait for a person, though the task's host rules still apply. Host,
  command and destination rules can refuse a call, and each decision is
  appended to logs/agent-audit.jsonl unless the policy sets "audit": false
  (the rules still apply, only the trail stops). An empty allow list means no
  restriction.

  An approval is a guard against accidental writes and an audit trail, not a
  security sandbox: pending and decision files are plain files the local user
  (or anything acting as that user) can write, and nrv-mcp never approves its
  own call. A tool call in ask mode can wait up to approvalTimeoutSec, so the
  MCP host must allow a call to block that long instead of failing it as a
  hung call; nrv-mcp reports the wait on stderr as "nrv-mcp: …".

  This is an advisory guard, not a sandbox: the policy matches host, command and
  destination strings (case-insensitive substrings) inside the app's own
  process, so a call it permits can still do something nobody intended. Real
  isolation has to happen on the remote host.

nrv_task_run returns as soon as the task starts; poll nrv_task_status and
nrv_task_logs for progress and output. nrv_agent_run dispatches an Agent task
(pi, codex or a custom command) the same way: the answer carries the task id
only, stdout/stderr stay in the task log, and an ask-mode dispatch waits for a
person before the task exists. That policy gates only the start: the remote
agent's own behaviour is outside it, and for agent custom, customCommand is a
command line the remote host runs as given and reads the uploaded prompt from
NRV_AGENT_PROMPT_FILE ($NRV_AGENT_PROMPT_FILE for shell posix,
$env:NRV_AGENT_PROMPT_FILE for powershell, "%NRV_AGENT_PROMPT_FILE%" for cmd,
where the path is substituted into the command that runs; a wrapper .bat also
sees the variable but needs `call wrapper.bat` or `cmd /c wrapper.bat` to
return). With a cwd, shell cmd runs
`cd /d <dir> || exit /b 1 & set ... & <command>`, so a failed cd ends the script
before the command runs and the command is never wrapped in a `( ... )` group;
an unquoted `(` or `)` in it is ordinary text. In ask mode the person answering
sees the agent, host, a bounded prompt preview, then cwd, model and sandbox,
because the bridge writes that summary into the pending request's display text;
the prompt itself is capped at 49152 UTF-8 bytes, which the schema states as
12288 characters (JSON Schema counts characters, the bridge validates bytes and
JSON-escapes the text). nrv_net_open keeps at most 4 forwards per process;
when ttlSec is omitted the bridge applies its default (600 seconds, or the
policy's maxTtlSec, which may also refuse a TTL that is too long).

nrv_task_cancel asks the app to stop a task that is still running in its
bridge; it answers cancel_requested at once, the task closes its SSH channel,
and its record ends as cancelled with no exit code. Only a task that is
actually running can be stopped: one that finished, or a running record left
by a bridge that is gone, answers task_not_running, and stopping is best effort
by closing the channel (no process-tree kill).

nrv_task_retry re-runs one finished ordinary task from its own record: the new
task gets a fresh id, the original record is left exactly as it was, and the
new one carries retryOf pointing at it. Only a task that ended failed,
cancelled, timeout, error or interrupted can be retried; a running or
succeeded task, an unknown id and an agent task are refused (an agent prompt is
never persisted, so there is nothing to re-run). A retry is not a policy
bypass: the record's host and command go through the same host/command rules,
the same mode "ask" approval and the same audit trail as the original run, and
it answers at once like nrv_task_run.
)USAGE";
    return text;
}

// Gives one paragraph without line breaks, unlike the help text, so wrapped is not used.
// Neighbouring literals are joined with nothing between them, so a piece must carry its own space
// at the end or two words run together.
std::string build_instructions() {
    // A copy of the read-only names that can be extended. The ping goes in last, so listed puts it
    // after the " and "; the first sentence of the text uses a fresh list without it, since ping
    // is not one of the tools described there.
    auto with_ping = tool_names(false);
    with_ping.push_back("ping");
    // The chain of + works because listed returns a std::string, which makes every + have a string
    // on one side; two literals could not be added this way. The escaped prompt limit leaves room
    // in the request line: 64 KiB is 65536 bytes, and 65536 - 49152 = 16384 remain for the other
    // fields.
    return "Tools drive the running Norvane app. " + listed(tool_names(false), " and ") +
           " are read-only; " + listed(tool_names(true), " and ") +
           " change a remote host and only work when nrv-mcp was started with --allow-exec. The "
           "app's agent-policy.json can refuse any of these calls (mode \"read-only\" refuses the "
           "changing tools but keeps " +
           listed(with_ping, " and ") +
           " available); a refusal is reported as a tool error naming the rule. "
           "mode \"ask\" instead parks a changing call until a human answers it in the app's "
           "Approvals panel (approvalTimeoutSec, default 300s): the call can block until then, a "
           "refusal arrives as code policy_denied with reason approval_denied, and an unanswered "
           "call "
           "fails with approval_timeout. nrv_task_cancel is never parked, even in ask mode: "
           "stopping "
           "a runaway task must not wait for a person, though the task's host rules still apply. "
           "Give "
           "the host's tool timeout enough room for that wait. An approval is a guard against "
           "accidental writes and an audit trail, not a security sandbox: the queue is plain files "
           "the local user can write, and nrv-mcp cannot approve its own call. The policy is "
           "advisory "
           "string matching inside the app, not a sandbox. nrv_task_run returns as soon as the "
           "task "
           "starts; poll nrv_task_status/nrv_task_logs for its output. nrv_agent_run dispatches an "
           "Agent task to a remote host (agent pi, codex or custom): it likewise returns the task "
           "id "
           "and status at once, its stdout/stderr are read back with nrv_task_logs, and in ask "
           "mode "
           "the dispatch waits for a human before the remote agent starts. The policy gates only "
           "that "
           "start: what the remote agent does afterwards on that host is outside the app's policy, "
           "and with agent custom, customCommand is exactly a command line the remote host runs as "
           "given and reads the uploaded prompt from NRV_AGENT_PROMPT_FILE ($NRV_AGENT_PROMPT_FILE "
           "for shell posix, $env:NRV_AGENT_PROMPT_FILE for powershell, "
           "\"%NRV_AGENT_PROMPT_FILE%\" "
           "for cmd, where the path is substituted into the command that runs; a wrapper .bat also "
           "sees the variable but needs `call wrapper.bat` or `cmd /c wrapper.bat` to return). "
           "With a "
           "cwd, shell cmd runs `cd /d <dir> || exit /b 1 & set ... & <command>`, so a failed cd "
           "ends "
           "the script before the command and the command is not wrapped in a `( ... )` group. A "
           "parked nrv_agent_run shows the approver the agent, host, a bounded prompt preview, "
           "then "
           "cwd, model and sandbox, because the bridge writes that summary into the pending "
           "request's "
           "display text. The prompt is capped at 49152 UTF-8 bytes, and at 49152 bytes again once "
           "JSON-escaped (the request line is capped at 64 KiB); the schema states the raw bound "
           "as "
           "12288 characters because JSON Schema counts characters while the bridge validates "
           "bytes. "
           "nrv_net_open uses 600 seconds when ttlSec is omitted, unless the policy caps it with "
           "maxTtlSec. nrv_task_cancel stops a task that is still running in the app's bridge: it "
           "answers cancel_requested at once, the task closes its SSH channel and its record ends "
           "as "
           "cancelled with no exit code, and the log written so far is kept. Only a running task "
           "can "
           "be stopped; one that finished, or a running record left by a bridge that is gone, "
           "answers "
           "task_not_running. Stopping is best effort by closing the channel; there is no "
           "process-tree kill. nrv_task_retry re-runs one finished ordinary task from its own "
           "record "
           "and answers at once like nrv_task_run: only a task that ended failed, cancelled, "
           "timeout, "
           "error or interrupted can be retried, while a running or succeeded task, an unknown id "
           "and "
           "an agent task are refused because an agent prompt is never persisted; the new task "
           "carries retryOf, the original record is left unchanged, and the retry goes through the "
           "same host/command rules, ask-mode approval and audit trail as the first run.";
}

}  // namespace

// Joins the items with ", " and puts `last` before the final one. With " and ", the items a, b, c
// give "a, b and c", and a, b give "a and b"; one item stands alone and no items give an empty
// string.
std::string listed(std::span<const std::string_view> items, std::string_view last) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        // The i > 0 test comes first because a single item is also the final one and would
        // otherwise get `last` in front of it.
        if (i > 0) out += i + 1 == items.size() ? last : ", ";
        out += items[i];
    }
    return out;
}

// The static is initialised once, on the first call, even when threads call at the same time. The
// reference stays valid until the program's statics are destroyed, so callers need a copy only if
// they change the text.
const std::string& usage_text() {
    static const std::string text = build_usage();
    return text;
}

const std::string& instructions_text() {
    // Built when a client first sends initialize and reused after that, so the tool names are
    // those the table held at that moment.
    static const std::string text = build_instructions();
    return text;
}

}  // namespace nrv::mcp
