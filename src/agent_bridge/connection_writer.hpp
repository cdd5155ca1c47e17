#pragma once
// The one writer of a bridge connection's socket and the queue that feeds it.
//
// Every part of a connection that answers (the request loop, a request's tasks, the approval
// wait) puts whole event lines on an unbounded queue and never waits for the socket; the writer
// takes them in order and writes each with its line feed, so lines of concurrent senders never
// interleave inside a line.
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio.hpp>

#include "agent_records/bridge_records.hpp"
#include "agent_records/policy.hpp"
#include "core/async.hpp"

namespace nrv::agent {

// Queued bytes above which a producer that can wait waits for the writer: a command's output,
// and the connection's request loop before it reads the next request. A client that stops
// reading holds back its own requests and their output, with bounded memory, while the queue
// itself never refuses a line.
inline constexpr std::size_t EVENT_QUEUE_PACE_BYTES = 1 << 20;

namespace detail {
struct LineQueueState {
    std::mutex mu;
    std::deque<std::string> lines;
    std::size_t queued_bytes = 0;
    std::size_t senders = 0;
    bool receiver_open = true;
    std::shared_ptr<core::detail::Waiter> waiter;
    std::vector<std::shared_ptr<core::detail::Waiter>> room_waiters;
};
}  // namespace detail

// A sending end; copies share the queue. When the last one is gone the writer drains what is
// queued and ends.
class EventSender {
public:
    EventSender() = default;
    EventSender(const EventSender& other);
    EventSender(EventSender&& other) noexcept : state_(std::move(other.state_)) {}
    EventSender& operator=(EventSender other) noexcept;
    ~EventSender();

    // Queues one line (without its line feed); false, and the line dropped, when the writer has
    // ended. Never waits.
    bool send(std::string line) const;
    explicit operator bool() const { return state_ != nullptr; }

    // Completes once the queue holds at most EVENT_QUEUE_PACE_BYTES, or the writer has ended;
    // ends early when cancelled.
    asio::awaitable<void> wait_for_room() const;
    std::size_t queued_bytes() const;

private:
    friend std::pair<EventSender, class EventReceiver> make_event_queue();
    explicit EventSender(std::shared_ptr<detail::LineQueueState> state);
    void release();
    std::shared_ptr<detail::LineQueueState> state_;
};

// The receiving end, held by the writer.
class EventReceiver {
public:
    EventReceiver() = default;
    EventReceiver(EventReceiver&&) noexcept = default;
    EventReceiver& operator=(EventReceiver&&) noexcept = default;
    ~EventReceiver() { close(); }

    // The next line; nothing once every sender is gone and the queue is empty.
    asio::awaitable<std::optional<std::string>> next();
    // Discards what is queued; later sends are dropped.
    void close();

private:
    friend std::pair<EventSender, EventReceiver> make_event_queue();
    explicit EventReceiver(std::shared_ptr<detail::LineQueueState> state)
        : state_(std::move(state)) {}
    std::shared_ptr<detail::LineQueueState> state_;
};

std::pair<EventSender, EventReceiver> make_event_queue();

// A second socket object on a duplicate of the connection's descriptor: the writer owns it and
// the connection's reader keeps the original, and the connection closes when both are gone.
std::expected<asio::ip::tcp::socket, std::string> duplicate_write_half(
    asio::ip::tcp::socket& socket);

// Writes every queued line and a line feed, in queue order, until the queue is closed and empty
// or a write fails; then shuts down the sending direction (the client sees the end of the
// stream), drops what is still queued and ends. It reports nothing.
asio::awaitable<void> run_connection_writer(asio::ip::tcp::socket write_half, EventReceiver queue);

// Queue one event line for the request; dropped silently when the writer has ended.
void send_event(const EventSender& events, std::string_view request_id, const BridgeEvent& event);
void send_error(const EventSender& events, std::string_view request_id, std::string_view code,
                std::string_view message);
// The denial's code and message (its audit reason is not sent).
void send_error_message(const EventSender& events, std::string_view request_id,
                        const PolicyDenial& denial);

}  // namespace nrv::agent
