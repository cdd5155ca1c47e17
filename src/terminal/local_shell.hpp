#pragma once
// The shell of a local terminal: the user's login shell on a new pty, in the home directory,
// with TERM=xterm-256color, the program's directory at the end of PATH (so `nrv` is found
// without shadowing anything the user has), and for bash and zsh a private start-up wrapper
// that loads the user's own rc files and then reports the working directory before every
// prompt as an OSC 7 sequence (ESC ]7;file://HOST/PATH BEL, the path percent-encoded).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/pty.hpp"

namespace nrv::terminal {

struct LocalShell {
    std::string name;  // the shell's own name, e.g. "bash"
    platform::PtyMaster master;
    platform::PtyReader reader;
    platform::PtyWriter writer;
    platform::ChildProcess process;
};

// What the shell gets, worked out from the program's environment before anything starts.
struct LocalShellPlan {
    std::string name;
    platform::PtySpawnSpec spawn;
};

struct LocalShellInputs {
    std::vector<std::string> environment;       // "NAME=value", the program's own
    std::optional<std::string> passwd_shell;    // the user's entry in the passwd database
    std::optional<std::string> executable_dir;  // where the running program lies
    std::string rc_dir;                         // the private wrapper directory
};

// The inputs of this process: its environment, its passwd entry and its directory, and the
// private wrapper directory (made on first use, 0700, under XDG_RUNTIME_DIR or the temporary
// directory, with an unpredictable name; removed when the program ends).
std::expected<LocalShellInputs, std::string> local_shell_inputs();

LocalShellPlan plan_local_shell(const LocalShellInputs& inputs);

// Coded error texts ("terminal: ..."). Blocks until the shell was executed.
std::expected<LocalShell, std::string> spawn_local_shell(std::uint32_t cols, std::uint32_t rows);

}  // namespace nrv::terminal
