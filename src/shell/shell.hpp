#pragma once
// The window shell's entry: one GTK window "main" holding one WebKit view on nrv://app/, with
// the page's IPC door, callback channels, window events and the run events of the loop.
//
// Call run() once, from the main thread; it returns when the event loop has ended. The page
// reaches the backend only through the frozen window.__NRV_SHELL__ (see document_start.cpp):
//   invoke(cmd, args) -> Promise      settles with the raw JSON answer: resolves with the
//                                      result, rejects with the error value (an ApiError
//                                      object, or a plain string for the shell's refusals)
//   registerCallback(fn) -> id        a numeric callback id
//   unregisterCallback(id)            channels of that callback stop delivering
//   acknowledge(id, bytes)            bytes of that callback's byte channel the page has
//                                     consumed (see Channel::when_writable)
//   listen(event, callbackId) -> Promise<eventId>   the callback gets {event, id, payload}
//   unlisten(event, eventId) -> Promise
//   startDragging() -> Promise        moves the window with the pressed mouse button
//   toggleMaximize() -> Promise
// A channel argument is written in the invocation's arguments as the JSON string
// CHANNEL_REFERENCE_PREFIX + the callback id, e.g. "__NRV_CHANNEL__:123"; its callback gets
// {index, message} for each message (an ArrayBuffer for bytes) and {index, end: true} last.
// Mouse presses (left button) on an element inside [data-quorl-drag-region] that is not a
// button, link or form control start dragging; a double press toggles maximize.
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "shell/assets.hpp"
#include "shell/host.hpp"

namespace nrv::shell {

inline constexpr std::string_view CHANNEL_REFERENCE_PREFIX = "__NRV_CHANNEL__:";
inline constexpr std::string_view MAIN_WINDOW_LABEL = "main";
inline constexpr std::string_view APP_ORIGIN = "nrv://app";

struct ShellConfig {
    std::string title = "Norvane";
    int width = 1100;  // inner size, logical pixels
    int height = 780;
    int min_width = 720;
    int min_height = 480;
    std::string start_path = "/index.html";  // below nrv://app
    const AssetTable* assets = nullptr;      // null: ui_asset_table(), the interface in ui/

    // WebDriver may drive the window (the automation session answered with this window).
    bool automation = false;
    std::string automation_name = "norvane";  // what the browserName capability must equal
    std::string version = NRV_VERSION;

#ifdef NDEBUG
    bool developer_tools = false;
#else
    bool developer_tools = true;
#endif

    // The webview's own storage (local storage, caches). Empty: $XDG_DATA_HOME/<identifier>/
    // webview and $XDG_CACHE_HOME/<identifier>/webview.
    std::string identifier = "org.norvane.Norvane";
    std::filesystem::path website_data_dir;
    std::filesystem::path website_cache_dir;

    // The folder of the web process's module for our page (lib/norvane/libnrv_page.so). Empty:
    // lib/norvane beside the folder of the running program.
    std::filesystem::path page_extension_dir;

    // Opens an http, https or mailto link the page followed; empty: the system's default handler.
    std::function<void(const std::string& uri)> open_external;
};

enum class RunEvent {
    main_window_destroyed,  // the window "main" was destroyed
    loop_exit,              // the event loop has ended (always after main_window_destroyed)
};

// Runs before the page is loaded, with the window created but not yet shown. An error ends
// run() with exit code 1 before the loop starts; the text is the caller's to report.
using ReadyHandler = std::function<std::expected<void, std::string>(Host&)>;
using RunEventHandler = std::function<void(RunEvent)>;

// Returns the process exit code (0 after a normal close; 1 when the display cannot be opened
// or on_ready failed).
int run(const ShellConfig& config, InvokeHandler invoke, ReadyHandler on_ready,
        RunEventHandler on_run_event);

// Registers the GIO types that both the web engine's class set-up (on the main thread) and the
// first D-Bus connection (the Secret Service, opened on a worker thread) register on first use.
// The type system deadlocks when a class is being set up on one thread while another registers
// a type that class needs, so call this before any other thread starts.
void settle_shared_types();

// "Command <name> not found".
std::string command_not_found_text(std::string_view command);

}  // namespace nrv::shell
