#pragma once
// Coding-agent runs (agent.run): the validated run, the agent's command line over an uploaded
// prompt file, the text a person sees for approval, and the run itself. The prompt never
// appears on a command line: it is uploaded 0600 into ~/.nrv-agent and read from there by the
// agent's command, and the file is removed after the run.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "agent_bridge/shell_wrap.hpp"
#include "agent_records/bridge_records.hpp"

namespace nrv::agent {

enum class AgentKind { pi, codex, custom };

struct AgentRun {
    AgentKind agent = AgentKind::pi;
    std::string prompt;                         // exactly as sent
    std::optional<std::string> cwd;             // trimmed, absent when blank
    std::optional<std::string> model;           // trimmed, absent when blank
    std::optional<std::string> custom_command;  // trimmed, custom only
    std::string sandbox = "workspace-write";
    ShellKind shell = ShellKind::posix;
    std::optional<std::uint64_t> timeout_sec;
};

inline constexpr std::size_t AGENT_TEXT_PARAM_MAX_BYTES = 4096;
inline constexpr std::size_t AGENT_CUSTOM_COMMAND_MAX_BYTES = 8192;
inline constexpr std::size_t AGENT_PROMPT_PREVIEW_CHARS = 400;
inline constexpr std::size_t AGENT_DIAGNOSTIC_CHARS = 300;

std::string_view agent_kind_name(AgentKind kind);

// The checks in their order; the first failure is the validation message.
std::expected<AgentRun, std::string> validate_agent_run(const AgentRunParams& params);

// The agent's command for a prompt at `prompt_path` (the placeholder for the approval copy).
std::expected<std::string, std::string> agent_command_line(const AgentRun& run,
                                                           std::string_view prompt_path);
// That command in the run's working directory.
std::expected<std::string, std::string> agent_run_command(const AgentRun& run,
                                                          std::string_view prompt_path);

// What a person sees: agent, host, the prompt's size and first 400 characters, cwd, model, and
// for codex the sandbox. Characters that hide or reorder text are shown as visible escapes.
std::string agent_approval_display(const AgentRun& run, std::string_view host_name);
// One line: white space and line breaks collapsed into single blanks, trimmed; hidden
// characters shown as visible escapes.
std::string single_line_text(std::string_view text);
// A short one-line excerpt of a precheck's output (stderr first), "no diagnostic output" when
// there is none.
std::string exec_diagnostics(std::string_view out, std::string_view err);

// "prompt-<ms>-<pid>-<n>.md", n counting from 1 in this process.
std::string next_prompt_file_name();

}  // namespace nrv::agent
