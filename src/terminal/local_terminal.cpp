/*
 * Takes local terminals from reservation to close and moves their data. An open reserves a slot in
 * the registry, starts the shell with the registry unlocked, and swaps the reservation for the
 * ready terminal unless a close came in between. A reader thread then copies output to the data
 * channel as fast as the page takes it, while a waiter thread reports the end of the process.
 * Write and resize look the terminal up by id and work through its slots. Whichever side erases
 * the registry slot first, the waiter or a closer, does the reporting, and closed_sent keeps the
 * closed event to one.
 */
#include "terminal/local_terminal.hpp"

#include <pthread.h>

#include <chrono>
#include <exception>
#include <system_error>

#include "core/error.hpp"
#include "terminal/events.hpp"

namespace nrv::terminal {

namespace {

std::string coded(std::string_view code, std::string message) {
    return core::prefix_error_code(code, std::move(message));
}

// Thread names are cut at 15 bytes by the kernel, which would leave "local-terminal-" for
// every thread; the short forms keep the terminal's number visible in a debugger.
void name_this_thread(const std::string& name) {
    // The prefixes used here are 11 bytes, which leaves room for a four-digit number. The cut is
    // made here because pthread_setname_np refuses a longer name instead of shortening it.
    std::string n = name.substr(0, 15);
    ::pthread_setname_np(::pthread_self(), n.c_str());
}

// "local-12" gives "12".
std::string number_of(const std::string& id) {
    auto dash = id.rfind('-');
    return dash == std::string::npos ? id : id.substr(dash + 1);
}

// Removes the id's slot when it is still this open's reservation.
void undo_reservation(LocalTerminals& registry, const std::string& id, const CancelFlag& flag) {
    std::lock_guard lk(registry.mu);
    auto it = registry.slots.find(id);
    if (it == registry.slots.end()) return;
    // Comparing the shared pointers tests identity, not the flag's value: it tells this open's
    // reservation from anything else stored under the id.
    if (auto* o = std::get_if<LocalOpening>(&it->second); o && o->cancel == flag)
        registry.slots.erase(it);
}

// The answer may be outdated once the lock is released, so the open checks again when it stores
// the terminal. Slot and flag are both tested because a remover erases the slot under the lock and
// sets the flag afterwards.
bool reservation_holds(LocalTerminals& registry, const std::string& id, const CancelFlag& flag) {
    std::lock_guard lk(registry.mu);
    auto it = registry.slots.find(id);
    if (it == registry.slots.end()) return false;
    auto* o = std::get_if<LocalOpening>(&it->second);
    return o && o->cancel == flag && !flag->load();
}

// Ends on a read error, on end of output, or when the channel takes no more. The thread owns the
// pty's reader, and its share of the terminal keeps the slots and the gate alive until it returns.
void local_terminal_reader(LocalTerminalPtr term, platform::PtyReader reader) {
    name_this_thread("lterm-read-" + number_of(term->id));
    std::string buf(LOCAL_READ_BUFFER_BYTES, '\0');
    for (;;) {
        // Nothing is read while the page is behind: the shell then blocks on the full pty.
        if (term->on_data)
            term->output_gate.wait_for_room(*term->on_data, TERMINAL_OUTPUT_WINDOW_BYTES);
        auto n = reader.read(buf.data(), buf.size());
        if (!n || *n == 0) break;
        if (!term->on_data || !term->on_data->send_bytes(buf.substr(0, *n))) {
            // With nobody to receive the output the shell is ended, which lets the waiter finish.
            // An empty result means that a closer has taken the killer or is busy with it.
            if (auto k = term->killer.try_take(); k) k->terminate();
            break;
        }
    }
    {
        // Set under the mutex so that a closer between its test and its sleep can't miss the
        // notification.
        std::lock_guard lk(term->reader_done_mu);
        term->reader_done = true;
    }
    term->reader_done_cv.notify_all();
}

// The registry and the terminal are held by shared pointers because this detached thread may
// outlive the commands that started it.
void local_terminal_waiter(LocalTerminalsPtr registry, LocalTerminalPtr term,
                           platform::ChildProcess process) {
    name_this_thread("lterm-wait-" + number_of(term->id));
    auto exit = process.wait();

    // Opened for good before anything else, so a reader held up by a slow page goes on and can
    // drain what the shell left in the pty.
    term->output_gate.close();
    { auto w = term->writer.try_take(); }
    // 25 tries with 10 ms between them, so about 250 ms at most. After that the master stays in
    // its slot and goes with the terminal's last share.
    for (int i = 0; i < LOCAL_MASTER_RELEASE_TRIES; ++i) {
        // A busy master slot is a resize in progress; try again shortly.
        if (auto m = term->master.try_take()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(LOCAL_MASTER_RELEASE_PAUSE_MS));
    }

    bool removed = false;
    {
        std::lock_guard lk(registry->mu);
        auto it = registry->slots.find(term->id);
        if (it != registry->slots.end()) {
            // The slot must still hold this very terminal; erasing it settles that this thread
            // does the reporting.
            if (auto* t = std::get_if<LocalTerminalPtr>(&it->second); t && *t == term) {
                registry->slots.erase(it);
                removed = true;
            }
        }
    }
    // Someone else took the slot and reports the close with their own reason, so no exit event is
    // sent either.
    if (!removed) return;
    // The exit event goes out before the closed event. If waiting failed there is no code to
    // report, and the closed event goes alone.
    if (exit && term->on_control)
        terminal_event_json(*term->on_control, exit_event(term->id, exit->code, std::nullopt));
    send_local_closed(*term, "The local shell exited");
}

}  // namespace

void OutputGate::wait_for_room(TerminalChannel& channel, std::size_t limit_bytes) {
    {
        std::lock_guard lk(state_->mu);
        if (state_->closed) return;
        // Cleared before the callback is registered: clearing it afterwards could wipe out a
        // signal that had already come, and the reader would sleep on.
        state_->ready = false;
    }
    // Registered with the mutex released, because the callback locks it and would deadlock if it
    // ran at once. It captures the shared state rather than the gate, so a late call still finds
    // valid memory after the terminal is gone.
    channel.when_writable(limit_bytes, [st = state_] {
        std::lock_guard lk(st->mu);
        st->ready = true;
        st->cv.notify_all();
    });
    std::unique_lock lk(state_->mu);
    state_->cv.wait(lk, [&] { return state_->ready || state_->closed; });
}

// Nothing sets closed back to false, so later calls of wait_for_room return at once.
void OutputGate::close() {
    std::lock_guard lk(state_->mu);
    state_->closed = true;
    state_->cv.notify_all();
}

void send_local_closed(LocalTerminal& terminal, std::string_view message) {
    // exchange returns the previous value, so of two threads arriving together just one sees false
    // and sends.
    if (terminal.closed_sent.exchange(true)) return;
    if (terminal.on_control)
        terminal_event_json(*terminal.on_control, closed_event(terminal.id, "local", message));
}

// Used for a user's close, at exit and after a failed open. A slot that is busy, such as the
// writer during a blocked write, is skipped, so the caller isn't held up by it; what is taken out
// is released at the end of its statement.
void close_local_terminal(const LocalTerminalPtr& term, std::string_view reason, bool wait) {
    if (!term) return;
    send_local_closed(*term, reason);
    term->output_gate.close();
    if (auto k = term->killer.try_take(); k) k->terminate();
    { auto w = term->writer.try_take(); }
    { auto m = term->master.try_take(); }
    if (wait) {
        std::unique_lock lk(term->reader_done_mu);
        // The condition is tested before sleeping, so a reader that has already finished costs no
        // wait. After 2000 ms the close goes on regardless.
        term->reader_done_cv.wait_for(lk, std::chrono::milliseconds(LOCAL_CLOSE_WAIT_MS),
                                      [&] { return term->reader_done; });
    }
    { auto t = term->reader_thread.try_take(); }
}

std::expected<OpenedTerminal, std::string> open_local_terminal(const LocalTerminalsPtr& registry,
                                                               std::uint32_t cols_in,
                                                               std::uint32_t rows_in,
                                                               TerminalChannelPtr on_data,
                                                               TerminalChannelPtr on_control) {
    const std::uint32_t cols = clamp_terminal_size(cols_in);
    const std::uint32_t rows = clamp_terminal_size(rows_in);
    // fetch_add returns the old value, so the first id is "local-1". A failed open still uses up
    // its number.
    const std::string id = "local-" + std::to_string(registry->counter.fetch_add(1) + 1);
    // Serves twice: its value says that the open was cancelled, and its address marks the
    // reservation as this open's own.
    auto flag = std::make_shared<std::atomic<bool>>(false);
    {
        // Limit and insertion share one lock, so two opens can't both take the last place: with 7
        // slots in use, the first makes it 8 and the second is refused. Terminals still opening
        // count too.
        std::lock_guard lk(registry->mu);
        if (registry->slots.size() >= LOCAL_TERMINAL_LIMIT)
            return std::unexpected(coded("validation", "at most " +
                                                           std::to_string(LOCAL_TERMINAL_LIMIT) +
                                                           " local terminals can be open"));
        registry->slots.emplace(id, LocalOpening{flag});
    }

    std::expected<LocalShell, std::string> shell;
    // Runs without the registry lock, since starting a shell blocks. Exceptions become error
    // values so that the reservation below is given back on every failure.
    try {
        shell = registry->spawn(cols, rows);
    } catch (const std::exception& e) {
        shell =
            std::unexpected(coded("terminal", std::string("Local PTY setup failed: ") + e.what()));
    } catch (...) {
        shell = std::unexpected(coded("terminal", "Local PTY setup failed: unknown panic"));
    }
    if (!shell) {
        undo_reservation(*registry, id, flag);
        return std::unexpected(shell.error());
    }
    // This copy stays usable after a close has emptied the terminal's own killer slot.
    auto killer = shell->process.killer();
    // A shell that is given up here is reaped here too: no waiter thread will.
    auto stop_shell = [&] {
        killer.terminate();
        (void)shell->process.wait();
    };

    auto closed_while_opening = [&]() {
        stop_shell();
        undo_reservation(*registry, id, flag);
        return std::unexpected(
            coded("not_found", "The local terminal was closed while it was opening"));
    };
    // An early way out that spares building the terminal; the check that decides comes with the
    // swap below.
    if (!reservation_holds(*registry, id, flag)) return closed_while_opening();

    auto term = std::make_shared<LocalTerminal>();
    term->id = id;
    term->on_data = std::move(on_data);
    term->on_control = std::move(on_control);
    term->writer.put(std::move(shell->writer));
    term->master.put(std::move(shell->master));
    term->killer.put(killer);

    {
        // Check and swap happen under one lock, leaving no gap for a close: one that came earlier
        // has removed the reservation, and one that comes later finds the ready terminal and
        // closes it.
        std::lock_guard lk(registry->mu);
        auto it = registry->slots.find(id);
        auto* o = it == registry->slots.end() ? nullptr : std::get_if<LocalOpening>(&it->second);
        if (o && o->cancel == flag && !flag->load()) {
            it->second = term;
        } else {
            o = nullptr;
        }
        if (!o) {
            // The shell is stopped below; the terminal's slots go with its last share.
            term.reset();
        }
    }
    if (!term) {
        stop_shell();
        return std::unexpected(
            coded("not_found", "The local terminal was closed while it was opening"));
    }

    // Sent before either thread exists, so neither output nor an exit event can be sent ahead of
    // it.
    if (term->on_control) terminal_event_json(*term->on_control, started_event(id));

    auto remove_slot = [&] {
        std::lock_guard lk(registry->mu);
        registry->slots.erase(id);
    };
    try {
        term->reader_thread.put(
            DetachedThread(std::thread(local_terminal_reader, term, std::move(shell->reader))));
    } catch (const std::system_error& e) {
        // The slot goes first so that no command finds the half-built terminal. Without a waiter
        // the shell must be reaped here as well.
        remove_slot();
        close_local_terminal(term, "Could not start the local terminal reader", false);
        stop_shell();
        return std::unexpected(
            coded("terminal",
                  std::string("Could not start the local terminal reader: ") + e.code().message()));
    }
    try {
        // The process is passed as a copy, so stop_shell can still use the original if the thread
        // doesn't start. The reader is already running then and ends through the close and the
        // stopped shell.
        std::thread(local_terminal_waiter, registry, term, shell->process).detach();
    } catch (const std::system_error& e) {
        remove_slot();
        close_local_terminal(term, "Could not start the local terminal waiter", false);
        stop_shell();
        return std::unexpected(
            coded("terminal",
                  std::string("Could not start the local terminal waiter: ") + e.code().message()));
    }
    return OpenedTerminal{id, cols, rows, shell->name};
}

asio::awaitable<std::expected<nlohmann::ordered_json, core::ApiError>> local_terminal_open(
    LocalTerminalsPtr registry, asio::thread_pool& blocking, std::uint32_t cols, std::uint32_t rows,
    TerminalChannelPtr on_data, TerminalChannelPtr on_control) {
    // Captures by reference hold because the parameters live in the coroutine's frame, which stays
    // until the awaited job is done.
    auto open = [&] { return open_local_terminal(registry, cols, rows, on_data, on_control); };
    auto opened = co_await core::run_blocking(blocking, std::move(open));
    if (!opened) co_return std::unexpected(terminal_error(opened.error()));
    co_return terminal_opened_json(*opened);
}

// The returned share keeps the terminal alive after the lock is released, even if its slot is
// removed meanwhile; its writer and master may then be empty.
LocalTerminalPtr find_ready_local(LocalTerminals& registry, const std::string& id) {
    std::lock_guard lk(registry.mu);
    auto it = registry.slots.find(id);
    if (it == registry.slots.end()) return nullptr;
    if (auto* t = std::get_if<LocalTerminalPtr>(&it->second)) return *t;
    return nullptr;
}

asio::awaitable<std::expected<void, std::string>> write_local_terminal(LocalTerminals& registry,
                                                                       asio::thread_pool& blocking,
                                                                       const std::string& id,
                                                                       std::string data) {
    auto term = find_ready_local(registry, id);
    if (!term)
        co_return std::unexpected(coded("not_found", "Local terminal not found or still opening"));
    // Held until the write is finished, so two writes can't mix on the pool's threads. A later
    // write waits here as a suspended coroutine and takes up no pool thread.
    auto order = co_await term->write_order.lock();
    std::expected<void, std::string> result;
    try {
        auto job = [&]() -> std::expected<void, std::string> {
            // Two layers of result: an empty optional means a close has taken the writer, while
            // the inner value tells how the write itself went.
            auto r = term->writer.with([&](platform::PtyWriter& w) { return w.write_all(data); });
            if (!r) return std::unexpected(coded("not_found", "Local terminal is closing"));
            if (!*r)
                return std::unexpected(
                    coded("terminal", "Could not write to the local terminal: " + r->error()));
            return {};
        };
        result = co_await core::run_blocking(blocking, std::move(job));
    } catch (const std::exception& e) {
        result = std::unexpected(
            coded("terminal", std::string("Local terminal writer task failed: ") + e.what()));
    }
    co_return result;
}

std::expected<void, std::string> resize_local_terminal(LocalTerminals& registry,
                                                       const std::string& id, std::uint32_t cols,
                                                       std::uint32_t rows) {
    auto term = find_ready_local(registry, id);
    if (!term)
        return std::unexpected(coded("not_found", "Local terminal not found or still opening"));
    auto r = term->master.with([&](platform::PtyMaster& m) {
        // Clamped before narrowing, so a huge size can't wrap round to a small one in 16 bits.
        return m.resize(static_cast<std::uint16_t>(clamp_terminal_size(cols)),
                        static_cast<std::uint16_t>(clamp_terminal_size(rows)));
    });
    if (!r) return std::unexpected(coded("not_found", "Local terminal is closing"));
    if (!*r)
        return std::unexpected(
            coded("terminal", "Could not resize the local terminal: " + r->error()));
    return {};
}

// The slot is moved out under the lock and closed after its release, so the events and the wait of
// up to 2 s don't block other terminals. With the slot gone, the waiter stays silent.
bool remove_and_close_local(LocalTerminals& registry, const std::string& id,
                            std::string_view reason, bool wait) {
    std::optional<LocalTerminalSlot> slot;
    {
        std::lock_guard lk(registry.mu);
        auto it = registry.slots.find(id);
        if (it == registry.slots.end()) return false;
        slot = std::move(it->second);
        registry.slots.erase(it);
    }
    if (auto* o = std::get_if<LocalOpening>(&*slot))
        o->cancel->store(true);
    else
        close_local_terminal(std::get<LocalTerminalPtr>(*slot), reason, wait);
    return true;
}

std::map<std::string, LocalTerminalSlot> take_all_local(LocalTerminals& registry) {
    std::lock_guard lk(registry.mu);
    return std::exchange(registry.slots, {});
}

// Closes without waiting, because the waits would add up: eight stuck readers at 2 s each would
// hold the exit for 16 s.
void close_all_local_at_exit(LocalTerminals& registry) {
    for (auto& [id, slot] : take_all_local(registry)) {
        if (auto* o = std::get_if<LocalOpening>(&slot))
            o->cancel->store(true);
        else
            close_local_terminal(std::get<LocalTerminalPtr>(slot),
                                 "Application is closing local terminals", false);
    }
}

}  // namespace nrv::terminal
