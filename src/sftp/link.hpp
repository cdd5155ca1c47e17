#pragma once
// What the SFTP client needs of the channel it speaks over: the channel's bytes both ways, on
// the one thread that keeps the protocol's state. On a live connection that is the transport's
// owner thread and a raw channel of it; a test stands a fake peer in its place.
#include <functional>
#include <memory>
#include <string>

#include <asio.hpp>

#include "transport/transport.hpp"

namespace nrv::sftp {

class Link {
public:
    virtual ~Link() = default;
    // Runs `f` on the link's thread. The functions below that take callbacks run them there too.
    virtual void post(std::function<void()> f) = 0;
    // Hands the channel's incoming bytes to `sink` (see transport::RawSink); `on_end` runs once
    // when the channel is gone.
    virtual void attach(transport::RawSink sink) = 0;
    // Sends bytes in order; nothing completes: the peer answers in its own packets.
    virtual void send(std::string bytes) = 0;
    // Closes the channel without waiting for the peer.
    virtual asio::awaitable<void> close() = 0;
};

// A raw channel of a transport on which the "sftp" subsystem was requested. The channel stays
// open as long as the link.
std::shared_ptr<Link> transport_link(std::shared_ptr<transport::Transport> transport,
                                     transport::Channel channel);

}  // namespace nrv::sftp
