/*
 * Wires the SSH registry into the application state and supplies the two coroutines that act on it
 * later. attach_sessions must run first, since the other two find state->ssh null until then:
 * restoring does nothing, while closing answers with an error. Both coroutines share ownership of
 * the state, so it outlives their suspensions.
 */
#include "app/sessions.hpp"

#include "forward/start.hpp"
#include "remotefs/context.hpp"
#include "ssh/session.hpp"
#include "terminal/ssh_connection.hpp"

namespace nrv::app {

void attach_sessions(AppState& state, core::Runtime& runtime) {
    // Has to come first: each call below dereferences state.ssh.
    state.ssh = std::make_shared<ssh::SshRegistry>(runtime.executor(), runtime.blocking(),
                                                   ssh::store_services());
    state.terminal_connections = terminal::ssh_connection_finder(*state.ssh);
    terminal::hook_terminal_teardown(*state.ssh, state.remote_terminals);
    remotefs::hook_remotefs_teardown(*state.ssh, state.remote_uploads, state.download_parts);
    forward::attach_forwards(*state.ssh, state.store,
                             forward::Forwards{state.forwards, state.forward_errors});
}

asio::awaitable<void> restore_session(std::shared_ptr<AppState> state, std::string id) {
    if (!state->ssh) co_return;
    auto restoring = ssh::restore_one_session(*state->ssh, state->store, std::move(id));
    co_await std::move(restoring);
}

store::CloseConnection session_closer(std::shared_ptr<AppState> state) {
    // The captured state lives in this function object, not in the coroutine frame, so the object
    // must outlive the awaitable it returns.
    return [state](std::string id) -> asio::awaitable<std::expected<void, std::string>> {
        if (!state->ssh) co_return std::unexpected(std::string(ssh::SSH_CONNECTION_NOT_FOUND));
        auto closing = ssh::close_ssh_connection(*state->ssh, state->store, id);
        co_return co_await std::move(closing);
    };
}

}  // namespace nrv::app
