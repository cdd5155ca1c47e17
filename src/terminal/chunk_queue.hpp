#pragma once
// The bounded queue between a remote terminal's pump (the one producer) and its output task
// (the one consumer). While it is full the pump stops reading its channel, which is the
// backpressure towards the server. Full is a number of chunks or of bytes, whichever comes
// first, so that output the page cannot take yet waits in the channel's flow control rather
// than here (one chunk is always taken, however large).
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio.hpp>

#include "core/async.hpp"

namespace nrv::terminal {

class ChunkQueue {
public:
    ChunkQueue(std::size_t capacity, std::size_t byte_capacity)
        : capacity_(capacity), byte_capacity_(byte_capacity) {}

    // Waits while the queue is full; false once the receiver is gone.
    asio::awaitable<bool> push(std::string chunk);
    // The next chunk, waiting for one; nothing once the sender is gone and the queue is empty.
    asio::awaitable<std::optional<std::string>> pop();
    // A chunk that is already waiting, without waiting.
    std::optional<std::string> try_pop();

    void close_sender();
    void close_receiver();

private:
    using WaiterPtr = std::shared_ptr<core::detail::Waiter>;
    void wake(WaiterPtr& w);
    // Under mu_.
    bool has_room() const {
        return chunks_.empty() || (chunks_.size() < capacity_ && bytes_ < byte_capacity_);
    }
    std::string take_front();

    std::mutex mu_;
    std::size_t capacity_;
    std::size_t byte_capacity_;
    std::deque<std::string> chunks_;
    std::size_t bytes_ = 0;
    bool sender_closed_ = false;
    bool receiver_closed_ = false;
    WaiterPtr waiting_sender_;
    WaiterPtr waiting_receiver_;
};

// Closes the sending end when the pump ends, however it ends (also when it is aborted).
class ChunkSender {
public:
    explicit ChunkSender(std::shared_ptr<ChunkQueue> q) : q_(std::move(q)) {}
    ChunkSender(ChunkSender&& o) noexcept = default;
    ChunkSender& operator=(ChunkSender&&) = delete;
    ~ChunkSender() { close(); }
    ChunkQueue& queue() { return *q_; }
    void close() {
        if (q_) q_->close_sender();
        q_.reset();
    }

private:
    std::shared_ptr<ChunkQueue> q_;
};

}  // namespace nrv::terminal
