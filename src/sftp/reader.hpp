#pragma once
// Reading a remote file in order with many READs in flight: the next pieces are asked for
// while the earlier ones are consumed, so a transfer moves at the link's speed rather than one
// round trip per piece (OpenSSH's own client keeps 64 in flight). A short answer in the middle
// of the file is asked for again from where it stopped.
#include <cstdint>
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <string>

#include <asio.hpp>

#include "sftp/client.hpp"

namespace nrv::sftp {

// Bytes of the file as they came: the answer itself, not a copy of it. Its text goes back to
// the reader's pool when the chunk is done with.
struct Chunk {
    std::string storage;
    std::size_t begin = 0;
    std::size_t size = 0;
    std::shared_ptr<BodyPool> pool;

    Chunk() = default;
    Chunk(Chunk&&) noexcept = default;
    Chunk& operator=(Chunk&&) noexcept = default;
    ~Chunk() {
        if (pool) pool->give(std::move(storage));
    }
    std::string_view bytes() const { return std::string_view(storage).substr(begin, size); }
    bool empty() const { return size == 0; }
};

class FileReader {
public:
    static constexpr std::uint64_t TO_END = std::numeric_limits<std::uint64_t>::max();

    // Reads [offset, end) of the open `handle` (end TO_END: up to the end of the file), at
    // most `max_chunk` bytes a READ when it is not 0. `expected_end` is where the file is
    // thought to end (its size as last seen): the READ that reaches it asks for no more than
    // up to there, so a file that has not changed is read without a short answer to ask again
    // (a small file in one round trip, its end of file answered beside its bytes). The file is
    // still read until the server says it ends.
    FileReader(std::shared_ptr<Client> client, std::string handle, std::uint64_t offset,
               std::uint64_t end, std::size_t window = MAX_REQUESTS_IN_FLIGHT,
               std::size_t max_chunk = 0, std::uint64_t expected_end = TO_END);
    // Requests still in flight are left to finish on their own; their answers are dropped.
    ~FileReader();
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;

    // The next bytes in file order; empty at the end of the file or of the range.
    asio::awaitable<std::expected<Chunk, Error>> next();

private:
    struct Slot;
    void fill();
    std::shared_ptr<Slot> ask(std::uint64_t offset, std::uint32_t length);

    std::shared_ptr<Client> client_;
    std::string handle_;
    std::uint64_t next_offset_;
    std::uint64_t end_;
    std::uint64_t expected_end_;
    std::size_t window_;
    std::size_t chunk_;
    bool at_end_ = false;
    std::deque<std::shared_ptr<Slot>> slots_;
    // The answers' texts, used again once their chunks are done with.
    std::shared_ptr<BodyPool> pool_;
};

// A small file read whole without the caller waiting between its steps: OPEN, then READs of
// the bytes expected beside the one that answers the end, each next step sent from the link's
// thread as the answer before it arrives, and a CLOSE that nothing waits for. A file fetched
// this way costs its two round trips and no hop to the caller's thread between them, which is
// most of what many small files cost. It starts when made, so the caller can make ready what
// the bytes go to meanwhile. Short answers are asked again where they stopped and a file that
// grew is read on to its end, up to `limit` bytes (past that, too_large and nothing more).
class WholeFileRead {
public:
    enum class Failed { none, open, read, too_large };
    struct Result {
        Failed failed = Failed::none;
        Error error;
        std::string bytes;
    };

    WholeFileRead(std::shared_ptr<Client> client, const std::string& path, std::uint64_t expected,
                  std::uint64_t limit, std::size_t max_chunk);
    // Once: the outcome, when it is there.
    asio::awaitable<Result> result();

    struct Run;

private:
    std::shared_ptr<Run> run_;
};

}  // namespace nrv::sftp
