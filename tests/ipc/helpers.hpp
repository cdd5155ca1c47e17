#pragma once
// Stand-ins for the window shell's side of an invocation, so the dispatcher and the command
// bodies run without a display: a responder that records its one answer, a window that keeps
// its geometry and flags, and a host that knows the window "main" and channel references.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/host.hpp"

namespace nrv::testing {

class FakeResponder : public shell::Responder {
public:
    struct Reply {
        bool ok;
        nlohmann::ordered_json value;
    };

    void resolve(nlohmann::ordered_json value) override { set({true, std::move(value)}); }
    void resolve_text(std::string json_text, std::vector<std::size_t>) override {
        set({true, nlohmann::ordered_json::parse(json_text)});
    }
    void reject(nlohmann::ordered_json error) override { set({false, std::move(error)}); }

    std::optional<Reply> peek() {
        std::lock_guard l(mu_);
        return reply_;
    }
    // Waits until the answer is there (a task answers from the runtime's threads).
    Reply wait() {
        std::unique_lock l(mu_);
        cv_.wait(l, [&] { return reply_.has_value(); });
        return *reply_;
    }
    int answers() {
        std::lock_guard l(mu_);
        return count_;
    }

private:
    void set(Reply r) {
        std::lock_guard l(mu_);
        ++count_;
        if (!reply_) reply_ = std::move(r);
        cv_.notify_all();
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::optional<Reply> reply_;
    int count_ = 0;
};

class FakeWindow : public shell::Window {
public:
    double width = 1100, height = 780;  // logical
    double min_width = 720, min_height = 480;
    double scale = 1;
    bool on_top = false, maximized = false, minimized = false, closed = false;
    int centred = 0;

    std::pair<std::uint32_t, std::uint32_t> inner_size_physical() override {
        return {static_cast<std::uint32_t>(width * scale),
                static_cast<std::uint32_t>(height * scale)};
    }
    double scale_factor() override { return scale; }
    // Like a real window, the size never goes below the minimum.
    void set_size(double w, double h) override {
        width = std::max(w, min_width);
        height = std::max(h, min_height);
    }
    void set_min_size(double w, double h) override {
        min_width = w;
        min_height = h;
        width = std::max(width, w);
        height = std::max(height, h);
    }
    void set_always_on_top(bool on) override { on_top = on; }
    void center() override { ++centred; }
    void minimize() override { minimized = true; }
    void maximize() override { maximized = true; }
    void unmaximize() override { maximized = false; }
    bool is_maximized() override { return maximized; }
    void close() override { closed = true; }
};

class FakeChannel : public shell::Channel {
public:
    explicit FakeChannel(std::uint64_t id) : id_(id) {}
    std::uint64_t id() const override { return id_; }
    void send(nlohmann::ordered_json) override {}
    void send_bytes(std::string) override {}
    void end() override {}

private:
    std::uint64_t id_;
};

class FakeHost : public shell::Host {
public:
    FakeWindow main;
    bool has_main = true;

    shell::Window* window(std::string_view label) override {
        return has_main && label == "main" ? &main : nullptr;
    }
    void emit(std::string, nlohmann::json) override {}
    void run_on_window_thread(std::function<void()> fn) override { fn(); }
    shell::ChannelPtr channel_from_reference(const nlohmann::json& ref) override {
        static constexpr std::string_view PREFIX = "__NRV_CHANNEL__:";
        if (!ref.is_string()) return nullptr;
        const auto& s = ref.get_ref<const std::string&>();
        if (s.rfind(PREFIX, 0) != 0) return nullptr;
        return std::make_shared<FakeChannel>(std::stoull(s.substr(PREFIX.size())));
    }
};

}  // namespace nrv::testing
