/*
 * Builds the help texts that nrv prints and hands each out by reference. Two are single literals
 * with their line breaks typed in; the longer ones are assembled by a build function from raw
 * synopsis lines and from prose that paragraph and entry pass through wrap. Each accessor keeps
 * its text in a function-local static, so the work happens on the first call and later calls
 * return the same string. The prose repeats limits, defaults and exit statuses that other code
 * decides, so a change there needs a matching edit here.
 */
#include "cli/texts.hpp"

#include <string_view>
#include <vector>

namespace nrv::cli {

namespace {

// Characters, not bytes: the texts hold a few non-ASCII dashes.
std::size_t width_of(std::string_view s) {
    // UTF-8 continuation bytes start with the bits 10, so the mask 0xC0 leaves 0x80 for them and
    // they are skipped. A long dash is E2 80 94: E2 counts, 80 and 94 do not, and the width is 1
    // instead of 3. Code points are counted, so a double-width character is 1 too.
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// Fills lines of at most `width` characters with the words of `text`; the first line starts
// after `first` (already written by the caller), the others with `indent`.
std::string wrap(std::string_view text, std::size_t width, std::size_t first, std::size_t indent) {
    // A greedy fill: each word joins the current line if it fits with the blank before it, else it
    // opens a new one. Only blanks separate words, so a line feed inside `text` would be carried
    // along as part of a word and spoil the count.
    std::string out;
    // Starting at `first` makes the caller's prefix count against the first line: with width 78
    // and first 24, 54 characters are left.
    std::size_t col = first;
    bool line_empty = true;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto end = text.find(' ', pos);
        // The last word has no blank after it, so the end of the text closes it; pos then becomes
        // size + 1, which ends the loop.
        if (end == std::string_view::npos) end = text.size();
        std::string_view word = text.substr(pos, end - pos);
        pos = end + 1;
        // Two blanks in a row give an empty word. Skipping it reduces a run of blanks to one,
        // which is why hand-aligned lines cannot go through here.
        if (word.empty()) continue;
        std::size_t w = width_of(word);
        // The 1 is the blank still to be written. At column 70 with width 78, a word of 7 ends
        // exactly on 78 and stays, one of 8 moves down. A word at the start of a line is never
        // moved, so one wider than the line is put out uncut past the edge.
        if (!line_empty && col + 1 + w > width) {
            out += "\n" + std::string(indent, ' ');
            col = indent;
            line_empty = true;
        }
        if (!line_empty) {
            out += ' ';
            ++col;
        }
        out += word;
        col += w;
        line_empty = false;
    }
    // One line feed ends the result, even for an empty text; callers that want a blank line add
    // another themselves.
    return out + "\n";
}

// Writes the first indent itself and passes it to wrap twice: as the column already used and as
// the indent of the lines after. With width 78 and indent 2, as for the policy text, a line has
// room for 76 characters.
std::string paragraph(std::string_view text, std::size_t width = 80, std::size_t indent = 0) {
    return std::string(indent, ' ') + wrap(text, width, indent, indent);
}

// "  head" and its explanation from the 25th character on, wrapped at 78; a head that reaches
// the column gets two blanks after it.
constexpr std::size_t EXPLANATION_COLUMN = 24;

// The head is measured together with its two leading blanks, and wrap is told where the padding
// ended, so the first line breaks at the same right edge as the rest.
std::string entry(std::string_view head, std::string_view text) {
    std::string line = "  " + std::string(head);
    std::size_t used = width_of(line);
    // At least two blanks must separate head and explanation. `--prompt-file <path>` with its
    // margin is 22 wide and just fits; `--timeout <seconds>` is 21 and gets three blanks.
    // `--custom-command <cmd>` is 24, so its text begins after 26 characters, while its further
    // lines still begin after 24.
    if (used + 2 > EXPLANATION_COLUMN) {
        line += "  ";
        used += 2;
    } else {
        line += std::string(EXPLANATION_COLUMN - used, ' ');
        used = EXPLANATION_COLUMN;
    }
    return line + wrap(text, 78, used, EXPLANATION_COLUMN);
}

// Joins the sections in reading order. Since wrap ends a block with a single line feed, a heading
// that follows one starts with a line feed of its own to leave a blank line. The literals of a
// block are glued together with nothing between them, so each piece needs its trailing blank, or
// two words merge.
std::string build_usage() {
    std::string s;
    s += "nrv — local agent bridge for Norvane\n\n";
    s += "Usage:\n";
    // Some forms span several literals; only a comma ends a form, and losing one would put two
    // commands on one line and still compile. Forms are not wrapped, so long ones run past 78
    // characters.
    for (const char* form : {
             "nrv hosts list [--json]",
             "nrv ssh exec --host <id|name> [--timeout <seconds>] -- <command>",
             "nrv net open --host <id|name> --dest <host:port> [--ttl <duration>]",
             "nrv task run --host <id|name> --command <command> [--cwd <dir>] "
             "[--shell posix|cmd|powershell] [--timeout <seconds>]",
             "nrv agent run --host <id|name> --agent pi|codex|custom --prompt-file <file> "
             "[--cwd <dir>] [--model <model>] [--sandbox read-only|workspace-write] "
             "[--shell posix|cmd|powershell] [--timeout <seconds>] [--custom-command <cmd>] "
             "[--json]",
             "nrv task status <task-id> [--json]",
             "nrv task logs <task-id> [--follow]",
             "nrv task cancel <task-id> [--json]",
             "nrv task retry <task-id>",
             "nrv approvals list [--json]",
             "nrv approvals approve <id> [--by <label>]",
             "nrv approvals deny <id> [--reason <text>] [--by <label>]",
             "nrv --version",
         })
        s += "  " + std::string(form) + "\n";
    s += "\nOptions:\n";
    // For `task run` nrv does not fill in the 300: timeout_param sends null when the option is
    // absent, and the default is then the bridge's.
    s += entry("--timeout <seconds>", "Wall-clock limit; 0 means no limit (default 300).");
    s += entry("--ttl <duration>",
               "Stops the forward after 30, 30s, 5m or 1h. Without --ttl the bridge applies its "
               "default (600s, or the policy's network.maxTtlSec).");
    // These are the names parse_shell_option accepts, so another shell would have to be added in
    // both places.
    s += entry("--shell <name>",
               "The shell that runs the --cwd prefix for `task run` and `agent run`: posix "
               "(default), cmd or powershell. A Windows remote needs --shell cmd or --shell "
               "powershell.");
    s += entry("--agent <name>",
               "The agent that `agent run` dispatches on the remote host: pi, codex or custom.");
    // 48 KiB and 49152 are the same bound, 48 x 1024. Bytes and characters differ outside ASCII:
    // 20000 characters of three bytes make 60000 bytes, which is too many.
    s += entry("--prompt-file <path>",
               "A local UTF-8 file holding the prompt, at most 48 KiB and not empty. The prompt "
               "reaches the bridge byte for byte; the bound is 49152 bytes, not characters. pi "
               "reads it with $(cat ...), so trailing newlines are dropped on the remote side.");
    s += entry("--model <model>", "Optional model name passed to the remote agent.");
    s += entry("--sandbox <mode>",
               "read-only or workspace-write (default workspace-write) for `agent run`.");
    s += entry("--custom-command <cmd>",
               "The command that `agent run --agent custom` runs remotely: required for that "
               "agent, refused for pi and codex. It runs on the remote host unchanged and reads "
               "the prompt from NRV_AGENT_PROMPT_FILE: $NRV_AGENT_PROMPT_FILE for --shell posix, "
               "$env:NRV_AGENT_PROMPT_FILE for powershell and \"%NRV_AGENT_PROMPT_FILE%\" for "
               "cmd (the path is substituted into the command that runs). A wrapper .bat also "
               "sees the variable but needs `call wrapper.bat` or `cmd /c wrapper.bat` to "
               "return.");
    s += entry("--json",
               "Print the raw JSON result instead of a table; for `agent run` it replaces the "
               "streamed output with the final task record.");
    // 124 and 130 come from exit_status, called with cancelled_counts set; the snapshot's 0 is
    // returned by task_logs, which then ignores what the exit event says.
    s += entry("--follow",
               "`task logs` keeps streaming: the existing log first, then everything the running "
               "task appends, until the task ends. The exit status is then the task's own (124 "
               "timeout, 130 cancelled); without it the log is a one-shot snapshot that exits 0.");
    s += entry("--by <label>",
               "Self-declared label recorded as the decision maker in the decision file (default "
               "cli); it is not verified.");
    s += entry("--reason <text>", "Why a pending request is denied (at most 4096 bytes).");
    s += "\nEnvironment:\n";
    s += entry("NRV_AGENT_ENDPOINT",
               "The agent/endpoint.json path, its data directory, or an IP:port (127.0.0.1 "
               "only).");
    s += entry("NRV_AGENT_TOKEN", "Token override, required with an IP:port endpoint.");
    s += entry("NRV_DATA_DIR",
               "Data directory to probe for the endpoint descriptor and the approval queue.");
    s += "\nPolicy:\n";
    // The task commands send their requests without checking a policy themselves, so these rules
    // are kept on the bridge's side, and a change there has to be carried over to this text by
    // hand.
    s += paragraph(
        "The host application reads agent-policy.json from its data directory (next to "
        "config.json) on every request. Mode \"read-only\" refuses ssh exec, net open, task run, "
        "task retry and agent run (and task cancel); hosts list, task status, task logs and ping "
        "stay available. Mode \"ask\" runs the same host, command and network rules and then "
        "parks an allowed write request in agent/approvals/pending/ until a human answers it "
        "(approvalTimeoutSec, default 300, then approval_timeout). task cancel is never parked, "
        "even in ask mode, though its host rules still apply. A retry is a new run of the "
        "recorded command, gated and parked like task run and refused by a read-only policy. "
        "`nrv approvals` reads and answers that queue without a running bridge, and the "
        "application's interface shows the same files. An approval is a safeguard and an audit "
        "trail, not a security sandbox: the queue is plain files that the local user can write, "
        "and the decisions name who answered without verifying it. MCP and agent callers wait "
        "for a person and are never handed these approval commands. The hosts, commands and "
        "network rules narrow what is allowed, and each decision is appended to "
        "logs/agent-audit.jsonl unless the policy sets audit to false (the rules still apply, "
        "only the trail stops). An empty allow list means no restriction. The policy is an "
        "advisory guard that matches command text as substrings in the application's own "
        "process; it does not affect the application's own terminal or file commands.",
        78, 2);
    s += "\n";
    s += paragraph(
        "The command text of `ssh exec` is exactly one argument after `--`, which nrv does not "
        "join, split or re-quote: shell syntax reaches the remote shell verbatim, so quote the "
        "whole command in your own shell:",
        78);
    // Kept out of paragraph, because wrap would drop the two leading blanks that set the example
    // off and could break the command in the middle. Of the two line feeds at the end, one closes
    // the line and one leaves a blank line.
    s += "\n  nrv ssh exec --host web -- \"uptime && df -h /\"\n\n";
    s += paragraph(
        "`ssh exec` is tied to this process: exiting nrv cancels the remote command. `task run` "
        "and `agent run` are persistent tasks: they keep running and writing their log after nrv "
        "exits and stay reachable by `nrv task status` and `nrv task logs`. `nrv task cancel "
        "<task-id>` stops one: its SSH channel is closed, the record ends as cancelled, and a "
        "`task run` or `agent run` viewer exits 130.",
        78);
    s += "\n";
    s += paragraph(
        "`agent run` dispatches an agent task to the remote host (pi, codex or a custom command) "
        "and streams its output. It is remote dispatch, not a local agent: a local Pi or Codex "
        "terminal hands work to a remote host through nrv-mcp (nrv_agent_run) or through this "
        "command, and nothing here starts a local agent. A policy in mode \"ask\" may park the "
        "dispatch until a human approves it.",
        78);
    s += "\n";
    s += paragraph(
        "The installed application ships nrv next to its own executable and its local terminal "
        "adds that directory to the end of PATH, so the command is just `nrv` there unless "
        "another nrv comes earlier on PATH.",
        78);
    return s;
}

// The task page: synopsis lines, then prose. cmd_task prints this same page for a help request
// after any of its five words, so it has to cover them all. The forms are separate literals from
// those in build_usage, and a changed option has to be edited in both.
std::string build_task_help() {
    std::string s;
    s += "nrv task run --host <id|name> --command <command> [--cwd <dir>] "
         "[--shell posix|cmd|powershell] [--timeout <seconds>]\n";
    s += "nrv task status <task-id> [--json]\n";
    s += "nrv task logs <task-id> [--follow]\n";
    s += "nrv task cancel <task-id> [--json]\n";
    s += "nrv task retry <task-id>\n";
    // One element is one paragraph, however many literals it is made of. A comma left out would
    // merge two paragraphs silently. Line breaks in the source have no effect on the printed ones,
    // which wrap chooses anew.
    const char* paragraphs[] = {
        "`task run` keeps the record and its logs in the application's data directory, prints "
        "\"task: <id>\" on stderr and streams the output. It is a persistent task: when nrv exits "
        "or is killed the command keeps running and writing its log, and `task status` and `task "
        "logs` still reach it. Output is budgeted at 64 MiB shared by the log files; past that "
        "the command is stopped and the task is recorded with status error.",
        "`task logs` prints the log written so far. It is a snapshot that exits 0 whether the "
        "task succeeded or failed, so `task status` is the way to the record. --follow keeps the "
        "stream open instead: the existing log first, then what the still-running task appends, "
        "until the task ends; the exit status is then the task's own (124 when the bridge timed "
        "it out, 130 when `task cancel` stopped it).",
        "`task retry` runs the recorded command again as a new task with a fresh id, a fresh log "
        "and retryOf pointing at the record it repeats, which stays untouched. It prints \"task: "
        "<id>\" on stderr and streams the new output like `task run`, with the exit status of "
        "the new run (130 cancelled, 124 timed out). Only a finished task that did not succeed "
        "can be retried (failed, cancelled, timeout, error, interrupted); a running or succeeded "
        "task answers task_not_retryable, and so does an agent task, because its prompt is never "
        "kept. A retry is gated by the policy exactly like `task run`: the recorded host must "
        "still exist and pass the host and command rules, and mode \"ask\" parks it for approval "
        "again.",
        "`task cancel` asks the bridge to stop a task that is still running in that bridge "
        "process. The bridge answers cancel_requested at once and the command prints the id and "
        "status (--json the same result as JSON). The answer confirms that the stop was "
        "delivered, not that the final record is always cancelled, since a command finishing at "
        "the same moment can still record its own status. The task then closes its SSH channel, "
        "its record normally ends as cancelled with no exit code, and the log written so far "
        "stays. Only a running task can be stopped: a finished task, or a running record left by "
        "a bridge that is gone, answers task_not_running, and an id without a record answers "
        "not_found. Stopping is best effort by closing the channel, and a local `task run`, "
        "`task retry`, `task logs --follow` or `agent run` viewer exits 130 once it sees the "
        "cancelled end.",
        "--command is one argument, handed to the remote shell verbatim.",
        "--cwd runs the command from that remote directory. The default --shell posix produces "
        "cd, the directory in single quotes, && and the command, which a Unix host understands; "
        "a Windows remote needs --shell cmd (cd /d, the directory in double quotes, && and the "
        "command) or --shell powershell (Set-Location -LiteralPath, the directory in single "
        "quotes, a semicolon and the command).",
        "On Git Bash or MSYS2 the local shell may rewrite a POSIX path such as /srv/app into a "
        "Windows path before nrv sees it: quote it, or set MSYS2_ARG_CONV_EXCL to '*' when "
        "passing --cwd, or call nrv from cmd or PowerShell.",
    };
    // The line feed in front separates the paragraph from the synopsis or the paragraph before it,
    // so the page ends in one line feed and not in a blank line.
    for (const char* p : paragraphs) s += "\n" + paragraph(p);
    return s;
}

// Put together like the task page, but its single form is split over four lines by hand, each of
// which needs its own line feed.
std::string build_agent_help() {
    std::string s;
    s += "nrv agent run --host <id|name> --agent pi|codex|custom --prompt-file <local file>\n";
    // Fourteen blanks, the length of `nrv agent run ` with its last blank, line the options up
    // under --host. wrap would drop them, so these lines are appended raw.
    s += "              [--cwd <dir>] [--model <model>] [--sandbox read-only|workspace-write]\n";
    s += "              [--shell posix|cmd|powershell] [--timeout <seconds>]\n";
    s += "              [--custom-command <cmd>] [--json]\n";
    // The limits in these paragraphs hang together: 12288 characters of at most four UTF-8 bytes
    // give 49152 bytes, the prompt's bound, and a request line of 64 KiB, 65536 bytes, leaves
    // 16384 for everything around a prompt of that size. Whoever changes one number has to work
    // out the others again.
    const char* paragraphs[] = {
        "Dispatches an agent task to a saved host: the application starts the agent there with "
        "the prompt as its input, prints \"task: <id>\" on stderr and streams the task's output "
        "until it ends. The exit status is the task's (124 when the bridge timed it out, 130 "
        "when `nrv task cancel` stopped it), exactly like `nrv task run`.",
        "This is remote dispatch: the agent runs on the remote host through the application's "
        "saved connection and credentials, and nothing here starts a local Pi or Codex terminal. "
        "A local Pi or Codex agent drives the same bridge through nrv-mcp (its nrv_agent_run "
        "tool) or through this command, so it can hand work to a remote host without an SSH "
        "stack of its own.",
        "--prompt-file is required and read on this machine: UTF-8, at most 48 KiB and not "
        "empty. The prompt is sent to the bridge byte for byte (no trimming, splitting or "
        "re-quoting), so its formatting stays. pi reads the file with $(cat ...), which drops "
        "trailing newlines, so a prompt ending in blank lines reaches pi without them.",
        "The bound is bytes, not characters: 49152 UTF-8 bytes, tested here and again by the "
        "bridge, which also JSON-escapes the prompt on the wire. A prompt whose escaped form "
        "exceeds 49152 bytes (quotes, backslashes, control characters) is refused here too, "
        "because the request line is capped at 64 KiB. The nrv-mcp schema advertises 12288 "
        "characters instead, the largest character count that cannot exceed the byte budget, so "
        "a multi-byte prompt can need fewer characters than that.",
        "--agent pi and --agent codex run that agent's own command on the remote host; "
        "--custom-command is refused for them and required for --agent custom. The custom "
        "command reads the uploaded prompt from an environment variable: $NRV_AGENT_PROMPT_FILE "
        "for --shell posix, $env:NRV_AGENT_PROMPT_FILE for --shell powershell, and "
        "\"%NRV_AGENT_PROMPT_FILE%\" for --shell cmd. cmd expands a whole line before running "
        "it, so nrv substitutes the path into the command that actually runs instead of relying "
        "on a set on the same line; the same variable is also set for a wrapper script, from "
        "which cmd only returns with call wrapper.bat or cmd /c wrapper.bat. With --cwd, --shell "
        "cmd runs cd /d, the directory, \"|| exit /b 1 &\", the set, \"&\" and the command, so a "
        "failed cd ends the script before the command runs, and the command is not wrapped in a "
        "parenthesised group, so an unquoted parenthesis in it is ordinary text. pi reads a "
        "message whose first token starts with an at sign as a file reference, so a prompt that "
        "begins with an at sign should be reworded or start with a blank.",
        "The policy gates the dispatch, not the agent: it decides whether this call may start, "
        "while what the remote agent does afterwards is outside the application's policy (which "
        "matches host and command text before dispatch). --custom-command is exactly a command "
        "line for the remote host, run there unchanged, so it can do anything the SSH user can.",
        "In mode \"ask\" the waiting request carries a prompt preview: the bridge writes the "
        "agent, the host, the beginning of the prompt, then cwd, model and sandbox as the "
        "request's display text, so the approvals panel and `nrv approvals list` show what the "
        "agent was asked instead of only the command template that names the prompt file.",
        "--sandbox is read-only or workspace-write (default workspace-write) and is forwarded to "
        "the agents that support a sandbox level. codex always runs as codex exec --sandbox "
        "<level> --skip-git-repo-check, where that flag only skips codex's trusted-directory and "
        "git-repository check, so a remote directory outside a git checkout works; it does not "
        "weaken the sandbox. --model is optional.",
        "--cwd runs the agent from that remote directory, exactly like `nrv task run`, and the "
        "same --shell selects the cd syntax; a Windows remote needs --shell cmd or --shell "
        "powershell. On Git Bash or MSYS2 a POSIX --cwd is quoted or MSYS2_ARG_CONV_EXCL is set "
        "to '*', as for `task run`.",
        "--json does not stream the task's output: it prints the final task record as JSON on "
        "stdout once the task ends. The task id still goes to stderr, so a script can poll `nrv "
        "task status` or `nrv task logs` instead.",
        "A policy in mode \"ask\" parks the dispatch in the application's approvals queue until "
        "a human answers (approvalTimeoutSec, default 300 seconds), so the command can wait "
        "before the task starts; an unanswered request fails with approval_timeout and a "
        "refusal with policy_denied. The request carries the bridge's display text (agent, host, "
        "a prompt preview, then cwd, model and sandbox). The policy only decides whether the "
        "dispatch may start; the task keeps running after nrv exits, and `nrv task status` and "
        "`nrv task logs` still reach it.",
    };
    for (const char* p : paragraphs) s += "\n" + paragraph(p);
    return s;
}

// Unlike the other built pages, this one has a sentence and two aligned path lines between
// synopsis and prose. They are appended raw, with their own line feeds, and only the paragraphs
// below are wrapped.
std::string build_approvals_help() {
    std::string s;
    s += "nrv approvals list [--json]\n";
    s += "nrv approvals approve <id> [--by <label>]\n";
    s += "nrv approvals deny <id> [--reason <text>] [--by <label>]\n\n";
    s += "Reads and answers the approval queue of agent-policy.json mode \"ask\":\n\n";
    // The gap is aligned by hand: `pending` is two characters shorter than `decisions`, so this
    // line has five blanks before its explanation and the next has three.
    s += "  <data dir>/agent/approvals/pending/<id>.json     a request waiting for you\n";
    s += "  <data dir>/agent/approvals/decisions/<id>.json   your answer\n";
    // A doubled backslash prints as one, so the reader sees an escape in the form shown() gives
    // it. The dash in a range such as U+202A to U+202E takes three bytes: 15 bytes in all but 13
    // characters, and counting bytes would break such lines too early.
    const char* paragraphs[] = {
        "Nothing here needs the bridge to be running: the queue is a pair of directories, so "
        "`nrv approvals` works while the app or nrvd is down, and the app window shows the same "
        "requests. The bridge (not this command) deletes a pending request once it has read the "
        "decision, so a repeated approve or deny is safe while the request is still pending and "
        "fails once it is gone.",
        "`list` prints id, method, host, a one-line summary and the creation time. The summary "
        "is the request's display text when the bridge wrote one (agent.run stores the agent, "
        "host, a prompt preview, then cwd, model and sandbox there, because the command only "
        "names the prompt file), plus the command itself when there is one (display | cmd: "
        "<command>, which for agent custom is the customCommand that actually runs); either "
        "source alone is shown on its own. Control characters, ANSI escapes and bidi controls "
        "(U+202A–U+202E, U+2066–U+2069, U+200E/U+200F) are shown as visible escapes such as "
        "\\u{1B} or \\u{202E}, and so is every other invisible character (zero-width "
        "characters, fillers, variation selectors, tags); the text is collapsed to one line and "
        "bounded to 80 characters, so a file this user did not write cannot move the cursor, "
        "reorder the row around it, hide a part of the command or forge a row. A summary cut to "
        "fit ends in ..., and a line after the table names the requests cut. --json prints the "
        "complete pending documents, including the full command and the multi-line display "
        "text. `approve` allows the waiting request and `deny` refuses "
        "it (an optional --reason is shown to the agent and recorded in the decision, at most "
        "4096 bytes). --by labels who decided (default cli; the app writes ui), and the label is "
        "self-declared: it is recorded for the audit trail, not verified. An answer is written "
        "to a temporary file and moved into place by a rename, so the bridge never reads half a "
        "decision.",
        "This command is the human front end for the queue and not a security boundary: the "
        "pending and decision files are plain, user-writable files, so anything that can act as "
        "this user can answer a request (or rewrite the policy). Approving guards against "
        "accidents and leaves an audit trail; it does not turn an MCP or agent caller into an "
        "approved identity, and those callers are expected to wait for a person rather than run "
        "this command themselves.",
        "Timeout: the bridge refuses an unanswered request after the policy's approvalTimeoutSec "
        "(default 300 seconds) with the approval_timeout error.",
        "Data directory: NRV_DATA_DIR, otherwise the directory named by NRV_AGENT_ENDPOINT (its "
        "data directory or the agent/endpoint.json file), and otherwise the platform default the "
        "app uses.",
    };
    for (const char* p : paragraphs) s += "\n" + paragraph(p);
    return s;
}

}  // namespace

// C++ initialises a local static once, even when two threads arrive together, and the reference
// stays valid until the program's statics are destroyed. Commands that print no help are spared
// the building.
const std::string& usage_text() {
    static const std::string text = build_usage();
    return text;
}

// One literal with typed line breaks: nothing here is wrapped, so an edited sentence has to be
// broken again by hand, and the indented example keeps its blanks.
const std::string& ssh_exec_help_text() {
    static const std::string text =
        "nrv ssh exec --host <id|name> [--timeout <seconds>] -- <command>\n"
        "\n"
        "Runs one command on a saved host through the app's existing SSH session and\n"
        "credentials. stdout/stderr stream to this terminal; the exit status is nrv'\n"
        "own exit code (124 when the bridge timed it out).\n"
        "\n"
        "The command is exactly one argument after `--`: it is passed to the remote shell\n"
        "verbatim, NOT split into argv and NOT escaped again, so pipes, redirects and\n"
        "quoting work exactly as typed. Add your own quoting when the command contains\n"
        "spaces, and do not pass several arguments:\n"
        "\n"
        "  nrv ssh exec --host web -- \"uptime && df -h /\"\n"
        "\n"
        "This command belongs to this process: if nrv is killed, the remote command is\n"
        "cancelled. Use `nrv task run` for work that must survive.\n"
        "\n"
        "`--timeout 0` waits indefinitely; the default limit is 300 seconds.\n";
    return text;
}

// Broken by hand like the ssh exec page. The 600 seconds and the policy's limit also stand in the
// --ttl entry of build_usage, and the two have to agree.
const std::string& net_open_help_text() {
    static const std::string text =
        "nrv net open --host <id|name> --dest <host:port> [--ttl <duration>]\n"
        "\n"
        "Opens a loopback -L forward through the saved host and prints the local endpoint\n"
        "(127.0.0.1:<port>). The forward lives as long as this process: exiting nrv (or\n"
        "Ctrl+C) closes the listener on the app side, and so does disconnecting the SSH\n"
        "session or stopping the forward in the UI. --ttl closes it earlier; without\n"
        "--ttl the bridge default applies (600 seconds, or the policy's\n"
        "network.maxTtlSec, which may also refuse a TTL above its maximum).\n";
    return text;
}

// Ends in a line feed already, so cmd_task prints it with write_text; write_line would add an
// empty line.
const std::string& task_help_text() {
    static const std::string text = build_task_help();
    return text;
}

const std::string& agent_help_text() {
    static const std::string text = build_agent_help();
    return text;
}

// The page is fixed text and reads nothing from the environment: the data directory is described
// by the rule that finds it, not by the path in use.
const std::string& approvals_help_text() {
    static const std::string text = build_approvals_help();
    return text;
}

}  // namespace nrv::cli
