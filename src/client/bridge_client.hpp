#pragma once
// One blocking connection to the agent bridge, owned by one caller on one thread.
//
//   auto client = bridge_connect();                       // endpoint, connect, greeting check
//   auto id = bridge_send_request(*client, "task.status", {{"id", task_id}});
//   auto reply = wait_for_reply(*client, *id);            // the next event of that request
//
// Events come as the shared records' Envelope and BridgeEvent (agent/bridge_records.hpp). Every
// failure is one text naming the step; nothing here prints, retries or exits, and an error leaves
// the client open. Dropping the client closes the connection.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_records/bridge_records.hpp"
#include "client/endpoint.hpp"

namespace nrv::client {

inline constexpr std::size_t READ_BUFFER_BYTES = 8192;
// The longest line read from the bridge, without its line feed (a carriage return counts). The
// bridge's streamed events are at most about 88 KiB (a 64 KiB chunk in Base64) and its records
// carry texts of one request line (at most 64 KiB); only a host list grows with the saved hosts,
// at about 250 bytes each. 16 MiB is far above all of these and bounds what a stale endpoint's
// new owner can make a client hold.
inline constexpr std::size_t MAX_REPLY_LINE_BYTES = 16 * 1024 * 1024;

// A file descriptor closed on destruction.
class OwnedFd {
public:
    OwnedFd() = default;
    explicit OwnedFd(int fd) : fd_(fd) {}
    OwnedFd(OwnedFd&& o) noexcept : fd_(o.release()) {}
    OwnedFd& operator=(OwnedFd&& o) noexcept;
    ~OwnedFd();
    int get() const { return fd_; }
    int release();
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

class BridgeClient {
public:
    // A connected socket; the reader gets a second, non-inheritable handle of it.
    static std::expected<BridgeClient, std::string> open(AgentEndpoint endpoint, OwnedFd socket);

    BridgeClient(BridgeClient&&) noexcept = default;
    BridgeClient& operator=(BridgeClient&&) noexcept = default;

    const AgentEndpoint& endpoint() const { return endpoint_; }
    // The number the next request id carries (1 after connect).
    std::uint64_t next_request() const { return next_request_; }

private:
    BridgeClient(AgentEndpoint endpoint, OwnedFd writer, OwnedFd reader);

    friend std::expected<std::string, std::string> bridge_send_request(BridgeClient&,
                                                                       std::string_view,
                                                                       nlohmann::json);
    friend std::expected<agent::Envelope, std::string> bridge_read_message(BridgeClient&);

    AgentEndpoint endpoint_;
    // Members go in reverse: the buffer first, then the reader's handle, then the writer's.
    OwnedFd writer_;
    OwnedFd reader_;
    std::vector<char> buffer_;
    std::size_t begin_ = 0;  // unread bytes are buffer_[begin_, end_)
    std::size_t end_ = 0;
    bool skipping_ = false;  // the rest of a line refused as too long is still to come
    std::uint64_t next_request_ = 1;
};

// Finds the endpoint (NRV_AGENT_ENDPOINT or discovery), connects and checks the greeting.
std::expected<BridgeClient, std::string> bridge_connect();
std::expected<BridgeClient, std::string> bridge_connect(const ClientEnvironment& env);

// Connects to a known endpoint and checks its greeting (hello, protocol 1, transport "tcp").
std::expected<BridgeClient, std::string> bridge_connect_endpoint(AgentEndpoint endpoint);

// Writes {"id":"nrv-N","method":..,"params":..,"token":..} and a line feed; every object inside
// params goes out with its keys in ascending order. Returns the id; the number advances even
// when the send fails.
std::expected<std::string, std::string> bridge_send_request(BridgeClient& client,
                                                            std::string_view method,
                                                            nlohmann::json params);

// The next line from the server as an Envelope. No time limit; a line longer than
// MAX_REPLY_LINE_BYTES is an error as soon as that is known, and the next call starts after it.
std::expected<agent::Envelope, std::string> bridge_read_message(BridgeClient& client);

// The next Envelope whose id is `id` byte for byte, whatever its event; lines of other ids are
// dropped, and an error event with an empty id ends the wait as "message (code)".
std::expected<agent::Envelope, std::string> wait_for_reply(BridgeClient& client,
                                                           std::string_view id);

}  // namespace nrv::client
