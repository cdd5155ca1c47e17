#pragma once
// What a tool keeps of one output stream: the first 1 MiB of its bytes and whether more came.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace nrv::mcp {

inline constexpr std::size_t OUTPUT_CAPTURE_BYTES = 1048576;

struct OutputCapture {
    std::string bytes;  // never more than OUTPUT_CAPTURE_BYTES
    bool truncated = false;
};

// Appends one output event's Base64 data within the cap. A chunk that does not fit is cut at
// the cap and marks the capture truncated; once marked, chunks are dropped without being
// decoded. Invalid Base64 gives "the agent sent invalid base64 output: {}".
std::expected<void, std::string> decode_output_chunk(OutputCapture& capture, std::string_view data);

// The bytes as text, every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string capture_text(const OutputCapture& capture);

}  // namespace nrv::mcp
