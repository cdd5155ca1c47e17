/*
 * Drives the exit clean-up with run events and checks which steps run, how often and in what
 * order. Most tests replace the four steps with functions that write a word to a log; the last one
 * uses the default steps on real upload files. The loop's exit or the main window's destruction
 * starts the work, and a second trigger adds nothing.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/exit_cleanup.hpp"
#include "core/encoding.hpp"
#include "fixtures/sshd.hpp"
#include "localfs/uploads.hpp"

namespace nrv::app {
namespace {

// The steps hold the log by reference, so it must outlive the clean-up object. The uploads step
// logs first and then throws, which lets a test see both that it ran and that the station step
// still followed.
ExitSteps recording_steps(std::vector<std::string>& log) {
    ExitSteps steps;
    steps.stop_bridge_host = [&log] { log.push_back("bridge"); };
    steps.close_local_terminals = [&log](AppState&) { log.push_back("terminals"); };
    steps.abandon_local_uploads = [&log](AppState&) {
        log.push_back("uploads");
        throw std::runtime_error("a failing step does not stop the others");
    };
    steps.interrupt_transfer_station = [&log](AppState&) { log.push_back("station"); };
    return steps;
}

TEST(ExitCleanup, BothTriggersOfOneShutdownDoTheWorkOnceInOrder) {
    std::vector<std::string> log;
    ExitCleanup cleanup(std::make_shared<AppState>(), recording_steps(log));
    cleanup.on_run_event(RunEvent::exit_requested);
    cleanup.on_run_event(RunEvent::window_destroyed, "other");
    // Neither a mere exit request nor the end of a window not called main starts the work.
    EXPECT_TRUE(log.empty());

    cleanup.on_run_event(RunEvent::window_destroyed, "main");
    cleanup.on_run_event(RunEvent::loop_exit);
    EXPECT_EQ(log, (std::vector<std::string>{"bridge", "terminals", "uploads", "station"}));
}

TEST(ExitCleanup, TheLoopsExitAloneStartsIt) {
    std::vector<std::string> log;
    ExitCleanup cleanup(std::make_shared<AppState>(), recording_steps(log));
    cleanup.on_run_event(RunEvent::loop_exit);
    EXPECT_EQ(log.size(), 4u);
}

TEST(ExitCleanup, WithoutStateOnlyTheBridgeStops) {
    std::vector<std::string> log;
    // The other three steps take an AppState reference, so a null state leaves them nothing to
    // work on.
    ExitCleanup cleanup(nullptr, recording_steps(log));
    cleanup.on_run_event(RunEvent::loop_exit);
    EXPECT_EQ(log, std::vector<std::string>{"bridge"});
}

// The program's own steps, not stand-ins: an upload still open at exit is abandoned and its
// part file deleted.
TEST(ExitCleanup, TheRealStepsAbandonOpenLocalUploadsAndDeleteTheirPartFiles) {
    nrv::testing::TempDir dir;
    auto state = std::make_shared<AppState>();
    auto& uploads = *state->local_uploads;
    std::vector<std::string> ids;
    for (const char* name : {"a.bin", "b.bin"}) {
        // Eight bytes are announced and four written, so both uploads are still unfinished when
        // the exit comes.
        auto id = localfs::begin_local_upload(uploads, (dir.path() / name).string(), 8, false);
        ASSERT_TRUE(id) << id.error();
        ASSERT_TRUE(localfs::write_local_upload_chunk(uploads, *id, core::base64_encode("half")));
        ids.push_back(*id);
    }
    ASSERT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              2);

    ExitCleanup cleanup(state, default_exit_steps());
    cleanup.on_run_event(RunEvent::loop_exit);

    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    EXPECT_TRUE(uploads.uploads.empty());
    // The sessions are gone too: a late chunk under an old id is refused.
    for (const auto& id : ids)
        EXPECT_EQ(
            localfs::write_local_upload_chunk(uploads, id, core::base64_encode("rest")).error(),
            "ENOENT: Local upload session not found");
}

}  // namespace
}  // namespace nrv::app
