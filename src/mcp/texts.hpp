#pragma once
// The fixed texts of nrv_mcp that are not part of the tool catalogue.
#include <span>
#include <string>
#include <string_view>

namespace nrv::mcp {

// The name the server gives itself to its client and in every line it writes.
inline constexpr std::string_view SERVER_NAME = "nrv-mcp";
inline constexpr std::string_view SERVER_VERSION = NRV_VERSION;
// The one protocol version the server speaks; a client's request is not negotiated.
inline constexpr std::string_view PROTOCOL_VERSION = "2025-06-18";

// The help text, ending with a line feed, also appended to an unknown option's error. Its lists
// of the tools that change a remote host and of the read-only ones come from the tool table.
const std::string& usage_text();

// The initialize answer's instructions for the agent: one paragraph, its tool lists likewise
// from the table.
const std::string& instructions_text();

// "a, b and c": the items joined by ", ", the last two by `last` (" and ", " or ", ", ").
std::string listed(std::span<const std::string_view> items, std::string_view last);

}  // namespace nrv::mcp
