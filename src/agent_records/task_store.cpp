/*
 * Keeps each task as a directory with its record and output files, and moves records between that
 * layout and memory. Creating, saving, loading and the sweep at bridge start share task_dir_path,
 * which checks the id before it joins a path. A new task gets its directory and output files first
 * and its record last; later writes replace the whole record. Nothing here locks, so of two
 * writers to one record the later replacement stands.
 */
#include "agent_records/task_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "agent_records/private_files.hpp"
#include "core/fs.hpp"
#include "core/take.hpp"
#include "core/time.hpp"
#include "core/unicode.hpp"

namespace nrv::agent {

namespace fs = std::filesystem;

namespace {

// Raised before use, so the first id of a process ends in 1. The count starts over with each
// process; the time in the id and the exclusive mkdir keep ids of different runs apart.
std::atomic<std::uint64_t> g_task_counter{0};

std::expected<void, std::string> create_empty_file(const fs::path& p) {
    // With O_CREAT, O_EXCL fails on a name that exists, a symlink included, so success means this
    // call made the file.
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return std::unexpected("Could not create " + path_text(p) + ": " +
                               core::os_error_text(errno));
    ::close(fd);
    return {};
}

}  // namespace

fs::path tasks_dir_path(const fs::path& data_dir) {
    return data_dir / "tasks";
}

std::expected<fs::path, std::string> task_dir_path(const fs::path& tasks_dir,
                                                   std::string_view task_id) {
    // Must come before the join: an id starting with '/' would replace tasks_dir altogether, and
    // ".." would climb out of it.
    NRV_TRY(validate_task_id(task_id));
    return tasks_dir / std::string(task_id);
}

std::expected<void, std::string> write_task_meta(const fs::path& meta_path,
                                                 const TaskRecord& record) {
    std::string text;
    // Encoding is finished before the disk is touched, so an exception leaves the old record as it
    // was. By default nlohmann's dump throws on a string that is not valid UTF-8.
    try {
        text = task_record_pretty_json(record);
    } catch (const std::exception& e) {
        return std::unexpected(std::string("Could not encode the task record: ") + e.what());
    }
    // Each write has its own temporary file beside the record (the bridge and the window may
    // share a data directory), so two writers can never interleave into one file.
    core::AtomicWriteOptions options;
    options.mode = 0600;
    auto w = core::atomic_replace_file(meta_path, text, options);
    if (!w) {
        // A failed commit concerns the record's own path, an earlier failure the temporary file,
        // so the message names the one that applies.
        if (w.error().step == core::AtomicWriteError::Step::commit)
            return std::unexpected("Could not replace task record " + path_text(meta_path) + ": " +
                                   w.error().message());
        return std::unexpected("Could not write " + path_text(w.error().temp) + ": " +
                               w.error().message());
    }
    return {};
}

std::expected<TaskRecord, std::string> TaskStore::create_task(const NewTask& task) const {
    // The counter separates tasks created within the same millisecond: the third task of a
    // process, made at millisecond 5000, is "task-5000-3".
    std::uint64_t n = g_task_counter.fetch_add(1) + 1;
    std::string id = "task-" + std::to_string(core::now_unix_millis()) + "-" + std::to_string(n);
    auto dir = task_dir_path(tasks_dir_, id);
    if (!dir) return std::unexpected(dir.error());
    // Comes before the mkdir below, which makes one level and fails when the parent is missing.
    if (auto r = ensure_private_dir(tasks_dir_); !r)
        return std::unexpected("Could not create task directory: " + r.error());
    // Made exclusively: a repeated id must never reuse (and so overwrite) an existing task.
    if (::mkdir(dir->c_str(), 0700) != 0)
        return std::unexpected("Could not create task directory: " + core::os_error_text(errno));
    fs::path out = *dir / "stdout.log";
    fs::path err = *dir / "stderr.log";
    fs::path log = *dir / "output.log";
    // Until meta.json is written at the end, load_task reports this id as not found and
    // mark_interrupted_tasks passes the directory by.
    for (const auto& p : {out, err, log}) NRV_TRY(create_empty_file(p));
    TaskRecord r;
    r.id = id;
    r.host_id = task.host_id;
    r.host = task.host;
    r.command = task.command;
    r.cwd = task.cwd;
    r.agent = task.agent;
    r.shell = task.shell;
    r.timeout_sec = task.timeout_sec;
    r.model = task.model;
    r.sandbox = task.sandbox;
    r.custom_command = task.custom_command;
    r.retry_of = task.retry_of;
    r.status = std::string(TASK_RUNNING);
    // The clock is read again, so this can be slightly later than the time inside the id.
    r.started_at = core::now_unix_millis();
    r.stdout_path = path_text(out);
    r.stderr_path = path_text(err);
    r.log_path = path_text(log);
    NRV_TRY(write_task_meta(*dir / "meta.json", r));
    return r;
}

std::expected<void, std::string> TaskStore::save_task(const TaskRecord& record) const {
    // The directory follows from the record's id; the paths stored in the record play no part in
    // where it is saved.
    auto dir = task_dir_path(tasks_dir_, record.id);
    if (!dir) return std::unexpected(dir.error());
    return write_task_meta(*dir / "meta.json", record);
}

std::expected<TaskRecord, std::string> TaskStore::load_task(std::string_view task_id) const {
    auto dir = task_dir_path(tasks_dir_, task_id);
    if (!dir) return std::unexpected(dir.error());
    fs::path meta = *dir / "meta.json";
    auto text = read_private_file(meta, FollowLinks::no);
    // Any read failure is reported as "not found", a permission error too; the text in parentheses
    // tells them apart.
    if (!text)
        return std::unexpected("Task not found: " + std::string(task_id) + " (" +
                               text.error().text + ")");
    auto record = parse_task_record(*text);
    if (!record)
        return std::unexpected("Task record " + path_text(meta) +
                               " is not readable: " + record.error());
    return record;
}

std::size_t mark_interrupted_tasks(const fs::path& tasks_dir) {
    std::size_t rewritten = 0;
    std::error_code ec;
    // When the directory cannot be opened, ec is set, the loop body never runs and the result is
    // 0.
    fs::directory_iterator it(tasks_dir, ec), end;
    // increment(ec) reports a failure through ec instead of throwing; the sweep then ends with the
    // count reached so far.
    for (; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        auto dir = task_dir_path(tasks_dir, name);
        if (!dir) continue;
        fs::path meta = *dir / "meta.json";
        auto text = read_private_file(meta, FollowLinks::no);
        if (!text) continue;
        auto record = parse_task_record(*text);
        // The status text alone decides, with no look at a live process. The sweep therefore has
        // to run before this bridge starts tasks of its own, or it would mark those as interrupted
        // too.
        if (!record || record->status != TASK_RUNNING) continue;
        record->status = std::string(TASK_INTERRUPTED);
        record->exit_code.reset();
        record->finished_at = core::now_unix_millis();
        if (!record->error) record->error = std::string(TASK_INTERRUPTED_ERROR);
        // A failed write is left out of the count and does not stop the sweep.
        if (write_task_meta(meta, *record)) ++rewritten;
    }
    return rewritten;
}

}  // namespace nrv::agent
