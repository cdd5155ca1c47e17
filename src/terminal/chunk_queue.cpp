/*
 * Passes chunks from one producer coroutine to one consumer coroutine, with all state under one
 * mutex. Each side tries its operation under the lock and, if it cannot proceed, parks a waiter
 * that the other side or a close call wakes. Waking hands over no data: the woken side loops and
 * looks at the queue again.
 */
#include "terminal/chunk_queue.hpp"

namespace nrv::terminal {

// Callers hold mu_. The slot is emptied first, and done lets only one of wake and cancellation
// complete a waiter.
void ChunkQueue::wake(WaiterPtr& w) {
    if (!w) return;
    auto waiter = std::exchange(w, nullptr);
    if (waiter->done) return;
    waiter->done = true;
    waiter->complete({});
}

asio::awaitable<bool> ChunkQueue::push(std::string chunk) {
    for (;;) {
        {
            std::lock_guard lk(mu_);
            if (receiver_closed_) co_return false;
            if (has_room()) {
                // Room is judged before the chunk is added, so the byte limit can be passed once:
                // with a limit of 100 and 90 queued, a chunk of 50 still enters, and the next push
                // waits until fewer than 100 remain.
                bytes_ += chunk.size();
                chunks_.push_back(std::move(chunk));
                wake(waiting_receiver_);
                co_return true;
            }
        }
        co_await core::detail::async_park(
            asio::use_awaitable,
            [this](WaiterPtr w) {
                std::lock_guard lk(mu_);
                // The consumer may have popped or closed since the lock was released above;
                // without this second test that wake would be lost and the push could stay parked.
                if (receiver_closed_ || has_room()) {
                    w->done = true;
                    w->complete({});
                } else {
                    waiting_sender_ = std::move(w);
                }
            },
            [this](WaiterPtr w) {
                std::lock_guard lk(mu_);
                if (w->done) return;
                w->done = true;
                if (waiting_sender_ == w) waiting_sender_.reset();
                w->complete(asio::error::operation_aborted);
            });
    }
}

asio::awaitable<std::optional<std::string>> ChunkQueue::pop() {
    for (;;) {
        {
            std::lock_guard lk(mu_);
            if (!chunks_.empty()) {
                auto c = take_front();
                wake(waiting_sender_);
                co_return c;
            }
            // Tested after the chunks, so what was queued before the sender closed is still
            // delivered.
            if (sender_closed_) co_return std::nullopt;
        }
        co_await core::detail::async_park(
            asio::use_awaitable,
            [this](WaiterPtr w) {
                std::lock_guard lk(mu_);
                if (!chunks_.empty() || sender_closed_) {
                    w->done = true;
                    w->complete({});
                } else {
                    waiting_receiver_ = std::move(w);
                }
            },
            [this](WaiterPtr w) {
                std::lock_guard lk(mu_);
                if (w->done) return;
                w->done = true;
                if (waiting_receiver_ == w) waiting_receiver_.reset();
                w->complete(asio::error::operation_aborted);
            });
    }
}

std::string ChunkQueue::take_front() {
    auto c = std::move(chunks_.front());
    chunks_.pop_front();
    // Uses the size of the moved-out string, since the one left in the deque no longer has a
    // reliable size.
    bytes_ -= c.size();
    return c;
}

std::optional<std::string> ChunkQueue::try_pop() {
    std::lock_guard lk(mu_);
    if (chunks_.empty()) return std::nullopt;
    auto c = take_front();
    wake(waiting_sender_);
    return c;
}

void ChunkQueue::close_sender() {
    std::lock_guard lk(mu_);
    sender_closed_ = true;
    wake(waiting_receiver_);
}

void ChunkQueue::close_receiver() {
    std::lock_guard lk(mu_);
    receiver_closed_ = true;
    chunks_.clear();
    bytes_ = 0;
    // A parked push wakes, sees receiver_closed_ and returns false.
    wake(waiting_sender_);
}

}  // namespace nrv::terminal
