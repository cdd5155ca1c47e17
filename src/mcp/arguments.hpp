#pragma once
// The readers of a tool call's arguments. Each returns the value or the text that follows
// "Invalid params: " in the call's JSON-RPC error. Texts are handed on untrimmed; an optional
// argument is absent when its member is missing or null, and a text argument also when it is
// blank.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace nrv::mcp {

using Arguments = core::json::Value;  // a JSON object

std::expected<std::string, std::string> required_string_arg(const Arguments& args,
                                                            std::string_view name);
std::expected<std::optional<std::string>, std::string> optional_string_arg(const Arguments& args,
                                                                           std::string_view name);
std::expected<std::optional<std::uint64_t>, std::string> optional_u64_arg(const Arguments& args,
                                                                          std::string_view name);
// "pi", "codex" or "custom", exactly.
std::expected<std::string, std::string> agent_kind_arg(const Arguments& args);
// "read-only" or "workspace-write".
std::expected<std::optional<std::string>, std::string> sandbox_arg(const Arguments& args);
// "posix", "cmd" or "powershell".
std::expected<std::optional<std::string>, std::string> shell_arg(const Arguments& args);

// The prompt's two bounds: 49152 bytes as UTF-8 and 49152 once escaped for a JSON string.
std::expected<void, std::string> check_prompt_size(std::string_view prompt);

// A custom agent needs its command; pi and codex refuse one.
std::expected<void, std::string> check_custom_command(std::string_view agent,
                                                      const std::optional<std::string>& command);

}  // namespace nrv::mcp
