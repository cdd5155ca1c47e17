/*
 * Keeps a queue of approval requests and their decisions as JSON files below a data directory. A
 * request and its decision share one id, which is also the name of both files, so publishing,
 * listing and discarding all check it. Writing goes from a record to compact JSON and then through
 * an atomic replace; reading goes from size-limited bytes through a record parser. Listing skips
 * an entry it cannot accept, so one bad file does not hide the rest.
 */
#include "agent_records/approval_files.hpp"

#include <algorithm>
#include <array>

#include "agent_records/json_text.hpp"
#include "agent_records/record_reading.hpp"
#include "core/fs.hpp"
#include "core/unicode.hpp"

namespace nrv::agent {

namespace json = core::json;
namespace fs = std::filesystem;
using detail::nullable;

namespace {

// The keys of a pending file, in the order pending_approval_value writes them. A new field needs
// its place here, in read_pending and in that function.
constexpr std::array<std::string_view, 11> PENDING_FIELDS = {
    "id",  "method", "requestId", "hostId",  "host",     "command",
    "cwd", "dest",   "ttlSec",    "display", "createdAt"};
constexpr std::array<std::string_view, 4> DECISION_FIELDS = {"allow", "reason", "decidedBy",
                                                             "decidedAt"};
constexpr std::string_view TOO_LARGE = "the file is larger than the approval format allows";

// One reader for both forms of parsing. They differ only in requestId, hostId and host: the
// lenient form reads these as nullable, while the strict one expects a string and falls back to a
// default when the key is absent.
std::expected<PendingApproval, std::string> read_pending(const json::Value& v, bool lenient) {
    json::RecordReader r(v, "struct PendingApproval", PENDING_FIELDS, true);
    NRV_TRY(r.check());
    auto head =
        [&](std::string_view key) -> std::expected<std::optional<std::string>, std::string> {
        if (lenient) return nullable(r, key, json::to_string);
        return r.optional(key, json::to_string, std::string());
    };
    PendingApproval p;
    NRV_TAKE_INTO(p.id, r.optional("id", json::to_string, std::string()));
    NRV_TAKE_INTO(p.method, r.optional("method", json::to_string, std::string()));
    NRV_TAKE_INTO(p.request_id, head("requestId"));
    NRV_TAKE_INTO(p.host_id, head("hostId"));
    NRV_TAKE_INTO(p.host, head("host"));
    NRV_TAKE_INTO(p.command, nullable(r, "command", json::to_string));
    NRV_TAKE_INTO(p.cwd, nullable(r, "cwd", json::to_string));
    NRV_TAKE_INTO(p.dest, nullable(r, "dest", json::to_string));
    NRV_TAKE_INTO(p.ttl_sec, nullable(r, "ttlSec", json::to_u64));
    NRV_TAKE_INTO(p.display, nullable(r, "display", json::to_string));
    NRV_TAKE_INTO(p.created_at, r.optional("createdAt", json::to_u64, std::uint64_t{0}));
    // The defaults above only let reading go on; they do not stand in for these three. A file
    // without an id, method or createdAt is refused here, after the fields that are present have
    // been converted.
    if (auto m = detail::first_missing(r, {"id", "method", "createdAt"}))
        return std::unexpected(*m);
    return p;
}

}  // namespace

fs::path approvals_dir_path(const fs::path& data_dir) {
    return data_dir / "agent" / "approvals";
}
fs::path approval_pending_dir(const fs::path& data_dir) {
    return approvals_dir_path(data_dir) / "pending";
}
fs::path approval_decisions_dir(const fs::path& data_dir) {
    return approvals_dir_path(data_dir) / "decisions";
}
// Joins the id into the path unchecked, as does the decision path below, so an id from outside
// must pass is_valid_approval_id first.
fs::path pending_approval_path(const fs::path& data_dir, std::string_view id) {
    return approval_pending_dir(data_dir) / (std::string(id) + ".json");
}
fs::path approval_decision_path(const fs::path& data_dir, std::string_view id) {
    return approval_decisions_dir(data_dir) / (std::string(id) + ".json");
}

// Accepts "apr-" and 1 to 124 letters, digits, hyphens or underscores. With no dot or slash
// allowed, an id cannot step out of its directory: "apr-7f_2" passes, "apr-" is too short and
// "apr-../x" fails at its first dot.
bool is_valid_approval_id(std::string_view id) {
    if (id.size() < 5 || id.size() > 128) return false;
    if (!id.starts_with("apr-")) return false;
    for (char c : id.substr(4)) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// Follows a symbolic link at the path, which the listing below does not do. The caller sets the
// limit, as it differs by kind of file.
std::expected<std::string, FileReadError> read_approval_file(const fs::path& path,
                                                             std::size_t limit) {
    return read_private_file(path, FollowLinks::yes, limit, TOO_LARGE);
}

std::expected<PendingApproval, std::string> parse_pending_approval(std::string_view bytes) {
    return detail::read_record_text(bytes,
                                    [](const json::Value& v) { return read_pending(v, false); });
}

std::expected<PendingApproval, std::string> parse_pending_approval_lenient(std::string_view bytes) {
    return detail::read_record_text(bytes,
                                    [](const json::Value& v) { return read_pending(v, true); });
}

// Absent values are written as null rather than left out, so each file has the same keys in the
// same order.
nlohmann::ordered_json pending_approval_value(const PendingApproval& p) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["id"] = p.id;
    o["method"] = p.method;
    o["requestId"] = or_null(p.request_id);
    o["hostId"] = or_null(p.host_id);
    o["host"] = or_null(p.host);
    o["command"] = or_null(p.command);
    o["cwd"] = or_null(p.cwd);
    o["dest"] = or_null(p.dest);
    o["ttlSec"] = or_null(p.ttl_sec);
    o["display"] = or_null(p.display);
    o["createdAt"] = p.created_at;
    return o;
}

std::string pending_approval_json(const PendingApproval& p) {
    return dump_compact(pending_approval_value(p));
}

std::expected<Decision, std::string> parse_decision(std::string_view bytes) {
    return detail::read_record_text(
        bytes, [](const json::Value& v) -> std::expected<Decision, std::string> {
            json::RecordReader r(v, "struct Decision", DECISION_FIELDS, true);
            NRV_TRY(r.check());
            Decision d;
            NRV_TAKE_INTO(d.allow, r.optional("allow", json::to_bool, false));
            NRV_TAKE_INTO(d.reason, nullable(r, "reason", json::to_string));
            NRV_TAKE_INTO(d.decided_by, nullable(r, "decidedBy", json::to_string));
            NRV_TAKE_INTO(d.decided_at, r.optional("decidedAt", json::to_u64, std::uint64_t{0}));
            // The default of false above must not pass for an answer: a file that does not say
            // "allow" is an error, not a denial.
            if (!r.get("allow")) return std::unexpected(r.missing("allow"));
            return d;
        });
}

std::string approval_decision_json(const Decision& d) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["allow"] = d.allow;
    o["reason"] = or_null(d.reason);
    o["decidedBy"] = or_null(d.decided_by);
    o["decidedAt"] = d.decided_at;
    return dump_compact(o);
}

std::string PublishError::message() const {
    switch (step) {
        case Step::bad_id:
            return "the approval file " + path_text(path) + " is not named by a valid approval id";
        case Step::no_directory:
            return "the approval file " + path_text(path) + " has no directory";
        case Step::create_directory:
            return "could not create the approval directory " + path_text(path) + ": " + os_error;
        case Step::write:
            return "could not write the approval file " + path_text(path) + ": " + os_error;
        case Step::publish:
            // Leaves the switch for the return below it, so the function ends in a return whatever
            // the step is.
            break;
    }
    return "could not publish the approval file " + path_text(path) + ": " + os_error;
}

// Checks the name before touching the disk, so a refused id leaves no directory or file behind.
// For the id "apr-1" the target must be named "apr-1.json"; the directory is created if needed and
// the bytes then replace the target in one step.
std::expected<void, PublishError> publish_approval_file(const fs::path& target, std::string_view id,
                                                        std::string_view bytes) {
    // Queue files are only ever named by a valid approval id.
    if (!is_valid_approval_id(id) || target.filename() != std::string(id) + ".json")
        return std::unexpected(PublishError{PublishError::Step::bad_id, target, {}});
    fs::path dir = target.parent_path();
    // A bare file name such as "apr-1.json" has no parent part, and there would be no directory to
    // make private.
    if (dir.empty())
        return std::unexpected(PublishError{PublishError::Step::no_directory, target, {}});
    if (auto d = ensure_private_dir(dir); !d)
        return std::unexpected(PublishError{PublishError::Step::create_directory, dir, d.error()});
    // Every write has a temporary of its own, created exclusively beside the target (its name
    // carries the process id and ends in ".tmp", never in ".json", so no reader of the queue
    // takes it for a queue file); it is flushed to disk before the rename.
    core::AtomicWriteOptions options;
    // Only the owner may read or write the file, as it can hold commands and paths.
    options.mode = 0600;
    options.flush = true;
    auto w = core::atomic_replace_file(target, bytes, options);
    if (!w) {
        // A failed commit means that the bytes were written but not moved into place, so the error
        // names the target. For the other steps it names the temporary file.
        if (w.error().step == core::AtomicWriteError::Step::commit)
            return std::unexpected(
                PublishError{PublishError::Step::publish, target, w.error().message()});
        return std::unexpected(
            PublishError{PublishError::Step::write, w.error().temp, w.error().message()});
    }
    return {};
}

// Removes both halves of one approval. The results are ignored, so a request that was never
// decided, and so has no decision file, is no special case.
void discard_approval_files(const fs::path& data_dir, std::string_view id) {
    if (!is_valid_approval_id(id)) return;
    (void)remove_file_quietly(pending_approval_path(data_dir, id));
    (void)remove_file_quietly(approval_decision_path(data_dir, id));
}

// Oldest first, with the id settling equal times, so the order does not depend on how the
// directory lists its files. Entries b at 100, a at 100 and c at 90 come out as c, a, b.
void sort_pending_approvals(std::vector<PendingApproval>& list) {
    std::stable_sort(list.begin(), list.end(),
                     [](const PendingApproval& a, const PendingApproval& b) {
                         if (a.created_at != b.created_at) return a.created_at < b.created_at;
                         return a.id < b.id;
                     });
}

std::expected<std::vector<PendingApproval>, ListError> list_pending_approvals(
    const fs::path& data_dir, PendingReader reader) {
    fs::path dir = approval_pending_dir(data_dir);
    std::vector<PendingApproval> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
        // A queue directory that does not exist yet means that nothing is pending; other failures
        // to open it are reported.
        if (ec == std::errc::no_such_file_or_directory) return out;
        return std::unexpected(ListError{dir, core::os_error_text(ec.value())});
    }
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;  // the entries accepted so far stand
        std::string name = it->path().filename().string();
        // The length check keeps the cut of the five characters of ".json" within the name.
        // Temporaries ending in ".tmp" drop out here.
        if (!core::is_valid_utf8(name) || name.size() < 5 || !name.ends_with(".json")) continue;
        std::string id = name.substr(0, name.size() - 5);
        if (!is_valid_approval_id(id)) continue;
        std::error_code type_ec;
        // The listing's own type, links not followed.
        auto status = it->symlink_status(type_ec);
        // Links, directories and other special entries are passed over before any attempt to open
        // them.
        if (type_ec || status.type() != fs::file_type::regular) continue;
        // Refuses links again at the read, because the entry may have been replaced since its type
        // was checked.
        auto bytes = read_private_file(it->path(), FollowLinks::no, PENDING_APPROVAL_MAX_BYTES);
        if (!bytes) continue;
        auto record = reader == PendingReader::window ? parse_pending_approval_lenient(*bytes)
                                                      : parse_pending_approval(*bytes);
        // The id inside must match the file name, since a decision is filed under that id: a file
        // "apr-1.json" that claims "apr-2" would otherwise lead to an answer for another request.
        // A record with a blank method is skipped too.
        if (!record || record->id != id || core::is_blank(record->method)) continue;
        out.push_back(std::move(*record));
    }
    sort_pending_approvals(out);
    return out;
}

// Maps a failure text to an API error. A leading code that is recognised is cut off, so EINVAL
// with the message "bad id" becomes a validation error reading just "bad id". Any other code falls
// through and its text is kept whole.
core::ApiError approvals_io_error(std::string_view text) {
    if (auto coded = core::split_coded_message(text)) {
        auto [code, message] = *coded;
        if (code == "not_found" || code == "ENOENT")
            return core::make_api_error("not_found", std::string(message));
        if (code == "validation" || code == "EINVAL")
            return core::make_api_error("validation", std::string(message));
    }
    // Catches an ENOENT that stands anywhere inside a longer text, where it could not be split off
    // as a code.
    if (text.find("ENOENT") != std::string_view::npos)
        return core::make_api_error("not_found", std::string(text));
    return core::make_api_error("internal", std::string(text));
}

}  // namespace nrv::agent
