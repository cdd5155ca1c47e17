#pragma once
// Remote terminals over the session layer: connections found in the sessions registry, PTY
// channels on the connection's own transport.
#include "ssh/session.hpp"
#include "terminal/remote_io.hpp"
#include "terminal/remote_terminal.hpp"

namespace nrv::terminal {

// Looks connection ids up in the sessions registry.
FindRemoteConnection ssh_connection_finder(ssh::SshRegistry& registry);

// Makes the registry's connection teardown close that connection's remote terminals.
void hook_terminal_teardown(ssh::SshRegistry& registry, RemoteTerminalsPtr terminals);

// One found connection (its handle is what makes two lookups the same connection).
RemoteConnectionPtr ssh_remote_connection(ssh::SshHandle handle);

}  // namespace nrv::terminal
