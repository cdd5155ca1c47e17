/*
 * Turns results, failures, notices and raw output bytes into events on a connection's EventSender,
 * each carrying the request id. A failure known only by its text takes its code from
 * error_code_for, so the wording of a message decides the code the client sees. Output bytes pass
 * through send_output, which stream_file_chunks calls once per piece read, pausing for queue room
 * before the next read.
 */
#include "agent_bridge/bridge_events.hpp"

#include <unistd.h>

#include <cerrno>

#include "core/encoding.hpp"
#include "core/fs.hpp"
#include "core/unicode.hpp"

namespace nrv::agent {

std::string error_code_for(std::string_view text) {
    std::string lower = core::unicode_lowercase(text);
    auto has = [&](std::initializer_list<std::string_view> pieces) {
        for (auto p : pieces)
            if (lower.find(p) != std::string::npos) return true;
        return false;
    };
    if (has({"not initialized"})) return "not_ready";
    // Order matters here: "Host must not be empty" is caught by this rule, while "must be posix"
    // has to be tested before "not found" and the broader "must be" below.
    if (has({"may only", "must not be", "must not contain", "must be posix"})) return "validation";
    if (has({"host not found", "not found"})) return "not_found";
    if (has({"must be", "is ambiguous", "invalid parameters"})) return "validation";
    if (has({"authentication", "host key"})) return "authentication";
    if (has({"timed out", "timeout"})) return "ETIMEDOUT";
    return "internal";
}

void send_result(const EventSender& events, std::string_view request_id, nlohmann::json data) {
    send_event(events, request_id, ResultEvent{std::move(data)});
}

void send_exit_or_error(const EventSender& events, std::string_view request_id,
                        const ExitOutcome& outcome) {
    // The variant holds either an exit or a text, so once get_if yields null the std::get below
    // finds its string.
    if (const auto* exit = std::get_if<ExitEvent>(&outcome))
        send_event(events, request_id, *exit);
    else
        send_classified_error(events, request_id, std::get<std::string>(outcome));
}

void send_classified_error(const EventSender& events, std::string_view request_id,
                           std::string_view text) {
    send_error(events, request_id, error_code_for(text), text);
}

void send_notice(const EventSender& events, std::string_view request_id, std::string message) {
    send_event(events, request_id, NoticeEvent{std::move(message)});
}

void send_output(const EventSender& events, std::string_view request_id, std::string_view chunk,
                 bool is_stderr) {
    // Each chunk is encoded by itself, with its own padding, so a receiver has to decode event by
    // event. A full 32768 byte chunk becomes 43692 characters.
    std::string data = core::base64_encode(chunk);
    if (is_stderr)
        send_event(events, request_id, StderrEvent{std::move(data)});
    else
        send_event(events, request_id, StdoutEvent{std::move(data)});
}

asio::awaitable<std::expected<void, std::string>> stream_file_chunks(const EventSender& events,
                                                                     std::string_view request_id,
                                                                     int fd,
                                                                     std::size_t chunk_bytes) {
    // chunk_bytes must not be zero: a read into an empty buffer returns 0, which the loop takes
    // for the end of the file. The descriptor stays open on every path and remains the caller's.
    std::string buffer(chunk_bytes, '\0');
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            // An interrupted read delivered nothing, so it is repeated rather than reported.
            if (errno == EINTR) continue;
            co_return std::unexpected(core::os_error_text(errno));
        }
        if (n == 0) co_return std::expected<void, std::string>{};
        // Only the n bytes just read are sent, since the rest of the buffer may hold an earlier
        // chunk. With 32768 byte chunks, a regular file of 70000 bytes typically gives 32768,
        // 32768 and 4464.
        send_output(events, request_id,
                    std::string_view(buffer.data(), static_cast<std::size_t>(n)), false);
        co_await events.wait_for_room();
    }
}

std::string auth_timeout_message(std::uint64_t seconds) {
    return "Agent authentication did not complete within " + std::to_string(seconds) + " seconds";
}

std::string line_too_long_message(std::uint64_t limit) {
    return "Request line exceeds the " + std::to_string(limit) + " byte limit";
}

std::string bad_json_message(std::string_view reader_text) {
    return "Request is not valid JSON: " + std::string(reader_text);
}

std::string unknown_method_message(std::string_view method) {
    return "Unknown method: " + std::string(method);
}

}  // namespace nrv::agent
