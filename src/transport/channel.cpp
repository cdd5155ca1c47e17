// Channels of a transport: their state on the owner thread, libssh's callbacks, opening,
// requests, reading with a deadline, writing within the peer's window, and raw sinks.
#include <unistd.h>

#include <algorithm>
#include <random>

// The server-side message calls answer the channel opens the server sends us.
#include <libssh/server.h>

#include "transport/loop.hpp"
#include "transport/owner_call.hpp"

namespace nrv::transport {

// ---- libssh channel callbacks (run inside libssh calls on the owner thread) ------------------

int Transport::Loop::on_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr,
                             void* user) {
    // The return value tells libssh how many bytes were consumed; the rest stays in its own
    // buffer. Each mode therefore applies back pressure by returning less than len.
    auto* cs = static_cast<ChannelState*>(user);
    const char* p = static_cast<const char*>(data);
    switch (cs->mode) {
        case ChannelState::raw: {
            // A raw channel without a data callback swallows the bytes. What was taken is counted
            // so that open_raw_window knows when to widen the window again.
            std::size_t taken = cs->sink.on_data ? cs->sink.on_data(p, len) : len;
            cs->raw_taken += taken;
            return static_cast<int>(taken);
        }
        case ChannelState::pump:
            // A pump carries only stdout. Stderr is reported as consumed and dropped, or it would
            // pile up inside libssh.
            if (is_stderr) return static_cast<int>(len);
            return static_cast<int>(cs->loop->pump_take(cs, p, len));
        case ChannelState::consumer:
            // Bytes the queue does not take stay with libssh until service_consumer fetches them
            // through refill.
            return static_cast<int>(cs->inbound.offer(p, len, is_stderr != 0));
    }
    return static_cast<int>(len);
}

void Transport::Loop::on_eof(ssh_session, ssh_channel, void* user) {
    auto* cs = static_cast<ChannelState*>(user);
    // The flag is set in every mode, while the message reaches only a consumer, because push_msg
    // drops it for the others.
    cs->remote_eof = true;
    cs->loop->push_msg(cs, ChannelMsg{ChannelMsg::eof});
}

void Transport::Loop::on_close(ssh_session, ssh_channel, void* user) {
    auto* cs = static_cast<ChannelState*>(user);
    // From here on flush_out fails queued writes. A raw sink is not ended here but in
    // service_consumer, after the bytes of the same round have gone out.
    cs->remote_closed = true;
    cs->loop->push_msg(cs, ChannelMsg{ChannelMsg::close});
}

void Transport::Loop::on_exit_status(ssh_session, ssh_channel, int status, void* user) {
    auto* cs = static_cast<ChannelState*>(user);
    ChannelMsg m{ChannelMsg::exit_status};
    m.code = static_cast<std::uint32_t>(status);
    cs->loop->push_msg(cs, std::move(m));
}

void Transport::Loop::on_exit_signal(ssh_session, ssh_channel, const char* signal, int, const char*,
                                     const char*, void* user) {
    auto* cs = static_cast<ChannelState*>(user);
    ChannelMsg m{ChannelMsg::exit_signal};
    // libssh may pass a null name, which std::string must not be built from.
    m.signal = signal ? signal : "";
    cs->loop->push_msg(cs, std::move(m));
}

// forwarded-tcpip is the handler's to take or refuse; every other kind gets libssh's default
// answer.
int Transport::Loop::on_message(ssh_session, ssh_message msg, void* user) {
    // Returning 1 leaves the message to libssh, and 0 says it has been answered here. Every path
    // after the kind check must therefore reply exactly once.
    auto* L = static_cast<Loop*>(user);
    if (ssh_message_type(msg) != SSH_REQUEST_CHANNEL_OPEN ||
        ssh_message_subtype(msg) != SSH_CHANNEL_FORWARDED_TCPIP)
        return 1;
    const char* dest = ssh_message_channel_request_open_destination(msg);
    int port = ssh_message_channel_request_open_destination_port(msg);
    std::function<void(Channel)> take;
    // The handler decides by destination address and port and returns the function that will
    // receive the channel. An empty function is a refusal, as is having no handler.
    if (L->forwarded_handler && port >= 0)
        take = L->forwarded_handler(dest ? dest : "", static_cast<std::uint32_t>(port));
    if (!take) {
        ssh_message_reply_default(msg);
        return 0;
    }
    // The channel and its callbacks exist before the accept goes out, so data that follows at once
    // already finds its ChannelState.
    auto* cs = L->new_channel();
    if (!cs) {
        ssh_message_reply_default(msg);
        return 0;
    }
    if (ssh_message_channel_request_open_reply_accept_channel(msg, cs->ch) != SSH_OK) {
        // The accept failed, so the channel counts as closed on our side and free_channel sends no
        // close for it.
        cs->local_closed = true;
        L->free_channel(cs);
        return 0;
    }
    take(L->handle_of(cs));
    return 0;
}

// ---- channel state ---------------------------------------------------------------------------

ChannelState* Transport::Loop::new_channel() {
    // The state lives on the heap and is owned by the channels table. Its address stays the same
    // when the unique_ptr moves, which the userdata and callback pointers held by libssh depend
    // on. If libssh gives no channel, nothing is registered and null is returned.
    auto cs = std::make_unique<ChannelState>();
    cs->id = next_channel_id++;
    cs->loop = this;
    cs->ch = ssh_channel_new(s);
    if (!cs->ch) return nullptr;
    // Sets the size field by which libssh tells which callbacks the struct has, so it comes before
    // registration. libssh keeps a pointer to the struct, which is why it is a member of the state
    // and not a local.
    ssh_callbacks_init(&cs->cbs);
    cs->cbs.userdata = cs.get();
    cs->cbs.channel_data_function = &Loop::on_data;
    cs->cbs.channel_eof_function = &Loop::on_eof;
    cs->cbs.channel_close_function = &Loop::on_close;
    cs->cbs.channel_exit_status_function = &Loop::on_exit_status;
    cs->cbs.channel_exit_signal_function = &Loop::on_exit_signal;
    ssh_set_channel_callbacks(cs->ch, &cs->cbs);
    auto* raw = cs.get();
    channels.emplace(raw->id, std::move(cs));
    return raw;
}

// The order matters: waiters are answered while the state still exists, and callbacks are removed
// before the close so that libssh cannot call into a state about to go. The erase at the end
// destroys cs, so no caller may use the pointer afterwards. On a dead session only the memory is
// released and nothing is sent.
void Transport::Loop::free_channel(ChannelState* cs) {
    tell_answer_waiters(cs, false);
    if (cs->fd >= 0) {
        ::close(cs->fd);
        cs->fd = -1;
    }
    if (cs->ch) {
        if (!dead && s) ssh_remove_channel_callbacks(cs->ch, &cs->cbs);
        if (!dead && !cs->local_closed && ssh_channel_is_open(cs->ch)) ssh_channel_close(cs->ch);
        if (s) ssh_channel_free(cs->ch);
        cs->ch = nullptr;
    }
    channels.erase(cs->id);
}

std::expected<ChannelState*, std::string> Transport::Loop::usable_channel(std::uint64_t id,
                                                                          bool remote_open) {
    // A dead transport gives its own reason even for an unknown id, so callers see why the
    // connection ended and not just "channel closed". With remote_open false, a channel the server
    // has closed still passes.
    auto* cs = find(id);
    if (!cs || dead || cs->local_closed || (remote_open && cs->remote_closed))
        return std::unexpected(dead ? dead_reason : std::string("channel closed"));
    return cs;
}

std::optional<std::string> Transport::Loop::not_serving() const {
    // Nothing means the transport can take work; otherwise the answer is the text to fail with.
    if (serving && !dead) return std::nullopt;
    return dead ? dead_reason : std::string("not connected");
}

void Transport::Loop::push_msg(ChannelState* cs, ChannelMsg m) {
    // Raw and pump channels have no reader that would ever empty the queue.
    if (cs->mode != ChannelState::consumer) return;
    cs->inbound.push(std::move(m));
}

void Transport::Loop::end_sink(ChannelState* cs, const std::string& why) {
    if (!cs->sink.on_end) return;
    // The callback is taken out before it runs, so on_end fires at most once even if several paths
    // reach here or the callback leads back to this channel.
    auto end = std::move(cs->sink.on_end);
    cs->sink.on_end = nullptr;
    end(why);
}

// ---- writes ----------------------------------------------------------------------------------

void Transport::Loop::flush_out(ChannelState* cs) {
    // Sends as much queued output as the peer's window allows and leaves the rest for a later
    // call. With 100,000 bytes pending and a window of 32,768, the first write offers 32,768; if
    // all are taken the window is 0 and the loop stops with 67,232 still queued.
    if (!cs->ch || dead) return;
    while (!cs->out.empty()) {
        if (cs->local_closed || cs->remote_closed) {
            cs->out.fail("channel closed");
            break;
        }
        uint32_t window = ssh_channel_window_size(cs->ch);
        if (window == 0) break;
        auto pending = cs->out.pending();
        // Offering no more than the window keeps the write from having to wait for the peer to
        // open it, which would hold up every other channel on the owner thread.
        std::size_t n = std::min<std::size_t>(pending.size(), window);
        int w = ssh_channel_write(cs->ch, pending.data(), static_cast<uint32_t>(n));
        if (w < 0) {
            // The error text is read before anything else calls into libssh. A pump has no writer
            // waiting to hear of the failure, so it is finished here.
            cs->out.fail(lib_error());
            if (cs->mode == ChannelState::pump) finish_pump(cs);
            return;
        }
        if (w == 0) break;
        cs->out.handed_over(static_cast<std::size_t>(w));
    }
    cs->out.complete_handed();
    // EOF waits until the queue is empty, because bytes sent after it would break the protocol.
    // eof_sent keeps later flushes from sending it again.
    if (cs->out.empty() && cs->eof_wanted && !cs->eof_sent && !cs->local_closed) {
        ssh_channel_send_eof(cs->ch);
        cs->eof_sent = true;
    }
}

// ---- consumer delivery -----------------------------------------------------------------------

namespace {
// Owner-thread randomness for the order of deadline and message.
bool coin_flip() {
    // Seeded once per thread; a cheap generator is enough, since it only has to be fair.
    thread_local std::minstd_rand bits{std::random_device{}()};
    return (bits() & 1u) != 0;
}
}  // namespace

void Transport::Loop::service_consumer(ChannelState* cs) {
    // Bytes left in libssh earlier bring no new callback by themselves, so they are pulled in once
    // the queue has room. This comes before deliver, so a waiting reader can get them in the same
    // round.
    if (cs->inbound.stalled() && cs->inbound.has_room() && cs->ch) {
        ssh_channel ch = cs->ch;
        cs->inbound.refill(
            [ch](char* buf, std::size_t size, bool is_stderr) {
                return ssh_channel_read_nonblocking(ch, buf, static_cast<uint32_t>(size),
                                                    is_stderr ? 1 : 0);
            },
            [ch] { return ssh_channel_poll(ch, 0) > 0 || ssh_channel_poll(ch, 1) > 0; });
    }
    if (cs->mode == ChannelState::raw) open_raw_window(cs);
    // Requests go before output, and delivery comes after both, so a failure found on the way can
    // already reach the reader in this round.
    step_requests(cs);
    flush_out(cs);
    deliver(cs);
    // Last, so that the bytes open_raw_window may still hand over come before the sink's end.
    if (cs->mode == ChannelState::raw && (cs->remote_closed || dead))
        end_sink(cs, dead ? dead_reason : "channel closed");
}

// A raw channel's sink takes every byte as it comes, so only the window the peer may fill
// bounds a bulk stream (a file read with many requests in flight). libssh keeps the window
// near 1.2 MB and opens it again only when it falls to half of that; a read that asks for more
// than the window opens it to what is asked. Once half of RAW_WINDOW_BYTES has been taken, such
// a read (which waits for nothing) opens it to RAW_WINDOW_BYTES again, so the peer is never
// held up while the adjustments travel.
void Transport::Loop::open_raw_window(ChannelState* cs) {
    if (!cs->ch || cs->local_closed || cs->remote_closed || dead) return;
    if (cs->raw_taken < RAW_WINDOW_BYTES / 2) return;
    // The count starts afresh before the read, because the data callback may add to it during that
    // call.
    cs->raw_taken = 0;
    // Allocated on first need and kept for the channel's life, so channels with little traffic
    // never pay for it.
    if (!cs->raw_spill) cs->raw_spill.reset(new char[RAW_WINDOW_BYTES]);
    int n = ssh_channel_read_timeout(cs->ch, cs->raw_spill.get(),
                                     static_cast<uint32_t>(RAW_WINDOW_BYTES), 0, 0);
    // The callback takes what arrives meanwhile; bytes libssh held anyway go on in order.
    if (n > 0 && cs->sink.on_data)
        cs->sink.on_data(cs->raw_spill.get(), static_cast<std::size_t>(n));
}

void Transport::Loop::step_requests(ChannelState* cs) {
    // The predicate tells the queue whether the channel can still carry a request.
    cs->requests.step([cs] { return cs->ch && !cs->local_closed; });
    if (cs->answer_waiters.empty()) return;
    // An empty queue means every request got its reply, whether granted or refused. Waiters hear
    // false only when the channel closes with replies still due; otherwise they keep waiting.
    if (cs->requests.empty())
        tell_answer_waiters(cs, true);
    else if (!cs->ch || cs->local_closed)
        tell_answer_waiters(cs, false);
}

void Transport::Loop::tell_answer_waiters(ChannelState* cs, bool answered) {
    // The list is moved out first, so a waiter that registers a new one while it runs does not
    // disturb the loop.
    auto ws = std::move(cs->answer_waiters);
    cs->answer_waiters.clear();
    for (auto& w : ws) w(answered);
}

void Transport::Loop::request_refused(ChannelState* cs) {
    // A raw channel has no message queue to report to, so the refusal ends its sink.
    if (cs->mode == ChannelState::raw) {
        end_sink(cs, "the server refused the subsystem request");
        return;
    }
    push_msg(cs, ChannelMsg{ChannelMsg::request_failed});
}

// Hands a channel request to libssh, behind those still waiting for their reply. A request
// sent at once that fails is this call's error; a refusal that comes later reaches the reader
// as request_failed.
std::expected<void, std::string> Transport::Loop::send_request(ChannelState* cs,
                                                               std::function<int(ssh_channel)> fn) {
    // The request holds the bare cs pointer, which works because the queue it sits in belongs to
    // that same state. Success means only that the request was submitted, not that the server
    // granted it; requests_answered waits for the replies.
    int rc =
        cs->requests.submit(ReplyQueue::Request{[cs, fn = std::move(fn)] { return fn(cs->ch); },
                                                [this, cs](int r) {
                                                    if (r == SSH_ERROR) request_refused(cs);
                                                }});
    if (rc == SSH_ERROR) return std::unexpected(lib_error());
    return {};
}

// Answers the waiting reader if there is anything to say, and otherwise leaves it waiting for the
// next round. Cancellation goes first, then messages and deadline, then the end of the channel, so
// a closed channel still hands out what was queued.
void Transport::Loop::deliver(ChannelState* cs) {
    if (!cs->waiter) return;
    // The flag stays set, so each later wait is cancelled as well until resume_waits. Queued
    // messages are kept.
    if (cs->cancelled) {
        complete_waiter(cs, NextResult{NextResult::cancelled, {}});
        return;
    }
    // A passed deadline and a queued message are looked at in an order chosen at random, so a
    // channel that always has the next message ready (a flood of small packets) cannot keep a
    // waiter from its deadline, nor a deadline drop the messages that came in time.
    const bool due = Clock::now() >= cs->waiter_deadline;
    // Before the deadline a queued message is always delivered. After it, about half the calls
    // deliver and the others time out, leaving the message for the next read.
    if (!cs->inbound.empty() && !(due && coin_flip())) {
        complete_waiter(cs, NextResult{NextResult::message, cs->inbound.pop()});
        return;
    }
    if (due && !cs->inbound.empty()) {
        complete_waiter(cs, NextResult{NextResult::timeout, {}});
        return;
    }
    // A close by the peer is final only when nothing is held back: a stalled queue still has bytes
    // in libssh, and deferred messages have yet to come. A dead transport or our own close ends
    // the wait regardless.
    if (dead || cs->local_closed ||
        (cs->remote_closed && !cs->inbound.stalled() && !cs->inbound.has_deferred())) {
        complete_waiter(cs, NextResult{NextResult::gone, {}, dead ? dead_reason : std::string()});
        return;
    }
    // Reached with an empty queue, so a channel that is gone is reported as gone even when its
    // deadline has passed too.
    if (Clock::now() >= cs->waiter_deadline)
        complete_waiter(cs, NextResult{NextResult::timeout, {}});
}

void Transport::Loop::complete_waiter(ChannelState* cs, NextResult r) {
    // The waiter is cleared before it runs, since it may start the next wait on this channel and
    // that one must not be wiped out. The explicit null is needed because a moved-from
    // std::function has no specified content.
    auto w = std::move(cs->waiter);
    cs->waiter = nullptr;
    w(std::move(r));
}

// ---- channel opens ---------------------------------------------------------------------------

void Transport::Loop::open_channel(std::function<int(ssh_channel)> attempt,
                                   Clock::time_point deadline,
                                   std::function<void(std::expected<Channel, ConnectError>)> done) {
    // Early failures answer through done as well, so the caller has one path for every outcome.
    if (auto why = not_serving()) return done(std::unexpected(ConnectError{false, *why}));
    auto* cs = new_channel();
    if (!cs) return done(std::unexpected(ConnectError{false, lib_error()}));
    opens.push_back(PendingOpen{cs, std::move(attempt), deadline,
                                [this, done](std::expected<ChannelState*, ConnectError> r) {
                                    if (!r) return done(std::unexpected(r.error()));
                                    done(handle_of(*r));
                                }});
    // The first attempt is made at once; libssh then usually reports SSH_AGAIN and later rounds
    // repeat it.
    step_opens();
}

void Transport::Loop::step_opens() {
    auto now = Clock::now();
    // The index moves on only past opens that are still pending; an erase brings the next one to
    // the same position.
    for (std::size_t i = 0; i < opens.size();) {
        auto& op = opens[i];
        int rc = dead ? SSH_ERROR : op.attempt(op.cs->ch);
        if (rc == SSH_AGAIN && now < op.deadline && !dead) {
            ++i;
            continue;
        }
        // The callback and the channel are taken out first, because op refers into the vector and
        // the erase invalidates it.
        auto done = std::move(op.done);
        ChannelState* cs = op.cs;
        opens.erase(opens.begin() + static_cast<long>(i));
        if (rc == SSH_OK) {
            done(cs);
        } else {
            ConnectError err;
            // SSH_AGAIN here means the server had not answered by the deadline, as opposed to a
            // refusal.
            err.timed_out = rc == SSH_AGAIN;
            // Read before the channel is freed, as later libssh calls may replace the session's
            // error text.
            err.text = dead ? dead_reason : lib_error();
            cs->local_closed = true;  // never confirmed: nothing to close
            free_channel(cs);
            done(std::unexpected(err));
        }
    }
}

// ---- the operations --------------------------------------------------------------------------

namespace {
// A caller that gives up on a channel open (its task was aborted: a tunnel stopped, a terminal
// closed) is answered at once. The open itself goes on to its end on the owner thread; a channel
// the server confirms after all is handed to nobody, so it is closed and freed there.
void abandon_open(std::function<void(std::expected<Channel, Transport::ConnectError>)> done) {
    done(std::unexpected(Transport::ConnectError{false, "the channel open was abandoned"}));
}
}  // namespace

asio::awaitable<std::expected<Channel, Transport::ConnectError>> Transport::open_session(
    Clock::time_point deadline) {
    using R = std::expected<Channel, ConnectError>;
    auto open_session_channel = [this, deadline](std::function<void(R)> done) {
        // The open call is passed as a function because step_opens repeats it until the server
        // confirms, refuses or the deadline passes.
        loop_->open_channel([](ssh_channel ch) { return ssh_channel_open_session(ch); }, deadline,
                            std::move(done));
    };
    co_return co_await owner_call_cancellable<R>(*this, std::move(open_session_channel),
                                                 &abandon_open);
}

asio::awaitable<std::expected<Channel, Transport::ConnectError>> Transport::open_direct_tcpip(
    std::string host, std::uint16_t port, Clock::time_point deadline,
    std::string originator_address, std::uint16_t originator_port) {
    using R = std::expected<Channel, ConnectError>;
    auto open_tcpip_channel = [this, host = std::move(host), port, deadline,
                               from = std::move(originator_address),
                               from_port = originator_port](std::function<void(R)> done) {
        loop_->open_channel(
            [host, port, from, from_port](ssh_channel ch) {
                // The strings are captured by value, since this runs again in later rounds, long
                // after the caller's arguments may be gone.
                return ssh_channel_open_forward(ch, host.c_str(), port, from.c_str(), from_port);
            },
            deadline, std::move(done));
    };
    co_return co_await owner_call_cancellable<R>(*this, std::move(open_tcpip_channel),
                                                 &abandon_open);
}

namespace {
// One channel request from the owner thread (see Loop::send_request), on a channel that is
// still open on our side and, with `remote_open`, on the server's too.
asio::awaitable<std::expected<void, std::string>> send_one_request(
    Transport& t, Transport::Loop* L, std::uint64_t id, bool remote_open,
    std::function<int(ssh_channel)> request) {
    using R = std::expected<void, std::string>;
    auto send = [L, id, remote_open, request = std::move(request)](std::function<void(R)> done) {
        // The channel is looked up by id on the owner thread, where channels are freed; a pointer
        // taken earlier could be stale by now.
        auto cs = L->usable_channel(id, remote_open);
        if (!cs) return done(std::unexpected(cs.error()));
        done(L->send_request(*cs, request));
    };
    co_return co_await owner_call<R>(t, std::move(send));
}
}  // namespace

asio::awaitable<std::expected<void, std::string>> Transport::request_exec(Channel ch,
                                                                          std::string cmd) {
    // Named as the parameter's own type: g++ 12 destroys a temporary of a co_await operand twice.
    std::function<int(ssh_channel)> exec = [cmd = std::move(cmd)](ssh_channel c) {
        return ssh_channel_request_exec(c, cmd.c_str());
    };
    // Passes false for remote_open, so only a close on our side or a dead transport turns the
    // request away here.
    co_return co_await send_one_request(*this, loop_.get(), ch.id(), false, std::move(exec));
}

asio::awaitable<std::expected<void, std::string>> Transport::request_subsystem(Channel ch,
                                                                               std::string name) {
    std::function<int(ssh_channel)> subsystem = [name = std::move(name)](ssh_channel c) {
        return ssh_channel_request_subsystem(c, name.c_str());
    };
    co_return co_await send_one_request(*this, loop_.get(), ch.id(), false, std::move(subsystem));
}

asio::awaitable<std::expected<void, std::string>> Transport::request_pty_shell(Channel ch,
                                                                               std::string term,
                                                                               std::uint32_t cols,
                                                                               std::uint32_t rows) {
    using R = std::expected<void, std::string>;
    // Both requests are submitted in one owner call, so no other task's request can get between
    // the pty and the shell that needs it.
    auto send_pty_and_shell = [this, id = ch.id(), term = std::move(term), cols,
                               rows](std::function<void(R)> done) {
        auto cs = loop_->usable_channel(id, false);
        if (!cs) return done(std::unexpected(cs.error()));
        // libssh's pty request carries no pixel size and a mode list of the end opcode alone.
        int c = static_cast<int>(cols), r = static_cast<int>(rows);
        auto pty = loop_->send_request(*cs, [term, c, r](ssh_channel x) {
            return ssh_channel_request_pty_size(x, term.c_str(), c, r);
        });
        // A pty request that fails at once stops here without asking for a shell; a later refusal
        // comes to the reader as request_failed.
        if (!pty) return done(pty);
        done(loop_->send_request(*cs, [](ssh_channel x) { return ssh_channel_request_shell(x); }));
    };
    co_return co_await owner_call<R>(*this, std::move(send_pty_and_shell));
}

asio::awaitable<std::expected<void, std::string>> Transport::window_change(Channel ch,
                                                                           std::uint32_t cols,
                                                                           std::uint32_t rows) {
    int c = static_cast<int>(cols), r = static_cast<int>(rows);
    std::function<int(ssh_channel)> change = [c, r](ssh_channel x) {
        return ssh_channel_change_pty_size(x, c, r);
    };
    // A new size is of no use once the server has closed its side, so this asks for remote_open.
    co_return co_await send_one_request(*this, loop_.get(), ch.id(), true, std::move(change));
}

asio::awaitable<NextResult> Transport::next(Channel ch, Clock::time_point deadline) {
    std::uint64_t id = ch.id();
    auto wait_for_message = [this, id, deadline](std::function<void(NextResult)> done) {
        auto* cs = loop_->find(id);
        if (!cs) return done(NextResult{NextResult::gone, {}});
        // A second reader is turned away and the first keeps its wait; replacing it would leave
        // the first without an answer.
        if (cs->waiter) return done(NextResult{NextResult::gone, {}});  // one reader at a time
        cs->waiter = std::move(done);
        cs->waiter_deadline = deadline;
        // Looks at once, so a message already queued or a deadline already passed is answered
        // without waiting for another round.
        loop_->deliver(cs);
    };
    auto stop_waiting = [this, id](std::function<void(NextResult)> done) {
        auto* cs = loop_->find(id);
        // The stored callback is dropped without being called, because this call gives the answer
        // itself. Messages that come later stay queued for the next reader.
        if (cs && cs->waiter) cs->waiter = nullptr;
        done(NextResult{NextResult::cancelled, {}});
    };
    co_return co_await owner_call_cancellable<NextResult>(*this, std::move(wait_for_message),
                                                          std::move(stop_waiting));
}

// Tells whether all requests sent so far have been replied to, not whether they were granted.
asio::awaitable<bool> Transport::requests_answered(Channel ch, Clock::time_point deadline) {
    auto wait_for_answers = [this, id = ch.id()](std::function<void(bool)> done) {
        auto* cs = loop_->find(id);
        if (!cs || loop_->dead || !cs->ch || cs->local_closed) return done(false);
        if (cs->requests.empty()) return done(true);
        cs->answer_waiters.push_back(std::move(done));
    };
    // Rounded up so the wait does not end before the deadline: 0.4 ms left becomes 1 ms, and a
    // deadline already passed becomes 0.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(
        std::max(deadline - Clock::now(), Clock::duration::zero()));
    co_return co_await owner_call<bool>(*this, std::move(wait_for_answers), left, false);
}

void Transport::cancel_waits(Channel ch) {
    enqueue([this, id = ch.id()] {
        auto* cs = loop_->find(id);
        if (!cs) return;
        // Set even when nobody waits, so a read that starts just afterwards is cancelled too.
        cs->cancelled = true;
        loop_->deliver(cs);
    });
}

void Transport::resume_waits(Channel ch) {
    enqueue([this, id = ch.id()] {
        // Runs in the owner's queue like cancel_waits, so the two take effect there and no other
        // thread touches the flag.
        if (auto* cs = loop_->find(id)) cs->cancelled = false;
    });
}

asio::awaitable<std::expected<void, std::string>> Transport::write(Channel ch, std::string bytes) {
    using R = std::expected<void, std::string>;
    auto queue_write = [this, id = ch.id(), bytes = std::move(bytes)](std::function<void(R)> done) {
        auto cs = loop_->usable_channel(id, true);
        if (!cs) return done(std::unexpected(cs.error()));
        (*cs)->out.queue(bytes, std::move(done));
        // Sends what the window allows right away; the answer belongs to the queued bytes, so a
        // full window leaves the caller waiting.
        loop_->flush_out(*cs);
    };
    co_return co_await owner_call<R>(*this, std::move(queue_write));
}

asio::awaitable<void> Transport::send_eof(Channel ch) {
    auto queue_eof = [this, id = ch.id()](std::function<void(bool)> done) {
        if (auto* cs = loop_->find(id); cs && !loop_->dead) {
            // Only a wish: flush_out sends the EOF once earlier writes are out, so this call may
            // return before it has gone.
            cs->eof_wanted = true;
            loop_->flush_out(cs);
        }
        done(true);
    };
    co_await owner_call<bool>(*this, std::move(queue_eof));
}

asio::awaitable<void> Transport::send_signal(Channel ch, std::string name) {
    auto send_signal_request = [this, id = ch.id(),
                                name = std::move(name)](std::function<void(bool)> done) {
        // A signal is best effort: a closed channel or a failed request is ignored and the caller
        // resumes either way.
        if (auto cs = loop_->usable_channel(id, true))
            (void)loop_->send_request(*cs, [name](ssh_channel x) {
                return ssh_channel_request_send_signal(x, name.c_str());
            });
        done(true);
    };
    co_await owner_call<bool>(*this, std::move(send_signal_request));
}

asio::awaitable<void> Transport::close(Channel ch) {
    auto close_channel = [this, id = ch.id()](std::function<void(bool)> done) {
        // The server's close does not matter here, since our side must still be closed. A second
        // close finds local_closed set and does nothing.
        if (auto cs = loop_->usable_channel(id, false)) {
            (*cs)->local_closed = true;
            if (ssh_channel_is_open((*cs)->ch)) ssh_channel_close((*cs)->ch);
            (*cs)->out.fail("channel closed");
            // With the channel closed on our side, a waiting reader gets a queued message or is
            // told the channel is gone, instead of sitting out its deadline.
            loop_->deliver(*cs);
        }
        done(true);
    };
    co_await owner_call<bool>(*this, std::move(close_channel));
}

void Transport::attach_raw(Channel ch, RawSink sink) {
    enqueue([this, id = ch.id(), sink = std::move(sink)]() mutable {
        auto* L = loop_.get();
        auto* cs = L->find(id);
        if (!cs) {
            // The sink hears of its end even when it never got a channel, so its owner is not left
            // waiting.
            if (sink.on_end) sink.on_end("channel closed");
            return;
        }
        // The mode changes first, so new data goes to the sink and not into the queue being
        // drained. Both run on the owner thread, which keeps early bytes ahead of later ones.
        cs->mode = ChannelState::raw;
        cs->sink = std::move(sink);
        // What arrived before the sink existed sits in the consumer queue.
        cs->inbound.drain_stdout([cs](const std::string& bytes) {
            if (cs->sink.on_data) cs->sink.on_data(bytes.data(), bytes.size());
        });
        // The close may have come before the sink was attached, so its end is reported here, after
        // the early bytes.
        if (L->dead || cs->remote_closed || cs->local_closed)
            Loop::end_sink(cs, L->dead ? L->dead_reason : "channel closed");
    });
}

void Transport::send_raw(Channel ch, std::string bytes) {
    enqueue([this, id = ch.id(), bytes = std::move(bytes)] {
        auto* cs = loop_->find(id);
        // Nothing is reported back: bytes for an unknown channel or a dead transport are dropped,
        // and the owner learns of the end through the sink's on_end.
        if (!cs || loop_->dead) return;
        cs->out.append(bytes);
        loop_->flush_out(cs);
    });
}

void Transport::set_forwarded_tcpip_handler(ForwardedTcpipHandler handler) {
    enqueue([this, handler = std::move(handler)]() mutable {
        // Replaced on the owner thread because on_message reads it there. An empty handler makes
        // later forwarded opens be refused.
        loop_->forwarded_handler = std::move(handler);
    });
}

}  // namespace nrv::transport
