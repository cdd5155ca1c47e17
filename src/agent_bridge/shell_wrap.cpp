/*
 * Builds the command lines that run a user's command in a chosen directory or with the prompt
 * file's path in its environment. Each shell has its own quoting: posix and PowerShell escape
 * quotes, while cmd refuses the characters it cannot carry. The user's command goes in unquoted,
 * as shell text, and only directories and paths are quoted. The remote path helpers at the end
 * join with forward slashes, and the cmd form turns these into backslashes when it needs them.
 */
#include "agent_bridge/shell_wrap.hpp"

#include "core/unicode.hpp"

namespace nrv::agent {

namespace {

// The search goes on after the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty, because an empty match is found at every step and the
// loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size())
        text.replace(pos, from.size(), to);
    return text;
}

// Inside cmd's double quotes a quote ends the string, a percent sign still starts a variable, and
// a line break ends the command.
bool has_cmd_special(std::string_view text) {
    return text.find_first_of("\"%\r\n") != std::string_view::npos;
}

// A directory of white space alone counts as none, so the callers have one case for "stay where
// the shell starts".
std::optional<std::string> trimmed_cwd(const std::optional<std::string>& cwd) {
    if (!cwd) return std::nullopt;
    auto t = core::trim_unicode_white_space(*cwd);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

}  // namespace

// posix is also the answer for a value outside the enumeration, as the switch has no default.
std::string_view shell_kind_name(ShellKind kind) {
    switch (kind) {
        case ShellKind::cmd:
            return "cmd";
        case ShellKind::powershell:
            return "powershell";
        case ShellKind::posix:
            break;
    }
    return "posix";
}

// A missing or blank value means posix. Names match in lower case only: " cmd " is accepted after
// trimming, "CMD" is an error.
std::expected<ShellKind, std::string> parse_shell_kind(const std::optional<std::string>& value) {
    if (!value) return ShellKind::posix;
    auto t = core::trim_unicode_white_space(*value);
    if (t.empty() || t == "posix") return ShellKind::posix;
    if (t == "cmd") return ShellKind::cmd;
    if (t == "powershell") return ShellKind::powershell;
    return std::unexpected("--shell must be posix, cmd or powershell, got `" + std::string(t) +
                           "`");
}

// Nothing can be escaped inside posix single quotes, so a quote closes the string, adds an escaped
// quote and opens it again: it's becomes 'it'\''s'. Empty text gives '', which is still one
// argument.
std::string quote_posix(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out.push_back(c);
    }
    out.push_back('\'');
    return out;
}

// PowerShell also accepts the curly quotes U+2018 to U+201B as single quotes, so these are doubled
// like the plain one. The text is walked by code point to find them, and bytes that do not decode
// are copied through unchanged.
std::string quote_powershell(std::string_view text) {
    std::string out = "'";
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t begin = pos;
        auto cp = core::next_code_point(text, pos);
        std::string_view piece = text.substr(begin, pos - begin);
        out.append(piece);
        if (cp && (*cp == U'\'' || (*cp >= 0x2018 && *cp <= 0x201B))) out.append(piece);
    }
    out.push_back('\'');
    return out;
}

std::expected<std::string, std::string> quote_cmd_cwd(std::string_view text) {
    if (has_cmd_special(text))
        return std::unexpected(
            std::string("--cwd must not contain `\"`, `%` or newlines for --shell cmd"));
    return "\"" + std::string(text) + "\"";
}

std::expected<std::string, std::string> wrap_command_with_cwd(const std::optional<std::string>& cwd,
                                                              std::string_view command,
                                                              ShellKind shell) {
    auto c = trimmed_cwd(cwd);
    // Without a directory the command is passed on exactly as it came.
    if (!c) return std::string(command);
    switch (shell) {
        case ShellKind::posix:
            return "cd " + quote_posix(*c) + " && " + std::string(command);
        case ShellKind::cmd: {
            auto q = quote_cmd_cwd(*c);
            if (!q) return std::unexpected(q.error());
            // /d makes cmd change the drive too; a plain cd to D:\work from C: would leave the
            // shell on C:.
            return "cd /d " + *q + " && " + std::string(command);
        }
        case ShellKind::powershell:
            // Stop: without it a missing directory is only reported and the command would run
            // wherever the shell started, unlike the posix and cmd forms.
            return "Set-Location -LiteralPath " + quote_powershell(*c) + " -ErrorAction Stop; " +
                   std::string(command);
    }
    return std::string(command);
}

// SFTP servers on Windows report paths such as /C:/Users/a, which Windows programs do not take;
// this gives C:/Users/a. A path such as /home/a stays as it is, and the length test keeps the
// index reads within the text.
std::string windows_remote_path(std::string_view path) {
    auto t = core::trim_unicode_white_space(path);
    auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (t.size() >= 3 && t[0] == '/' && is_letter(t[1]) && t[2] == ':') t.remove_prefix(1);
    return std::string(t);
}

// The variable must be set in the same command line as the user's command, since each remote
// command may get a fresh shell. `with_cwd` false leaves the directory out even if one is given.
std::expected<std::string, std::string> prompt_file_wrapper(std::string_view custom_command,
                                                            const std::optional<std::string>& cwd,
                                                            ShellKind shell,
                                                            std::string_view prompt_path,
                                                            bool with_cwd) {
    std::optional<std::string> c = with_cwd ? trimmed_cwd(cwd) : std::nullopt;
    std::string command(custom_command);
    switch (shell) {
        case ShellKind::posix: {
            std::string e = "export NRV_AGENT_PROMPT_FILE=" + quote_posix(prompt_path) + ";";
            if (!c) return e + " " + command;
            // The braces tie the whole command to the cd, so for "a; b" neither part runs when the
            // directory is missing. The line feed before the closing brace ends the last command,
            // even one that finishes with a comment.
            return e + " cd " + quote_posix(*c) + " && { " + command + "\n}";
        }
        case ShellKind::powershell: {
            std::string e = "$env:NRV_AGENT_PROMPT_FILE = " +
                            quote_powershell(windows_remote_path(prompt_path));
            if (!c) return e + "; " + command;
            return "Set-Location -LiteralPath " + quote_powershell(*c) + " -ErrorAction Stop; " +
                   e + "; " + command;
        }
        case ShellKind::cmd: {
            std::string w = replace_all(windows_remote_path(prompt_path), "/", "\\");
            // cmd expands %NAME% when it reads the line, before the set in that same line has run,
            // so the reference would come out with an old value or none. The real path is
            // therefore written straight into the command; for the placeholder the command keeps
            // its reference.
            if (prompt_path != PROMPT_PLACEHOLDER) {
                command =
                    replace_all(std::move(command), "\"%NRV_AGENT_PROMPT_FILE%\"", "\"" + w + "\"");
                command = replace_all(std::move(command), "%NRV_AGENT_PROMPT_FILE%", w);
            }
            if (!w.empty() && has_cmd_special(w))
                return std::unexpected(
                    std::string("the agent prompt path must not contain `\"`, `%` or newlines for "
                                "--shell cmd"));
            // With the quotes around the whole assignment they do not become part of the value,
            // and a character such as & in the path stays plain text.
            std::string e = "set \"NRV_AGENT_PROMPT_FILE=" + w + "\"";
            if (!c) return e + " && " + command;
            auto q = quote_cmd_cwd(*c);
            if (!q) return std::unexpected(q.error());
            // & binds more loosely than ||, so the exit belongs to a failed cd alone, and after a
            // good one the set and the command follow.
            return "cd /d " + *q + " || exit /b 1 & " + e + " & " + command;
        }
    }
    return command;
}

// Trailing slashes of either kind are dropped so the join adds exactly one: "/home/a/" and "x"
// give "/home/a/x". The base is trimmed of white space, the name is used as it is.
std::expected<std::string, std::string> join_remote_path(std::string_view base,
                                                         std::string_view name) {
    auto b = core::trim_unicode_white_space(base);
    if (b.empty())
        return std::unexpected(std::string("the remote home directory resolved to an empty path"));
    if (b.find('\0') != std::string_view::npos || name.find('\0') != std::string_view::npos)
        return std::unexpected(std::string("the remote prompt path must not contain a NUL byte"));
    while (!b.empty() && (b.back() == '/' || b.back() == '\\')) b.remove_suffix(1);
    // A base made of slashes alone is the root, so "/" and "x" give "/x" and not a relative path.
    if (b.empty()) return "/" + std::string(name);
    return std::string(b) + "/" + std::string(name);
}

// Uses the same directory name as the upload, which creates that directory first; the two must
// stay equal. For "/home/a" and "p" the result is "/home/a/.nrv-agent/p".
std::expected<std::string, std::string> agent_prompt_path(std::string_view home,
                                                          std::string_view name) {
    auto dir = join_remote_path(home, ".nrv-agent");
    if (!dir) return dir;
    return join_remote_path(*dir, name);
}

}  // namespace nrv::agent
