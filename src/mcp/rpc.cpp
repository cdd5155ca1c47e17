#include "mcp/rpc.hpp"

#include <unistd.h>

#include <cerrno>

#include "agent/display_text.hpp"
#include "core/fs.hpp"
#include "mcp/texts.hpp"

namespace nrv::mcp {

namespace {

// Writes every byte; the errno of the failure otherwise (0 when the system wrote nothing
// without saying why).
std::expected<void, int> write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(errno);
        if (n == 0) return std::unexpected(0);
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::string failure_text(int err) {
    return err == 0 ? std::string("nothing was written") : core::os_error_text(err);
}

}  // namespace

std::expected<void, std::string> write_stdout(Stream& out, std::string_view text) {
    if (auto w = write_all(out.fd(), text); !w)
        return std::unexpected("could not write output: " + failure_text(w.error()));
    return {};
}

std::expected<void, std::string> write_rpc_line(Stream& out, const nlohmann::json& value) {
    std::string line;
    try {
        // Whoever shows the protocol stream (a person running the server by hand, a host that
        // logs it) never receives a control or direction character raw; the values are the same.
        line = agent::escape_hidden_in_json(value.dump());
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(std::string("could not encode the response: ") + e.what());
    }
    line += '\n';
    if (auto w = write_all(out.fd(), line); !w)
        return std::unexpected("could not write the response: " + failure_text(w.error()));
    return {};
}

std::expected<void, std::string> send_rpc_result(Stream& out, const nlohmann::json& id,
                                                 nlohmann::json result) {
    return write_rpc_line(out, {{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}});
}

std::expected<void, std::string> send_rpc_error(Stream& out, const nlohmann::json& id, int code,
                                                std::string_view message) {
    return write_rpc_line(
        out, {{"error", {{"code", code}, {"message", message}}}, {"id", id}, {"jsonrpc", "2.0"}});
}

void log_to_stderr(Stream& err, std::string_view text) {
    std::string line = std::string(SERVER_NAME) + ": ";
    line += agent::visible_text(text, true);
    line += '\n';
    write_stderr(err, line);
}

void write_stderr(Stream& err, std::string_view text) {
    (void)write_all(err.fd(), text);
}

}  // namespace nrv::mcp
