/*
 * Adapts a window channel to the terminal channel interface and builds the JSON that terminals
 * send or answer with. The builders rely on ordered_json keeping insertion order, so the order of
 * assignments is the order of keys on the wire. Error texts become API errors here through a small
 * set of accepted codes.
 */
#include "terminal/events.hpp"

#include "core/unicode.hpp"

namespace nrv::terminal {

namespace {

class ShellChannel final : public TerminalChannel {
public:
    explicit ShellChannel(shell::ChannelPtr ch) : ch_(std::move(ch)) {}
    bool send_bytes(std::string bytes) override {
        // True means the message was handed to a channel that was open at this moment, not that
        // the page has received it.
        if (!ch_ || !ch_->is_open()) return false;
        ch_->send_bytes(std::move(bytes));
        return true;
    }
    bool send_json(const nlohmann::ordered_json& message) override {
        if (!ch_ || !ch_->is_open()) return false;
        ch_->send(message);
        return true;
    }
    void when_writable(std::size_t limit_bytes, std::function<void()> ready) override {
        // With no channel there is nothing to wait for; ready still has to run, or a producer
        // waiting on it would never continue and find its next send refused.
        if (!ch_) return ready();
        ch_->when_writable(limit_bytes, std::move(ready));
    }

private:
    shell::ChannelPtr ch_;
};

}  // namespace

TerminalChannelPtr channel_from_shell(shell::ChannelPtr channel) {
    return std::make_shared<ShellChannel>(std::move(channel));
}

core::ApiError terminal_error(std::string_view text) {
    if (auto split = core::split_coded_message(text)) {
        auto [code, message] = *split;
        // Any other code falls through with the whole text, code included, as the message. A coded
        // "validation" text returns here even if its message contains "not found".
        if (code == "validation" || code == "not_found" || code == "terminal")
            return core::make_api_error(code, std::string(message));
    }
    // The search is case-sensitive: "Terminal not found" gives not_found, "Not Found" gives
    // terminal.
    if (text.find("not found") != std::string_view::npos)
        return core::make_api_error("not_found", std::string(text));
    return core::make_api_error("terminal", std::string(text));
}

nlohmann::ordered_json terminal_opened_json(const OpenedTerminal& opened) {
    nlohmann::ordered_json j;
    j["terminalId"] = opened.terminal_id;
    j["cols"] = opened.cols;
    j["rows"] = opened.rows;
    // Left out entirely when absent, unlike the exit event's fields, which are written as null.
    if (opened.shell) j["shell"] = *opened.shell;
    return j;
}

nlohmann::ordered_json started_event(std::string_view id) {
    nlohmann::ordered_json j;
    j["type"] = "started";
    j["terminalId"] = id;
    return j;
}

nlohmann::ordered_json exit_event(std::string_view id, std::optional<std::uint32_t> code,
                                  std::optional<std::string> signal) {
    nlohmann::ordered_json j;
    j["type"] = "exit";
    j["terminalId"] = id;
    // Both branches are spelled as JSON values because the conditional needs one common type; an
    // exit without a code keeps the key with null.
    j["code"] = code ? nlohmann::ordered_json(*code) : nlohmann::ordered_json(nullptr);
    j["signal"] = signal ? nlohmann::ordered_json(core::utf8_lossy(*signal))
                         : nlohmann::ordered_json(nullptr);
    return j;
}

nlohmann::ordered_json closed_event(std::string_view id, std::string_view reason,
                                    std::string_view message) {
    nlohmann::ordered_json j;
    j["type"] = "closed";
    j["terminalId"] = id;
    j["reason"] = reason;
    j["message"] = core::utf8_lossy(message);
    return j;
}

nlohmann::ordered_json error_event(std::string_view id, std::string_view code,
                                   std::string_view message) {
    nlohmann::ordered_json j;
    j["type"] = "error";
    j["terminalId"] = id;
    j["code"] = code;
    j["message"] = core::utf8_lossy(message);
    return j;
}

bool terminal_event_json(TerminalChannel& channel, const nlohmann::ordered_json& event) {
    return channel.send_json(event);
}

}  // namespace nrv::terminal
