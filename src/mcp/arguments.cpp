#include "mcp/arguments.hpp"

#include <array>

#include "agent_records/display_text.hpp"
#include "core/unicode.hpp"

namespace nrv::mcp {

namespace {

using core::json::Kind;
using core::json::Value;

std::string quoted(std::string_view name) {
    return "`" + std::string(name) + "`";
}

// An optional text that must be one of `choices`: absent, blank or null gives nothing.
template <std::size_t N>
std::expected<std::optional<std::string>, std::string> choice_arg(
    const Arguments& args, std::string_view name, const std::array<std::string_view, N>& choices,
    std::string_view listed) {
    const Value* v = args.find(name);
    if (!v || v->kind == Kind::null) return std::nullopt;
    if (v->kind != Kind::string) return std::unexpected(quoted(name) + " must be a string");
    if (core::is_blank(v->text)) return std::nullopt;
    for (std::string_view c : choices)
        if (v->text == c) return v->text;
    return std::unexpected(quoted(name) + " must be " + std::string(listed) + ", got `" + v->text +
                           "`");
}

}  // namespace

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
    if (core::is_blank(v->text)) return std::nullopt;
    return v->text;
}

std::expected<std::optional<std::uint64_t>, std::string> optional_u64_arg(const Arguments& args,
                                                                          std::string_view name) {
    const Value* v = args.find(name);
    if (!v || v->kind == Kind::null) return std::nullopt;
    if (v->kind == Kind::number && v->is_integer()) {
        if (auto n = core::json::to_u64(*v)) return *n;
    }
    return std::unexpected(quoted(name) + " must be a non-negative integer");
}

std::expected<std::string, std::string> agent_kind_arg(const Arguments& args) {
    auto text = required_string_arg(args, "agent");
    if (!text) return text;
    for (std::string_view kind : {"pi", "codex", "custom"})
        if (*text == kind) return text;
    return std::unexpected("`agent` must be pi, codex or custom, got `" + *text + "`");
}

std::expected<std::optional<std::string>, std::string> sandbox_arg(const Arguments& args) {
    static constexpr std::array<std::string_view, 2> choices = {"read-only", "workspace-write"};
    return choice_arg(args, "sandbox", choices, "read-only or workspace-write");
}

std::expected<std::optional<std::string>, std::string> shell_arg(const Arguments& args) {
    static constexpr std::array<std::string_view, 3> choices = {"posix", "cmd", "powershell"};
    return choice_arg(args, "shell", choices, "posix, cmd or powershell");
}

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
