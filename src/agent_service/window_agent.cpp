/*
 * Carries out the window's agent operations along two routes. Running and cancelling a task each
 * open a new bridge connection, send one request and read its events until one of them settles the
 * outcome. Task lists, log tails and approvals work directly on files below the given directories
 * and need no bridge. The prompt check and the building of the run parameters are separate steps:
 * run_agent_via_bridge calls neither, so its caller has to do both first.
 */
#include "agent_service/window_agent.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "agent_records/approval_files.hpp"
#include "agent_records/display_text.hpp"
#include "agent_records/endpoint.hpp"
#include "agent_records/private_files.hpp"
#include "agent_records/task_store.hpp"
#include "client/endpoint.hpp"
#include "core/fs.hpp"
#include "core/take.hpp"
#include "core/time.hpp"
#include "core/unicode.hpp"

namespace nrv::agent {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t META_MAX_BYTES = 16 * 1024 * 1024;

std::string error_event_text(const ErrorEvent& e) {
    // Avoids naming the code twice: "queue full" with code "busy" becomes "queue full (busy)",
    // while "busy: queue full" stays as it is.
    if (e.message.find(e.code) != std::string::npos) return e.message;
    return e.message + " (" + e.code + ")";
}

std::string closed_text(const ClosedEvent& c) {
    return "The agent bridge closed the request: " + c.reason;
}

// One request on a connection of its own: `handle` sees every event of the request and ends
// the wait by answering a result.
template <class Result, class Handle>
Result exchange(const fs::path& endpoint, std::string_view method, const nlohmann::json& params,
                Handle handle) {
    // The client is local to this call, so it is destroyed on every way out, errors included.
    auto client = connect_app_bridge(endpoint);
    if (!client) return Result(std::unexpected(client.error()));
    auto id = client::bridge_send_request(*client, method, params);
    if (!id) return Result(std::unexpected(id.error()));
    // The loop sets no time limit of its own; it ends when the handler answers or the wait for a
    // reply fails.
    for (;;) {
        auto reply = client::wait_for_reply(*client, *id);
        if (!reply) return Result(std::unexpected(reply.error()));
        // An empty optional means keep waiting. A filled one ends the wait even when the result
        // inside it is an error.
        if (auto done = handle(reply->event)) return std::move(*done);
    }
}

std::uint64_t clamp_list_limit(std::uint64_t limit) {
    // A limit of 0 becomes 1, so a caller cannot ask for an empty list.
    return std::clamp<std::uint64_t>(limit, 1, TASK_LIST_MAX);
}

}  // namespace

fs::path agent_endpoint_path(const fs::path& data_dir) {
    return endpoint_file_path(data_dir);
}

std::expected<client::BridgeClient, std::string> connect_app_bridge(const fs::path& endpoint) {
    // Read anew for each connection, so a host that has since published another address is found.
    auto read = client::read_endpoint_file(endpoint, client::ClientEnvironment::process());
    if (!read) return std::unexpected(read.error());
    return client::bridge_connect_endpoint(std::move(*read));
}

std::expected<void, core::ApiError> check_window_prompt(const std::string& prompt) {
    // The raw size is tested first, which spares measuring the escaped form of a prompt that is
    // too long anyway.
    if (prompt.size() > PROMPT_MAX_BYTES)
        return std::unexpected(core::make_api_error(
            "validation", "The prompt is " + std::to_string(prompt.size()) +
                              " bytes; an agent prompt accepts at most " +
                              std::to_string(PROMPT_MAX_BYTES) + " bytes (48 KiB)"));
    // Escaping can lengthen text: 30,000 line feeds pass the first test but need about 60,000
    // bytes as two-character escapes, more than the 49,152 allowed.
    if (auto escaped = json_escaped_length(prompt); escaped > PROMPT_MAX_BYTES)
        return std::unexpected(core::make_api_error(
            "validation", "The prompt needs " + std::to_string(escaped) +
                              " bytes once JSON-escaped; an agent prompt accepts at most " +
                              std::to_string(PROMPT_MAX_BYTES) + " bytes (48 KiB) after escaping"));
    return {};
}

nlohmann::json agent_run_params_json(const AgentRunParams& in) {
    // An unset option is sent as an explicit null, so the object has the same keys for every run.
    auto opt = [](const auto& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
    nlohmann::json j = nlohmann::json::object();
    j["host"] = in.host;
    j["agent"] = in.agent;
    j["prompt"] = in.prompt;
    j["cwd"] = opt(in.cwd);
    j["model"] = opt(in.model);
    j["sandbox"] = opt(in.sandbox);
    j["shell"] = opt(in.shell);
    j["customCommand"] = opt(in.custom_command);
    j["timeoutSec"] = opt(in.timeout_sec);
    return j;
}

std::expected<TaskRecord, std::string> run_agent_via_bridge(const fs::path& endpoint,
                                                            const nlohmann::json& params) {
    using R = std::expected<TaskRecord, std::string>;
    return exchange<R>(endpoint, "agent.run", params,
                       [](const BridgeEvent& ev) -> std::optional<R> {
                           // The first task record ends the wait, whatever status it carries, so
                           // the caller must read the status from the record.
                           if (const auto* t = std::get_if<TaskEvent>(&ev)) return R(t->task);
                           if (const auto* e = std::get_if<ErrorEvent>(&ev))
                               return R(std::unexpected(error_event_text(*e)));
                           // A close before any record is a failure, because the caller then has
                           // no task to follow.
                           if (const auto* c = std::get_if<ClosedEvent>(&ev))
                               return R(std::unexpected(closed_text(*c)));
                           return std::nullopt;  // the approval notice, output before the record
                       });
}

std::expected<CancelAnswer, std::string> cancel_task_via_bridge(const fs::path& endpoint,
                                                                const std::string& task_id) {
    using R = std::expected<CancelAnswer, std::string>;
    nlohmann::json params = {{"id", task_id}};
    return exchange<R>(
        endpoint, "task.cancel", params, [](const BridgeEvent& ev) -> std::optional<R> {
            if (const auto* r = std::get_if<ResultEvent>(&ev)) {
                const auto& d = r->data;
                // The data comes from another process, so presence and type are tested before use:
                // get would throw on a value that is not a string, and a const lookup needs an
                // existing key.
                if (!d.is_object() || !d.contains("id") || !d["id"].is_string())
                    return R(std::unexpected(
                        std::string("The agent did not report which task it stopped")));
                if (!d.contains("status") || !d["status"].is_string())
                    return R(
                        std::unexpected(std::string("The agent did not report the cancel status")));
                return R(CancelAnswer{d["id"].get<std::string>(), d["status"].get<std::string>()});
            }
            if (const auto* e = std::get_if<ErrorEvent>(&ev)) {
                // This code means that the host does not know task.cancel, so the user is told how
                // to replace the host and does not see the bare protocol error.
                if (e->code == "invalid_method")
                    return R(
                        std::unexpected(std::string("The running agent host is from an older app "
                                                    "version and cannot cancel tasks. Stop it "
                                                    "with `nrvd --stop`, then restart Norvane.")));
                return R(std::unexpected(error_event_text(*e)));
            }
            if (const auto* c = std::get_if<ClosedEvent>(&ev))
                return R(std::unexpected(closed_text(*c)));
            // Events that neither answer nor end the request are passed over.
            return std::nullopt;
        });
}

std::expected<std::vector<TaskRecord>, std::string> list_task_dirs(const fs::path& tasks_dir,
                                                                   std::uint64_t limit) {
    limit = clamp_list_limit(limit);
    std::error_code ec;
    fs::directory_iterator it(tasks_dir, ec);
    // A missing directory means that there are no tasks yet, which is an empty list and not an
    // error.
    if (ec == std::errc::no_such_file_or_directory) return std::vector<TaskRecord>{};
    if (ec)
        return std::unexpected("Could not read the task directory " + path_text(tasks_dir) + ": " +
                               ec.message());
    std::vector<TaskRecord> kept;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        // A failed step ends the walk, and the records gathered so far are still returned.
        if (ec) break;
        std::error_code e2;
        // The entry's own type: a link to a directory is not a task directory.
        if (it->symlink_status(e2).type() != fs::file_type::directory || e2) continue;
        auto bytes = read_private_file(it->path() / "meta.json", FollowLinks::no, META_MAX_BYTES);
        // A task whose record cannot be read or parsed is skipped, so one damaged directory does
        // not hide the others.
        if (!bytes) continue;
        auto record = parse_task_record(*bytes);
        // Records without an agent are left out of this list.
        if (!record || !record->agent) continue;
        kept.push_back(std::move(*record));
    }
    sort_tasks_newest_first(kept);
    // The cut has to follow the sort, because directories are listed in no particular order. With
    // a limit of 2 and five tasks, all five are read and the newest two are kept; stopping early
    // could lose the newest.
    if (kept.size() > limit) kept.resize(limit);
    return kept;
}

std::expected<TaskLogTail, std::string> read_task_log_tail(const fs::path& tasks_dir,
                                                           const std::string& task_id,
                                                           std::uint64_t limit) {
    // The id becomes part of the path below, so this check has to come before the path is built.
    NRV_TRY(validate_task_id(task_id));
    // The upper bound also limits memory, since a buffer of the full limit is allocated below.
    limit = std::clamp(limit, TASK_LOG_MIN_BYTES, TASK_LOG_MAX_BYTES);
    fs::path path = tasks_dir / task_id / "output.log";
    // The path comes from the checked id alone; a link or anything but a regular file is no log.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return std::unexpected("Task log not found: " + task_id + " (" +
                               core::os_error_text(errno) + ")");
    // Closes the descriptor on each return that follows.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    // errno is passed in as an argument, so it is saved before building the text can change it.
    auto failed = [&](int err) {
        return std::unexpected("Could not read the task log " + path_text(path) + ": " +
                               core::os_error_text(err));
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0) return failed(errno);
    // The test is made on the open descriptor, so the file that is checked is the file that is
    // read. O_NONBLOCK above keeps the open from hanging on a FIFO before this line can refuse it.
    if (!S_ISREG(st.st_mode))
        return std::unexpected("Task log not found: " + task_id + " (not a regular file)");
    std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    // In small numbers, a size of 1000 with a limit of 300 starts at offset 700; a file within the
    // limit is read from 0.
    off_t start = size > limit ? static_cast<off_t>(size - limit) : 0;
    std::string bytes(limit, '\0');
    std::size_t got = 0;
    while (got < limit) {
        // Each read continues after the bytes already received, so short reads leave no gap. When
        // the start was moved, the window ends at the size measured above, and output appended
        // since is not included.
        ssize_t n = ::pread(fd, bytes.data() + got, limit - got, start + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failed(errno);
        // The end of the file comes early when the log is shorter than the limit or has shrunk
        // since it was measured.
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    // Drops the unused zero bytes that would otherwise follow the text.
    bytes.resize(got);
    // The start offset may fall inside a multi-byte character, so the text is decoded lossily. The
    // flag tells the caller that earlier output was left out.
    return TaskLogTail{core::utf8_lossy(bytes), size > limit};
}

std::expected<nlohmann::ordered_json, core::ApiError> approvals_list(const fs::path& data_dir) {
    auto listed = list_pending_approvals(data_dir, PendingReader::window);
    if (!listed)
        return std::unexpected(approvals_io_error("Could not read approvals " +
                                                  path_text(listed.error().dir) + ": " +
                                                  listed.error().os_error));
    // Created as an array, so that no pending approvals gives [] and not null.
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& p : *listed) out.push_back(pending_approval_value(p));
    return out;
}

std::expected<nlohmann::ordered_json, core::ApiError> approvals_decide(
    const fs::path& data_dir, const std::string& raw_id, bool allow,
    const std::optional<std::string>& raw_reason) {
    auto fail = [](const std::string& text) { return std::unexpected(approvals_io_error(text)); };
    // The trimmed id is used from here on, for the check, both paths and the messages.
    std::string id(core::trim_unicode_white_space(raw_id));
    if (!is_valid_approval_id(id))
        return fail("EINVAL: Invalid approval id (expected the apr-\u2026 file name)");
    struct stat st {};
    fs::path pending = pending_approval_path(data_dir, id);
    // lstat judges the entry itself, so a link or directory under this name does not count as a
    // pending request.
    if (::lstat(pending.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode))
        return fail("ENOENT: Approval " + id + " is no longer pending");
    std::optional<std::string> reason;
    if (raw_reason) {
        std::string r(core::trim_unicode_white_space(*raw_reason));
        // A reason made only of white space is recorded as no reason.
        if (!r.empty()) reason = std::move(r);
    }
    // Measured after trimming and in bytes, so non-ASCII text reaches the limit with fewer
    // characters.
    if (reason && reason->size() > DECISION_REASON_MAX_BYTES)
        return fail("EINVAL: Approval reason is longer than " +
                    std::to_string(DECISION_REASON_MAX_BYTES) + " bytes");
    Decision decision{allow, reason, std::string("ui"), core::now_unix_millis()};
    std::string text;
    // An exception from the encoder is turned into the same error type as the other failures, so
    // callers need no handler for it.
    try {
        text = approval_decision_json(decision);
    } catch (const std::exception& e) {
        return fail(std::string("Could not encode the approval decision: ") + e.what());
    }
    // A reason within its own limit can still grow when encoded: a control character such as
    // U+0001 takes six bytes in JSON. The finished text is therefore measured too, and a size
    // equal to the limit is already refused.
    if (text.size() >= DECISION_FILE_MAX_BYTES)
        return fail("EINVAL: Approval reason is too long to record (the decision would be " +
                    std::to_string(text.size()) + " bytes, the format allows fewer than " +
                    std::to_string(DECISION_FILE_MAX_BYTES) + ")");
    // Nothing has been written up to this call, so each earlier failure leaves the approval
    // undecided.
    auto published = publish_approval_file(approval_decision_path(data_dir, id), id, text);
    if (!published) {
        const PublishError& e = published.error();
        switch (e.step) {
            case PublishError::Step::create_directory:
                return fail("Could not create the approvals directory " + path_text(e.path) + ": " +
                            e.os_error);
            case PublishError::Step::write:
                return fail("Could not write the approval decision: " + e.os_error);
            // Covers the remaining steps, after the directory exists and the text has been
            // written.
            default:
                return fail("Could not commit the approval decision: " + e.message());
        }
    }
    // Parsed from the text that was published, so the caller gets what the file holds, with its
    // members in the same order.
    return nlohmann::ordered_json::parse(text);
}

}  // namespace nrv::agent
