/*
 * Serves newline-delimited JSON requests over TCP, with one coroutine per connection.
 * bridge_accept_loop turns away sockets of other users, takes a slot from ConnectionSlots and
 * moves socket and permit into handle_bridge_connection. There the socket is split: LineReader
 * pulls request lines from one half, while answers go through an event queue to a writer task on
 * the other. A decoded request must carry the bridge token before dispatch_request is awaited, so
 * a connection has one request in work at a time. RunningTasks sits beside this path, shared
 * through BridgeContext, so that a cancel on one connection can reach a task registered from
 * another.
 */
#include "agent_bridge/bridge_server.hpp"

#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "agent_bridge/bridge_events.hpp"
#include "agent_bridge/dispatch.hpp"
#include "agent_records/endpoint.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/socket_owner.hpp"
#include "core/unicode.hpp"

namespace nrv::agent {

using asio::experimental::as_tuple;
using asio::ip::tcp;

namespace {

constexpr std::size_t READ_BUFFER_BYTES = 8192;
// The third bad line ends the connection; an accepted request sets the count back to zero.
constexpr std::uint32_t MAX_BAD_LINES = 3;
// Without a pause, an accept error that persists, such as running out of descriptors, would turn
// the accept loop into a busy loop.
constexpr auto ACCEPT_RETRY_DELAY = std::chrono::milliseconds(200);

using core::stderr_line;

// The request record of one line; a line holding anything but an object is no request (the
// record reader would also take the array form of a record).
std::expected<Request, std::string> decode_request_line(std::string_view line) {
    std::size_t i = 0;
    while (i < line.size() &&
           (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\n'))
        ++i;
    if (i < line.size() && line[i] == '[')
        return std::unexpected(
            "invalid type: sequence, expected struct Request" +
            core::json::at(core::json::Pos{1, static_cast<std::uint32_t>(i + 1)}));
    return read_request(line);
}

// Why an accepted connection is not served, when it is not this user's own. Any local user can
// reach a loopback port; one without the token could still hold every slot by reconnecting as
// each first-line deadline closes a connection, so another user's connection is closed before
// it takes one. A peer the kernel cannot name is refused as well.
std::optional<std::string> foreign_peer(const tcp::socket& socket) {
    // The remote address is asked for only when the local one was read, so ec still holds the
    // first failure when it is reported.
    std::error_code ec;
    tcp::endpoint local = socket.local_endpoint(ec);
    tcp::endpoint remote;
    if (!ec) remote = socket.remote_endpoint(ec);
    if (ec) return "nrv agent: refusing a connection whose addresses are unknown: " + ec.message();
    std::string peer = socket_address_text(remote);
    auto owner = core::tcp_socket_owner(remote, local);
    if (!owner) return "nrv agent: refusing a connection from " + peer + ": " + owner.error();
    uid_t self = ::geteuid();
    if (*owner == self) return std::nullopt;
    return "nrv agent: refusing a connection from " + peer + " of uid " + std::to_string(*owner) +
           ": the bridge serves its own user (uid " + std::to_string(self) + ") only";
}

}  // namespace

void RunningTasks::register_task(const std::string& id,
                                 const std::shared_ptr<core::OneShot>& signal) {
    std::lock_guard lk(mu_);
    tasks_[id] = signal;
}

void RunningTasks::release(const std::string& id, const std::shared_ptr<core::OneShot>& signal) {
    std::lock_guard lk(mu_);
    auto it = tasks_.find(id);
    // No entry is normal here: cancel removes the entry itself, and the runner still calls release
    // when it ends.
    if (it == tasks_.end()) return;
    // An expired entry belongs to nobody and may go. A live signal that is not the caller's was
    // registered later under the same id, and erasing it would make that newer task impossible to
    // cancel.
    auto held = it->second.lock();
    if (!held || held == signal) tasks_.erase(it);
}

bool RunningTasks::cancel(const std::string& id) {
    std::shared_ptr<core::OneShot> signal;
    {
        std::lock_guard lk(mu_);
        auto it = tasks_.find(id);
        if (it == tasks_.end()) return false;
        // The strong reference is taken under the mutex and keeps the signal alive for try_set,
        // which runs after the mutex is released. The entry is erased in the same step, so a
        // second cancel of the id finds nothing and returns false.
        signal = it->second.lock();
        tasks_.erase(it);
    }
    // A runner that is ending has sealed its signal: the cancel is refused, never claimed.
    return signal && signal->try_set();
}

LineReader::LineReader(tcp::socket socket)
    : socket_(std::move(socket)), buffer_(READ_BUFFER_BYTES) {}

std::optional<std::string> utf8_fault(std::string_view bytes) {
    for (std::size_t pos = 0; pos < bytes.size();) {
        // The loop relies on next_code_point moving pos past the bytes it rejects: pos - begin is
        // then the length of the faulty sequence. For "ab" followed by a byte 0xFF, the index
        // reported is 2.
        std::size_t begin = pos;
        if (!core::next_code_point(bytes, pos))
            return "request line is not UTF-8: invalid utf-8 sequence of " +
                   std::to_string(pos - begin) + " bytes from index " + std::to_string(begin);
    }
    return std::nullopt;
}

// Bytes in buffer_ between begin_ and end_ have been received but not yet used; partial_ gathers a
// line that spans several reads. A line of 20000 bytes needs at least three reads of 8192. Two
// calls must not overlap, since they would share this state.
asio::awaitable<LineReader::Line> LineReader::read_line(std::uint64_t max_bytes) {
    for (;;) {
        const char* data = buffer_.data();
        const char* lf = static_cast<const char*>(std::memchr(data + begin_, '\n', end_ - begin_));
        std::size_t take = lf ? static_cast<std::size_t>(lf - (data + begin_)) : end_ - begin_;
        // The check comes before the append, so partial_ never outgrows the limit: with 65530
        // bytes gathered and 7 more to take, 65537 exceeds 65536. Nothing is consumed here, so
        // another call with the same limit answers too_long again.
        if (partial_.size() + take > max_bytes) co_return Line{Line::too_long, {}};
        partial_.append(data + begin_, take);
        if (lf) {
            // Steps over the LF and leaves the rest for the next call. With "a\nb\n" in the
            // buffer, the first call takes 1 byte and sets begin_ to 2, and the second returns "b"
            // without touching the socket.
            begin_ += take + 1;
            std::string line = std::move(partial_);
            // A moved-from string has an unspecified value, so it is emptied explicitly before the
            // next line is gathered in it.
            partial_.clear();
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (auto fault = utf8_fault(line)) co_return Line{Line::error, std::move(*fault)};
            co_return Line{Line::line, std::move(line)};
        }
        // Everything buffered is now in partial_. The reset must come before the read suspends: if
        // that read is cancelled, the next call would otherwise append the same bytes a second
        // time.
        begin_ = end_ = 0;
        if (eof_) co_return Line{Line::end, {}};
        std::tuple<std::error_code, std::size_t> got =
            co_await socket_.async_read_some(asio::buffer(buffer_), as_tuple(asio::use_awaitable));
        auto ec = std::get<0>(got);
        end_ = std::get<1>(got);
        if (ec == asio::error::eof) {
            // The end is remembered, so later calls answer end without reading the socket again.
            eof_ = true;
            partial_.clear();
            co_return Line{Line::end, {}};
        }
        if (ec) co_return Line{Line::error, ec.message()};
    }
}

asio::awaitable<void> BridgeConnection::wait_for_client_close() {
    for (;;) {
        // This uses the same reader as the request loop, so requests the client pipelines during
        // the wait are swallowed and get no answer.
        LineReader::Line line = co_await reader->read_line(max_line_bytes);
        if (line.kind != LineReader::Line::line) co_return;
        // A cancelled read answers an error too; either way the wait is over.
    }
}

ApprovalConnection BridgeConnection::approval_connection() {
    BridgeConnection* self = this;
    // The callback keeps a bare pointer, so the connection must outlive the returned object. In
    // handle_bridge_connection it does while dispatch_request is awaited, because the connection
    // lives in that coroutine's frame.
    return ApprovalConnection{events, [self]() { return self->wait_for_client_close(); }};
}

bool token_matches(std::string_view bridge_token, std::string_view given) {
    if (bridge_token.empty() || given.size() != bridge_token.size()) return false;
    // Differences are gathered with OR, so a bit once set stays set to the end: 0x61 ^ 0x63 leaves
    // 2 whatever follows. volatile makes each update a real memory access, which keeps the
    // compiler from cutting the loop short.
    volatile unsigned char diff = 0;
    for (std::size_t i = 0; i < bridge_token.size(); ++i)
        diff = diff | static_cast<unsigned char>(bridge_token[i] ^ given[i]);
    return diff == 0;
}

std::optional<std::string> request_param_id(const Request& request) {
    if (request.params.kind != core::json::Kind::object) return std::nullopt;
    const core::json::Value* id = request.params.find("id");
    if (!id || id->kind != core::json::Kind::string) return std::nullopt;
    auto t = core::trim_unicode_white_space(id->text);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

ConnectionSlots::Permit::~Permit() {
    // Moving a permit leaves its slots_ null, so of all the objects a permit passes through only
    // the last holder gives the slot back.
    if (!slots_) return;
    if (limited_)
        slots_->cancel_taken_.store(false);
    else
        slots_->taken_.fetch_sub(1);
}

std::optional<ConnectionSlots::Permit> ConnectionSlots::try_take(
    const std::shared_ptr<ConnectionSlots>& slots) {
    // A failed exchange reloads n, which is then compared with the limit again, so racing callers
    // cannot push taken_ past ordinary_. With 16 slots, n = 15 becomes 16, and the next caller
    // skips the loop and tries the cancel slot.
    std::uint64_t n = slots->taken_.load();
    while (n < slots->ordinary_) {
        if (slots->taken_.compare_exchange_weak(n, n + 1)) return Permit(slots, false);
    }
    bool expected = false;
    // The strong form is needed because there is no retry here: a spurious failure of the weak
    // form would refuse a peer while the slot is free.
    if (slots->cancel_taken_.compare_exchange_strong(expected, true)) return Permit(slots, true);
    return std::nullopt;
}

asio::awaitable<void> bridge_accept_loop(tcp::acceptor listener,
                                         std::shared_ptr<BridgeContext> context) {
    auto slots = std::make_shared<ConnectionSlots>(context->limits.max_connections);
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer retry(ex);
    for (;;) {
        std::tuple<std::error_code, tcp::socket> accepted =
            co_await listener.async_accept(as_tuple(asio::use_awaitable));
        auto ec = std::get<0>(accepted);
        // An aborted accept is the normal way this loop ends; other accept errors are logged and
        // retried.
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) {
            stderr_line("nrv agent: accept failed: " + ec.message());
            retry.expires_after(ACCEPT_RETRY_DELAY);
            std::tuple<std::error_code> waited =
                co_await retry.async_wait(as_tuple(asio::use_awaitable));
            if (std::get<0>(waited)) co_return;
            continue;
        }
        tcp::socket socket = std::move(std::get<1>(accepted));
        if (auto refusal = foreign_peer(socket)) {
            stderr_line(*refusal);
            std::error_code ignored;
            socket.close(ignored);
            continue;
        }
        auto permit = ConnectionSlots::try_take(slots);
        if (!permit) {
            stderr_line("nrv agent: refusing a connection: " + std::to_string(slots->ordinary()) +
                        " peers are already connected and the reserved cancel slot is busy");
            std::error_code ignored;
            socket.close(ignored);
            continue;
        }
        // Both are moved on into the handler once the coroutine runs. If it never runs, destroying
        // the captures closes the socket and returns the slot.
        auto held = std::make_shared<ConnectionSlots::Permit>(std::move(*permit));
        auto sock = std::make_shared<tcp::socket>(std::move(socket));
        asio::co_spawn(
            ex,
            [sock, context, held]() -> asio::awaitable<void> {
                co_await handle_bridge_connection(std::move(*sock), context, std::move(*held));
            },
            asio::detached);
    }
}

asio::awaitable<void> handle_bridge_connection(tcp::socket socket,
                                               std::shared_ptr<BridgeContext> context,
                                               ConnectionSlots::Permit permit) {
    auto ex = co_await asio::this_coro::executor;
    auto write_half = duplicate_write_half(socket);
    if (!write_half) {
        stderr_line("nrv agent: could not serve a connection: " + write_half.error());
        co_return;
    }
    auto [tx, rx] = make_event_queue();
    auto half = std::make_shared<tcp::socket>(std::move(*write_half));
    auto receiver = std::make_shared<EventReceiver>(std::move(rx));
    core::TaskHandle writer = core::TaskHandle::spawn(ex, [half, receiver]() {
        return run_connection_writer(std::move(*half), std::move(*receiver));
    });

    const BridgeLimits& limits = context->limits;
    LineReader reader(std::move(socket));
    BridgeConnection connection{tx, &reader, limits.max_request_line_bytes};
    tx = EventSender();  // the connection holds the handler's sending end
    send_event(connection.events, "", HelloEvent{1, "norvane", "tcp"});

    // This only lifts the read deadline and the count of blank lines; the token is still compared
    // for each request.
    bool authenticated = false;
    std::uint32_t bad_lines = 0;
    const bool limited = permit.limited();
    for (;;) {
        // The answers of this connection are bounded like a command's output: while more than
        // about 1 MiB of them waits for the client, no further request is read, so a client
        // that pipelines requests and does not read its answers holds back only itself (its
        // requests then wait in the socket) instead of filling the bridge's memory.
        co_await connection.events.wait_for_room();
        LineReader::Line line;
        if (authenticated) {
            line = co_await reader.read_line(limits.max_request_line_bytes);
        } else {
            using namespace asio::experimental::awaitable_operators;
            // The timer is made anew for each read, so auth_timeout bounds one read and not the
            // whole phase. Since the third bad line ends the connection, the reads before
            // authentication take at most 3 x 10 = 30 seconds with the default limits.
            asio::steady_timer deadline(ex);
            deadline.expires_after(limits.auth_timeout);
            // The side that finishes first cancels the other. as_tuple lets the timer complete
            // with a value instead of throwing, and index 1 means that the deadline won.
            auto race = reader.read_line(limits.max_request_line_bytes) ||
                        deadline.async_wait(as_tuple(asio::use_awaitable));
            auto raced = co_await std::move(race);
            if (raced.index() == 1) {
                send_error(
                    connection.events, "", "ETIMEDOUT",
                    auth_timeout_message(static_cast<std::uint64_t>(limits.auth_timeout.count())));
                break;
            }
            line = std::move(std::get<0>(raced));
        }
        if (line.kind == LineReader::Line::end) break;
        if (line.kind == LineReader::Line::too_long) {
            send_error(connection.events, "", "bad_request",
                       line_too_long_message(limits.max_request_line_bytes));
            // The rest of the long line is still unread, so there is no known start of a next
            // request to go on from.
            break;
        }
        if (line.kind == LineReader::Line::error) {
            stderr_line("nrv agent: request read failed: " + line.text);
            break;
        }
        if (core::is_blank(line.text)) {
            // Blank lines get no answer. Before the first accepted request they count as bad
            // lines, since each one also restarts the deadline.
            if (authenticated) continue;
            if (++bad_lines >= MAX_BAD_LINES) break;
            continue;
        }
        auto request = decode_request_line(line.text);
        if (!request) {
            ++bad_lines;
            send_error(connection.events, "", "bad_request", bad_json_message(request.error()));
            if (bad_lines >= MAX_BAD_LINES) break;
            continue;
        }
        if (!token_matches(context->token, request->token)) {
            send_error(connection.events, request->id, "unauthorized", MSG_UNAUTHORIZED);
            break;
        }
        authenticated = true;
        bad_lines = 0;
        // Checked only after the token, so a peer without it is told "unauthorized" and learns
        // nothing about the slots.
        if (limited && request->method != "task.cancel") {
            send_error(connection.events, request->id, "not_ready", MSG_CONNECTION_LIMIT);
            break;
        }
        bool close = co_await dispatch_request(std::move(*request), *context, connection);
        // A connection on the reserved slot ends after one cancel, which frees the slot for the
        // next one.
        if (close || limited) break;
    }
    // No request is read any more: give the slot back before the writer half-closes, so a
    // client that sees its connection end can connect again at once. Then drop the handler's
    // sending end, let the writer flush and half-close, and let go of the read half.
    { ConnectionSlots::Permit released(std::move(permit)); }
    connection.events = EventSender();
    // An error sent just before a break is still only queued, and this wait gives the writer time
    // to deliver it.
    co_await writer.join();
}

}  // namespace nrv::agent
