/*
 * Places a prompt file in a private directory under the remote home and takes it away again. The
 * upload resolves the home, makes the directory, creates the file, writes and closes it, and then
 * checks the mode the server really gave it. Failures up to the close end the upload, while a mode
 * that merely cannot be checked is only reported on standard error. The caller keeps the returned
 * path and passes it to one of the removal functions after the run.
 */
#include "agent_bridge/remote_prompt.hpp"

#include <cstdio>

#include "agent_bridge/agent_run.hpp"
#include "core/fs.hpp"
#include "sftp/client.hpp"
#include "ssh/remote_path.hpp"

namespace nrv::agent {

namespace {

constexpr std::uint32_t PROMPT_DIR_MODE = 0700;
constexpr std::uint32_t PROMPT_FILE_MODE = 0600;

using core::stderr_line;

// The mask drops the file type bits a server may report along with the mode: 0100644 becomes
// "644". Four octal digits at most remain, well within the buffer.
std::string octal(std::uint32_t mode) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%o", mode & 07777);
    return buf;
}

// Only the permissions are filled in, so a setstat with this asks for no other change.
sftp::Attributes with_mode(std::uint32_t mode) {
    sftp::Attributes a;
    a.permissions = mode;
    return a;
}

}  // namespace

// The strings are taken by value because the coroutine reads them after its first wait, when a
// caller's temporaries could be gone.
asio::awaitable<std::expected<std::string, std::string>> upload_agent_prompt(ssh::SshRegistry& reg,
                                                                             std::string session_id,
                                                                             std::string prompt) {
    auto found = co_await ssh::find_sftp_session(reg, session_id);
    if (!found)
        co_return std::unexpected(
            "Could not resolve the remote home directory for the agent prompt: " + found.error());
    // The server resolves "." to the directory the SFTP session starts in, and that is taken as
    // the home directory.
    auto home = co_await ssh::canonicalize_remote_path(**found, ".");
    if (!home)
        co_return std::unexpected(
            "Could not resolve the remote home directory for the agent prompt: " + home.error());
    auto dir = join_remote_path(*home, ".nrv-agent");
    if (!dir) co_return std::unexpected(dir.error());
    auto path = agent_prompt_path(*home, next_prompt_file_name());
    if (!path) co_return std::unexpected(path.error());
    auto made = co_await ssh::create_remote_dir(reg, session_id, *dir, true);
    if (!made)
        co_return std::unexpected("Could not create the remote agent prompt directory " + *dir +
                                  ": " + made.error());
    auto again = co_await ssh::find_sftp_session(reg, session_id);
    if (!again)
        co_return std::unexpected("Could not open the SFTP session for the agent prompt: " +
                                  again.error());
    // `c` is a reference to the client reached through `again`, and `drop` captures it too, so
    // `again` has to stay in place until the end.
    sftp::Client& c = **again;
    // Done even if the directory was there before, as its mode may be wider. A failure does not
    // stop the upload, because the file asks for its own 0600.
    if (auto m = co_await c.setstat(*dir, with_mode(PROMPT_DIR_MODE)); !m)
        stderr_line("nrv agent: could not set 0700 on the remote agent prompt directory " + *dir +
                    ": " + m.error().describe());
    // Made only as a new file (SSH_FXF_EXCL): its name follows from the time, the process and a
    // counter, so a link or a file planted there beforehand fails the upload instead of taking
    // the prompt somewhere else.
    auto handle = co_await c.open(*path, sftp::FXF_WRITE | sftp::FXF_CREAT | sftp::FXF_EXCL,
                                  with_mode(PROMPT_FILE_MODE));
    if (!handle)
        co_return std::unexpected("Could not create the agent prompt " + *path +
                                  " with 0600: " + handle.error().describe());
    // Removes the file after a later step has failed; its own failure is ignored so that the first
    // error is the one reported. The lambda needs a name: its captures live in the closure, which
    // must outlast the coroutine it starts.
    auto drop = [&c, p = *path]() -> asio::awaitable<void> { (void)co_await c.remove(p); };
    auto written = co_await c.write_at(*handle, 0, prompt);
    // The handle is closed before the removal, since some servers refuse to delete a file that is
    // still open.
    if (!written) {
        (void)co_await c.close_handle(*handle);
        co_await drop();
        co_return std::unexpected("Could not upload the agent prompt to " + *path + ": " +
                                  written.error().describe());
    }
    // A failed close counts as a failed upload, because a server may report only then that the
    // data was not stored.
    auto closed = co_await c.close_handle(*handle);
    if (!closed) {
        co_await drop();
        co_return std::unexpected("Could not finish the agent prompt upload to " + *path + ": " +
                                  closed.error().describe());
    }
    // The mode in the open request is only a wish that the server may change or ignore, so the
    // result is read back. Any group or other bit calls for a repair: 0644 & 077 gives 044, while
    // 0600 gives 0 and passes.
    auto attrs = co_await c.stat(*path);
    if (!attrs) {
        stderr_line("nrv agent: could not verify the mode of the remote agent prompt " + *path +
                    ": " + attrs.error().describe());
    } else if (!attrs->permissions) {
        stderr_line("nrv agent: the remote server did not report a mode for the agent prompt " +
                    *path + "; 0600 was requested on create but cannot be verified");
    } else if ((*attrs->permissions & 077) != 0) {
        // Kept as text before the repair so that both messages below can name the mode the file
        // was created with.
        std::string was = octal(*attrs->permissions);
        auto repaired = co_await c.setstat(*path, with_mode(PROMPT_FILE_MODE));
        if (!repaired) {
            // The file is known to be open to others here, so it is removed rather than left
            // behind with the prompt in it.
            co_await drop();
            co_return std::unexpected(
                "The remote agent prompt " + *path + " was created with mode " + was +
                ", and changing it to 0600 failed: " + repaired.error().describe() +
                ". The prompt was removed");
        }
        stderr_line("nrv agent: the remote agent prompt " + *path + " was created with mode " +
                    was + " and repaired to 0600");
    }
    co_return *path;
}

// Looks the session up anew, since it may have ended during the run; then the file stays on the
// host and only a message tells of it.
asio::awaitable<void> remove_remote_prompt(ssh::SshRegistry& reg, std::string session_id,
                                           std::string path) {
    auto found = co_await ssh::find_sftp_session(reg, session_id);
    if (!found) {
        stderr_line("nrv agent: could not remove the remote agent prompt " + path +
                    ": the SSH session is gone");
        co_return;
    }
    auto removed = co_await (*found)->remove(path);
    if (!removed)
        stderr_line("nrv agent: could not remove the remote agent prompt " + path + ": " +
                    removed.error().describe());
}

// The task holds its own share of the registry and its own strings, so it may outlive the caller.
// Being detached, it hands no result back.
void spawn_prompt_cleanup(std::shared_ptr<ssh::SshRegistry> reg, std::string session_id,
                          std::string path) {
    auto ex = reg->executor();
    asio::co_spawn(
        ex,
        [reg, session_id = std::move(session_id), path = std::move(path)]()
            -> asio::awaitable<void> { co_await remove_remote_prompt(*reg, session_id, path); },
        asio::detached);
}

}  // namespace nrv::agent
