#include "transport/flow_control.hpp"

namespace nrv::transport {

std::size_t InboundQueue::offer(const char* p, std::size_t n, bool is_stderr) {
    if (stalled_ || !has_room()) {
        stalled_ = true;
        return 0;
    }
    push(ChannelMsg{ChannelMsg::data, std::string(p, n), is_stderr});
    return n;
}

void InboundQueue::push(ChannelMsg m) {
    if (stalled_) {
        deferred_.push_back(std::move(m));
        return;
    }
    bytes_ += m.bytes.size();
    messages_.push_back(std::move(m));
}

void InboundQueue::refill(const Read& read, const Held& held) {
    if (!stalled_ || !has_room()) return;
    // Everything libssh holds, not just what fits: each read from libssh tops the peer's window
    // up again whatever is still buffered, so bytes left there would let the peer send another
    // window's worth on top of them, read after read. Emptied, libssh holds at most one window,
    // and the queue exceeds its bound by about that much once. (A read may take in packets that
    // arrived meanwhile: REFILL_LIMIT_BYTES keeps a peer that never stops from holding one
    // refill forever.)
    char buf[READ_CHUNK_BYTES];
    bool any = false;
    std::size_t taken = 0;
    for (int is_err = 0; is_err < 2; ++is_err) {
        while (taken < REFILL_LIMIT_BYTES) {
            int n = read(buf, sizeof buf, is_err != 0);
            if (n <= 0) break;
            bytes_ += static_cast<std::size_t>(n);
            taken += static_cast<std::size_t>(n);
            messages_.push_back(ChannelMsg{
                ChannelMsg::data, std::string(buf, static_cast<std::size_t>(n)), is_err != 0});
            any = true;
        }
    }
    if (!held() || !any) {
        stalled_ = false;
        while (!deferred_.empty()) {
            bytes_ += deferred_.front().bytes.size();
            messages_.push_back(std::move(deferred_.front()));
            deferred_.pop_front();
        }
    }
}

ChannelMsg InboundQueue::pop() {
    ChannelMsg m = std::move(messages_.front());
    messages_.pop_front();
    bytes_ -= m.bytes.size();
    return m;
}

void InboundQueue::drain_stdout(const std::function<void(const std::string&)>& take) {
    for (auto& m : messages_)
        if (m.kind == ChannelMsg::data && !m.is_stderr) take(m.bytes);
    messages_.clear();
    bytes_ = 0;
}

void OutboundQueue::queue(std::string_view bytes, Done done) {
    queued_ += bytes.size();
    bytes_.append(bytes);
    waiters_.emplace_back(queued_, std::move(done));
}

void OutboundQueue::append(std::string_view bytes) {
    bytes_.append(bytes);
    queued_ += bytes.size();
}

void OutboundQueue::handed_over(std::size_t n) {
    bytes_.erase(0, n);
    handed_ += n;
}

void OutboundQueue::complete_handed() {
    while (!waiters_.empty() && waiters_.front().first <= handed_) {
        auto done = std::move(waiters_.front().second);
        waiters_.pop_front();
        done({});
    }
}

void OutboundQueue::fail(const std::string& why) {
    auto ws = std::move(waiters_);
    waiters_.clear();
    for (auto& [offset, done] : ws) done(std::unexpected(why));
    // Dropped bytes count as gone, so that a later write is measured from what it adds.
    handed_ += bytes_.size();
    bytes_.clear();
}

int ReplyQueue::submit(Request r) {
    if (!queue_.empty()) {
        queue_.push_back(std::move(r));
        return SSH_OK;
    }
    int rc = r.attempt();
    if (rc == SSH_AGAIN) queue_.push_back(std::move(r));
    return rc;
}

void ReplyQueue::fail_all(int rc) {
    auto all = std::move(queue_);
    queue_.clear();
    for (auto& r : all)
        if (r.done) r.done(rc);
}

}  // namespace nrv::transport
