#pragma once
// Temporaries and part files of both file sides and of the transfer station.
//
// Their names carry a random part, so no other user of a shared folder can plant a link, a
// FIFO or a file of their own at a name before we use it; and they are only ever created as
// new files (exclusively, never through a link), so whatever stands at a name makes the
// creation fail instead of taking the write. Files of ours that are opened again later (the
// part file of a chunked upload) are opened without blocking and checked to be regular, so a
// FIFO swapped in meanwhile never stalls a worker.
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace nrv::files {

// The longest file name the file systems we write to take (local and remote alike).
inline constexpr std::size_t NAME_MAX_BYTES = 255;

// Sixteen hexadecimal digits from the kernel's random source (OpenSSL's generator should that
// fail; a per-process counter mixed with the clock as the last resort, where the exclusive
// creation still guards the name).
std::string random_name_part();

// "{path}.{suffix}" when the last piece of `path` and the suffix fit in one name, else the
// hidden sibling "{dir}/.{suffix}" ("." + suffix for a path without a directory): a name near
// the length limit still gets a temporary beside it.
std::string name_beside(std::string_view path, std::string_view suffix,
                        std::size_t name_max = NAME_MAX_BYTES);

// Creates `path` as a new regular file for writing (O_CREAT|O_EXCL|O_NOFOLLOW, never blocking,
// close-on-exec) with `mode` (narrowed by the umask). The descriptor, or -1 with errno set
// (EEXIST for anything already there, a dangling link included).
int create_new_file(const std::string& path, mode_t mode);

// Opens an existing file for writing (`flags` adds O_NOFOLLOW, O_TRUNC and the like) without
// blocking on a FIFO or a device, and hands it on only when it is a regular file. The
// descriptor (blocking again), or the errno; NOT_REGULAR_FILE when something else stands there.
inline constexpr int NOT_REGULAR_FILE = 0;
std::expected<int, int> open_regular_for_write(const std::string& path, int flags);

}  // namespace nrv::files
