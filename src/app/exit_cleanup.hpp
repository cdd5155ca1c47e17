#pragma once
// Clean-up at the end of the window program: stop the bridge hosted in this process, close the
// local terminals, abandon the local uploads, interrupt the transfer station's unfinished jobs
// and save its index. Remote terminals, sessions, forwards and tunnels end with the process.
//
// Two events start it, the destruction of the window "main" and the end of the event loop, and
// both come in one shutdown; the work is done on the first and the second finds it done.
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "app/app_state.hpp"

namespace nrv::app {

enum class RunEvent {
    loop_exit,         // the event loop ended
    window_destroyed,  // a window was destroyed (its label says which)
    exit_requested,    // an exit was asked for; ignored
};

// The steps in their fixed order. Each belongs to the subsystem that owns what it drains and
// stays empty until that subsystem provides it; a step never reports an error.
struct ExitSteps {
    std::function<void()> stop_bridge_host;
    std::function<void(AppState&)> close_local_terminals;
    std::function<void(AppState&)> abandon_local_uploads;
    std::function<void(AppState&)> interrupt_transfer_station;
};

// The steps of the subsystems built into this program.
ExitSteps default_exit_steps();

class ExitCleanup {
public:
    // `state` may be null (set-up did not finish): only the bridge step runs then.
    ExitCleanup(std::shared_ptr<AppState> state, ExitSteps steps);

    // Runs the clean-up for the loop's exit and for the destruction of "main"; any other event
    // is ignored. Window thread.
    void on_run_event(RunEvent event, std::string_view window_label = {});

private:
    void run();

    std::shared_ptr<AppState> state_;
    ExitSteps steps_;
    std::once_flag once_;
};

}  // namespace nrv::app
