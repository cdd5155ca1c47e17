/*
 * Opens, runs and tears down interactive shells on SSH session channels. An open reserves a
 * registry slot, gets a channel, asks for a PTY and shell, then turns the slot into a ready
 * terminal, checking along the way that it was not cancelled. From then on a pump task moves
 * channel messages into a bounded queue and an output task moves the queue to the page. Whoever
 * takes a ready slot out under the registry lock settles that terminal's end: the pump when its
 * channel ends, or the connection's teardown. Channel opens and closes run outside that lock and
 * under time limits.
 */
#include "terminal/remote_terminal.hpp"

#include <vector>

namespace nrv::terminal {

namespace {

std::string coded(std::string_view code, std::string message) {
    return core::prefix_error_code(code, std::move(message));
}

const char* const CLOSED_WHILE_OPENING = "The terminal was closed while it was opening";

// Gives the reserved slot back after a failed open. It erases only a slot that is still opening
// and carries this open's own flag, so it does nothing when close_connection_terminals took the
// slot first.
asio::awaitable<void> remove_opening_terminal(RemoteTerminals& reg, const std::string& id,
                                              const CancelFlag& flag) {
    auto g = co_await reg.lock.lock();
    auto it = reg.slots.find(id);
    if (it == reg.slots.end()) co_return;
    if (auto* o = std::get_if<RemoteOpening>(&it->second); o && o->cancel == flag)
        reg.slots.erase(it);
}

// False as soon as the slot is gone, has become ready, belongs to another flag or has its flag
// set. The answer holds only until the lock is released, which is why open_remote_terminal checks
// again when it registers the terminal.
asio::awaitable<bool> still_opening(RemoteTerminals& reg, const std::string& id,
                                    const CancelFlag& flag) {
    auto g = co_await reg.lock.lock();
    auto it = reg.slots.find(id);
    if (it == reg.slots.end()) co_return false;
    auto* o = std::get_if<RemoteOpening>(&it->second);
    co_return o && o->cancel == flag && !flag->load();
}

// Sends the channel close, waiting at most 5 s, outcome ignored.
// (Operations are bound to named locals before they are awaited throughout: g++ 12 can destroy
// a lambda temporary of a co_await expression twice.)
asio::awaitable<void> close_channel(core::Executor ex, RemoteChannelPtr ch) {
    std::function<asio::awaitable<void>()> op = [ch]() -> asio::awaitable<void> {
        co_await ch->close();
    };
    co_await run_within_void(ex, CHANNEL_MESSAGE_LIMIT, std::move(op));
}

// End-of-data then close, each waited for at most 5 s.
asio::awaitable<void> finish_terminal_channel(core::Executor ex, RemoteChannelPtr ch) {
    std::function<asio::awaitable<void>()> op = [ch]() -> asio::awaitable<void> {
        co_await ch->send_eof();
    };
    // The two limits are separate, so an end-of-data that gets stuck for 5 s does not prevent the
    // close; together they can take about 10 s.
    co_await run_within_void(ex, CHANNEL_MESSAGE_LIMIT, std::move(op));
    co_await close_channel(ex, ch);
}

// Waits while the page is behind with the output (or until `unpaced` is set); the queue then
// fills and the pump stops reading the channel, so the server's window closes.
asio::awaitable<void> wait_for_output_room(TerminalChannel& on_data,
                                           std::shared_ptr<core::OneShot> unpaced) {
    using namespace asio::experimental::awaitable_operators;
    if (unpaced->is_set()) co_return;
    auto room = std::make_shared<core::OneShot>();
    // The callback shares ownership of `room`, so it can still run after this task has stopped
    // waiting for it.
    on_data.when_writable(TERMINAL_OUTPUT_WINDOW_BYTES, [room] { room->set(); });
    // Room may already have been reported during the call above, or the terminal closed meanwhile;
    // in both cases there is nothing to wait for.
    if (room->is_set() || unpaced->is_set()) co_return;
    auto room_wait = room->wait();
    auto closing_wait = unpaced->wait();
    co_await (std::move(room_wait) || std::move(closing_wait));
}

// The output task: batches whatever is already queued behind the first chunk, up to a little
// over 32 KiB, into one onData message.
asio::awaitable<void> forward_terminal_output(std::shared_ptr<ChunkQueue> queue,
                                              TerminalChannelPtr on_data,
                                              std::shared_ptr<core::OneShot> unpaced) {
    for (;;) {
        // The wait comes before the pop, so a chunk the page has no room for stays in the queue
        // and counts against its limits.
        if (on_data) co_await wait_for_output_room(*on_data, unpaced);
        auto first = co_await queue->pop();
        // No chunk means the sender was closed and the queue is drained, the normal end of this
        // task.
        if (!first) co_return;
        std::string batch = std::move(*first);
        // The size is tested before a chunk is added, so a batch can pass the limit by one chunk:
        // with chunks of 20000 bytes, 20000 is under 32767 and a second is added, then 40000 stops
        // the loop.
        while (batch.size() <= OUTPUT_BATCH_LIMIT_BYTES) {
            auto more = queue->try_pop();
            if (!more) break;
            batch += *more;
        }
        // With no page channel, or one that refuses the bytes, output has nowhere to go. Closing
        // the receiving end makes the pump's next push fail, which ends its reading.
        if (!on_data || !on_data->send_bytes(std::move(batch))) {
            queue->close_receiver();
            co_return;
        }
    }
}

// Reads the channel until it ends, lets the output task drain, then tries to take its own slot out
// of the registry. Only if that succeeds does it send the final events. Exit status, signal and
// error are merely remembered while reading, so they cannot overtake output that is still queued.
asio::awaitable<void> remote_terminal_pump(RemoteTerminalsPtr reg, RemoteTerminalPtr term,
                                           RemoteChannelPtr reader, ChunkSender sender,
                                           core::TaskHandle output) {
    std::optional<std::uint32_t> exit_status;
    std::optional<std::string> signal_name;
    std::optional<std::string> error_text;
    bool server_ended = false;
    for (bool reading = true; reading;) {
        auto msg = co_await reader->next();
        switch (msg.kind) {
            case RemoteMessage::data:
                // A full queue holds the pump here, which is what keeps it from reading more of
                // the channel. False means the output task gave up.
                if (!co_await sender.queue().push(std::move(msg.bytes))) reading = false;
                break;
            case RemoteMessage::eof:
                // A server may send its end-of-data before the exit status (OpenSSH does so
                // whenever the pty drains before the shell is reaped), so reading goes on to
                // the close, which always follows the status.
                server_ended = true;
                break;
            case RemoteMessage::close:
                server_ended = true;
                reading = false;
                break;
            case RemoteMessage::exit_status:
                exit_status = msg.code;
                break;
            case RemoteMessage::exit_signal:
                signal_name = msg.signal;
                break;
            case RemoteMessage::request_failed:
                error_text = "The server rejected the PTY or shell request";
                reading = false;
                break;
            case RemoteMessage::open_failed:
                error_text = "SSH channel open failed: " + msg.text;
                reading = false;
                break;
            case RemoteMessage::gone:
                reading = false;
                break;
        }
    }
    // Everything already queued reaches onData before any event follows.
    sender.close();
    // This can last as long as the page is behind; a closer ends the wait by setting
    // output_unpaced or by aborting the pump.
    co_await output.join();

    bool removed = false;
    {
        // Taking the slot out decides who reports the end. The pointer comparison makes sure that
        // it is this very terminal, and the lock ensures that the pump and
        // close_connection_terminals cannot both take it.
        auto g = co_await reg->lock.lock();
        auto it = reg->slots.find(term->id);
        if (it != reg->slots.end()) {
            if (auto* r = std::get_if<RemoteReady>(&it->second); r && r->terminal == term) {
                reg->slots.erase(it);
                removed = true;
            }
        }
    }
    // Someone else removed the slot and with it took over the closed event and the channel close.
    if (!removed) co_return;
    auto ex = co_await asio::this_coro::executor;
    // A refused request outranks any exit status seen before it: the page gets an error event,
    // then closed with "rejected", and the channel is still open on this side, so it is ended
    // here.
    if (error_text) {
        if (term->on_control)
            terminal_event_json(*term->on_control, error_event(term->id, "terminal", *error_text));
        publish_terminal_closed(*term, "rejected", *error_text);
        co_await finish_terminal_channel(ex, term->writer);
        co_return;
    }
    // Neither value is present when the connection dropped or the server closed without reporting
    // one; then no exit event is sent and closed follows directly.
    if ((exit_status || signal_name) && term->on_control)
        terminal_event_json(*term->on_control, exit_event(term->id, exit_status, signal_name));
    if (server_ended)
        publish_terminal_closed(*term, "remote", "The remote shell exited");
    else
        publish_terminal_closed(*term, "transport", "The SSH transport closed");
}

}  // namespace

void publish_terminal_closed(RemoteTerminal& terminal, std::string_view reason,
                             std::string_view message) {
    // Set before the early return and before the event, so an output task waiting for a slow page
    // is released whichever caller arrives first.
    terminal.output_unpaced->set();
    // The exchange returns the old value, so of two callers racing here exactly one sees false and
    // goes on to send the event.
    if (terminal.closed->exchange(true)) return;
    if (terminal.on_control)
        terminal_event_json(*terminal.on_control, closed_event(terminal.id, reason, message));
}

asio::awaitable<void> close_remote_terminal(RemoteTerminalPtr term, std::string reason,
                                            std::string message) {
    // The event goes first so that the page does not have to wait for the steps below, which can
    // take about 6 s: 1 s for the pump and 5 s for the channel close.
    publish_terminal_closed(*term, reason, message);
    std::optional<core::TaskHandle> pump;
    {
        std::lock_guard lk(term->pump_mu);
        // Taking the handle out under the mutex gives it to one closer only. It is empty when
        // another closer has it or when the open has not stored it yet.
        pump = std::exchange(term->pump, std::nullopt);
    }
    auto ex = co_await asio::this_coro::executor;
    if (pump) {
        pump->abort();
        std::function<asio::awaitable<void>()> op = [p = *pump]() -> asio::awaitable<void> {
            co_await p.join();
        };
        // The join lets the pump unwind before the channel is closed; after 1 s the close goes
        // ahead regardless.
        co_await run_within_void(ex, PUMP_ABORT_LIMIT, std::move(op));
    }
    co_await close_channel(ex, term->writer);
}

asio::awaitable<std::expected<OpenedTerminal, std::string>> open_remote_terminal(
    RemoteTerminalsPtr reg, FindRemoteConnection find, std::string connection_id,
    std::uint32_t cols_in, std::uint32_t rows_in, TerminalChannelPtr on_data,
    TerminalChannelPtr on_control) {
    const std::uint32_t cols = clamp_terminal_size(cols_in);
    const std::uint32_t rows = clamp_terminal_size(rows_in);
    auto ex = co_await asio::this_coro::executor;

    auto conn = co_await find(connection_id);
    if (!conn) co_return std::unexpected(std::string("SSH connection not found"));
    // Kept to recognise the same connection later. `conn` stays alive throughout this function, so
    // the SSH handle behind it does too, and a reconnect cannot get the same address.
    const void* identity = conn->identity();

    // The counter starts at 0, so the first id is "term-1". A number is used up even when the open
    // fails, so ids do not repeat within a registry.
    const std::string id = "term-" + std::to_string(reg->counter.fetch_add(1) + 1);
    // The flag has two jobs: teardown sets it to cancel this open, and its address identifies the
    // slot as belonging to this open.
    auto flag = std::make_shared<std::atomic<bool>>(false);
    {
        auto g = co_await reg->lock.lock();
        // Opening and ready slots both count. Counting and inserting happen under one lock, so two
        // opens cannot both take the last place: with 7 slots the next open gets in, with 8 it is
        // refused.
        std::size_t n = 0;
        for (auto& [_, slot] : reg->slots) {
            const std::string& owner = std::holds_alternative<RemoteOpening>(slot)
                                           ? std::get<RemoteOpening>(slot).connection_id
                                           : std::get<RemoteReady>(slot).connection_id;
            if (owner == connection_id) ++n;
        }
        if (n >= REMOTE_TERMINALS_PER_CONNECTION)
            co_return std::unexpected(coded(
                "validation", "each connection supports at most " +
                                  std::to_string(REMOTE_TERMINALS_PER_CONNECTION) + " terminals"));
        reg->slots.emplace(id, RemoteOpening{flag, connection_id});
    }

    using OpenResult = std::expected<RemoteChannelPtr, std::string>;
    auto deadline = RemoteClock::now() + CHANNEL_OPEN_LIMIT;
    std::function<asio::awaitable<OpenResult>()> open_op =
        [conn, deadline]() -> asio::awaitable<OpenResult> {
        auto r = co_await conn->open_session_channel(deadline);
        co_return r;
    };
    // This callback is not a coroutine and cannot await the close, so it starts one as a detached
    // task.
    std::function<void(OpenResult)> on_late = [ex](OpenResult late) {
        // A channel that the server confirmed after the open gave up is closed again.
        if (late && *late) asio::co_spawn(ex, close_channel(ex, *late), asio::detached);
    };
    auto opened = co_await run_within<OpenResult>(ex, CHANNEL_OPEN_LIMIT, std::move(open_op),
                                                  std::move(on_late));
    // The connection's own deadline is the same 12 s: whichever notices first, it is the time-out.
    if (!opened || (!*opened && opened->error() == CHANNEL_OPEN_TIMED_OUT)) {
        co_await remove_opening_terminal(*reg, id, flag);
        co_return std::unexpected(coded(
            "terminal", "Timed out opening the terminal channel (the server did not answer)"));
    }
    // `opened` has two layers: an empty optional is the time limit, an error inside it is a
    // refused or failed open. Past this point both hold a value, hence the double dereference
    // below.
    if (!*opened) {
        co_await remove_opening_terminal(*reg, id, flag);
        co_return std::unexpected(
            coded("terminal", "Could not open terminal channel: " + opened->error()));
    }
    RemoteChannelPtr channel = std::move(**opened);

    // The open may have taken up to 12 s. In that time the session may have been torn down, or the
    // id may have been given to a new connection, which only the identity comparison reveals.
    bool wanted = co_await still_opening(*reg, id, flag);
    if (wanted) {
        auto now = co_await find(connection_id);
        wanted = now && now->identity() == identity;
    }
    if (!wanted) {
        co_await remove_opening_terminal(*reg, id, flag);
        co_await close_channel(ex, channel);
        co_return std::unexpected(coded("not_found", CLOSED_WHILE_OPENING));
    }

    using Sent = std::expected<void, std::string>;
    std::function<asio::awaitable<Sent>()> request_op = [channel, cols,
                                                         rows]() -> asio::awaitable<Sent> {
        auto r = co_await channel->request_pty_shell(REMOTE_TERMINAL_TYPE, cols, rows);
        co_return r;
    };
    // Success here means only that the requests were handed over. A refusal by the server reaches
    // the pump later as request_failed, after the terminal has been registered.
    auto requested = co_await run_within<Sent>(ex, PTY_REQUEST_LIMIT, std::move(request_op));
    if (!requested || !*requested) {
        co_await remove_opening_terminal(*reg, id, flag);
        co_await close_channel(ex, channel);
        if (!requested)
            co_return std::unexpected(
                coded("terminal", "Timed out requesting a PTY/shell from the server"));
        co_return std::unexpected(
            coded("terminal", "Could not start the remote shell: " + requested->error()));
    }

    auto term = std::make_shared<RemoteTerminal>();
    auto queue = std::make_shared<ChunkQueue>(OUTPUT_QUEUE_CHUNKS, OUTPUT_QUEUE_BYTES);
    ChunkSender sender(queue);
    // The task captures the queue and the unpaced signal rather than the terminal, so it does not
    // keep the terminal alive.
    auto output = core::TaskHandle::spawn(
        ex, [queue, on_data, unpaced = term->output_unpaced]() -> asio::awaitable<void> {
            co_await forward_terminal_output(queue, on_data, unpaced);
        });

    term->id = id;
    term->writer = channel;
    term->on_control = on_control;

    bool registered = false;
    {
        // Check and switch to ready happen under one lock. A teardown before this point finds the
        // opening slot and cancels it; one after it finds the ready terminal and closes it.
        auto g = co_await reg->lock.lock();
        auto it = reg->slots.find(id);
        if (it != reg->slots.end()) {
            if (auto* o = std::get_if<RemoteOpening>(&it->second);
                o && o->cancel == flag && !flag->load()) {
                it->second = RemoteReady{term, connection_id};
                registered = true;
            }
        }
    }
    // Cancelled at the last moment. Closing the sender and lifting the pacing let the output task
    // finish; no started event was sent, so no closed event is owed.
    if (!registered) {
        sender.close();
        term->output_unpaced->set();
        term.reset();
        co_await close_channel(ex, channel);
        co_return std::unexpected(coded("not_found", CLOSED_WHILE_OPENING));
    }

    // Sent before the pump is started, so that it comes ahead of any exit, error or closed event
    // from the pump.
    if (on_control) terminal_event_json(*on_control, started_event(id));
    // The pump may end before its handle is stored; a closer then finds no pump to abort and the
    // pump has already settled the terminal's end.
    auto pump = core::TaskHandle::spawn(
        ex,
        [reg, term, channel, s = std::make_shared<ChunkSender>(std::move(sender)),
         output]() mutable -> asio::awaitable<void> {
            co_await remote_terminal_pump(reg, term, channel, std::move(*s), output);
        });
    {
        std::lock_guard lk(term->pump_mu);
        term->pump = pump;
    }
    // The caller gets the clamped size, the one the server was asked for, not the size it passed
    // in.
    co_return OpenedTerminal{id, cols, rows, std::nullopt};
}

asio::awaitable<std::expected<nlohmann::ordered_json, core::ApiError>> terminal_open(
    RemoteTerminalsPtr registry, FindRemoteConnection find, std::string connection_id,
    std::uint32_t cols, std::uint32_t rows, TerminalChannelPtr on_data,
    TerminalChannelPtr on_control) {
    auto opened = co_await open_remote_terminal(std::move(registry), std::move(find),
                                                std::move(connection_id), cols, rows,
                                                std::move(on_data), std::move(on_control));
    if (!opened) co_return std::unexpected(terminal_error(opened.error()));
    co_return terminal_opened_json(*opened);
}

// Works in two phases: under the lock it removes the slots and cancels pending opens, then it
// closes the running terminals with the lock released, so other terminals are not blocked for
// seconds.
asio::awaitable<void> close_connection_terminals(RemoteTerminalsPtr reg,
                                                 std::string connection_id) {
    std::vector<RemoteTerminalPtr> running;
    {
        auto g = co_await reg->lock.lock();
        for (auto it = reg->slots.begin(); it != reg->slots.end();) {
            bool mine = false;
            if (auto* o = std::get_if<RemoteOpening>(&it->second);
                o && o->connection_id == connection_id) {
                // The open in progress notices this at its next check, closes its own channel and
                // reports that the terminal was closed while opening.
                o->cancel->store(true);
                mine = true;
            } else if (auto* r = std::get_if<RemoteReady>(&it->second);
                       r && r->connection_id == connection_id) {
                running.push_back(r->terminal);
                mine = true;
            }
            it = mine ? reg->slots.erase(it) : std::next(it);
        }
    }
    std::vector<core::TaskHandle> closes;
    auto ex = co_await asio::this_coro::executor;
    // One task per terminal, so the closes overlap: eight stuck terminals take about 5 s in all
    // instead of 40.
    for (auto& t : running)
        closes.push_back(core::TaskHandle::spawn(ex, [t, ex]() -> asio::awaitable<void> {
            std::function<asio::awaitable<void>()> op = [t]() -> asio::awaitable<void> {
                co_await close_remote_terminal(t, "local", "The SSH session ended");
            };
            // The inner limits add up to 6 s (1 s and 5 s), so this 5 s limit can cut the channel
            // close short.
            co_await run_within_void(ex, SESSION_END_CLOSE_LIMIT, std::move(op));
        }));
    for (auto& c : closes) co_await c.join();
}

asio::awaitable<bool> remote_terminal_exists(RemoteTerminals& reg, const std::string& id) {
    auto g = co_await reg.lock.lock();
    co_return reg.slots.contains(id);
}

// The returned pointer keeps the terminal object alive after the lock is released, but the
// terminal may be closed at any moment, so a later write can still fail.
asio::awaitable<RemoteTerminalPtr> find_ready_remote(RemoteTerminals& reg, const std::string& id) {
    auto g = co_await reg.lock.lock();
    auto it = reg.slots.find(id);
    if (it == reg.slots.end()) co_return nullptr;
    if (auto* r = std::get_if<RemoteReady>(&it->second)) co_return r->terminal;
    co_return nullptr;
}

asio::awaitable<std::expected<void, std::string>> write_remote_terminal(RemoteTerminals& reg,
                                                                        const std::string& id,
                                                                        std::string data) {
    auto term = co_await find_ready_remote(reg, id);
    if (!term) co_return std::unexpected(coded("not_found", "Terminal not found or still opening"));
    // Held for the whole write so that the bytes of two calls are not mixed while one waits for
    // window space. The registry lock is already free, so other terminals go on.
    auto g = co_await term->write_lock.lock();
    // Tested after the lookup, so even an empty write reports an unknown or still opening
    // terminal.
    if (data.empty()) co_return std::expected<void, std::string>{};
    auto sent = co_await term->writer->write(std::move(data));
    if (!sent)
        co_return std::unexpected(
            coded("terminal", "Could not write to the terminal: " + sent.error()));
    co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> resize_remote_terminal(RemoteTerminals& reg,
                                                                         const std::string& id,
                                                                         std::uint32_t cols,
                                                                         std::uint32_t rows) {
    auto term = co_await find_ready_remote(reg, id);
    if (!term) co_return std::unexpected(coded("not_found", "Terminal not found or still opening"));
    // Does not take write_lock, so a resize need not queue behind a write that is waiting for
    // window space.
    auto sent =
        co_await term->writer->window_change(clamp_terminal_size(cols), clamp_terminal_size(rows));
    if (!sent)
        co_return std::unexpected(
            coded("terminal", "Could not resize the terminal: " + sent.error()));
    co_return std::expected<void, std::string>{};
}

}  // namespace nrv::terminal
