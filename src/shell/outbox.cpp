#include "shell/outbox.hpp"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "core/encoding.hpp"
#include "shell/document_start.hpp"

namespace nrv::shell {

namespace {

// A backlog larger than this goes out in several script calls: the page runs each call as one
// task, so a small command's answer waits at most for one such call (and the page's memory for
// the text of a few).
constexpr std::size_t MAX_BATCH_BYTES = 1024 * 1024;
// Delivery scripts handed to the page and not yet finished. While the page is busy, what
// arrives meanwhile waits and goes out together in the next script: a flood costs a few large
// evaluations instead of one per loop turn, and the page is never handed more than it can run.
constexpr int MAX_DELIVERIES_IN_FLIGHT = 2;

using WeakOutbox = std::weak_ptr<Outbox>;

}  // namespace

std::string json_text(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
std::string json_text(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string message_item(std::uint32_t callback, const nlohmann::ordered_json& value) {
    return "[0," + std::to_string(callback) + "," + json_text(value) + "]";
}

std::string bytes_item(std::uint32_t callback, std::uint64_t index, std::string_view bytes) {
    return "[1," + std::to_string(callback) + "," + std::to_string(index) + ",\"" +
           core::base64_encode(bytes) + "\"]";
}

std::string event_item(std::string event, const nlohmann::json& payload) {
    return "[2," + json_text(nlohmann::json(std::move(event))) + "," + json_text(payload) + "]";
}

void Outbox::post(std::function<void()> fn) {
    enqueue(Item(std::move(fn)));
}

void Outbox::deliver(std::uint64_t generation, std::string item) {
    enqueue(Item(Delivery{generation, std::move(item)}));
}

void Outbox::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        queue_.clear();
    }
    backlog_.clear();
}

void Outbox::enqueue(Item item) {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    queue_.push_back(std::move(item));
    if (drain_scheduled_) return;
    drain_scheduled_ = true;
    // The weak reference lets a drain scheduled just before the shell ended find nothing.
    g_idle_add_full(G_PRIORITY_DEFAULT, &Outbox::drain_cb, new WeakOutbox(weak_from_this()),
                    [](gpointer p) { delete static_cast<WeakOutbox*>(p); });
}

gboolean Outbox::drain_cb(gpointer data) {
    if (auto self = static_cast<WeakOutbox*>(data)->lock()) self->drain();
    return G_SOURCE_REMOVE;
}

// Everything queued since the last turn, in order: tasks run, and the deliveries between them
// go out as one script call, so a burst of output costs one evaluation, not one each. While
// MAX_DELIVERIES_IN_FLIGHT scripts are still running in the page, the rest waits (tasks behind
// a waiting delivery too, so nothing overtakes what was queued before it) until one finishes.
void Outbox::drain() {
    {
        std::lock_guard lock(mutex_);
        for (auto& item : queue_) backlog_.push_back(std::move(item));
        queue_.clear();
        drain_scheduled_ = false;
    }
    pump();
}

void Outbox::pump() {
    std::string batch;
    const auto current = generation_.load();
    while (!backlog_.empty()) {
        auto& item = backlog_.front();
        if (auto* d = std::get_if<Delivery>(&item)) {
            if (d->generation != current) {
                backlog_.pop_front();
                continue;
            }
            if (batch.empty() && deliveries_in_flight_ >= MAX_DELIVERIES_IN_FLIGHT) break;
            if (batch.empty()) {
                // The batch is the script text itself, made once: no copy of it is taken.
                batch += deliver_function_name();
                batch += "([";
            } else {
                batch += ",";
            }
            batch += d->item;
            backlog_.pop_front();
            if (batch.size() >= MAX_BATCH_BYTES) flush_batch(batch);
        } else {
            flush_batch(batch);
            auto fn = std::move(std::get<std::function<void()>>(item));
            backlog_.pop_front();
            try {
                fn();
            } catch (const std::exception& e) {
                std::fprintf(stderr, "norvane: window-thread task failed: %s\n", e.what());
            } catch (...) {
                std::fprintf(stderr, "norvane: window-thread task failed\n");
            }
        }
    }
    flush_batch(batch);
}

void Outbox::flush_batch(std::string& batch) {
    if (batch.empty()) return;
    if (view_) {
        batch += "]);";
        ++deliveries_in_flight_;
        // The weak reference lets a script that finishes after the shell ended find nothing.
        webkit_web_view_evaluate_javascript(view_, batch.data(), static_cast<gssize>(batch.size()),
                                            nullptr, nullptr, nullptr, &Outbox::on_delivered,
                                            new WeakOutbox(weak_from_this()));
    }
    batch.clear();
}

void Outbox::on_delivered(GObject* view, GAsyncResult* result, gpointer data) {
    std::unique_ptr<WeakOutbox> weak(static_cast<WeakOutbox*>(data));
    {
        // A script the page could not run still ends its delivery; its answer is not needed.
        GError* error = nullptr;
        JsValueRef value(
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error));
        ErrorRef failed(error);
    }
    if (auto self = weak->lock()) self->delivered();
}

void Outbox::delivered() {
    if (deliveries_in_flight_ > 0) --deliveries_in_flight_;
    pump();
}

}  // namespace nrv::shell
