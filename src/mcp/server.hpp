#pragma once
// nrv_mcp's entry: the command line, the banner, and the JSON-RPC 2.0 loop over standard input
// and output, one JSON object per line, each line handled completely (bridge waits included)
// before the next is read.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/rpc.hpp"
#include "mcp/tools.hpp"

namespace nrv::mcp {

// A line holds at most this many bytes without its line feed.
inline constexpr std::size_t MAX_LINE_BYTES = 1048576;
inline constexpr std::size_t INPUT_BUFFER_BYTES = 8192;
// The deepest nesting of arrays and objects a message may have.
inline constexpr std::size_t MAX_MESSAGE_DEPTH = 127;

// Reads input lines through one fixed buffer; a line longer than the limit is not kept, only
// marked.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}

    struct Line {
        std::string bytes;
        bool overlong = false;
    };
    // The next line, nothing at the end of input, or "could not read stdin: {}".
    std::expected<std::optional<Line>, std::string> next();

private:
    int fd_;
    char buffer_[INPUT_BUFFER_BYTES];
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

// Answers one complete input line (or nothing, for a notification or a blank line). The error
// is a failed write's text, which ends the program.
std::expected<void, std::string> handle_line(std::string_view line, Stream& out, Stream& err,
                                             const ServerContext& ctx);

// The whole program: 0 at the end of input or after help and version, 1 after "nrv-mcp: {}" on
// standard error.
int mcp_main(const std::vector<std::string>& args, int input_fd, Stream& out, Stream& err);

}  // namespace nrv::mcp
