#pragma once
// The request dispatcher: one accepted request of a connection carried to its end.
#include <asio.hpp>

#include "agent_bridge/bridge_server.hpp"

namespace nrv::agent {

// Loads the policy afresh, applies the read-only rule, picks the method by its exact name and
// runs it; every answer is an event of the request. True when the connection must close (the
// client went away during a wait, or a net.open hold ended).
asio::awaitable<bool> dispatch_request(Request request, BridgeContext& context,
                                       BridgeConnection& connection);

}  // namespace nrv::agent
