#pragma once
// A scripted stand-in for the agent bridge: a loopback listener on a thread of its own that
// plays one script per accepted connection (send bytes, read a request line, wait for the test,
// close), and a data directory whose agent/endpoint.json and token name it. It produces what the
// real bridge never does (a bad greeting, CRLF lines, a close in the middle of a line, lines that
// are no envelope), so the client's edges can be tested before any bridge exists.
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/sshd.hpp"

namespace nrv::testing {

inline constexpr const char* FAKE_TOKEN =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

struct BridgeStep {
    enum class Kind { send, read_line, wait_gate, close, read_to_end, reset };
    Kind kind;
    std::string text;  // bytes to send, or the gate's name
};

using BridgeScript = std::vector<BridgeStep>;

// Steps. send_line appends the line feed; send writes the bytes as they are.
BridgeStep send(std::string bytes);
BridgeStep send_line(std::string line);
BridgeStep read_line();             // one request line, kept for received()
BridgeStep wait_gate(std::string);  // blocks until the test opens the gate
BridgeStep read_to_end();           // reads until the client closes (lines are kept)
BridgeStep close_connection();      // also what happens after the last step
BridgeStep reset_connection();      // closes at once with a reset

// The bridge's standard lines.
std::string hello_line(int protocol = 1, const std::string& transport = "tcp");
std::string event_line(const std::string& id, const std::string& event_and_members);
std::string stdout_line(const std::string& id, const std::string& bytes);
std::string stderr_line(const std::string& id, const std::string& bytes);
std::string exit_line(const std::string& id, const std::string& members);

// How connections are served: one after another (a connection is accepted once the one before
// has ended), or each on a thread of its own from the moment it arrives.
enum class Serving { in_turn, concurrently };

class FakeBridge {
public:
    // Scripts for the first, second, ... connection; later connections are closed at once.
    explicit FakeBridge(std::vector<BridgeScript> scripts, Serving serving = Serving::in_turn);
    // The same on a listening socket of another user of the machine (a stale endpoint's port
    // taken by someone else).
    FakeBridge(std::vector<BridgeScript> scripts, const OtherUser& listener_owner);
    ~FakeBridge();
    FakeBridge(const FakeBridge&) = delete;
    FakeBridge& operator=(const FakeBridge&) = delete;

    const std::filesystem::path& data_dir() const { return dir_.path(); }
    std::filesystem::path descriptor() const { return dir_.path() / "agent" / "endpoint.json"; }
    std::string address() const;
    std::uint16_t port() const { return port_; }

    void open_gate(const std::string& name);
    // Waits until every script has run to its end (or the limit passes); false on time-out.
    bool wait_done(std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Request lines read so far, in order, without their line feed.
    std::vector<std::string> received() const;
    std::size_t connections() const;

private:
    FakeBridge(std::vector<BridgeScript> scripts, Serving serving, int listener);
    void serve();
    void converse(int fd, std::size_t index);
    // False when the script reset the connection (the socket is then closed).
    bool run_script(int fd, const BridgeScript& script);
    void finish(int fd);

    TempDir dir_{"nrv-fake-bridge"};
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::vector<BridgeScript> scripts_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::set<std::string> open_gates_;
    std::vector<std::string> received_;
    std::size_t accepted_ = 0;
    std::size_t finished_ = 0;
    std::set<int> live_fds_;
    bool stopping_ = false;
    Serving serving_;
    std::vector<std::thread> conversations_;  // concurrently: one per connection
    std::thread thread_;
};

}  // namespace nrv::testing
