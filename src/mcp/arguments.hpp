#pragma once
// The readers of a tool call's arguments. Each returns the value or the text that follows
// "Invalid params: " in the call's JSON-RPC error. Texts are handed on untrimmed; an optional
// argument is absent when its member is missing or null, and a text argument also when it is
// blank.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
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
// One of `choices` exactly (the schema's enum of the argument).
std::expected<std::string, std::string> required_choice_arg(
    const Arguments& args, std::string_view name, std::span<const std::string_view> choices);
std::expected<std::optional<std::string>, std::string> optional_choice_arg(
    const Arguments& args, std::string_view name, std::span<const std::string_view> choices);

// The prompt's two bounds: 49152 bytes as UTF-8 and 49152 once escaped for a JSON string.
std::expected<void, std::string> check_prompt_size(std::string_view prompt);

// A custom agent needs its command; pi and codex refuse one.
std::expected<void, std::string> check_custom_command(std::string_view agent,
                                                      const std::optional<std::string>& command);

}  // namespace nrv::mcp
