#include "app/exit_cleanup.hpp"

#include <exception>

#include "agent_service/agent_host.hpp"
#include "localfs/uploads.hpp"
#include "transfer/opening.hpp"

namespace nrv::app {

ExitSteps default_exit_steps() {
    ExitSteps steps;
    // Only a bridge served in this process; a daemon keeps serving after the window.
    steps.stop_bridge_host = [] { agent::stop_bridge_host(); };
    steps.close_local_terminals = [](AppState& s) {
        terminal::close_all_local_at_exit(*s.local_terminals);
    };
    steps.abandon_local_uploads = [](AppState& s) {
        localfs::abandon_local_uploads(*s.local_uploads);
    };
    steps.interrupt_transfer_station = [](AppState& s) {
        std::lock_guard lk(s.transfer->mu);
        if (s.transfer->station) transfer::interrupt_at_exit(*s.transfer->station);
    };
    return steps;
}

ExitCleanup::ExitCleanup(std::shared_ptr<AppState> state, ExitSteps steps)
    : state_(std::move(state)), steps_(std::move(steps)) {}

void ExitCleanup::on_run_event(RunEvent event, std::string_view window_label) {
    bool starts = event == RunEvent::loop_exit ||
                  (event == RunEvent::window_destroyed && window_label == "main");
    if (!starts) return;
    std::call_once(once_, [this] { run(); });
}

namespace {
// A step that throws must not stop the ones after it, nor the shell's own shutdown.
template <class F, class... A>
void run_step(const F& step, A&... args) {
    if (!step) return;
    try {
        step(args...);
    } catch (...) {
    }
}
}  // namespace

void ExitCleanup::run() {
    run_step(steps_.stop_bridge_host);
    if (!state_) return;
    run_step(steps_.close_local_terminals, *state_);
    run_step(steps_.abandon_local_uploads, *state_);
    run_step(steps_.interrupt_transfer_station, *state_);
}

}  // namespace nrv::app
