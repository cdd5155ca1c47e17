#pragma once
// Sealed memory files: how long texts and bytes travel between the window and its web process
// beside the messages that name them (a message carries a long string slowly). The sender
// writes the bytes into a memory file, seals it and sends its descriptor with the number of
// bytes; the receiver checks the file before it reads or maps it.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace nrv::shell {

// The most a receiver takes in one memory file: an answer for the page (a listing of a million
// entries is about 130 MB), an argument for the window (the largest the page sends, a whole
// file to save as Base64, is about 11 MB).
inline constexpr std::uint64_t ANSWER_BESIDE_MAX_BYTES = std::uint64_t{1} << 30;
inline constexpr std::uint64_t ARGUMENT_BESIDE_MAX_BYTES = std::uint64_t{64} << 20;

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
// The same holding `first` then `then`, without joining them first.
MemoryFile sealed_memory_file(const char* name, std::string_view first, std::string_view then);

// What a receiver makes sure of before it reads a memory file it was sent: that it is a memory
// file sealed against writing, growing and shrinking (else its sender could change the bytes
// while they are read, or cut the file under a mapping of it, which kills the reader), that it
// holds exactly the `announced` bytes (no text cut short or padded) and no more than `limit`.
// Answers its size, or what is wrong with it.
std::expected<std::size_t, std::string> check_sealed_memory_file(int fd, std::uint64_t announced,
                                                                 std::uint64_t limit);
// The bytes of such a file, checked so.
std::expected<std::string, std::string> read_sealed_memory_file(int fd, std::uint64_t announced,
                                                                std::uint64_t limit);

// A count that one process raises and another only reads, without a message and without the
// reader's main loop: a memory file of one 64-bit word, mapped by both. The writer makes the
// file, maps it for writing and then seals it against growing and shrinking (a reader's mapping
// of a file cut short would kill the reader when read) and against any later writer, so that the
// reader, handed a descriptor of it, can only map it for reading. The writer never reads what is
// in it: it stores its own count there, whatever the file holds.
class CountFile {
public:
    static constexpr std::size_t BYTES = sizeof(std::uint64_t);

    CountFile() = default;
    ~CountFile();
    CountFile(CountFile&& other) noexcept;
    CountFile& operator=(CountFile&& other) noexcept;
    CountFile(const CountFile&) = delete;
    CountFile& operator=(const CountFile&) = delete;

    // The writer's: a file holding 0, mapped here for writing and sealed; invalid (errno set)
    // when it cannot be made.
    static CountFile create(const char* name);
    // The reader's: the file behind `fd` (not taken) mapped for reading, once it is a memory
    // file of BYTES sealed against growing and shrinking; else what is wrong with it.
    static std::expected<CountFile, std::string> map_for_reading(int fd);

    explicit operator bool() const { return word_ != nullptr; }
    // The writer's descriptor, to hand to a reader; -1 for a reader.
    int fd() const { return file_.get(); }
    // The writer only.
    void store(std::uint64_t value) { word_->store(value, std::memory_order_release); }
    // The reader only.
    std::uint64_t load() const { return word_->load(std::memory_order_acquire); }

private:
    MemoryFile file_;
    std::atomic<std::uint64_t>* word_ = nullptr;
};

}  // namespace nrv::shell
