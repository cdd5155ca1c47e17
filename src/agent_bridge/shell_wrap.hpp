#pragma once
// The texts sent to a remote shell: the shell kinds, quoting for each, the change of directory
// put in front of a command, the prompt-file wrapper of a custom agent command and the remote
// prompt paths. Every quoted piece stays one literal word for its shell, so a working directory
// or a prompt path can never change which command runs.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace nrv::agent {

enum class ShellKind { posix, cmd, powershell };

inline constexpr std::string_view PROMPT_PLACEHOLDER = "__NRV_AGENT_PROMPT__";
inline constexpr std::string_view PROMPT_FILE_VARIABLE = "NRV_AGENT_PROMPT_FILE";

std::string_view shell_kind_name(ShellKind kind);
// Absent or blank: posix; otherwise exactly "posix", "cmd" or "powershell" once trimmed.
std::expected<ShellKind, std::string> parse_shell_kind(const std::optional<std::string>& value);

// 'text' with each ' written as '\''.
std::string quote_posix(std::string_view text);
// 'text' with each single quotation mark doubled: the ASCII one and U+2018 to U+201B, which
// PowerShell also takes as quotation marks.
std::string quote_powershell(std::string_view text);
// "text", refused when it holds ", %, CR or LF.
std::expected<std::string, std::string> quote_cmd_cwd(std::string_view text);

// The command with a change to `cwd` in front of it (none when absent or blank).
std::expected<std::string, std::string> wrap_command_with_cwd(const std::optional<std::string>& cwd,
                                                              std::string_view command,
                                                              ShellKind shell);

// A drive path reported with a leading slash ("/D:/x") without it; otherwise trimmed.
std::string windows_remote_path(std::string_view path);

// The custom command with the prompt file's path in NRV_AGENT_PROMPT_FILE, in `cwd` when one is
// given and `with_cwd` is set.
std::expected<std::string, std::string> prompt_file_wrapper(std::string_view custom_command,
                                                            const std::optional<std::string>& cwd,
                                                            ShellKind shell,
                                                            std::string_view prompt_path,
                                                            bool with_cwd);

std::expected<std::string, std::string> join_remote_path(std::string_view base,
                                                         std::string_view name);
// <home>/.nrv-agent/<name>
std::expected<std::string, std::string> agent_prompt_path(std::string_view home,
                                                          std::string_view name);

}  // namespace nrv::agent
