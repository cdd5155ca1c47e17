/*
 * Turns the arguments of nrvd into text on standard output, a served data directory or a stop
 * request. run_daemon drives it: scan_arguments reads the options and prints help or the version
 * itself, resolve_daemon_data_dir makes the directory absolute, and the result goes to
 * serve_daemon or agent::request_daemon_stop. Failures travel up as error text, and the successful
 * value is the exit status.
 */
#include "daemon/command_line.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "agent_service/daemon_stop.hpp"
#include "core/fs.hpp"
#include "core/take.hpp"
#include "core/unicode.hpp"
#include "daemon/serve.hpp"
#include "platform/autostart.hpp"

namespace nrv::daemon {

namespace fs = std::filesystem;

namespace {

// Shared by the help option, usage_text and the error for an unknown option.
constexpr std::string_view USAGE =
    "nrvd \u2014 headless host for the Norvane agent bridge\n"
    "\n"
    "Usage:\n"
    "  nrvd [--data-dir <path>]\n"
    "  nrvd --stop [--data-dir <path>]\n"
    "\n"
    "Options:\n"
    "  --data-dir <path>   Data directory that holds the bridge descriptor, token,\n"
    "                      task records and configuration. Relative paths resolve\n"
    "                      against the caller's working directory.\n"
    "                      Defaults to NRV_DATA_DIR when set, otherwise to the same\n"
    "                      directory the app resolves:\n"
    "                        Windows  <directory of nrvd>/startup-data\n"
    "                        macOS    $HOME/Library/Application Support/org.norvane.Norvane\n"
    "                        Linux    <directory of nrvd>/startup-data\n"
    "  --stop              Ask the nrvd serving the data directory to stop and wait\n"
    "                      (up to 15 s) for agent/endpoint.json and agent/token to be\n"
    "                      removed. Idempotent: prints `not running` and exits 0 when\n"
    "                      no endpoint is published there, and also when the published\n"
    "                      endpoint has no listener (a stale descriptor left by a\n"
    "                      crash), in which case the descriptor, token and a leftover\n"
    "                      stop request are removed instead of waiting. Exits 1 when\n"
    "                      the endpoint is still present after the wait; another host\n"
    "                      (the app) may own it, or the daemon is unresponsive.\n"
    "  --help              Print this help.\n"
    "  --version           Print the version.\n"
    "\n"
    "nrvd publishes the same loopback, token-authenticated endpoint the app does\n"
    "(<data dir>/agent/endpoint.json), so `nrv` and `nrv-mcp` connect to either host\n"
    "without changes. The working directory is never probed for the data directory.\n"
    "\n"
    "Discovery: `nrv` and `nrv-mcp` probe NRV_DATA_DIR and the platform default.\n"
    "After `nrvd --data-dir X`, run them with NRV_DATA_DIR=X (or start nrvd with the\n"
    "default directory); otherwise they will not find this bridge.\n"
    "\n"
    "Only one bridge owns a data directory. If the app (or another nrvd) is already\n"
    "serving it, nrvd reports the lock and exits non-zero without replacing the\n"
    "existing endpoint or token.\n"
    "\n"
    "Logs go to stderr. Stop nrvd with Ctrl+C, or SIGTERM/SIGHUP on Unix. A start\n"
    "without a console (a Windows service, a scheduled task, an installer upgrade)\n"
    "cannot receive Ctrl+C and must use `nrvd --stop`, which works on every platform\n"
    "and removes agent/endpoint.json and agent/token before the process exits. Run\n"
    "`nrvd --stop` before upgrading Norvane on Windows.\n";

// All of `text` on standard output with write(2), so nothing stays buffered; the error is the
// system's text.
std::expected<void, std::string> write_stdout(std::string_view text) {
    // write may take only part of the text, so the written bytes are dropped from the front and
    // the rest is tried again.
    while (!text.empty()) {
        ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        // A return of 0 sets no errno, so it is reported as EIO; looping on it might never end.
        if (n <= 0) return std::unexpected(core::os_error_text(n < 0 ? errno : EIO));
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Adds the context that write_stdout leaves out of its error.
std::expected<void, std::string> print(std::string_view text) {
    auto w = write_stdout(text);
    if (!w) return std::unexpected("could not write output: " + w.error());
    return {};
}

}  // namespace

std::string usage_text() {
    return std::string(USAGE);
}

// Serves both spellings of the option. A leading dash is refused so that `--data-dir --stop` is an
// error instead of naming a directory `--stop`; a directory that does start with a dash can be
// given as `./-name`. An empty value, as in `--data-dir=`, is refused too.
std::expected<std::string, std::string> parse_data_dir_arg(
    const std::optional<std::string>& value) {
    if (!value)
        return std::unexpected(
            std::string("--data-dir needs a directory: `nrvd --data-dir <path>`"));
    if (value->empty() || value->front() == '-')
        return std::unexpected("--data-dir needs a directory, got `" + *value +
                               "`: `nrvd --data-dir <path>`");
    return *value;
}

// Goes from left to right and stops at the first argument that settles the outcome: `--help
// --bogus` prints the help, while `--bogus --help` fails. When --data-dir is repeated, the last
// one wins.
std::expected<ScanResult, std::string> scan_arguments(const std::vector<std::string>& args) {
    DaemonOptions options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "-h" || a == "--help" || a == "help") {
            NRV_TRY(print(USAGE));
            // `run` stays empty, which tells run_daemon that the work is already done.
            return ScanResult{};
        }
        if (a == "-V" || a == "--version" || a == "version") {
            NRV_TRY(print("nrvd " + std::string(NRVD_VERSION) + "\n"));
            return ScanResult{};
        }
        if (a == "--stop") {
            options.stop = true;
            continue;
        }
        if (a == "--data-dir") {
            std::optional<std::string> value;
            // Advancing `i` consumes the value, so the loop does not scan it as an option. As the
            // last argument, --data-dir leaves `value` empty and the parser reports it.
            if (i + 1 < args.size()) value = args[++i];
            auto dir = parse_data_dir_arg(value);
            if (!dir) return std::unexpected(dir.error());
            options.data_dir = std::move(*dir);
            continue;
        }
        if (a.starts_with("--data-dir=")) {
            // 11 is the length of `--data-dir=`, so only the part after the equals sign is passed
            // on.
            auto dir = parse_data_dir_arg(a.substr(11));
            if (!dir) return std::unexpected(dir.error());
            options.data_dir = std::move(*dir);
            continue;
        }
        return std::unexpected("unknown option `" + a + "`\n\n" + std::string(USAGE));
    }
    ScanResult r;
    r.run = std::move(options);
    return r;
}

// The option wins over NRV_DATA_DIR, which wins over the directory next to the executable. A
// variable that is blank or not valid UTF-8 counts as unset and falls through to the last choice,
// without an error.
std::expected<fs::path, std::string> resolve_daemon_data_dir(const DaemonOptions& options) {
    fs::path dir;
    if (options.data_dir) {
        dir = *options.data_dir;
    } else if (const char* env = std::getenv("NRV_DATA_DIR");
               env && core::is_valid_utf8(env) && !core::is_blank(env)) {
        // Only the variable is trimmed; a path given as an option is used as written.
        dir = std::string(core::trim_unicode_white_space(env));
    } else {
        auto exe = platform::current_executable();
        if (!exe)
            return std::unexpected(
                "Could not locate the nrvd executable to derive the data directory: " +
                exe.error());
        // The parent of a root path is that path itself, so the comparison catches a case that
        // has_parent_path alone lets through.
        if (!exe->has_parent_path() || exe->parent_path() == *exe)
            return std::unexpected("Could not derive the data directory: " + exe->string() +
                                   " has no parent directory");
        dir = exe->parent_path() / "startup-data";
    }
    // An absolute path is returned as it stands; the normalising below is for relative ones.
    if (dir.is_absolute()) return dir;
    std::error_code ec;
    // With the error code, a working directory that cannot be read becomes an error text instead
    // of an exception.
    fs::path cwd = fs::current_path(ec);
    if (ec)
        return std::unexpected("Could not resolve " + dir.string() +
                               " against the working directory: " + ec.message());
    // Works on the text alone, so the directory need not exist and symbolic links are not
    // followed: `../x` from /home/u gives /home/x.
    fs::path absolute = (cwd / dir).lexically_normal();
    // After `data/` or `.` the normalised path ends in a slash and has an empty file name; taking
    // the parent drops that slash, so /home/u/data/ and /home/u/data come out the same. The
    // has_relative_path test leaves the root itself alone.
    if (absolute.has_relative_path() && absolute.filename().empty())
        absolute = absolute.parent_path();
    return absolute;
}

std::expected<std::uint8_t, std::string> run_daemon(const std::vector<std::string>& args) {
    auto scanned = scan_arguments(args);
    if (!scanned) return std::unexpected(scanned.error());
    // Help or version has been printed; no directory is resolved, so a bad NRV_DATA_DIR or working
    // directory cannot make these fail.
    if (!scanned->run) return scanned->exit_status;
    auto dir = resolve_daemon_data_dir(*scanned->run);
    if (!dir) return std::unexpected(dir.error());
    // The directory is resolved before this choice, so serving and stopping with the same options,
    // environment and working directory refer to the same one.
    if (!scanned->run->stop) return serve_daemon(*dir);
    // Each line is written straight to standard output, and a failed write is handed back to the
    // stop routine as the callback's result.
    auto stopped = agent::request_daemon_stop(
        *dir, [](std::string_view line) { return write_stdout(std::string(line) + "\n"); });
    if (!stopped) return std::unexpected(stopped.error());
    return std::uint8_t{0};
}

}  // namespace nrv::daemon
