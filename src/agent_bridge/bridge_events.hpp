#pragma once
// The bridge's answers on top of the connection writer: results, exits, the error code derived
// from a failure text, streaming a file as output events, and the fixed texts of the bridge's
// refusals and notices.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include "agent_bridge/connection_writer.hpp"

namespace nrv::agent {

// What a policy gate returns when it refuses: message, code and audit reason.
using Refusal = PolicyDenial;

// How a remote run ended: its exit, or the failure text that stopped it.
using ExitOutcome = std::variant<ExitEvent, std::string>;

// The code of an error text: the first rule whose phrase the lower-cased text holds, else
// "internal" ("not initialized" not_ready; "may only", "must not be", "must not contain",
// "must be posix" validation; "not found" not_found; "must be", "is ambiguous", "invalid
// parameters" validation; "authentication", "host key" authentication; "timed out", "timeout"
// ETIMEDOUT).
std::string error_code_for(std::string_view text);

// `data` keeps ascending key order (a plain nlohmann::json).
void send_result(const EventSender& events, std::string_view request_id, nlohmann::json data);
void send_exit_or_error(const EventSender& events, std::string_view request_id,
                        const ExitOutcome& outcome);
// An error whose code error_code_for derives from the text.
void send_classified_error(const EventSender& events, std::string_view request_id,
                           std::string_view text);
void send_notice(const EventSender& events, std::string_view request_id, std::string message);
// One stdout event carrying the chunk in standard Base64.
void send_output(const EventSender& events, std::string_view request_id, std::string_view chunk,
                 bool is_stderr);

// Reads `fd` from its current position until the end, one stdout event per chunk of at most
// `chunk_bytes` (never an empty one), waiting for room in the queue after each chunk. The error
// is the read's system text; what was sent stays sent.
asio::awaitable<std::expected<void, std::string>> stream_file_chunks(const EventSender& events,
                                                                     std::string_view request_id,
                                                                     int fd,
                                                                     std::size_t chunk_bytes);

inline constexpr std::size_t LOG_STREAM_CHUNK_BYTES = 32768;
inline constexpr std::uint64_t EXEC_OUTPUT_LIMIT_BYTES = 8'388'608;
inline constexpr std::uint64_t TASK_OUTPUT_LIMIT_BYTES = 67'108'864;

inline constexpr std::string_view MSG_UNAUTHORIZED = "Missing or invalid agent token";
inline constexpr std::string_view MSG_CONNECTION_LIMIT =
    "The agent is at its connection limit; only task.cancel is accepted until a running task ends";
inline constexpr std::string_view MSG_COMMAND_EMPTY = "Command must not be empty";
inline constexpr std::string_view MSG_EXEC_REJECTED =
    "Remote command execution was rejected by the server";
inline constexpr std::string_view MSG_EXEC_OUTPUT_NOTICE =
    "The command produced more than 8 MiB of output; it was stopped";
inline constexpr std::string_view MSG_EXEC_OUTPUT_LIMIT =
    "Command output exceeded the 8388608 byte agent limit; the remote command was stopped";
inline constexpr std::string_view MSG_TASK_OUTPUT_LIMIT =
    "Task output exceeded the 64 MiB agent limit; the remote command was stopped";

std::string auth_timeout_message(std::uint64_t seconds);
std::string line_too_long_message(std::uint64_t limit);
std::string bad_json_message(std::string_view reader_text);
std::string unknown_method_message(std::string_view method);

}  // namespace nrv::agent
