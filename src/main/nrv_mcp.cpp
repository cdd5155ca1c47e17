// nrv_mcp: the MCP server that offers the agent bridge's operations as tools.
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "mcp/server.hpp"

int main(int argc, char** argv) {
    // A client that closed its end of the pipe must end the server with "could not write the
    // response", not kill it silently.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv + 1, argv + argc);
    nrv::mcp::Stream out(1), err(2);
    int status = nrv::mcp::mcp_main(args, 0, out, err);
    // Threads that keep forwards open may still be blocked on their sockets: leave without
    // running static destructors under them. Their connections close with the process, and
    // the bridge ends their forwards. Nothing is buffered: every write went out directly.
    std::_Exit(status);
}
