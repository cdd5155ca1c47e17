#pragma once
// The two ordered callback channels of a terminal as the terminal code uses them: output bytes
// on one, control events on the other. A send answers false once the page side can no longer
// take the message; the local reader stops its shell then.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/host.hpp"

namespace nrv::terminal {

// Output sent to the page and not yet taken by its terminal widget. A producer waits while more
// is outstanding, and stops reading its pty or SSH channel meanwhile: the shell on the other
// side then blocks on a full pty, which is the flow control a terminal has always had. Large
// enough that the widget never runs dry while the next output is on its way.
constexpr std::size_t TERMINAL_OUTPUT_WINDOW_BYTES = 4 << 20;

class TerminalChannel {
public:
    virtual ~TerminalChannel() = default;
    virtual bool send_bytes(std::string bytes) = 0;
    virtual bool send_json(const nlohmann::ordered_json& message) = 0;
    // Calls `ready` once, on any thread and possibly inside this call, as soon as fewer than
    // `limit_bytes` of the bytes sent are still waiting for the page, or the channel can no
    // longer deliver; at once on a channel that does not count them. `ready` must not block.
    virtual void when_writable(std::size_t limit_bytes, std::function<void()> ready) {
        (void)limit_bytes;
        ready();
    }
};
using TerminalChannelPtr = std::shared_ptr<TerminalChannel>;

// Wraps a window channel: a send fails once the page can no longer take it (the page let the
// channel go, or the page itself is gone), and the window channel's flow control is passed on.
TerminalChannelPtr channel_from_shell(shell::ChannelPtr channel);

}  // namespace nrv::terminal
