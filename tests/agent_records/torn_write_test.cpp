// Writers killed in the middle of a write, and writers racing each other, never leave a torn or
// partial record: a reader sees the old file or a new one, whole.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "agent_records/approval_files.hpp"
#include "agent_records/helpers.hpp"
#include "agent_records/task_store.hpp"

namespace nrv::agent {
namespace {

using test::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Forks a child that runs `write(n)` for n = 0, 1, 2, ... until it is killed.
pid_t spawn_writer(const std::function<void(std::uint64_t)>& write) {
    pid_t pid = ::fork();
    if (pid == 0) {
        for (std::uint64_t n = 0;; ++n) write(n);
    }
    return pid;
}

void kill_and_reap(pid_t pid) {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

TaskRecord big_record(std::uint64_t n, char fill) {
    TaskRecord r;
    r.id = "task-1-1";
    r.host_id = "conn-1";
    r.host = "web";
    // Large enough that one write takes several system calls' worth of page cache.
    r.command = std::string(200000, fill);
    r.status = "running";
    r.started_at = n;
    r.stdout_path = r.stderr_path = r.log_path = "x";
    return r;
}

// Reads `path` for a while as the writers run; every read must be a whole record.
template <class Check>
void read_while_writing(const fs::path& path, Check check) {
    auto until = std::chrono::steady_clock::now() + 1500ms;
    int reads = 0;
    while (std::chrono::steady_clock::now() < until) {
        std::ifstream in(path, std::ios::binary);
        if (!in) continue;  // before the first rename
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_TRUE(check(text)) << "torn read after " << reads << " reads: " << text.size()
                                 << " bytes";
        ++reads;
    }
    EXPECT_GT(reads, 10);
}

TEST(TornWrites, TaskRecordWritersKilledMidWayOrRacing) {
    TempDir d;
    fs::path meta = d.path() / "meta.json";
    auto whole = [](const std::string& text) {
        auto r = parse_task_record(text);
        if (!r) return false;
        // One writer's record, not a mix of two.
        return r->command.find_first_not_of(r->command[0]) == std::string::npos;
    };
    pid_t a =
        spawn_writer([&](std::uint64_t n) { (void)write_task_meta(meta, big_record(n, 'a')); });
    pid_t b =
        spawn_writer([&](std::uint64_t n) { (void)write_task_meta(meta, big_record(n, 'b')); });
    read_while_writing(meta, whole);
    kill_and_reap(a);
    kill_and_reap(b);
    EXPECT_TRUE(whole(test::read_file(meta)));
}

TEST(TornWrites, DecisionWritersKilledMidWayOrRacing) {
    TempDir d;
    fs::path target = approval_decision_path(d.path(), "apr-1");
    auto write = [&](char fill) {
        return [&, fill](std::uint64_t n) {
            Decision dec{true, std::string(4096, fill), "w", n};
            (void)publish_approval_file(target, "apr-1", approval_decision_json(dec));
        };
    };
    auto whole = [](const std::string& text) {
        auto dec = parse_decision(text);
        return dec && dec->reason && dec->reason->size() == 4096 &&
               dec->reason->find_first_not_of((*dec->reason)[0]) == std::string::npos;
    };
    pid_t a = spawn_writer(write('a'));
    pid_t b = spawn_writer(write('b'));
    read_while_writing(target, whole);
    kill_and_reap(a);
    kill_and_reap(b);
    EXPECT_TRUE(whole(test::read_file(target)));
}

}  // namespace
}  // namespace nrv::agent
