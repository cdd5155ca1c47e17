/*
 * Recycles string buffers last in, first out, under one mutex held only for the list itself.
 */
#include "sftp/body_pool.hpp"

namespace nrv::sftp {

std::string BodyPool::take(std::size_t bytes) {
    std::string text;
    {
        std::lock_guard lk(mu_);
        if (!free_.empty()) {
            text = std::move(free_.back());
            free_.pop_back();
        }
    }
    text.clear();
    // Allocates only when the recycled text is smaller than `bytes`, and then outside the lock.
    text.reserve(bytes);
    return text;
}

void BodyPool::give(std::string text) {
    if (text.capacity() == 0) return;
    std::lock_guard lk(mu_);
    // When full, `text` is freed with the parameter, after the lock is released.
    if (free_.size() < keep_) free_.push_back(std::move(text));
}

}  // namespace nrv::sftp
