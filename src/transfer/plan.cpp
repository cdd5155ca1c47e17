/*
 * Turns a selection of cached entries into send jobs through two calls that meet in the station's
 * plan table. plan_send checks the selection, looks at the targets over SFTP, stores a SendPlan
 * under a new id and returns the same content as JSON. execute_send takes that id with the
 * decisions read by read_send_decisions, checks the cached copies again, queues a job for each
 * item that is not skipped and then erases the plan. The plan, entry, job and batch tables are
 * touched under state_mu, while the remote lookups run on copies with that lock released.
 */
#include "transfer/plan.hpp"

#include <sys/stat.h>

#include <set>

#include "core/take.hpp"
#include "core/time.hpp"
#include "core/unicode.hpp"
#include "files/records.hpp"
#include "ssh/look_alike.hpp"

namespace nrv::transfer {

namespace cj = core::json;

namespace {

// Errors in this module travel as one string, with the code put in front of the message.
std::string coded(const char* code, std::string message) {
    return core::prefix_error_code(code, std::move(message));
}

// lstat does not follow links, so a symlink put in place of the copy fails the S_ISREG test even
// if it leads to a file of the right length. Type and length are compared; the content is not
// read.
bool cached_copy_intact(const fs::path& p, std::uint64_t size) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           static_cast<std::uint64_t>(st.st_size) == size;
}

// Masks the file type out of the POSIX mode: 0120777 & 0170000 is 0120000, a symlink. Permissions
// are optional in SFTP attributes, and a reply without them counts as a file.
TargetKind kind_of(const sftp::Attributes& a) {
    if (a.permissions) {
        auto type = *a.permissions & 0170000;
        if (type == 0120000) return TargetKind::symlink;
        if (type == 0040000) return TargetKind::dir;
    }
    return TargetKind::file;
}

// The words form the "kind" field of the plan's answer. The switch has no default, so a compiler
// can warn when a new kind lacks a case; the last return serves values outside the enum.
const char* kind_word(TargetKind k) {
    switch (k) {
        case TargetKind::file:
            return "file";
        case TargetKind::dir:
            return "dir";
        case TargetKind::symlink:
            return "symlink";
        case TargetKind::other:
            return "other";
    }
    return "file";
}

}  // namespace

// The name is not tied to the action here: a rename without newName is accepted, and execute_send
// then falls back to the suggested name.
std::expected<SendDecision, std::string> read_send_decision(const cj::Value& v) {
    constexpr std::string_view FIELDS[] = {"entryId", "action", "newName"};
    cj::RecordReader r(v, "struct SendDecision", FIELDS, false);
    NRV_TRY(r.check());
    NRV_TAKE(id, r.required("entryId", cj::to_string));
    // The action is required and its word must match exactly, case included, so "Skip" is refused
    // rather than taken as skip.
    NRV_TAKE(action,
             r.required("action", [](const cj::Value& a) -> std::expected<SendAction, std::string> {
                 auto s = cj::to_string(a);
                 if (!s) return std::unexpected(s.error());
                 if (*s == "skip") return SendAction::skip;
                 if (*s == "overwrite") return SendAction::overwrite;
                 if (*s == "rename") return SendAction::rename;
                 return std::unexpected("unknown variant `" + *s +
                                        "`, expected one of `skip`, `overwrite`, `rename`");
             }));
    // An absent newName and an explicit null both become nullopt.
    NRV_TAKE(name,
             r.optional(
                 "newName",
                 [](const cj::Value& n) -> std::expected<std::optional<std::string>, std::string> {
                     if (n.kind == cj::Kind::null) return std::optional<std::string>{};
                     auto s = cj::to_string(n);
                     if (!s) return std::unexpected(s.error());
                     return std::optional<std::string>(std::move(*s));
                 },
                 std::optional<std::string>{}));
    return SendDecision{std::move(id), action, std::move(name)};
}

// One bad element fails the whole list. Order and duplicates are kept, which matters because
// execute_send lets the last decision for an entry win.
std::expected<std::vector<SendDecision>, std::string> read_send_decisions(const cj::Value& v) {
    if (v.kind != cj::Kind::array) return std::unexpected(cj::invalid_type(v, "a sequence"));
    std::vector<SendDecision> out;
    for (const auto& item : v.items) {
        NRV_TAKE(d, read_send_decision(item));
        out.push_back(std::move(d));
    }
    return out;
}

// The parameters are taken by value because the coroutine goes on after its first suspension, when
// a caller's strings could be gone. A failure for one entry fails the whole plan, and nothing is
// stored in the station before the last step.
asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> plan_send(
    StationPtr s, std::string connection_id, std::string target_dir_in,
    std::vector<std::string> entry_ids) {
    if (entry_ids.empty()) co_return std::unexpected(coded("EINVAL", "No entries were selected"));
    auto dir = normalize_target_dir(target_dir_in);
    if (!dir) co_return std::unexpected(dir.error());
    auto app = station_app_handle(*s);
    if (!app) co_return std::unexpected(app.error());
    auto found = co_await (*app)->find_sftp(connection_id);
    if (!found) co_return std::unexpected(connection_error_code(found.error()));
    sftp::Client& c = **found;
    // The result has two layers: an error means the lookup itself failed, while an empty optional
    // means that nothing exists at the path.
    auto dir_look = co_await remote_lstat(c, *dir);
    if (!dir_look) co_return std::unexpected(dir_look.error());
    if (!*dir_look)
        co_return std::unexpected(coded("ENOENT", *dir + ": target directory not found"));
    if (!(*dir_look)->is_directory())
        co_return std::unexpected(coded("EINVAL", *dir + " is not a plain remote directory"));

    // The entries are copied so that state_mu can be released before the co_awaits below. Holding
    // a std::mutex lock across a suspension would block other users of the station for a network
    // round trip and could unlock it on another thread.
    std::vector<TransferEntry> kept;
    {
        std::lock_guard lk(s->state_mu);
        std::set<std::string> seen;
        for (const auto& id : entry_ids) {
            // Repeated ids are dropped and the first position is kept: a, b, a gives a, b.
            if (!seen.insert(id).second) continue;
            auto* e = find_entry_locked(s->st, id);
            if (!e)
                co_return std::unexpected(coded("ENOENT", "Transfer entry " + id + " not found"));
            if (e->status != EntryStatus::ready)
                co_return std::unexpected(
                    coded("EINVAL", "Transfer entry " + e->name + " is not ready"));
            // Checked under the same lock as the lookup, so that active_dir and the entry belong
            // to the same moment.
            if (!cached_copy_intact(cache_file_path(s->st.active_dir, e->id, e->cache_file),
                                    e->size))
                co_return std::unexpected(
                    coded("ENOENT", "Cached copy for " + e->name + " is missing"));
            kept.push_back(*e);
        }
    }
    SendPlan plan;
    plan.connection_id = connection_id;
    plan.target_dir = *dir;
    for (const auto& e : kept) {
        SendPlanItem item;
        item.entry_id = e.id;
        // Path, suggestions and answer all build on the validated name, not on the entry's raw
        // one.
        auto name = validate_target_name(e.name);
        if (!name) co_return std::unexpected(name.error());
        item.name = *name;
        item.size = e.size;
        item.target_path = join_remote_path(*dir, item.name);
        // A delivery by a path that also names a look-alike would write into another file or
        // folder.
        if (auto one = co_await ssh::refuse_ambiguous_remote_path(c, item.target_path); !one)
            co_return std::unexpected(one.error());
        auto look = co_await remote_lstat(c, item.target_path);
        if (!look) co_return std::unexpected(look.error());
        item.exists = look->has_value();
        // The kind stays empty for a free target and becomes null in the answer.
        if (item.exists) item.kind = kind_of(**look);
        // An empty kind equals neither value, so a free target also counts as one that may be
        // overwritten.
        item.overwrite_allowed = !(item.kind == TargetKind::dir || item.kind == TargetKind::other);
        // A free target gets a suggestion too, because a rename decision without a name uses it;
        // that name is not looked up on the host.
        item.suggested_name = numbered_name(item.name, 1);
        if (item.exists) {
            // Numbers are tried upwards until a name is free: with 1 and 2 taken, the loop stops
            // at 3. Each try costs a remote lookup, and the limit keeps that to 500 per item.
            for (std::uint64_t n = 1; n <= MAX_NUMBERED_NAMES; ++n) {
                item.suggested_name = numbered_name(item.name, n);
                auto candidate =
                    co_await remote_lstat(c, join_remote_path(*dir, item.suggested_name));
                if (!candidate) co_return std::unexpected(candidate.error());
                if (!*candidate) break;
            }
        }
        plan.items.push_back(std::move(item));
    }
    // The id is needed twice, in the answer and as the key of the stored plan. The answer is built
    // first because the plan is moved into the table at the end.
    std::string plan_id = next_transfer_id("plan");
    nlohmann::ordered_json answer;
    answer["planId"] = plan_id;
    answer["connectionId"] = files::json_text(plan.connection_id);
    answer["targetDir"] = files::json_text(plan.target_dir);
    auto items = nlohmann::ordered_json::array();
    for (const auto& it : plan.items) {
        nlohmann::ordered_json j;
        j["entryId"] = files::json_text(it.entry_id);
        j["name"] = files::json_text(it.name);
        j["size"] = it.size;
        j["targetPath"] = files::json_text(it.target_path);
        j["exists"] = it.exists;
        // Both branches are wrapped because the conditional operator needs one common type for a
        // word and a null.
        j["kind"] =
            it.kind ? nlohmann::ordered_json(kind_word(*it.kind)) : nlohmann::ordered_json(nullptr);
        j["suggestedName"] = files::json_text(it.suggested_name);
        j["overwriteAllowed"] = it.overwrite_allowed;
        items.push_back(std::move(j));
    }
    answer["items"] = std::move(items);
    // Clearing may have begun while the coroutine waited for the host, so the flag is tested under
    // the lock that also covers the insertion. No co_await may be added below this line while the
    // guard lives.
    std::lock_guard lk(s->state_mu);
    if (s->st.clearing) co_return std::unexpected(busy(CLEARING));
    s->st.plans.emplace(plan_id, std::move(plan));
    co_return answer;
}

// Works from what the plan saw and does not look at the host again. The checks come before the
// first job is created, so a refused decision leaves the plan stored for another attempt.
std::expected<nlohmann::ordered_json, std::string> execute_send(
    Station& s, const std::string& plan_id, const std::vector<SendDecision>& decisions) {
    // Held to the end, across three separate sections under state_mu. It is taken before state_mu;
    // code that needs both must keep this order or two threads can block each other.
    std::lock_guard files(s.files_mu);
    SendPlan plan;
    {
        std::lock_guard lk(s.state_mu);
        if (auto refused = busy_refusal(s.st)) return std::unexpected(*refused);
        auto it = s.st.plans.find(plan_id);
        if (it == s.st.plans.end())
            return std::unexpected(coded("ENOENT", "Send plan not found or already executed"));
        // Copied, since the lock is released here and the stored plan must survive a later
        // refusal.
        plan = it->second;
    }
    // The pointers lead into the caller's decisions, which outlive this call.
    std::map<std::string, const SendDecision*> chosen;
    std::set<std::string> in_plan;
    for (const auto& item : plan.items) in_plan.insert(item.entry_id);
    for (const auto& d : decisions) {
        if (!in_plan.count(d.entry_id))
            return std::unexpected(coded("EINVAL", "Decision for unknown entry " + d.entry_id));
        // A second decision for the same entry replaces the first.
        chosen[d.entry_id] = &d;
    }
    // Time has passed since the plan was made, so the entries must again exist, be ready and have
    // their cached copies. This covers items that will be skipped as well.
    std::map<std::string, TransferEntry> entries;
    {
        std::lock_guard lk(s.state_mu);
        for (const auto& item : plan.items) {
            auto* e = find_entry_locked(s.st, item.entry_id);
            if (!e)
                return std::unexpected(coded("ENOENT", "Entry " + item.entry_id + " not found"));
            if (e->status != EntryStatus::ready)
                return std::unexpected(coded("EINVAL", "Entry " + e->name + " is not ready"));
            if (!cached_copy_intact(cache_file_path(s.st.active_dir, e->id, e->cache_file),
                                    e->size))
                return std::unexpected(
                    coded("ENOENT", "Cached copy for " + e->name + " is missing or changed"));
            entries[e->id] = *e;
        }
    }
    struct Spec {
        std::string entry_id, name, path;
        bool replace = false;
    };
    std::vector<Spec> specs;
    std::uint32_t skipped = 0;
    for (const auto& item : plan.items) {
        auto d = chosen.find(item.entry_id);
        const SendDecision* decision = d == chosen.end() ? nullptr : d->second;
        Spec spec{item.entry_id, item.name, {}, false};
        // Without a decision a free target is sent and an existing one is skipped, so nothing is
        // replaced unless overwrite was chosen.
        if (!decision) {
            if (item.exists) {
                ++skipped;
                continue;
            }
        } else if (decision->action == SendAction::skip) {
            ++skipped;
            continue;
        } else if (decision->action == SendAction::overwrite) {
            // Overwrite on a target that was free in the plan becomes a plain send with replace
            // left false.
            if (item.exists) {
                if (item.kind != TargetKind::file && item.kind != TargetKind::symlink)
                    return std::unexpected(coded(
                        "EEXIST", "A directory or special file cannot be replaced by an upload"));
                spec.replace = true;
            }
        } else {
            // A missing or blank name means the plan's suggestion. The chosen name is validated
            // either way, and replace stays false for a rename.
            std::string wanted = decision->new_name && !core::is_blank(*decision->new_name)
                                     ? *decision->new_name
                                     : item.suggested_name;
            auto name = validate_target_name(wanted);
            if (!name) return std::unexpected(name.error());
            spec.name = *name;
        }
        // Built anew instead of taken from item.target_path, because a rename may have changed the
        // name.
        spec.path = join_remote_path(plan.target_dir, spec.name);
        specs.push_back(std::move(spec));
    }
    std::string batch_id = next_transfer_id("batch");
    std::uint64_t now = core::now_unix_millis();
    nlohmann::ordered_json answer;
    auto job_ids = nlohmann::ordered_json::array();
    std::vector<std::string> started;
    {
        // Jobs, batch and removal of the plan share one locked section, so other holders of
        // state_mu do not see a half-built batch.
        std::lock_guard lk(s.state_mu);
        SendBatch batch;
        batch.skipped = skipped;
        for (const auto& spec : specs) {
            auto e = entries.find(spec.entry_id);
            if (e == entries.end()) return std::unexpected(coded("ENOENT", "Entry disappeared"));
            JobSlot slot;
            slot.job.id = next_transfer_id("job");
            slot.job.entry_id = spec.entry_id;
            slot.job.kind = JobKind::send;
            slot.job.connection_id = plan.connection_id;
            slot.job.total = e->second.size;
            slot.job.batch_id = batch_id;
            slot.job.created_at = slot.job.updated_at = now;
            slot.send = SendTarget{spec.entry_id, plan.connection_id, plan.target_dir,
                                   spec.path,     spec.name,          spec.replace};
            std::string id = slot.job.id;
            // The event needs its own copy because the slot is moved into the table on the next
            // line.
            TransferJob copy = slot.job;
            s.st.jobs.emplace(id, std::move(slot));
            s.st.job_order.push_back(id);
            batch.jobs.push_back(id);
            job_ids.push_back(id);
            started.push_back(id);
            broadcast(s, job_state_event(copy));
        }
        // A batch without jobs has none whose end could complete it, so it is not stored and its
        // end is announced at once. Three existing targets without decisions give zeros and a
        // skipped count of 3.
        if (!started.empty())
            s.st.batches.emplace(batch_id, std::move(batch));
        else
            broadcast(s, batch_done_event(batch_id, 0, 0, 0, skipped));
        // Erased while files_mu is still held, so a second call with the same id finds no plan and
        // cannot send twice.
        s.st.plans.erase(plan_id);
    }
    // The tasks start after the jobs are in the table and state_mu has been released.
    for (const auto& id : started) spawn_transfer_task(s, id, plan.connection_id);
    answer["batchId"] = batch_id;
    answer["jobIds"] = std::move(job_ids);
    return answer;
}

}  // namespace nrv::transfer
