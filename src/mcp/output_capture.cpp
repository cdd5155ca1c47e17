/*
 * Gathers the decoded bytes of one output stream up to a fixed cap and turns them into text only
 * on request.
 */
#include "mcp/output_capture.hpp"

#include "core/encoding.hpp"
#include "core/unicode.hpp"

namespace nrv::mcp {

std::expected<void, std::string> decode_output_chunk(OutputCapture& capture,
                                                     std::string_view data) {
    if (capture.truncated) return {};
    auto bytes = core::base64_decode(data);
    if (!bytes) return std::unexpected("the agent sent invalid base64 output: " + bytes.error());
    // Cannot wrap, because the stored size stays within the cap. A chunk that fills the room
    // exactly is kept whole and does not set the mark.
    std::size_t room = OUTPUT_CAPTURE_BYTES - capture.bytes.size();
    if (bytes->size() > room) {
        capture.bytes.append(*bytes, 0, room);
        capture.truncated = true;
    } else {
        capture.bytes += *bytes;
    }
    return {};
}

std::string capture_text(const OutputCapture& capture) {
    return core::utf8_lossy(capture.bytes);
}

}  // namespace nrv::mcp
