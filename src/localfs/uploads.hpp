#pragma once
// Chunked uploads into the local file system. The bytes go into a part file beside the
// destination and are moved into place at finish, when the declared size has arrived; until
// then the destination is not touched. The move is one rename(2): the old destination (its
// permission bits carried over to the new file) stays whole until the new one replaces it,
// and a failed move leaves it as it was.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/encoding.hpp"
#include "files/records.hpp"

namespace nrv::localfs {

struct LocalUpload {
    std::string part_path;
    std::string target_path;  // normalized; also what messages and the answer name
    std::mutex mu;            // held by a chunk across its write, and by the finish
    std::uint64_t declared_size = 0;
    std::uint64_t received = 0;
    bool overwrite = false;
    std::atomic<bool> closed{false};
};

// The registry of open local uploads in the application state.
struct LocalUploads {
    std::mutex mu;
    std::unordered_map<std::string, std::shared_ptr<LocalUpload>> uploads;
};

std::expected<std::string, std::string> begin_local_upload(LocalUploads& reg,
                                                           const std::string& path,
                                                           std::uint64_t size, bool overwrite);
std::expected<std::uint64_t, std::string> write_local_upload_chunk(LocalUploads& reg,
                                                                   const std::string& upload_id,
                                                                   core::Base64Bytes chunk);
std::expected<files::FileStat, std::string> finish_local_upload(LocalUploads& reg,
                                                                const std::string& upload_id);
bool abort_local_upload(LocalUploads& reg, const std::string& upload_id);
// The program's exit: every open upload ends (a chunk still writing then reports the session
// gone) and its part file is deleted; failures to delete are ignored.
void abandon_local_uploads(LocalUploads& reg);

}  // namespace nrv::localfs
