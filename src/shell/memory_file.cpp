/*
 * Moves bytes and a running count between processes through memfd files. A sender fills a file and
 * then seals it; a receiver checks seals and size before it allocates or reads. CountFile instead
 * maps its word for writing before it seals, so that mapping stays writable while later ones
 * cannot be. Creation reports failure by an empty holder, while the receiving functions return a
 * text saying what is wrong.
 */
#include "shell/memory_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

namespace nrv::shell {

namespace {

constexpr int SEALS = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;

// A single write may take only part of the data, so this goes on from where the last one stopped.
// On false, errno is still that of the failed write.
bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

MemoryFile::~MemoryFile() {
    if (fd_ >= 0) ::close(fd_);
}

MemoryFile& MemoryFile::operator=(MemoryFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        // release() leaves the other holder at -1, so the descriptor is closed once.
        fd_ = other.release();
    }
    return *this;
}

MemoryFile sealed_memory_file(const char* name, const char* data, std::size_t size) {
    return sealed_memory_file(name, std::string_view(data, size), std::string_view());
}

MemoryFile sealed_memory_file(const char* name, std::string_view first, std::string_view then) {
    MemoryFile file(::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!file) return file;
    // Sealing has to come last, since F_SEAL_WRITE makes further writes fail. F_SEAL_SEAL then
    // fixes the set of seals.
    if (!write_all(file.get(), first.data(), first.size()) ||
        !write_all(file.get(), then.data(), then.size()) ||
        ::fcntl(file.get(), F_ADD_SEALS, SEALS | F_SEAL_SEAL) != 0) {
        // Dropping the file closes its descriptor, which may change errno, so the original cause
        // is kept for the caller.
        int err = errno;
        file = MemoryFile();
        errno = err;
    }
    return file;
}

std::expected<std::size_t, std::string> check_sealed_memory_file(int fd, std::uint64_t announced,
                                                                 std::uint64_t limit) {
    // Only memory files have seals: anything else (a pipe, a file on disk) fails here.
    const int seals = ::fcntl(fd, F_GET_SEALS);
    if (seals < 0)
        return std::unexpected(std::string("not a memory file: ") + std::strerror(errno));
    // Further seals may be present, such as F_SEAL_SEAL; only these three are required.
    if ((seals & SEALS) != SEALS)
        return std::unexpected(std::string("not sealed against writing, growing and shrinking"));
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return std::unexpected(std::string("cannot be examined: ") + std::strerror(errno));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // Together with the equality below this bounds the real size too: with a limit of 64, an
    // announced 100 is refused here even if the file holds 10.
    if (announced > limit)
        return std::unexpected("announces " + std::to_string(announced) + " bytes, more than the " +
                               std::to_string(limit) + " taken");
    if (size != announced)
        return std::unexpected("holds " + std::to_string(size) + " bytes where " +
                               std::to_string(announced) + " were announced");
    return static_cast<std::size_t>(size);
}

std::expected<std::string, std::string> read_sealed_memory_file(int fd, std::uint64_t announced,
                                                                std::uint64_t limit) {
    auto size = check_sealed_memory_file(fd, announced, limit);
    if (!size) return std::unexpected(std::move(size.error()));
    std::string text(*size, '\0');
    std::size_t done = 0;
    while (done < text.size()) {
        // Explicit offsets are needed because a descriptor passed on from the writer shares its
        // file position, which writing left at the end.
        ssize_t n = ::pread(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(std::string("cannot be read: ") + std::strerror(errno));
        // Without this exit a read that yields nothing would repeat forever.
        if (n == 0) return std::unexpected(std::string("ended before its size"));
        done += static_cast<std::size_t>(n);
    }
    return text;
}

// Only the mapping is undone here; file_ closes its own descriptor.
CountFile::~CountFile() {
    if (word_) ::munmap(word_, BYTES);
}

CountFile::CountFile(CountFile&& other) noexcept
    : file_(std::move(other.file_)), word_(std::exchange(other.word_, nullptr)) {}

CountFile& CountFile::operator=(CountFile&& other) noexcept {
    if (this != &other) {
        if (word_) ::munmap(word_, BYTES);
        file_ = std::move(other.file_);
        word_ = std::exchange(other.word_, nullptr);
    }
    return *this;
}

CountFile CountFile::create(const char* name) {
    // An atomic that fell back on a lock would use one private to each process, which could not
    // order the two sides.
    static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
    CountFile count;
    MemoryFile file(::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING));
    // The file starts empty, so it gets its eight bytes before F_SEAL_GROW forbids that and before
    // the word is touched through the mapping.
    if (!file || ::ftruncate(file.get(), BYTES) != 0) return count;
    void* at = ::mmap(nullptr, BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, file.get(), 0);
    if (at == MAP_FAILED) return count;
    // Sealed once mapped: the mapping made before keeps its writing, any made after cannot.
    if (::fcntl(file.get(), F_ADD_SEALS,
                F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE | F_SEAL_SEAL) != 0) {
        int err = errno;
        ::munmap(at, BYTES);
        errno = err;
        return count;
    }
    // The members are set only once every step has succeeded, so each earlier return hands back a
    // holder that tests false.
    count.file_ = std::move(file);
    count.word_ = new (at) std::atomic<std::uint64_t>(0);
    return count;
}

std::expected<CountFile, std::string> CountFile::map_for_reading(int fd) {
    const int seals = ::fcntl(fd, F_GET_SEALS);
    if (seals < 0)
        return std::unexpected(std::string("not a memory file: ") + std::strerror(errno));
    // Write seals are not asked for, as the writer goes on storing through its own mapping.
    if ((seals & (F_SEAL_SHRINK | F_SEAL_GROW)) != (F_SEAL_SHRINK | F_SEAL_GROW))
        return std::unexpected(std::string("not sealed against growing and shrinking"));
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return std::unexpected(std::string("cannot be examined: ") + std::strerror(errno));
    if (static_cast<std::uint64_t>(st.st_size) != BYTES)
        return std::unexpected("holds " + std::to_string(st.st_size) + " bytes, not " +
                               std::to_string(BYTES));
    void* at = ::mmap(nullptr, BYTES, PROT_READ, MAP_SHARED, fd, 0);
    if (at == MAP_FAILED)
        return std::unexpected(std::string("cannot be mapped: ") + std::strerror(errno));
    CountFile count;
    // file_ stays empty, so fd() gives -1 and the caller still owns its descriptor; the mapping
    // remains valid after that is closed. The pages are read-only, so store() on this object would
    // fault.
    count.word_ = static_cast<std::atomic<std::uint64_t>*>(at);
    return count;
}

}  // namespace nrv::shell
