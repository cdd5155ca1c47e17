#pragma once
// tools/call: the call's name and arguments checked, the tools that change a remote host refused
// without --allow-exec (before their arguments are looked at), the tool's handler run, and one
// answer written.
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "mcp/rpc.hpp"
#include "mcp/tools.hpp"

namespace nrv::mcp {

// Writes exactly one answer for the request: a tool result, or a JSON-RPC error -32602 for a
// malformed call. The error is a failed write's text. `params` is null when absent.
std::expected<void, std::string> handle_tools_call(Stream& out, const nlohmann::json& id,
                                                   const core::json::Value& params, Stream& err,
                                                   const ServerContext& ctx);

}  // namespace nrv::mcp
