#pragma once
// One remote command on a live session over a fresh session channel with an exec request: the
// collected form (deadline, output cap, the answer of the `exec` command) and the streamed form
// (every chunk to a sink as it arrives, a byte budget, a cancellation source) that the agent
// bridge builds on.
//
// Stopping a command that has not ended (time-out, spent budget, cancellation) first sends it
// the TERM signal, repeated until the command has ended (within a bound), then closes the
// channel, so the remote process does not outlive the call.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include "core/async.hpp"
#include "ssh/session.hpp"

namespace nrv::ssh {

inline constexpr std::uint64_t EXEC_DEFAULT_TIMEOUT_MS = 30'000;
inline constexpr std::uint64_t EXEC_MAX_TIMEOUT_MS = 300'000;
inline constexpr std::uint64_t EXEC_DEFAULT_MAX_BYTES = 1'048'576;
inline constexpr std::uint64_t EXEC_MAX_BYTES = 4'194'304;
inline constexpr int EXEC_EOF_GRACE_MS = 250;
inline constexpr int EXEC_CLOSE_BOUND_MS = 500;
inline constexpr int EXEC_DRAIN_MS = 500;
// Stopping a command: once the server has answered the exec request (within the channel open's
// own bound), TERM again every 20 ms until the channel reports the command's end, for at most
// 400 ms, then the close.
inline constexpr int EXEC_STOP_REPEAT_MS = 20;
inline constexpr int EXEC_STOP_BOUND_MS = 400;
inline constexpr std::uint64_t STREAM_NO_LIMIT_SECONDS = 31'536'000;

struct ExecOutput {
    std::optional<std::uint32_t> code;
    std::optional<std::string> signal;
    std::string stdout_text;
    std::string stderr_text;
    bool truncated = false;
    std::uint64_t duration_ms = 0;
};
// {"code","signal","stdout","stderr","truncated","durationMs"} in that order.
nlohmann::ordered_json exec_output_json(const ExecOutput& out);

struct WaitOutcome {
    std::optional<std::string> signal;
    std::optional<std::uint32_t> code;
    bool rejected = false;
    bool timed_out = false;
    bool limit_hit = false;
    // The transport ended before the command's end was reported (no exit status, no signal):
    // the transport's own reason.
    std::optional<std::string> transport_ended;
};

struct StreamOutcome {
    std::optional<std::string> signal;
    std::optional<std::uint32_t> code;
    bool timed_out = false;
    bool cancelled = false;
    bool limit_hit = false;
};

// Anything that takes output chunks; `is_stderr` tells the stream.
using OutputSink = std::function<void(std::string_view chunk, bool is_stderr)>;
// Awaited after each chunk the sink took, before the channel is read again: a consumer that
// cannot keep up holds the command back (the channel's flow control then stalls the remote
// side) instead of piling up its output. It should return by the deadline it is given.
using OutputPace = std::function<asio::awaitable<void>(transport::Clock::time_point deadline)>;

// A command whose connection died under it did not end: both forms fail with this text and the
// transport's reason ("The SSH transport closed: keepalive timeout: ..."), never an exit
// without a status that reads like the command's own.
inline constexpr std::string_view MSG_TRANSPORT_CLOSED = "The SSH transport closed";
std::string transport_closed_text(std::string_view reason);

// Writes what fits the budget (none: everything) and answers false when the chunk did not fit.
bool write_capped_output(std::string_view chunk, bool is_stderr, const OutputSink& sink,
                         std::optional<std::uint64_t>& budget, WaitOutcome& outcome);

std::string signal_name(std::string_view signal);
std::string describe_exit_status(std::optional<std::uint32_t> code);

asio::awaitable<std::expected<ExecOutput, std::string>> exec_remote_command(
    SshRegistry& reg, const std::string& connection_id, const std::string& command,
    std::optional<std::uint64_t> timeout_ms, std::optional<std::uint64_t> max_bytes);

// `cancel`: fires to stop the command now; null means it can never fire. It is sealed as soon
// as the outcome is decided (or the channel could not be opened), so a later set is refused.
asio::awaitable<std::expected<StreamOutcome, std::string>> stream_remote_command(
    SshRegistry& reg, const std::string& connection_id, const std::string& command,
    std::optional<std::chrono::milliseconds> time_limit, OutputSink sink,
    std::optional<std::uint64_t> budget, std::shared_ptr<core::OneShot> cancel,
    OutputPace pace = {});

}  // namespace nrv::ssh
