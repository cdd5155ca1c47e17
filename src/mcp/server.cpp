/*
 * Serves JSON-RPC requests read as lines from a descriptor and answers them on a stream. mcp_main
 * settles the command line first, then alternates between LineReader::next, which cuts the input
 * into lines, and handle_line, which checks one message and sends it to the matching method. A
 * message that is refused gets an error response and the loop goes on; an error returned by either
 * step ends the program with status 1. The only state carried from one line to the next is the
 * reader's buffer.
 */
#include "mcp/server.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/unicode.hpp"
#include "mcp/catalogue.hpp"
#include "mcp/texts.hpp"
#include "mcp/tools_call.hpp"

namespace nrv::mcp {

namespace {

// The bytes JSON-RPC lines may be padded with.
bool is_padding(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// The result is a view into the caller's bytes, so it is valid only as long as they are. Input
// made of nothing but padding gives an empty view, which handle_line takes as a blank line.
std::string_view trim_padding(std::string_view s) {
    while (!s.empty() && is_padding(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_padding(s.back())) s.remove_suffix(1);
    return s;
}

nlohmann::json initialize_result() {
    return {{"capabilities", {{"tools", nlohmann::json::object()}}},
            {"instructions", instructions_text()},
            {"protocolVersion", PROTOCOL_VERSION},
            {"serverInfo", {{"name", SERVER_NAME}, {"version", SERVER_VERSION}}}};
}

std::string banner(bool allow_exec) {
    // Appended in place: the moves of operator+ on a temporary whose length g++ 12 knows make it
    // warn of a copy past the string object (the branch for short strings, never taken here).
    std::string text(SERVER_NAME);
    text.append(" ").append(SERVER_VERSION).append(" on stdio; ");
    text.append(allow_exec ? "exec tools enabled"
                           : "exec tools disabled (pass --allow-exec to enable them)");
    text.append("\n");
    return text;
}

// What the command line asks for: serving (with or without exec tools), or a text to print
// and the status to end with.
struct CommandLine {
    bool allow_exec = false;
    // When set, mcp_main prints it and ends instead of serving, whatever allow_exec says.
    std::optional<std::string> print;
};

// Arguments are taken from left to right and the first help or version word ends the reading. So
// `--allow-exec --help bogus` prints the help, while `bogus --help` is an error. Repeating
// --allow-exec changes nothing.
std::expected<CommandLine, std::string> read_command_line(const std::vector<std::string>& args) {
    CommandLine line;
    for (const std::string& a : args) {
        if (a == "--allow-exec") {
            line.allow_exec = true;
        } else if (a == "-h" || a == "--help" || a == "help") {
            line.print = usage_text();
            return line;
        } else if (a == "-V" || a == "--version" || a == "version") {
            line.print = std::string(SERVER_NAME) + " " + std::string(SERVER_VERSION) + "\n";
            return line;
        } else {
            // The argument is echoed as text even when it is not UTF-8.
            return std::unexpected("unknown option `" + core::utf8_lossy(a) +
                                   "`; expected --allow-exec\n\n" + usage_text());
        }
    }
    return line;
}

int fail(Stream& err, const std::string& text) {
    log_to_stderr(err, text);
    return 1;
}

}  // namespace

// One read may hold several lines or only a piece of one. What follows the line feed stays between
// begin_ and end_ for the next call, and a line that spans reads is joined in `line` before it is
// returned.
std::expected<std::optional<LineReader::Line>, std::string> LineReader::next() {
    Line line;
    // Separates a bare end of input from a last line that has no line feed. With `abc` and then
    // the end, this call returns abc and the next one reports the end.
    bool collected = false;
    for (;;) {
        if (begin_ == end_) {
            ssize_t n = ::read(fd_, buffer_, sizeof buffer_);
            if (n < 0 && errno == EINTR) continue;
            // A closed standard input is the end of input, like an empty one.
            if (n < 0 && errno != EBADF)
                return std::unexpected("could not read stdin: " + core::os_error_text(errno));
            if (n <= 0) {
                if (!collected && !line.overlong) return std::nullopt;
                return line;
            }
            begin_ = 0;
            end_ = static_cast<std::size_t>(n);
        }
        const char* start = buffer_ + begin_;
        const char* nl = static_cast<const char*>(std::memchr(start, '\n', end_ - begin_));
        // Zero when the line feed comes first, which gives an empty line and not the end of input.
        std::size_t part = nl ? static_cast<std::size_t>(nl - start) : end_ - begin_;
        collected = true;
        if (!line.overlong) {
            // The line feed is not counted: 1048576 bytes still fit, one more makes the line
            // overlong.
            if (line.bytes.size() + part <= MAX_LINE_BYTES) {
                line.bytes.append(start, part);
            } else {
                // Swapping with an empty string gives the storage back, where clear() could keep
                // it. The rest of the line is still read and dropped, so that the next call starts
                // at a line boundary.
                std::string().swap(line.bytes);
                line.overlong = true;
            }
        }
        begin_ += part;
        if (nl) {
            // Steps over the line feed itself, which `part` leaves out.
            ++begin_;
            return line;
        }
    }
}

// The checks run in a fixed order because they decide what an error can carry: until the id has
// been read, errors go out with a null id, and from then on with the caller's own. The missing-id
// test comes before the version and method tests, so a notification with a wrong version gets no
// answer either.
std::expected<void, std::string> handle_line(std::string_view raw, Stream& out, Stream& err,
                                             const ServerContext& ctx) {
    using core::json::Kind;
    std::string_view line = trim_padding(raw);
    if (line.empty()) return {};
    auto parsed = core::json::parse(line, {.max_depth = MAX_MESSAGE_DEPTH});
    if (!parsed) return send_rpc_error(out, nullptr, PARSE_ERROR, "Parse error: " + parsed.error());
    const core::json::Value& message = *parsed;
    if (message.kind != Kind::object)
        return send_rpc_error(out, nullptr, INVALID_REQUEST,
                              "Invalid Request: expected a JSON object");
    const core::json::Value* id_member = message.find("id");
    // A notification: nothing is run and nothing is answered, however it is formed.
    if (!id_member) return {};
    nlohmann::json id = core::json::to_json(*id_member);
    const core::json::Value* version = message.find("jsonrpc");
    if (!version || version->kind != Kind::string || version->text != "2.0")
        return send_rpc_error(out, id, INVALID_REQUEST, "Invalid Request: jsonrpc must be \"2.0\"");
    const core::json::Value* method = message.find("method");
    if (!method || method->kind != Kind::string)
        return send_rpc_error(out, id, INVALID_REQUEST, "Invalid Request: method must be a string");
    // Gives handle_tools_call something to refer to when the request has no params. It is static
    // so that the pointer outlives the branch that sets it.
    static const core::json::Value null_value;
    const core::json::Value* params = message.find("params");
    if (!params) params = &null_value;

    const std::string& name = method->text;
    if (name == "initialize") return send_rpc_result(out, id, initialize_result());
    // The notification's name gets here only when it was sent with an id; without one the function
    // has already returned.
    if (name == "ping" || name == "notifications/initialized")
        return send_rpc_result(out, id, nlohmann::json::object());
    if (name == "tools/list") return send_rpc_result(out, id, {{"tools", build_tool_catalogue()}});
    if (name == "tools/call") return handle_tools_call(out, id, *params, err, ctx);
    return send_rpc_error(out, id, METHOD_NOT_FOUND, "Method not found: " + name);
}

int mcp_main(const std::vector<std::string>& args, int input_fd, Stream& out, Stream& err) {
    auto command_line = read_command_line(args);
    if (!command_line) return fail(err, command_line.error());
    if (command_line->print) {
        // Help or version text that could not be written counts as a failure, so the status is 1
        // and not 0.
        if (auto w = write_stdout(out, *command_line->print); !w) return fail(err, w.error());
        return 0;
    }
    ServerContext ctx{.allow_exec = command_line->allow_exec};
    // The banner is a courtesy: a standard error nobody reads must not stop the server.
    write_stderr(err, banner(ctx.allow_exec));
    LineReader reader(input_fd);
    for (;;) {
        auto line = reader.next();
        if (!line) return fail(err, line.error());
        // The end of input is the normal way to stop.
        if (!*line) return 0;
        std::expected<void, std::string> answered;
        // The bytes of an overlong line are gone, so its id cannot be echoed and the error carries
        // null. The reader has already moved past it, and the loop continues with the next line.
        if ((*line)->overlong)
            answered = send_rpc_error(out, nullptr, INVALID_REQUEST,
                                      "Invalid Request: message exceeds the " +
                                          std::to_string(MAX_LINE_BYTES) + " byte line limit");
        else
            answered = handle_line((*line)->bytes, out, err, ctx);
        if (!answered) return fail(err, answered.error());
    }
}

}  // namespace nrv::mcp
