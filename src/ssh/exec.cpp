#include "ssh/exec.hpp"

#include "core/take.hpp"
#include "core/unicode.hpp"

namespace nrv::ssh {

using transport::Channel;
using transport::ChannelMsg;
using transport::Clock;
using transport::CONNECT_LEG_TIMEOUT_MS;
using transport::NextResult;
using transport::Transport;

using namespace std::chrono_literals;

namespace {

struct OpenedExec {
    SshHandle handle;
    Channel channel;
};

asio::awaitable<std::expected<OpenedExec, std::string>> open_exec_channel(
    SshRegistry& reg, const std::string& id, const std::string& command) {
    if (core::trim_unicode_white_space(command).empty())
        co_return std::unexpected(std::string("Command must not be empty"));
    SshHandle handle;
    {
        auto g = co_await reg.sessions_lock.lock();
        auto it = reg.sessions.find(id);
        if (it == reg.sessions.end())
            co_return std::unexpected(std::string(SSH_CONNECTION_NOT_FOUND));
        handle = it->second.handle;
    }
    auto hg = co_await handle->lock.lock();
    auto& t = *handle->transport;
    auto ch =
        co_await t.open_session(Clock::now() + std::chrono::milliseconds(CONNECT_LEG_TIMEOUT_MS));
    if (!ch) co_return std::unexpected("Could not open SSH channel: " + ch.error().text);
    auto r = co_await t.request_exec(*ch, command);
    if (!r) co_return std::unexpected("Remote command execution failed: " + r.error());
    co_return OpenedExec{handle, *ch};
}

// Reads the channel until it tells that the command has ended (an exit message, the close)
// or `until` has passed; what else arrives is dropped. Answers true when the command ended.
asio::awaitable<bool> wait_for_command_end(Transport& t, const Channel& ch,
                                           Clock::time_point until) {
    for (;;) {
        NextResult r = co_await t.next(ch, until);
        if (r.kind == NextResult::timeout) co_return false;
        if (r.kind != NextResult::message) co_return true;
        switch (r.msg.kind) {
            case ChannelMsg::exit_status:
            case ChannelMsg::exit_signal:
            case ChannelMsg::close:
                co_return true;
            default:
                break;
        }
        // A command that keeps writing must not hold the stop past its bound.
        if (Clock::now() >= until) co_return false;
    }
}

// Sends TERM every `every` until the channel reports the command's end (true) or `until` has
// passed (false).
asio::awaitable<bool> signal_until_end(Transport& t, const Channel& ch, Clock::time_point until,
                                       std::chrono::milliseconds every) {
    for (;;) {
        co_await t.send_signal(ch, "TERM");
        auto again = std::min(Clock::now() + every, until);
        if (co_await wait_for_command_end(t, ch, again)) co_return true;
        if (Clock::now() >= until) co_return false;
    }
}

asio::awaitable<void> keep_stopping(std::shared_ptr<Transport> t, Channel ch,
                                    Clock::time_point until) {
    co_await signal_until_end(*t, ch, until, std::chrono::milliseconds(EXEC_STOP_LINGER_REPEAT_MS));
    co_await t->close(ch);
}

// Signal first, so that a command which has not ended does not outlive its channel (closing a
// channel without a terminal does not end its command). The server drops a signal that comes
// before the command's process group exists, which is where a stop right behind the exec
// request lands: the signal is repeated until the channel reports the end.
// The repeats start once the server has answered the exec request. Before, it has made no
// process, and our signals wait behind the request (one request at a time on a channel) while
// the close does not: on a server slow to answer, a bound counted from the stop ran out with
// every signal still queued, the close went first and the command ran on.
// Even after the answer a loaded host may leave the command's process without its group for
// longer than the caller is held up (every TERM of 400 ms was dropped, at load 30). A command
// not ended by then is stopped in the background: TERM goes on, less often, until the channel
// reports the end or EXEC_STOP_LINGER_MS after the answer (a command that ignores TERM), and
// the channel closes then. Answers true when the channel was closed here, false when that is
// left to the background (the caller no longer reads the channel).
asio::awaitable<bool> stop_command(SshRegistry& reg, const std::shared_ptr<Transport>& t,
                                   const Channel& ch) {
    co_await t->requests_answered(ch,
                                  Clock::now() + std::chrono::milliseconds(CONNECT_LEG_TIMEOUT_MS));
    auto answered = Clock::now();
    if (co_await signal_until_end(*t, ch, answered + std::chrono::milliseconds(EXEC_STOP_BOUND_MS),
                                  std::chrono::milliseconds(EXEC_STOP_REPEAT_MS))) {
        co_await t->close(ch);
        co_return true;
    }
    auto until = answered + std::chrono::milliseconds(EXEC_STOP_LINGER_MS);
    reg.spawn_detached([t, ch, until] { return keep_stopping(t, ch, until); });
    co_return false;
}

// Reads the channel until the command ended, the deadline passed or the budget is spent.
// Answers false when the wait was cancelled.
asio::awaitable<bool> wait_exec_channel(Transport& t, const Channel& ch, Clock::time_point deadline,
                                        const OutputSink& sink,
                                        std::optional<std::uint64_t>& budget, WaitOutcome& out,
                                        const OutputPace& pace = {}) {
    bool eof_seen = false;
    for (;;) {
        NextResult r = co_await t.next(ch, deadline);
        switch (r.kind) {
            case NextResult::timeout:
                out.timed_out = !eof_seen;
                co_return true;
            case NextResult::gone:
                if (!r.transport_ended.empty() && !out.code && !out.signal)
                    out.transport_ended = std::move(r.transport_ended);
                co_return true;
            case NextResult::cancelled:
                co_return false;
            case NextResult::message:
                break;
        }
        ChannelMsg& m = r.msg;
        switch (m.kind) {
            case ChannelMsg::data:
                // libssh reports every extended-data type as the error stream.
                if (!write_capped_output(m.bytes, m.is_stderr, sink, budget, out)) co_return true;
                if (pace) co_await pace(deadline);
                break;
            case ChannelMsg::eof: {
                if (eof_seen) co_return true;
                eof_seen = true;
                if (out.code || out.signal) co_return true;
                auto grace = Clock::now() + std::chrono::milliseconds(EXEC_EOF_GRACE_MS);
                if (grace < deadline) deadline = grace;
                break;
            }
            case ChannelMsg::close:
                co_return true;
            case ChannelMsg::exit_status:
                out.code = m.code;
                break;
            case ChannelMsg::exit_signal:
                out.signal = signal_name(m.signal);
                break;
            case ChannelMsg::request_failed:
                out.rejected = true;
                break;
        }
    }
}

}  // namespace

nlohmann::ordered_json exec_output_json(const ExecOutput& out) {
    nlohmann::ordered_json j;
    j["code"] = out.code ? nlohmann::ordered_json(*out.code) : nlohmann::ordered_json(nullptr);
    j["signal"] =
        out.signal ? nlohmann::ordered_json(*out.signal) : nlohmann::ordered_json(nullptr);
    j["stdout"] = out.stdout_text;
    j["stderr"] = out.stderr_text;
    j["truncated"] = out.truncated;
    j["durationMs"] = out.duration_ms;
    return j;
}

std::string transport_closed_text(std::string_view reason) {
    std::string text(MSG_TRANSPORT_CLOSED);
    if (!reason.empty()) text.append(": ").append(reason);
    return text;
}

bool write_capped_output(std::string_view chunk, bool is_stderr, const OutputSink& sink,
                         std::optional<std::uint64_t>& budget, WaitOutcome& outcome) {
    if (!budget) {
        sink(chunk, is_stderr);
        return true;
    }
    std::uint64_t b = *budget;
    std::uint64_t n = std::min<std::uint64_t>(b, chunk.size());
    if (n > 0) {
        sink(chunk.substr(0, n), is_stderr);
        *budget = b - n;
    }
    if (b < chunk.size()) {
        outcome.limit_hit = true;
        return false;
    }
    return true;
}

std::string signal_name(std::string_view signal) {
    // libssh hands the name over as the server sent it, without "SIG"; the twelve names of the
    // connection protocol and any other name alike pass through unchanged.
    return std::string(signal);
}

std::string describe_exit_status(std::optional<std::uint32_t> code) {
    if (!code) return "no status";
    return "status " + std::to_string(*code);
}

asio::awaitable<std::expected<ExecOutput, std::string>> exec_remote_command(
    SshRegistry& reg, const std::string& connection_id, const std::string& command,
    std::optional<std::uint64_t> timeout_ms, std::optional<std::uint64_t> max_bytes) {
    if (core::trim_unicode_white_space(command).empty())
        co_return std::unexpected(std::string("Command must not be empty"));
    std::uint64_t limit = timeout_ms.value_or(EXEC_DEFAULT_TIMEOUT_MS);
    limit = std::clamp<std::uint64_t>(limit, 1, EXEC_MAX_TIMEOUT_MS);
    std::uint64_t cap = max_bytes.value_or(EXEC_DEFAULT_MAX_BYTES);
    cap = std::clamp<std::uint64_t>(cap, 1, EXEC_MAX_BYTES);
    auto started = Clock::now();

    NRV_CO_TAKE(opened, co_await open_exec_channel(reg, connection_id, command));
    auto& t = *opened.handle->transport;
    const Channel& ch = opened.channel;
    auto deadline = Clock::now() + std::chrono::milliseconds(limit);

    std::string out_bytes, err_bytes;
    std::uint64_t used = 0;
    bool truncated = false;
    OutputSink collect = [&](std::string_view chunk, bool is_stderr) {
        std::uint64_t allowed = used >= cap ? 0 : cap - used;
        std::uint64_t keep = std::min<std::uint64_t>(allowed, chunk.size());
        (is_stderr ? err_bytes : out_bytes).append(chunk.substr(0, keep));
        used += keep;
        if (allowed < chunk.size()) truncated = true;
    };
    std::optional<std::uint64_t> no_budget;
    WaitOutcome w;
    co_await wait_exec_channel(t, ch, deadline, collect, no_budget, w);

    if (w.timed_out) {
        if (co_await stop_command(reg, opened.handle->transport, ch)) {
            WaitOutcome drained;
            OutputSink drop = [](std::string_view, bool) {};
            co_await wait_exec_channel(t, ch,
                                       Clock::now() + std::chrono::milliseconds(EXEC_DRAIN_MS),
                                       drop, no_budget, drained);
        }
        co_return std::unexpected("ETIMEDOUT: command timed out after " + std::to_string(limit) +
                                  " ms");
    }
    if (w.rejected)
        co_return std::unexpected(
            std::string("Remote command execution was rejected by the server"));
    if (w.transport_ended) co_return std::unexpected(transport_closed_text(*w.transport_ended));
    co_await t.close(ch);
    ExecOutput out;
    out.code = w.code;
    out.signal = w.signal;
    out.stdout_text = core::utf8_lossy(out_bytes);
    out.stderr_text = core::utf8_lossy(err_bytes);
    out.truncated = truncated;
    out.duration_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
    co_return out;
}

asio::awaitable<std::expected<StreamOutcome, std::string>> stream_remote_command(
    SshRegistry& reg, const std::string& connection_id, const std::string& command,
    std::optional<std::chrono::milliseconds> time_limit, OutputSink sink,
    std::optional<std::uint64_t> budget, std::shared_ptr<core::OneShot> cancel, OutputPace pace) {
    auto opened = co_await open_exec_channel(reg, connection_id, command);
    if (!opened) {
        if (cancel) cancel->seal();
        co_return std::unexpected(opened.error());
    }
    auto transport = opened->handle->transport;
    Channel ch = opened->channel;
    auto deadline = time_limit ? Clock::now() + *time_limit
                               : Clock::now() + std::chrono::seconds(STREAM_NO_LIMIT_SECONDS);

    core::TaskHandle watcher;
    if (cancel) {
        auto ex = co_await asio::this_coro::executor;
        watcher = core::TaskHandle::spawn(ex, [cancel, transport, ch]() -> asio::awaitable<void> {
            co_await cancel->wait();
            transport->cancel_waits(ch);
        });
    }
    WaitOutcome w;
    std::optional<std::uint64_t> left = budget;
    bool finished = co_await wait_exec_channel(*transport, ch, deadline, sink, left, w, pace);
    // The run's outcome is decided here, in one step with the cancellation: a cancel that came
    // before counts (the run ends cancelled), one that comes after is refused to its sender.
    bool cancelled = cancel && cancel->seal();
    if (watcher) {
        watcher.abort();
        co_await watcher.join();  // a cancel it passed on has reached the transport
    }

    StreamOutcome out;
    if (!finished || cancelled) {
        out.cancelled = true;
        transport->resume_waits(ch);  // the stop reads the channel for the command's end
        co_await stop_command(reg, transport, ch);
        co_return out;
    }
    const bool stopped = w.timed_out || w.limit_hit;
    if (stopped) co_await stop_command(reg, transport, ch);  // it closes the channel
    if (w.rejected)
        co_return std::unexpected(
            std::string("Remote command execution was rejected by the server"));
    if (w.transport_ended) co_return std::unexpected(transport_closed_text(*w.transport_ended));
    if (!stopped) co_await transport->close(ch);
    out.signal = w.signal;
    out.code = w.code;
    out.timed_out = w.timed_out;
    out.limit_hit = w.limit_hit;
    co_return out;
}

}  // namespace nrv::ssh
