// `task run|status|logs|cancel|retry`: persistent tasks that live in the bridge host.
#include "cli/commands.hpp"
#include "cli/session.hpp"
#include "cli/texts.hpp"
#include "core/take.hpp"

namespace nrv::cli {

namespace {

// The one answer of task.status and task.cancel.
std::expected<nlohmann::json, std::string> single_result(Request& request) {
    // Reads a single event, unlike follow: the first reply is the answer, and anything but a
    // result or an error counts as unexpected.
    auto reply = client::wait_for_reply(request.client, request.id);
    if (!reply) return std::unexpected(reply.error());
    if (const auto* e = std::get_if<agent::ErrorEvent>(&reply->event))
        return std::unexpected(error_event_text(*e));
    if (const auto* r = std::get_if<agent::ResultEvent>(&reply->event)) return r->data;
    return std::unexpected("unexpected agent response: " + agent::event_debug_text(reply->event));
}

Outcome print_pretty(Stream& out, const nlohmann::json& data) {
    auto text = pretty_json(data);
    if (!text) return std::unexpected(text.error());
    return status_after(write_line(out, *text), 0);
}

// A task status cell: "-" for a missing member or null.
std::string status_cell(const nlohmann::json& record, std::string_view member) {
    // field_text would give an empty string in these cases, so absence is tested here first; a
    // member that holds "" stays an empty cell and gets no dash.
    if (!record.is_object()) return "-";
    auto it = record.find(std::string(member));
    if (it == record.end() || it->is_null()) return "-";
    return shown_field(record, member);
}

// Everything is checked before start_request, so a bad command line opens no connection, and the
// first problem found is the one reported: with --host and --command both missing, the user reads
// about --host.
Outcome task_run(Args args, Stream& out, Stream& err) {
    auto parsed = parse_options(args, {"host", "command", "cwd", "shell", "timeout"}, {});
    if (!parsed) return std::unexpected(parsed.error());
    // An unquoted `--command ls -l` leaves `ls` as the value and `-l` as a positional. Refusing it
    // keeps a shortened command from running.
    if (!parsed->positionals.empty())
        return std::unexpected(std::string(
            "unexpected positional arguments; pass the whole command via --command \"...\""));
    auto host = required_option(*parsed, "host");
    if (!host) return std::unexpected(host.error());
    auto command = required_option(*parsed, "command");
    if (!command) return std::unexpected(command.error());
    auto shell = parse_shell_option(option_value(*parsed, "shell"));
    if (!shell) return std::unexpected(shell.error());
    auto timeout = timeout_param(*parsed);
    if (!timeout) return std::unexpected(timeout.error());
    // Options left out are still sent, as null: `--host web --command uptime` gives a null cwd,
    // shell and timeoutSec, which leaves those choices to the bridge.
    auto request = start_request("task.run", {{"command", *command},
                                              {"cwd", or_null(option_value(*parsed, "cwd"))},
                                              {"host", *host},
                                              {"shell", or_null(*shell)},
                                              {"timeoutSec", *timeout}});
    if (!request) return std::unexpected(request.error());
    return follow_task(*request, out, err, false);
}

// A delivered answer gives status 0 even for a failed task: how the task ended is in the printed
// rows or the JSON, not in nrv's own exit status.
Outcome task_status(Args args, Stream& out) {
    auto parsed = parse_options(args, {}, {"json"});
    if (!parsed) return std::unexpected(parsed.error());
    if (parsed->positionals.empty())
        return std::unexpected(std::string("usage: nrv task status <task-id> [--json]"));
    auto request = start_request("task.status", {{"id", parsed->positionals[0]}});
    if (!request) return std::unexpected(request.error());
    auto data = single_result(*request);
    if (!data) return std::unexpected(data.error());
    if (has_flag(*parsed, "json")) return print_pretty(out, *data);
    // Rows are printed in this order. Label and member differ in places, as in `exit` for
    // exitCode, so a renamed bridge member would turn its row into "-".
    static constexpr std::pair<std::string_view, std::string_view> ROWS[] = {
        {"task", "id"},
        {"host", "hostId"},
        {"status", "status"},
        {"exit", "exitCode"},
        {"cwd", "cwd"},
        {"startedAt", "startedAt"},
        {"finishedAt", "finishedAt"},
        {"log", "logPath"},
    };
    for (const auto& [label, member] : ROWS) {
        auto w = write_line(out, std::string(label) + ": " + status_cell(*data, member));
        if (!w) return std::unexpected(w.error());
    }
    // This line skips status_cell, so a missing command prints as an empty value and not as "-".
    return status_after(write_line(out, "command: " + shown_field(*data, "command")), 0);
}

Outcome task_logs(Args args, Stream& out, Stream& err) {
    auto parsed = parse_options(args, {}, {"follow"});
    if (!parsed) return std::unexpected(parsed.error());
    if (parsed->positionals.size() != 1)
        return std::unexpected(std::string("usage: nrv task logs <task-id> [--follow]"));
    bool following = has_flag(*parsed, "follow");
    nlohmann::json params = {{"id", parsed->positionals[0]}};
    // The member is sent only when asked for; a snapshot request carries nothing but the id.
    if (following) params["follow"] = true;
    auto request = start_request("task.logs", std::move(params));
    if (!request) return std::unexpected(request.error());
    return follow(*request, [&](const agent::BridgeEvent& event) -> std::optional<Outcome> {
        if (const auto* e = std::get_if<agent::StdoutEvent>(&event))
            return stop_on_error(write_output_chunk(out, e->data));
        if (const auto* e = std::get_if<agent::ExitEvent>(&event)) {
            // A snapshot ends well whatever the task did; a follower ends as the task did.
            if (!following) return Outcome(0);
            return exit_status(*e, err, true);
        }
        if (const auto* e = std::get_if<agent::ErrorEvent>(&event))
            return Outcome(std::unexpected(error_event_text(*e)));
        if (const auto* e = std::get_if<agent::NoticeEvent>(&event))
            return stop_on_error(write_line(err, "nrv: " + shown(e->message)));
        return std::nullopt;  // stderr is not part of the log stream
    });
}

// Status 0 means that the bridge answered, not that the task has ended: the status member is
// printed as received and not waited on.
Outcome task_cancel(Args args, Stream& out) {
    auto parsed = parse_options(args, {}, {"json"});
    if (!parsed) return std::unexpected(parsed.error());
    if (parsed->positionals.size() != 1)
        return std::unexpected(std::string("usage: nrv task cancel <task-id> [--json]"));
    auto request = start_request("task.cancel", {{"id", parsed->positionals[0]}});
    if (!request) return std::unexpected(request.error());
    auto data = single_result(*request);
    if (!data) return std::unexpected(data.error());
    if (has_flag(*parsed, "json")) return print_pretty(out, *data);
    NRV_TRY(write_line(out, "id: " + shown_field(*data, "id")));
    return status_after(write_line(out, "status: " + shown_field(*data, "status")), 0);
}

// Accepts no options, so `--timeout` is refused as unknown, and sends only the id; host and
// command are the bridge's to look up. From there on it behaves like task_run, with the new task's
// id and output.
Outcome task_retry(Args args, Stream& out, Stream& err) {
    auto parsed = parse_options(args, {}, {});
    if (!parsed) return std::unexpected(parsed.error());
    if (parsed->positionals.size() != 1)
        return std::unexpected(std::string("usage: nrv task retry <task-id>"));
    auto request = start_request("task.retry", {{"id", parsed->positionals[0]}});
    if (!request) return std::unexpected(request.error());
    return follow_task(*request, out, err, false);
}

}  // namespace

// Dispatches on the first word. That word is checked before help is, so `task foo --help` is an
// error, while `task run --help` prints the help without needing --host or a bridge.
Outcome cmd_task(Args args, Stream& out, Stream& err) {
    if (args.empty())
        return std::unexpected(std::string("usage: nrv task run|status|logs|cancel|retry ..."));
    const std::string& word = args[0];
    if (word != "run" && word != "status" && word != "logs" && word != "cancel" && word != "retry")
        return std::unexpected("unknown command `task " + word +
                               "`; expected `task run`, `task status`, `task logs`, `task "
                               "cancel` or `task retry`");
    // Dropping the word makes the task id land at positionals[0]. The span still points into the
    // caller's strings.
    Args rest = args.subspan(1);
    if (help_requested(rest)) return status_after(write_text(out, task_help_text()), 0);
    if (word == "run") return task_run(rest, out, err);
    if (word == "status") return task_status(rest, out);
    if (word == "logs") return task_logs(rest, out, err);
    if (word == "cancel") return task_cancel(rest, out);
    // retry is all that is left, since the test above refused other words; a new word has to be
    // added both to that test and to this chain.
    return task_retry(rest, out, err);
}

}  // namespace nrv::cli
