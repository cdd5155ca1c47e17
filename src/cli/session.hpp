#pragma once
// One command's conversation with the bridge: connect, send its one request, and handle the
// request's events as they arrive until the command's own end.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cli/options.hpp"
#include "cli/output.hpp"
#include "client/bridge_client.hpp"

namespace nrv::cli {

struct Request {
    client::BridgeClient client;
    std::string id;
};

// bridge_connect, then bridge_send_request.
std::expected<Request, std::string> start_request(std::string_view method, nlohmann::json params);

// Calls on_event with each event of the request, in order, until it returns an outcome; an
// error of the wait (a closed or broken connection, an unreadable line) ends it too.
template <class OnEvent>
Outcome follow(Request& request, OnEvent on_event) {
    for (;;) {
        auto envelope = client::wait_for_reply(request.client, request.id);
        if (!envelope) return std::unexpected(envelope.error());
        std::optional<Outcome> done = on_event(envelope->event);
        if (done) return *done;
    }
}

// For event handlers: a failed write ends the command with its text, a good one goes on.
inline std::optional<Outcome> stop_on_error(const std::expected<void, std::string>& written) {
    if (written) return std::nullopt;
    return Outcome(std::unexpected(written.error()));
}

// --timeout as the request's timeoutSec: its seconds, or null when the option is absent.
std::expected<nlohmann::json, std::string> timeout_param(const ParsedArgs& parsed);

// A text, or null when there is none.
nlohmann::json or_null(const std::optional<std::string>& value);

// An error event as the user reads it: "{message} ({code})", both shown().
std::string error_event_text(const agent::ErrorEvent& error);

// The status a finished remote run hands on: the signal line and the time-out line on standard
// error, then 124 when it timed out, else the code's low eight bits when it is not negative,
// else 1. With `cancelled_counts` (the task viewers), a cancelled end prints "nrv: task
// cancelled" and gives 130 and nothing else is looked at.
Outcome exit_status(const agent::ExitEvent& exit, Stream& err, bool cancelled_counts);

// Follows a started task (task run, task retry, agent run): output written as it comes, the
// first record's id as "task: {}" on standard error, notices as "nrv: {}", and the end by the
// end-of-task rule. With `json`, output events are dropped undecoded and the last record is
// printed member by member when the task ends.
Outcome follow_task(Request& request, Stream& out, Stream& err, bool json);

}  // namespace nrv::cli
