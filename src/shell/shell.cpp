// The shell itself: builds the web context, the view and the window "main" from their parts,
// follows the page's life (a new document, the web process ending, the window going away) and
// runs the loop.
#include "shell/shell.hpp"

#include <cstdio>
#include <memory>

#include <nlohmann/json.hpp>

#include "core/encoding.hpp"
#include "shell/automation.hpp"
#include "shell/bridge.hpp"
#include "shell/caret_blink.hpp"
#include "shell/channels.hpp"
#include "shell/file_drop.hpp"
#include "shell/gobject.hpp"
#include "shell/navigation.hpp"
#include "shell/outbox.hpp"
#include "shell/scheme.hpp"
#include "shell/window.hpp"

namespace nrv::shell {

namespace {

// The page is one flat document that never navigates: drawn on the CPU it looks the same, while
// GPU compositing (through a software GL where there is no GPU) kept about 200 MiB of layer
// buffers in the web process. No back/forward cache, no memory cache beyond what the document
// holds, and none of the media engines the page never uses.
void keep_web_process_lean(WebKitWebContext* context, WebKitSettings* settings) {
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    g_object_set(settings, "hardware-acceleration-policy",
                 WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, "enable-page-cache", FALSE,
                 "enable-webgl", FALSE, "enable-media", FALSE, "enable-webaudio", FALSE,
                 "enable-mediasource", FALSE, "enable-media-stream", FALSE,
                 "enable-encrypted-media", FALSE, nullptr);
}

// lib/norvane beside the program's folder (bin/norvane, tests/nrv_shell_probe).
std::string page_extension_dir(const std::filesystem::path& configured) {
    // A configured directory wins. Otherwise the running binary's own path loses its last two
    // parts: /opt/n/bin/norvane leads to /opt/n/lib/norvane.
    if (!configured.empty()) return configured.string();
    TextRef self(g_file_read_link("/proc/self/exe", nullptr));
    // If the link cannot be read the result is empty, and build() passes that on as the extensions
    // directory.
    if (!self) return {};
    return (std::filesystem::path(self.get()).parent_path().parent_path() / "lib" / "norvane")
        .string();
}

std::string storage_dir(const std::filesystem::path& configured, const char* base,
                        const std::string& identifier) {
    if (!configured.empty()) return configured.string();
    return (std::filesystem::path(base) / identifier / "webview").string();
}

// Joins the parts around one page: the program's handlers reach it as Host, the bridge as
// BridgeWindow. build() makes the web objects, signals then drive the changes of state, and
// shut_down() takes it all apart. The signal handlers hold its plain address, so it must not move
// or die before the window does.
class ShellCore final : public Host, private BridgeWindow {
public:
    ShellCore(const ShellConfig& config, InvokeHandler invoke)
        : config_(config),
          channels_(outbox_),
          bridge_(std::move(invoke), channels_, outbox_, *this),
          navigation_(config_.open_external),
          automation_(config_.automation_name, config_.version, [this] { return view_; }) {}

    // --- Host
    Window* window(std::string_view label) override {
        // Null for another label, and for the main one too once the window is destroyed, so
        // callers have to check.
        return label == MAIN_WINDOW_LABEL ? main_window_.get() : nullptr;
    }
    void emit(std::string event, nlohmann::json payload) override {
        // The event is tied to the page generation current at this call, not to the one current
        // when it is delivered.
        outbox_->deliver(outbox_->generation(), event_item(std::move(event), payload));
    }
    void run_on_window_thread(std::function<void()> fn) override { outbox_->post(std::move(fn)); }
    ChannelPtr channel_from_reference(const nlohmann::json& ref) override {
        return channels_.from_reference(ref);
    }

    // --- window thread
    bool build(std::string& error);
    void load_start_page();
    void show() { gtk_widget_show_all(window_); }
    void set_running(bool on) { running_ = on; }
    // After the loop: nothing reaches the page any more and every held reply is let go.
    void shut_down();
    void set_run_event_handler(RunEventHandler h) { on_run_event_ = std::move(h); }
    void fire(RunEvent event) {
        if (on_run_event_) on_run_event_(event);
    }

private:
    // --- BridgeWindow
    WebKitWebView* view() override { return view_; }
    void start_dragging() override {
        if (main_window_) main_window_->start_dragging();
    }
    void toggle_maximize() override {
        if (main_window_) main_window_->toggle_maximize();
    }

    // Destroying the window runs on_destroy(), which clears the pointer, so a second call does
    // nothing.
    void destroy_window() {
        if (window_) gtk_widget_destroy(window_);
    }

    static void on_view_close(WebKitWebView*, gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason,
                                          gpointer);
    static void on_destroy(GtkWidget*, gpointer self);

    // Members are initialized in the order declared here. The channels take the outbox, the bridge
    // takes both, and navigation and automation read the configuration, so moving one above what
    // it uses would hand it an object not yet constructed.
    ShellConfig config_;
    std::shared_ptr<Outbox> outbox_ = std::make_shared<Outbox>();
    Channels channels_;
    Bridge bridge_;
    NavigationPolicy navigation_;
    Automation automation_;

    // window thread
    ObjectRef<WebKitWebContext> context_;
    ObjectRef<WebKitUserContentManager> content_;
    GtkWidget* window_ = nullptr;  // GTK's own until it is destroyed
    // Cleared together with the window. The automation callback reads it at the time of the call
    // and so gets null afterwards rather than a stale pointer.
    WebKitWebView* view_ = nullptr;
    std::unique_ptr<MainWindow> main_window_;
    std::unique_ptr<FileDrops> file_drops_;
    std::unique_ptr<CaretBlink> caret_blink_;
    RunEventHandler on_run_event_;
    // True from just before the window is shown until the loop has returned. Only in that span
    // does losing the window fire an event and quit the loop.
    bool running_ = false;
};

void ShellCore::on_view_close(WebKitWebView*, gpointer self) {
    static_cast<ShellCore*>(self)->destroy_window();
}

void ShellCore::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    // A new document: callbacks of the old one are gone, so its channels fall silent.
    if (event != WEBKIT_LOAD_COMMITTED) return;
    // The old page is let go before the new one begins. When the web process ends only the letting
    // go happens; the beginning waits for the next document to commit here.
    auto* core = static_cast<ShellCore*>(self);
    core->outbox_->next_page();
    core->channels_.page_gone();
    core->bridge_.page_gone();
    core->bridge_.page_begun();
}

void ShellCore::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                          gpointer self) {
    std::fprintf(stderr, "norvane: the web process ended (%s)\n",
                 reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "terminated");
    // Its page and callbacks are gone; scripts it was running never finish.
    auto* core = static_cast<ShellCore*>(self);
    core->outbox_->page_process_ended();
    core->channels_.page_gone();
    core->bridge_.page_gone();
}

void ShellCore::on_destroy(GtkWidget*, gpointer self) {
    auto* core = static_cast<ShellCore*>(self);
    // The helpers attached to the view go first, then the window object, then the borrowed
    // pointers. Detaching the outbox last leaves it no view that is gone.
    core->file_drops_.reset();
    core->caret_blink_.reset();
    core->main_window_.reset();
    core->window_ = nullptr;
    core->view_ = nullptr;
    core->outbox_->attach(nullptr);
    // Outside the loop, as after a failed start or during shut_down(), there is nothing to quit
    // and nobody is told.
    if (!core->running_) return;
    core->fire(RunEvent::main_window_destroyed);
    gtk_main_quit();
}

// Creates everything up to a hidden window, without loading a page. The context needs its data
// directories, extension folder and scheme first, the view needs the context and the content
// manager, and the window needs the view.
bool ShellCore::build(std::string& error) {
    const AssetTable& assets = config_.assets ? *config_.assets : ui_asset_table();
    // Drawn before any web object exists, so a failure here leaves the pointers null and
    // shut_down() has little to undo.
    auto key = core::random_hex(32);
    if (!key) {
        error = key.error();
        return false;
    }

    std::string data_dir =
        storage_dir(config_.website_data_dir, g_get_user_data_dir(), config_.identifier);
    std::string cache_dir =
        storage_dir(config_.website_cache_dir, g_get_user_cache_dir(), config_.identifier);
    ObjectRef<WebKitWebsiteDataManager> data(
        webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                        "base-cache-directory", cache_dir.c_str(), nullptr));
    context_.reset(webkit_web_context_new_with_website_data_manager(data.get()));
    std::string extensions = page_extension_dir(config_.page_extension_dir);
    webkit_web_context_set_web_extensions_directory(context_.get(), extensions.c_str());
    register_asset_scheme(context_.get(), assets);

    content_.reset(webkit_user_content_manager_new());
    bridge_.install(content_.get(), std::move(*key));
    if (config_.automation) automation_.install(context_.get(), content_.get());

    ObjectRef<WebKitSettings> settings(webkit_settings_new_with_settings(
        "enable-developer-extras", config_.developer_tools ? TRUE : FALSE,
        "javascript-can-open-windows-automatically", FALSE, nullptr));
    keep_web_process_lean(context_.get(), settings.get());
    // The context, the content manager and the automation flag can be given only at construction,
    // hence one call with all the properties instead of setters afterwards.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(),
                                         "user-content-manager", content_.get(), "settings",
                                         settings.get(), "is-controlled-by-automation",
                                         config_.automation ? TRUE : FALSE, nullptr));
    navigation_.install(context_.get(), view_);
    bridge_.watch(view_);
    g_signal_connect(view_, "close", G_CALLBACK(on_view_close), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
    outbox_->attach(view_);

    main_window_ = std::make_unique<MainWindow>(config_, GTK_WIDGET(view_));
    window_ = main_window_->widget();
    // Drops go out through emit(), the same path as the program's own events, so they too carry
    // the current page generation.
    file_drops_ =
        std::make_unique<FileDrops>(view_, [this](std::string event, nlohmann::json payload) {
            emit(std::move(event), std::move(payload));
        });
    caret_blink_ = std::make_unique<CaretBlink>(view_);
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
    return true;
}

void ShellCore::load_start_page() {
    // The start path follows the origin with no separator added. Unless it is empty or begins with
    // '/', '?' or '#', the scheme handler answers 404.
    std::string uri = std::string(APP_ORIGIN) + config_.start_path;
    webkit_web_view_load_uri(view_, uri.c_str());
}

// Also runs after a build() that stopped early, hence the check on the window. The outbox closes
// first, and the content manager and context are released only after the window, and the view with
// it, has been destroyed.
void ShellCore::shut_down() {
    outbox_->close();
    channels_.page_gone();
    bridge_.shut_down();
    if (window_) gtk_widget_destroy(window_);
    content_.reset();
    context_.reset();
}

}  // namespace

// Registers these GIO types on the calling thread right away, so that a later first use on another
// thread finds them registered instead of starting the registration there.
void settle_shared_types() {
    for (GType type : {G_TYPE_INET_ADDRESS, G_TYPE_INET_SOCKET_ADDRESS, G_TYPE_PROXY_ADDRESS,
                       G_TYPE_UNIX_SOCKET_ADDRESS, G_TYPE_NETWORK_ADDRESS, G_TYPE_SOCKET,
                       G_TYPE_SOCKET_CLIENT, G_TYPE_SOCKET_CONNECTION, G_TYPE_TCP_CONNECTION,
                       G_TYPE_UNIX_CONNECTION, G_TYPE_CREDENTIALS, G_TYPE_CANCELLABLE, G_TYPE_TASK,
                       G_TYPE_DBUS_CONNECTION, G_TYPE_DBUS_MESSAGE, G_TYPE_DBUS_PROXY})
        g_type_ensure(type);
}

// Returns 1 when the display, build() or the ready handler fails, and 0 once the loop has ended.
// The ready handler runs with the window built but still hidden and no page loaded, so what it
// sets up is in place before the page's first request.
int run(const ShellConfig& config, InvokeHandler invoke, ReadyHandler on_ready,
        RunEventHandler on_run_event) {
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "norvane: cannot open the display\n");
        return 1;
    }
    auto core = std::make_unique<ShellCore>(config, std::move(invoke));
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
    // Set before the window is shown, so that a close from then on quits the loop.
    core->set_running(true);
    core->show();
    core->load_start_page();
    gtk_main();
    // Cleared before shut_down(): if the loop ended with the window still open, destroying it
    // there must not fire main_window_destroyed after loop_exit or quit a loop that is no longer
    // running.
    core->set_running(false);
    core->fire(RunEvent::loop_exit);
    core->shut_down();
    return 0;
}

}  // namespace nrv::shell
