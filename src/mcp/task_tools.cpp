// The task tools: a run, an agent run and a retry answer as soon as the bridge reports the new
// task (which goes on in the bridge host); status and cancel pass the bridge's one answer on;
// logs returns the first 1 MiB of the task's log.
#include "agent_records/display_text.hpp"
#include "core/take.hpp"
#include "mcp/bridge_call.hpp"
#include "mcp/output_capture.hpp"
#include "mcp/tools.hpp"

namespace nrv::mcp {

// Reads one event and stops, so it suits only methods that answer once. A result becomes the
// tool's text; an error event, or an event of some other kind, fails the call. It stands outside
// the unnamed namespace, so other sources can link to it.
ToolResult first_answer(std::string_view method, nlohmann::json params) {
    auto call = start_bridge_call(method, std::move(params));
    if (!call) return std::unexpected(call.error());
    auto event = call->next();
    if (!event) return std::unexpected(event.error());
    if (const auto* e = std::get_if<agent::ResultEvent>(&*event)) return json_to_text(e->data);
    if (const auto* e = std::get_if<agent::ErrorEvent>(&*event))
        return std::unexpected(error_event_text(*e));
    return std::unexpected(unexpected_event_text(*event));
}

namespace {

// Waits for the new task's record; notices (an approval being awaited) go to standard error.
ToolResult start_task(std::string_view method, nlohmann::json params, Stream& err) {
    auto call = start_bridge_call(method, std::move(params));
    if (!call) return std::unexpected(call.error());
    // Goes round until an event settles the call. Kinds not tested below are passed over, and
    // nothing here limits the wait: in ask mode it can last until a person has answered.
    for (;;) {
        auto event = call->next();
        if (!event) return std::unexpected(event.error());
        // The first task record ends the wait. The task's output is not read here; the caller
        // polls for it with the id.
        if (const auto* e = std::get_if<agent::TaskEvent>(&*event))
            return json_to_text({{"note", "started; poll nrv_task_status/nrv_task_logs"},
                                 {"status", e->task.status},
                                 {"taskId", e->task.id}});
        if (const auto* e = std::get_if<agent::ErrorEvent>(&*event))
            return std::unexpected(error_event_text(*e));
        // A notice does not settle anything, so the loop goes on after logging it.
        if (const auto* e = std::get_if<agent::NoticeEvent>(&*event))
            log_to_stderr(err, agent::visible_text(e->message));
        // Closing before a task record has come leaves no id to return, so it is reported as a
        // failure with the agent's reason.
        if (const auto* e = std::get_if<agent::ClosedEvent>(&*event))
            return std::unexpected("the agent closed the request (" +
                                   agent::visible_text(e->reason) + ")");
    }
}

}  // namespace

// The optional settings go through or_null instead of being left out, so the request has the same
// five keys whichever of them the caller gave.
ToolResult tool_task_run(const TaskRunArgs& args, Stream& err) {
    return start_task("task.run",
                      {{"command", args.command},
                       {"cwd", or_null(args.cwd)},
                       {"host", args.host},
                       {"shell", or_null(args.shell)},
                       {"timeoutSec", or_null(args.timeout_sec)}},
                      err);
}

ToolResult tool_agent_run(const AgentRunArgs& args, Stream& err) {
    return start_task("agent.run",
                      {{"agent", args.agent},
                       {"customCommand", or_null(args.custom_command)},
                       {"cwd", or_null(args.cwd)},
                       {"host", args.host},
                       {"model", or_null(args.model)},
                       {"prompt", args.prompt},
                       {"sandbox", or_null(args.sandbox)},
                       {"shell", or_null(args.shell)},
                       {"timeoutSec", or_null(args.timeout_sec)}},
                      err);
}

// Only the id is sent: what to run and where is taken from the old task's record, not from the
// caller.
ToolResult tool_task_retry(const std::string& task_id, Stream& err) {
    return start_task("task.retry", {{"id", task_id}}, err);
}

ToolResult tool_task_status(const std::string& task_id) {
    return first_answer("task.status", {{"id", task_id}});
}

// Returns the bridge's first answer and does not wait for the task to end. The final state has to
// be read with tool_task_status.
ToolResult tool_task_cancel(const std::string& task_id) {
    return first_answer("task.cancel", {{"id", task_id}});
}

// Collects output chunks until the exit event, which is what turns them into a result. An error
// event fails the call even after some output has come, and the text gathered so far is then lost.
ToolResult tool_task_logs(const std::string& task_id) {
    auto call = start_bridge_call("task.logs", {{"id", task_id}});
    if (!call) return std::unexpected(call.error());
    OutputCapture log;
    for (;;) {
        auto event = call->next();
        if (!event) return std::unexpected(event.error());
        if (const auto* e = std::get_if<agent::StdoutEvent>(&*event)) {
            // Past the cap the chunks are still read but dropped, because the loop has to reach
            // the exit event.
            NRV_TRY(decode_output_chunk(log, e->data));
        } else if (std::holds_alternative<agent::ExitEvent>(*event)) {
            // Converted once, after the last chunk, so that a UTF-8 character split between two
            // chunks is whole again before it is decoded.
            std::string text = capture_text(log);
            // The cap counts raw bytes and can cut a character in two, which then shows as U+FFFD.
            // The note is added after the conversion and does not count against the cap.
            if (log.truncated)
                text += "\n[nrv-mcp] task log truncated at " +
                        std::to_string(OUTPUT_CAPTURE_BYTES) + " bytes\n";
            return ToolOutput{std::move(text), false};
        } else if (const auto* e = std::get_if<agent::ErrorEvent>(&*event)) {
            return std::unexpected(error_event_text(*e));
        }
    }
}

}  // namespace nrv::mcp
