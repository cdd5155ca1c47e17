#pragma once
// What every remote file command works with: the way to the SFTP session of a live connection,
// the registries of remote uploads and of download part files, the blocking pool for local file
// work, and the limits of tree removals. The application builds one from its state; tests build
// one over a session of their own.
//
// Names and data from the server are untrusted: every answer is checked by the SFTP client, and
// a download writes only the one name it was given, inside the download directory.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include "core/async.hpp"
#include "core/error.hpp"
#include "core/json_text.hpp"
#include "files/limits.hpp"
#include "files/records.hpp"
#include "sftp/client.hpp"

namespace nrv::ssh {
class SshRegistry;
}

namespace nrv::remotefs {

using Answer = std::expected<nlohmann::ordered_json, core::ApiError>;
// An answer written straight to its text (a listing).
using TextAnswer = std::expected<core::JsonText, core::ApiError>;
using SftpPtr = std::shared_ptr<sftp::Client>;
// The SFTP session of a live connection, or "SSH connection not found".
using FindSftp = std::function<asio::awaitable<std::expected<SftpPtr, std::string>>(
    const std::string& connection_id)>;

struct RemoteUpload {
    std::string connection_id;
    std::string part_path;
    core::AsyncMutex lock;  // held by a chunk across its SFTP requests, and by the finish
    // Under `lock`:
    std::string target_path;
    std::uint64_t declared_size = 0;
    std::uint64_t received = 0;
    bool overwrite = false;
    // The part file, open from the first chunk until the finish, the abort or a failed write:
    // an upload pays one OPEN and one CLOSE, not two more round trips for every chunk.
    std::optional<std::string> handle;
    // Set by abort and by the close of the connection; no chunk is taken after it.
    std::atomic<bool> closed{false};
};

struct RemoteUploads {
    std::mutex mu;  // held only for one lookup, insertion or removal
    std::unordered_map<std::string, std::shared_ptr<RemoteUpload>> uploads;
};

// The part files of downloads in progress, by connection id, so that closing a connection
// deletes them.
struct DownloadParts {
    std::mutex mu;
    std::map<std::string, std::vector<std::string>> parts;
};

struct RemoteFs {
    FindSftp find;
    asio::thread_pool* blocking = nullptr;
    std::shared_ptr<RemoteUploads> uploads = std::make_shared<RemoteUploads>();
    std::shared_ptr<DownloadParts> downloads = std::make_shared<DownloadParts>();
    files::TreeLimits tree_limits;
};

// The live connection's SFTP session (find_sftp_session: opened again when its channel ended).
FindSftp sessions_finder(ssh::SshRegistry& registry);

// What a command on one remote path starts from: the connection's SFTP session and the path it
// works on, the one given or (PathForm::canonical) the server's canonical form of it, "~" being
// the home directory. A path holding a NUL byte is refused before the session is looked up.
enum class PathForm { as_given, canonical };
struct RemotePath {
    SftpPtr sftp;
    std::string path;
};
asio::awaitable<std::expected<RemotePath, std::string>> open_remote_path(
    const RemoteFs& fs, const std::string& connection_id, const std::string& path,
    PathForm form = PathForm::as_given);
// Connects the teardown of a closing connection to these registries: its uploads end (their
// part files stay on the host), its download part files are deleted.
void hook_remotefs_teardown(ssh::SshRegistry& registry, std::shared_ptr<RemoteUploads> uploads,
                            std::shared_ptr<DownloadParts> downloads);

// The remote FileStat of attributes: size 0 when absent, mtime in milliseconds, the permission
// word as sent.
files::FileStat file_stat_from_attrs(std::optional<std::string> path,
                                     const sftp::Attributes& attrs);
// "ENOENT: {path}: no such file or directory ({op})" for SSH_FX_NO_SUCH_FILE, else
// "SFTP {op} failed for {path}: {text}".
std::string sftp_op_error(std::string_view op, const std::string& path, const sftp::Error& error);

// A permission word that names a file type other than a regular file or a directory (a FIFO, a
// socket, a device): such a file is never opened, since opening one can stall the server.
bool is_special_file(const sftp::Attributes& attrs);
bool is_symlink(const sftp::Attributes& attrs);

}  // namespace nrv::remotefs
