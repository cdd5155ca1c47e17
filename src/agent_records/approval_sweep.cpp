/*
 * Empties the approval queue of what an earlier bridge host left and turns the leftovers into
 * audit entries and one summary line. clear_abandoned_approvals scans both queue directories,
 * keeping what can still be read, and only then removes the files id by id. Its result feeds the
 * other two steps: abandoned_approval_audit_entry takes one found approval at a time,
 * approval_sweep_summary the whole sweep. Reading has to come before removal, because the audit
 * entries are built from what the files held.
 */
#include "agent_records/approval_sweep.hpp"

#include <cerrno>
#include <map>
#include <set>

#include "core/fs.hpp"
#include "core/unicode.hpp"

namespace nrv::agent {

namespace fs = std::filesystem;

namespace {

// Regular files with a queue file's name, as the listing reports them (links not followed).
template <class Keep>
void scan(const fs::path& dir, std::set<std::string>& ids, Keep keep) {
    // The error_code overloads keep a missing or unreadable directory from throwing: it counts as
    // empty, and a listing that fails midway keeps the ids found so far.
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        auto id = approval_id_from_file_name(it->path().filename().string());
        if (!id) continue;
        std::error_code type_ec;
        // A link is judged as a link, so one with a valid queue name is skipped and stays in the
        // directory.
        auto status = it->symlink_status(type_ec);
        if (type_ec || status.type() != fs::file_type::regular) continue;
        // The id is recorded before keep tries to read the file, so a file that cannot be read or
        // parsed is still removed later.
        ids.insert(*id);
        keep(*id, it->path());
    }
}

}  // namespace

// For apr-1.json, 10 bytes long, the last 5 are cut off and apr-1 is checked; a bare .json leaves
// an empty id, which is refused.
std::optional<std::string> approval_id_from_file_name(std::string_view name) {
    if (!core::is_valid_utf8(name) || name.size() < 5 || !name.ends_with(".json"))
        return std::nullopt;
    std::string id(name.substr(0, name.size() - 5));
    if (!is_valid_approval_id(id)) return std::nullopt;
    return id;
}

ApprovalSweep clear_abandoned_approvals(const fs::path& data_dir) {
    ApprovalSweep sweep;
    std::set<std::string> pending_ids;
    std::set<std::string> decision_ids;
    std::map<std::string, PendingApproval> requests;
    std::map<std::string, Decision> decisions;
    scan(approval_pending_dir(data_dir), pending_ids,
         [&](const std::string& id, const fs::path& p) {
             auto bytes = read_approval_file(p, PENDING_APPROVAL_MAX_BYTES);
             if (!bytes) return;
             auto record = parse_pending_approval(*bytes);
             // A record that names another id than its file is left out and so is counted under
             // unreadable_pending.
             if (record && record->id == id) requests.emplace(id, std::move(*record));
         });
    scan(approval_decisions_dir(data_dir), decision_ids,
         [&](const std::string& id, const fs::path& p) {
             auto bytes = read_approval_file(p, DECISION_FILE_MAX_BYTES);
             if (!bytes) return;
             if (auto d = parse_decision(*bytes)) decisions.emplace(id, std::move(*d));
         });
    // The union brings in ids that have just one of the two files, and the set's order becomes the
    // order of sweep.abandoned.
    std::set<std::string> all = pending_ids;
    all.insert(decision_ids.begin(), decision_ids.end());
    for (const auto& id : all) {
        bool pending_failed = false;
        bool decision_failed = false;
        if (pending_ids.contains(id)) {
            if (!requests.contains(id)) ++sweep.unreadable_pending;
            fs::path p = pending_approval_path(data_dir, id);
            // ENOENT means the file went away after the scan, which is the state wanted here, so
            // it is no failure.
            if (auto r = remove_file_quietly(p); !r && r.error() != ENOENT) {
                core::stderr_line("nrv agent: could not remove the abandoned approval " +
                                  path_text(p) + ": " + core::os_error_text(r.error()));
                pending_failed = true;
            }
        }
        if (decision_ids.contains(id)) {
            fs::path p = approval_decision_path(data_dir, id);
            auto r = remove_file_quietly(p);
            // A decision file that is already gone counts neither as removed nor as failed.
            if (r) {
                ++sweep.removed_decisions;
            } else if (r.error() != ENOENT) {
                core::stderr_line("nrv agent: could not remove the leftover approval decision " +
                                  path_text(p) + ": " + core::os_error_text(r.error()));
                decision_failed = true;
            }
        }
        if (pending_failed || decision_failed) ++sweep.failed_removals;
        auto req = requests.find(id);
        auto dec = decisions.find(id);
        // An id with nothing readable in either file gets no entry here and can show up in the
        // counts alone.
        if (req != requests.end() || dec != decisions.end()) {
            AbandonedApproval a;
            a.id = id;
            if (req != requests.end()) a.request = req->second;
            if (dec != decisions.end()) a.decision = dec->second;
            sweep.abandoned.push_back(std::move(a));
        }
    }
    return sweep;
}

AuditEntry abandoned_approval_audit_entry(const AbandonedApproval& a) {
    AuditEntry e;
    if (a.request) {
        e = audit_request_entry(a.request->method, a.request->request_id.value_or(""));
        e = audit_set_host(std::move(e), a.request->host_id.value_or(""));
        e = audit_set_approval_id(std::move(e), a.request->id);
        if (a.request->command) e = audit_command_digest(std::move(e), *a.request->command);
    } else {
        e = audit_request_entry("unknown", "");
        e = audit_set_approval_id(std::move(e), a.id);
    }
    // These replace the phase and decision that audit_request_entry filled in, so they must come
    // after it.
    e.phase = "approval";
    e.reason = "approval_abandoned";
    // A decision without a label is recorded as decided by "unknown"; with no decision at all,
    // decided_by stays unset and the line has no decidedBy key.
    if (a.decision) {
        e.decision = a.decision->allow ? "allow" : "deny";
        e = audit_set_decided_by(std::move(e), a.decision->decided_by);
    } else {
        e.decision = "pending";
    }
    return e;
}

std::optional<std::string> approval_sweep_summary(const ApprovalSweep& sweep,
                                                  const fs::path& data_dir) {
    if (sweep.abandoned.empty() && sweep.unreadable_pending == 0 && sweep.removed_decisions == 0 &&
        sweep.failed_removals == 0)
        return std::nullopt;
    // An entry found through its decision alone is not a request. One id with both files and
    // another with just a decision, all removed, give 1 request and 2 decision files.
    std::uint64_t with_request = 0;
    for (const auto& a : sweep.abandoned) with_request += a.request ? 1 : 0;
    std::string line =
        "nrv agent: removed " + std::to_string(with_request) + " abandoned approval request(s), " +
        std::to_string(sweep.removed_decisions) + " leftover decision file(s) and " +
        std::to_string(sweep.unreadable_pending) + " unreadable pending file(s) from " +
        path_text(approvals_dir_path(data_dir));
    if (sweep.failed_removals != 0)
        line += " (" + std::to_string(sweep.failed_removals) +
                " file(s) could not be removed; see the lines above)";
    return line;
}

}  // namespace nrv::agent
