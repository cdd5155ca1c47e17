// nrv_ssh_exec waits for one command and answers with its captured output; nrv_net_open opens a
// forward and keeps its bridge request open on a thread of its own, because the forward lives
// exactly as long as that request.
#include <pthread.h>

#include <system_error>
#include <thread>

#include "agent_records/display_text.hpp"
#include "mcp/bridge_call.hpp"
#include "mcp/output_capture.hpp"
#include "mcp/texts.hpp"
#include "mcp/tools.hpp"

namespace nrv::mcp {

namespace {

nlohmann::json exec_result(const OutputCapture& out, const OutputCapture& err) {
    return {{"stdout", capture_text(out)},
            {"stdoutTruncated", out.truncated},
            {"stderr", capture_text(err)},
            {"stderrTruncated", err.truncated},
            {"truncated", out.truncated || err.truncated}};
}

// One unit of the process's forward count, released exactly once by whoever holds it last.
class ForwardSlot {
public:
    // A slot, or nothing when the process already holds MAX_OPEN_FORWARDS.
    static std::optional<ForwardSlot> take(std::shared_ptr<std::atomic<std::size_t>> count) {
        std::size_t seen = count->load();
        do {
            if (seen >= MAX_OPEN_FORWARDS) return std::nullopt;
        } while (!count->compare_exchange_weak(seen, seen + 1));
        return ForwardSlot(std::move(count));
    }
    ForwardSlot(ForwardSlot&& o) noexcept = default;
    ForwardSlot& operator=(ForwardSlot&&) = delete;
    ~ForwardSlot() {
        if (count_) count_->fetch_sub(1);
    }

private:
    explicit ForwardSlot(std::shared_ptr<std::atomic<std::size_t>> count)
        : count_(std::move(count)) {}
    std::shared_ptr<std::atomic<std::size_t>> count_;
};

// What the keeping thread owns. Members are released in reverse: the connection closes (which
// ends the forward on the bridge side) before the slot is given back.
struct ForwardKeeper {
    ForwardSlot slot;
    BridgeCall call;
};

// Holds the forward's request open until the bridge ends it or the connection goes. Other events
// (notices included) are of no interest to anyone once the tool call has been answered.
void keep_forward_alive(std::unique_ptr<ForwardKeeper> keeper) {
    // The system allows 15 characters for a thread name; the name only helps whoever debugs.
    (void)::pthread_setname_np(::pthread_self(), "nrv-mcp-net-ope");
    for (;;) {
        auto event = keeper->call.next();
        if (!event || std::holds_alternative<agent::ErrorEvent>(*event) ||
            std::holds_alternative<agent::ClosedEvent>(*event))
            return;
    }
}

}  // namespace

ToolResult tool_ssh_exec(const std::string& host, const std::string& command,
                         std::optional<std::uint64_t> timeout_sec, Stream& err) {
    auto call = start_bridge_call(
        "ssh.exec", {{"command", command}, {"host", host}, {"timeoutSec", or_null(timeout_sec)}});
    if (!call) return std::unexpected(call.error());
    OutputCapture out_capture, err_capture;
    for (;;) {
        auto event = call->next();
        if (!event) return std::unexpected(event.error());
        if (const auto* e = std::get_if<agent::StdoutEvent>(&*event)) {
            if (auto d = decode_output_chunk(out_capture, e->data); !d)
                return std::unexpected(d.error());
        } else if (const auto* e = std::get_if<agent::StderrEvent>(&*event)) {
            if (auto d = decode_output_chunk(err_capture, e->data); !d)
                return std::unexpected(d.error());
        } else if (const auto* e = std::get_if<agent::ExitEvent>(&*event)) {
            nlohmann::json result = exec_result(out_capture, err_capture);
            result["exitCode"] = e->code ? nlohmann::json(*e->code) : nlohmann::json(nullptr);
            result["signal"] = or_null(e->signal);
            result["timedOut"] = e->timed_out;
            return json_to_text(result);
        } else if (const auto* e = std::get_if<agent::ErrorEvent>(&*event)) {
            // The bridge's refusal, its output budget or a lost connection with its reason: the
            // agent still gets what was captured.
            nlohmann::json result = exec_result(out_capture, err_capture);
            result["exitCode"] = nullptr;
            result["signal"] = nullptr;
            result["timedOut"] = false;
            result["error"] = agent::visible_text(e->message);
            result["code"] = agent::visible_text(e->code);
            auto text = json_to_text(result);
            if (!text) return text;
            return ToolOutput{std::move(text->text), true};
        } else if (const auto* e = std::get_if<agent::NoticeEvent>(&*event)) {
            log_to_stderr(err, agent::visible_text(e->message));
        } else if (const auto* e = std::get_if<agent::ClosedEvent>(&*event)) {
            return std::unexpected("the agent closed the request (" +
                                   agent::visible_text(e->reason) + ")");
        }
    }
}

ToolResult tool_net_open(const std::string& host, const std::string& dest,
                         std::optional<std::uint64_t> ttl_sec, const ServerContext& ctx,
                         Stream& err) {
    auto slot = ForwardSlot::take(ctx.open_forwards);
    // Appended in place: the moves of operator+ on a temporary whose length g++ 12 knows make it
    // warn of a copy past the string object (the branch for short strings, never taken here).
    if (!slot)
        return ToolOutput{std::string(SERVER_NAME)
                              .append(" already holds ")
                              .append(std::to_string(MAX_OPEN_FORWARDS))
                              .append(" port forwards (the per-process limit); use an existing "
                                      "endpoint, wait for a TTL to expire, or restart nrv-mcp"),
                          true};
    nlohmann::json params = {{"dest", dest}, {"host", host}};
    if (ttl_sec) params["ttlSec"] = *ttl_sec;
    // From here on every early return closes the connection and gives the slot back.
    auto call = start_bridge_call("net.open", std::move(params));
    if (!call) return std::unexpected(call.error());
    for (;;) {
        auto event = call->next();
        if (!event) return std::unexpected(event.error());
        if (const auto* e = std::get_if<agent::ResultEvent>(&*event)) {
            auto answer = json_to_text(e->data);
            if (!answer) return answer;
            auto keeper =
                std::make_unique<ForwardKeeper>(ForwardKeeper{std::move(*slot), std::move(*call)});
            try {
                std::thread(keep_forward_alive, std::move(keeper)).detach();
            } catch (const std::system_error& x) {
                return std::unexpected(std::string("could not keep the forward alive: ") +
                                       x.code().message());
            }
            return answer;
        }
        if (const auto* e = std::get_if<agent::NoticeEvent>(&*event)) {
            log_to_stderr(err, agent::visible_text(e->message));
            continue;
        }
        if (const auto* e = std::get_if<agent::ErrorEvent>(&*event))
            return std::unexpected(error_event_text(*e));
        if (const auto* e = std::get_if<agent::ClosedEvent>(&*event))
            return std::unexpected("the forward closed before it was ready (" +
                                   agent::visible_text(e->reason) + ")");
        return std::unexpected(unexpected_event_text(*event));
    }
}

}  // namespace nrv::mcp
