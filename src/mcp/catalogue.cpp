/*
 * Joins each tool's published schema to the handler that reads the same arguments. find_tool gives
 * a caller the row; the row's handler reads and checks the arguments and only then calls the tool
 * function, so a bad argument stops the call before the tool starts. build_tool_catalogue walks
 * the same rows to produce the published JSON. The table is built once, on first use, and is not
 * changed afterwards, so pointers to its rows stay valid. Apart from the choices, which both sides
 * take from one Property, schema and handler agree only by hand: a renamed argument must change in
 * both.
 */
#include "mcp/catalogue.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/take.hpp"

namespace nrv::mcp {

namespace {

// The flags are read_only, destructive and open_world, in that order. The first is more than a
// hint: changes_remote_host() is its negation, so a row given READ_ONLY also stops counting as one
// that needs --allow-exec.
constexpr Hints READ_ONLY{true, false, false};
// Cancel and retry use this set too, although they name a task and not a host: one stops remote
// work and the other starts it again.
constexpr Hints CHANGES_HOST{false, true, true};
// A forward changes nothing on the host, but reaches out of it.
constexpr Hints OPENS_FORWARD{false, false, true};

// Arguments several tools share, with the same description.
const Property HOST_PROPERTY{"host", "string", "Saved host id or name."};
// The empty braces stand for "no choices" and are needed to reach the next field, minimum, which
// is the closing 0. max_length is left out and stays absent.
const Property TIMEOUT_PROPERTY{
    "timeoutSec",
    "integer",
    "Wall-clock limit in seconds; 0 means no limit, omitted uses the app default (300).",
    {},
    0};
// Shared by nrv_task_run and nrv_agent_run, in their schemas and in their handlers, so a shell
// added here is both advertised and accepted by the two tools at once.
const Property SHELL_PROPERTY{
    "shell",
    "string",
    "Shell that runs the cwd prefix: posix (default), cmd or powershell for a Windows remote.",
    {"posix", "cmd", "powershell"}};
// Used by the status and logs rows. Cancel and retry write their own property because their
// descriptions differ, but the name must remain taskId in all four, since run_on_task_id reads
// that literal.
const Property TASK_ID_PROPERTY{"taskId", "string", "Task id returned by nrv_task_run."};
// Arguments with a choice: the handlers read them against the schema's enum.
const Property AGENT_PROPERTY{"agent",
                              "string",
                              "Agent to dispatch: pi, codex or custom (a command you name).",
                              {"pi", "codex", "custom"}};
// The default named in the description is not filled in here: an omitted sandbox reaches
// tool_agent_run as an empty optional.
const Property SANDBOX_PROPERTY{"sandbox",
                                "string",
                                "Sandbox level forwarded to the agent; omitted uses the bridge "
                                "default (workspace-write), as `nrv agent run` does.",
                                {"read-only", "workspace-write"}};

// The handlers: each reads its arguments in the schema's order, checking a rule as soon as the
// arguments it needs are read, and runs the tool.

std::expected<std::string, std::string> required_choice(const Arguments& args, const Property& p) {
    // The choices are passed as a span, which does not own them. That holds because the properties
    // given here are constants of this file and outlive the call.
    return required_choice_arg(args, p.name, p.choices);
}

std::expected<std::optional<std::string>, std::string> optional_choice(const Arguments& args,
                                                                       const Property& p) {
    // An absent argument comes back as an empty optional and not as the first choice, so the tool
    // can still tell "not given" from an explicit value.
    return optional_choice_arg(args, p.name, p.choices);
}

// Takes no arguments, so it has no argument error to report; the unnamed parameters are there only
// to fit the ToolHandler signature.
Dispatched run_hosts_list(const Arguments&, Stream&, const ServerContext&) {
    return tool_hosts_list();
}

// A reader that fails ends the handler with its text as the ArgumentError, so of several bad
// arguments only the first in this order is reported. With both host and command missing, the
// error is about host.
Dispatched run_exec(const Arguments& args, Stream& err, const ServerContext&) {
    NRV_TAKE(host, required_string_arg(args, "host"));
    NRV_TAKE(command, required_string_arg(args, "command"));
    NRV_TAKE(timeout, optional_u64_arg(args, "timeoutSec"));
    // The ToolResult is itself an expected and becomes the value of Dispatched, even when it holds
    // an error. A failed connection is therefore a tool failure, not an argument error, and the
    // caller can tell the two apart.
    return tool_ssh_exec(host, command, timeout, err);
}

// The only handler that uses the context: tool_net_open takes its slot from the forward count kept
// there, which all calls must share for the per-process limit to hold.
Dispatched run_net_open(const Arguments& args, Stream& err, const ServerContext& ctx) {
    NRV_TAKE(host, required_string_arg(args, "host"));
    NRV_TAKE(dest, required_string_arg(args, "dest"));
    NRV_TAKE(ttl, optional_u64_arg(args, "ttlSec"));
    return tool_net_open(host, dest, ttl, ctx, err);
}

Dispatched run_task(const Arguments& args, Stream& err, const ServerContext&) {
    NRV_TAKE(host, required_string_arg(args, "host"));
    NRV_TAKE(command, required_string_arg(args, "command"));
    NRV_TAKE(cwd, optional_string_arg(args, "cwd"));
    NRV_TAKE(shell, optional_choice(args, SHELL_PROPERTY));
    NRV_TAKE(timeout, optional_u64_arg(args, "timeoutSec"));
    // The braces fill the request by position. host and command are both strings, and cwd and
    // shell are both optional strings, so swapping either pair would still compile and send the
    // wrong values.
    return tool_task_run({host, command, cwd, shell, timeout}, err);
}

// Each rule is checked as soon as its inputs are known, which fixes the error a caller sees. A
// call for pi with an oversized prompt and a customCommand is refused for the prompt, because that
// check comes first.
Dispatched run_agent(const Arguments& args, Stream& err, const ServerContext&) {
    NRV_TAKE(host, required_string_arg(args, "host"));
    NRV_TAKE(agent, required_choice(args, AGENT_PROPERTY));
    NRV_TAKE(prompt, required_string_arg(args, "prompt"));
    // Has to run here because the schema's maxLength counts characters and knows nothing of
    // escaping. A prompt of 30000 double quotes is 30000 bytes raw and within the first bound, but
    // each quote is escaped to two bytes, giving 60000, which is over 49152.
    NRV_TRY(check_prompt_size(prompt));
    NRV_TAKE(cwd, optional_string_arg(args, "cwd"));
    NRV_TAKE(model, optional_string_arg(args, "model"));
    NRV_TAKE(sandbox, optional_choice(args, SANDBOX_PROPERTY));
    NRV_TAKE(shell, optional_choice(args, SHELL_PROPERTY));
    NRV_TAKE(custom, optional_string_arg(args, "customCommand"));
    // Needs both agent and customCommand, so it cannot move above the line that reads the latter.
    // The schema does not express this dependency: customCommand is merely optional there.
    NRV_TRY(check_custom_command(agent, custom));
    NRV_TAKE(timeout, optional_u64_arg(args, "timeoutSec"));
    // The order here is not the reading order: custom comes before shell, although shell is read
    // first. Both are optional strings, so "correcting" the order would compile and pass the shell
    // name as the command.
    return tool_agent_run({host, agent, prompt, cwd, model, sandbox, custom, shell, timeout}, err);
}

// A tool that takes one task id; the ones that wait for a new task report notices on `err`.
template <auto RUN>
Dispatched run_on_task_id(const Arguments& args, Stream& err, const ServerContext&) {
    NRV_TAKE(task_id, required_string_arg(args, "taskId"));
    // Chosen at compile time from the signature of RUN. Since this is a template, the branch not
    // taken is not instantiated, so a tool without a Stream parameter need not compile with one.
    // Giving a tool that parameter later switches the branch with no change to its row.
    if constexpr (std::is_invocable_v<decltype(RUN), const std::string&, Stream&>)
        return RUN(task_id, err);
    else
        return RUN(task_id);
}

// Optional limits are written only when set, so an unset one never appears as null in the schema.
nlohmann::json property_schema(const Property& p) {
    nlohmann::json schema = {{"type", p.type}, {"description", p.description}};
    // An empty list means "any value" here, whereas an empty enum in JSON Schema would match no
    // value at all.
    if (!p.choices.empty()) schema["enum"] = p.choices;
    // Tests whether a minimum is present, not whether it is nonzero: the 0 of timeoutSec and
    // ttlSec is written out as "minimum": 0.
    if (p.minimum) schema["minimum"] = *p.minimum;
    // Counted in characters, so it is the looser bound for some prompts and the tighter for
    // others: 12288 characters of four bytes are exactly 49152 bytes, while 20000 ASCII characters
    // break the schema but fit the byte limit.
    if (p.max_length) schema["maxLength"] = *p.max_length;
    return schema;
}

}  // namespace

// To add a tool, add a row and a handler. The names listed as required should be the ones its
// handler reads with a required_ reader or required_choice; nothing checks that the two match.
const std::vector<Tool>& tool_table() {
    // Built on the first call, and the language makes that safe when threads race for it. The rows
    // copy the property constants above, so the first call must not come from another file's
    // static initialiser, which could run before those constants exist. Within a row, the outer
    // braces around the required names make the optional and the inner ones the vector.
    static const std::vector<Tool> list = {
        {"nrv_hosts_list",
         "List the saved SSH hosts of the running Norvane app. Read-only: returns id, name, "
         "address, username, auth type, host-key policy and credential presence flags; "
         "passwords, passphrases and key material are never exposed.",
         {},
         std::nullopt,
         READ_ONLY,
         run_hosts_list},
        {"nrv_ssh_exec",
         "Run one command on a saved host through the app's existing SSH session and "
         "credentials, and wait for it to finish. The command text reaches the remote shell "
         "verbatim (pipes, redirects and quoting work as typed). stdout/stderr are captured up "
         "to 1 MiB each; longer output is flagged with stdoutTruncated/stderrTruncated. A "
         "non-zero exitCode is still a successful tool result: check exitCode (a timeout reports "
         "timedOut and no exit code; the app's 8 MiB output budget ends the call as an error "
         "that still keeps the captured output). Requires nrv-mcp to be started with "
         "--allow-exec.",
         {
             HOST_PROPERTY,
             {"command", "string",
              "Command text handed to the remote shell verbatim; not split or re-quoted."},
             TIMEOUT_PROPERTY,
         },
         {{"host", "command"}},
         CHANGES_HOST,
         run_exec},
        {"nrv_net_open",
         "Open a loopback -L forward through a saved host and return its 127.0.0.1 endpoint. The "
         "forward lives in the app (and stays open) until its TTL expires, the SSH session or "
         "the forward row is closed, or nrv-mcp exits. When ttlSec is omitted (or 0) the bridge "
         "applies its default of 600 seconds, or the policy's maxTtlSec when that is set; a "
         "policy may also refuse an explicit TTL that is longer than its maximum. This nrv-mcp "
         "process holds at most 4 forwards at once, so let one expire (or restart nrv-mcp) "
         "before opening more. Requires nrv-mcp to be started with --allow-exec.",
         {
             HOST_PROPERTY,
             {"dest", "string", "host:port reached from the remote side of the connection."},
             {"ttlSec",
              "integer",
              "Close the forward after this many seconds. Omitted or 0 leaves the default to the "
              "bridge (600s, or the policy's maxTtlSec); a TTL above the policy maximum is "
              "refused.",
              {},
              0},
         },
         {{"host", "dest"}},
         OPENS_FORWARD,
         run_net_open},
        {"nrv_task_run",
         "Start a persistent task on a saved host and return immediately with its task id and "
         "status. Poll nrv_task_status for progress and nrv_task_logs for the output; this call "
         "does not wait for the command and does not return its stdout/stderr. The task keeps "
         "running in the app after the call returns (and after nrv-mcp exits), so the record and "
         "logs stay reachable. Requires nrv-mcp to be started with --allow-exec.",
         {
             HOST_PROPERTY,
             {"command", "string", "Command text handed to the remote shell verbatim."},
             {"cwd", "string", "Remote directory the command runs from."},
             SHELL_PROPERTY,
             TIMEOUT_PROPERTY,
         },
         {{"host", "command"}},
         CHANGES_HOST,
         run_task},
        {"nrv_agent_run",
         "Dispatch an Agent task to a saved host and return immediately with its task id and "
         "status. The prompt is handed to the remote agent there: agent pi or codex run their "
         "own command, agent custom runs the command given in customCommand (required for "
         "custom, refused for pi/codex). This is remote dispatch, not a local agent: a local "
         "Pi/Codex session uses this tool to hand work to a remote host. Poll nrv_task_status "
         "for progress and nrv_task_logs for the output; this call does not wait for the run and "
         "does not return its stdout/stderr. A policy in ask mode parks the dispatch until a "
         "human answers it in the app's Approvals panel (approvalTimeoutSec, default 300s), so "
         "the call can block before the task exists; nrv-mcp has no command to approve its own "
         "request, and the approver sees the agent, host, a bounded prompt preview, then cwd, "
         "model and sandbox because the bridge writes that summary as the pending request's "
         "display text. The prompt is at most 49152 UTF-8 bytes, and at most 49152 bytes once "
         "JSON-escaped: the schema states the raw bound as 12288 characters because JSON Schema "
         "counts characters while the bridge validates bytes, and an escape-heavy prompt is "
         "refused locally instead of being sent as a request line the bridge answers with "
         "bad_request and closes. pi reads a message whose first token starts with `@` as a file "
         "reference, so avoid a leading `@` in the prompt or prefix it with a space. The policy "
         "gates only whether the dispatch may start: the remote agent's own behaviour on that "
         "host is outside it, and customCommand is exactly a command line run on the remote host "
         "as given; it reads the uploaded prompt from NRV_AGENT_PROMPT_FILE "
         "($NRV_AGENT_PROMPT_FILE for shell posix, $env:NRV_AGENT_PROMPT_FILE for powershell, "
         "\"%NRV_AGENT_PROMPT_FILE%\" for cmd, where the path is substituted into the command "
         "that runs; a wrapper .bat also sees the variable but needs `call` or `cmd /c` to "
         "return). With a cwd, shell cmd runs `cd /d <dir> || exit /b 1 & set ... & <command>`, "
         "so a failed cd ends the script before the command and the command is not wrapped in a "
         "`( ... )` group. Sandbox read-only or workspace-write, forwarded to agents that "
         "support a level; codex always runs `codex exec --sandbox <level> "
         "--skip-git-repo-check`, where that flag only skips codex's trusted-directory/git-repo "
         "check (so a plain home directory works) and does not weaken the sandbox. A policy may "
         "also refuse the dispatch. Requires nrv-mcp to be started with --allow-exec.",
         {
             {"host", "string", "Saved host id or name the agent runs on."},
             AGENT_PROPERTY,
             {"prompt",
              "string",
              "Prompt handed to the remote agent, at most 12288 characters. The bridge validates "
              "UTF-8 bytes (49152) and JSON-escapes the text on the wire, so a prompt made of "
              "multi-byte characters may be refused below that character count; a prompt whose "
              "escaped form would exceed 49152 bytes is refused too.",
              {},
              std::nullopt,
              12288},
             {"cwd", "string", "Remote directory the agent runs from."},
             {"model", "string", "Optional model name for the remote agent."},
             SANDBOX_PROPERTY,
             SHELL_PROPERTY,
             {"customCommand", "string",
              "Command the remote host runs for agent custom; required with custom, refused for "
              "pi and codex. It reads the uploaded prompt from NRV_AGENT_PROMPT_FILE: "
              "$NRV_AGENT_PROMPT_FILE for shell posix, $env:NRV_AGENT_PROMPT_FILE for "
              "powershell, and \"%NRV_AGENT_PROMPT_FILE%\" for cmd, whose path is substituted "
              "into the command that runs; a wrapper .bat also sees the variable but needs "
              "`call` or `cmd /c` to return. With a cwd, shell cmd runs `cd /d <dir> || exit /b "
              "1 & set ... & <command>`, so a failed cd ends the script before the command and "
              "the command is not wrapped in a `( ... )` group."},
             TIMEOUT_PROPERTY,
         },
         {{"host", "agent", "prompt"}},
         CHANGES_HOST,
         run_agent},
        {"nrv_task_status",
         "Read one persisted task record: status (running, succeeded, failed, timeout, error, "
         "interrupted), exit code, timing and log paths. Read-only.",
         {
             TASK_ID_PROPERTY,
         },
         {{"taskId"}},
         READ_ONLY,
         run_on_task_id<tool_task_status>},
        {"nrv_task_logs",
         "Read the combined stdout+stderr log of one persisted task. At most 1 MiB is returned; "
         "a longer log ends with an explicit truncation marker. Read-only.",
         {
             TASK_ID_PROPERTY,
         },
         {{"taskId"}},
         READ_ONLY,
         run_on_task_id<tool_task_logs>},
        {"nrv_task_cancel",
         "Stop a task that is still running in the app's agent bridge and return at once with "
         "its id and status (cancel_requested). The task then closes its SSH channel and its "
         "record ends as cancelled with no exit code; the log written so far is kept. Only a "
         "task actively running in that bridge process can be stopped: a task that already "
         "finished, or a running record left by a bridge that is gone, fails with code "
         "task_not_running, and an unknown id fails with not_found. Stopping is best effort by "
         "closing the channel (no process-tree kill), and it is never parked for approval, even "
         "in the app's ask mode, because a stop must not wait for a person. Requires nrv-mcp to "
         "be started with --allow-exec.",
         {
             {"taskId", "string", "Task id returned by nrv_task_run or nrv_agent_run."},
         },
         {{"taskId"}},
         CHANGES_HOST,
         run_on_task_id<tool_task_cancel>},
        {"nrv_task_retry",
         "Re-run one finished ordinary task from its own record and return immediately with the "
         "new task id and status. Only a plain task that ended failed, cancelled, timeout, error "
         "or interrupted can be retried: a running or succeeded task and an unknown id are "
         "refused, and an agent task is never retried from its record because its prompt was not "
         "persisted (re-enter it with nrv_agent_run). A retry is not a policy bypass: the "
         "original record's host and command go through the same host and command rules, the "
         "same ask-mode approval and the same audit trail as the first run. The new task gets a "
         "fresh id and carries retryOf pointing at the original, which is left exactly as it "
         "was; poll nrv_task_status for progress and nrv_task_logs for the output, because this "
         "call does not wait for the command. Requires nrv-mcp to be started with --allow-exec.",
         {
             {"taskId", "string",
              "Task id of a finished ordinary task, as returned by nrv_task_run."},
         },
         {{"taskId"}},
         CHANGES_HOST,
         run_on_task_id<tool_task_retry>},
    };
    return list;
}

// Compares case and all, without trimming, and returns the first match, so a second row of the
// same name could never be reached. The pointer refers into the static table; callers must not
// free it.
const Tool* find_tool(std::string_view name) {
    for (const Tool& t : tool_table())
        if (t.name == name) return &t;
    return nullptr;
}

// Hints and schema are published for every row, including those that need --allow-exec; no setting
// is consulted here.
nlohmann::json build_tool_catalogue() {
    nlohmann::json catalogue = nlohmann::json::array();
    for (const Tool& tool : tool_table()) {
        // properties starts as an explicit empty object, so nrv_hosts_list, whose loop below adds
        // nothing, still publishes {} there.
        nlohmann::json schema = {{"type", "object"},
                                 {"properties", nlohmann::json::object()},
                                 {"additionalProperties", false}};
        // Keyed by name, so a repeated name in a row would silently replace the earlier entry. The
        // default nlohmann object sorts its keys: the properties of nrv_ssh_exec come out as
        // command, host, timeoutSec, whatever their order in the row.
        for (const Property& p : tool.properties) schema["properties"][p.name] = property_schema(p);
        if (tool.required) schema["required"] = *tool.required;
        // nlohmann reads a list of pairs that each start with a string as an object, so this
        // appends one object of four members. schema is made afresh in each pass and can be moved
        // from.
        catalogue.push_back({{"name", tool.name},
                             {"description", tool.description},
                             {"inputSchema", std::move(schema)},
                             {"annotations",
                              {{"readOnlyHint", tool.hints.read_only},
                               {"destructiveHint", tool.hints.destructive},
                               {"openWorldHint", tool.hints.open_world}}}});
    }
    return catalogue;
}

}  // namespace nrv::mcp
