#pragma once
// Texts for the answers of one bulk reader, given back once their bytes have been used and taken
// again for its next answers.
//
// A reader's answers arrive on the connection's thread, each in a text of its own of up to
// 64 KiB or more, and are let go on the thread that wrote their bytes out. Fresh texts each time
// made the allocator give the memory back to the system as it went (releasing it flushes every
// processor's address translations) and fault it in again page by page for the next answers:
// about a fifth of the connection thread's time in a large download, and a tenth of its speed
// where two processors serve both ends. A pool keeps those pages in use instead.
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace nrv::sftp {

class BodyPool {
public:
    // Keeps at most `keep` texts (a reader's requests in flight).
    explicit BodyPool(std::size_t keep) : keep_(keep) {}
    BodyPool(const BodyPool&) = delete;
    BodyPool& operator=(const BodyPool&) = delete;

    // An empty text with room for `bytes`: one given back when there is one. Any thread.
    std::string take(std::size_t bytes);
    // Kept for a later take while fewer than `keep` are kept; else let go. Any thread.
    void give(std::string text);

private:
    std::mutex mu_;
    std::vector<std::string> free_;
    const std::size_t keep_;
};

}  // namespace nrv::sftp
