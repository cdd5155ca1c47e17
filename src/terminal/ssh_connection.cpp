/*
 * Implements the terminal's channel and connection interfaces on top of a shared SSH handle and
 * its transport. A finder looks up an id and wraps the handle in a connection object, which opens
 * channels; each channel keeps its own copy of the handle and translates transport messages into
 * terminal messages. The teardown hook works the other way round, letting the SSH registry close
 * the terminals of a connection by its id.
 */
#include "terminal/ssh_connection.hpp"

#include "transport/transport.hpp"

namespace nrv::terminal {

namespace {

class SshTerminalChannel final : public RemoteChannel {
public:
    SshTerminalChannel(ssh::SshHandle handle, transport::Channel ch)
        : handle_(std::move(handle)), ch_(std::move(ch)) {}

    asio::awaitable<RemoteMessage> next() override {
        for (;;) {
            // No deadline: a terminal may stay silent for as long as it likes. A timeout result is
            // therefore no event, and the loop simply waits again.
            auto r = co_await handle_->transport->next(ch_, transport::Clock::time_point::max());
            switch (r.kind) {
                case transport::NextResult::timeout:
                    continue;
                case transport::NextResult::cancelled:
                    // Only an abort of the pump cancels its wait: unwind it like any other abort.
                    throw std::system_error(asio::error::operation_aborted);
                case transport::NextResult::gone:
                    // Reported as an ordinary message, not an exception, so that the pump still
                    // drains its output and sends the closing events.
                    co_return RemoteMessage{RemoteMessage::gone};
                case transport::NextResult::message:
                    break;
            }
            // `kind` starts as `gone`, so a message kind without a case below would reach the pump
            // as the end of the stream.
            RemoteMessage m;
            switch (r.msg.kind) {
                case transport::ChannelMsg::data:
                    m.kind = RemoteMessage::data;
                    m.bytes = std::move(r.msg.bytes);
                    break;
                case transport::ChannelMsg::eof:
                    m.kind = RemoteMessage::eof;
                    break;
                case transport::ChannelMsg::close:
                    m.kind = RemoteMessage::close;
                    break;
                case transport::ChannelMsg::exit_status:
                    m.kind = RemoteMessage::exit_status;
                    m.code = r.msg.code;
                    break;
                case transport::ChannelMsg::exit_signal:
                    m.kind = RemoteMessage::exit_signal;
                    m.signal = r.msg.signal;
                    break;
                case transport::ChannelMsg::request_failed:
                    m.kind = RemoteMessage::request_failed;
                    break;
            }
            co_return m;
        }
    }

    asio::awaitable<std::expected<void, std::string>> request_pty_shell(
        std::string term, std::uint32_t cols, std::uint32_t rows) override {
        auto r = co_await handle_->transport->request_pty_shell(ch_, std::move(term), cols, rows);
        co_return r;
    }

    asio::awaitable<std::expected<void, std::string>> write(std::string bytes) override {
        // Nothing is handed to the transport for an empty string, as the interface promises.
        if (bytes.empty()) co_return std::expected<void, std::string>{};
        auto r = co_await handle_->transport->write(ch_, std::move(bytes));
        co_return r;
    }

    asio::awaitable<std::expected<void, std::string>> window_change(std::uint32_t cols,
                                                                    std::uint32_t rows) override {
        auto r = co_await handle_->transport->window_change(ch_, cols, rows);
        co_return r;
    }

    asio::awaitable<void> send_eof() override { co_await handle_->transport->send_eof(ch_); }
    asio::awaitable<void> close() override { co_await handle_->transport->close(ch_); }

private:
    ssh::SshHandle handle_;  // keeps the transport and its jump hops alive with the terminal
    transport::Channel ch_;
};

class SshTerminalConnection final : public RemoteConnection {
public:
    explicit SshTerminalConnection(ssh::SshHandle handle) : handle_(std::move(handle)) {}
    // Each lookup builds a new wrapper, so the wrapper's own address would never match; the
    // address of the shared handle is equal for as long as the id leads to the same connection.
    const void* identity() const override { return handle_.get(); }

    asio::awaitable<std::expected<RemoteChannelPtr, std::string>> open_session_channel(
        RemoteClock::time_point deadline) override {
        // Declared outside the block so that the handle's lock is released before the result is
        // examined and wrapped.
        std::expected<transport::Channel, transport::Transport::ConnectError> opened;
        {
            // One open at a time per handle. The deadline was fixed by the caller, so time spent
            // waiting for this lock counts against it.
            auto g = co_await handle_->lock.lock();
            opened = co_await handle_->transport->open_session(deadline);
        }
        // The time-out is turned into the fixed text because open_remote_terminal compares with it
        // to tell a time-out from other failures.
        if (!opened)
            co_return std::unexpected(opened.error().timed_out ? std::string(CHANNEL_OPEN_TIMED_OUT)
                                                               : opened.error().text);
        // The channel gets a copy of the handle, so it remains usable after this connection object
        // is gone.
        co_return std::make_shared<SshTerminalChannel>(handle_, std::move(*opened));
    }

private:
    ssh::SshHandle handle_;
};

}  // namespace

RemoteConnectionPtr ssh_remote_connection(ssh::SshHandle handle) {
    return std::make_shared<SshTerminalConnection>(std::move(handle));
}

void hook_terminal_teardown(ssh::SshRegistry& registry, RemoteTerminalsPtr terminals) {
    // The hook shares ownership of the terminal registry, which therefore lives at least as long
    // as the hook stays installed.
    registry.teardown.close_remote_terminals =
        [terminals](const std::string& id) -> asio::awaitable<void> {
        co_await close_connection_terminals(terminals, id);
    };
}

FindRemoteConnection ssh_connection_finder(ssh::SshRegistry& registry) {
    // The registry is captured by reference, so it must outlive the finder and every lookup still
    // running.
    return [&registry](const std::string& id) -> asio::awaitable<RemoteConnectionPtr> {
        auto found = co_await ssh::find_ssh_connection(registry, id);
        // The null pointer is what open_remote_terminal reports as "SSH connection not found", or,
        // on its second lookup, as closed while opening.
        if (!found) co_return nullptr;
        co_return ssh_remote_connection(found->first);
    };
}

}  // namespace nrv::terminal
