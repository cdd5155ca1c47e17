#pragma once
// The bookkeeping of a channel's flow control, apart from libssh so that it can be tested alone.
//
// Inbound: the loop takes bytes from libssh only while the channel's queue towards its reader has
// room. Bytes left in libssh keep the peer's window from growing, which is what slows a fast
// sender down. Outbound: bytes wait in the channel's queue until the peer's window lets libssh
// take them, and each write completes once all of its bytes were handed over.
//
// Requests that share one reply slot (libssh keeps one per channel and one for the session's
// global requests) go out one at a time in a ReplyQueue.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <libssh/libssh.h>

#include "transport/transport.hpp"

namespace nrv::transport {

// Bytes read from libssh in one call, for a reader's queue and a pump alike.
inline constexpr std::size_t READ_CHUNK_BYTES = 64 * 1024;
// Bytes one refill of a stalled queue reads from libssh at most (a few of its channel windows).
inline constexpr std::size_t REFILL_LIMIT_BYTES = 4 * 1024 * 1024;
// Bytes a pump holds towards its fd before it leaves data in libssh (no window growth).
inline constexpr std::size_t PUMP_BUFFER_BYTES = 256 * 1024;
// The window a raw channel keeps open to its peer: what a file reader keeps asked for at once
// (64 reads of 64 KiB), so its answers never wait for the window to open again.
inline constexpr std::size_t RAW_WINDOW_BYTES = 4 * 1024 * 1024;

// How many more bytes a pump's buffer towards its fd takes.
inline std::size_t pump_room(std::size_t buffered) {
    return buffered >= PUMP_BUFFER_BYTES ? 0 : PUMP_BUFFER_BYTES - buffered;
}

// What a consumer channel holds for its reader, in arrival order.
class InboundQueue {
public:
    // Reads up to `size` bytes of the stream (stderr when true) that libssh holds back; answers
    // the count, 0 or less when there is nothing.
    using Read = std::function<int(char* buf, std::size_t size, bool is_stderr)>;
    // Whether libssh still holds bytes of either stream.
    using Held = std::function<bool()>;

    // Below CHANNEL_QUEUE_BYTES and CHANNEL_QUEUE_MESSAGES.
    bool has_room() const {
        return bytes_ < CHANNEL_QUEUE_BYTES && messages_.size() < CHANNEL_QUEUE_MESSAGES;
    }
    // libssh holds bytes that are not taken yet.
    bool stalled() const { return stalled_; }
    // A pump keeps its bytes in its own buffer and only uses the stall mark.
    void set_stalled() { stalled_ = true; }
    void clear_stall() { stalled_ = false; }
    bool has_deferred() const { return !deferred_.empty(); }
    bool empty() const { return messages_.empty(); }
    std::size_t bytes() const { return bytes_; }
    std::size_t size() const { return messages_.size(); }

    // Data offered by libssh: taken whole while there is room and nothing is held back, else
    // nothing is taken and the queue is stalled. Answers the bytes taken.
    std::size_t offer(const char* p, std::size_t n, bool is_stderr);
    // Any message (an event, or data read past the stall): behind the bytes libssh still holds
    // while stalled, so a close never overtakes the data before it.
    void push(ChannelMsg m);
    // While stalled and there is room: reads all that libssh holds (stdout, then stderr), up to
    // REFILL_LIMIT_BYTES, even past the queue's bound. The stall ends, and the messages deferred
    // behind it follow, once libssh holds nothing more or a read brought nothing.
    void refill(const Read& read, const Held& held);
    ChannelMsg pop();
    // Hands every data message of the standard stream to `take` and empties the queue (a channel
    // that becomes a pump or a raw sink; what came before is passed on, events are dropped).
    void drain_stdout(const std::function<void(const std::string&)>& take);

private:
    std::deque<ChannelMsg> messages_;
    std::size_t bytes_ = 0;
    bool stalled_ = false;
    std::deque<ChannelMsg> deferred_;  // events that came after stalled bytes
};

// Bytes waiting for the peer's window, and the writes waiting for them to be handed over.
class OutboundQueue {
public:
    using Done = std::function<void(std::expected<void, std::string>)>;

    bool empty() const { return bytes_.empty(); }
    std::string_view pending() const { return bytes_; }
    // Bytes that left the queue so far (handed to libssh, or dropped by a failure).
    std::uint64_t handed() const { return handed_; }

    // A write: `done` runs once every byte of it (and of every write before it) was handed over.
    void queue(std::string_view bytes, Done done);
    // Bytes nobody waits for (a protocol layer's packets, a pump's rest).
    void append(std::string_view bytes);
    // The first `n` pending bytes went to libssh.
    void handed_over(std::size_t n);
    // Completes the writes whose bytes are all handed over, oldest first.
    void complete_handed();
    // Every waiting write fails with `why`; the pending bytes are dropped.
    void fail(const std::string& why);

private:
    std::string bytes_;
    // Always queued_ - handed_ == bytes_.size().
    std::uint64_t handed_ = 0;
    std::uint64_t queued_ = 0;
    std::deque<std::pair<std::uint64_t, Done>> waiters_;
};

// Requests that share one reply slot, in order. The head is sent, or waits for its reply, before
// the next is sent; attempting the head again reads its reply (SSH_AGAIN while there is none).
// An entry whose caller gave up stays until its reply came, so the slot is never misread.
class ReplyQueue {
public:
    struct Request {
        std::function<int()> attempt;      // SSH_OK, SSH_ERROR or SSH_AGAIN
        std::function<void(int rc)> done;  // the final result; may be empty
    };

    bool empty() const { return queue_.empty(); }
    std::size_t size() const { return queue_.size(); }

    // Sends at once when nothing waits ahead, and answers that first result (SSH_AGAIN: it waits
    // for its reply in the queue; SSH_OK or SSH_ERROR: it is done and `done` is not called).
    // Behind others it is queued and answers SSH_OK.
    int submit(Request r);
    // Queued behind the others; first sent by step().
    void push(Request r) { queue_.push_back(std::move(r)); }
    // Attempts the head while `may_send()` holds, handing each final result to its `done`.
    template <class MaySend>
    void step(MaySend&& may_send) {
        while (!queue_.empty() && may_send()) {
            int rc = queue_.front().attempt();
            if (rc == SSH_AGAIN) return;
            auto done = std::move(queue_.front().done);
            queue_.pop_front();
            if (done) done(rc);
        }
    }
    void step() {
        step([] { return true; });
    }
    // Every entry is answered with `rc`, none is sent.
    void fail_all(int rc);

private:
    std::deque<Request> queue_;
};

}  // namespace nrv::transport
