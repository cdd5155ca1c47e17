#include "app/window_commands.hpp"

#include <exception>

#include "platform/autostart.hpp"

namespace nrv::app {

namespace {

core::ApiError unavailable() {
    return core::make_internal_error("Main window is unavailable");
}

nlohmann::ordered_json flags_json(bool mini, bool pinned) {
    nlohmann::ordered_json out;
    out["mini"] = mini;
    out["pinned"] = pinned;
    return out;
}

// The shell's window operations do not fail on their own; one that throws becomes the
// command's internal error with its text.
template <class F>
std::expected<void, core::ApiError> window_op(F&& f) {
    try {
        f();
        return {};
    } catch (const std::exception& e) {
        return std::unexpected(core::make_internal_error(e.what()));
    }
}

}  // namespace

WindowAnswer window_state(const AppState& state) {
    return flags_json(state.mini, state.pinned);
}

namespace {

// Puts the window into mini mode or back, remembering the normal size on the way in.
std::expected<void, core::ApiError> apply_mini(shell::Window* window, AppState& state, bool mini,
                                               bool pinned) {
    return window_op([&] {
        double scale = window->scale_factor();
        if (scale <= 0) scale = 1;
        if (mini) {
            auto current = window->inner_size_physical();
            auto restore = state.window_restore_size.lock();
            // A size saved by an earlier call stays, so a repeated call in mini mode does not
            // take the mini size for the normal one.
            if (!restore->saved) {
                restore->saved = true;
                restore->width = current.first;
                restore->height = current.second;
            }
            // The normal minimum would keep the window from shrinking to the mini size.
            window->set_min_size(MINI_WINDOW_WIDTH_PX / scale, MINI_WINDOW_HEIGHT_PX / scale);
            window->set_size(MINI_WINDOW_WIDTH_PX / scale, MINI_WINDOW_HEIGHT_PX / scale);
            window->set_always_on_top(pinned);
        } else {
            WindowRestoreSize saved = *state.window_restore_size.lock();
            if (saved.saved) {
                window->set_size(saved.width / scale, saved.height / scale);
                state.window_restore_size.lock()->saved = false;
            }
            window->set_min_size(MAIN_WINDOW_MIN_WIDTH, MAIN_WINDOW_MIN_HEIGHT);
            window->set_always_on_top(false);
        }
        window->center();
    });
}

}  // namespace

WindowAnswer window_set_mini(shell::Window* window, AppState& state, bool mini, bool pinned) {
    if (!window) return std::unexpected(unavailable());
    if (auto moved = apply_mini(window, state, mini, pinned); !moved)
        return std::unexpected(moved.error());
    state.mini = mini;
    state.pinned = pinned;

    auto stored = set_login_auto_start(state, "miniPinned", pinned);
    if (!stored) {
        // The page takes any failure as "not in mini mode"; a window left small and on top
        // would then disagree with it, so the window leaves mini mode too.
        if (mini) {
            (void)apply_mini(window, state, false, pinned);
            state.mini = false;
        }
        return std::unexpected(core::make_internal_error(stored.error()));
    }
    return flags_json(mini, pinned);
}

WindowAnswer window_minimize(shell::Window* window) {
    if (!window) return std::unexpected(unavailable());
    if (auto r = window_op([&] { window->minimize(); }); !r) return std::unexpected(r.error());
    return nullptr;
}

WindowAnswer window_toggle_maximize(shell::Window* window) {
    if (!window) return std::unexpected(unavailable());
    bool maximized = false;
    auto r = window_op([&] {
        if (window->is_maximized()) {
            window->unmaximize();
            maximized = false;
        } else {
            window->maximize();
            maximized = true;
        }
    });
    if (!r) return std::unexpected(r.error());
    return maximized;
}

WindowAnswer window_close(shell::Window* window) {
    if (!window) return std::unexpected(unavailable());
    if (auto r = window_op([&] { window->close(); }); !r) return std::unexpected(r.error());
    return nullptr;
}

std::expected<nlohmann::json, std::string> set_login_auto_start(AppState& state,
                                                                std::string_view key,
                                                                nlohmann::json value) {
    if (key == "autoStart") {
        if (!value.is_boolean()) return std::unexpected(std::string("autoStart must be a boolean"));
        if (auto r = platform::set_login_auto_start_entry(value.get<bool>()); !r)
            return std::unexpected(r.error());
    }
    auto store = store::config_store(state.store);
    if (!store) return std::unexpected(store.error());
    return store::set_setting(**store, key, std::move(value));
}

}  // namespace nrv::app
