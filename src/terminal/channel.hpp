#pragma once
// The two ordered callback channels of a terminal as the terminal code uses them: output bytes
// on one, control events on the other. A send answers false once the page side can no longer
// take the message; the local reader stops its shell then.
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/host.hpp"

namespace nrv::terminal {

class TerminalChannel {
public:
    virtual ~TerminalChannel() = default;
    virtual bool send_bytes(std::string bytes) = 0;
    virtual bool send_json(const nlohmann::ordered_json& message) = 0;
};
using TerminalChannelPtr = std::shared_ptr<TerminalChannel>;

// Wraps a window channel. The window channel drops what it can no longer deliver without
// saying so, so these sends only fail for a missing channel; a window channel that reports
// delivery failures can be adapted here without touching the terminal code.
TerminalChannelPtr channel_from_shell(shell::ChannelPtr channel);

}  // namespace nrv::terminal
