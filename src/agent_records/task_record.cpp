/*
 * Turns task records into JSON and back, orders lists of them and vets the ids that name them.
 * Writing goes through one builder that fixes the member order; the compact and pretty forms
 * differ only in how that value is dumped. Reading runs the other way: the text is parsed, its
 * value becomes a record, and what trails the value is looked at once the record itself was
 * accepted. Readers hand failures back as error texts in the returned expected.
 */
#include "agent_records/task_record.hpp"

#include <algorithm>
#include <array>

#include "agent_records/json_text.hpp"
#include "agent_records/record_reading.hpp"

namespace nrv::agent {

namespace json = core::json;
using OJ = nlohmann::ordered_json;

namespace {

// A record given as an array is read by position in this list, so a name moved or inserted here
// changes the meaning of such arrays.
constexpr std::array<std::string_view, 21> TASK_FIELDS = {
    "id",         "hostId",    "host",       "command",       "cwd",        "agent",   "shell",
    "timeoutSec", "model",     "sandbox",    "customCommand", "retryOf",    "status",  "exitCode",
    "signal",     "startedAt", "finishedAt", "stdoutPath",    "stderrPath", "logPath", "error"};

// An absent value adds no member at all. The reader takes a missing key and a null alike for these
// fields, so either form reads back as absent.
template <class T>
void put_present(OJ& o, const char* key, const std::optional<T>& v) {
    if (v) o[key] = *v;
}

}  // namespace

OJ task_record_value(const TaskRecord& r) {
    // ordered_json keeps members in insertion order, so the order of the assignments below is the
    // order in the written text.
    OJ o = OJ::object();
    o["id"] = r.id;
    o["hostId"] = r.host_id;
    o["host"] = r.host;
    o["command"] = r.command;
    o["cwd"] = or_null(r.cwd);
    put_present(o, "agent", r.agent);
    put_present(o, "shell", r.shell);
    put_present(o, "timeoutSec", r.timeout_sec);
    put_present(o, "model", r.model);
    put_present(o, "sandbox", r.sandbox);
    put_present(o, "customCommand", r.custom_command);
    put_present(o, "retryOf", r.retry_of);
    o["status"] = r.status;
    o["exitCode"] = or_null(r.exit_code);
    o["signal"] = or_null(r.signal);
    o["startedAt"] = r.started_at;
    o["finishedAt"] = or_null(r.finished_at);
    o["stdoutPath"] = r.stdout_path;
    o["stderrPath"] = r.stderr_path;
    o["logPath"] = r.log_path;
    o["error"] = or_null(r.error);
    return o;
}

std::string task_record_json(const TaskRecord& record) {
    return dump_compact(task_record_value(record));
}

std::string task_record_pretty_json(const TaskRecord& record) {
    return dump_pretty(task_record_value(record));
}

std::expected<TaskRecord, std::string> read_task_record(const json::Value& value,
                                                        bool with_positions) {
    json::RecordReader r(value, "struct TaskRecord", TASK_FIELDS, with_positions);
    NRV_TRY(r.check());
    using detail::nullable;
    TaskRecord t;
    // The required texts are read like the rest: an absent one is named only once every present
    // field's type was checked.
    auto text = [&](std::string_view key) {
        return r.optional(key, json::to_string, std::string());
    };
    NRV_TAKE_INTO(t.id, text("id"));
    NRV_TAKE_INTO(t.host_id, text("hostId"));
    NRV_TAKE_INTO(t.host, text("host"));
    NRV_TAKE_INTO(t.command, text("command"));
    NRV_TAKE_INTO(t.cwd, nullable(r, "cwd", json::to_string));
    NRV_TAKE_INTO(t.agent, nullable(r, "agent", json::to_string));
    NRV_TAKE_INTO(t.shell, nullable(r, "shell", json::to_string));
    NRV_TAKE_INTO(t.timeout_sec, nullable(r, "timeoutSec", json::to_u64));
    NRV_TAKE_INTO(t.model, nullable(r, "model", json::to_string));
    NRV_TAKE_INTO(t.sandbox, nullable(r, "sandbox", json::to_string));
    NRV_TAKE_INTO(t.custom_command, nullable(r, "customCommand", json::to_string));
    NRV_TAKE_INTO(t.retry_of, nullable(r, "retryOf", json::to_string));
    NRV_TAKE_INTO(t.status, text("status"));
    NRV_TAKE_INTO(t.exit_code, nullable(r, "exitCode", detail::to_i32));
    NRV_TAKE_INTO(t.signal, nullable(r, "signal", json::to_string));
    // Zero only stands in for an absent startedAt until first_missing refuses the record; a
    // startedAt of 0 in the text is accepted.
    NRV_TAKE_INTO(t.started_at, r.optional("startedAt", json::to_u64, std::uint64_t{0}));
    NRV_TAKE_INTO(t.finished_at, nullable(r, "finishedAt", json::to_u64));
    NRV_TAKE_INTO(t.stdout_path, text("stdoutPath"));
    NRV_TAKE_INTO(t.stderr_path, text("stderrPath"));
    NRV_TAKE_INTO(t.log_path, text("logPath"));
    NRV_TAKE_INTO(t.error, nullable(r, "error", json::to_string));
    // Tests presence, not content: an "id" of "" passes, a record without "id" does not. A record
    // lacking both host and status is refused for host, which comes first here. The fields the
    // writer puts out as null, such as cwd, may also be missing.
    if (auto m = detail::first_missing(r, {"id", "hostId", "host", "command", "status", "startedAt",
                                           "stdoutPath", "stderrPath", "logPath"}))
        return std::unexpected(*m);
    return t;
}

std::expected<TaskRecord, std::string> parse_task_record(std::string_view text) {
    return detail::read_record_text(text,
                                    [](const json::Value& v) { return read_task_record(v, true); });
}

void sort_tasks_newest_first(std::vector<TaskRecord>& records) {
    std::stable_sort(records.begin(), records.end(), [](const TaskRecord& a, const TaskRecord& b) {
        // Equal start times fall back to the id, compared as text and not by number: "task-5-9"
        // comes before "task-5-10", because '9' is greater than '1'.
        if (a.started_at != b.started_at) return a.started_at > b.started_at;
        return a.id > b.id;  // std::string compares bytes as unsigned char
    });
}

std::expected<void, std::string> validate_task_id(std::string_view id) {
    if (id.empty() || id.size() > 128) return std::unexpected("Task id must be 1-128 characters");
    for (char c : id) {
        // Spelled-out ASCII ranges keep the answer independent of the locale.
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_' || c == '.';
        if (!ok)
            return std::unexpected("Task id may only contain letters, digits, '-', '_' and '.'");
    }
    // The alphabet above already shuts out '/', so an id is a single path component. This refuses
    // "." and "..", and with them names such as ".x" and "a..b"; "a.b" passes.
    if (id.front() == '.' || id.find("..") != std::string_view::npos)
        return std::unexpected("Task id must not be a relative path");
    return {};
}

}  // namespace nrv::agent
