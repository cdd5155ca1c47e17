// The SFTP session of a live connection: opened with the connection, and opened again on the
// same connection when its channel has ended (the server's SFTP process exited or was killed,
// or it broke the protocol) while the connection itself lives on. Without this, one ended
// channel would fail every later file command of the connection until a reconnect.
#include <chrono>

#include "sftp/client.hpp"
#include "sftp/link.hpp"
#include "ssh/session.hpp"

namespace nrv::ssh {

namespace {

constexpr auto OPEN_TIMEOUT = std::chrono::milliseconds(transport::CONNECT_LEG_TIMEOUT_MS);
constexpr auto CLOSE_TIMEOUT = std::chrono::seconds(5);

struct Found {
    SshHandle handle;
    SftpHandle sftp;
    std::shared_ptr<core::AsyncMutex> gate;
};

asio::awaitable<std::optional<Found>> look_up(SshRegistry& reg, const std::string& id) {
    auto g = co_await reg.sessions_lock.lock();
    auto it = reg.sessions.find(id);
    if (it == reg.sessions.end()) co_return std::nullopt;
    co_return Found{it->second.handle, it->second.sftp, it->second.sftp_gate};
}

bool usable(const SftpHandle& sftp) {
    return sftp && !sftp->is_closed();
}

}  // namespace

asio::awaitable<std::expected<SftpHandle, std::string>> open_sftp_session(
    std::shared_ptr<transport::Transport> t) {
    // The subsystem request is sent without waiting for its answer; a refusal shows as the
    // failed start of the SFTP client.
    auto opening = t->open_session(transport::Clock::now() + OPEN_TIMEOUT);
    auto ch = co_await std::move(opening);
    if (!ch) co_return std::unexpected("Could not open SSH channel: " + ch.error().text);
    auto requesting = t->request_subsystem(*ch, "sftp");
    auto r = co_await std::move(requesting);
    if (!r) co_return std::unexpected("Could not start SFTP: " + r.error());
    auto starting = sftp::Client::start(sftp::transport_link(t, *ch), OPEN_TIMEOUT);
    auto started = co_await std::move(starting);
    if (!started) co_return std::unexpected("SFTP initialization failed: " + started.error());
    co_return std::move(*started);
}

asio::awaitable<std::expected<SftpHandle, std::string>> find_sftp_session(SshRegistry& reg,
                                                                          const std::string& id) {
    auto first = co_await look_up(reg, id);
    if (!first) co_return std::unexpected(std::string(SSH_CONNECTION_NOT_FOUND));
    if (usable(first->sftp)) co_return first->sftp;

    // One reopen at a time per connection; whoever waited finds the new session in place.
    auto held = co_await first->gate->lock();
    auto now = co_await look_up(reg, id);
    if (!now || now->handle != first->handle)
        co_return std::unexpected(std::string(SSH_CONNECTION_NOT_FOUND));
    if (usable(now->sftp)) co_return now->sftp;
    if (!now->sftp) co_return std::unexpected(std::string(SSH_CONNECTION_NOT_FOUND));
    // A connection that is gone as a whole keeps failing as it did; its teardown is elsewhere.
    if (now->handle->transport->is_closed()) co_return now->sftp;

    std::expected<SftpHandle, std::string> opened;
    {
        auto hg = co_await now->handle->lock.lock();
        auto opening = open_sftp_session(now->handle->transport);
        opened = co_await std::move(opening);
    }
    if (!opened) co_return std::unexpected(std::move(opened.error()));

    SftpHandle old;
    bool kept = false;
    {
        auto g = co_await reg.sessions_lock.lock();
        auto it = reg.sessions.find(id);
        if (it != reg.sessions.end() && it->second.handle == now->handle) {
            old = std::exchange(it->second.sftp, *opened);
            kept = true;
        }
    }
    if (!kept) {
        // The connection closed meanwhile: its teardown never saw this session.
        co_await (*opened)->close(CLOSE_TIMEOUT);
        co_return std::unexpected(std::string(SSH_CONNECTION_NOT_FOUND));
    }
    // A session that ended on a broken answer may still hold its channel open.
    if (old) co_await old->close(CLOSE_TIMEOUT);
    co_return std::move(*opened);
}

}  // namespace nrv::ssh
