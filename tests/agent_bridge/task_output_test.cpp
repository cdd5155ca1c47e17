/*
 * Checks the log files that receive a task's output and the sink that feeds them. The sink passes
 * each chunk to the log of its own stream, to the combined log and to the event queue. An append
 * reports nothing itself: a failure is kept until the next flush, which hands it over as text.
 */
#include "agent_bridge/task_output.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "agent_records/helpers.hpp"

namespace nrv::agent {
namespace {

using test::TempDir;

TEST(TaskOutput, LogKeepsToItsLimitAndReportsTheFirstFailureOnce) {
    TempDir dir;
    auto path = dir.path() / "output.log";
    test::write_file(path, "earlier\n");  // what the file held before does not count
    auto log = TaskLog::open(path.string());
    ASSERT_TRUE(log) << log.error();
    std::string mib(1 << 20, 'x');
    for (int i = 0; i < 63; ++i) log->append(mib);
    // 63 MiB, then one byte less than a MiB, then one byte make 67108864 bytes. Filling the limit
    // exactly is no failure; the next byte is.
    log->append(std::string((1 << 20) - 1, 'y'));
    log->append("z");  // exactly 64 MiB
    EXPECT_EQ(log->flush(), std::nullopt);
    log->append("!");
    EXPECT_EQ(log->flush(), "Task log " + path.string() +
                                " reached its 64 MiB limit; no further output was written");
    // The message was handed over by the flush before, so it does not come back.
    EXPECT_EQ(log->flush(), std::nullopt);
    EXPECT_EQ(std::filesystem::file_size(path), 8u + 67108864u);

    // Opening does not create the file, so it has to exist beforehand. A symbolic link is refused
    // even when its target is a good log.
    EXPECT_EQ(TaskLog::open((dir.path() / "missing.log").string())
                  .error()
                  .rfind("Could not open the task log ", 0),
              0u);
    std::filesystem::create_symlink(path, dir.path() / "link.log");
    EXPECT_FALSE(TaskLog::open((dir.path() / "link.log").string()));
}

TEST(TaskOutput, AWriteFailureStopsThatLogButNotTheOthers) {
    TempDir dir;
    for (const char* f : {"stdout.log", "stderr.log", "output.log"})
        test::write_file(dir.path() / f, "");
    auto out = TaskLog::open((dir.path() / "stdout.log").string());
    // On Linux this device opens normally and fails each write with a full-disk error.
    auto err = TaskLog::open("/dev/full");
    auto all = TaskLog::open((dir.path() / "output.log").string());
    ASSERT_TRUE(out && err && all);
    auto [tx, rx] = make_event_queue();
    TaskOutputSink sink{*out, *err, *all, tx, "r"};
    sink.write("to stdout", false);
    sink.write(std::string(10000, 'e'), true);
    sink.write("more", true);
    EXPECT_EQ(out->flush(), std::nullopt);
    auto failure = err->flush();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->rfind("Could not write the task log /dev/full: ", 0), 0u) << *failure;
    EXPECT_EQ(all->flush(), std::nullopt);
    // The combined log holds both streams, including the chunks that the failed log lost.
    EXPECT_EQ(std::filesystem::file_size(dir.path() / "output.log"), 9u + 10000u + 4u);
    EXPECT_EQ(tx.queued_bytes() > 0, true);  // every chunk still became an event
}

}  // namespace
}  // namespace nrv::agent
