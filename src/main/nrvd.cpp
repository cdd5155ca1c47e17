// nrvd: serves the agent bridge for a data directory without a window, until a stop request
// file or SIGINT, SIGTERM or SIGHUP ends it; `nrvd --stop` is its stop client.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "core/unicode.hpp"
#include "daemon/command_line.hpp"

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args;
    std::expected<std::uint8_t, std::string> result;
    for (int i = 1; i < argc; ++i) {
        if (!nrv::core::is_valid_utf8(argv[i])) {
            result = std::unexpected("argument " + std::to_string(i) + " is not valid UTF-8 text");
            break;
        }
        args.emplace_back(argv[i]);
    }
    if (result) result = nrv::daemon::run_daemon(args);
    int status = 0;
    if (result) {
        status = *result;
    } else {
        std::string line = "nrvd: " + result.error() + "\n";
        [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
        status = 1;
    }
    // Sessions and tasks still open end with the process, not one by one.
    std::_Exit(status);
}
