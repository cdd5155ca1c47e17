#pragma once
// What other threads hand to the window thread: tasks to run there, and the page's channel
// messages and window events, which go out batched into one script call per main-loop turn.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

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

// Held by the shell alone; everything that may outlive it (channels, idle callbacks, scripts
// in flight) holds it weakly.
class Outbox final : public std::enable_shared_from_this<Outbox> {
public:
    // --- any thread
    // The number of the page deliveries are for; a delivery for an older page is dropped.
    std::uint64_t generation() const { return generation_.load(); }
    void post(std::function<void()> fn);
    void deliver(std::uint64_t generation, std::string item);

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
        std::string item;  // one element of the batch array, as JSON text
    };
    using Item = std::variant<std::function<void()>, Delivery>;

    void enqueue(Item item);
    static gboolean drain_cb(gpointer data);
    void drain();
    void pump();
    void flush_batch(std::string& batch);
    static void on_delivered(GObject* view, GAsyncResult* result, gpointer data);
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
