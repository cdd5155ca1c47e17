// nrv: the command-line client of the agent bridge and of the approval queue.
#include <csignal>
#include <string>
#include <vector>

#include "cli/commands.hpp"

int main(int argc, char** argv) {
    // A closed pipe on standard output must end a command with "could not write output", not
    // kill it silently; the bridge socket is written with MSG_NOSIGNAL as well.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv + 1, argv + argc);
    nrv::cli::Stream out(1), err(2);
    return nrv::cli::cli_main(args, out, err);
}
