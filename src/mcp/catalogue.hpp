#pragma once
// The nine tools nrv_mcp offers, with the descriptions the agent reads, the JSON Schema of their
// arguments and their behaviour hints. The list is the same with or without --allow-exec.
#include <string_view>

#include <nlohmann/json.hpp>

namespace nrv::mcp {

// A new array of the nine tool entries, in their fixed order; the same JSON every time.
nlohmann::json build_tool_catalogue();

// True for the six tools that need --allow-exec (every tool that is not read-only).
bool changes_remote_host(std::string_view tool);

}  // namespace nrv::mcp
