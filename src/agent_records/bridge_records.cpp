/*
 * Turns bridge messages into JSON text and back: requests, the envelopes that carry events, and
 * the parameters of single methods. A request is read in two stages, read_request for the outer
 * object with params left as written, then the read_..._params function for the method in
 * question. Events go out through envelope_json and come back through deserialize_envelope, which
 * finds the tag first and then lets read_variant read the remaining members. Failures are returned
 * as text, not thrown by the readers' own code. The field name arrays and EVENT_TAGS are shared
 * knowledge between writers and readers and must change together with them.
 */
#include "agent_records/bridge_records.hpp"

#include <array>

#include "agent_records/json_text.hpp"
#include "agent_records/record_reading.hpp"

namespace nrv::agent {

namespace json = core::json;
using detail::nullable;
using detail::present;

namespace {

constexpr std::array<std::string_view, 4> REQUEST_FIELDS = {"id", "method", "params", "token"};
// The position of a tag is its number everywhere in this code: event_tag looks it up by the
// variant's index, and read_variant switches on it. The order must therefore match both the
// alternatives of BridgeEvent and the case labels. "exit" is at 5, so ExitEvent has to be
// alternative 5 and case 5 has to build it.
constexpr std::array<std::string_view, 9> EVENT_TAGS = {
    "hello", "stdout", "stderr", "result", "task", "exit", "error", "notice", "closed"};

// params is kept as it was written, every member in order: a method's reader refuses a field
// given twice instead of taking one of its values.
std::expected<json::Value, std::string> any_value(const json::Value& v) {
    return v;
}

// With pos set, the place where the value ends in the text is added to the message.
std::string type_error_at(const json::Value& v, std::string_view expected, bool pos) {
    return json::invalid_type(v, expected) + (pos ? json::at(v.end) : std::string());
}

}  // namespace

std::expected<Request, std::string> read_request(std::string_view line) {
    return detail::read_record_text(
        line, [](const json::Value& v) -> std::expected<Request, std::string> {
            // Just method is required. A line with nothing but a method gives an empty id, an
            // empty token and a default params value; the token is not compared with anything
            // here.
            json::RecordReader r(v, "struct Request", REQUEST_FIELDS, true);
            NRV_TRY(r.check());
            Request req;
            NRV_TAKE_INTO(req.id, r.optional("id", json::to_string, std::string()));
            NRV_TAKE_INTO(req.method, r.optional("method", json::to_string, std::string()));
            NRV_TAKE_INTO(req.params, r.optional("params", any_value, json::Value()));
            NRV_TAKE_INTO(req.token, r.optional("token", json::to_string, std::string()));
            // Checked after the other fields, so a field of the wrong type is reported ahead of a
            // missing method. Without this check an absent method would look like an empty one.
            if (!r.get("method")) return std::unexpected(r.missing("method"));
            return req;
        });
}

// Assembled by hand to fix the key order. Id 1, method ping, empty params and token t give
// {"id":"1","method":"ping","params":{},"token":"t"}. No line feed is added, so a caller that
// sends lines must add it.
std::string request_json(std::string_view id, std::string_view method, const nlohmann::json& params,
                         std::string_view token) {
    std::string out = "{\"id\":" + json_string(id) + ",\"method\":" + json_string(method) +
                      ",\"params\":" + dump_compact(params) + ",\"token\":" + json_string(token) +
                      "}";
    return out;
}

// The view points at a string literal and so stays valid after the event is gone. The event must
// hold an alternative, because the index of a valueless variant lies far outside the array.
std::string_view event_tag(const BridgeEvent& event) {
    return EVENT_TAGS[event.index()];
}

namespace {

// Appends members to an object that has already been opened. Each call starts with a comma, so at
// least one member must be in out before the first one. Keys are copied without escaping and must
// be plain names. The writer holds a reference, so out has to outlive it.
struct FieldWriter {
    std::string& out;
    void text(std::string_view key, std::string_view value) {
        out += ",\"";
        out += key;
        out += "\":";
        out += json_string(value);
    }
    // The value goes in as it stands and must already be JSON text, such as a number, true, null
    // or a dumped object; plain text belongs in text(), which quotes it.
    void raw(std::string_view key, std::string_view value) {
        out += ",\"";
        out += key;
        out += "\":";
        out += value;
    }
};

}  // namespace

// The event's fields sit beside id and event in one flat object, not in a nested one: id 7 with
// stdout data hi gives {"id":"7","event":"stdout","data":"hi"}. An alternative without a branch of
// its own would still compile and be written with id and event alone, so a new event type needs a
// branch here.
std::string envelope_json(std::string_view id, const BridgeEvent& event) {
    std::string out;
    out.reserve(128);
    out += "{\"id\":";
    out += json_string(id);
    out += ",\"event\":\"";
    out += event_tag(event);
    out += '"';
    FieldWriter w{out};
    std::visit(
        [&](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, HelloEvent>) {
                w.raw("protocol", std::to_string(e.protocol));
                w.text("app", e.app);
                w.text("transport", e.transport);
            } else if constexpr (std::is_same_v<E, StdoutEvent> || std::is_same_v<E, StderrEvent>) {
                w.text("data", e.data);
            } else if constexpr (std::is_same_v<E, ResultEvent>) {
                w.raw("data", dump_compact(e.data));
            } else if constexpr (std::is_same_v<E, TaskEvent>) {
                w.raw("task", task_record_json(e.task));
            } else if constexpr (std::is_same_v<E, ExitEvent>) {
                // A missing code or signal is written as null instead of being left out, so an
                // exit event has the same keys each time. Code 0 without a signal gives
                // "code":0,"signal":null.
                w.raw("code", e.code ? std::to_string(*e.code) : "null");
                if (e.signal)
                    w.text("signal", *e.signal);
                else
                    w.raw("signal", "null");
                w.raw("timedOut", e.timed_out ? "true" : "false");
                w.raw("cancelled", e.cancelled ? "true" : "false");
            } else if constexpr (std::is_same_v<E, ErrorEvent>) {
                w.text("code", e.code);
                w.text("message", e.message);
            } else if constexpr (std::is_same_v<E, NoticeEvent>) {
                w.text("message", e.message);
            } else if constexpr (std::is_same_v<E, ClosedEvent>) {
                w.text("reason", e.reason);
            }
        },
        event);
    out += '}';
    return out;
}

namespace {

// These names are repeated in the lookups of read_variant and in the keys envelope_json writes;
// renaming one means changing all three places.
constexpr std::array<std::string_view, 3> HELLO_FIELDS = {"protocol", "app", "transport"};
constexpr std::array<std::string_view, 1> DATA_FIELDS = {"data"};
constexpr std::array<std::string_view, 1> TASK_EVENT_FIELDS = {"task"};
constexpr std::array<std::string_view, 4> EXIT_FIELDS = {"code", "signal", "timedOut", "cancelled"};
constexpr std::array<std::string_view, 2> ERROR_FIELDS = {"code", "message"};
constexpr std::array<std::string_view, 1> NOTICE_FIELDS = {"message"};
constexpr std::array<std::string_view, 1> CLOSED_FIELDS = {"reason"};

// Builds the event for a tag number from the members that are left once id and event are taken
// out. Within a case, values are converted first and missing fields are looked for afterwards, so
// a wrong type is reported ahead of an absent field.
std::expected<BridgeEvent, std::string> read_variant(std::size_t tag, const json::Value& fields) {
    auto reader = [&](std::span<const std::string_view> names, std::string_view type) {
        return json::RecordReader(fields, type, names, true);
    };
    auto task_value = [](const json::Value& v) { return read_task_record(v, true); };
    auto any = [](const json::Value& v) -> std::expected<nlohmann::json, std::string> {
        return json::to_json(v);
    };
    switch (tag) {
        case 0: {
            auto r = reader(HELLO_FIELDS, "struct variant Hello");
            NRV_TRY(r.check());
            NRV_TAKE(protocol, present(r, "protocol", json::to_u32));
            NRV_TAKE(app, present(r, "app", json::to_string));
            NRV_TAKE(transport, present(r, "transport", json::to_string));
            // The dereferences below depend on this check, as an absent field has come through as
            // an empty optional up to here.
            if (auto m = detail::first_missing(r, {"protocol", "app", "transport"}))
                return std::unexpected(*m);
            return HelloEvent{*protocol, std::move(*app), std::move(*transport)};
        }
        case 1:
        case 2: {
            // Stdout and stderr have the same shape and differ in the type name used in errors and
            // in the event built.
            auto r =
                reader(DATA_FIELDS, tag == 1 ? "struct variant Stdout" : "struct variant Stderr");
            NRV_TRY(r.check());
            NRV_TAKE(data, present(r, "data", json::to_string));
            if (!data) return std::unexpected(r.missing("data"));
            if (tag == 1) return StdoutEvent{std::move(*data)};
            return StderrEvent{std::move(*data)};
        }
        case 3: {
            auto r = reader(DATA_FIELDS, "struct variant Result");
            NRV_TRY(r.check());
            // Result data has no fixed type, so it is converted whole to nlohmann::json, the form
            // in which ResultEvent is also written out.
            NRV_TAKE(data, present(r, "data", any));
            if (!data) return std::unexpected(r.missing("data"));
            return ResultEvent{std::move(*data)};
        }
        case 4: {
            auto r = reader(TASK_EVENT_FIELDS, "struct variant Task");
            NRV_TRY(r.check());
            // The raw member is fetched with get because its content is a whole task record with
            // its own reader, whose error is passed on.
            const json::Value* v = r.get("task");
            if (!v) return std::unexpected(r.missing("task"));
            NRV_TAKE(task, task_value(*v));
            return TaskEvent{std::move(task)};
        }
        case 5: {
            auto r = reader(EXIT_FIELDS, "struct variant Exit");
            NRV_TRY(r.check());
            NRV_TAKE(code, nullable(r, "code", detail::to_i32));
            NRV_TAKE(signal, nullable(r, "signal", json::to_string));
            NRV_TAKE(timed_out, present(r, "timedOut", json::to_bool));
            NRV_TAKE(cancelled, present(r, "cancelled", json::to_bool));
            // Of the four fields just timedOut is required. An exit with code 0 and timedOut
            // false, but neither signal nor cancelled, becomes code 0, no signal and cancelled
            // false.
            if (!timed_out) return std::unexpected(r.missing("timedOut"));
            return ExitEvent{code, std::move(signal), *timed_out, cancelled.value_or(false)};
        }
        case 6: {
            auto r = reader(ERROR_FIELDS, "struct variant Error");
            NRV_TRY(r.check());
            NRV_TAKE(code, present(r, "code", json::to_string));
            NRV_TAKE(message, present(r, "message", json::to_string));
            if (auto m = detail::first_missing(r, {"code", "message"})) return std::unexpected(*m);
            return ErrorEvent{std::move(*code), std::move(*message)};
        }
        case 7: {
            auto r = reader(NOTICE_FIELDS, "struct variant Notice");
            NRV_TRY(r.check());
            NRV_TAKE(message, present(r, "message", json::to_string));
            if (!message) return std::unexpected(r.missing("message"));
            return NoticeEvent{std::move(*message)};
        }
        // Stands for tag 8, "closed"; read_envelope passes no number above that.
        default: {
            auto r = reader(CLOSED_FIELDS, "struct variant Closed");
            NRV_TRY(r.check());
            NRV_TAKE(reason, present(r, "reason", json::to_string));
            if (!reason) return std::unexpected(r.missing("reason"));
            return ClosedEvent{std::move(*reason)};
        }
    }
}

// Lists the known tags in array order, so a tag added to EVENT_TAGS appears in the message without
// a change here.
std::string unknown_variant(std::string_view tag) {
    std::string expected = "one of ";
    for (std::size_t i = 0; i < EVENT_TAGS.size(); ++i) {
        if (i) expected += ", ";
        expected += "`";
        expected += EVENT_TAGS[i];
        expected += "`";
    }
    return "unknown variant `" + std::string(tag) + "`, expected " + expected;
}

// Splits the object in one pass into id, tag and the rest, then has read_variant read the rest.
// Member order does not matter: event may come after the data it describes. An absent id is
// accepted and leaves env.id at its initial value, while an absent event is an error.
std::expected<Envelope, std::string> read_envelope(const json::Value& v) {
    if (v.kind != json::Kind::object)
        return std::unexpected(type_error_at(v, "struct Envelope", true));
    Envelope env;
    bool have_id = false;
    // Everything but `id` waits until the object is complete, as the tag decides what the other
    // members mean.
    json::Value held;
    // The held object takes over the positions of the original, so errors raised about it can
    // point into the text that was received.
    held.kind = json::Kind::object;
    held.start = v.start;
    held.end = v.end;
    const json::Value* tag = nullptr;
    for (std::size_t i = 0; i < v.members.size(); ++i) {
        const auto& [key, value] = v.members[i];
        if (key == "id") {
            if (have_id) return std::unexpected("duplicate field `id`" + json::at(v.key_ends[i]));
            if (value.kind != json::Kind::string)
                return std::unexpected(type_error_at(value, "a string", true));
            env.id = value.text;
            have_id = true;
            continue;
        }
        if (key == "event") {
            if (tag) return std::unexpected("duplicate field `event`" + json::at(v.end));
            // Points into v, which outlives its use here; the tag's type is checked once the whole
            // object has been walked.
            tag = &value;
            continue;
        }
        // Members and key_ends are parallel lists and must grow together. A key that comes twice
        // is copied twice, so that the record reader can refuse it.
        held.members.push_back(v.members[i]);
        held.key_ends.push_back(v.key_ends[i]);
    }
    if (!tag) return std::unexpected("missing field `event`" + json::at(v.end));
    if (tag->kind != json::Kind::string)
        return std::unexpected(type_error_at(*tag, "variant identifier", true));
    // The array's size stands for "not found", as valid indexes end one below it. Tags are
    // compared exactly, so Stdout with a capital letter is unknown.
    std::size_t index = EVENT_TAGS.size();
    for (std::size_t k = 0; k < EVENT_TAGS.size(); ++k)
        if (EVENT_TAGS[k] == tag->text) index = k;
    if (index == EVENT_TAGS.size())
        return std::unexpected(unknown_variant(tag->text) + json::at(v.end));
    NRV_TAKE_INTO(env.event, read_variant(index, held));
    return env;
}

}  // namespace

std::expected<Envelope, std::string> deserialize_envelope(std::string_view line) {
    // At most 127 levels of arrays and objects, the line's own object being the first.
    return detail::read_record_text(line, read_envelope, {.max_depth = ENVELOPE_MAX_DEPTH});
}

namespace {

// JSON quoting keeps debug text on one line: a line feed in the data appears as an escape.
std::string debug_quoted(std::string_view s) {
    return json_string(s);
}

// A value is shown bare, with no wrapper around it. Strings are quoted, so a text that reads None
// can be told from an absent one. Types other than std::string must be ones std::to_string
// accepts.
template <class T>
std::string opt_text(const std::optional<T>& v) {
    if (!v) return "None";
    if constexpr (std::is_same_v<T, std::string>)
        return debug_quoted(*v);
    else
        return std::to_string(*v);
}

// For people to read, not to parse: the names are the struct's own, such as host_id, and not JSON
// keys. The full command and custom_command are included, so this text does not belong in the
// audit log, which keeps digests of commands.
std::string task_debug_text(const TaskRecord& t) {
    std::string s =
        "TaskRecord { id: " + debug_quoted(t.id) + ", host_id: " + debug_quoted(t.host_id) +
        ", host: " + debug_quoted(t.host) + ", command: " + debug_quoted(t.command) +
        ", cwd: " + opt_text(t.cwd) + ", agent: " + opt_text(t.agent) +
        ", shell: " + opt_text(t.shell) + ", timeout_sec: " + opt_text(t.timeout_sec) +
        ", model: " + opt_text(t.model) + ", sandbox: " + opt_text(t.sandbox) +
        ", custom_command: " + opt_text(t.custom_command) + ", retry_of: " + opt_text(t.retry_of) +
        ", status: " + debug_quoted(t.status) + ", exit_code: " + opt_text(t.exit_code) +
        ", signal: " + opt_text(t.signal) + ", started_at: " + std::to_string(t.started_at) +
        ", finished_at: " + opt_text(t.finished_at) +
        ", stdout_path: " + debug_quoted(t.stdout_path) +
        ", stderr_path: " + debug_quoted(t.stderr_path) +
        ", log_path: " + debug_quoted(t.log_path) + ", error: " + opt_text(t.error) + " }";
    return s;
}

}  // namespace

// The last branch takes whatever no earlier branch matched and expects a reason field, so a new
// event type needs its own branch ahead of it.
std::string event_debug_text(const BridgeEvent& event) {
    return std::visit(
        [](const auto& e) -> std::string {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, HelloEvent>)
                return "Hello { protocol: " + std::to_string(e.protocol) +
                       ", app: " + debug_quoted(e.app) +
                       ", transport: " + debug_quoted(e.transport) + " }";
            else if constexpr (std::is_same_v<E, StdoutEvent>)
                return "Stdout { data: " + debug_quoted(e.data) + " }";
            else if constexpr (std::is_same_v<E, StderrEvent>)
                return "Stderr { data: " + debug_quoted(e.data) + " }";
            else if constexpr (std::is_same_v<E, ResultEvent>)
                return "Result { data: " + dump_compact(e.data) + " }";
            else if constexpr (std::is_same_v<E, TaskEvent>)
                return "Task { task: " + task_debug_text(e.task) + " }";
            else if constexpr (std::is_same_v<E, ExitEvent>)
                return "Exit { code: " + opt_text(e.code) + ", signal: " + opt_text(e.signal) +
                       ", timed_out: " + (e.timed_out ? "true" : "false") +
                       ", cancelled: " + (e.cancelled ? "true" : "false") + " }";
            else if constexpr (std::is_same_v<E, ErrorEvent>)
                return "Error { code: " + debug_quoted(e.code) +
                       ", message: " + debug_quoted(e.message) + " }";
            else if constexpr (std::is_same_v<E, NoticeEvent>)
                return "Notice { message: " + debug_quoted(e.message) + " }";
            else
                return "Closed { reason: " + debug_quoted(e.reason) + " }";
        },
        event);
}

namespace {

// The names each parameter reader knows. A field must be listed here as well as looked up in its
// reader.
constexpr std::array<std::string_view, 3> EXEC_FIELDS = {"host", "command", "timeoutSec"};
constexpr std::array<std::string_view, 3> NET_OPEN_FIELDS = {"host", "dest", "ttlSec"};
constexpr std::array<std::string_view, 5> TASK_RUN_FIELDS = {"host", "command", "cwd", "shell",
                                                             "timeoutSec"};
constexpr std::array<std::string_view, 9> AGENT_RUN_FIELDS = {
    "host", "agent", "prompt", "cwd", "model", "sandbox", "customCommand", "shell", "timeoutSec"};
constexpr std::array<std::string_view, 1> TASK_ID_FIELDS = {"id"};
constexpr std::array<std::string_view, 2> TASK_LOGS_FIELDS = {"id", "follow"};

// The record reader refuses a field given twice; keys the record does not have are skipped,
// however often they come.
template <class Read>
auto read_params(const json::Value& params, std::string_view type,
                 std::span<const std::string_view> fields, Read read)
    -> decltype(read(std::declval<const json::RecordReader&>())) {
    // Runs the check on the whole object before read sees any field. The declared return type is
    // the one read itself has, so an early error and a finished record leave through the same
    // type.
    json::RecordReader r(params, type, fields, false);
    NRV_TRY(r.check());
    return read(r);
}

}  // namespace

// A host and a command without timeoutSec give an empty timeout, not 0, so the caller can tell
// "not given" from a number.
std::expected<ExecParams, std::string> read_exec_params(const json::Value& params) {
    return read_params(params, "struct ExecParams", EXEC_FIELDS,
                       [](const json::RecordReader& r) -> std::expected<ExecParams, std::string> {
                           NRV_TAKE(host, present(r, "host", json::to_string));
                           NRV_TAKE(command, present(r, "command", json::to_string));
                           NRV_TAKE(timeout, nullable(r, "timeoutSec", json::to_u64));
                           if (auto m = detail::first_missing(r, {"host", "command"}))
                               return std::unexpected(*m);
                           return ExecParams{std::move(*host), std::move(*command), timeout};
                       });
}

// ttlSec is handed on as given; this function sets neither a default nor an upper bound, which
// leaves both to the caller.
std::expected<NetOpenParams, std::string> read_net_open_params(const json::Value& params) {
    return read_params(
        params, "struct NetOpenParams", NET_OPEN_FIELDS,
        [](const json::RecordReader& r) -> std::expected<NetOpenParams, std::string> {
            NRV_TAKE(host, present(r, "host", json::to_string));
            NRV_TAKE(dest, present(r, "dest", json::to_string));
            NRV_TAKE(ttl, nullable(r, "ttlSec", json::to_u64));
            if (auto m = detail::first_missing(r, {"host", "dest"})) return std::unexpected(*m);
            return NetOpenParams{std::move(*host), std::move(*dest), ttl};
        });
}

// Takes the host and command of an exec request plus cwd and shell. The three optional fields stay
// empty when absent, and no default is chosen here.
std::expected<TaskRunParams, std::string> read_task_run_params(const json::Value& params) {
    return read_params(
        params, "struct TaskRunParams", TASK_RUN_FIELDS,
        [](const json::RecordReader& r) -> std::expected<TaskRunParams, std::string> {
            NRV_TAKE(host, present(r, "host", json::to_string));
            NRV_TAKE(command, present(r, "command", json::to_string));
            NRV_TAKE(cwd, nullable(r, "cwd", json::to_string));
            NRV_TAKE(shell, nullable(r, "shell", json::to_string));
            NRV_TAKE(timeout, nullable(r, "timeoutSec", json::to_u64));
            if (auto m = detail::first_missing(r, {"host", "command"})) return std::unexpected(*m);
            return TaskRunParams{std::move(*host), std::move(*command), std::move(cwd),
                                 std::move(shell), timeout};
        });
}

// Fills the record in place, unlike the readers above that collect optionals first.
std::expected<AgentRunParams, std::string> read_agent_run_params(const json::Value& params) {
    return read_params(
        params, "struct AgentRunParams", AGENT_RUN_FIELDS,
        [](const json::RecordReader& r) -> std::expected<AgentRunParams, std::string> {
            AgentRunParams p;
            NRV_TAKE_INTO(p.host, r.optional("host", json::to_string, std::string()));
            NRV_TAKE_INTO(p.agent, r.optional("agent", json::to_string, std::string()));
            NRV_TAKE_INTO(p.prompt, r.optional("prompt", json::to_string, std::string()));
            NRV_TAKE_INTO(p.cwd, nullable(r, "cwd", json::to_string));
            NRV_TAKE_INTO(p.model, nullable(r, "model", json::to_string));
            NRV_TAKE_INTO(p.sandbox, nullable(r, "sandbox", json::to_string));
            NRV_TAKE_INTO(p.custom_command, nullable(r, "customCommand", json::to_string));
            NRV_TAKE_INTO(p.shell, nullable(r, "shell", json::to_string));
            NRV_TAKE_INTO(p.timeout_sec, nullable(r, "timeoutSec", json::to_u64));
            if (auto m = detail::first_missing(r, {"host", "agent", "prompt"}))
                return std::unexpected(*m);
            return p;
        });
}

// The id is passed on as text; whether a task with that id exists is for the caller to find out.
std::expected<TaskIdParams, std::string> read_task_id_params(const json::Value& params) {
    return read_params(params, "struct TaskIdParams", TASK_ID_FIELDS,
                       [](const json::RecordReader& r) -> std::expected<TaskIdParams, std::string> {
                           NRV_TAKE(id, present(r, "id", json::to_string));
                           if (!id) return std::unexpected(r.missing("id"));
                           return TaskIdParams{std::move(*id)};
                       });
}

// Without follow the result is false, so a caller has to ask for following explicitly.
std::expected<TaskLogsParams, std::string> read_task_logs_params(const json::Value& params) {
    return read_params(
        params, "struct TaskLogsParams", TASK_LOGS_FIELDS,
        [](const json::RecordReader& r) -> std::expected<TaskLogsParams, std::string> {
            NRV_TAKE(id, present(r, "id", json::to_string));
            NRV_TAKE(follow, nullable(r, "follow", json::to_bool));
            if (!id) return std::unexpected(r.missing("id"));
            return TaskLogsParams{std::move(*id), follow.value_or(false)};
        });
}

// Puts the method in front of a reader's error: method exec and error "bad host" give "Invalid
// parameters for exec: bad host".
std::string invalid_params_message(std::string_view method, std::string_view reader_error) {
    return "Invalid parameters for " + std::string(method) + ": " + std::string(reader_error);
}

}  // namespace nrv::agent
