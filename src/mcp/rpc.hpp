#pragma once
// Everything nrv_mcp writes. Standard output carries JSON-RPC lines only, each serialised whole
// into memory and written with one write; standard error carries the banner, progress lines and
// the final error line.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace nrv::mcp {

// Standard output or standard error (or, in tests, any descriptor). Writes go straight to the
// descriptor: nothing waits in a buffer.
class Stream {
public:
    explicit Stream(int fd) : fd_(fd) {}
    int fd() const { return fd_; }

private:
    int fd_;
};

// JSON-RPC error codes.
inline constexpr int PARSE_ERROR = -32700;
inline constexpr int INVALID_REQUEST = -32600;
inline constexpr int METHOD_NOT_FOUND = -32601;
inline constexpr int INVALID_PARAMS = -32602;

// The whole text, or "could not write output: {}".
std::expected<void, std::string> write_stdout(Stream& out, std::string_view text);

// The value as compact JSON and a line feed, in one write: nothing, or "could not encode the
// response: {}" / "could not write the response: {}". Control and direction characters inside
// strings go out as JSON escapes.
std::expected<void, std::string> write_rpc_line(Stream& out, const nlohmann::json& value);

// {"id":..,"jsonrpc":"2.0","result":..}
std::expected<void, std::string> send_rpc_result(Stream& out, const nlohmann::json& id,
                                                 nlohmann::json result);
// {"error":{"code":..,"message":..},"id":..,"jsonrpc":"2.0"}
std::expected<void, std::string> send_rpc_error(Stream& out, const nlohmann::json& id, int code,
                                                std::string_view message);

// "nrv-mcp: {text}\n" on standard error, the text's control and direction characters as
// visible escapes (line breaks kept); a failed write is ignored.
void log_to_stderr(Stream& err, std::string_view text);
// The text as it is on standard error; a failed write is ignored.
void write_stderr(Stream& err, std::string_view text);

}  // namespace nrv::mcp
