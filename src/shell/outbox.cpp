#include "shell/outbox.hpp"

#include <cstdio>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/encoding.hpp"
#include "shell/document_start.hpp"

namespace nrv::shell {

namespace {

// A backlog larger than this goes out in several batches: the page takes each batch in one
// task, so a small command's answer waits at most for one such task (and the page's memory for
// the bytes of a few).
constexpr std::size_t MAX_BATCH_BYTES = 1024 * 1024;
// Batches handed to the page and not yet taken. While the page is busy, what arrives meanwhile
// waits and goes out together in the next batch: a flood costs a few large deliveries instead
// of one per loop turn, and the page is never handed more than it can take.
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

void Outbox::deliver_bytes(std::uint64_t generation, std::uint32_t callback, std::uint64_t index,
                           std::string bytes) {
    enqueue(Item(Delivery{generation, {}, std::move(bytes), callback, index, true}));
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
// go out as one batch, so a burst of output costs the page one delivery, not one each. While
// MAX_DELIVERIES_IN_FLIGHT batches are still on their way or running in the page, the rest
// waits (tasks behind a waiting delivery too, so nothing overtakes what was queued before it)
// until one is done.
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
    Batch batch;
    std::size_t batch_bytes = 0;
    const auto current = generation_.load();
    while (!backlog_.empty()) {
        auto& item = backlog_.front();
        if (auto* d = std::get_if<Delivery>(&item)) {
            if (d->generation != current) {
                backlog_.pop_front();
                continue;
            }
            if (batch.empty() && deliveries_in_flight_ >= MAX_DELIVERIES_IN_FLIGHT) break;
            batch_bytes += d->item.size() + d->bytes.size();
            batch.push_back(std::move(*d));
            backlog_.pop_front();
            if (batch_bytes >= MAX_BATCH_BYTES) {
                flush_batch(batch);
                batch_bytes = 0;
            }
        } else {
            flush_batch(batch);
            batch_bytes = 0;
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

void Outbox::flush_batch(Batch& batch) {
    if (batch.empty()) return;
    if (view_) {
        ++deliveries_in_flight_;
        send_beside(std::move(batch));
    }
    batch = Batch();
}

void Outbox::send_script(const Batch& batch) {
    // The script text itself, made once: no copy of it is taken.
    std::string script(deliver_function_name());
    script += "([";
    bool first = true;
    for (const auto& d : batch) {
        if (!first) script += ",";
        first = false;
        script += d.is_bytes ? bytes_item(d.callback, d.index, d.bytes) : d.item;
    }
    script += "]);";
    // The weak reference lets a script that finishes after the shell ended find nothing.
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, &Outbox::on_delivered,
                                        new WeakOutbox(weak_from_this()));
}

struct Outbox::Sending {
    WeakOutbox outbox;
    std::uint64_t generation;
    Batch batch;
};

void Outbox::send_beside(Batch batch) {
    std::string text = "[";
    std::string blob;
    std::vector<guint64> lengths;
    std::size_t blob_size = 0;
    for (const auto& d : batch)
        if (d.is_bytes) blob_size += d.bytes.size();
    blob.reserve(blob_size);
    for (const auto& d : batch) {
        if (text.size() > 1) text += ",";
        if (!d.is_bytes) {
            text += d.item;
            continue;
        }
        text += "[3," + std::to_string(d.callback) + "," + std::to_string(d.index) + "]";
        blob += d.bytes;
        lengths.push_back(d.bytes.size());
    }
    text += "]";
    auto* owner = new std::string(std::move(blob));
    GVariant* bytes = g_variant_new_from_data(
        G_VARIANT_TYPE_BYTESTRING, owner->data(), owner->size(), TRUE,
        [](gpointer p) { delete static_cast<std::string*>(p); }, owner);
    GVariant* sizes = g_variant_new_fixed_array(G_VARIANT_TYPE_UINT64, lengths.data(),
                                                lengths.size(), sizeof(guint64));
    WebKitUserMessage* message = webkit_user_message_new(
        DELIVERY_MESSAGE_NAME, g_variant_new("(s@ay@at)", text.c_str(), bytes, sizes));
    // The batch stays until the extension has answered: should it not take the batch, the
    // batch goes again as a script.
    auto* sending = new Sending{weak_from_this(), generation_.load(), std::move(batch)};
    webkit_web_view_send_message_to_page(view_, message, nullptr, &Outbox::on_sent_beside, sending);
}

void Outbox::on_sent_beside(GObject* view, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Sending> sending(static_cast<Sending*>(data));
    GError* error = nullptr;
    WebKitUserMessage* reply =
        webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(view), result, &error);
    ErrorRef failure(error);
    // The extension answers an empty text once the page has the batch, else why it has not.
    bool taken = false;
    if (reply) {
        GVariant* params = webkit_user_message_get_parameters(reply);
        taken = params && g_variant_is_of_type(params, G_VARIANT_TYPE_STRING) &&
                *g_variant_get_string(params, nullptr) == '\0';
        g_object_unref(reply);
    }
    auto self = sending->outbox.lock();
    if (!self) return;
    // Still in flight when it goes again, so that nothing queued after it overtakes it.
    if (!taken && self->view_ && sending->generation == self->generation_.load()) {
        self->send_script(sending->batch);
        return;
    }
    self->delivered();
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
