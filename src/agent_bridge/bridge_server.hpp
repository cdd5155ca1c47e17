#pragma once
// The agent bridge server: the accept loop on the loopback listener, the connection slots, and
// each connection's loop (greeting, token check on every request, the authentication deadline,
// the line limit, request decoding) that hands accepted requests to the dispatcher one at a
// time. The bridge start binds the listener and builds the shared BridgeContext.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <asio.hpp>

#include "agent_bridge/approval_wait.hpp"
#include "agent_bridge/connection_writer.hpp"
#include "agent_records/bridge_records.hpp"
#include "agent_records/task_store.hpp"
#include "core/async.hpp"

namespace nrv::store {
class StoreSlot;
}
namespace nrv::ssh {
class SshRegistry;
}

namespace nrv::agent {

// Fixed at bridge start, the same in every serving program.
struct BridgeLimits {
    std::uint64_t max_request_line_bytes = 65536;
    std::uint64_t max_connections = 16;
    std::chrono::seconds auth_timeout{10};
};

// What the bridge works on of the serving program: its configuration store and its live SSH
// sessions and tunnels (the window's own registry when the window serves).
struct BridgeServices {
    std::shared_ptr<const store::StoreSlot> store;
    std::shared_ptr<ssh::SshRegistry> ssh;
};

// The tasks this bridge runs: id to the cancel signal its runner watches. The runner holds the
// signal while it can still act on it; the map only refers to it.
class RunningTasks {
public:
    // Replaces an entry of the same id.
    void register_task(const std::string& id, const std::shared_ptr<core::OneShot>& signal);
    // Removes the entry, when it is still the runner's own.
    void release(const std::string& id, const std::shared_ptr<core::OneShot>& signal);
    // Removes the entry and fires it; false when there was none or its runner has let go.
    bool cancel(const std::string& id);

private:
    std::mutex mu_;
    std::unordered_map<std::string, std::weak_ptr<core::OneShot>> tasks_;
};

struct BridgeContext {
    std::string token;
    std::filesystem::path data_dir;
    BridgeServices services;
    std::shared_ptr<TaskStore> task_store;
    std::shared_ptr<RunningTasks> running_tasks = std::make_shared<RunningTasks>();
    BridgeLimits limits;
    ApprovalTiming approval_timing;
};

// The read half of a connection with its 8192-byte buffer. A line that a cancelled read left
// half gathered is kept, so a wait that is cancelled loses nothing.
class LineReader {
public:
    explicit LineReader(asio::ip::tcp::socket socket);
    asio::ip::tcp::socket& socket() { return socket_; }

    struct Line {
        enum Kind { line, end, too_long, error } kind = end;
        std::string text;  // the line, or the error's text
    };
    // One line without its LF and one trailing CR; at most `max_bytes` before the LF (CR
    // counted). A partial last line at the end of the stream is dropped.
    asio::awaitable<Line> read_line(std::uint64_t max_bytes);

private:
    asio::ip::tcp::socket socket_;
    std::vector<char> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::string partial_;
    bool eof_ = false;
};

// One accepted connection as a request sees it.
struct BridgeConnection {
    EventSender events;
    LineReader* reader = nullptr;
    std::uint64_t max_line_bytes = 65536;

    // Reads and discards lines until the client closes or reading fails (a too long or
    // non-UTF-8 line included). Ends when cancelled.
    asio::awaitable<void> wait_for_client_close();
    ApprovalConnection approval_connection();
};

// "request line is not UTF-8: ..." for bytes that are not UTF-8, else nothing.
std::optional<std::string> utf8_fault(std::string_view bytes);

// Equal length and every byte pair compared (no early exit); an empty bridge token never matches.
bool token_matches(std::string_view bridge_token, std::string_view given);

// params.id when params is an object whose `id` is a text that is not blank; trimmed.
std::optional<std::string> request_param_id(const Request& request);

// Runs until its task is aborted.
asio::awaitable<void> bridge_accept_loop(asio::ip::tcp::acceptor listener,
                                         std::shared_ptr<BridgeContext> context);

// The connection slots: 16 ordinary ones and one kept for task.cancel.
class ConnectionSlots {
public:
    explicit ConnectionSlots(std::uint64_t ordinary) : ordinary_(ordinary == 0 ? 1 : ordinary) {}
    class Permit {
    public:
        Permit() = default;
        Permit(std::shared_ptr<ConnectionSlots> slots, bool limited)
            : slots_(std::move(slots)), limited_(limited) {}
        Permit(Permit&& o) noexcept : slots_(std::move(o.slots_)), limited_(o.limited_) {}
        Permit& operator=(Permit&&) = delete;
        ~Permit();
        bool limited() const { return limited_; }

    private:
        std::shared_ptr<ConnectionSlots> slots_;
        bool limited_ = false;
    };
    // Never waits: an ordinary slot, else the cancel slot (limited), else nothing.
    static std::optional<Permit> try_take(const std::shared_ptr<ConnectionSlots>& slots);
    std::uint64_t ordinary() const { return ordinary_; }

private:
    std::uint64_t ordinary_;
    std::atomic<std::uint64_t> taken_{0};
    std::atomic<bool> cancel_taken_{false};
};

asio::awaitable<void> handle_bridge_connection(asio::ip::tcp::socket socket,
                                               std::shared_ptr<BridgeContext> context,
                                               ConnectionSlots::Permit permit);

}  // namespace nrv::agent
