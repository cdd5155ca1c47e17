/*
 * Builds audit entries step by step and appends them to the log as JSON lines. audit_request_entry
 * or audit_completion_entry starts an entry, the setters take it by value and return the changed
 * copy, so calls can be chained with std::move, and write_audit_entry stamps the time, encodes and
 * appends. The builders touch no file and share no state. A later call can overwrite what an
 * earlier one put in the same field, so a denial has to follow audit_request_entry, which starts
 * out with "allow".
 */
#include "agent_records/audit.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "agent_records/json_text.hpp"
#include "agent_records/private_files.hpp"
#include "core/encoding.hpp"
#include "core/fs.hpp"
#include "core/time.hpp"
#include "core/unicode.hpp"

namespace nrv::agent {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> trimmed(std::string_view text) {
    auto t = core::trim_unicode_white_space(text);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// A blank text clears nothing: a host already set to web stays web after a call with two spaces.
void set_trimmed(std::optional<std::string>& field, std::string_view text) {
    if (auto t = trimmed(text)) field = std::move(*t);
}

}  // namespace

AuditEntry audit_request_entry(std::string_view method, std::string_view request_id) {
    AuditEntry e;
    e.phase = "request";
    e.method = std::string(method);
    e.id = std::string(request_id);
    e.decision = "allow";
    return e;
}

// Starts from an empty entry instead of a copy, so the request's destination, command digest,
// approval id and decider do not carry over. exit_code and timed_out are unset in the result.
AuditEntry audit_completion_entry(const AuditEntry& request) {
    AuditEntry e;
    e.phase = "completion";
    e.method = request.method;
    e.id = request.id;
    e.host = request.host;
    e.task = request.task;
    e.decision = "allow";
    e.reason = "completed";
    e.cwd = request.cwd;
    e.agent = request.agent;
    e.prompt_sha256 = request.prompt_sha256;
    return e;
}

AuditEntry audit_set_host(AuditEntry entry, std::string_view host) {
    set_trimmed(entry.host, host);
    return entry;
}

AuditEntry audit_set_task(AuditEntry entry, std::string_view task) {
    set_trimmed(entry.task, task);
    return entry;
}

AuditEntry audit_set_approval_id(AuditEntry entry, std::string_view approval_id) {
    set_trimmed(entry.approval_id, approval_id);
    return entry;
}

AuditEntry with_audit_cwd(AuditEntry entry, const std::optional<std::string>& cwd) {
    if (cwd) set_trimmed(entry.cwd, *cwd);
    return entry;
}

AuditEntry with_audit_agent(AuditEntry entry, std::string_view agent) {
    set_trimmed(entry.agent, agent);
    return entry;
}

AuditEntry with_audit_destination(AuditEntry entry, std::string_view dest,
                                  std::optional<std::uint64_t> ttl_sec) {
    set_trimmed(entry.dest, dest);
    // Assigned even when dest is blank, so passing no value clears an earlier ttl_sec, unlike the
    // trimmed fields.
    entry.ttl_sec = ttl_sec;
    return entry;
}

AuditEntry with_audit_reason(AuditEntry entry, std::string_view reason) {
    // Stored untrimmed, so a blank reason does replace the old one.
    entry.reason = std::string(reason);
    return entry;
}

AuditEntry audit_deny(AuditEntry entry, std::string_view reason) {
    entry.decision = "deny";
    entry.reason = std::string(reason);
    return entry;
}

AuditEntry mark_audit_allowed(AuditEntry entry, std::string_view reason) {
    entry.decision = "allow";
    entry.reason = std::string(reason);
    return entry;
}

AuditEntry audit_set_decided_by(AuditEntry entry, const std::optional<std::string>& label) {
    std::string_view text = core::trim_unicode_white_space(label ? *label : std::string_view());
    std::string kept;
    std::size_t count = 0;
    // The limit counts kept code points, not bytes: 64 characters of 3 bytes each give 192 bytes,
    // and a multi-byte character is not cut in the middle. Dropped characters do not use up the
    // limit. next_code_point has to move pos on even when it finds no character, or the loop would
    // not end.
    for (std::size_t pos = 0; pos < text.size() && count < 64;) {
        std::size_t begin = pos;
        auto cp = core::next_code_point(text, pos);
        if (!cp) continue;  // not UTF-8: dropped like a control character
        if (*cp < 32 || (*cp >= 127 && *cp <= 159)) continue;
        kept.append(text.substr(begin, pos - begin));
        ++count;
    }
    // Trimmed again because dropping a control character can expose white space: byte 1, a space
    // and bob pass the first trim unchanged and leave a leading space here. A cut at 64 can also
    // end in a space.
    auto t = core::trim_unicode_white_space(kept);
    entry.decided_by = t.empty() ? std::string("unknown") : std::string(t);
    return entry;
}

AuditEntry audit_command_digest(AuditEntry entry, std::string_view command) {
    // Length in bytes of the same untrimmed text that is hashed, so both values describe the same
    // input.
    entry.command_len = command.size();
    entry.command_sha256 = core::sha256_hex(command);
    return entry;
}

AuditEntry audit_prompt_digest(AuditEntry entry, std::string_view prompt) {
    entry.prompt_sha256 = core::sha256_hex(prompt);
    return entry;
}

std::string audit_entry_json(const AuditEntry& e) {
    // An ordered object keeps insertion order, so the order of the statements below is the key
    // order of the line.
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    auto opt = [&o](const char* key, const auto& v) {
        // Tests whether a value is there, not what it is: a timed_out of false or an exit code of
        // 0 is still written.
        if (v) o[key] = *v;
    };
    o["ts"] = e.ts;
    o["phase"] = e.phase;
    o["method"] = e.method;
    o["id"] = e.id;
    opt("host", e.host);
    opt("task", e.task);
    o["decision"] = e.decision;
    o["reason"] = e.reason;
    opt("dest", e.dest);
    opt("ttlSec", e.ttl_sec);
    opt("commandLen", e.command_len);
    opt("commandSha256", e.command_sha256);
    opt("approvalId", e.approval_id);
    opt("decidedBy", e.decided_by);
    opt("cwd", e.cwd);
    opt("agent", e.agent);
    opt("promptSha256", e.prompt_sha256);
    opt("exitCode", e.exit_code);
    opt("timedOut", e.timed_out);
    return dump_compact(o);
}

fs::path audit_log_path(const fs::path& data_dir) {
    return data_dir / "logs" / "agent-audit.jsonl";
}

void write_audit_entry(const fs::path& data_dir, const AuditEntry& entry) {
    fs::path path = audit_log_path(data_dir);
    auto report = [&](const std::string& error) {
        core::stderr_line("nrv agent: could not write the audit log " + path_text(path) + ": " +
                          error);
    };
    // The copy gets the time of writing, so a ts set by the caller is ignored.
    AuditEntry stamped = entry;
    stamped.ts = core::now_unix_millis();
    if (auto d = ensure_private_dir(path.parent_path()); !d) return report(d.error());
    std::string line;
    // An exception from the encoder becomes a report, and since the log is not open yet, nothing
    // of the entry reaches it.
    try {
        line = audit_entry_json(stamped);
    } catch (const std::exception& e) {
        return report(std::string("could not encode the audit entry: ") + e.what());
    }
    line.push_back('\n');
    // One append per line: the kernel puts each at the current end of the file, so concurrent
    // writers never overwrite or split each other's lines, and a line a full disk cuts short is
    // taken back whole, so the log holds whole lines only.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    // O_NOFOLLOW makes the open fail when the log's own name is a symbolic link, which also ends
    // up here.
    if (fd < 0) return report(core::os_error_text(errno));
    auto appended = core::append_whole(fd, line);
    // close runs whether or not the append worked, so the descriptor does not leak. Its own error
    // is reported just when the append succeeded; otherwise the append's error, kept in appended
    // and not in errno, is the one to show.
    if (::close(fd) != 0 && appended) return report(core::os_error_text(errno));
    if (!appended) report(core::os_error_text(appended.error()));
}

}  // namespace nrv::agent
