// A small program around the real shell for the WebDriver tests: the test page's own asset
// table and an invoke handler with a few test-only commands.
//   nrv_shell_probe [--automation] [--log FILE]
// The log receives one line per run event and per external open.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "core/encoding.hpp"
#include "core/error.hpp"
#include "shell/shell.hpp"

namespace nrv::shell {
const AssetTable& probe_asset_table();
}

using namespace nrv;
using nlohmann::json;

namespace {

shell::Host* host = nullptr;
std::mutex log_mutex;
std::string log_path;

void log_line(const std::string& line) {
    if (log_path.empty()) return;
    std::lock_guard lock(log_mutex);
    std::ofstream(log_path, std::ios::app) << line << "\n";
}

json window_report() {
    shell::Window* w = host->window("main");
    if (!w) return nullptr;
    auto [pw, ph] = w->inner_size_physical();
    return {{"width", pw},
            {"height", ph},
            {"scale", w->scale_factor()},
            {"maximized", w->is_maximized()}};
}

bool handle(shell::Invocation&& inv) {
    json args = json::parse(inv.args, nullptr, false);
    auto responder = inv.responder;
    const std::string& cmd = inv.command;
    if (cmd == "probe_echo") {
        // An argument that came as bytes is echoed as the Base64 text a command reads, and
        // named, so the page sees that it did not come inside the text.
        if (inv.bytes && args.is_object()) {
            args[inv.bytes->key] = core::base64_encode(inv.bytes->bytes);
            args["cameBeside"] = inv.bytes->key;
        }
        responder->resolve(args);
    } else if (cmd == "probe_fail") {
        responder->reject(
            core::api_error_to_json(core::make_api_error("not_found", "Nothing here")));
    } else if (cmd == "probe_echo_text") {
        // The text given is the answer's JSON text, as a command writes a large answer, with
        // the offsets of the pieces it may be read in; from another thread when `later` is given.
        std::string text = args.value("text", std::string());
        std::vector<std::size_t> pieces = args.value("pieces", std::vector<std::size_t>());
        if (args.value("later", false))
            std::thread([responder, text, pieces] {
                responder->resolve_text(text, pieces);
            }).detach();
        else
            responder->resolve_text(std::move(text), std::move(pieces));
    } else if (cmd == "probe_later") {
        // Answers from another thread after the handler has returned, as a task command does.
        std::thread([responder, args] { responder->resolve(json{{"later", args}}); }).detach();
    } else if (cmd == "probe_drop") {
        // The responder goes away unanswered.
    } else if (cmd == "probe_stream") {
        auto channel = host->channel_from_reference(args.value("channel", json()));
        if (!channel) {
            responder->reject("no channel");
            return true;
        }
        int count = args.value("count", 0);
        std::string bytes = args.value("bytes", std::string());
        responder->resolve(json{{"channel", channel->id()}});
        std::thread([channel, count, bytes] {
            for (int i = 0; i < count; ++i) channel->send(json{{"n", i}});
            if (!bytes.empty()) channel->send_bytes(bytes);
            channel->end();
            channel->send(json{{"n", "after end"}});
        }).detach();
    } else if (cmd == "probe_paced") {
        // A producer that paces itself on the page's acknowledgements: before each chunk it
        // waits until fewer than `limit` bytes are unacknowledged. When it is done (or the
        // channel let it go) it says how many chunks went out, as the event probe-paced; each
        // time it has to wait it says how many went out so far, as the event probe-paced-held.
        auto channel = host->channel_from_reference(args.value("channel", json()));
        if (!channel) {
            responder->reject("no channel");
            return true;
        }
        int chunks = args.value("chunks", 0);
        std::size_t size = args.value("size", 0);
        std::size_t limit = args.value("limit", 0);
        responder->resolve(nullptr);
        std::thread([channel, chunks, size, limit] {
            int sent = 0;
            for (; sent < chunks; ++sent) {
                std::promise<void> room;
                auto ready = room.get_future();
                channel->when_writable(limit, [&room] { room.set_value(); });
                if (ready.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
                    host->emit("probe-paced-held",
                               json{{"channel", channel->id()}, {"sent", sent}});
                ready.wait();
                if (!channel->is_open()) break;
                channel->send_bytes(std::string(size, 'x'));
            }
            host->emit("probe-paced", json{{"sent", sent}, {"open", channel->is_open()}});
        }).detach();
    } else if (cmd == "probe_emit") {
        std::string event = args.value("event", std::string());
        json payload = args.value("payload", json());
        // Emitted from another thread before the answer, so the page sees the event first.
        std::thread([event, payload, responder] {
            host->emit(event, payload);
            responder->resolve(nullptr);
        }).detach();
    } else if (cmd == "probe_window") {
        responder->resolve(window_report());
    } else if (cmd == "probe_window_op") {
        shell::Window* w = host->window("main");
        std::string op = args.value("op", std::string());
        if (op == "resize") {
            // In either order: the window commands lower the minimum before shrinking and
            // raise it again after growing.
            bool size_first = args.value("sizeFirst", false);
            if (size_first) w->set_size(args.value("width", 1.0), args.value("height", 1.0));
            w->set_min_size(args.value("minWidth", 1.0), args.value("minHeight", 1.0));
            if (!size_first) w->set_size(args.value("width", 1.0), args.value("height", 1.0));
            w->center();
        } else if (op == "above") {
            w->set_always_on_top(args.value("on", false));
        } else if (op == "close") {
            w->close();
            responder->resolve("closing");
            return true;
        } else if (op == "toggle_maximize") {
            bool was = w->is_maximized();
            was ? w->unmaximize() : w->maximize();
            responder->resolve(!was);
            return true;
        }
        responder->resolve(window_report());
    } else if (cmd == "probe_on_window_thread") {
        std::thread([responder] {
            host->run_on_window_thread([responder] { responder->resolve(window_report()); });
        }).detach();
    } else {
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    shell::ShellConfig config;
    config.title = "Norvane";
    config.assets = &shell::probe_asset_table();
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--automation") == 0)
            config.automation = true;
        else if (std::strcmp(argv[i], "--log") == 0 && i + 1 < argc)
            log_path = argv[++i];
    config.open_external = [](const std::string& uri) {
        log_line("external " + uri);
        host->emit("probe-external", json{{"uri", uri}});
    };
    return shell::run(
        config, handle,
        [](shell::Host& h) -> std::expected<void, std::string> {
            host = &h;
            return {};
        },
        [](shell::RunEvent e) {
            log_line(e == shell::RunEvent::main_window_destroyed ? "run-event main_window_destroyed"
                                                                 : "run-event loop_exit");
        });
}
