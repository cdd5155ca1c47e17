/*
 * Converts the station's records to JSON and reads the stored ones back. The *_json functions
 * build values that the event functions wrap with a type, while index_text writes the same entry
 * fields directly as text. Reading goes the other way: read_index and read_settings parse the
 * whole text, then check it field by field and stop at the first error. Key names are spelled out
 * separately for the value, the text and the reader, so a change to an entry's fields has to be
 * made in entry_json, write_entry and read_entry together. The functions keep no state between
 * calls.
 */
#include "transfer/records.hpp"

#include <array>
#include <string_view>

#include "core/json.hpp"
#include "core/take.hpp"
#include "core/unicode.hpp"
#include "files/records.hpp"

namespace nrv::transfer {

namespace cj = core::json;
using files::json_text;

namespace {

// The words stand in the order of the enumerators: writing uses the enum value as the index, and
// enum_reader casts the index back. A new or moved enumerator needs the same change here. With the
// fixed size, a surplus word fails to compile, but a word too few leaves a null pointer.
constexpr std::array<const char*, 4> SOURCE_KINDS = {"remote", "localNative", "localVirtual",
                                                     "localStaged"};
// These words are stored in the index, so renaming one makes indexes written earlier unreadable to
// read_entry.
constexpr std::array<const char*, 5> ENTRY_STATUSES = {"fetching", "ready", "sending", "error",
                                                       "missing"};
// Job kinds and states are written for events and not read back in this module, but the order rule
// above holds for them too.
constexpr std::array<const char*, 2> JOB_KINDS = {"fetch", "send"};
constexpr std::array<const char*, 6> JOB_STATES = {"queued", "running",   "done",
                                                   "failed", "cancelled", "interrupted"};

// An empty optional becomes null, so the key stays present; an empty string remains a string.
nlohmann::ordered_json opt_text(const std::optional<std::string>& s) {
    if (!s) return nullptr;
    return json_text(*s);
}

}  // namespace

// The index is not range-checked here or in the three functions below; the value must be a
// declared enumerator.
const char* source_kind_word(SourceKind k) {
    return SOURCE_KINDS[static_cast<int>(k)];
}
const char* entry_status_word(EntryStatus s) {
    return ENTRY_STATUSES[static_cast<int>(s)];
}
const char* job_kind_word(JobKind k) {
    return JOB_KINDS[static_cast<int>(k)];
}
const char* job_state_word(JobState s) {
    return JOB_STATES[static_cast<int>(s)];
}

TransferError transfer_error(std::string code, std::string message) {
    return TransferError{std::move(code), std::move(message)};
}

// Splits at the first ": ", so "ENOENT: /a: gone" gives the code ENOENT and the message "/a:
// gone". Text without a usable code is kept whole under the code "transfer".
TransferError parse_transfer_error(const std::string& text) {
    auto sep = text.find(": ");
    if (sep != std::string::npos && sep > 0) {
        std::string_view code(text.data(), sep);
        // White space before the separator marks a sentence, not a code: "Could not open: x" is
        // not split.
        if (!core::contains_unicode_white_space(code))
            return TransferError{std::string(code), text.substr(sep + 2)};
    }
    return TransferError{"transfer", text};
}

nlohmann::ordered_json error_json(const std::optional<TransferError>& e) {
    if (!e) return nullptr;
    nlohmann::ordered_json j;
    j["code"] = json_text(e->code);
    j["message"] = json_text(e->message);
    return j;
}

// ordered_json keeps the order of insertion, and write_entry must produce the same keys in the
// same order.
nlohmann::ordered_json entry_json(const TransferEntry& e) {
    nlohmann::ordered_json j;
    j["id"] = json_text(e.id);
    j["name"] = json_text(e.name);
    j["size"] = e.size;
    j["sourceKind"] = source_kind_word(e.source_kind);
    j["sourcePath"] = json_text(e.source_path);
    j["connectionId"] = opt_text(e.connection_id);
    j["status"] = entry_status_word(e.status);
    j["error"] = error_json(e.error);
    j["cacheFile"] = json_text(e.cache_file);
    j["createdAt"] = e.created_at;
    j["updatedAt"] = e.updated_at;
    auto list = nlohmann::ordered_json::array();
    for (const auto& d : e.deliveries) {
        nlohmann::ordered_json dj;
        dj["connectionId"] = json_text(d.connection_id);
        dj["targetDir"] = json_text(d.target_dir);
        dj["targetPath"] = json_text(d.target_path);
        dj["name"] = json_text(d.name);
        dj["completedAt"] = d.completed_at;
        // The word is fixed rather than taken from the delivery; read_delivery accepts no other.
        dj["status"] = "delivered";
        list.push_back(std::move(dj));
    }
    j["deliveries"] = std::move(list);
    return j;
}

// connectionId, error and batchId are null when they are empty, so a receiver finds the same keys
// in every job.
nlohmann::ordered_json job_json(const TransferJob& t) {
    nlohmann::ordered_json j;
    j["id"] = json_text(t.id);
    j["entryId"] = json_text(t.entry_id);
    j["kind"] = job_kind_word(t.kind);
    j["connectionId"] = opt_text(t.connection_id);
    j["state"] = job_state_word(t.state);
    j["bytes"] = t.bytes;
    j["total"] = t.total;
    j["error"] = error_json(t.error);
    j["batchId"] = opt_text(t.batch_id);
    j["createdAt"] = t.created_at;
    j["updatedAt"] = t.updated_at;
    return j;
}

// Serves both the settings event and, through settings_text, the settings file, so a key renamed
// here must be renamed in read_settings as well.
nlohmann::ordered_json settings_json(const TransferSettings& s) {
    nlohmann::ordered_json j;
    j["stationDir"] = json_text(s.station_dir);
    j["quotaBytes"] = s.quota_bytes;
    return j;
}

namespace {
// Sets the type before the payload, which makes it the first key of the event.
nlohmann::ordered_json event(const char* type) {
    nlohmann::ordered_json j;
    j["type"] = type;
    return j;
}
}  // namespace

// Carries the whole entry, deliveries included, not just the fields that changed.
nlohmann::ordered_json entry_updated_event(const TransferEntry& e) {
    auto j = event("entryUpdated");
    j["entry"] = entry_json(e);
    return j;
}
nlohmann::ordered_json entry_removed_event(const std::string& entry_id) {
    auto j = event("entryRemoved");
    j["entryId"] = json_text(entry_id);
    return j;
}
// Has the same payload as jobState; the type alone tells a progress report from a change of state.
nlohmann::ordered_json job_progress_event(const TransferJob& t) {
    auto j = event("jobProgress");
    j["job"] = job_json(t);
    return j;
}
nlohmann::ordered_json job_state_event(const TransferJob& t) {
    auto j = event("jobState");
    j["job"] = job_json(t);
    return j;
}
// The first three numbers count jobs. The skipped number counts planned entries for which
// execute_send created no job, so it is not part of the other three.
nlohmann::ordered_json batch_done_event(const std::string& batch_id, std::uint32_t succeeded,
                                        std::uint32_t failed, std::uint32_t cancelled,
                                        std::uint32_t skipped) {
    auto j = event("batchDone");
    j["batchId"] = json_text(batch_id);
    j["succeeded"] = succeeded;
    j["failed"] = failed;
    j["cancelled"] = cancelled;
    j["skipped"] = skipped;
    return j;
}
nlohmann::ordered_json settings_changed_event(const TransferSettings& s) {
    auto j = event("settingsChanged");
    j["settings"] = settings_json(s);
    return j;
}
// Here "entries" is a number, unlike the list under the same key in the index.
nlohmann::ordered_json cleared_event(std::uint64_t entries) {
    auto j = event("cleared");
    j["entries"] = entries;
    return j;
}

namespace {

// The index written straight into its text, exactly as the JSON library writes the records
// indented (the same escapes, layout and key order), without building a JSON value first: the
// index is written whole after every batch of changes, and with thousands of entries building
// the value cost more than writing the file.
class IndexText {
public:
    // Moves the buffer out, so this is the last call on a writer.
    std::string take() { return std::move(out_); }
    // Adds no line break, which lets an empty list be written as two calls with nothing between
    // them.
    void open(char c) { out_ += c; }
    // The level is that of the line that holds the opening bracket, so the two line up.
    void close(char c, int level) {
        newline(level);
        out_ += c;
    }
    // The first member of an object or element of a list at `level`, or the next one.
    void item(bool& first, int level) {
        // The flag belongs to the caller, one for each object or list, so nested lists do not
        // disturb the commas of the outer one.
        if (!first) out_ += ',';
        first = false;
        newline(level);
    }
    // Goes through text, so keys are quoted and escaped like values.
    void key(std::string_view k) {
        text(k);
        out_ += ": ";
    }
    void number(std::uint64_t n) { out_ += std::to_string(n); }
    void null() { out_ += "null"; }
    void text(std::string_view raw) {
        std::string repaired;
        std::string_view s = raw;
        // Broken UTF-8 is replaced so that the index stays valid JSON. The view then points into
        // repaired, which is declared outside the branch because it must live until the loop ends.
        if (!core::is_valid_utf8(raw)) s = repaired = core::utf8_lossy(raw);
        out_ += '"';
        for (char ch : s) {
            // Where char is signed, a byte of 0x80 or more would be negative, pass the test for
            // control characters below and be escaped wrongly.
            auto c = static_cast<unsigned char>(ch);
            switch (c) {
                case '"':
                    out_ += "\\\"";
                    break;
                case '\\':
                    out_ += "\\\\";
                    break;
                case '\b':
                    out_ += "\\b";
                    break;
                case '\f':
                    out_ += "\\f";
                    break;
                case '\n':
                    out_ += "\\n";
                    break;
                case '\r':
                    out_ += "\\r";
                    break;
                case '\t':
                    out_ += "\\t";
                    break;
                default:
                    if (c < 0x20) {
                        static const char* const HEX = "0123456789abcdef";
                        out_ += "\\u00";
                        out_ += HEX[c >> 4];
                        out_ += HEX[c & 15];
                    } else {
                        out_ += ch;
                    }
            }
        }
        out_ += '"';
    }
    void opt_text(const std::optional<std::string>& s) {
        if (s)
            text(*s);
        else
            null();
    }

private:
    // Two spaces per level, so level 3 gives six. The level must not be negative, because the cast
    // would turn it into a huge count.
    void newline(int level) {
        out_ += '\n';
        out_.append(static_cast<std::size_t>(level) * 2, ' ');
    }
    std::string out_;
};

// The level is that of the line with the "error" key. At level 3 the members are indented by eight
// spaces and the closing brace by six.
void write_error(IndexText& w, const std::optional<TransferError>& e, int level) {
    if (!e) return w.null();
    bool first = true;
    w.open('{');
    w.item(first, level + 1);
    w.key("code");
    w.text(e->code);
    w.item(first, level + 1);
    w.key("message");
    w.text(e->message);
    w.close('}', level);
}

// The caller has already placed the line break and indentation, so the brace follows directly. For
// an index entry the level is 2: its keys stand at level 3, the braces of its deliveries at 4 and
// their keys at 5, which is ten spaces.
void write_entry(IndexText& w, const TransferEntry& e, int level) {
    bool first = true;
    const int in = level + 1;
    w.open('{');
    w.item(first, in);
    w.key("id");
    w.text(e.id);
    w.item(first, in);
    w.key("name");
    w.text(e.name);
    w.item(first, in);
    w.key("size");
    w.number(e.size);
    w.item(first, in);
    w.key("sourceKind");
    w.text(source_kind_word(e.source_kind));
    w.item(first, in);
    w.key("sourcePath");
    w.text(e.source_path);
    w.item(first, in);
    w.key("connectionId");
    w.opt_text(e.connection_id);
    w.item(first, in);
    w.key("status");
    w.text(entry_status_word(e.status));
    w.item(first, in);
    w.key("error");
    write_error(w, e.error, in);
    w.item(first, in);
    w.key("cacheFile");
    w.text(e.cache_file);
    w.item(first, in);
    w.key("createdAt");
    w.number(e.created_at);
    w.item(first, in);
    w.key("updatedAt");
    w.number(e.updated_at);
    w.item(first, in);
    w.key("deliveries");
    // An empty list has to be [] on one line to match the JSON library's layout; close would put a
    // line break between the brackets.
    if (e.deliveries.empty()) {
        w.open('[');
        w.open(']');
    } else {
        bool first_delivery = true;
        w.open('[');
        for (const auto& d : e.deliveries) {
            w.item(first_delivery, in + 1);
            // A fresh flag for each delivery, while first_delivery governs the commas between
            // deliveries.
            bool f = true;
            const int din = in + 2;
            w.open('{');
            w.item(f, din);
            w.key("connectionId");
            w.text(d.connection_id);
            w.item(f, din);
            w.key("targetDir");
            w.text(d.target_dir);
            w.item(f, din);
            w.key("targetPath");
            w.text(d.target_path);
            w.item(f, din);
            w.key("name");
            w.text(d.name);
            w.item(f, din);
            w.key("completedAt");
            w.number(d.completed_at);
            w.item(f, din);
            w.key("status");
            w.text("delivered");
            w.close('}', in + 1);
        }
        w.close(']', in);
    }
    w.close('}', level);
}

}  // namespace

// Without entries the result is an object with version 1 and "entries": [], and the text ends at
// the closing brace with no line break. The version written here is what read_index hands back to
// its caller.
std::string index_text(const std::vector<TransferEntry>& entries) {
    IndexText w;
    bool first = true;
    w.open('{');
    w.item(first, 1);
    w.key("version");
    w.number(1);
    w.item(first, 1);
    w.key("entries");
    // Needs its own branch for the same reason as the empty deliveries in write_entry.
    if (entries.empty()) {
        w.open('[');
        w.open(']');
    } else {
        bool first_entry = true;
        w.open('[');
        for (const auto& e : entries) {
            w.item(first_entry, 2);
            write_entry(w, e, 2);
        }
        w.close(']', 1);
    }
    w.close('}', 0);
    return w.take();
}

// Indents by two spaces and leaves non-ASCII characters unescaped. The replace handler matters for
// broken UTF-8, on which dump would throw by default.
std::string settings_text(const TransferSettings& s) {
    return settings_json(s).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// ---- Reading ---------------------------------------------------------------------------------

namespace {

// Makes a reader that turns a word into the enum value at the same index, so E must count from 0
// in the order of the words. The lambda keeps a reference to the array, which must outlive it; the
// arrays passed here are constants at namespace scope.
template <class E, std::size_t N>
auto enum_reader(const std::array<const char*, N>& words, const char* type) {
    return [&words, type](const cj::Value& v) -> std::expected<E, std::string> {
        auto s = cj::to_string(v);
        if (!s) return std::unexpected(s.error());
        for (std::size_t i = 0; i < N; ++i)
            if (*s == words[i]) return static_cast<E>(i);
        // Lists the accepted words for the message, with a comma between them and "or" before the
        // last: `remote`, `localNative`, `localVirtual` or `localStaged`. A list of one word has
        // no separator.
        std::string expected;
        for (std::size_t i = 0; i < N; ++i) {
            if (i) expected += i + 1 == N ? " or " : ", ";
            expected += "`" + std::string(words[i]) + "`";
        }
        return std::unexpected("unknown variant `" + *s + "`, expected " + expected + " (" + type +
                               ")");
    };
}

// Accepts null as nullopt. Together with the default given to r.optional, an absent key and a null
// read the same.
std::expected<std::optional<std::string>, std::string> opt_string(const cj::Value& v) {
    if (v.kind == cj::Kind::null) return std::optional<std::string>{};
    auto s = cj::to_string(v);
    if (!s) return std::unexpected(s.error());
    return std::optional<std::string>(std::move(*s));
}

constexpr std::string_view ERROR_FIELDS[] = {"code", "message"};
std::expected<TransferError, std::string> read_error(const cj::Value& v) {
    cj::RecordReader r(v, "struct TransferError", ERROR_FIELDS, false);
    NRV_TRY(r.check());
    NRV_TAKE(code, r.required("code", cj::to_string));
    NRV_TAKE(message, r.required("message", cj::to_string));
    return TransferError{std::move(code), std::move(message)};
}

// Null means no error, but an object must be complete: one without a code or a message fails the
// entry.
std::expected<std::optional<TransferError>, std::string> opt_error(const cj::Value& v) {
    if (v.kind == cj::Kind::null) return std::optional<TransferError>{};
    NRV_TAKE(e, read_error(v));
    return std::optional<TransferError>(std::move(e));
}

constexpr std::string_view DELIVERY_FIELDS[] = {"connectionId", "targetDir",   "targetPath",
                                                "name",         "completedAt", "status"};
// An array of one word, so that the status passes through enum_reader and gets the same kind of
// message.
constexpr std::array<const char*, 1> DELIVERY_STATUS = {"delivered"};
std::expected<Delivery, std::string> read_delivery(const cj::Value& v) {
    cj::RecordReader r(v, "struct Delivery", DELIVERY_FIELDS, false);
    NRV_TRY(r.check());
    Delivery d;
    NRV_TAKE_INTO(d.connection_id, r.required("connectionId", cj::to_string));
    NRV_TAKE_INTO(d.target_dir, r.required("targetDir", cj::to_string));
    NRV_TAKE_INTO(d.target_path, r.required("targetPath", cj::to_string));
    NRV_TAKE_INTO(d.name, r.required("name", cj::to_string));
    NRV_TAKE_INTO(d.completed_at, r.required("completedAt", cj::to_u64));
    // Read for the check alone. The value is dropped because there is just one word it can be, and
    // the writers put it back as a constant.
    NRV_TRY(r.required("status", enum_reader<int>(DELIVERY_STATUS, "DeliveryStatus")));
    return d;
}

// One bad element fails the whole list, so a damaged entry makes read_index refuse the index
// instead of returning the rest.
template <class T, class F>
std::expected<std::vector<T>, std::string> read_list(const cj::Value& v, F read) {
    if (v.kind != cj::Kind::array) return std::unexpected(cj::invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.items.size());
    for (const auto& item : v.items) {
        NRV_TAKE(one, read(item));
        out.push_back(std::move(one));
    }
    return out;
}

constexpr std::string_view ENTRY_FIELDS[] = {
    "id",     "name",  "size",      "sourceKind", "sourcePath", "connectionId",
    "status", "error", "cacheFile", "createdAt",  "updatedAt",  "deliveries"};
// connectionId and error may be absent; the other ten keys are required. Fields are checked one by
// one and not against each other, so a ready entry that carries an error is accepted here.
std::expected<TransferEntry, std::string> read_entry(const cj::Value& v) {
    cj::RecordReader r(v, "struct TransferEntry", ENTRY_FIELDS, false);
    NRV_TRY(r.check());
    TransferEntry e;
    NRV_TAKE_INTO(e.id, r.required("id", cj::to_string));
    NRV_TAKE_INTO(e.name, r.required("name", cj::to_string));
    NRV_TAKE_INTO(e.size, r.required("size", cj::to_u64));
    NRV_TAKE_INTO(e.source_kind,
                  r.required("sourceKind", enum_reader<SourceKind>(SOURCE_KINDS, "SourceKind")));
    NRV_TAKE_INTO(e.source_path, r.required("sourcePath", cj::to_string));
    NRV_TAKE_INTO(e.connection_id,
                  r.optional("connectionId", opt_string, std::optional<std::string>{}));
    NRV_TAKE_INTO(e.status,
                  r.required("status", enum_reader<EntryStatus>(ENTRY_STATUSES, "EntryStatus")));
    NRV_TAKE_INTO(e.error, r.optional("error", opt_error, std::optional<TransferError>{}));
    NRV_TAKE_INTO(e.cache_file, r.required("cacheFile", cj::to_string));
    NRV_TAKE_INTO(e.created_at, r.required("createdAt", cj::to_u64));
    NRV_TAKE_INTO(e.updated_at, r.required("updatedAt", cj::to_u64));
    // An empty list is valid, but a missing key is an error and is not taken as no deliveries.
    const cj::Value* dv = r.get("deliveries");
    if (!dv) return std::unexpected(r.missing("deliveries"));
    NRV_TAKE_INTO(e.deliveries, read_list<Delivery>(*dv, read_delivery));
    return e;
}

// Refuses text that goes on after the first JSON value, so a file with a second object behind the
// first is not half accepted.
std::expected<cj::Value, std::string> parse_whole(std::string_view text) {
    auto lead = cj::parse_leading(text);
    if (!lead) return std::unexpected(lead.error());
    if (auto trailing = cj::trailing_error(text, lead->second)) return std::unexpected(*trailing);
    // The explicit move is needed because lead->first is a member, which a plain return would
    // copy.
    return std::move(lead->first);
}

}  // namespace

// The version must be present and fit 32 bits, but its value is not compared with anything here;
// it goes to the caller along with the entries.
std::expected<IndexContent, std::string> read_index(std::string_view text) {
    NRV_TAKE(root, parse_whole(text));
    constexpr std::string_view FIELDS[] = {"version", "entries"};
    cj::RecordReader r(root, "struct IndexFile", FIELDS, false);
    NRV_TRY(r.check());
    IndexContent out;
    NRV_TAKE_INTO(out.version, r.required("version", cj::to_u32));
    const cj::Value* ev = r.get("entries");
    if (!ev) return std::unexpected(r.missing("entries"));
    NRV_TAKE_INTO(out.entries, read_list<TransferEntry>(*ev, read_entry));
    return out;
}

// Both keys are required. A quota of 0 passes here, and replacing it with the default is left to
// read_settings_file.
std::expected<TransferSettings, std::string> read_settings(std::string_view text) {
    NRV_TAKE(root, parse_whole(text));
    constexpr std::string_view FIELDS[] = {"stationDir", "quotaBytes"};
    cj::RecordReader r(root, "struct TransferSettings", FIELDS, false);
    NRV_TRY(r.check());
    NRV_TAKE(dir, r.required("stationDir", cj::to_string));
    NRV_TAKE(quota, r.required("quotaBytes", cj::to_u64));
    return TransferSettings{std::move(dir), quota};
}

}  // namespace nrv::transfer
