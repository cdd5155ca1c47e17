/*
 * Reads MCP tool arguments by name and turns each into a typed value or an error text that names
 * the argument. The optional readers answer on two levels: the outer result carries an error, the
 * inner optional says whether a value was given. The choice readers build on the string readers
 * and add a test against the allowed words. The last two functions check values that have already
 * been read.
 */
#include "mcp/arguments.hpp"

#include "agent_records/display_text.hpp"
#include "core/unicode.hpp"
#include "mcp/texts.hpp"

namespace nrv::mcp {

namespace {

using core::json::Kind;
using core::json::Value;

std::string quoted(std::string_view name) {
    return "`" + std::string(name) + "`";
}

// "`name` must be a, b or c, got `text`"
std::string not_a_choice(std::string_view name, std::span<const std::string_view> choices,
                         const std::string& text) {
    return quoted(name) + " must be " + listed(choices, " or ") + ", got `" + text + "`";
}

// Compares exactly, so "Codex" does not match "codex", and an empty list matches nothing.
bool is_choice(std::span<const std::string_view> choices, const std::string& text) {
    for (std::string_view c : choices)
        if (text == c) return true;
    return false;
}

}  // namespace

// An absent argument, null and a value of another kind share one message; blank text has its own.
// Accepted text is returned as given, with any surrounding spaces.
std::expected<std::string, std::string> required_string_arg(const Arguments& args,
                                                            std::string_view name) {
    const Value* v = args.find(name);
    if (!v || v->kind != Kind::string)
        return std::unexpected("missing required string argument " + quoted(name));
    if (core::is_blank(v->text)) return std::unexpected(quoted(name) + " must not be empty");
    return v->text;
}

std::expected<std::optional<std::string>, std::string> optional_string_arg(const Arguments& args,
                                                                           std::string_view name) {
    const Value* v = args.find(name);
    if (!v || v->kind == Kind::null) return std::nullopt;
    if (v->kind != Kind::string) return std::unexpected(quoted(name) + " must be a string");
    // Blank text counts as not given, where required_string_arg refuses it.
    if (core::is_blank(v->text)) return std::nullopt;
    return v->text;
}

std::expected<std::optional<std::uint64_t>, std::string> optional_u64_arg(const Arguments& args,
                                                                          std::string_view name) {
    const Value* v = args.find(name);
    if (!v || v->kind == Kind::null) return std::nullopt;
    // A number such as 1.5, or one that to_u64 cannot convert, falls through to the same error as
    // a wrong kind. Zero is a value, not an absence.
    if (v->kind == Kind::number && v->is_integer()) {
        if (auto n = core::json::to_u64(*v)) return *n;
    }
    return std::unexpected(quoted(name) + " must be a non-negative integer");
}

std::expected<std::string, std::string> required_choice_arg(
    const Arguments& args, std::string_view name, std::span<const std::string_view> choices) {
    auto text = required_string_arg(args, name);
    // The choice is tested only when the text was read; otherwise the string reader's error is
    // returned unchanged.
    if (text && !is_choice(choices, *text))
        return std::unexpected(not_a_choice(name, choices, *text));
    return text;
}

// Absent, blank or null gives nothing.
std::expected<std::optional<std::string>, std::string> optional_choice_arg(
    const Arguments& args, std::string_view name, std::span<const std::string_view> choices) {
    auto text = optional_string_arg(args, name);
    // The order matters: the first test rules out an error, the second an absent value, and only
    // then is the text itself reached.
    if (text && *text && !is_choice(choices, **text))
        return std::unexpected(not_a_choice(name, choices, **text));
    return text;
}

// Applies two separate limits, both inclusive, because escaping lengthens text: 100 double quotes
// are 100 bytes raw but take 200 once escaped in JSON.
std::expected<void, std::string> check_prompt_size(std::string_view prompt) {
    if (prompt.size() > agent::PROMPT_MAX_BYTES)
        return std::unexpected("`prompt` is " + std::to_string(prompt.size()) +
                               " bytes; an agent prompt accepts at most " +
                               std::to_string(agent::PROMPT_MAX_BYTES) + " bytes (48 KiB)");
    std::size_t escaped = agent::json_escaped_length(prompt);
    if (escaped > agent::PROMPT_MAX_ESCAPED_BYTES)
        return std::unexpected("`prompt` needs " + std::to_string(escaped) +
                               " bytes once JSON-escaped; an agent prompt accepts at most " +
                               std::to_string(agent::PROMPT_MAX_ESCAPED_BYTES) +
                               " bytes (remove quotes, backslashes or control characters)");
    return {};
}

// The command must be present exactly when the agent is custom. Presence is all that counts here,
// so a blank command read through optional_string_arg arrives as missing, and an unknown agent
// name without a command passes.
std::expected<void, std::string> check_custom_command(std::string_view agent,
                                                      const std::optional<std::string>& command) {
    if (agent == "custom" && !command)
        return std::unexpected(std::string("`customCommand` is required when `agent` is custom"));
    if (agent != "custom" && command)
        return std::unexpected(std::string(
            "`customCommand` is only valid when `agent` is custom; pi and codex run their own "
            "command"));
    return {};
}

}  // namespace nrv::mcp
