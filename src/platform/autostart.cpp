/*
 * Switches login auto-start on or off by writing or deleting one desktop entry file.
 * set_login_auto_start_entry resolves the paths and passes them to write_autostart_entry or
 * remove_autostart_entry; the file's text is fixed except for the Exec value, which
 * desktop_exec_value escapes. Nothing is remembered between calls, so the file itself is the
 * setting.
 */
#include "platform/autostart.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "core/fs.hpp"
#include "core/unicode.hpp"

namespace nrv::platform {

namespace fs = std::filesystem;

std::expected<std::string, std::string> desktop_exec_value(std::string_view program) {
    if (!core::is_valid_utf8(program))
        return std::unexpected(std::string("the program's path is not valid UTF-8"));
    // First the quoting of the Exec key: one argument in double quotes, with the four characters
    // that keep a meaning inside them escaped, and % doubled so no field code is read.
    std::string quoted = "\"";
    for (char c : program) {
        // Compared as unsigned, because the bytes of a non-ASCII character may be negative as
        // plain char and would then pass for control characters.
        unsigned char u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\n' && c != '\t' && c != '\r') || u == 0x7f)
            return std::unexpected(std::string("the program's path holds a control character"));
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    // Then the escapes of a key file string value, which the reader undoes first.
    std::string out;
    out.reserve(quoted.size() + 8);
    // The order of the two passes matters: the path /a$b is first quoted as "/a\$b" and then
    // written as "/a\\$b". A single backslash in the path ends up as four.
    for (char c : quoted) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::expected<std::string, std::string> autostart_entry_text(std::string_view program) {
    auto exec = desktop_exec_value(program);
    if (!exec) return std::unexpected(exec.error());
    // The Exec value brings its own quotes and has its line breaks escaped, so it stays on one
    // line and cannot start another key.
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Norvane\n"
           "Exec=" +
           *exec +
           "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

std::expected<fs::path, std::string> autostart_entry_path() {
    // A relative XDG_CONFIG_HOME is invalid by the base-directory rules and is ignored.
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // An empty XDG_CONFIG_HOME is treated like an unset one and falls through to HOME.
    if (xdg && *xdg && xdg[0] == '/') return fs::path(xdg) / "autostart" / AUTOSTART_ENTRY_NAME;
    const char* home = std::getenv("HOME");
    if (home && *home) return fs::path(home) / ".config" / "autostart" / AUTOSTART_ENTRY_NAME;
    return std::unexpected(std::string("neither XDG_CONFIG_HOME nor HOME is set"));
}

std::expected<fs::path, std::string> current_executable() {
    std::error_code ec;
    // The kernel's link names the running binary itself, so the result does not depend on argv[0],
    // PATH or the working directory.
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(ec.message());
    return exe;
}

std::expected<void, std::string> write_autostart_entry(const fs::path& entry,
                                                       const fs::path& program) {
    const std::string prefix = "Could not update auto-start: ";
    // The text is built before the disk is touched: a program path that cannot be written leaves
    // no new directory behind.
    auto text = autostart_entry_text(program.native());
    if (!text) return std::unexpected(prefix + text.error());
    std::error_code ec;
    // Directories that already exist are not an error here.
    fs::create_directories(entry.parent_path(), ec);
    if (ec) return std::unexpected(prefix + ec.message());
    core::AtomicWriteOptions options;
    options.mode = 0644;
    auto written = core::atomic_replace_file(entry, *text, options);
    if (!written) return std::unexpected(prefix + written.error().message());
    return {};
}

std::expected<void, std::string> remove_autostart_entry(const fs::path& entry) {
    if (::unlink(entry.c_str()) == 0) return {};
    // Whatever unlink said, what counts is whether the entry is gone.
    struct stat st {};
    // lstat does not follow links, so an entry that is a dangling symlink still counts as present.
    // ENOTDIR also proves absence: a part of the path is not a directory, so nothing can lie below
    // it.
    if (::lstat(entry.c_str(), &st) != 0) {
        // errno is copied at once, before a later call can change it.
        int err = errno;
        if (err == ENOENT || err == ENOTDIR) return {};
        return std::unexpected("Could not verify auto-start removal: " + core::os_error_text(err));
    }
    return std::unexpected(std::string("Could not remove the existing auto-start registry value"));
}

std::expected<void, std::string> set_login_auto_start_entry(bool enabled) {
    // The path's error is held back until the branch is known, because each direction words it
    // with its own prefix. When enabling, a failure to find the executable is reported ahead of
    // it.
    auto entry = autostart_entry_path();
    if (enabled) {
        auto exe = current_executable();
        if (!exe) return std::unexpected("Could not resolve executable: " + exe.error());
        if (!entry) return std::unexpected("Could not update auto-start: " + entry.error());
        return write_autostart_entry(*entry, *exe);
    }
    if (!entry) return std::unexpected("Could not remove auto-start: " + entry.error());
    return remove_autostart_entry(*entry);
}

}  // namespace nrv::platform
