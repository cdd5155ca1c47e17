/*
 * Turns one line of bridge JSON into a typed event, and turns events and task records back into
 * text or JSON. A line is parsed into a value tree, its id and event tag are picked out, and the
 * tag's place in a name table selects the variant alternative to fill. Filling is table driven: a
 * record is described as a list of members, each a key with a closure that writes one field, and a
 * shared matcher runs them over the object's entries. Entries and closures only refer to the tree
 * and to the record being built, so both must stay in place until matching has ended.
 */
#include "client/records.hpp"

#include <array>
#include <charconv>
#include <functional>
#include <limits>
#include <vector>

namespace nrv::client {

namespace {

namespace json = core::json;
using json::Value;
using Fail = std::unexpected<std::string>;

// The outermost object counts as the first level; a 128th level is refused.
constexpr std::size_t MAX_LINE_DEPTH = 127;

// The order must match the alternatives of BridgeEvent and the cases in read_kind: the position
// found here when reading picks the case, and event_name indexes the table with the variant's
// index. "task", for example, is position 4 in all three.
constexpr std::array<std::string_view, 9> EVENT_NAMES = {
    "hello", "stdout", "stderr", "result", "task", "exit", "error", "notice", "closed"};
// Parallel to EVENT_NAMES and indexed by the variant's index too; used for the debug text alone,
// never for matching a line.
constexpr std::array<std::string_view, 9> KIND_NAMES = {
    "Hello", "Stdout", "Stderr", "Result", "Task", "Exit", "Error", "Notice", "Closed"};

// One key of an object as it stands on the line.
struct Entry {
    // Views the key stored in the parsed object, so an Entry may be copied freely but must not
    // outlive the tree it was made from.
    std::string_view key;
    const Value* value;
    // Position used when the key itself is refused as a duplicate; a refused value is reported at
    // the value's own end instead.
    json::Pos key_end;
};

// How one member of a record is taken from its value; the error carries no position yet.
struct Member {
    // The exact, case-sensitive key on the wire, which may differ from the field's name, as with
    // "hostId" and host_id.
    std::string_view key;
    bool required;
    // Holds a reference to the field it fills, so the record must not be moved or destroyed before
    // the last call.
    std::function<std::expected<void, std::string>(const Value&)> take;
    bool placed = false;  // take's errors already name their place in the line
};

// Matches the entries, in the order they stand, against the members: other keys are skipped
// whatever they hold, a member met twice is refused, a bad value is refused where it stands.
// Only then is the first missing required member, in member order, refused; so a bad value is
// reported before a missing member.
std::expected<void, std::string> read_members(const std::vector<Entry>& entries,
                                              std::vector<Member>& members, json::Pos object_end) {
    // Runs parallel to members. It records that a key was met, not that it gave a value, so an
    // optional member given as null and then again with a text is still a duplicate.
    std::vector<bool> seen(members.size(), false);
    for (const auto& entry : entries) {
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (members[i].key != entry.key) continue;
            // Checked before the value is looked at, so a second occurrence is refused as a
            // duplicate even when its value is bad as well. Keys that match no member never get
            // here and may repeat.
            if (seen[i])
                return Fail("duplicate field `" + std::string(entry.key) + "`" +
                            json::at(entry.key_end));
            seen[i] = true;
            // Adds the position of the value's end unless the member is marked placed; without
            // that distinction an error from inside a nested record would carry two positions.
            if (auto r = members[i].take(*entry.value); !r)
                return Fail(members[i].placed ? r.error() : r.error() + json::at(entry.value->end));
            break;
        }
    }
    // Runs after all entries have been taken, so for an error event holding only {"code":5} the
    // bad code is reported, not the missing message.
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (members[i].required && !seen[i])
            return Fail("missing field `" + std::string(members[i].key) + "`" +
                        json::at(object_end));
    }
    return {};
}

// Flattens an object into entries in the order they stand. Keys and their end positions are kept
// in two lists that share an index, which is why this loops by index. The entries point into the
// object given, so a temporary must not be passed.
std::vector<Entry> entries_of(const Value& object) {
    std::vector<Entry> out;
    out.reserve(object.members.size());
    for (std::size_t i = 0; i < object.members.size(); ++i)
        out.push_back({object.members[i].first, &object.members[i].second, object.key_ends[i]});
    return out;
}

std::expected<std::int32_t, std::string> to_i32(const Value& v) {
    if (v.kind != json::Kind::number || !v.is_integer())
        return Fail(json::invalid_type(v, "i32"));
    std::int64_t n = 0;
    // Parses into 64 bits first so that the narrower range can be tested without overflow:
    // 2147483648 parses but exceeds the 32-bit maximum of 2147483647, while a number too long for
    // 64 bits already sets ec. Comparing p with the end refuses a text that was read only in part.
    auto [p, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), n);
    if (ec != std::errc() || p != v.text.data() + v.text.size() ||
        n < std::numeric_limits<std::int32_t>::min() ||
        n > std::numeric_limits<std::int32_t>::max())
        return Fail("invalid value: integer `" + v.text + "`, expected i32");
    return static_cast<std::int32_t>(n);
}

// Member builders for the value rules: text, optional text (null or absent gives none), the
// integer widths, boolean, and any JSON value.
Member text(std::string_view key, std::string& out) {
    return {key, true, [&out](const Value& v) -> std::expected<void, std::string> {
                auto s = json::to_string(v);
                if (!s) return Fail(s.error());
                out = std::move(*s);
                return {};
            }};
}

// A null returns before the field is touched, so it stays as it was, which is empty in a freshly
// made record. Any other value must convert as it would for a required text.
Member optional_text(std::string_view key, std::optional<std::string>& out) {
    return {key, false, [&out](const Value& v) -> std::expected<void, std::string> {
                if (v.kind == json::Kind::null) return {};
                auto s = json::to_string(v);
                if (!s) return Fail(s.error());
                out = std::move(*s);
                return {};
            }};
}

// The conversion passed in decides the accepted range and the error text, so it has to match the
// width of the field: to_i32 for signed 32-bit fields, json::to_u32 or json::to_u64 for the
// unsigned ones.
template <class T, class Convert>
Member number(std::string_view key, T& out, Convert convert) {
    return {key, true, [&out, convert](const Value& v) -> std::expected<void, std::string> {
                auto n = convert(v);
                if (!n) return Fail(n.error());
                out = *n;
                return {};
            }};
}

template <class T, class Convert>
Member optional_number(std::string_view key, std::optional<T>& out, Convert convert) {
    return {key, false, [&out, convert](const Value& v) -> std::expected<void, std::string> {
                if (v.kind == json::Kind::null) return {};
                auto n = convert(v);
                if (!n) return Fail(n.error());
                out = *n;
                return {};
            }};
}

// Has no special case for null, unlike the optional builders: a null goes to json::to_bool like
// any other value. When the key is not required and is absent, the field keeps its initial value.
Member boolean(std::string_view key, bool required, bool& out) {
    return {key, required, [&out](const Value& v) -> std::expected<void, std::string> {
                auto b = json::to_bool(v);
                if (!b) return Fail(b.error());
                out = *b;
                return {};
            }};
}

// The error already holds its position when it comes from inside the record.
std::expected<void, std::string> read_task_member(const Value& v, TaskRecord& out) {
    auto r = deserialize_task_record(v);
    if (!r) return Fail(r.error());
    out = std::move(*r);
    return {};
}

// Builds the alternative for the given kind, binds members to its fields and lets read_members
// fill them. The number is a position in EVENT_NAMES, and end is the end of the whole line's
// object, where a missing member is reported.
std::expected<BridgeEvent, std::string> read_kind(std::size_t kind,
                                                  const std::vector<Entry>& entries,
                                                  json::Pos end) {
    std::vector<Member> members;
    // Starts as the first alternative; each case then emplaces its own. The closures refer into
    // that alternative, so nothing may emplace again between here and the end of read_members.
    BridgeEvent out;
    switch (kind) {
        case 0: {
            auto& e = out.emplace<event::Hello>();
            members = {number("protocol", e.protocol, json::to_u32), text("app", e.app),
                       text("transport", e.transport)};
            break;
        }
        case 1: members = {text("data", out.emplace<event::Stdout>().data)}; break;
        case 2: members = {text("data", out.emplace<event::Stderr>().data)}; break;
        case 3: {
            auto& e = out.emplace<event::Result>();
            // Takes any JSON value, null included, but the key itself must be there: {"data":null}
            // is accepted and an absent data is a missing field.
            members = {{"data", true, [&e](const Value& v) -> std::expected<void, std::string> {
                            e.data = json::to_json(v);
                            return {};
                        }}};
            break;
        }
        case 4: {
            auto& e = out.emplace<event::Task>();
            // The trailing true marks the member as placed, because deserialize_task_record
            // already puts positions into its errors.
            members = {{"task", true, [&e](const Value& v) -> std::expected<void, std::string> {
                            return read_task_member(v, e.task);
                        },
                        true}};
            break;
        }
        case 5: {
            // A code and a signal may each be absent or null, and timedOut is required. When
            // cancelled is absent, it keeps the false set by the struct's initializer.
            auto& e = out.emplace<event::Exit>();
            members = {optional_number("code", e.code, to_i32), optional_text("signal", e.signal),
                       boolean("timedOut", true, e.timed_out),
                       boolean("cancelled", false, e.cancelled)};
            break;
        }
        case 6: {
            auto& e = out.emplace<event::Error>();
            members = {text("code", e.code), text("message", e.message)};
            break;
        }
        case 7: members = {text("message", out.emplace<event::Notice>().message)}; break;
        // Stands for position 8, the last name in the table; the caller has already refused tags
        // that are not in it.
        default: members = {text("reason", out.emplace<event::Closed>().reason)}; break;
    }
    if (auto r = read_members(entries, members, end); !r) return Fail(r.error());
    return out;
}

// Texts in the debug form: double quotes with quotes, backslashes and control characters
// escaped, as the JSON writer does it.
std::string quote_text(std::string_view s) {
    return nlohmann::json(std::string(s)).dump(-1, ' ', false,
                                              nlohmann::json::error_handler_t::replace);
}

// An absent value is shown as a bare none, while a text reading none appears in quotes, so the two
// can be told apart.
template <class T>
std::string optional_debug(const std::optional<T>& v) {
    if (!v) return "none";
    if constexpr (std::is_same_v<T, std::string>)
        return quote_text(*v);
    else
        return std::to_string(*v);
}

std::string task_debug_text(const TaskRecord& t) {
    std::string s = "TaskRecord { id: " + quote_text(t.id) + ", hostId: " + quote_text(t.host_id) +
                    ", host: " + quote_text(t.host) + ", command: " + quote_text(t.command) +
                    ", cwd: " + optional_debug(t.cwd) + ", agent: " + optional_debug(t.agent) +
                    ", shell: " + optional_debug(t.shell) +
                    ", timeoutSec: " + optional_debug(t.timeout_sec) +
                    ", model: " + optional_debug(t.model) +
                    ", sandbox: " + optional_debug(t.sandbox) +
                    ", customCommand: " + optional_debug(t.custom_command) +
                    ", retryOf: " + optional_debug(t.retry_of) + ", status: " + quote_text(t.status) +
                    ", exitCode: " + optional_debug(t.exit_code) +
                    ", signal: " + optional_debug(t.signal) +
                    ", startedAt: " + std::to_string(t.started_at) +
                    ", finishedAt: " + optional_debug(t.finished_at) +
                    ", stdoutPath: " + quote_text(t.stdout_path) +
                    ", stderrPath: " + quote_text(t.stderr_path) + ", logPath: " + quote_text(t.log_path) +
                    ", error: " + optional_debug(t.error) + " }";
    return s;
}

std::string json_kind_name(const nlohmann::json& j) {
    switch (j.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean: return "boolean";
        case nlohmann::json::value_t::string: return "string";
        case nlohmann::json::value_t::array: return "array";
        case nlohmann::json::value_t::object: return "object";
        // nlohmann keeps signed, unsigned and floating numbers as separate types; all of them are
        // shown under this one name.
        default: return "number";
    }
}

}  // namespace

// Errors leave here with their position already added, which is what the placed flag on the task
// member relies on. The order of the list below decides which missing member is named first: a
// record lacking both id and status reports id.
std::expected<TaskRecord, std::string> deserialize_task_record(const Value& value) {
    if (value.kind != json::Kind::object)
        return Fail(json::invalid_type(value, "struct TaskRecord") + json::at(value.end));
    TaskRecord t;
    std::vector<Member> members = {
        text("id", t.id),
        text("hostId", t.host_id),
        text("host", t.host),
        text("command", t.command),
        optional_text("cwd", t.cwd),
        optional_text("agent", t.agent),
        optional_text("shell", t.shell),
        optional_number("timeoutSec", t.timeout_sec, json::to_u64),
        optional_text("model", t.model),
        optional_text("sandbox", t.sandbox),
        optional_text("customCommand", t.custom_command),
        optional_text("retryOf", t.retry_of),
        text("status", t.status),
        optional_number("exitCode", t.exit_code, to_i32),
        optional_text("signal", t.signal),
        number("startedAt", t.started_at, json::to_u64),
        optional_number("finishedAt", t.finished_at, json::to_u64),
        text("stdoutPath", t.stdout_path),
        text("stderrPath", t.stderr_path),
        text("logPath", t.log_path),
        optional_text("error", t.error),
    };
    if (auto r = read_members(entries_of(value), members, value.end); !r) return Fail(r.error());
    return t;
}

std::expected<Envelope, std::string> deserialize_envelope(std::string_view line) {
    // The parsed tree owns everything the entries below point to, so it has to live until the
    // event has been read.
    auto parsed = json::parse(line, json::ParseOptions{MAX_LINE_DEPTH});
    if (!parsed) return Fail(parsed.error());
    const Value& root = *parsed;
    if (root.kind != json::Kind::object)
        return Fail(json::invalid_type(root, "struct Envelope") + json::at(root.end));

    // `id` is taken as it comes; everything else waits until the kind is known.
    Envelope out{{}, event::Hello{}};
    bool have_id = false;
    std::vector<Entry> aside;
    // This first pass covers the whole object before the tag is looked at, so a bad or repeated id
    // is reported ahead of an event problem that stands earlier in the line. Without an id the
    // envelope keeps an empty one.
    for (const auto& entry : entries_of(root)) {
        if (entry.key != "id") {
            aside.push_back(entry);
            continue;
        }
        if (have_id) return Fail("duplicate field `id`" + json::at(entry.key_end));
        have_id = true;
        auto id = json::to_string(*entry.value);
        if (!id) return Fail(id.error() + json::at(entry.value->end));
        out.id = std::move(*id);
    }

    const Entry* tag = nullptr;
    std::vector<Entry> rest;
    // The second pass separates the tag from the members of the kind, keeping their order so that
    // read_members still reports the first bad one. The tag may therefore stand anywhere in the
    // object.
    for (const auto& entry : aside) {
        if (entry.key != "event") {
            rest.push_back(entry);
            continue;
        }
        if (tag) return Fail("duplicate field `event`" + json::at(entry.key_end));
        // Points into aside, so the loop must bind by reference and aside must not change from
        // here on.
        tag = &entry;
    }
    if (!tag) return Fail("missing field `event`" + json::at(root.end));
    if (tag->value->kind != json::Kind::string)
        return Fail(json::invalid_type(*tag->value, "a string") + json::at(tag->value->end));
    // The table's size, one past the last position, serves as the mark for not found.
    std::size_t kind = EVENT_NAMES.size();
    for (std::size_t i = 0; i < EVENT_NAMES.size(); ++i)
        if (EVENT_NAMES[i] == tag->value->text) kind = i;
    if (kind == EVENT_NAMES.size()) {
        // Lists the names in table order, each in backquotes and separated by commas, so a new
        // table entry shows up in the message without a change here.
        std::string expected;
        for (auto name : EVENT_NAMES) {
            if (!expected.empty()) expected += ", ";
            expected += "`" + std::string(name) + "`";
        }
        return Fail("unknown variant `" + tag->value->text + "`, expected one of " + expected +
                    json::at(tag->value->end));
    }
    auto ev = read_kind(kind, rest, root.end);
    if (!ev) return Fail(ev.error());
    out.event = std::move(*ev);
    return out;
}

std::string_view event_name(const BridgeEvent& event) { return EVENT_NAMES[event.index()]; }

// Chooses the layout by the alternative's type at compile time. The last branch has no test of its
// own and serves Closed, so a newly added kind would land there and fail to compile unless it has
// a reason member.
std::string event_debug_text(const BridgeEvent& ev) {
    std::string name(KIND_NAMES[ev.index()]);
    return std::visit(
        [&name](const auto& e) -> std::string {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, event::Hello>)
                return name + " { protocol: " + std::to_string(e.protocol) +
                       ", app: " + quote_text(e.app) + ", transport: " + quote_text(e.transport) + " }";
            else if constexpr (std::is_same_v<T, event::Stdout> || std::is_same_v<T, event::Stderr>)
                return name + " { data: " + quote_text(e.data) + " }";
            else if constexpr (std::is_same_v<T, event::Result>)
                return name + " { data: " + json_kind_name(e.data) + " " +
                       e.data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
                       " }";
            else if constexpr (std::is_same_v<T, event::Task>)
                return name + " { task: " + task_debug_text(e.task) + " }";
            else if constexpr (std::is_same_v<T, event::Exit>)
                return name + " { code: " + optional_debug(e.code) +
                       ", signal: " + optional_debug(e.signal) +
                       ", timedOut: " + (e.timed_out ? "true" : "false") +
                       ", cancelled: " + (e.cancelled ? "true" : "false") + " }";
            else if constexpr (std::is_same_v<T, event::Error>)
                return name + " { code: " + quote_text(e.code) + ", message: " + quote_text(e.message) +
                       " }";
            else if constexpr (std::is_same_v<T, event::Notice>)
                return name + " { message: " + quote_text(e.message) + " }";
            else
                return name + " { reason: " + quote_text(e.reason) + " }";
        },
        ev);
}

// Uses ordered_json because the plain json type sorts object keys by name, while this output keeps
// the order of the assignments below. What it writes can be read back by deserialize_task_record,
// which takes null and absent alike for the optional members.
nlohmann::ordered_json task_record_json(const TaskRecord& t) {
    nlohmann::ordered_json j;
    // The explicit return type lets both returns convert to JSON: nullptr becomes a JSON null, and
    // a present value becomes a text or number.
    auto nullable = [](const auto& v) -> nlohmann::ordered_json {
        if (!v) return nullptr;
        return *v;
    };
    j["id"] = t.id;
    j["hostId"] = t.host_id;
    j["host"] = t.host;
    j["command"] = t.command;
    j["cwd"] = nullable(t.cwd);
    // From here to retryOf an absent value leaves the key out altogether, in contrast to cwd
    // above, which is written as null.
    if (t.agent) j["agent"] = *t.agent;
    if (t.shell) j["shell"] = *t.shell;
    if (t.timeout_sec) j["timeoutSec"] = *t.timeout_sec;
    if (t.model) j["model"] = *t.model;
    if (t.sandbox) j["sandbox"] = *t.sandbox;
    if (t.custom_command) j["customCommand"] = *t.custom_command;
    if (t.retry_of) j["retryOf"] = *t.retry_of;
    j["status"] = t.status;
    j["exitCode"] = nullable(t.exit_code);
    j["signal"] = nullable(t.signal);
    j["startedAt"] = t.started_at;
    j["finishedAt"] = nullable(t.finished_at);
    j["stdoutPath"] = t.stdout_path;
    j["stderrPath"] = t.stderr_path;
    j["logPath"] = t.log_path;
    j["error"] = nullable(t.error);
    return j;
}

}  // namespace nrv::client
