/*
 * Carries an agent request from raw parameters to a finished remote run. The parameters are
 * checked into an AgentRun, and the later steps take their settings from that value. The command
 * is built twice: with a placeholder path for the policy check and the approval, and with the real
 * path once the prompt is uploaded. Policy, approval, session, prechecks, upload and run follow in
 * that order, so the session is opened and the prompt leaves this machine only after approval. The
 * text helpers turn host names, prompts and remote output into something a person can read without
 * being misled by hidden characters.
 */
#include "agent_bridge/agent_run.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "agent_bridge/bridge_methods.hpp"
#include "agent_bridge/remote_prompt.hpp"
#include "agent_records/display_text.hpp"
#include "core/take.hpp"
#include "core/time.hpp"
#include "core/unicode.hpp"
#include "ssh/exec.hpp"

namespace nrv::agent {

namespace {

// Process-wide and atomic, so runs that overlap still draw different numbers for their prompt
// files.
std::atomic<std::uint64_t> g_prompt_counter{0};

// Changes A to Z only, whatever the locale; the bytes of other UTF-8 characters pass through
// untouched.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Integer division, so it is exact for limits that are multiples of 1024: 4096 gives "4" and 8192
// gives "8".
std::string kib(std::size_t bytes) {
    return std::to_string(bytes / 1024);
}

// Absent or blank: absent; else trimmed, within 4 KiB and without NUL.
std::expected<std::optional<std::string>, std::string> optional_text_param(
    const std::optional<std::string>& value, std::string_view name) {
    if (!value) return std::optional<std::string>();
    auto t = core::trim_unicode_white_space(*value);
    if (t.empty()) return std::optional<std::string>();
    if (t.find('\0') != std::string_view::npos)
        return std::unexpected(std::string(name) + " must not contain a NUL byte");
    // Measured in bytes after trimming, so blanks around the value do not count towards the limit.
    if (t.size() > AGENT_TEXT_PARAM_MAX_BYTES)
        return std::unexpected(std::string(name) + " is " + std::to_string(t.size()) +
                               " bytes, which is more than the " + kib(AGENT_TEXT_PARAM_MAX_BYTES) +
                               " KiB limit; shorten it");
    return std::optional<std::string>(std::string(t));
}

// Absent and blank both select workspace-write. The two words are matched in lower case exactly,
// unlike the agent name, which is lowered first.
std::expected<std::string, std::string> parse_sandbox(const std::optional<std::string>& value) {
    if (!value) return std::string("workspace-write");
    auto t = core::trim_unicode_white_space(*value);
    if (t.empty()) return std::string("workspace-write");
    if (t == "read-only" || t == "workspace-write") return std::string(t);
    return std::unexpected("sandbox must be `read-only` or `workspace-write`, got `" +
                           std::string(t) + "`");
}

// The preview's and the single line's rule for one character: hidden characters (controls,
// direction and zero-width characters) as visible escapes.
void append_shown(std::string& out, std::string_view piece, std::optional<char32_t> cp) {
    if (cp && is_hidden_character(*cp))
        out += visible_text(piece);
    else
        out.append(piece);
}

// Cuts between characters, so a multi-byte character is never split. The limit counts characters
// of the prompt, not of the result, which can be longer because of escapes.
std::string prompt_preview(std::string_view prompt) {
    std::string out;
    std::size_t count = 0;
    std::size_t pos = 0;
    while (pos < prompt.size() && count < AGENT_PROMPT_PREVIEW_CHARS) {
        std::size_t begin = pos;
        auto cp = core::next_code_point(prompt, pos);
        std::string_view piece = prompt.substr(begin, pos - begin);
        // Tabs and line breaks give the preview its layout, so they bypass the escaping meant for
        // other control characters.
        if (cp && (*cp == '\t' || *cp == '\n'))
            out.append(piece);
        else
            append_shown(out, piece, cp);
        ++count;
    }
    // Added only when text is left over: a prompt of exactly 400 characters is shown without the
    // mark.
    if (pos < prompt.size()) out += "\u2026";
    return out;
}

std::string exec_failure_code_message(std::string_view agent, const ssh::ExecOutput& out) {
    return "agent_not_installed: the `" + std::string(agent) +
           "` CLI is not available on the remote host (precheck `command -v " + std::string(agent) +
           "` exited with " + ssh::describe_exit_status(out.code) +
           "). Install it there or use agent=custom";
}

}  // namespace

std::string_view agent_kind_name(AgentKind kind) {
    switch (kind) {
        case AgentKind::codex:
            return "codex";
        case AgentKind::custom:
            return "custom";
        // Leaves the switch for the shared return below, which also covers a value outside the
        // three enumerators.
        case AgentKind::pi:
            break;
    }
    return "pi";
}

// Returns at the first failed check, so a caller gets a complete AgentRun or one message. The
// rules that tie the custom command and the shell to the agent come after those values have been
// read.
std::expected<AgentRun, std::string> validate_agent_run(const AgentRunParams& p) {
    AgentRun run;
    std::string agent = ascii_lower(core::trim_unicode_white_space(p.agent));
    if (agent == "pi")
        run.agent = AgentKind::pi;
    else if (agent == "codex")
        run.agent = AgentKind::codex;
    else if (agent == "custom")
        run.agent = AgentKind::custom;
    else
        return std::unexpected("agent must be `pi`, `codex` or `custom`, got `" + agent + "`");

    // Blankness is only tested here; the prompt is stored untrimmed, so its leading and trailing
    // white space is kept.
    if (core::is_blank(p.prompt)) return std::unexpected(std::string("prompt must not be empty"));
    if (p.prompt.size() > PROMPT_MAX_BYTES)
        return std::unexpected("prompt is " + std::to_string(p.prompt.size()) +
                               " bytes, which is more than the " + kib(PROMPT_MAX_BYTES) +
                               " KiB agent limit; shorten it");
    if (p.prompt.find('\0') != std::string::npos)
        return std::unexpected(std::string("prompt must not contain a NUL byte"));
    std::size_t escaped = json_escaped_length(p.prompt);
    if (escaped > PROMPT_MAX_ESCAPED_BYTES)
        return std::unexpected(
            "prompt is " + std::to_string(escaped) +
            " bytes after JSON escaping, which is more than the " + kib(PROMPT_MAX_ESCAPED_BYTES) +
            " KiB agent limit; shorten it or remove characters a JSON string has to escape");
    run.prompt = p.prompt;

    auto cwd = optional_text_param(p.cwd, "cwd");
    if (!cwd) return std::unexpected(cwd.error());
    run.cwd = std::move(*cwd);
    auto model = optional_text_param(p.model, "model");
    if (!model) return std::unexpected(model.error());
    run.model = std::move(*model);
    // front() is allowed because optional_text_param never returns an empty string. A leading dash
    // could make the agent's CLI take the value for an option.
    if (run.model && run.model->front() == '-')
        return std::unexpected(std::string("model must not start with `-`"));

    auto sandbox = parse_sandbox(p.sandbox);
    if (!sandbox) return std::unexpected(sandbox.error());
    run.sandbox = std::move(*sandbox);
    auto shell = parse_shell_kind(p.shell);
    if (!shell) return std::unexpected(shell.error());
    run.shell = *shell;

    // A view into the parameters, copied only at the end; an empty view stands for absent and
    // blank alike.
    std::string_view custom =
        p.custom_command ? core::trim_unicode_white_space(*p.custom_command) : std::string_view();
    // A custom command given with another agent is refused rather than ignored, so the caller does
    // not believe it was run.
    if (run.agent != AgentKind::custom) {
        if (!custom.empty())
            return std::unexpected("customCommand is only valid for agent=custom; agent=" + agent +
                                   " runs its own command");
        if (run.shell != ShellKind::posix)
            return std::unexpected(
                "agent=" + agent +
                " supports only --shell posix: its command template uses POSIX input redirection "
                "or command substitution; use agent=custom for cmd/powershell remotes");
    } else {
        if (custom.empty())
            return std::unexpected(
                std::string("agent=custom requires customCommand: the remote command to run"));
        if (custom.find('\0') != std::string_view::npos)
            return std::unexpected(std::string("customCommand must not contain a NUL byte"));
        if (custom.size() > AGENT_CUSTOM_COMMAND_MAX_BYTES)
            return std::unexpected("customCommand is " + std::to_string(custom.size()) +
                                   " bytes, which is more than the " +
                                   kib(AGENT_CUSTOM_COMMAND_MAX_BYTES) + " KiB limit; shorten it");
        run.custom_command = std::string(custom);
    }
    // A trial build whose text is thrown away: a working directory that cannot be wrapped for this
    // shell fails here, before anyone is asked to approve and before anything is uploaded.
    NRV_TRY(wrap_command_with_cwd(run.cwd, PROMPT_PLACEHOLDER, run.shell));
    run.timeout_sec = p.timeout_sec;
    return run;
}

// For pi and codex the result leaves out the working directory, which agent_run_command adds; the
// custom wrapper is given it directly. The same code serves the placeholder and the real path, so
// the approved text and the executed one have the same shape.
std::expected<std::string, std::string> agent_command_line(const AgentRun& run,
                                                           std::string_view prompt_path) {
    std::string q = quote_posix(prompt_path);
    switch (run.agent) {
        case AgentKind::pi: {
            std::string cmd = "pi -p";
            if (run.model) cmd += " --model " + quote_posix(*run.model);
            // The double quotes keep the prompt in one argument however many blanks it holds, and
            // `--` ends the options, so a prompt that begins with a dash is still read as a
            // prompt.
            return cmd + " -- \"$(cat " + q + ")\"";
        }
        case AgentKind::codex: {
            // The sandbox can go in unquoted because parse_sandbox lets just two fixed words
            // through; the model is free text and has to be quoted.
            std::string cmd = "codex exec --sandbox " + run.sandbox + " --skip-git-repo-check";
            if (run.model) cmd += " -m " + quote_posix(*run.model);
            // Here the prompt arrives on standard input, so it never becomes an argument.
            return cmd + " < " + q;
        }
        case AgentKind::custom:
            break;
    }
    return prompt_file_wrapper(run.custom_command.value_or(""), run.cwd, run.shell, prompt_path,
                               false);
}

std::expected<std::string, std::string> agent_run_command(const AgentRun& run,
                                                          std::string_view prompt_path) {
    // The wrapper takes the directory itself here, with its last argument true instead of false,
    // and wrap_command_with_cwd is not applied on top. A custom command without a directory takes
    // the general path below.
    if (run.agent == AgentKind::custom && run.cwd)
        return prompt_file_wrapper(run.custom_command.value_or(""), run.cwd, run.shell, prompt_path,
                                   true);
    auto cmd = agent_command_line(run, prompt_path);
    if (!cmd) return cmd;
    return wrap_command_with_cwd(run.cwd, *cmd, run.shell);
}

// White space is remembered in `separator` and written only when another character follows.
// Leading and trailing runs therefore vanish: "  a \n b " becomes "a b".
std::string single_line_text(std::string_view text) {
    std::string out;
    bool separator = false;
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t begin = pos;
        auto cp = core::next_code_point(text, pos);
        if (cp && (core::is_unicode_white_space(*cp) || *cp == '\t' || *cp == '\n')) {
            separator = true;
            continue;
        }
        if (separator && !out.empty()) out.push_back(' ');
        separator = false;
        append_shown(out, text.substr(begin, pos - begin), cp);
    }
    return out;
}

// Host, directory and model are forced onto one line each, so a line break inside one of them
// cannot produce what looks like another field. The prompt keeps its lines, and its byte count is
// that of the whole text even when the preview is cut.
std::string agent_approval_display(const AgentRun& run, std::string_view host_name) {
    std::string out = "Remote agent `" + std::string(agent_kind_name(run.agent)) + "`";
    std::string host = single_line_text(host_name);
    if (!host.empty()) out += " on " + host;
    out += "\nprompt (" + std::to_string(run.prompt.size()) + " bytes):\n" +
           prompt_preview(run.prompt);
    if (run.cwd) out += "\ncwd: " + single_line_text(*run.cwd);
    if (run.model) out += "\nmodel: " + single_line_text(*run.model);
    // Shown for codex alone, because the other agents' commands do not use the value.
    if (run.agent == AgentKind::codex) out += "\nsandbox: " + run.sandbox;
    return out;
}

// Works in two passes: the first cuts to 300 characters and blanks control characters, the second
// collapses white space. "failed\r\n  no login" first becomes "failed    no login" and then
// "failed no login".
std::string exec_diagnostics(std::string_view out, std::string_view err) {
    std::string_view source = core::trim_unicode_white_space(err);
    if (source.empty()) source = core::trim_unicode_white_space(out);
    std::string cleaned;
    std::size_t count = 0;
    // Counts characters of the source, before blanks are collapsed, so the final text is often
    // shorter than the limit.
    for (std::size_t pos = 0; pos < source.size() && count < AGENT_DIAGNOSTIC_CHARS; ++count) {
        std::size_t begin = pos;
        auto cp = core::next_code_point(source, pos);
        if (cp && ((*cp < 0x20 && *cp != '\t') || (*cp >= 0x7F && *cp <= 0x9F)))
            cleaned.push_back(' ');
        else
            cleaned.append(source.substr(begin, pos - begin));
    }
    std::string joined;
    bool separator = false;
    for (std::size_t pos = 0; pos < cleaned.size();) {
        std::size_t begin = pos;
        auto cp = core::next_code_point(cleaned, pos);
        if (cp && core::is_unicode_white_space(*cp)) {
            separator = true;
            continue;
        }
        if (separator && !joined.empty()) joined.push_back(' ');
        separator = false;
        joined.append(cleaned.substr(begin, pos - begin));
    }
    // Also reached when the output held nothing but control characters, which the first pass
    // turned into blanks.
    if (joined.empty()) return "no diagnostic output";
    return joined;
}

// Runs within one millisecond differ in the count, and processes on one machine differ in the
// process id. fetch_add returns the old value, so the added 1 makes the first name end in 1.
std::string next_prompt_file_name() {
    std::uint64_t n = g_prompt_counter.fetch_add(1) + 1;
    return "prompt-" + std::to_string(core::now_unix_millis()) + "-" + std::to_string(::getpid()) +
           "-" + std::to_string(n) + ".md";
}

// Every path returns false, success included; the outcome reaches the client through the scope,
// not through this value.
asio::awaitable<bool> run_agent_run(const RequestScope& scope) {
    auto params = read_params<AgentRunParams>(scope, read_agent_run_params);
    if (!params) co_return false;
    auto validated = validate_agent_run(*params);
    if (!validated) {
        scope.error("validation", validated.error());
        co_return false;
    }
    // Refers into `validated`, which stays in the coroutine frame until the end, so it holds
    // across the awaits below.
    const AgentRun& run = *validated;
    std::string_view agent_name = agent_kind_name(run.agent);
    auto host = resolve_host(scope, core::trim_unicode_white_space(params->host));
    if (!host) co_return false;
    // The real path is unknown until the upload, which has to wait for approval, so the
    // placeholder stands in for it.
    auto display_command = agent_command_line(run, PROMPT_PLACEHOLDER);
    if (!display_command) {
        scope.error("validation", display_command.error());
        co_return false;
    }
    // Collects host, agent, prompt, command and directory before the first check, so the audit
    // lines derived from it later describe the same request.
    AuditEntry entry = audit_set_host(audit_request_entry(scope.method(), scope.id()), host->id);
    entry = audit_prompt_digest(with_audit_agent(std::move(entry), agent_name), run.prompt);
    entry = with_audit_cwd(audit_command_digest(std::move(entry), *display_command), run.cwd);
    if (!check_exec_policy(scope, entry, *host, *display_command)) co_return false;
    HeldRequest held = held_request(*host);
    held.command = *display_command;
    held.cwd = run.cwd;
    held.display = agent_approval_display(run, host->name);
    auto approval = co_await ask_approval(scope, entry, std::move(held));
    // A refusal and a client that has gone away both stop here, before a session exists.
    if (approval != ApprovalOutcome::proceed) co_return false;

    const BridgeServices& services = scope.context.services;
    auto session = co_await open_host_session(services, host->id);
    if (!session) {
        fail_with_completion(scope, entry, session.error());
        co_return false;
    }
    const std::string& sid = *session;
    ssh::SshRegistry& reg = *services.ssh;
    // A completion line with the reason, then the error with its code.
    auto end_with = [&](const std::string& reason, const std::string& code,
                        const std::string& message) {
        scope.audit(with_audit_reason(audit_completion_entry(entry), reason));
        scope.error(code, message);
    };
    // A failed precheck uses one word for both the audit reason and the error code; the upload
    // failure further down needs two different ones.
    auto precheck_failed = [&](const std::string& code, const std::string& message) {
        end_with(code, code, message);
    };
    // A custom command has no known program to look for, so it skips the prechecks. `command -v`
    // needs a POSIX shell, which validation has already required for the other agents.
    if (run.agent != AgentKind::custom) {
        std::string probe = "command -v " + quote_posix(agent_name);
        auto found = co_await ssh::exec_remote_command(reg, sid, probe, PRECHECK_TIMEOUT_MS,
                                                       PRECHECK_OUTPUT_BYTES);
        if (!found) {
            std::string text = "The remote agent precheck (`command -v " + std::string(agent_name) +
                               "`) could not run: " + found.error();
            precheck_failed(error_code_for(found.error()), text);
            co_return false;
        }
        // An exit without a code counts as failure too, and testing for it first keeps the
        // dereference valid. The branch above is for a probe that could not run at all, which says
        // nothing about the agent being installed.
        if (!found->code || *found->code != 0) {
            precheck_failed("agent_not_installed", exec_failure_code_message(agent_name, *found));
            co_return false;
        }
        // An installed codex may still lack a login. Asking before the upload means a failure here
        // leaves no prompt file to clean up.
        if (run.agent == AgentKind::codex) {
            auto login = co_await ssh::exec_remote_command(
                reg, sid, "codex login status", PRECHECK_TIMEOUT_MS, PRECHECK_OUTPUT_BYTES);
            if (!login) {
                precheck_failed(
                    error_code_for(login.error()),
                    "The remote `codex login status` precheck could not run: " + login.error());
                co_return false;
            }
            if (!login->code || *login->code != 0) {
                precheck_failed("agent_not_logged_in",
                                "agent_not_logged_in: `codex login status` exited with " +
                                    ssh::describe_exit_status(login->code) +
                                    " on the remote host (" +
                                    exec_diagnostics(login->stdout_text, login->stderr_text) +
                                    "). Run `codex login` there first");
                co_return false;
            }
        }
    }

    auto uploaded = co_await upload_agent_prompt(reg, sid, run.prompt);
    if (!uploaded) {
        end_with("prompt_upload_failed", "internal", uploaded.error());
        co_return false;
    }
    // From here a prompt file exists on the host, and both returns below deal with it: the failed
    // build waits for the removal, the normal end starts it in the background.
    const std::string prompt_path = *uploaded;
    auto full = agent_run_command(run, prompt_path);
    if (!full) {
        co_await remove_remote_prompt(reg, sid, prompt_path);
        end_with("prompt_command_failed", "validation", full.error());
        co_return false;
    }
    // Taken again from the command with its real path and directory, so the allowed line written
    // next describes what will run, not the placeholder version.
    entry = audit_command_digest(std::move(entry), *full);
    scope.audit(mark_audit_allowed(entry, "allowed"));

    PreparedTask task;
    task.record.host_id = host->id;
    // Keeps the host as the caller wrote it, trimmed; host_id above holds what it resolved to.
    task.record.host = std::string(core::trim_unicode_white_space(params->host));
    task.record.command = *full;
    task.record.cwd = run.cwd;
    task.record.agent = std::string(agent_name);
    task.record.shell = std::string(shell_kind_name(run.shell));
    task.record.timeout_sec = run.timeout_sec;
    task.record.model = run.model;
    task.record.sandbox = run.sandbox;
    task.record.custom_command = run.custom_command;
    task.session_id = sid;
    task.command_to_run = *full;
    // The record keeps the requested timeout, possibly absent, while this is the limit the run is
    // held to.
    task.time_limit = effective_time_limit(run.timeout_sec);
    task.request_entry = entry;
    co_await run_remote_command(scope, std::move(task));
    // Must follow the awaited run, because the agent's command reads the prompt from that file. It
    // is not waited for, so a slow removal does not hold up the end of the request.
    spawn_prompt_cleanup(services.ssh, sid, prompt_path);
    co_return false;
}

}  // namespace nrv::agent
