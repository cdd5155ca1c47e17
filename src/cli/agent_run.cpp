// `agent run`: a coding agent dispatched as a persistent task on a saved host.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "agent_records/display_text.hpp"
#include "cli/commands.hpp"
#include "cli/session.hpp"
#include "cli/texts.hpp"
#include "core/fs.hpp"
#include "core/unicode.hpp"

namespace nrv::cli {

namespace {

// Absent or blank means workspace-write. The match is on trimmed text and is case-sensitive: "
// read-only " passes, but "Read-Only" is refused and quoted back.
std::expected<std::string, std::string> parse_sandbox_option(
    const std::optional<std::string>& value) {
    std::string t = value ? std::string(core::trim_unicode_white_space(*value)) : std::string();
    if (t.empty() || t == "workspace-write") return std::string("workspace-write");
    if (t == "read-only") return t;
    return std::unexpected("--sandbox must be read-only or workspace-write, got `" + t + "`");
}

// Reads at most limit + 1 bytes, so a huge file is never read whole.
std::expected<std::string, int> read_bounded(const std::string& path, std::size_t limit) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    std::string out;
    char buf[8192];
    // The one byte past the limit lets the caller tell a file that fits exactly from one that is
    // too large. With a limit of 49152 and full reads, six rounds of 8192 reach 49152, and a
    // seventh asks for min(8192, 1) = 1 byte: end of file leaves 49152, another byte gives 49153
    // and ends the loop.
    while (out.size() <= limit) {
        std::size_t want = std::min(sizeof buf, limit + 1 - out.size());
        ssize_t n = ::read(fd, buf, want);
        // A signal arrived before any data was read, so nothing is lost by asking again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first because close may overwrite errno.
            int err = errno;
            ::close(fd);
            return std::unexpected(err);
        }
        // Zero can only mean end of file here, since the loop condition keeps want at 1 or more.
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

}  // namespace

// Checks run from cheap to specific: size, encoding, blankness, then the length after JSON
// escaping. The last is separate because escaping grows the text: a quote takes two bytes, so a
// file within the size limit can still be refused. Errors name the option and path, so the caller
// can pass them on unchanged.
std::expected<std::string, std::string> read_prompt_file(const std::string& path) {
    const std::string named = "--prompt-file `" + path + "`";
    auto bytes = read_bounded(path, agent::PROMPT_MAX_BYTES);
    if (!bytes)
        return std::unexpected("could not read " + named + ": " +
                               core::os_error_text(bytes.error()));
    // The size here is at most one over the limit, not the file's real size, which is why the
    // message gives only the limit.
    if (bytes->size() > agent::PROMPT_MAX_BYTES)
        return std::unexpected(named +
                               " is larger than 49152 bytes; an agent prompt accepts at "
                               "most 49152 bytes (48 KiB)");
    if (!core::is_valid_utf8(*bytes))
        return std::unexpected(named + " is not valid UTF-8; save the prompt as UTF-8 text");
    if (core::is_blank(*bytes))
        return std::unexpected(named + " is empty; an agent task needs a prompt");
    // The bridge's request line is bounded, and the prompt travels escaped inside it.
    if (auto escaped = agent::json_escaped_length(*bytes);
        escaped > agent::PROMPT_MAX_ESCAPED_BYTES)
        return std::unexpected(named + " needs " + std::to_string(escaped) +
                               " bytes once JSON-escaped; an agent prompt accepts at most " +
                               std::to_string(agent::PROMPT_MAX_ESCAPED_BYTES) +
                               " bytes (remove quotes, backslashes or control characters)");
    // The move hands the text over without copying it; the file's bytes are returned untrimmed.
    return std::move(*bytes);
}

// Checks the options first, then reads the prompt file, and only then builds the request, so a
// usage mistake is reported before the file is opened or the task requested. The first failure
// ends the command with its text.
Outcome cmd_agent_run(Args args, Stream& out, Stream& err) {
    // Tested before the empty check and the subcommand name, so a help request is answered without
    // "run" being present.
    if (help_requested(args)) return status_after(write_text(out, agent_help_text()), 0);
    if (args.empty())
        return std::unexpected(std::string(
            "usage: nrv agent run --host <id|name> --agent pi|codex|custom --prompt-file <file>"));
    if (args[0] != "run")
        return std::unexpected("unknown command `agent " + args[0] + "`; expected `agent run`");
    // The first argument is the word "run" and is dropped. Names in the first list take a value;
    // json is a plain flag.
    auto parsed = parse_options(args.subspan(1),
                                {"host", "agent", "prompt-file", "cwd", "model", "sandbox", "shell",
                                 "timeout", "custom-command"},
                                {"json"});
    if (!parsed) return std::unexpected(parsed.error());
    if (!parsed->positionals.empty())
        return std::unexpected(std::string(
            "unexpected positional arguments; pass the prompt through --prompt-file <path>"));
    auto host = required_option(*parsed, "host");
    if (!host) return std::unexpected(host.error());
    auto agent_raw = required_option(*parsed, "agent");
    if (!agent_raw) return std::unexpected(agent_raw.error());
    // The trimmed name is used from here on, in the comparisons and in the request, so " codex "
    // is sent as "codex".
    std::string agent(core::trim_unicode_white_space(*agent_raw));
    if (agent != "pi" && agent != "codex" && agent != "custom")
        return std::unexpected("--agent must be pi, codex or custom, got `" + agent + "`");
    auto prompt_path = required_option(*parsed, "prompt-file");
    if (!prompt_path) return std::unexpected(prompt_path.error());
    auto sandbox = parse_sandbox_option(option_value(*parsed, "sandbox"));
    if (!sandbox) return std::unexpected(sandbox.error());
    auto shell = parse_shell_option(option_value(*parsed, "shell"));
    if (!shell) return std::unexpected(shell.error());
    auto timeout = timeout_param(*parsed);
    if (!timeout) return std::unexpected(timeout.error());
    auto model = optional_option(*parsed, "model");
    auto custom = optional_option(*parsed, "custom-command");
    // The agent and the custom command must agree both ways: pi or codex with a command is refused
    // here, and custom without one just below.
    if (agent != "custom" && custom)
        return std::unexpected(std::string(
            "--custom-command is only valid with --agent custom; pi and codex run their own "
            "command on the remote host"));
    if (agent == "custom" && !custom)
        return std::unexpected(std::string(
            "--agent custom requires --custom-command <cmd>: the remote host runs the command "
            "you name"));
    auto prompt = read_prompt_file(*prompt_path);
    if (!prompt) return std::unexpected(prompt.error());

    // The sandbox is sent even when the option was left out, as workspace-write. The prompt is
    // moved into the request and must not be used afterwards.
    auto request = start_request("agent.run", {{"agent", agent},
                                               {"customCommand", or_null(custom)},
                                               {"cwd", or_null(option_value(*parsed, "cwd"))},
                                               {"host", *host},
                                               {"model", or_null(model)},
                                               {"prompt", std::move(*prompt)},
                                               {"sandbox", *sandbox},
                                               {"shell", or_null(*shell)},
                                               {"timeoutSec", *timeout}});
    if (!request) return std::unexpected(request.error());
    // From here the command's outcome is whatever following the task returns.
    return follow_task(*request, out, err, has_flag(*parsed, "json"));
}

}  // namespace nrv::cli
