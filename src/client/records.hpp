#pragma once
// The bridge's event lines as the client reads them: an Envelope is the id of the request a line
// answers plus one BridgeEvent of nine kinds; the task kind carries a TaskRecord.
//
// The client reads more loosely than the server writes: keys a record does not have are skipped,
// optional members may be absent or null, and `cancelled` defaults to false. It is strict where
// a loose reading would hide a fault: a key given twice, a wrong JSON type, an integer outside its
// width or written with a fraction, nesting deeper than 127 levels.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/json.hpp"

namespace nrv::client {

struct TaskRecord {
    std::string id;
    std::string host_id;
    std::string host;
    std::string command;
    std::optional<std::string> cwd;
    std::optional<std::string> agent;
    std::optional<std::string> shell;
    std::optional<std::uint64_t> timeout_sec;
    std::optional<std::string> model;
    std::optional<std::string> sandbox;
    std::optional<std::string> custom_command;
    std::optional<std::string> retry_of;
    std::string status;
    std::optional<std::int32_t> exit_code;
    std::optional<std::string> signal;
    std::uint64_t started_at = 0;
    std::optional<std::uint64_t> finished_at;
    std::string stdout_path;
    std::string stderr_path;
    std::string log_path;
    std::optional<std::string> error;
};

namespace event {
struct Hello {
    std::uint32_t protocol = 0;
    std::string app;
    std::string transport;
};
struct Stdout {
    std::string data;  // Base64 of the bytes, decoded by the caller
};
struct Stderr {
    std::string data;
};
struct Result {
    nlohmann::json data;  // objects keep their members in ascending order of the names
};
struct Task {
    TaskRecord task;
};
struct Exit {
    std::optional<std::int32_t> code;
    std::optional<std::string> signal;
    bool timed_out = false;
    bool cancelled = false;
};
struct Error {
    std::string code;
    std::string message;
};
struct Notice {
    std::string message;
};
struct Closed {
    std::string reason;
};
}  // namespace event

// In the order the unknown-kind error lists them.
using BridgeEvent = std::variant<event::Hello, event::Stdout, event::Stderr, event::Result,
                                 event::Task, event::Exit, event::Error, event::Notice,
                                 event::Closed>;

struct Envelope {
    std::string id;  // empty when the line has none (the greeting, errors of no request)
    BridgeEvent event;
};

// One framed line, already known to be UTF-8 and trimmed at its end. The error is the JSON
// reader's text (with the position in the line where it has one).
std::expected<Envelope, std::string> deserialize_envelope(std::string_view line);

// The value of a task event's `task` key.
std::expected<TaskRecord, std::string> deserialize_task_record(const core::json::Value& value);

// The wire name of the event's kind ("hello", "stdout", ...).
std::string_view event_name(const BridgeEvent& event);

// The form in which an event nobody expected is shown in an error text: the kind's name and its
// members, texts quoted and escaped, so nothing in it can act on a console.
std::string event_debug_text(const BridgeEvent& event);

// The record as JSON, member by member in record order, with cwd, exitCode, signal, finishedAt
// and error written as null when absent and the other optional members only when present.
nlohmann::ordered_json task_record_json(const TaskRecord& record);

}  // namespace nrv::client
