#pragma once
// The session layer in the application state: the registry of live SSH connections (sessions,
// tunnels, the lifecycle lock, the forward restores), the calls its teardown makes into the
// terminals, the terminals' lookup of a live connection, the start-up restore of one saved
// connection and the close that a connection's deletion asks for.
#include <memory>
#include <string>

#include <asio.hpp>

#include "app/app_state.hpp"
#include "core/async.hpp"
#include "store/connection_commands.hpp"

namespace nrv::app {

// Creates state.ssh on the runtime and connects it to the other registries of the state.
void attach_sessions(AppState& state, core::Runtime& runtime);

// SetupOptions::restore_one for the program: the saved connection with its stored secrets,
// connected as the connect commands do; a connection that cannot be loaded is skipped, and the
// outcome is not reported.
asio::awaitable<void> restore_session(std::shared_ptr<AppState> state, std::string id);

// connection_delete's close of the connection's live session.
store::CloseConnection session_closer(std::shared_ptr<AppState> state);

}  // namespace nrv::app
