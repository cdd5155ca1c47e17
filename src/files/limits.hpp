#pragma once
// The limits both file sides keep.
#include <cstdint>
#include <optional>

namespace nrv::files {

// A bounded read answers at most this much unless asked for more, and never more than the
// maximum.
inline constexpr std::uint64_t READ_DEFAULT_BYTES = 8388608;
inline constexpr std::uint64_t READ_MAX_BYTES = 20971520;
// A whole-file write, decoded and as padded Base64 text.
inline constexpr std::uint64_t WRITE_MAX_BYTES = 8388608;
inline constexpr std::uint64_t WRITE_MAX_BASE64_CHARS = 11184812;
// One upload or download.
inline constexpr std::uint64_t TRANSFER_MAX_BYTES = 536870912;
// One upload chunk, decoded and as padded Base64 text.
inline constexpr std::uint64_t CHUNK_MAX_BYTES = 1048576;
inline constexpr std::uint64_t CHUNK_MAX_BASE64_CHARS = 1398104;
// A recursive removal.
inline constexpr std::uint32_t TREE_MAX_ENTRIES = 50000;
inline constexpr std::uint32_t TREE_MAX_DEPTH = 64;

// The read limit for a `maxBytes` argument: the default when absent, else at least 1 and at
// most the maximum.
inline std::uint64_t read_limit(std::optional<std::uint64_t> max_bytes) {
    if (!max_bytes) return READ_DEFAULT_BYTES;
    if (*max_bytes < 1) return 1;
    return *max_bytes > READ_MAX_BYTES ? READ_MAX_BYTES : *max_bytes;
}

// The limits of one tree removal; tests pass small ones.
struct TreeLimits {
    std::uint32_t max_entries = TREE_MAX_ENTRIES;
    std::uint32_t max_depth = TREE_MAX_DEPTH;
};

}  // namespace nrv::files
