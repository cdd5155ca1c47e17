/*
 * Carries one bridge request from connection to exit status. start_request connects and sends;
 * follow_task then gives each event to a handler that returns either nothing, so the wait goes on,
 * or an outcome, which ends the command. exit_status turns the final exit event into the number
 * the shell sees. The connection lives in the Request, so that object has to outlast the follow
 * loop.
 */
#include "cli/session.hpp"

#include "agent_records/display_text.hpp"
#include "core/take.hpp"

namespace nrv::cli {

std::expected<Request, std::string> start_request(std::string_view method, nlohmann::json params) {
    auto connected = client::bridge_connect();
    if (!connected) return std::unexpected(connected.error());
    auto id = client::bridge_send_request(*connected, method, std::move(params));
    if (!id) return std::unexpected(id.error());
    // The id is what follow waits on later, so it travels with the connection it was sent over.
    return Request{std::move(*connected), std::move(*id)};
}

std::expected<nlohmann::json, std::string> timeout_param(const ParsedArgs& parsed) {
    auto value = option_value(parsed, "timeout");
    // Null and 0 stay distinct: an absent option sends null, `--timeout 0` sends the number 0.
    if (!value) return nullptr;
    auto seconds = parse_seconds(*value, "--timeout");
    if (!seconds) return std::unexpected(seconds.error());
    return *seconds;
}

nlohmann::json or_null(const std::optional<std::string>& value) {
    if (!value) return nullptr;
    return *value;
}

std::string error_event_text(const agent::ErrorEvent& error) {
    return shown(error.message) + " (" + shown(error.code) + ")";
}

Outcome exit_status(const agent::ExitEvent& exit, Stream& err, bool cancelled_counts) {
    if (cancelled_counts && exit.cancelled) {
        NRV_TRY(write_line(err, "nrv: task cancelled"));
        return 130;
    }
    if (exit.signal) {
        auto w = write_line(err, "nrv: remote command terminated by signal " + shown(*exit.signal));
        if (!w) return std::unexpected(w.error());
    }
    // 1 stands for an end without a usable code, such as a signal that came with none. Only the
    // low byte is kept, so 258 gives 2, while -1 is not masked to 255 but stays 1. A time-out wins
    // over any code.
    std::uint8_t status = 1;
    if (exit.timed_out)
        status = 124;
    else if (exit.code && *exit.code >= 0)
        status = static_cast<std::uint8_t>(*exit.code & 0xFF);
    if (exit.timed_out) {
        NRV_TRY(write_line(err, "nrv: command timed out"));
    }
    return status;
}

Outcome follow_task(Request& request, Stream& out, Stream& err, bool json) {
    bool announced = false;
    std::optional<agent::TaskRecord> record;
    return follow(request, [&](const agent::BridgeEvent& event) -> std::optional<Outcome> {
        if (const auto* e = std::get_if<agent::StdoutEvent>(&event))
            return json ? std::nullopt : stop_on_error(write_output_chunk(out, e->data));
        if (const auto* e = std::get_if<agent::StderrEvent>(&event))
            return json ? std::nullopt : stop_on_error(write_output_chunk(err, e->data));
        if (const auto* e = std::get_if<agent::TaskEvent>(&event)) {
            // The copy is taken before the announced test: the event does not outlive this call,
            // and a later record must still replace an earlier one.
            record = e->task;
            if (announced) return std::nullopt;
            announced = true;
            return stop_on_error(write_line(err, "task: " + shown(e->task.id)));
        }
        if (const auto* e = std::get_if<agent::NoticeEvent>(&event))
            return stop_on_error(write_line(err, "nrv: " + shown(e->message)));
        if (const auto* e = std::get_if<agent::ErrorEvent>(&event))
            return Outcome(std::unexpected(error_event_text(*e)));
        if (const auto* e = std::get_if<agent::ExitEvent>(&event)) {
            if (json) {
                // Without a record there is nothing to print, so an error replaces the status even
                // when the exit event reports success.
                if (!record)
                    return Outcome(std::unexpected(std::string(
                        "the agent finished without sending a task record; drop --json to "
                        "stream the output instead")));
                std::string text;
                try {
                    text = agent::escape_hidden_in_json(agent::task_record_value(*record).dump(2));
                } catch (const nlohmann::json::exception& x) {
                    return Outcome(std::unexpected(
                        std::string("could not encode the task record: ") + x.what()));
                }
                if (auto w = write_line(out, text); !w) return Outcome(std::unexpected(w.error()));
            }
            return exit_status(*e, err, true);
        }
        return std::nullopt;  // hello, result, closed
    });
}

}  // namespace nrv::cli
