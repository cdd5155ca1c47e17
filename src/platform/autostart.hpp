#pragma once
// Login auto-start as an XDG autostart entry: $XDG_CONFIG_HOME/autostart/norvane.desktop
// (~/.config when XDG_CONFIG_HOME is unset or not absolute), whose Exec= line starts this
// program. The texts returned are those of the settings write that drives it.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace nrv::platform {

inline constexpr std::string_view AUTOSTART_ENTRY_NAME = "norvane.desktop";

// The Exec= value that runs exactly `program`: one double-quoted argument with ", `, $ and
// backslash escaped, % doubled, then the key file's own escapes (\\, \n, \t, \r). A path that is
// not UTF-8 or holds another control character cannot be written and is refused.
std::expected<std::string, std::string> desktop_exec_value(std::string_view program);

// The whole entry for `program`.
std::expected<std::string, std::string> autostart_entry_text(std::string_view program);

// Where the entry lives, from XDG_CONFIG_HOME or HOME.
std::expected<std::filesystem::path, std::string> autostart_entry_path();

// The running program's full path.
std::expected<std::filesystem::path, std::string> current_executable();

// Writes the entry atomically (creating the autostart directory). Failure:
// "Could not update auto-start: " + reason.
std::expected<void, std::string> write_autostart_entry(const std::filesystem::path& entry,
                                                       const std::filesystem::path& program);

// Removes the entry; an entry that was not there counts as removed. Failures:
// "Could not verify auto-start removal: " + reason when its absence cannot be checked,
// "Could not remove the existing auto-start registry value" when it is still there.
std::expected<void, std::string> remove_autostart_entry(const std::filesystem::path& entry);

// The settings write's view: true writes the entry for this program, false removes it.
std::expected<void, std::string> set_login_auto_start_entry(bool enabled);

}  // namespace nrv::platform
