#pragma once
// Staging uploads: files the page holds only in the browser arrive in Base64 chunks of at most
// 1 MiB into a staging file of their own, and the complete upload becomes a ready entry. The
// declared size counts against the quota from the begin on.
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "core/encoding.hpp"
#include "transfer/station.hpp"

namespace nrv::transfer {

inline constexpr std::uint64_t STAGE_MAX_BYTES = 536870912;
inline constexpr std::size_t STAGE_CHUNK_MAX_BYTES = 1048576;
inline constexpr std::size_t STAGE_CHUNK_MAX_BASE64 = 1398104;

std::expected<nlohmann::ordered_json, std::string> stage_local_begin(Station& s,
                                                                     const std::string& name,
                                                                     std::uint64_t size);
std::expected<nlohmann::ordered_json, std::string> write_staging_chunk(
    Station& s, const std::string& staging_id, core::Base64Bytes chunk);
std::expected<TransferEntry, std::string> finish_staging(Station& s, const std::string& staging_id);
bool abort_staging(Station& s, const std::string& staging_id);

}  // namespace nrv::transfer
