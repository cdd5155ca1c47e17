#include "agent_records/task_record.hpp"

#include <algorithm>
#include <array>

#include "agent_records/json_text.hpp"
#include "agent_records/record_reading.hpp"

namespace nrv::agent {

namespace json = core::json;
using OJ = nlohmann::ordered_json;

namespace {

constexpr std::array<std::string_view, 21> TASK_FIELDS = {
    "id",         "hostId",     "host",       "command",   "cwd",         "agent",
    "shell",      "timeoutSec", "model",      "sandbox",   "customCommand", "retryOf",
    "status",     "exitCode",   "signal",     "startedAt", "finishedAt",  "stdoutPath",
    "stderrPath", "logPath",    "error"};

template <class T>
void put_present(OJ& o, const char* key, const std::optional<T>& v) {
    if (v) o[key] = *v;
}

}  // namespace

OJ task_record_value(const TaskRecord& r) {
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
    if (auto c = r.check(); !c) return std::unexpected(c.error());
    using detail::nullable;
    using detail::present;
    TaskRecord t;
    NRV_TAKE(id, present(r, "id", json::to_string));
    NRV_TAKE(host_id, present(r, "hostId", json::to_string));
    NRV_TAKE(host, present(r, "host", json::to_string));
    NRV_TAKE(command, present(r, "command", json::to_string));
    NRV_TAKE(cwd, nullable(r, "cwd", json::to_string));
    NRV_TAKE(agent, nullable(r, "agent", json::to_string));
    NRV_TAKE(shell, nullable(r, "shell", json::to_string));
    NRV_TAKE(timeout, nullable(r, "timeoutSec", json::to_u64));
    NRV_TAKE(model, nullable(r, "model", json::to_string));
    NRV_TAKE(sandbox, nullable(r, "sandbox", json::to_string));
    NRV_TAKE(custom, nullable(r, "customCommand", json::to_string));
    NRV_TAKE(retry_of, nullable(r, "retryOf", json::to_string));
    NRV_TAKE(status, present(r, "status", json::to_string));
    NRV_TAKE(exit_code, nullable(r, "exitCode", detail::to_i32));
    NRV_TAKE(signal, nullable(r, "signal", json::to_string));
    NRV_TAKE(started, present(r, "startedAt", json::to_u64));
    NRV_TAKE(finished, nullable(r, "finishedAt", json::to_u64));
    NRV_TAKE(out_path, present(r, "stdoutPath", json::to_string));
    NRV_TAKE(err_path, present(r, "stderrPath", json::to_string));
    NRV_TAKE(log_path, present(r, "logPath", json::to_string));
    NRV_TAKE(error, nullable(r, "error", json::to_string));
    if (auto m = detail::first_missing(r, {"id", "hostId", "host", "command", "status",
                                           "startedAt", "stdoutPath", "stderrPath", "logPath"}))
        return std::unexpected(*m);
    t.id = std::move(*id);
    t.host_id = std::move(*host_id);
    t.host = std::move(*host);
    t.command = std::move(*command);
    t.cwd = std::move(cwd);
    t.agent = std::move(agent);
    t.shell = std::move(shell);
    t.timeout_sec = timeout;
    t.model = std::move(model);
    t.sandbox = std::move(sandbox);
    t.custom_command = std::move(custom);
    t.retry_of = std::move(retry_of);
    t.status = std::move(*status);
    t.exit_code = exit_code;
    t.signal = std::move(signal);
    t.started_at = *started;
    t.finished_at = finished;
    t.stdout_path = std::move(*out_path);
    t.stderr_path = std::move(*err_path);
    t.log_path = std::move(*log_path);
    t.error = std::move(error);
    return t;
}

std::expected<TaskRecord, std::string> parse_task_record(std::string_view text) {
    return detail::read_record_text(
        text, [](const json::Value& v) { return read_task_record(v, true); });
}

void sort_tasks_newest_first(std::vector<TaskRecord>& records) {
    std::stable_sort(records.begin(), records.end(), [](const TaskRecord& a, const TaskRecord& b) {
        if (a.started_at != b.started_at) return a.started_at > b.started_at;
        return a.id > b.id;  // std::string compares bytes as unsigned char
    });
}

std::expected<void, std::string> validate_task_id(std::string_view id) {
    if (id.empty() || id.size() > 128) return std::unexpected("Task id must be 1-128 characters");
    for (char c : id) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_' || c == '.';
        if (!ok)
            return std::unexpected("Task id may only contain letters, digits, '-', '_' and '.'");
    }
    if (id.front() == '.' || id.find("..") != std::string_view::npos)
        return std::unexpected("Task id must not be a relative path");
    return {};
}

}  // namespace nrv::agent
