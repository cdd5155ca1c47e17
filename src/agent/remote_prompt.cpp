/*
 * Places an agent prompt in a file under the remote home directory over SFTP and deletes it again
 * later. The upload goes in a fixed order: find the home, make the directory, narrow its mode,
 * create the file, write, close, then ask the server which mode the file really has. The small
 * helpers each encode a request and reduce the reply to a value or an sftp::Error, which the
 * upload turns into a full sentence. Once the upload returns a path, the caller owns that remote
 * file and has to hand the path to one of the removal functions.
 */
#include "agent/remote_prompt.hpp"

#include <cstdio>

#include "agent/agent_run.hpp"
#include "sftp/client.hpp"
#include "ssh/remote_path.hpp"

namespace nrv::agent {

namespace {

// Open flags as SFTP version 3 defines them; they are single bits, so create_file can OR them
// together: 0x02 | 0x08 | 0x10 gives 0x1A.
constexpr std::uint32_t FXF_WRITE = 0x02;
constexpr std::uint32_t FXF_CREAT = 0x08;
constexpr std::uint32_t FXF_TRUNC = 0x10;
// Owner only: 0700 on the directory, 0600 on the file, with no group or other bit in either.
constexpr std::uint32_t PROMPT_DIR_MODE = 0700;
constexpr std::uint32_t PROMPT_FILE_MODE = 0600;
// Upper bound for the data in one write request; write_all lowers it when the server states a
// smaller limit.
constexpr std::size_t WRITE_CHUNK_BYTES = 32 * 1024;

void stderr_line(const std::string& text) {
    std::string line = text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// The mask drops the file type bits, so a full mode of 0100644 prints as "644".
std::string octal(std::uint32_t mode) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%o", mode & 07777);
    return buf;
}

// Stands for a reply that is neither a readable handle nor a failure status.
sftp::Error unexpected_answer() { return sftp::Error{0, "the SFTP server sent an unexpected answer"}; }

// Fills in the permissions and no other attribute, so the request asks for a mode change alone.
asio::awaitable<std::expected<void, sftp::Error>> set_mode(sftp::Client& c, const std::string& path,
                                                           std::uint32_t mode) {
    std::string p;
    sftp::Client::put_string(p, path);
    sftp::Attributes a;
    a.permissions = mode;
    sftp::Client::put_attrs(p, a);
    auto r = co_await c.request(sftp::FXP_SETSTAT, std::move(p));
    if (!r) co_return std::unexpected(r.error());
    co_return sftp::Client::expect_status_ok(*r);
}

// Creates the file or empties an existing one. The mode travels with the open request, so the file
// does not have to exist with wider rights first; the server may still choose differently, which
// is why the upload checks afterwards.
asio::awaitable<std::expected<std::string, sftp::Error>> create_file(sftp::Client& c, const std::string& path,
                                                                     std::uint32_t mode) {
    std::string p;
    sftp::Client::put_string(p, path);
    sftp::Client::put_u32(p, FXF_WRITE | FXF_CREAT | FXF_TRUNC);
    sftp::Attributes a;
    a.permissions = mode;
    sftp::Client::put_attrs(p, a);
    auto r = co_await c.request(sftp::FXP_OPEN, std::move(p));
    if (!r) co_return std::unexpected(r.error());
    if (r->type == sftp::FXP_HANDLE) {
        core::WireReader w{r->body};
        std::string handle = w.str();
        // Tested after the read: a handle reply whose body does not decode is an error, never an
        // empty handle.
        if (w.ok) co_return handle;
        co_return std::unexpected(unexpected_answer());
    }
    auto status = sftp::Client::expect_status_ok(*r);
    // An OK status is no answer to an open, because there is no handle to write to, so it fails as
    // well. A failure status is passed on with the server's own error.
    co_return std::unexpected(status ? unexpected_answer() : status.error());
}

asio::awaitable<std::expected<void, sftp::Error>> write_all(sftp::Client& c, const std::string& handle,
                                                            const std::string& bytes) {
    std::size_t chunk = WRITE_CHUNK_BYTES;
    // A stated limit of 0 leaves the default in place, which also keeps the step of the loop below
    // above zero.
    if (c.limits().max_write > 0) chunk = std::min<std::size_t>(chunk, c.limits().max_write);
    // Waits for each status before sending the next piece, so the first failure stops the upload.
    // With 32768-byte pieces, 70000 bytes go out at offsets 0, 32768 and 65536, the last piece
    // holding 4464 bytes.
    for (std::size_t off = 0; off < bytes.size(); off += chunk) {
        std::string p;
        sftp::Client::put_string(p, handle);
        sftp::Client::put_u64(p, off);
        sftp::Client::put_string(p, std::string_view(bytes).substr(off, chunk));
        auto r = co_await c.request(sftp::FXP_WRITE, std::move(p));
        if (!r) co_return std::unexpected(r.error());
        auto ok = sftp::Client::expect_status_ok(*r);
        if (!ok) co_return std::unexpected(ok.error());
    }
    co_return std::expected<void, sftp::Error>{};
}

asio::awaitable<std::expected<void, sftp::Error>> close_handle(sftp::Client& c, const std::string& handle) {
    std::string p;
    sftp::Client::put_string(p, handle);
    auto r = co_await c.request(sftp::FXP_CLOSE, std::move(p));
    if (!r) co_return std::unexpected(r.error());
    co_return sftp::Client::expect_status_ok(*r);
}

}  // namespace

// The strings are taken by value because the coroutine suspends many times and must not depend on
// the caller's copies.
asio::awaitable<std::expected<std::string, std::string>> upload_agent_prompt(ssh::SshRegistry& reg,
                                                                             std::string session_id,
                                                                             std::string prompt) {
    auto found = co_await ssh::find_ssh_connection(reg, session_id);
    if (!found)
        co_return std::unexpected("Could not resolve the remote home directory for the agent prompt: " + found.error());
    // Canonicalizing "." gives the directory the SFTP session starts in, which is taken as the
    // home.
    auto home = co_await ssh::canonicalize_remote_path(*found->second, ".");
    if (!home) co_return std::unexpected("Could not resolve the remote home directory for the agent prompt: " + home.error());
    auto dir = join_remote_path(*home, ".nrv-agent");
    if (!dir) co_return std::unexpected(dir.error());
    // A new name for each upload matters because create_file truncates: a repeated name would wipe
    // a prompt that another run is still reading.
    auto path = agent_prompt_path(*home, next_prompt_file_name());
    if (!path) co_return std::unexpected(path.error());
    auto made = co_await ssh::create_remote_dir(reg, session_id, *dir, true);
    if (!made) co_return std::unexpected("Could not create the remote agent prompt directory " + *dir + ": " + made.error());
    // Looked up again because the session may have ended while the directory was being made.
    // `again` lives until the coroutine ends and keeps `c` usable.
    auto again = co_await ssh::find_ssh_connection(reg, session_id);
    if (!again) co_return std::unexpected("Could not open the SFTP session for the agent prompt: " + again.error());
    sftp::Client& c = *again->second;
    // The directory may be left from an earlier run with wider rights, so its mode is set each
    // time. A failure is just a warning, since the file gets its own mode.
    if (auto m = co_await set_mode(c, *dir, PROMPT_DIR_MODE); !m)
        stderr_line("nrv agent: could not set 0700 on the remote agent prompt directory " + *dir + ": " +
                    m.error().describe());
    auto handle = co_await create_file(c, *path, PROMPT_FILE_MODE);
    if (!handle)
        co_return std::unexpected("Could not create the agent prompt " + *path + " with 0600: " + handle.error().describe());
    // Discards the result of the removal, so the caller hears about the error that led to it.
    auto drop = [&c, p = *path]() -> asio::awaitable<void> { (void)co_await c.remove(p); };
    auto written = co_await write_all(c, *handle, prompt);
    if (!written) {
        (void)co_await close_handle(c, *handle);
        co_await drop();
        co_return std::unexpected("Could not upload the agent prompt to " + *path + ": " + written.error().describe());
    }
    // Servers can report a late write error on close, so the upload counts as complete only after
    // this succeeds.
    auto closed = co_await close_handle(c, *handle);
    if (!closed) {
        co_await drop();
        co_return std::unexpected("Could not finish the agent prompt upload to " + *path + ": " + closed.error().describe());
    }
    // The server may have altered the requested mode. A failed stat or a missing mode leaves the
    // finished upload in use with a warning.
    auto attrs = co_await c.stat(*path);
    if (!attrs) {
        stderr_line("nrv agent: could not verify the mode of the remote agent prompt " + *path + ": " +
                    attrs.error().describe());
    } else if (!attrs->permissions) {
        stderr_line("nrv agent: the remote server did not report a mode for the agent prompt " + *path +
                    "; 0600 was requested on create but cannot be verified");
    } else if ((*attrs->permissions & 077) != 0) {
        // Reached when any group or other bit is set: 0644 & 077 is 044, while 0600 & 077 is 0.
        // The old mode is kept as text for the messages below.
        std::string was = octal(*attrs->permissions);
        auto repaired = co_await set_mode(c, *path, PROMPT_FILE_MODE);
        if (!repaired) {
            // A prompt that others may be able to read is not left behind when its mode cannot be
            // narrowed.
            co_await drop();
            co_return std::unexpected("The remote agent prompt " + *path + " was created with mode " + was +
                                      ", and changing it to 0600 failed: " + repaired.error().describe() +
                                      ". The prompt was removed");
        }
        stderr_line("nrv agent: the remote agent prompt " + *path + " was created with mode " + was +
                    " and repaired to 0600");
    }
    co_return *path;
}

// Reports problems on stderr and returns nothing, so a failed removal cannot change the outcome of
// the run.
asio::awaitable<void> remove_remote_prompt(ssh::SshRegistry& reg, std::string session_id, std::string path) {
    auto found = co_await ssh::find_ssh_connection(reg, session_id);
    if (!found) {
        stderr_line("nrv agent: could not remove the remote agent prompt " + path + ": the SSH session is gone");
        co_return;
    }
    auto removed = co_await found->second->remove(path);
    if (!removed)
        stderr_line("nrv agent: could not remove the remote agent prompt " + path + ": " + removed.error().describe());
}

// Returns at once while the removal goes on in the background. The coroutine holds its own share
// of the registry and its own strings, so the request that started it may end first.
void spawn_prompt_cleanup(std::shared_ptr<ssh::SshRegistry> reg, std::string session_id, std::string path) {
    auto ex = reg->executor();
    asio::co_spawn(
        ex,
        [reg, session_id = std::move(session_id), path = std::move(path)]() -> asio::awaitable<void> {
            co_await remove_remote_prompt(*reg, session_id, path);
        },
        asio::detached);
}

}  // namespace nrv::agent
