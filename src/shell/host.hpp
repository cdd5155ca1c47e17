#pragma once
// What the backend sees of the window shell: invocations with a responder, callback channels,
// window events and window operations. Nothing here names GTK or WebKit, so the dispatcher and
// the commands build and test without a display, and JSON is only declared: whoever makes or
// reads a message includes the library itself.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace nrv::shell {

// An ordered callback channel the page created and passed as a command argument. The shell
// numbers the messages (index from 0) and the page's channel object hands them over in that
// order. Every member is safe to call from any thread; messages sent after end() or after the
// page went away are dropped.
class Channel {
public:
    virtual ~Channel() = default;
    virtual std::uint64_t id() const = 0;
    // Ordered, so a message keeps its writer's key order on the way to the page (a plain
    // nlohmann::json converts implicitly and keeps its ascending order).
    virtual void send(nlohmann::ordered_json message) = 0;
    // Reaches the page's handler as an ArrayBuffer.
    virtual void send_bytes(std::string bytes) = 0;
    // The end marker: {index: <messages sent>, end: true}. Idempotent.
    virtual void end() = 0;

    // Whether a message sent now can still reach the page: false after end(), once the page has
    // let the channel's callback go, and once the page that made the channel is gone.
    virtual bool is_open() const { return true; }

    // Flow control of a byte stream. A page that consumes bytes more slowly than they arrive
    // tells the shell how many it has taken; from its first such acknowledgement on, the
    // channel counts the bytes sent and not yet acknowledged. `ready` runs once, on any thread
    // (possibly inside this call), as soon as that count is below `limit_bytes` and the page's
    // paced channels together hold less than the window's budget for them, or the channel can
    // no longer deliver; at once on a channel whose page never acknowledges. It must not block.
    virtual void when_writable(std::size_t limit_bytes, std::function<void()> ready) {
        (void)limit_bytes;
        ready();
    }
};
using ChannelPtr = std::shared_ptr<Channel>;

// Answers one invocation exactly once; later calls are ignored. Safe from any thread: the
// answer is handed to the window thread and reaches the page there.
class Responder {
public:
    virtual ~Responder() = default;
    // Ordered, so an answer reaches the page with its members in the writer's order (a plain
    // nlohmann::json converts implicitly and keeps its ascending order).
    virtual void resolve(nlohmann::ordered_json value) = 0;
    // The same with the value already written as JSON text (a large answer, written straight
    // from its records), which reaches the page as it is. `pieces`: when the value is an array,
    // offsets in the text where some of its elements begin, in order, at which the page may
    // read it a piece at a time (empty: at once).
    virtual void resolve_text(std::string json_text, std::vector<std::size_t> pieces) = 0;
    // An ApiError object, or a plain JSON string for the shell's own refusals.
    virtual void reject(nlohmann::ordered_json error) = 0;
};
using ResponderPtr = std::shared_ptr<Responder>;

// One argument the page gave as bytes (a Uint8Array), carried beside the argument text rather
// than in it; the command reads it as the Base64 text of those bytes.
struct ArgumentBytes {
    std::string key;
    std::string bytes;
};

struct Invocation {
    std::string command;
    std::string args;          // the argument object as JSON text
    std::string window_label;  // "main"
    ResponderPtr responder;
    std::optional<ArgumentBytes> bytes;  // not a member of `args`
};

// Window operations; window thread only. Sizes in logical pixels unless named physical.
class Window {
public:
    virtual ~Window() = default;
    virtual std::pair<std::uint32_t, std::uint32_t> inner_size_physical() = 0;
    virtual double scale_factor() = 0;
    virtual void set_size(double width, double height) = 0;
    virtual void set_min_size(double width, double height) = 0;
    virtual void set_always_on_top(bool on) = 0;
    virtual void center() = 0;
    virtual void minimize() = 0;
    virtual void maximize() = 0;
    virtual void unmaximize() = 0;
    virtual bool is_maximized() = 0;
    virtual void close() = 0;
};

class Host {
public:
    virtual ~Host() = default;
    // Window thread only; null when no window has that label.
    virtual Window* window(std::string_view label) = 0;
    // Any thread: a window event to every listener of the page.
    virtual void emit(std::string event, nlohmann::json payload) = 0;
    // Any thread: runs `fn` on the window thread.
    virtual void run_on_window_thread(std::function<void()> fn) = 0;
    // The channel behind a channel reference found in the arguments, or null when the value is
    // not a channel reference.
    virtual ChannelPtr channel_from_reference(const nlohmann::json& ref) = 0;
};

// Returns false for a command name it does not know; the shell then rejects the call with
// the plain string "Command <name> not found".
using InvokeHandler = std::function<bool(Invocation&&)>;

}  // namespace nrv::shell
