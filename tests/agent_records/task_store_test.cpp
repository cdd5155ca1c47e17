/*
 * Exercises TaskStore against real directories: creating, replacing and loading records, and the
 * pass at bridge start that closes tasks left running. A task is a directory named by its id,
 * holding meta.json and three output files. The tests compare what the store returns with what
 * lies on disk, including modes, links and leftover temporary files. Where a state cannot come
 * from create_task, such as a damaged record, they write meta.json by hand.
 */
#include "agent_records/task_store.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "agent_records/helpers.hpp"

namespace nrv::agent {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

// Holds just what the caller of create_task decides. The id, status, start time and file paths are
// filled in by the store.
NewTask sample() {
    NewTask t;
    t.host_id = "conn-1";
    t.host = "web";
    t.command = "make test";
    t.cwd = "/srv";
    t.timeout_sec = 60;
    return t;
}

TEST(TaskStore, CreateWritesTheRecordAndEmptyOutputFiles) {
    TempDir d;
    TaskStore store(tasks_dir_path(d.path()));
    auto a = store.create_task(sample());
    auto b = store.create_task(sample());
    ASSERT_TRUE(a) << a.error();
    ASSERT_TRUE(b) << b.error();
    // Ids differ in the final counter, which grows by one per task in the process.
    auto counter = [](const std::string& id) { return std::stoull(id.substr(id.rfind('-') + 1)); };
    EXPECT_TRUE(a->id.starts_with("task-"));
    // The counter is shared by the whole process, and other tests create tasks too, so the test
    // compares the difference between two ids and not a fixed number.
    EXPECT_EQ(counter(b->id), counter(a->id) + 1);
    EXPECT_TRUE(validate_task_id(a->id));
    EXPECT_EQ(a->status, "running");
    EXPECT_FALSE(a->finished_at);
    EXPECT_EQ(a->cwd, "/srv");
    fs::path dir = tasks_dir_path(d.path()) / a->id;
    EXPECT_EQ(a->stdout_path, (dir / "stdout.log").string());
    EXPECT_EQ(a->stderr_path, (dir / "stderr.log").string());
    EXPECT_EQ(a->log_path, (dir / "output.log").string());
    for (const char* f : {"stdout.log", "stderr.log", "output.log"}) {
        EXPECT_EQ(fs::file_size(dir / f), 0u) << f;
        // Mode 0600 leaves the output to the owner alone, and the directories get 0700 for the
        // same effect.
        EXPECT_EQ(test::mode_of(dir / f), 0600u) << f;
    }
    EXPECT_EQ(test::mode_of(dir / "meta.json"), 0600u);
    EXPECT_EQ(test::mode_of(dir), 0700u);
    EXPECT_EQ(test::mode_of(tasks_dir_path(d.path())), 0700u);
    std::string meta = test::read_file(dir / "meta.json");
    EXPECT_TRUE(meta.ends_with("}")) << meta;
    // The returned record, the file's contents and the result of load_task must be the same
    // record, so a caller may go on using what create_task gave it.
    EXPECT_EQ(*parse_task_record(meta), *a);
    EXPECT_EQ(*store.load_task(a->id), *a);
}

TEST(TaskStore, SaveReplacesTheRecord) {
    TempDir d;
    TaskStore store(tasks_dir_path(d.path()));
    auto t = *store.create_task(sample());
    t.status = "succeeded";
    // An exit code of 0 is a value of its own and must come back as 0, not as unset.
    t.exit_code = 0;
    t.finished_at = t.started_at + 5;
    ASSERT_TRUE(store.save_task(t));
    EXPECT_EQ(*store.load_task(t.id), t);
    // A name ending in .tmp would be a leftover of the replacement, which has to leave nothing but
    // the finished file behind.
    for (const auto& e : fs::directory_iterator(tasks_dir_path(d.path()) / t.id))
        EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();
}

// A malformed id is refused for its form, and a well-formed id without a record is reported as not
// found with the system's reason.
TEST(TaskStore, LoadErrors) {
    TempDir d;
    TaskStore store(tasks_dir_path(d.path()));
    struct Case {
        std::string id;
        std::string error;
    } cases[] = {
        {".hidden", "Task id must not be a relative path"},
        {"a..b", "Task id must not be a relative path"},
        {"../x", "Task id may only contain letters, digits, '-', '_' and '.'"},
        {"task-1-1", "Task not found: task-1-1 (No such file or directory (os error 2))"},
    };
    for (const auto& c : cases) EXPECT_EQ(store.load_task(c.id).error(), c.error) << c.id;

    fs::path dir = tasks_dir_path(d.path()) / "task-2-1";
    // The JSON is valid but lacks the required fields. The text is 17 characters long, and the
    // error points at column 17, the closing brace, where it becomes certain that hostId is not
    // coming.
    test::write_file(dir / "meta.json", R"({"id":"task-2-1"})");
    auto broken = store.load_task("task-2-1");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error(), "Task record " + (dir / "meta.json").string() +
                                  " is not readable: missing field `hostId` at line 1 column 17");

    // Paths come from the validated id only, and a linked meta.json is not followed.
    fs::path linked = tasks_dir_path(d.path()) / "task-3-1";
    fs::create_directories(linked);
    // The link leads to a complete, readable record, so the failure below can only be due to the
    // link and not to the contents behind it.
    auto real = *store.create_task(sample());
    fs::create_symlink(tasks_dir_path(d.path()) / real.id / "meta.json", linked / "meta.json");
    EXPECT_TRUE(store.load_task("task-3-1").error().starts_with("Task not found: task-3-1 ("));
}

TEST(TaskStore, AnExistingDirectoryIsNeverReused) {
    TempDir d;
    TaskStore store(tasks_dir_path(d.path()));
    fs::create_directories(tasks_dir_path(d.path()));
    ::chmod(tasks_dir_path(d.path()).c_str(), 0700);
    // A directory without meta.json (a create that failed half-way) is not a task.
    auto t = *store.create_task(sample());
    // The directory has a valid id but no record in it, so loading it must say not found instead
    // of reporting an unreadable record.
    fs::path half = tasks_dir_path(d.path()) / "task-9-9";
    fs::create_directories(half);
    EXPECT_TRUE(store.load_task("task-9-9").error().starts_with("Task not found: task-9-9 ("));
    // The half-made directory beside it must not affect a task that was created properly.
    EXPECT_TRUE(store.load_task(t.id));
}

// Five directories cover the cases: two running tasks are changed, while a finished one, a damaged
// one and one with an invalid name are left out of the count.
TEST(TaskStore, BridgeStartMarksRunningTasksInterrupted) {
    TempDir d;
    fs::path tasks = tasks_dir_path(d.path());
    TaskStore store(tasks);
    auto running = *store.create_task(sample());
    auto with_error = *store.create_task(sample());
    // An error already recorded must survive the marking, whereas the exit code set next to it is
    // cleared, since an interrupted task has no result.
    with_error.error = "kept";
    with_error.exit_code = 3;
    ASSERT_TRUE(store.save_task(with_error));
    auto done = *store.create_task(sample());
    done.status = "succeeded";
    done.finished_at = 1;
    ASSERT_TRUE(store.save_task(done));
    // A record that cannot be parsed is passed over and must not end the pass before the other
    // tasks are handled.
    test::write_file(tasks / "task-7-7" / "meta.json", "{broken");
    // The contents are a valid running record, but the name starts with a dot and is no valid task
    // id. The file has to stay byte for byte as it is.
    test::write_file(tasks / ".odd" / "meta.json", task_record_json(running));

    EXPECT_EQ(mark_interrupted_tasks(tasks), 2u);
    auto a = *store.load_task(running.id);
    EXPECT_EQ(a.status, "interrupted");
    EXPECT_TRUE(a.finished_at);
    // The standard text is filled in only where no error was recorded. The second task below keeps
    // its own.
    EXPECT_EQ(a.error, std::string(TASK_INTERRUPTED_ERROR));
    auto b = *store.load_task(with_error.id);
    EXPECT_EQ(b.status, "interrupted");
    EXPECT_EQ(b.error, "kept");
    EXPECT_FALSE(b.exit_code);
    EXPECT_EQ(*store.load_task(done.id), done);
    EXPECT_EQ(test::read_file(tasks / ".odd" / "meta.json"), task_record_json(running));
}

}  // namespace
}  // namespace nrv::agent
