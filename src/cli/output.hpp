#pragma once
// How nrv writes: straight to the file descriptor, so everything written is on its way at once
// (a long task's output streams, nothing waits in a buffer), and every failure is a text.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace nrv::cli {

// The end of a command: an exit status, or an error text that cli_main prints as "nrv: {}".
using Outcome = std::expected<std::uint8_t, std::string>;

// The status when the write went through, else the write's error.
inline Outcome status_after(const std::expected<void, std::string>& written, std::uint8_t status) {
    if (!written) return std::unexpected(written.error());
    return status;
}

// Standard output or standard error (or, in tests, any descriptor).
class Stream {
public:
    explicit Stream(int fd) : fd_(fd) {}
    int fd() const { return fd_; }

private:
    int fd_;
};

// The whole text, or "could not write output: {}".
std::expected<void, std::string> write_text(Stream& stream, std::string_view text);
// The text and a line feed.
std::expected<void, std::string> write_line(Stream& stream, std::string_view text);

// A text another process wrote (anything the bridge hands over) as it may reach a terminal:
// control and direction characters as visible escapes such as "\u{1B}", never raw.
std::string shown(std::string_view text);

// A table cell: "" for a missing member or null, a string as it is, anything else as compact
// JSON (so a port 22 gives "22").
std::string field_text(const nlohmann::json& object, std::string_view member);
// The cell as it is printed: shown().
std::string shown_field(const nlohmann::json& object, std::string_view member);

// Two-space indentation, members in ascending order of their names, or "could not encode the
// result: {}". Control and direction characters inside strings are written as JSON escapes
// (the value is the same for a program that reads it; a terminal never obeys them).
std::expected<std::string, std::string> pretty_json(const nlohmann::json& value);

// Decodes one stdout or stderr event's Base64 and writes the bytes unchanged.
std::expected<void, std::string> write_output_chunk(Stream& stream, std::string_view base64);

}  // namespace nrv::cli
