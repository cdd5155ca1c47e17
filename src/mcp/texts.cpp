#include "mcp/texts.hpp"

namespace nrv::mcp {

const std::string_view USAGE_TEXT = R"USAGE(nrv-mcp — MCP server for Norvane (stdio)

Usage:
  nrv-mcp [--allow-exec]

Options:
  --allow-exec   Enable the tools that change a remote host: nrv_ssh_exec,
                 nrv_net_open, nrv_task_run, nrv_agent_run, nrv_task_cancel and
                 nrv_task_retry.
                 Without it they are still listed by tools/list but every
                 tools/call fails with an MCP tool error. nrv_hosts_list,
                 nrv_task_status and nrv_task_logs are always available.
  --help         Print this help.
  --version      Print the version.

The server speaks line-delimited JSON-RPC 2.0 over stdin/stdout and drives the
running Norvane app through the same loopback agent bridge as `nrv`
(NRV_AGENT_ENDPOINT and NRV_DATA_DIR apply). stdout carries protocol JSON only;
diagnostics go to stderr.

Policy:
  The target app's agent-policy.json is enforced on the bridge. mode
  "read-only" refuses nrv_ssh_exec, nrv_net_open, nrv_task_run, nrv_agent_run,
  nrv_task_cancel and nrv_task_retry; the read-only methods (nrv_hosts_list,
  nrv_task_status, nrv_task_logs) and the bridge's own ping stay available.
  mode "ask" runs the same host, command and destination rules and then parks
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

const std::string_view INSTRUCTIONS_TEXT =
    "Tools drive the running Norvane app. nrv_hosts_list, nrv_task_status and nrv_task_logs "
    "are read-only; nrv_ssh_exec, nrv_net_open, nrv_task_run, nrv_agent_run, nrv_task_cancel "
    "and nrv_task_retry change a remote host and only work when nrv-mcp was started with "
    "--allow-exec. The app's agent-policy.json can refuse any of these calls (mode "
    "\"read-only\" refuses the changing tools but keeps nrv_hosts_list, nrv_task_status, "
    "nrv_task_logs and ping available); a refusal is reported as a tool error naming the rule. "
    "mode \"ask\" instead parks a changing call until a human answers it in the app's "
    "Approvals panel (approvalTimeoutSec, default 300s): the call can block until then, a "
    "refusal arrives as code policy_denied with reason approval_denied, and an unanswered call "
    "fails with approval_timeout. nrv_task_cancel is never parked, even in ask mode: stopping "
    "a runaway task must not wait for a person, though the task's host rules still apply. Give "
    "the host's tool timeout enough room for that wait. An approval is a guard against "
    "accidental writes and an audit trail, not a security sandbox: the queue is plain files "
    "the local user can write, and nrv-mcp cannot approve its own call. The policy is advisory "
    "string matching inside the app, not a sandbox. nrv_task_run returns as soon as the task "
    "starts; poll nrv_task_status/nrv_task_logs for its output. nrv_agent_run dispatches an "
    "Agent task to a remote host (agent pi, codex or custom): it likewise returns the task id "
    "and status at once, its stdout/stderr are read back with nrv_task_logs, and in ask mode "
    "the dispatch waits for a human before the remote agent starts. The policy gates only that "
    "start: what the remote agent does afterwards on that host is outside the app's policy, "
    "and with agent custom, customCommand is exactly a command line the remote host runs as "
    "given and reads the uploaded prompt from NRV_AGENT_PROMPT_FILE ($NRV_AGENT_PROMPT_FILE "
    "for shell posix, $env:NRV_AGENT_PROMPT_FILE for powershell, \"%NRV_AGENT_PROMPT_FILE%\" "
    "for cmd, where the path is substituted into the command that runs; a wrapper .bat also "
    "sees the variable but needs `call wrapper.bat` or `cmd /c wrapper.bat` to return). With a "
    "cwd, shell cmd runs `cd /d <dir> || exit /b 1 & set ... & <command>`, so a failed cd ends "
    "the script before the command and the command is not wrapped in a `( ... )` group. A "
    "parked nrv_agent_run shows the approver the agent, host, a bounded prompt preview, then "
    "cwd, model and sandbox, because the bridge writes that summary into the pending request's "
    "display text. The prompt is capped at 49152 UTF-8 bytes, and at 49152 bytes again once "
    "JSON-escaped (the request line is capped at 64 KiB); the schema states the raw bound as "
    "12288 characters because JSON Schema counts characters while the bridge validates bytes. "
    "nrv_net_open uses 600 seconds when ttlSec is omitted, unless the policy caps it with "
    "maxTtlSec. nrv_task_cancel stops a task that is still running in the app's bridge: it "
    "answers cancel_requested at once, the task closes its SSH channel and its record ends as "
    "cancelled with no exit code, and the log written so far is kept. Only a running task can "
    "be stopped; one that finished, or a running record left by a bridge that is gone, answers "
    "task_not_running. Stopping is best effort by closing the channel; there is no "
    "process-tree kill. nrv_task_retry re-runs one finished ordinary task from its own record "
    "and answers at once like nrv_task_run: only a task that ended failed, cancelled, timeout, "
    "error or interrupted can be retried, while a running or succeeded task, an unknown id and "
    "an agent task are refused because an agent prompt is never persisted; the new task "
    "carries retryOf, the original record is left unchanged, and the retry goes through the "
    "same host/command rules, ask-mode approval and audit trail as the first run.";

}  // namespace nrv::mcp
