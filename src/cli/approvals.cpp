// `approvals list|approve|deny` over the queue files that the records library reads and writes.
#include "cli/approvals.hpp"

#include <sys/stat.h>

#include <cstdio>

#include "agent_records/approval_files.hpp"
#include "agent_records/display_text.hpp"
#include "cli/commands.hpp"
#include "cli/texts.hpp"
#include "client/endpoint.hpp"
#include "core/take.hpp"
#include "core/time.hpp"
#include "core/unicode.hpp"

namespace fs = std::filesystem;

namespace nrv::cli {

namespace {

// Counted in decoded code points rather than bytes, so a label of 64 four-byte characters is kept
// whole at 256 bytes.
constexpr std::size_t LABEL_MAX_CHARS = 64;

const char* const APPROVE_USAGE = "usage: nrv approvals approve <id> [--by <label>]";
const char* const DENY_USAGE = "usage: nrv approvals deny <id> [--reason <text>] [--by <label>]";

// For messages only. A file name on Linux is a run of bytes that need not be UTF-8, so the text
// made here may differ from the real name and must not be used to open anything.
std::string shown(const fs::path& p) {
    return core::utf8_lossy(p.native());
}

// With `follow` a symbolic link counts as what it points to; without it the link itself is looked
// at and so is not a regular file. A failing call gives false whatever the cause, so a missing
// file and an unreadable path look the same to the caller.
bool names_regular_file(const fs::path& p, bool follow) {
    struct stat st {};
    int r = follow ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st);
    return r == 0 && S_ISREG(st.st_mode);
}

// Follows symbolic links, and answers false on a failing call as well, which lets resolve_data_dir
// go on to its next test.
bool names_directory(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Returns a copy, so the result does not depend on the lifetime of the text behind the view.
std::string trimmed(std::string_view s) {
    return std::string(core::trim_unicode_white_space(s));
}

// Texts another process wrote, shown so that what is seen is what runs: control characters,
// escape sequences and direction marks appear as visible escapes instead of acting.
std::string visible(std::string_view s) {
    return agent::visible_text(s);
}

// The REQUEST column: the bridge's display text and the command, either alone, or the
// destination of a forward. `cut` is set when a part was cut to fit.
std::string request_summary(const agent::PendingApproval& p, bool& cut) {
    // Trimmed before the emptiness tests below, so a text of nothing but white space counts as
    // absent and the next source is tried.
    std::string display = p.display ? trimmed(*p.display) : std::string();
    std::string command = p.command ? trimmed(*p.command) : std::string();
    // Each part is cut on its own, and `cut` is only ever raised here: a short command after a
    // shortened display text does not clear it.
    auto summary = [&cut](std::string_view text) {
        auto s = agent::summarize(text);
        cut = cut || s.cut;
        return s.text;
    };
    // A command's line breaks separate commands, so they stay visible instead of becoming
    // blanks.
    if (!display.empty() && !command.empty())
        return summary(display) + " | cmd: " + summary(visible(command));
    if (!display.empty()) return summary(display);
    if (!command.empty()) return summary(visible(command));
    // The destination is not summarized, so this branch leaves `cut` as it was.
    if (p.dest) return "connect " + visible(*p.dest);
    return "-";
}

Outcome list(Args args, Stream& out) {
    auto parsed = parse_options(args, {}, {"json"});
    if (!parsed) return std::unexpected(parsed.error());
    if (!parsed->positionals.empty())
        return std::unexpected(std::string("usage: nrv approvals list [--json]"));
    // Resolved only after the arguments have passed, so a mistyped option is reported before the
    // environment or the disk is consulted.
    auto data_dir = resolve_data_dir();
    if (!data_dir) return std::unexpected(data_dir.error());
    auto pending = agent::list_pending_approvals(*data_dir, agent::PendingReader::bridge_host);
    if (!pending)
        return std::unexpected("could not read the approval queue " + shown(pending.error().dir) +
                               ": " + pending.error().os_error);
    if (has_flag(*parsed, "json")) {
        // An empty queue gives `[]` here, not the sentence of the table form, so a script reads an
        // array in both cases. ordered_json keeps the keys in the order in which they were
        // inserted.
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const auto& p : *pending) list.push_back(agent::pending_approval_value(p));
        std::string text;
        // dump throws on a string that is not valid UTF-8. The whole text is built before the
        // first byte is written, so such a failure leaves no half-printed array on the output.
        try {
            text = agent::escape_hidden_in_json(list.dump(2));
        } catch (const nlohmann::json::exception& e) {
            return std::unexpected(std::string("could not encode the approval list: ") + e.what());
        }
        return status_after(write_line(out, text), 0);
    }
    // The message names the directory that was searched, since an empty result may also mean that
    // the environment points at another data directory.
    if (pending->empty())
        return status_after(write_line(out, "No pending approvals in " +
                                                shown(agent::approval_pending_dir(*data_dir))),
                            0);
    NRV_TRY(write_line(out, "ID\tMETHOD\tHOST\tREQUEST\tCWD\tTTL\tCREATED"));
    // A cell ends in "..." when it was cut and also when the text itself does: the ids of the
    // cut ones are named after the table, so a person knows which request to read whole.
    std::string cut_ids;
    for (const auto& p : *pending) {
        bool cut = false;
        // Trimming has to come before escaping: once a trailing line break has become a visible
        // escape it is no longer white space. A host that is blank after this is printed as "-".
        std::string host = p.host ? visible(trimmed(*p.host)) : std::string();
        std::string request = request_summary(p, cut);
        std::string cwd = "-";
        if (p.cwd) {
            // Escaped first and cut second, because an escape is longer than the character it
            // replaces and the limit should apply to what is printed.
            auto s = agent::summarize(visible(*p.cwd));
            cut = cut || s.cut;
            cwd = s.text;
        }
        std::string row = p.id + "\t" + visible(p.method) + "\t" + (host.empty() ? "-" : host) +
                          "\t" + request + "\t" + cwd + "\t" +
                          (p.ttl_sec ? std::to_string(*p.ttl_sec) + "s" : "-") + "\t" +
                          created_text(p.created_at);
        NRV_TRY(write_line(out, row));
        // One flag serves the whole row, so an id is listed once even when both its REQUEST and
        // its CWD were cut.
        if (cut) cut_ids += (cut_ids.empty() ? "" : ", ") + p.id;
    }
    if (!cut_ids.empty())
        return status_after(write_line(out, "Cut at 80 characters (...): " + cut_ids +
                                                "; `nrv approvals list --json` prints each "
                                                "request whole."),
                            0);
    return 0;
}

// The self-declared decider: control characters dropped, at most 64 characters, "cli" when
// nothing is left.
std::string decided_by(const std::optional<std::string>& label) {
    std::string out;
    std::size_t count = 0;
    // Only a missing label takes the literal here; one that loses all its characters in the loop
    // is caught by the blank test at the end.
    std::string_view s = label ? std::string_view(*label) : std::string_view("cli");
    // The loop has no step of its own: next_code_point moves `pos` past what it read, which is why
    // the `continue` below still makes progress.
    for (std::size_t pos = 0; pos < s.size() && count < LABEL_MAX_CHARS;) {
        // The start is remembered so that the original bytes are copied instead of being encoded
        // again; bytes that yield no code point are copied as well and count as one character.
        std::size_t begin = pos;
        auto cp = core::next_code_point(s, pos);
        // Covers 0x00 to 0x1F, and 0x7F to 0x9F. A dropped character does not use up the limit, so
        // "a", a tab and "b" become "ab" with a count of 2.
        if (cp && (*cp < 0x20 || (*cp >= 0x7F && *cp <= 0x9F))) continue;
        out.append(s.substr(begin, pos - begin));
        ++count;
    }
    if (core::is_blank(out)) return "cli";
    return out;
}

// Shared by approve and deny. Every check on the id, the reason, the pending file and the encoded
// size comes before publish_approval_file, so a refusal at any of them leaves the queue directory
// as it was.
Outcome write_approval_decision(Args args, bool allow, Stream& out) {
    // approve does not accept --reason: it ends as an unknown option, and `reason` below therefore
    // stays empty for an approval.
    auto parsed =
        allow ? parse_options(args, {"by"}, {}) : parse_options(args, {"by", "reason"}, {});
    if (!parsed) return std::unexpected(parsed.error());
    const char* usage = allow ? APPROVE_USAGE : DENY_USAGE;
    if (parsed->positionals.empty())
        return std::unexpected(std::string("missing approval id; ") + usage);
    if (parsed->positionals.size() > 1)
        return std::unexpected(std::string("expected exactly one approval id; ") + usage);
    // The id is turned into file paths further down, so it has to pass the validity check before
    // any of them is built.
    std::string id = trimmed(parsed->positionals[0]);
    if (!agent::is_valid_approval_id(id))
        return std::unexpected("invalid approval id `" + id +
                               "`: expected the apr-\u2026 file name of a pending request");
    std::optional<std::string> label = optional_option(*parsed, "by");
    std::optional<std::string> reason = optional_option(*parsed, "reason");
    if (reason) {
        const auto limit = agent::DECISION_REASON_MAX_BYTES;
        // The plain length is tested first because its message is the simpler one. The escaped
        // length needs a test of its own: JSON writes a quote or a backslash as two bytes, so a
        // reason made of quotes doubles in size and can pass the first limit but not the second.
        if (reason->size() > limit)
            return std::unexpected("--reason is " + std::to_string(reason->size()) +
                                   " bytes; a decision accepts at most " + std::to_string(limit) +
                                   " bytes");
        if (auto escaped = agent::json_escaped_length(*reason); escaped > limit)
            return std::unexpected("--reason needs " + std::to_string(escaped) +
                                   " bytes once JSON-escaped; a decision accepts at most " +
                                   std::to_string(limit) +
                                   " bytes (remove quotes, backslashes or control characters)");
    }
    auto data_dir = resolve_data_dir();
    if (!data_dir) return std::unexpected(data_dir.error());
    // A decision is accepted only for a request whose pending file is there now; an id that is
    // well formed but unknown gets the same answer as one already settled.
    if (!names_regular_file(agent::pending_approval_path(*data_dir, id), true))
        return std::unexpected("approval " + id + " is no longer pending");
    // The values are matched to the fields by position, so their order here must follow the
    // declaration of Decision.
    agent::Decision decision{allow, reason, decided_by(label), core::now_unix_millis()};
    std::string text;
    try {
        text = agent::approval_decision_json(decision);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(std::string("could not encode the approval decision: ") + e.what());
    }
    // A text of exactly the maximum size is refused too. The reason's own limit does not make this
    // test superfluous, since the label, the time and the JSON around them add to the size.
    if (text.size() >= agent::DECISION_FILE_MAX_BYTES)
        return std::unexpected("the approval decision would be " + std::to_string(text.size()) +
                               " bytes, which does not fit the " +
                               std::to_string(agent::DECISION_FILE_MAX_BYTES) +
                               "-byte decision file; shorten the reason (nothing was written)");
    auto published =
        agent::publish_approval_file(agent::approval_decision_path(*data_dir, id), id, text);
    if (!published) return std::unexpected(published.error().message());
    // Printed after publishing, so this line is never shown for a decision whose publication
    // failed.
    std::string line = std::string(allow ? "approved " : "denied ") + id;
    if (reason) line += ": " + *reason;
    return status_after(write_line(out, line), 0);
}

}  // namespace

// Years are counted from 1 March, which puts the leap day at the end of a year. Traced for
// 951782400000: day 11016 gives z = 730484, era = 4, doe = 146096, yoe = 399, y = 1999, doy = 365,
// mp = 11, d = 29 and m = 2, and the step for February makes it 2000-02-29.
std::string created_text(std::uint64_t unix_millis) {
    // Days to a proleptic Gregorian date in 400-year eras; 64-bit throughout, since the value
    // comes from a file and may lie far beyond the years the standard calendar types cover.
    std::int64_t z = static_cast<std::int64_t>(unix_millis / 86400000) + 719468;
    std::int64_t era = z / 146097;
    std::int64_t doe = z - era * 146097;
    // Takes out the leap days gathered so far: one per 1460 days, less one per century, plus one
    // for the last day of the era. Without the final term day 146096 would land in year 400
    // instead of 399.
    std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t y = yoe + era * 400;
    std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // `mp` counts months from March = 0 to February = 11. Five months from March on have 153 days
    // (31+30+31+30+31), so this division finds the month without a table.
    std::int64_t mp = (5 * doy + 2) / 153;
    std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    // January and February close a year that began in March, so they belong to the next calendar
    // year.
    if (m <= 2) ++y;
    std::uint64_t second = (unix_millis / 1000) % 86400;
    // The year reaches nine digits at most, for the largest 64-bit input, so the text fits with
    // room to spare.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld %02llu:%02llu:%02lluZ",
                  static_cast<long long>(y), static_cast<long long>(m), static_cast<long long>(d),
                  static_cast<unsigned long long>(second / 3600),
                  static_cast<unsigned long long>(second / 60 % 60),
                  static_cast<unsigned long long>(second % 60));
    return buf;
}

namespace {

// The path against the working directory by its text alone; the error is the system's.
std::expected<fs::path, std::string> absolute_of(const fs::path& path) {
    // An absolute path is returned exactly as given, with any ".." or trailing slash still in it;
    // only relative paths are normalized below.
    if (path.is_absolute()) return path;
    // The overload with an error code reports a failure, such as a working directory that no
    // longer exists, as a value instead of throwing.
    std::error_code ec;
    fs::path abs = fs::absolute(path, ec);
    if (ec) return std::unexpected(ec.message());
    abs = abs.lexically_normal();
    // Normalizing leaves a trailing slash for "data/" and for ".". With /w as the working
    // directory they become /w/data/ and /w/, and this step makes them /w/data and /w. The root
    // has no relative part and is left alone.
    if (!abs.has_filename() && abs.has_relative_path()) abs = abs.parent_path();
    return abs;
}

}  // namespace

std::expected<fs::path, std::string> make_absolute(const fs::path& path) {
    // An empty path is not taken to mean the working directory; a caller that wants that passes
    // ".", as resolve_data_dir does.
    if (path.empty())
        return std::unexpected(
            std::string("could not resolve : cannot make an empty path absolute"));
    auto abs = absolute_of(path);
    if (!abs) return std::unexpected("could not resolve " + shown(path) + ": " + abs.error());
    return abs;
}

std::expected<fs::path, std::string> resolve_data_dir() {
    // The directory is not checked for existence here, so a wrong value shows up only when the
    // queue is used.
    if (auto dir = client::env_var_trimmed("NRV_DATA_DIR")) return make_absolute(*dir);
    if (auto endpoint = client::env_var_trimmed("NRV_AGENT_ENDPOINT")) {
        fs::path p(*endpoint);
        // Tested before the file case: a directory is itself the data directory, while a file lies
        // two levels below it.
        if (names_directory(p)) return make_absolute(p);
        if (names_regular_file(p, true)) {
            // endpoint.json in the agent directory of a data directory: two levels up.
            if (!p.has_relative_path())
                return std::unexpected("NRV_AGENT_ENDPOINT `" + *endpoint +
                                       "` has no parent directory to locate the data directory");
            // For /d/agent/endpoint.json this gives /d/agent, and the data directory becomes /d.
            // For /endpoint.json it gives the root, which has no second level above it and is
            // refused. An empty result means a bare file name and passes on to the "." case.
            fs::path agent_dir = p.parent_path();
            if (!agent_dir.empty() && !agent_dir.has_relative_path())
                return std::unexpected("NRV_AGENT_ENDPOINT `" + *endpoint +
                                       "` is not <data dir>/agent/endpoint.json; set NRV_DATA_DIR "
                                       "to the data directory instead");
            // "agent/endpoint.json" names the working directory's queue.
            fs::path data_dir = agent_dir.parent_path();
            return make_absolute(data_dir.empty() ? fs::path(".") : data_dir);
        }
        // A value that is set but names nothing usable is an error. Falling through to the default
        // beside the executable would list or decide requests of a different queue without saying
        // so.
        return std::unexpected("NRV_AGENT_ENDPOINT `" + *endpoint +
                               "` names no directory on disk (an IP:port endpoint has no "
                               "approvals); set NRV_DATA_DIR to the data directory whose "
                               "approvals you want to read");
    }
    auto exe = client::current_executable();
    if (!exe)
        return std::unexpected(
            "Could not locate the nrvd executable to derive the data directory: " + exe.error());
    if (!exe->has_relative_path())
        return std::unexpected("Could not derive the data directory: " + shown(*exe) +
                               " has no parent directory");
    fs::path dir = exe->parent_path() / "startup-data";
    // Uses absolute_of directly because the message for this default is worded differently from
    // the one make_absolute gives.
    auto abs = absolute_of(dir);
    if (!abs)
        return std::unexpected("Could not resolve " + shown(dir) +
                               " against the working directory: " + abs.error());
    return abs;
}

Outcome cmd_approvals(Args args, Stream& out) {
    // Looked for in all arguments before "--" and ahead of the subcommand, so `approvals deny <id>
    // --help` prints the help and writes no decision.
    if (help_requested(args)) return status_after(write_text(out, approvals_help_text()), 0);
    if (args.empty())
        return std::unexpected(std::string(
            "usage: nrv approvals list [--json] | approve <id> | deny <id> [--reason <text>]"));
    const std::string& word = args[0];
    if (word == "list") return list(args.subspan(1), out);
    if (word == "approve") return write_approval_decision(args.subspan(1), true, out);
    if (word == "deny") return write_approval_decision(args.subspan(1), false, out);
    return std::unexpected("unknown command `approvals " + word +
                           "`; expected `approvals list`, `approvals approve <id>` or `approvals "
                           "deny <id>`");
}

}  // namespace nrv::cli
