#include "shell/shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "core/encoding.hpp"
#include "shell/shim.hpp"

namespace nrv::shell {

std::string command_not_found_text(std::string_view command) {
    return "Command " + std::string(command) + " not found";
}

namespace {

constexpr const char* SCHEME = "nrv";
constexpr const char* MESSAGE_HANDLER = "nrv";
constexpr std::string_view APP_PREFIX = "nrv://app/";
// A backlog larger than this goes out in several script calls, so one call never has to carry
// an unbounded text.
constexpr std::size_t MAX_BATCH_BYTES = 8 * 1024 * 1024;
// Delivery scripts handed to the page and not yet finished. While the page is busy, what
// arrives meanwhile waits and goes out together in the next script: a flood costs a few large
// evaluations instead of one per loop turn, and the page is never handed more than it can run.
constexpr int MAX_DELIVERIES_IN_FLIGHT = 2;

std::string dump(const nlohmann::ordered_json& v) {
    return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
std::string dump(const nlohmann::json& v) {
    return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool is_app_uri(std::string_view uri) { return uri.starts_with(APP_PREFIX); }

bool is_external_uri(std::string_view uri) {
    return uri.starts_with("http://") || uri.starts_with("https://") || uri.starts_with("mailto:");
}

bool same_text(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// A whole number in 0..2^53 from the page, or nothing.
std::optional<std::uint64_t> js_count(JSCValue* object, const char* name) {
    JSCValue* v = jsc_value_object_get_property(object, name);
    std::optional<std::uint64_t> out;
    if (v && jsc_value_is_number(v)) {
        double d = jsc_value_to_double(v);
        if (d >= 0 && d <= 9007199254740992.0 && std::floor(d) == d) out = static_cast<std::uint64_t>(d);
    }
    if (v) g_object_unref(v);
    return out;
}

std::string js_property(JSCValue* object, const char* name) {
    JSCValue* v = jsc_value_object_get_property(object, name);
    std::string out;
    if (v && jsc_value_is_string(v)) {
        gchar* s = jsc_value_to_string(v);
        out = s;
        g_free(s);
    }
    if (v) g_object_unref(v);
    return out;
}

class ShellCore;

// The page draws its own title bar. A title bar widget that is never shown keeps GTK's
// client-side frame (its resize edges, and shadows where a compositor draws them) while no
// native title bar takes room; gtk_window_set_decorated(FALSE) would lose the resize edges.
void set_client_side_frame_without_title_bar(GtkWindow* window) {
    GtkWidget* bar = gtk_event_box_new();
    gtk_widget_set_no_show_all(bar, TRUE);
    gtk_window_set_titlebar(window, bar);
}

// A reply the page is waiting for; lives on the window thread only.
struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
};

class WindowImpl final : public Window {
public:
    WindowImpl(GtkWindow* window, GtkWidget* view) : window_(window), view_(view) {}

    std::pair<std::uint32_t, std::uint32_t> inner_size_physical() override {
        int w = 0, h = 0;
        gtk_window_get_size(window_, &w, &h);
        double s = scale_factor();
        return {static_cast<std::uint32_t>(std::lround(w * s)),
                static_cast<std::uint32_t>(std::lround(h * s))};
    }
    double scale_factor() override { return gtk_widget_get_scale_factor(GTK_WIDGET(window_)); }
    void set_size(double width, double height) override {
        int w = std::max(1, static_cast<int>(std::lround(width)));
        int h = std::max(1, static_cast<int>(std::lround(height)));
        requested_size_ = {w, h};
        gtk_window_resize(window_, w, h);
    }
    // The minimum is the view's size request: it bounds the content exactly, where the window's
    // geometry hints would also count the client-side frame. A lower minimum applies at once (a
    // resize below the old one would be clamped otherwise). A higher one waits until the window
    // has the size asked for beside it: raised earlier, it makes GTK grow the window to the
    // minimum itself, and that growth can overtake the requested size (the window ended at
    // 720 by 540 instead of 1100 by 780 leaving mini mode).
    void set_min_size(double width, double height) override {
        std::pair<int, int> want{std::max(1, static_cast<int>(std::lround(width))),
                                 std::max(1, static_cast<int>(std::lround(height)))};
        apply_min({std::min(want.first, min_.first), std::min(want.second, min_.second)});
        pending_min_ = want;
        if (!geometry_idle_)
            geometry_idle_ = g_idle_add_full(
                G_PRIORITY_DEFAULT,
                [](gpointer self) {
                    auto* w = static_cast<WindowImpl*>(self);
                    w->geometry_idle_ = 0;
                    w->apply_pending_min();
                    return G_SOURCE_REMOVE;
                },
                this, nullptr);
    }
    void set_always_on_top(bool on) override { gtk_window_set_keep_above(window_, on); }
    void center() override {
        GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
        GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(display, gdk)
                                  : gdk_display_get_primary_monitor(display);
        if (!monitor) monitor = gdk_display_get_monitor(display, 0);
        if (!monitor) return;
        GdkRectangle area;
        gdk_monitor_get_workarea(monitor, &area);
        int w = 0, h = 0;
        if (requested_size_) std::tie(w, h) = *requested_size_;
        else gtk_window_get_size(window_, &w, &h);
        gtk_window_move(window_, area.x + std::max(0, (area.width - w) / 2),
                        area.y + std::max(0, (area.height - h) / 2));
    }
    void minimize() override { gtk_window_iconify(window_); }
    void maximize() override {
        requested_maximized_ = true;
        gtk_window_maximize(window_);
    }
    void unmaximize() override {
        requested_maximized_ = false;
        gtk_window_unmaximize(window_);
    }
    // The window manager confirms a (un)maximize later; until it does, the request is the truth,
    // so two quick toggles answer true and then false.
    bool is_maximized() override {
        return requested_maximized_.value_or(gtk_window_is_maximized(window_));
    }
    // Deferred to the next turn: the command that asked answers first, and its window is still
    // there while it does.
    void close() override {
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer w) {
                gtk_window_close(GTK_WINDOW(w));
                return G_SOURCE_REMOVE;
            },
            g_object_ref(window_), g_object_unref);
    }

    void on_configure(int w, int h) {
        if (requested_size_ && requested_size_->first == w && requested_size_->second == h)
            requested_size_.reset();
        apply_pending_min();
    }
    ~WindowImpl() override {
        if (geometry_idle_) g_source_remove(geometry_idle_);
    }
    void on_state(bool maximized) {
        if (requested_maximized_ == maximized) requested_maximized_.reset();
    }

private:
    void apply_min(std::pair<int, int> min) {
        if (min == min_) return;
        min_ = min;
        gtk_widget_set_size_request(view_, min.first, min.second);
    }
    void apply_pending_min() {
        if (!pending_min_ || geometry_idle_) return;
        auto [mw, mh] = *pending_min_;
        int w = 0, h = 0;
        gtk_window_get_size(window_, &w, &h);
        bool fits_now = w >= mw && h >= mh;
        bool resize_will_fit =
            requested_size_ && requested_size_->first >= mw && requested_size_->second >= mh;
        if (!fits_now && resize_will_fit) return;  // after the resize's configure
        apply_min(*pending_min_);
        pending_min_.reset();
    }

    GtkWindow* window_;
    GtkWidget* view_;
    std::pair<int, int> min_{1, 1};
    std::optional<std::pair<int, int>> pending_min_;
    guint geometry_idle_ = 0;
    std::optional<std::pair<int, int>> requested_size_;
    std::optional<bool> requested_maximized_;
};

// The flow-control state of one channel of the current page, shared by every handle the backend
// holds on it. Bytes count from the channel's creation; the page's acknowledgements count the
// bytes it has taken, whatever order the messages reached it in.
class ChannelFlow {
public:
    void sent(std::size_t bytes) {
        std::lock_guard lock(mutex_);
        unacknowledged_ += bytes;
    }
    bool released() const {
        std::lock_guard lock(mutex_);
        return released_;
    }
    void when_writable(std::size_t limit, std::function<void()> ready) {
        {
            std::lock_guard lock(mutex_);
            if (!released_ && paced_ && unacknowledged_ >= limit) {
                waiters_.emplace_back(limit, std::move(ready));
                return;
            }
        }
        ready();
    }
    // From now on a producer waits while too much is unacknowledged.
    void pace() {
        std::lock_guard lock(mutex_);
        paced_ = true;
    }
    void acknowledge(std::uint64_t bytes) {
        std::vector<std::function<void()>> ready;
        {
            std::lock_guard lock(mutex_);
            paced_ = true;
            unacknowledged_ -= std::min<std::uint64_t>(bytes, unacknowledged_);
            for (auto it = waiters_.begin(); it != waiters_.end();) {
                if (unacknowledged_ < it->first) {
                    ready.push_back(std::move(it->second));
                    it = waiters_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (auto& fn : ready) fn();
    }
    // Nothing sent from now on reaches the page; every waiter goes on.
    void release() {
        std::vector<std::pair<std::size_t, std::function<void()>>> ready;
        {
            std::lock_guard lock(mutex_);
            released_ = true;
            ready.swap(waiters_);
        }
        for (auto& [limit, fn] : ready) fn();
    }

private:
    mutable std::mutex mutex_;
    std::uint64_t unacknowledged_ = 0;
    bool paced_ = false;
    bool released_ = false;
    std::vector<std::pair<std::size_t, std::function<void()>>> waiters_;
};

// Work for the window thread: a task, or one delivery for the page's next batch.
struct Delivery {
    std::uint64_t generation;
    std::string item;  // one element of the batch array, as JSON text
};
using QueueItem = std::variant<std::function<void()>, Delivery>;

class ShellCore final : public Host, public std::enable_shared_from_this<ShellCore> {
public:
    ShellCore(const ShellConfig& config, InvokeHandler invoke)
        : config_(config), invoke_(std::move(invoke)), main_thread_(std::this_thread::get_id()) {}

    // --- Host
    Window* window(std::string_view label) override {
        return label == MAIN_WINDOW_LABEL ? main_window_.get() : nullptr;
    }
    void emit(std::string event, nlohmann::json payload) override {
        deliver(generation_.load(),
                "[2," + dump(nlohmann::json(std::move(event))) + "," + dump(payload) + "]");
    }
    void run_on_window_thread(std::function<void()> fn) override { post(std::move(fn)); }
    ChannelPtr channel_from_reference(const nlohmann::json& ref) override;

    // --- any thread
    bool on_window_thread() const { return std::this_thread::get_id() == main_thread_; }
    std::uint64_t generation() const { return generation_.load(); }
    // The flow state of a channel of the current page, shared by all its handles.
    std::shared_ptr<ChannelFlow> flow_for(std::uint32_t callback);

    void post(std::function<void()> fn) { enqueue(QueueItem(std::move(fn))); }
    void deliver(std::uint64_t generation, std::string item) {
        enqueue(QueueItem(Delivery{generation, std::move(item)}));
    }
    void answer(std::uint64_t reply_id, std::string envelope) {
        if (on_window_thread()) {
            finish_reply(reply_id, envelope);
            return;
        }
        std::weak_ptr<ShellCore> weak = weak_from_this();
        post([weak, reply_id, envelope = std::move(envelope)] {
            if (auto self = weak.lock()) self->finish_reply(reply_id, envelope);
        });
    }

    // --- window thread
    bool build(std::string& error);
    void load_start_page();
    void show() { gtk_widget_show_all(window_); }
    void set_running(bool on) { running_ = on; }
    void destroy_window() {
        if (window_) gtk_widget_destroy(window_);
    }
    // After the loop: nothing reaches the page any more and every held reply is let go.
    void shut_down();
    void set_run_event_handler(RunEventHandler h) { on_run_event_ = std::move(h); }
    void fire(RunEvent event) {
        if (on_run_event_) on_run_event_(event);
    }

private:
    void enqueue(QueueItem item);
    static gboolean drain_cb(gpointer data);
    void drain();
    void pump();
    void flush_batch(std::string& batch);
    static void on_delivered(GObject* view, GAsyncResult* result, gpointer data);
    void delivered();
    // The page went away (a new document, or its process ended): its channels can no longer
    // deliver, and producers waiting on them go on.
    void page_gone();
    void acknowledge(std::uint32_t callback, std::uint64_t bytes);
    void release(std::uint32_t callback);
    void finish_reply(std::uint64_t reply_id, const std::string& envelope);
    std::uint64_t hold_reply(WebKitScriptMessageReply* reply, JSCValue* message);

    gboolean on_message(JSCValue* message, WebKitScriptMessageReply* reply);
    void start_invocation(std::string command, std::string args, std::uint64_t reply_id);
    void serve(WebKitURISchemeRequest* request);
    gboolean decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
    void open_external(const std::string& uri);
    void start_dragging();

    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
    static gboolean on_script_message(WebKitUserContentManager*, JSCValue* message,
                                      WebKitScriptMessageReply* reply, gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
    static void on_view_close(WebKitWebView*, gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason,
                                          gpointer);
    static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer self);
    static gboolean on_button_release(GtkWidget*, GdkEventButton* event, gpointer self);
    static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self);
    static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self);
    static void on_destroy(GtkWidget*, gpointer self);
    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                      gpointer self);
    static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer self);
    static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
        webkit_download_cancel(download);  // e.g. "Download Linked File" of the context menu
    }

    ShellConfig config_;
    InvokeHandler invoke_;
    const AssetTable* assets_ = nullptr;
    std::thread::id main_thread_;
    std::string key_;
    std::atomic<std::uint64_t> generation_{1};

    // window thread
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    WebKitWebContext* context_ = nullptr;
    WebKitUserContentManager* content_ = nullptr;
    std::unique_ptr<WindowImpl> main_window_;
    std::unordered_map<std::uint64_t, PendingReply> pending_;
    std::uint64_t next_reply_ = 1;
    RunEventHandler on_run_event_;
    bool running_ = false;
    struct Press {
        guint button;
        double x_root, y_root;
        guint32 time;
    };
    std::optional<Press> press_;

    // window thread: items taken from the queue that wait for a delivery to finish
    std::deque<QueueItem> backlog_;
    int deliveries_in_flight_ = 0;

    // any thread, under mutex_
    std::mutex mutex_;
    std::deque<QueueItem> queue_;
    bool drain_scheduled_ = false;
    bool closed_ = false;

    // any thread, under flows_mutex_: the channels of the current page by callback id
    std::mutex flows_mutex_;
    std::unordered_map<std::uint32_t, std::weak_ptr<ChannelFlow>> flows_;
    // Callbacks the page has acknowledged on, even before any channel of theirs existed: their
    // channels are paced from the first byte.
    std::unordered_set<std::uint32_t> paced_;
};

class ResponderImpl final : public Responder {
public:
    ResponderImpl(std::weak_ptr<ShellCore> core, std::uint64_t reply_id, std::string command)
        : core_(std::move(core)), reply_id_(reply_id), command_(std::move(command)) {}
    // A promise that is never settled would hang the page's caller for good.
    ~ResponderImpl() override {
        if (!done_.load())
            finish(false, nlohmann::ordered_json("Command " + command_ + " ended without an answer"));
    }
    void resolve(nlohmann::ordered_json value) override { finish(true, std::move(value)); }
    void reject(nlohmann::ordered_json error) override { finish(false, std::move(error)); }

private:
    void finish(bool ok, nlohmann::ordered_json value) {
        if (done_.exchange(true)) return;
        auto core = core_.lock();
        if (!core) return;
        nlohmann::ordered_json envelope;
        envelope["ok"] = ok;
        envelope[ok ? "value" : "error"] = std::move(value);
        core->answer(reply_id_, dump(envelope));
    }

    std::weak_ptr<ShellCore> core_;
    std::uint64_t reply_id_;
    std::string command_;
    std::atomic<bool> done_{false};
};

class ChannelImpl final : public Channel {
public:
    ChannelImpl(std::weak_ptr<ShellCore> core, std::uint64_t generation, std::uint32_t callback,
                std::shared_ptr<ChannelFlow> flow)
        : core_(std::move(core)), generation_(generation), callback_(callback), flow_(std::move(flow)) {}

    std::uint64_t id() const override { return callback_; }
    void send(nlohmann::json message) override {
        std::lock_guard lock(mutex_);
        auto core = live();
        if (!core) return;
        nlohmann::ordered_json value;
        value["index"] = next_++;
        value["message"] = std::move(message);
        core->deliver(generation_, "[0," + std::to_string(callback_) + "," + dump(value) + "]");
    }
    void send_bytes(std::string bytes) override {
        std::lock_guard lock(mutex_);
        auto core = live();
        if (!core) return;
        flow_->sent(bytes.size());
        auto index = next_++;
        core->deliver(generation_, "[1," + std::to_string(callback_) + "," +
                                       std::to_string(index) + ",\"" +
                                       core::base64_encode(bytes) + "\"]");
    }
    void end() override {
        std::lock_guard lock(mutex_);
        auto core = live();
        if (!core) return;
        ended_ = true;
        core->deliver(generation_, "[0," + std::to_string(callback_) + ",{\"index\":" +
                                       std::to_string(next_) + ",\"end\":true}]");
    }

    bool is_open() const override {
        std::lock_guard lock(mutex_);
        return live() != nullptr;
    }
    void when_writable(std::size_t limit_bytes, std::function<void()> ready) override {
        flow_->when_writable(limit_bytes, std::move(ready));
    }

private:
    // Null once ended, once the shell is gone, once the page let the callback go, or once the
    // page that made the channel went away.
    std::shared_ptr<ShellCore> live() const {
        if (ended_ || flow_->released()) return nullptr;
        auto core = core_.lock();
        if (!core || core->generation() != generation_) return nullptr;
        return core;
    }

    std::weak_ptr<ShellCore> core_;
    std::uint64_t generation_;
    std::uint32_t callback_;
    std::shared_ptr<ChannelFlow> flow_;
    mutable std::mutex mutex_;
    std::uint64_t next_ = 0;
    bool ended_ = false;
};

ChannelPtr ShellCore::channel_from_reference(const nlohmann::json& ref) {
    if (!ref.is_string()) return nullptr;
    const auto& text = ref.get_ref<const std::string&>();
    if (!text.starts_with(CHANNEL_REFERENCE_PREFIX)) return nullptr;
    std::string_view digits = std::string_view(text).substr(CHANNEL_REFERENCE_PREFIX.size());
    if (digits.empty() || digits.size() > 10 || digits.front() == '0') return nullptr;
    std::uint64_t id = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    if (ec != std::errc() || end != digits.data() + digits.size() || id > 0xffffffffu)
        return nullptr;
    auto callback = static_cast<std::uint32_t>(id);
    return std::make_shared<ChannelImpl>(weak_from_this(), generation_.load(), callback,
                                         flow_for(callback));
}

std::shared_ptr<ChannelFlow> ShellCore::flow_for(std::uint32_t callback) {
    std::lock_guard lock(flows_mutex_);
    for (auto it = flows_.begin(); it != flows_.end();)
        it = it->second.expired() ? flows_.erase(it) : std::next(it);
    auto& slot = flows_[callback];
    auto flow = slot.lock();
    if (!flow || flow->released()) {
        flow = std::make_shared<ChannelFlow>();
        if (paced_.contains(callback)) flow->pace();
        slot = flow;
    }
    return flow;
}

void ShellCore::acknowledge(std::uint32_t callback, std::uint64_t bytes) {
    std::shared_ptr<ChannelFlow> flow;
    {
        std::lock_guard lock(flows_mutex_);
        paced_.insert(callback);
        auto it = flows_.find(callback);
        if (it != flows_.end()) flow = it->second.lock();
    }
    if (flow) flow->acknowledge(bytes);
}

void ShellCore::release(std::uint32_t callback) {
    std::shared_ptr<ChannelFlow> flow;
    {
        std::lock_guard lock(flows_mutex_);
        paced_.erase(callback);
        auto it = flows_.find(callback);
        if (it == flows_.end()) return;
        flow = it->second.lock();
        flows_.erase(it);
    }
    if (flow) flow->release();
}

void ShellCore::page_gone() {
    std::unordered_map<std::uint32_t, std::weak_ptr<ChannelFlow>> flows;
    {
        std::lock_guard lock(flows_mutex_);
        flows.swap(flows_);
        paced_.clear();
    }
    for (auto& [id, weak] : flows)
        if (auto flow = weak.lock()) flow->release();
}

void ShellCore::enqueue(QueueItem item) {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    queue_.push_back(std::move(item));
    if (drain_scheduled_) return;
    drain_scheduled_ = true;
    // The weak reference lets a drain scheduled just before the shell ended find nothing.
    auto* weak = new std::weak_ptr<ShellCore>(weak_from_this());
    g_idle_add_full(G_PRIORITY_DEFAULT, &ShellCore::drain_cb, weak,
                    [](gpointer p) { delete static_cast<std::weak_ptr<ShellCore>*>(p); });
}

gboolean ShellCore::drain_cb(gpointer data) {
    if (auto self = static_cast<std::weak_ptr<ShellCore>*>(data)->lock()) self->drain();
    return G_SOURCE_REMOVE;
}

// Everything queued since the last turn, in order: tasks run, and the deliveries between them
// go out as one script call, so a burst of output costs one evaluation, not one each. While
// MAX_DELIVERIES_IN_FLIGHT scripts are still running in the page, the rest waits (tasks behind
// a waiting delivery too, so nothing overtakes what was queued before it) until one finishes.
void ShellCore::drain() {
    {
        std::lock_guard lock(mutex_);
        for (auto& item : queue_) backlog_.push_back(std::move(item));
        queue_.clear();
        drain_scheduled_ = false;
    }
    pump();
}

void ShellCore::pump() {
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
            batch += batch.empty() ? "[" : ",";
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

void ShellCore::flush_batch(std::string& batch) {
    if (batch.empty()) return;
    if (view_) {
        std::string script = std::string(deliver_function_name()) + "(" + batch + "]);";
        ++deliveries_in_flight_;
        // The weak reference lets a script that finishes after the shell ended find nothing.
        webkit_web_view_evaluate_javascript(view_, script.data(),
                                            static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, &ShellCore::on_delivered,
                                            new std::weak_ptr<ShellCore>(weak_from_this()));
    }
    batch.clear();
}

void ShellCore::on_delivered(GObject* view, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::weak_ptr<ShellCore>> weak(static_cast<std::weak_ptr<ShellCore>*>(data));
    GError* error = nullptr;
    JSCValue* value =
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (value) g_object_unref(value);
    g_clear_error(&error);
    if (auto self = weak->lock()) self->delivered();
}

void ShellCore::delivered() {
    if (deliveries_in_flight_ > 0) --deliveries_in_flight_;
    pump();
}

std::uint64_t ShellCore::hold_reply(WebKitScriptMessageReply* reply, JSCValue* message) {
    std::uint64_t id = next_reply_++;
    pending_.emplace(id, PendingReply{webkit_script_message_reply_ref(reply),
                                      JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))});
    return id;
}

void ShellCore::finish_reply(std::uint64_t reply_id, const std::string& envelope) {
    auto it = pending_.find(reply_id);
    if (it == pending_.end()) return;
    PendingReply p = it->second;
    pending_.erase(it);
    JSCValue* value = jsc_value_new_string(p.context, envelope.c_str());
    webkit_script_message_reply_return_value(p.reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(p.reply);
    g_object_unref(p.context);
}

gboolean ShellCore::on_message(JSCValue* message, WebKitScriptMessageReply* reply) {
    // Only our own page, carrying this launch's key, may talk to the backend.
    const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
    if (!uri || !is_app_uri(uri) || !jsc_value_is_object(message) ||
        !same_text(js_property(message, "key"), key_)) {
        webkit_script_message_reply_return_error_message(reply, "refused");
        return TRUE;
    }
    std::string op = js_property(message, "op");
    std::uint64_t reply_id = hold_reply(reply, message);
    if (op == "invoke") {
        start_invocation(js_property(message, "cmd"), js_property(message, "args"), reply_id);
    } else if (op == "drag") {
        start_dragging();
        finish_reply(reply_id, R"({"ok":true,"value":null})");
    } else if (op == "ack" || op == "release") {
        auto callback = js_count(message, "channel");
        auto bytes = op == "ack" ? js_count(message, "bytes") : std::optional<std::uint64_t>(0);
        if (callback && *callback <= 0xffffffffu && bytes) {
            if (op == "ack") acknowledge(static_cast<std::uint32_t>(*callback), *bytes);
            else release(static_cast<std::uint32_t>(*callback));
            finish_reply(reply_id, R"({"ok":true,"value":null})");
        } else {
            finish_reply(reply_id, R"({"ok":false,"error":"refused"})");
        }
    } else if (op == "maximize") {
        if (main_window_) {
            if (main_window_->is_maximized()) main_window_->unmaximize();
            else main_window_->maximize();
        }
        finish_reply(reply_id, R"({"ok":true,"value":null})");
    } else {
        finish_reply(reply_id, R"({"ok":false,"error":"refused"})");
    }
    return TRUE;
}

void ShellCore::start_invocation(std::string command, std::string args, std::uint64_t reply_id) {
    auto responder = std::make_shared<ResponderImpl>(weak_from_this(), reply_id, command);
    Invocation invocation{command, std::move(args), std::string(MAIN_WINDOW_LABEL), responder};
    bool handled = false;
    try {
        handled = invoke_ && invoke_(std::move(invocation));
    } catch (const std::exception& e) {
        responder->reject(nlohmann::ordered_json(std::string("Command ") + command +
                                                 " failed: " + e.what()));
        return;
    }
    if (!handled) responder->reject(nlohmann::ordered_json(command_not_found_text(command)));
}

void ShellCore::start_dragging() {
    if (!press_ || !window_) return;
    gtk_window_begin_move_drag(GTK_WINDOW(window_), static_cast<gint>(press_->button),
                               static_cast<gint>(press_->x_root), static_cast<gint>(press_->y_root),
                               press_->time);
}

void ShellCore::serve(WebKitURISchemeRequest* request) {
    std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    std::optional<std::string> path;
    if (uri.starts_with(APP_ORIGIN)) {
        auto rest = uri.substr(APP_ORIGIN.size());
        if (rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#')
            path = asset_path_for_request(rest.empty() || rest.front() != '/'
                                              ? "/" + std::string(rest)
                                              : std::string(rest));
    }
    const AssetEntry* entry = path ? find_asset(*assets_, *path) : nullptr;
    std::optional<std::string> body;
    if (entry) {
        auto plain = decompress_asset(*entry);
        if (plain) body = std::move(*plain);
        else std::fprintf(stderr, "norvane: %s\n", plain.error().c_str());
    }

    GBytes* bytes = body ? g_bytes_new(body->data(), body->size())
                         : g_bytes_new_static("Not Found", 9);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    // The type goes into the headers as well: the page's fetch() sees only those.
    const std::string type(body ? content_type_for(*path) : "text/plain; charset=utf-8");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    if (body) {
        webkit_uri_scheme_response_set_status(response, 200, "OK");
        if (is_html_path(*path))
            soup_message_headers_append(headers, "Content-Security-Policy",
                                        content_security_policy(*assets_, *path).c_str());
    } else {
        webkit_uri_scheme_response_set_status(response, 404, "Not Found");
    }
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

gboolean ShellCore::decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        // A response the view cannot show would become a download into the user's files; files
        // leave the program only through the backend's own download commands.
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (webkit_response_policy_decision_is_mime_type_supported(response)) return FALSE;
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    std::string uri = request ? webkit_uri_request_get_uri(request) : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        (is_app_uri(uri) || uri == "about:blank" || uri == "about:srcdoc")) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    // Every other navigation and every new window is refused. A link the user followed to the
    // web or to mail opens in the system's handler instead; a script's own redirect does not.
    bool followed =
        webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
        webkit_navigation_action_is_user_gesture(action);
    if (is_external_uri(uri) && followed) open_external(uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

void ShellCore::open_external(const std::string& uri) {
    if (config_.open_external) {
        config_.open_external(uri);
        return;
    }
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
        std::fprintf(stderr, "norvane: could not open %s: %s\n", uri.c_str(),
                     error ? error->message : "unknown error");
        g_clear_error(&error);
    }
}

void ShellCore::on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
    static_cast<ShellCore*>(self)->serve(request);
}
gboolean ShellCore::on_script_message(WebKitUserContentManager*, JSCValue* message,
                                      WebKitScriptMessageReply* reply, gpointer self) {
    return static_cast<ShellCore*>(self)->on_message(message, reply);
}
gboolean ShellCore::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self) {
    return static_cast<ShellCore*>(self)->decide_policy(decision, type);
}
GtkWidget* ShellCore::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;  // no popups
}
void ShellCore::on_view_close(WebKitWebView*, gpointer self) {
    static_cast<ShellCore*>(self)->destroy_window();
}
void ShellCore::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    // A new document: callbacks of the old one are gone, so its channels fall silent.
    if (event != WEBKIT_LOAD_COMMITTED) return;
    auto* core = static_cast<ShellCore*>(self);
    core->generation_.fetch_add(1);
    core->page_gone();
}
void ShellCore::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                          gpointer self) {
    std::fprintf(stderr, "norvane: the web process ended (%s)\n",
                 reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "terminated");
    // Its page and callbacks are gone; scripts it was running never finish.
    auto* core = static_cast<ShellCore*>(self);
    core->generation_.fetch_add(1);
    core->deliveries_in_flight_ = 0;
    core->page_gone();
}
gboolean ShellCore::on_button_press(GtkWidget*, GdkEventButton* event, gpointer self) {
    if (event->type == GDK_BUTTON_PRESS)
        static_cast<ShellCore*>(self)->press_ =
            Press{event->button, event->x_root, event->y_root, event->time};
    return FALSE;
}
gboolean ShellCore::on_button_release(GtkWidget*, GdkEventButton*, gpointer self) {
    // A drag asked for after the button went up would leave the window manager waiting for a
    // release that never comes.
    static_cast<ShellCore*>(self)->press_.reset();
    return FALSE;
}
gboolean ShellCore::on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer self) {
    auto* core = static_cast<ShellCore*>(self);
    if (core->main_window_) {
        int w = 0, h = 0;
        gtk_window_get_size(GTK_WINDOW(widget), &w, &h);
        core->main_window_->on_configure(w, h);
    }
    return FALSE;
}
gboolean ShellCore::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
    auto* core = static_cast<ShellCore*>(self);
    if (core->main_window_ && (event->changed_mask & GDK_WINDOW_STATE_MAXIMIZED))
        core->main_window_->on_state(event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED);
    return FALSE;
}
void ShellCore::on_destroy(GtkWidget*, gpointer self) {
    auto* core = static_cast<ShellCore*>(self);
    core->main_window_.reset();
    core->window_ = nullptr;
    core->view_ = nullptr;
    if (!core->running_) return;
    core->fire(RunEvent::main_window_destroyed);
    gtk_main_quit();
}
void ShellCore::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                      gpointer self) {
    auto* core = static_cast<ShellCore*>(self);
    unsigned major = 0, minor = 0, micro = 0;
    std::sscanf(core->config_.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, core->config_.automation_name.c_str());
    webkit_application_info_set_version(info, static_cast<guint64>(major),
                                        static_cast<guint64>(minor), static_cast<guint64>(micro));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), self);
}
WebKitWebView* ShellCore::on_create_web_view(WebKitAutomationSession*, gpointer self) {
    return static_cast<ShellCore*>(self)->view_;
}

// The page is one flat document that never navigates: drawn on the CPU it looks the same, while
// GPU compositing (through a software GL where there is no GPU) kept about 200 MiB of layer
// buffers in the web process. No back/forward cache, no memory cache beyond what the document
// holds, and none of the media engines the page never uses.
void keep_web_process_lean(WebKitWebContext* context, WebKitSettings* settings) {
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    g_object_set(settings, "hardware-acceleration-policy", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER,
                 "enable-page-cache", FALSE, "enable-webgl", FALSE, "enable-media", FALSE,
                 "enable-webaudio", FALSE, "enable-mediasource", FALSE, "enable-media-stream", FALSE,
                 "enable-encrypted-media", FALSE, nullptr);
}

std::string storage_dir(const std::filesystem::path& configured, const char* base,
                        const std::string& identifier) {
    if (!configured.empty()) return configured.string();
    return (std::filesystem::path(base) / identifier / "webview").string();
}

bool ShellCore::build(std::string& error) {
    assets_ = config_.assets ? config_.assets : &ui_asset_table();
    auto key = core::random_hex(32);
    if (!key) {
        error = key.error();
        return false;
    }
    key_ = *key;

    std::string data_dir =
        storage_dir(config_.website_data_dir, g_get_user_data_dir(), config_.identifier);
    std::string cache_dir =
        storage_dir(config_.website_cache_dir, g_get_user_cache_dir(), config_.identifier);
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(),
        nullptr);
    context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);

    webkit_web_context_register_uri_scheme(context_, SCHEME, &ShellCore::on_scheme_request, this,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, SCHEME);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, SCHEME);
    g_signal_connect(context_, "download-started", G_CALLBACK(on_download_started), nullptr);
    if (config_.automation) {
        webkit_web_context_set_automation_allowed(context_, TRUE);
        g_signal_connect(context_, "automation-started", G_CALLBACK(on_automation_started), this);
    }

    content_ = webkit_user_content_manager_new();
    std::string shim = shim_script(key_);
    const gchar* allow[] = {"nrv://app/*", nullptr};
    WebKitUserScript* script =
        webkit_user_script_new(shim.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content_, script);
    webkit_user_script_unref(script);
    if (config_.automation) {
        const std::string ticker(automation_paint_script());
        WebKitUserScript* paint =
            webkit_user_script_new(ticker.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, allow, nullptr);
        webkit_user_content_manager_add_script(content_, paint);
        webkit_user_script_unref(paint);
    }
    g_signal_connect(content_, "script-message-with-reply-received::nrv",
                     G_CALLBACK(on_script_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content_,
                                                                            MESSAGE_HANDLER, nullptr);

    WebKitSettings* settings = webkit_settings_new_with_settings(
        "enable-developer-extras", config_.developer_tools ? TRUE : FALSE,
        "javascript-can-open-windows-automatically", FALSE, nullptr);
    keep_web_process_lean(context_, settings);
    view_ = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content_,
        "settings", settings, "is-controlled-by-automation", config_.automation ? TRUE : FALSE,
        nullptr));
    g_object_unref(settings);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
    g_signal_connect(view_, "close", G_CALLBACK(on_view_close), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
    g_signal_connect(view_, "button-press-event", G_CALLBACK(on_button_press), this);
    g_signal_connect(view_, "button-release-event", G_CALLBACK(on_button_release), this);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* win = GTK_WINDOW(window_);
    gtk_window_set_title(win, config_.title.c_str());
    gtk_window_set_resizable(win, TRUE);
    set_client_side_frame_without_title_bar(win);
    gtk_window_set_default_size(win, config_.width, config_.height);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    main_window_ = std::make_unique<WindowImpl>(win, GTK_WIDGET(view_));
    main_window_->set_min_size(config_.min_width, config_.min_height);
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
    g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
    return true;
}

void ShellCore::load_start_page() {
    std::string uri = std::string(APP_ORIGIN) + config_.start_path;
    webkit_web_view_load_uri(view_, uri.c_str());
}

void ShellCore::shut_down() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        queue_.clear();
    }
    backlog_.clear();
    page_gone();
    for (auto& [id, p] : pending_) {
        webkit_script_message_reply_unref(p.reply);
        g_object_unref(p.context);
    }
    pending_.clear();
    if (window_) gtk_widget_destroy(window_);
    if (content_) g_object_unref(content_);
    if (context_) g_object_unref(context_);
    content_ = nullptr;
    context_ = nullptr;
}

}  // namespace

int run(const ShellConfig& config, InvokeHandler invoke, ReadyHandler on_ready,
        RunEventHandler on_run_event) {
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "norvane: cannot open the display\n");
        return 1;
    }
    auto core = std::make_shared<ShellCore>(config, std::move(invoke));
    std::string error;
    if (!core->build(error)) {
        std::fprintf(stderr, "norvane: %s\n", error.c_str());
        core->shut_down();
        return 1;
    }
    if (on_ready) {
        auto ready = on_ready(*core);
        if (!ready) {
            core->shut_down();
            return 1;
        }
    }
    core->set_run_event_handler(std::move(on_run_event));
    core->set_running(true);
    core->show();
    core->load_start_page();
    gtk_main();
    core->set_running(false);
    core->fire(RunEvent::loop_exit);
    core->shut_down();
    return 0;
}

}  // namespace nrv::shell
