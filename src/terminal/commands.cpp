/*
 * Routes write, resize and close requests to the remote or the local terminals, and closes all of
 * both kinds at shutdown or on demand. The single-terminal commands first ask the remote registry
 * about the id and fall to the local side only if it is absent there. Closing takes slots out of a
 * registry first and ends the terminals afterwards, so a slot being closed can no longer be found
 * by id. A slot still opening has no terminal to close, so its cancel flag is set instead.
 */
#include "terminal/commands.hpp"

#include <vector>

namespace nrv::terminal {

asio::awaitable<CommandAnswer> terminal_write(RemoteTerminalsPtr remote, LocalTerminalsPtr local,
                                              asio::thread_pool& blocking, std::string id,
                                              std::string data) {
    std::expected<void, std::string> r;
    // The check and the write are separate awaits, so the terminal may go away in between; the
    // request then stays with the remote side and is not retried as local.
    if (co_await remote_terminal_exists(*remote, id))
        r = co_await write_remote_terminal(*remote, id, std::move(data));
    else
        r = co_await write_local_terminal(*local, blocking, id, std::move(data));
    if (!r) co_return std::unexpected(terminal_error(r.error()));
    co_return nlohmann::ordered_json(nullptr);
}

asio::awaitable<CommandAnswer> terminal_resize(RemoteTerminalsPtr remote, LocalTerminalsPtr local,
                                               std::string id, std::uint32_t cols_in,
                                               std::uint32_t rows_in) {
    // Clamped before either side sees it, so a request for 0 by 5000 is applied and answered as 1
    // by 1000.
    const auto cols = clamp_terminal_size(cols_in), rows = clamp_terminal_size(rows_in);
    std::expected<void, std::string> r;
    if (co_await remote_terminal_exists(*remote, id))
        r = co_await resize_remote_terminal(*remote, id, cols, rows);
    else
        r = resize_local_terminal(*local, id, cols, rows);
    if (!r) co_return std::unexpected(terminal_error(r.error()));
    nlohmann::ordered_json size;
    size["cols"] = cols;
    size["rows"] = rows;
    co_return size;
}

asio::awaitable<CommandAnswer> terminal_close(RemoteTerminalsPtr remote, LocalTerminalsPtr local,
                                              asio::thread_pool& blocking, std::string id) {
    if (co_await remote_terminal_exists(*remote, id)) {
        // The slot is moved out inside the inner scope so that the registry lock is released
        // before the close is awaited; otherwise other remote commands would wait for it. It stays
        // empty if another caller removed the id after the check above, and the answer is still
        // null.
        std::optional<RemoteTerminalSlot> slot;
        {
            auto g = co_await remote->lock.lock();
            if (auto it = remote->slots.find(id); it != remote->slots.end()) {
                slot = std::move(it->second);
                remote->slots.erase(it);
            }
        }
        if (slot) {
            if (auto* o = std::get_if<RemoteOpening>(&*slot))
                o->cancel->store(true);
            else
                co_await close_remote_terminal(std::get<RemoteReady>(*slot).terminal, "local",
                                               "Terminal closed");
        }
        co_return nlohmann::ordered_json(nullptr);
    }
    try {
        auto close = [&] { remove_and_close_local(*local, id, "Terminal closed", true); };
        co_await core::run_blocking(blocking, std::move(close));
    } catch (...) {
        // A failed close task changes nothing for the caller.
    }
    co_return nlohmann::ordered_json(nullptr);
}

asio::awaitable<CommandAnswer> terminal_close_all(RemoteTerminalsPtr remote,
                                                  LocalTerminalsPtr local,
                                                  asio::thread_pool& blocking) {
    std::map<std::string, RemoteTerminalSlot> remote_slots;
    {
        auto g = co_await remote->lock.lock();
        // Swapping in an empty map takes every slot in one step under the lock; a terminal
        // registered later is not part of this call.
        remote_slots = std::exchange(remote->slots, {});
    }
    auto ex = co_await asio::this_coro::executor;
    std::vector<core::TaskHandle> closes;
    for (auto& [_, slot] : remote_slots) {
        if (auto* o = std::get_if<RemoteOpening>(&slot)) {
            o->cancel->store(true);
            continue;
        }
        auto t = std::get<RemoteReady>(slot).terminal;
        closes.push_back(core::TaskHandle::spawn(ex, [t]() -> asio::awaitable<void> {
            co_await close_remote_terminal(t, "local", "Application is closing terminals");
        }));
    }
    // All remote closes were started before the first join, so they can overlap instead of running
    // one after another.
    for (auto& c : closes) co_await c.join();

    // Taken only now, so local terminals opened while the remote ones were closing are included.
    auto local_slots = take_all_local(*local);
    std::vector<core::TaskHandle> local_closes;
    for (auto& [_, slot] : local_slots) {
        if (auto* o = std::get_if<LocalOpening>(&slot)) {
            o->cancel->store(true);
            continue;
        }
        auto t = std::get<LocalTerminalPtr>(slot);
        local_closes.push_back(
            core::TaskHandle::spawn(ex, [t, &blocking]() -> asio::awaitable<void> {
                auto close = [t] {
                    close_local_terminal(t, "Application is closing local terminals", true);
                };
                co_await core::run_blocking(blocking, std::move(close));
            }));
    }
    for (auto& c : local_closes) co_await c.join();
    // The loops erase nothing from either map, so opening slots count too: two ready and one
    // opening remote slot plus one local give 4.
    co_return nlohmann::ordered_json(remote_slots.size() + local_slots.size());
}

}  // namespace nrv::terminal
