#pragma once
// The fixed texts of nrv_mcp that are not part of the tool catalogue.
#include <string_view>

namespace nrv::mcp {

// The name the server gives itself to its client and in every line it writes.
inline constexpr std::string_view SERVER_NAME = "nrv-mcp";
inline constexpr std::string_view SERVER_VERSION = NRV_VERSION;
// The one protocol version the server speaks; a client's request is not negotiated.
inline constexpr std::string_view PROTOCOL_VERSION = "2025-06-18";

// The help text (88 lines, ending with a line feed), also appended to an unknown option's error.
extern const std::string_view USAGE_TEXT;

// The initialize answer's instructions for the agent: one paragraph.
extern const std::string_view INSTRUCTIONS_TEXT;

}  // namespace nrv::mcp
