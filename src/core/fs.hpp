#pragma once
// Whole-file reads and the atomic replacement every record file uses: a sibling temporary file,
// written, flushed and closed, then renamed over the target; the temporary removed when a step
// fails, so the target is either the old file or the new one, never a torn mix.
//
// Every write has a temporary of its own, "<name>.<pid>.<random>.tmp" beside the target: two
// writers of one file at once (the window and the daemon share a data directory) then never
// write into each other's temporary, and the last rename wins with a whole file.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace nrv::core {

// The operating system's text for an errno value.
std::string os_error_text(int err);

struct AtomicWriteOptions {
    mode_t mode = 0644;  // permissions of the new file
    bool flush = true;   // fsync before the rename
};

struct AtomicWriteError {
    enum class Step { write, commit };
    Step step;  // write: creating, writing, flushing or closing the temporary; commit: the rename
    int err;    // errno
    std::filesystem::path temp;  // the temporary this write used (gone again by now)
    std::string message() const { return os_error_text(err); }
};

std::expected<void, AtomicWriteError> atomic_replace_file(const std::filesystem::path& target,
                                                          std::string_view bytes,
                                                          const AtomicWriteOptions& options = {});

// Removes the temporaries of `target` that no running writer owns: those of processes that are
// gone, and this process's own. Call it only where this process's writers of the target are
// serialised (under their lock), so none of its own is in flight. The last failure's text.
std::expected<void, std::string> remove_abandoned_temporaries(const std::filesystem::path& target);

// Appends `bytes` to the file open at `fd` for appending, whole or not at all: a write that
// fails part-way (a full disk) is cut back to where it began, so a file of lines never keeps a
// fragment that the next append would be joined to. Appends through here hold the file's lock
// (flock) meanwhile, so the cut-back never takes another writer's line. The error is errno.
std::expected<void, int> append_whole(int fd, std::string_view bytes);

// Writes `text` and a line feed to standard error as one piece, one line at a time in this
// process. Where standard error is a file opened for appending (nrvd's is logs/nrvd.log, which
// the window appends to as well), a line a full disk cuts short is taken back as append_whole
// does; on a terminal or a pipe what was written stays. Failures are ignored.
void stderr_line(std::string_view text);

// Whole file; the error is errno (ENOENT for a missing file).
std::expected<std::string, int> read_whole_file(const std::filesystem::path& path);

// Creates the directory (and parents) and sets its mode; an existing directory gets the mode too.
std::expected<void, std::string> ensure_directory(const std::filesystem::path& path,
                                                  mode_t mode = 0700);

}  // namespace nrv::core
