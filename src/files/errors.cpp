/*
 * Turns limits and failures into coded texts and turns such texts back into structured API errors.
 * The numbers cross the backend inside the message as "key=value" pieces, so the builders and the
 * parsers share one spelling of the keys. A failure text ends in sftp_error, which splits off the
 * code, recovers the details for the two limit codes, and falls back on the wording when the code
 * is not one it keeps.
 */
#include "files/errors.hpp"

#include <charconv>

#include "core/unicode.hpp"

namespace nrv::files {

std::string read_limit_error(std::uint64_t size, std::uint64_t limit, std::string_view reason) {
    return core::prefix_error_code("ETOOLARGE", "size=" + std::to_string(size) +
                                                    " maxBytes=" + std::to_string(limit) + " (" +
                                                    std::string(reason) + ")");
}

// The text length is checked first, so an oversized payload is refused before it is decoded. The
// text limit is the padded length of a full chunk: 1048576 bytes make 349526 groups of four, or
// 1398104 characters.
std::expected<std::string, ChunkRefused> upload_chunk_bytes(core::Base64Bytes chunk) {
    if (chunk.text_length() > CHUNK_MAX_BASE64_CHARS)
        return std::unexpected(
            ChunkRefused{read_limit_error(chunk.text_length(), CHUNK_MAX_BASE64_CHARS,
                                          "upload chunk exceeds the 1 MiB base64 limit")});
    auto bytes = chunk.take();
    if (!bytes)
        return std::unexpected(ChunkRefused{"Invalid base64 payload: " + bytes.error(), true});
    // The text limit alone does not ensure this: 1398104 characters without padding decode to
    // 1048578 bytes, two over.
    if (bytes->size() > CHUNK_MAX_BYTES)
        return std::unexpected(ChunkRefused{read_limit_error(
            bytes->size(), CHUNK_MAX_BYTES, "upload chunk exceeds the 1 MiB limit")});
    return std::move(*bytes);
}

std::string tree_limit_error(std::uint32_t entries, std::uint32_t depth, std::uint32_t removed,
                             bool partial, const TreeLimits& limits) {
    // tree_limit_details looks these keys up by name, so a key renamed here must be renamed there,
    // or the error loses its details.
    return core::prefix_error_code(
        "ETREELIMIT",
        "entries=" + std::to_string(entries) + " maxEntries=" + std::to_string(limits.max_entries) +
            " depth=" + std::to_string(depth) + " maxDepth=" + std::to_string(limits.max_depth) +
            " removed=" + std::to_string(removed) + " partial=" + (partial ? "true" : "false") +
            " (directory tree exceeds the entry/depth limit)");
}

// The pieces are views into the text, which must outlive them. Leading, trailing and repeated
// white space gives no empty pieces.
std::vector<std::string_view> split_white_space(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t pos = 0, start = 0;
    bool in_piece = false;
    while (pos < text.size()) {
        // Kept because next_code_point moves pos on; a piece starts or ends before the character
        // just read.
        std::size_t at = pos;
        auto cp = core::next_code_point(text, pos);
        // An ill-formed part has no code point and so belongs to the piece around it.
        bool space = cp && core::is_unicode_white_space(*cp);
        if (space) {
            if (in_piece) out.push_back(text.substr(start, at - start));
            in_piece = false;
        } else if (!in_piece) {
            in_piece = true;
            start = at;
        }
    }
    if (in_piece) out.push_back(text.substr(start));
    return out;
}

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The value part of one "key=value" piece: non-digits stripped from both ends, then decimal.
std::optional<std::uint64_t> detail_value(std::string_view rest) {
    // Stripping lets punctuation cling to a number: "(12)," gives 12. A sign goes too, so "-5"
    // gives 5.
    std::size_t b = 0, e = rest.size();
    while (b < e && !is_digit(rest[b])) ++b;
    while (e > b && !is_digit(rest[e - 1])) --e;
    if (b == e) return std::nullopt;
    std::uint64_t v = 0;
    auto [ptr, ec] = std::from_chars(rest.data() + b, rest.data() + e, v);
    // Rejects a number above the 64-bit range, and one with other characters inside: "12a3" stops
    // at the a, short of the end.
    if (ec != std::errc() || ptr != rest.data() + e) return std::nullopt;
    return v;
}

}  // namespace

std::optional<std::uint64_t> parse_detail_number(std::string_view message, std::string_view key) {
    for (auto piece : split_white_space(message)) {
        // The size test comes first so that the index of '=' is in range. Requiring '=' right
        // after the key keeps "depth" from matching "depthLimit=3".
        if (piece.size() <= key.size() || !piece.starts_with(key) || piece[key.size()] != '=')
            continue;
        // A piece whose value is unreadable does not end the search; a later one with the same key
        // may still answer.
        if (auto v = detail_value(piece.substr(key.size() + 1))) return v;
    }
    return std::nullopt;
}

std::optional<nlohmann::json> read_limit_details(std::string_view message) {
    std::optional<std::uint64_t> size, max_bytes;
    // The last piece of each key decides here, even when its value is unreadable: "size=1 size=x"
    // leaves no size.
    for (auto piece : split_white_space(message)) {
        if (piece.starts_with("size="))
            size = detail_value(piece.substr(5));
        else if (piece.starts_with("maxBytes="))
            max_bytes = detail_value(piece.substr(9));
    }
    if (!size || !max_bytes) return std::nullopt;
    nlohmann::json d = nlohmann::json::object();
    d["maxBytes"] = *max_bytes;
    d["size"] = *size;
    return d;
}

std::optional<nlohmann::json> tree_limit_details(std::string_view message) {
    auto entries = parse_detail_number(message, "entries");
    auto max_entries = parse_detail_number(message, "maxEntries");
    auto depth = parse_detail_number(message, "depth");
    auto max_depth = parse_detail_number(message, "maxDepth");
    auto removed = parse_detail_number(message, "removed");
    // Only the numbers are required; without a "partial=true" piece, partial is reported as false.
    if (!entries || !max_entries || !depth || !max_depth || !removed) return std::nullopt;
    bool partial = false;
    for (auto piece : split_white_space(message))
        if (piece == "partial=true") partial = true;
    nlohmann::json d = nlohmann::json::object();
    d["depth"] = *depth;
    d["entries"] = *entries;
    d["maxDepth"] = *max_depth;
    d["maxEntries"] = *max_entries;
    d["partial"] = partial;
    d["removed"] = *removed;
    return d;
}

core::ApiError sftp_error(const std::string& text) {
    if (auto split = core::split_coded_message(text)) {
        // For "ENOENT: /a: no such file" the code is ENOENT, and the message goes on without it.
        auto [code, message] = *split;
        for (std::string_view kept :
             {"EEXIST", "EISDIR", "ENOENT", "EINVAL", "ENOTEMPTY", "validation"})
            if (code == kept) return core::make_api_error(code, std::string(message));
        if (code == "ETOOLARGE" || code == "ETREELIMIT") {
            auto details =
                code == "ETOOLARGE" ? read_limit_details(message) : tree_limit_details(message);
            // A limit message whose numbers cannot be read still keeps its code, just without
            // details.
            if (details)
                return core::make_api_error_with_details(code, std::string(message),
                                                         std::move(*details));
            return core::make_api_error(code, std::string(message));
        }
    }
    // Reached by plain texts and by codes not handled above; the whole text, any code included,
    // becomes the message. The match is case-sensitive, and "Permission denied" wins when both
    // wordings occur.
    std::string_view code = "sftp";
    if (text.find("Permission denied") != std::string::npos)
        code = "EACCES";
    else if (text.find("not found") != std::string::npos)
        code = "not_found";
    return core::make_api_error(code, text);
}

}  // namespace nrv::files
