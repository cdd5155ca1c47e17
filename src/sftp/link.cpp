/*
 * Joins the SFTP client to a live connection by passing each Link call on to one transport and one
 * channel of it. It keeps no protocol state and does no buffering of its own.
 */
#include "sftp/link.hpp"

namespace nrv::sftp {

namespace {

class TransportLink final : public Link {
public:
    TransportLink(std::shared_ptr<transport::Transport> transport, transport::Channel channel)
        : transport_(std::move(transport)), channel_(std::move(channel)) {}

    void post(std::function<void()> f) override { transport_->post(std::move(f)); }
    void attach(transport::RawSink sink) override {
        transport_->attach_raw(channel_, std::move(sink));
    }
    void send(std::string bytes) override { transport_->send_raw(channel_, std::move(bytes)); }
    asio::awaitable<void> close() override { co_await transport_->close(channel_); }

private:
    // Shared, so the transport outlives the link even when its other owners let go.
    std::shared_ptr<transport::Transport> transport_;
    transport::Channel channel_;
};

}  // namespace

std::shared_ptr<Link> transport_link(std::shared_ptr<transport::Transport> transport,
                                     transport::Channel channel) {
    return std::make_shared<TransportLink>(std::move(transport), std::move(channel));
}

}  // namespace nrv::sftp
