/*
 * Passes event lines from many senders to one coroutine that writes them to the socket. The
 * sending and receiving ends share one mutex-guarded state, in which the count of senders and the
 * open flag decide when the stream ends. A taken line lowers the byte count and may wake producers
 * paused in wait_for_room, while a new line or the loss of the last sender wakes the receiver. A
 * wait checks its condition again under the lock before it parks, so a change made just before is
 * not missed. When the writer stops it closes the queue, which frees the paused producers as well.
 */
#include "agent_bridge/connection_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <asio/experimental/as_tuple.hpp>

#include "core/fs.hpp"

namespace nrv::agent {

// The count goes up under the lock because copies of a sender may be made and dropped on different
// threads.
EventSender::EventSender(std::shared_ptr<detail::LineQueueState> state) : state_(std::move(state)) {
    std::lock_guard lk(state_->mu);
    ++state_->senders;
}

// A copy of an empty sender stays empty and counts for nothing; any other copy adds one to the
// count that its own release takes off again.
EventSender::EventSender(const EventSender& other) : state_(other.state_) {
    if (!state_) return;
    std::lock_guard lk(state_->mu);
    ++state_->senders;
}

// The argument is taken by value, so a copy has been counted before release() runs. Assigning the
// only sender to itself takes the count from 1 to 2 and back to 1, and the queue is never seen as
// ended. The move leaves `other` empty, so its destructor subtracts nothing.
EventSender& EventSender::operator=(EventSender other) noexcept {
    release();
    state_ = std::move(other.state_);
    return *this;
}

EventSender::~EventSender() {
    release();
}

namespace {

using WaiterPtr = std::shared_ptr<core::detail::Waiter>;

// Waiters taken off the queue under its lock and completed once the lock is let go. Completing
// a waiter, or dropping the last hold on it, may destroy the coroutine that waits (when the
// runtime shuts down), and that coroutine's own sending or receiving end takes the lock again:
// so a Ready is declared before the lock it is filled under, and completes after it.
class Ready {
public:
    Ready() = default;
    Ready(const Ready&) = delete;
    Ready& operator=(const Ready&) = delete;
    ~Ready() {
        for (auto& w : waiters_) w->complete(ec_);
    }
    // Under the lock: marks the waiter done unless it already is.
    void add(WaiterPtr w, std::error_code ec = {}) {
        // `done` is read and set under the queue's lock, so when a wake-up and a cancellation
        // meet, the first one completes the waiter and the second does nothing.
        if (!w || w->done) return;
        w->done = true;
        // One error code serves all waiters of a Ready, so wake-ups and cancellations must not be
        // mixed in the same one.
        ec_ = ec;
        waiters_.push_back(std::move(w));
    }

private:
    std::vector<WaiterPtr> waiters_;
    std::error_code ec_;
};

}  // namespace

void EventSender::release() {
    if (!state_) return;
    {
        Ready ready;
        std::lock_guard lk(state_->mu);
        // The last sender to go wakes a parked receiver, which then finds no sender left and ends.
        // With no receiver parked, the moved pointer is null and add() ignores it.
        if (--state_->senders == 0) ready.add(std::move(state_->waiter));
    }
    // Dropped only after the inner block has let go of the lock: this may be the last hold on the
    // state, and a mutex must not be destroyed while it is locked.
    state_.reset();
}

bool EventSender::send(std::string line) const {
    if (!state_) return false;
    Ready ready;
    std::lock_guard lk(state_->mu);
    if (!state_->receiver_open) return false;
    // The size is added before the line is moved away. The line feed the writer appends is not
    // counted here, nor when the line is taken.
    state_->queued_bytes += line.size();
    state_->lines.push_back(std::move(line));
    ready.add(std::move(state_->waiter));
    return true;
}

namespace {

// Under the queue's lock: hands the producers waiting for room to `ready` once there is some.
void wake_room_waiters(detail::LineQueueState& st, Ready& ready) {
    // With a limit of 1048576, a queue that falls from 1048600 to 1048500 bytes wakes all paused
    // producers at once, so together they may push it over the limit again. A closed receiver
    // wakes them whatever the count.
    if (st.receiver_open && st.queued_bytes > EVENT_QUEUE_PACE_BYTES) return;
    for (auto& w : st.room_waiters) ready.add(std::move(w));
    st.room_waiters.clear();
}

enum class Take { line, end, wait };

// Looks at the lines before the end conditions, so lines queued before the last sender went are
// still delivered.
Take take_line(detail::LineQueueState& st, std::string& out) {
    Ready ready;
    std::lock_guard lk(st.mu);
    if (!st.lines.empty()) {
        out = std::move(st.lines.front());
        st.lines.pop_front();
        // `out` already holds the line here, so its size is what send() added for it.
        st.queued_bytes -= out.size();
        wake_room_waiters(st, ready);
        return Take::line;
    }
    if (st.senders == 0 || !st.receiver_open) return Take::end;
    return Take::wait;
}

}  // namespace

asio::awaitable<std::optional<std::string>> EventReceiver::next() {
    // The coroutine holds its own share of the state, so the state outlives the wait even if the
    // receiver object goes away.
    std::shared_ptr<detail::LineQueueState> st = state_;
    std::optional<std::string> result;
    if (!st) co_return result;
    for (;;) {
        std::string line;
        Take t = take_line(*st, line);
        if (t == Take::line) {
            result = std::move(line);
            break;
        }
        if (t == Take::end) break;
        // The lambdas are named first: g++ 12 destroys capturing lambdas made inside a co_await
        // operand twice.
        auto park = [st](std::shared_ptr<core::detail::Waiter> w) {
            Ready ready;
            std::lock_guard lk(st->mu);
            if (!st->lines.empty() || st->senders == 0 || !st->receiver_open)
                ready.add(std::move(w));
            else
                st->waiter = std::move(w);
        };
        // The slot is cleared only if it still holds this waiter. If a send has already completed
        // it, add() changes nothing and the wake-up stands.
        auto on_cancel = [st](std::shared_ptr<core::detail::Waiter> w) {
            Ready ready;
            std::lock_guard lk(st->mu);
            if (st->waiter == w) st->waiter.reset();
            ready.add(std::move(w), asio::error::operation_aborted);
        };
        // Cancelled (the writer aborted): end as if the queue had closed.
        std::tuple<std::error_code> parked =
            co_await core::detail::async_park(asio::experimental::as_tuple(asio::use_awaitable),
                                              std::move(park), std::move(on_cancel));
        if (std::get<0>(parked)) break;
    }
    co_return result;
}

// Clearing the flag first makes wake_room_waiters pass its early return. A second close finds
// nothing to do, so the destructor may follow an explicit call.
void EventReceiver::close() {
    if (!state_) return;
    Ready ready;
    std::lock_guard lk(state_->mu);
    state_->receiver_open = false;
    state_->lines.clear();
    state_->queued_bytes = 0;
    wake_room_waiters(*state_, ready);
}

std::size_t EventSender::queued_bytes() const {
    if (!state_) return 0;
    std::lock_guard lk(state_->mu);
    return state_->queued_bytes;
}

// A producer waits once and does not look at the count again after waking, so the limit sets a
// pace and is no hard bound. Exactly 1048576 queued bytes complete at once; one byte more parks.
asio::awaitable<void> EventSender::wait_for_room() const {
    std::shared_ptr<detail::LineQueueState> st = state_;
    if (!st) co_return;
    auto park = [st](std::shared_ptr<core::detail::Waiter> w) {
        Ready ready;
        std::lock_guard lk(st->mu);
        if (!st->receiver_open || st->queued_bytes <= EVENT_QUEUE_PACE_BYTES)
            ready.add(std::move(w));
        else
            st->room_waiters.push_back(std::move(w));
    };
    auto on_cancel = [st](std::shared_ptr<core::detail::Waiter> w) {
        Ready ready;
        std::lock_guard lk(st->mu);
        // A waiter that is already done was taken off the list by whoever woke it, so there is
        // nothing left to erase.
        if (w->done) return;
        std::erase(st->room_waiters, w);
        ready.add(std::move(w), asio::error::operation_aborted);
    };
    std::tuple<std::error_code> parked = co_await core::detail::async_park(
        asio::experimental::as_tuple(asio::use_awaitable), std::move(park), std::move(on_cancel));
    (void)parked;
}

std::pair<EventSender, EventReceiver> make_event_queue() {
    auto st = std::make_shared<detail::LineQueueState>();
    // The count starts at one for the returned sender; the receiver is tracked by the open flag
    // instead.
    return {EventSender(st), EventReceiver(st)};
}

std::expected<asio::ip::tcp::socket, std::string> duplicate_write_half(
    asio::ip::tcp::socket& socket) {
    // The duplicate is closed on exec, so a child process does not inherit it and hold the
    // connection open.
    int fd = ::fcntl(socket.native_handle(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(core::os_error_text(errno));
    asio::ip::tcp::socket half(socket.get_executor());
    std::error_code ec;
    half.assign(socket.local_endpoint(ec).protocol(), fd, ec);
    // A failed assign has not taken the descriptor over, so it must be closed by hand here.
    if (ec) {
        ::close(fd);
        return std::unexpected(ec.message());
    }
    return half;
}

asio::awaitable<void> run_connection_writer(asio::ip::tcp::socket write_half, EventReceiver queue) {
    // Lives in the coroutine frame because the bytes must stay in place until async_write has
    // finished.
    std::string buffer;
    for (;;) {
        std::optional<std::string> line = co_await queue.next();
        if (!line) break;
        buffer = std::move(*line);
        buffer.push_back('\n');
        std::error_code ec;
        // Not a structured binding of the co_await: g++ 12 destroys those twice.
        std::tuple<std::error_code, std::size_t> written = co_await asio::async_write(
            write_half, asio::buffer(buffer), asio::experimental::as_tuple(asio::use_awaitable));
        ec = std::get<0>(written);
        if (ec || std::get<1>(written) != buffer.size()) break;
    }
    std::error_code ignored;
    // Closing the duplicate alone would not end the stream while the reader still holds the
    // original descriptor; shutdown acts on the socket both share.
    write_half.shutdown(asio::socket_base::shutdown_send, ignored);
    queue.close();
    write_half.close(ignored);
}

void send_event(const EventSender& events, std::string_view request_id, const BridgeEvent& event) {
    // The result of send() is dropped on purpose: once the writer has ended there is nobody left
    // to tell.
    events.send(envelope_json(request_id, event));
}

void send_error(const EventSender& events, std::string_view request_id, std::string_view code,
                std::string_view message) {
    send_event(events, request_id, ErrorEvent{std::string(code), std::string(message)});
}

void send_error_message(const EventSender& events, std::string_view request_id,
                        const PolicyDenial& denial) {
    send_error(events, request_id, denial.code, denial.message);
}

}  // namespace nrv::agent
