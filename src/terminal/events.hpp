#pragma once
// What every terminal shares: sizes, the error mapper, the opened-terminal result and the
// control events.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "terminal/channel.hpp"

namespace nrv::terminal {

constexpr std::uint32_t TERMINAL_SIZE_MIN = 1;
constexpr std::uint32_t TERMINAL_SIZE_MAX = 1000;

// 0 becomes 1, anything above 1000 becomes 1000; never refused.
constexpr std::uint32_t clamp_terminal_size(std::uint32_t v) {
    return v < TERMINAL_SIZE_MIN ? TERMINAL_SIZE_MIN
                                 : (v > TERMINAL_SIZE_MAX ? TERMINAL_SIZE_MAX : v);
}

// A coded "validation", "not_found" or "terminal" text keeps its code; otherwise "not found" in
// the text gives not_found and anything else terminal.
core::ApiError terminal_error(std::string_view text);

struct OpenedTerminal {
    std::string terminal_id;
    std::uint32_t cols = 0;
    std::uint32_t rows = 0;
    std::optional<std::string> shell;
};
nlohmann::ordered_json terminal_opened_json(const OpenedTerminal& opened);

// The control events, keys in the order type, terminalId, then the kind's fields. Texts that
// may come from the server (a signal name, a library's or the server's words in a message) are
// taken lossily: what is not UTF-8 becomes U+FFFD, so an event can always be written.
nlohmann::ordered_json started_event(std::string_view id);
nlohmann::ordered_json exit_event(std::string_view id, std::optional<std::uint32_t> code,
                                  std::optional<std::string> signal);
nlohmann::ordered_json closed_event(std::string_view id, std::string_view reason,
                                    std::string_view message);
nlohmann::ordered_json error_event(std::string_view id, std::string_view code,
                                   std::string_view message);

// Sends the event; the answer is the channel's, which callers are free to ignore.
bool terminal_event_json(TerminalChannel& channel, const nlohmann::ordered_json& event);

}  // namespace nrv::terminal
