#pragma once
// The error texts both file sides build, the numbers parsed back out of them for the
// interface's details, and the remote side's mapping of a failure text to the command's error.
//
// Inside the backend a failure is a coded text ("ENOENT: /a: no such file or directory") or a
// plain one; the mapping keeps the codes the interface knows and classifies the rest by wording.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/encoding.hpp"
#include "core/error.hpp"
#include "files/limits.hpp"

namespace nrv::files {

// "ETOOLARGE: size={} maxBytes={} ({reason})".
std::string read_limit_error(std::uint64_t size, std::uint64_t limit, std::string_view reason);

// The bytes of one upload chunk within the chunk limits, or the limit's error. A payload that is
// not Base64 is refused with "Invalid base64 payload: " and the decoder's reason, and says so in
// `invalid_base64`: each side gives that one its own code.
struct ChunkRefused {
    std::string text;
    bool invalid_base64 = false;
};
std::expected<std::string, ChunkRefused> upload_chunk_bytes(core::Base64Bytes chunk);

// "ETREELIMIT: entries={} maxEntries={} depth={} maxDepth={} removed={} partial={} (directory
// tree exceeds the entry/depth limit)", with the limits of `limits`.
std::string tree_limit_error(std::uint32_t entries, std::uint32_t depth, std::uint32_t removed,
                             bool partial, const TreeLimits& limits = {});

// The pieces of a text between runs of Unicode white space.
std::vector<std::string_view> split_white_space(std::string_view text);

// The number after "key=" in the first piece that has one (non-digits stripped from both ends).
std::optional<std::uint64_t> parse_detail_number(std::string_view message, std::string_view key);
// {maxBytes, size}, or nothing when either is missing.
std::optional<nlohmann::json> read_limit_details(std::string_view message);
// {depth, entries, maxDepth, maxEntries, partial, removed}, or nothing when a number is missing.
std::optional<nlohmann::json> tree_limit_details(std::string_view message);

// The error of a remote file command for its failure text.
core::ApiError sftp_error(const std::string& text);

}  // namespace nrv::files
