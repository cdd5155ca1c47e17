#pragma once
// Small local file operations both file sides use on their local files (saves, part files,
// downloads).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nrv::files {

// Writes the whole buffer (through short writes and EINTR); false with errno set on failure.
bool write_all(int fd, const char* bytes, std::size_t n);
bool write_all_at(int fd, const char* bytes, std::size_t n, std::uint64_t offset);
// Writes every piece in order with gathered writes (through short writes and EINTR); false
// with errno set.
bool write_gathered(int fd, std::vector<std::string_view> pieces);

// open() that never blocks on a FIFO or a device (O_NONBLOCK, O_NOCTTY, O_CLOEXEC); the caller
// checks the opened file with fstat before it reads. The descriptor, or -1 with errno set.
int open_no_block(const std::string& path, int flags);

// rename(2) that refuses to replace an existing entry; where the file system cannot promise
// that, a plain rename. 0, or -1 with errno set.
int rename_no_replace(const std::string& from, const std::string& to);

}  // namespace nrv::files
