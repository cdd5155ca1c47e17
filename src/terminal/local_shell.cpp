/*
 * Decides which shell to run, with what arguments, environment and directory, and starts it on a
 * new pty. spawn_local_shell opens the pty, gathers the facts about this process, turns them into
 * a plan and spawns from that plan; then it takes reader, writer and master from the pair and
 * hands them over with the process. Gathering touches the environment, the passwd database and the
 * disk, while planning works from the gathered values and file checks alone. The start-up files
 * for bash and zsh lie in one directory shared by all shells of the run, and a mutex guards its
 * creation and repair.
 */
#include "terminal/local_shell.hpp"

#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <system_error>

#include "core/error.hpp"

extern char** environ;

namespace nrv::terminal {

namespace {

constexpr const char* TERMINAL_TYPE = "xterm-256color";
// A file of this name beside the running program decides whether PATH is extended.
constexpr const char* CLIENT_PROGRAM = "nrv";

// Loads ~/.bashrc as an interactive bash would (Debian's bash reads /etc/bash.bashrc itself,
// also with --rcfile), then reports the directory from PROMPT_COMMAND. The exit status of the
// last command is kept for prompts that show it.
constexpr const char* BASH_RC = R"RC(# Start-up file of Norvane's local terminals.
if [ -f "$HOME/.bashrc" ]; then . "$HOME/.bashrc"; fi
__nrv_uri_encode() {
  local LC_ALL=C s="$1" out="" c i
  for (( i = 0; i < ${#s}; i++ )); do
    c="${s:i:1}"
    case "$c" in
      [A-Za-z0-9._~/-]) out+="$c" ;;
      *) printf -v c '%%%02X' "'$c"; out+="$c" ;;
    esac
  done
  printf '%s' "$out"
}
__nrv_host="$(__nrv_uri_encode "${HOSTNAME:-}")"
[ -n "$__nrv_host" ] || __nrv_host=localhost
__nrv_osc7() {
  local __nrv_status=$?
  printf '\033]7;file://%s%s\007' "$__nrv_host" "$(__nrv_uri_encode "$PWD")"
  return $__nrv_status
}
PROMPT_COMMAND="__nrv_osc7${PROMPT_COMMAND:+;$PROMPT_COMMAND}"
)RC";

// zsh reads $ZDOTDIR/.zshenv and then $ZDOTDIR/.zshrc. The wrapper's .zshenv loads the user's
// .zshenv with the user's ZDOTDIR and keeps what it chose; the wrapper's .zshrc then restores
// that ZDOTDIR, loads the user's .zshrc and adds the directory report as a precmd hook.
constexpr const char* ZSH_ENV = R"RC(# Start-up file of Norvane's local terminals.
__nrv_dir=${${(%):-%x}:A:h}
ZDOTDIR=${NRV_USER_ZDOTDIR:-$HOME}
[[ -f $ZDOTDIR/.zshenv ]] && builtin source $ZDOTDIR/.zshenv
NRV_USER_ZDOTDIR=$ZDOTDIR
ZDOTDIR=$__nrv_dir
unset __nrv_dir
)RC";

// The user's ZDOTDIR is back in place before the user's .zshrc is sourced, so that file sees the
// value it would see without the wrapper. LC_ALL=C makes the encoder work byte by byte, and the
// padding keeps two hex digits: a newline has code 10, hex A, and becomes %0A.
constexpr const char* ZSH_RC = R"RC(# Start-up file of Norvane's local terminals.
ZDOTDIR=$NRV_USER_ZDOTDIR
unset NRV_USER_ZDOTDIR
[[ $ZDOTDIR == $HOME ]] && unset ZDOTDIR
[[ -f ${ZDOTDIR:-$HOME}/.zshrc ]] && builtin source ${ZDOTDIR:-$HOME}/.zshrc
__nrv_uri_encode() {
  emulate -L zsh
  setopt extendedglob
  local LC_ALL=C s=$1
  print -rn -- "${s//(#m)[^A-Za-z0-9._~\/-]/%${(l:2::0:)$(( [##16] #MATCH ))}}"
}
__nrv_host=$(__nrv_uri_encode "${HOST:-}")
[[ -n $__nrv_host ]] || __nrv_host=localhost
__nrv_osc7() {
  printf '\033]7;file://%s%s\007' "$__nrv_host" "$(__nrv_uri_encode "$PWD")"
}
typeset -ga precmd_functions
precmd_functions+=(__nrv_osc7)
)RC";

std::string errno_text(int err) {
    return std::system_category().message(err);
}

// The scan runs to the end, so the last duplicate wins: "A=1" followed by "A=2" gives "2". "A="
// gives an empty string, which callers tell apart from a missing name. Testing for '=' right after
// the name keeps PATH from matching "PATHX=1".
std::optional<std::string> env_value(const std::vector<std::string>& env, std::string_view name) {
    std::optional<std::string> out;
    for (const auto& e : env)
        if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=')
            out = e.substr(name.size() + 1);
    return out;
}

// Drops all earlier entries of the name before appending, so a duplicate in the inherited
// environment can't leave the shell with the old value.
void set_env(std::vector<std::string>& env, std::string_view name, const std::string& value) {
    std::erase_if(env, [&](const std::string& e) {
        return e.size() > name.size() && e.compare(0, name.size(), name) == 0 &&
               e[name.size()] == '=';
    });
    env.push_back(std::string(name) + "=" + value);
}

// The regular-file test is needed because directories carry the execute bit too. stat follows
// symbolic links, so a link to a shell passes.
bool is_executable_file(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

bool is_directory(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_file(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// "/bin/bash" gives "bash", and a name without a slash comes back whole.
std::string base_name(const std::string& p) {
    auto slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::expected<void, std::string> write_private_file(const std::filesystem::path& p,
                                                    const char* text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
    // Closed before the check so that a failure while flushing, such as a full disk, is seen too.
    out.close();
    if (!out) return std::unexpected("could not write " + p.string());
    std::error_code ec;
    std::filesystem::permissions(
        p, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, ec);
    return {};
}

// The wrapper directory lives for the whole run and goes with the program.
class RcDirectory {
public:
    // An empty dir_ means no directory was made. The error_code overload keeps a failed removal
    // from throwing out of the destructor.
    ~RcDirectory() {
        std::lock_guard lk(mu_);
        if (!dir_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
        }
    }

    // Handles three states: all files present returns at once; the directory present but a file
    // gone writes all three again in place; no directory makes a new one. The lock covers the
    // whole check and repair, so two shells opening together share one directory.
    std::expected<std::string, std::string> get() {
        std::lock_guard lk(mu_);
        if (!dir_.empty() && is_regular_file(dir_ + "/bashrc") &&
            is_regular_file(dir_ + "/zsh/.zshrc") && is_regular_file(dir_ + "/zsh/.zshenv"))
            return dir_;
        if (dir_.empty() || !is_directory(dir_)) {
            std::string base;
            if (const char* run = ::getenv("XDG_RUNTIME_DIR"); run && *run && is_directory(run))
                base = run;
            else if (const char* tmp = ::getenv("TMPDIR"); tmp && *tmp && is_directory(tmp))
                base = tmp;
            else
                base = "/tmp";
            // mkdtemp replaces the X's inside the string itself and creates the directory with
            // mode 0700. dir_ is set after that succeeded, so the destructor can't be handed the
            // bare template.
            std::string templ = base + "/nrv-shell-XXXXXX";
            if (!::mkdtemp(templ.data())) return std::unexpected(errno_text(errno));
            dir_ = templ;
        }
        std::error_code ec;
        std::filesystem::create_directories(dir_ + "/zsh", ec);
        if (ec) return std::unexpected(ec.message());
        ::chmod((dir_ + "/zsh").c_str(), 0700);
        for (auto [name, text] :
             {std::pair{"/bashrc", BASH_RC}, {"/zsh/.zshenv", ZSH_ENV}, {"/zsh/.zshrc", ZSH_RC}})
            if (auto w = write_private_file(dir_ + name, text); !w)
                return std::unexpected(w.error());
        return dir_;
    }

private:
    std::mutex mu_;
    std::string dir_;
};

// Built on the first call, and destroyed at normal program exit, which is what removes the
// directory.
RcDirectory& rc_directory() {
    static RcDirectory dir;
    return dir;
}

void stop_and_reap(platform::ChildProcess& process) {
    process.terminate();
    (void)process.wait();
}

}  // namespace

// A failed passwd lookup just leaves passwd_shell empty, since the plan has a fallback. A failure
// to prepare the wrapper directory fails the whole call, even if the shell turns out to be neither
// bash nor zsh.
std::expected<LocalShellInputs, std::string> local_shell_inputs() {
    LocalShellInputs in;
    for (char** e = environ; e && *e; ++e) in.environment.emplace_back(*e);
    // sysconf answers -1 when the system names no limit; 16384 bytes are used then.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    // getpwuid_r returns 0 with a null result when the user has no entry, so both are tested.
    // pw_shell points into buf and is copied out before buf goes.
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
        found->pw_shell && *found->pw_shell)
        in.passwd_shell = found->pw_shell;
    in.executable_dir = platform::process_executable_dir();
    auto dir = rc_directory().get();
    if (!dir) return std::unexpected(dir.error());
    in.rc_dir = *dir;
    return in;
}

// Lookups read in.environment while changes go to spec.env, so an earlier change can't affect a
// later decision.
LocalShellPlan plan_local_shell(const LocalShellInputs& in) {
    LocalShellPlan plan;
    auto& spec = plan.spawn;
    spec.env = in.environment;

    // SHELL comes first, then the passwd entry, then /bin/sh. A SHELL that is empty or names a
    // missing file falls through to the next choice.
    std::string program = "/bin/sh";
    if (auto s = env_value(in.environment, "SHELL"); s && !s->empty() && is_executable_file(*s))
        program = *s;
    else if (in.passwd_shell && is_executable_file(*in.passwd_shell))
        program = *in.passwd_shell;
    spec.program = program;
    plan.name = base_name(program);

    // argv[0] has no leading dash, so bash doesn't take itself for a login shell, which would read
    // the profile files instead of the --rcfile.
    spec.argv = {plan.name};
    if (plan.name == "bash") {
        spec.argv.insert(spec.argv.end(), {"--rcfile", in.rc_dir + "/bashrc", "-i"});
    } else if (plan.name == "zsh") {
        // The user's own value is saved before ZDOTDIR is pointed at the wrapper; without it the
        // wrapper falls back to $HOME.
        if (auto z = env_value(in.environment, "ZDOTDIR"); z && !z->empty())
            set_env(spec.env, "NRV_USER_ZDOTDIR", *z);
        set_env(spec.env, "ZDOTDIR", in.rc_dir + "/zsh");
        spec.argv.push_back("-i");
    }

    set_env(spec.env, "TERM", TERMINAL_TYPE);

    if (in.executable_dir && is_regular_file(*in.executable_dir + "/" + CLIENT_PROGRAM)) {
        auto path = env_value(in.environment, "PATH");
        // "/usr/bin:/bin" with "/opt/x" becomes "/usr/bin:/bin:/opt/x". An empty PATH is replaced
        // outright, since a leading colon would put the current directory on the search path.
        set_env(spec.env, "PATH",
                path && !path->empty() ? *path + ":" + *in.executable_dir : *in.executable_dir);
    }

    if (auto home = env_value(in.environment, "HOME");
        home && !home->empty() && is_directory(*home))
        spec.cwd = *home;
    return plan;
}

// The sizes must already fit 16 bits, as they are narrowed here; open_local_terminal clamps them
// first.
std::expected<LocalShell, std::string> spawn_local_shell(std::uint32_t cols, std::uint32_t rows) {
    auto fail = [](std::string message) {
        return std::unexpected(core::prefix_error_code("terminal", std::move(message)));
    };
    auto pair =
        platform::PtyPair::open(static_cast<std::uint16_t>(cols), static_cast<std::uint16_t>(rows));
    if (!pair) return fail("Could not open a local PTY: " + pair.error());
    auto inputs = local_shell_inputs();
    if (!inputs) return fail("Could not start the local shell: " + inputs.error());
    auto plan = plan_local_shell(*inputs);
    auto process = pair->spawn(plan.spawn);
    // From here on a child is running, so each later failure stops and reaps it before returning.
    if (!process) return fail("Could not start the local shell: " + process.error());
    auto reader = pair->reader();
    if (!reader) {
        stop_and_reap(*process);
        return fail("Could not read from the local PTY: " + reader.error());
    }
    auto writer = pair->writer();
    if (!writer) {
        stop_and_reap(*process);
        return fail("Could not write to the local PTY: " + writer.error());
    }
    auto master = pair->master();
    if (!master) {
        stop_and_reap(*process);
        return fail("Could not open a local PTY: " + master.error());
    }
    LocalShell shell;
    shell.name = plan.name;
    shell.master = std::move(*master);
    shell.reader = std::move(*reader);
    shell.writer = std::move(*writer);
    shell.process = std::move(*process);
    return shell;
}

}  // namespace nrv::terminal
