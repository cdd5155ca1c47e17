#pragma once
// The bounded queue between a remote terminal's pump (the one producer) and its output task
// (the one consumer). While it is full the pump stops reading its channel, which is the
// backpressure towards the server.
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
    explicit ChunkQueue(std::size_t capacity) : capacity_(capacity) {}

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

    std::mutex mu_;
    std::size_t capacity_;
    std::deque<std::string> chunks_;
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
