#pragma once
// Sealed memory files: how long texts and bytes travel between the window and its web process
// beside the messages that name them (a message carries a long string slowly).
#include <cstddef>
#include <optional>
#include <string>

namespace nrv::shell {

// A descriptor, closed with its holder.
class MemoryFile {
public:
    explicit MemoryFile(int fd = -1) : fd_(fd) {}
    ~MemoryFile();
    MemoryFile(MemoryFile&& other) noexcept : fd_(other.release()) {}
    MemoryFile& operator=(MemoryFile&& other) noexcept;
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// A memory file named `name` holding the bytes, sealed so the receiver reads exactly what was
// written; none (errno set) when it cannot be made.
MemoryFile sealed_memory_file(const char* name, const char* data, std::size_t size);
// The bytes of a memory file, from its start.
std::optional<std::string> read_memory_file(int fd);

}  // namespace nrv::shell
