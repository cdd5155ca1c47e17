#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/exit_cleanup.hpp"

namespace nrv::app {
namespace {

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
    ExitCleanup cleanup(nullptr, recording_steps(log));
    cleanup.on_run_event(RunEvent::loop_exit);
    EXPECT_EQ(log, std::vector<std::string>{"bridge"});
}

}  // namespace
}  // namespace nrv::app
