#pragma once
// What other threads hand to the window thread: tasks to run there, and the page's channel
// messages and window events, which go out batched, one batch per main-loop turn.
//
// A batch goes to the page extension in a user message named "nrv-deliver": the JSON text of
// its elements, where a channel's bytes stand as [3, callback, index], and the bytes of those
// elements after one another with their lengths; the extension hands the page the text and one
// byte array per bytes element. A batch the extension could not hand over (the document takes
// no deliveries from it, or there is no extension) goes again as a script call, the bytes as
// Base64 text inside it. Through the script each byte of a terminal's output cost the page
// about four of fresh script source, Base64 text and array, and the page took the script whole
// in one task.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "shell/gobject.hpp"

namespace nrv::shell {

// JSON text for the page; text that is not UTF-8 is replaced, never thrown on.
std::string json_text(const nlohmann::ordered_json& value);
std::string json_text(const nlohmann::json& value);

// The elements of a batch, as the page's deliver() reads them.
std::string message_item(std::uint32_t callback, const nlohmann::ordered_json& value);
std::string bytes_item(std::uint32_t callback, std::uint64_t index, std::string_view bytes);
std::string event_item(std::string event, const nlohmann::json& payload);

// The name of the user message that carries a batch to the page extension.
inline constexpr const char* DELIVERY_MESSAGE_NAME = "nrv-deliver";

// Held by the shell alone; everything that may outlive it (channels, idle callbacks, scripts
// in flight) holds it weakly.
class Outbox final : public std::enable_shared_from_this<Outbox> {
public:
    // --- any thread
    // The number of the page deliveries are for; a delivery for an older page is dropped.
    std::uint64_t generation() const { return generation_.load(); }
    void post(std::function<void()> fn);
    void deliver(std::uint64_t generation, std::string item);
    // Bytes of the channel `callback`, its message number `index`.
    void deliver_bytes(std::uint64_t generation, std::uint32_t callback, std::uint64_t index,
                       std::string bytes);

    // --- window thread
    // Where batches go; null while there is no view (they are dropped).
    void attach(WebKitWebView* view) { view_ = view; }
    // A new document: what was meant for the old one is dropped.
    void next_page() { generation_.fetch_add(1); }
    // The web process ended: also, the scripts it was running never finish.
    void page_process_ended() {
        generation_.fetch_add(1);
        deliveries_in_flight_ = 0;
    }
    // After the loop: nothing is taken any more and what waits is dropped.
    void close();

private:
    struct Delivery {
        std::uint64_t generation;
        std::string item;  // one element of the batch array, as JSON text; empty for bytes
        std::string bytes;
        std::uint32_t callback = 0;
        std::uint64_t index = 0;
        bool is_bytes = false;
    };
    using Item = std::variant<std::function<void()>, Delivery>;
    using Batch = std::vector<Delivery>;
    struct Sending;

    void enqueue(Item item);
    static gboolean drain_cb(gpointer data);
    void drain();
    void pump();
    void flush_batch(Batch& batch);
    void send_script(const Batch& batch);
    void send_beside(Batch batch);
    static void on_delivered(GObject* view, GAsyncResult* result, gpointer data);
    static void on_sent_beside(GObject* view, GAsyncResult* result, gpointer data);
    void delivered();

    std::atomic<std::uint64_t> generation_{1};

    // window thread: items taken from the queue that wait for a delivery to finish
    WebKitWebView* view_ = nullptr;
    std::deque<Item> backlog_;
    int deliveries_in_flight_ = 0;

    // any thread, under mutex_
    std::mutex mutex_;
    std::deque<Item> queue_;
    bool drain_scheduled_ = false;
    bool closed_ = false;
};

}  // namespace nrv::shell
