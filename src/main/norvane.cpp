// norvane: the desktop program. Set-up (data directory, configuration store, application
// state, session restore) runs first; then the window shell runs its event loop with the
// dispatcher as the handler of every command, and the exit clean-up on its run events.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "app/exit_cleanup.hpp"
#include "app/identity.hpp"
#include "app/sessions.hpp"
#include "app/startup.hpp"
#include "core/async.hpp"
#include "core/memory.hpp"
#include "ipc/dispatcher.hpp"
#include "shell/shell.hpp"

namespace {

[[noreturn]] void fail_to_build(const std::string& error) {
    std::fprintf(stderr, "failed to build Norvane: %s\n", error.c_str());
    std::fflush(stderr);
    std::_Exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace nrv;
    core::bound_retained_memory();
    std::signal(SIGPIPE, SIG_IGN);

    bool automation = false;
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == "--automation") automation = true;

    auto data_dir = app::resolve_data_dir();
    if (!data_dir) fail_to_build(data_dir.error());

    shell::settle_shared_types();
    core::Runtime runtime;
    auto setup = app::setup_app(*data_dir, runtime, app::SetupOptions{app::restore_session});
    if (!setup) fail_to_build(setup.error());

    auto context = std::make_shared<ipc::Context>();
    context->state = setup->state;
    context->runtime = &runtime;
    context->data_dir = setup->data_dir;
    ipc::Dispatcher dispatcher(context);
    app::ExitCleanup cleanup(setup->state, app::default_exit_steps());

    shell::ShellConfig config;
    config.title = std::string(app::PRODUCT_NAME);
    config.identifier = std::string(app::APP_IDENTIFIER);
    config.version = std::string(app::APP_VERSION);
    config.automation = automation;

    int rc = shell::run(
        config,
        [&](shell::Invocation&& invocation) { return dispatcher.invoke(std::move(invocation)); },
        [&](shell::Host& host) -> std::expected<void, std::string> {
            context->host = &host;
            return {};
        },
        [&](shell::RunEvent event) {
            if (event == shell::RunEvent::main_window_destroyed) {
                cleanup.on_run_event(app::RunEvent::window_destroyed, shell::MAIN_WINDOW_LABEL);
            } else {
                cleanup.on_run_event(app::RunEvent::loop_exit);
                context->host = nullptr;
            }
        });

    // Sessions, forwards and remote terminals are meant to end with the process, not to be torn
    // down one by one: stop the runtime's threads and leave without running destructors of
    // objects those tasks may still hold.
    runtime.stop();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(rc);
}
