#pragma once
// The window commands: mini mode, minimize, maximize toggle and close of the window "main", and
// the settings write that also keeps the login auto-start in line with the setting autoStart.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "core/error.hpp"
#include "shell/host.hpp"

namespace nrv::app {

// Inner size of the mini window, physical pixels.
inline constexpr std::uint32_t MINI_WINDOW_WIDTH_PX = 360;
inline constexpr std::uint32_t MINI_WINDOW_HEIGHT_PX = 540;
// The normal window's minimum inner size, logical pixels.
inline constexpr double MAIN_WINDOW_MIN_WIDTH = 720;
inline constexpr double MAIN_WINDOW_MIN_HEIGHT = 480;

using WindowAnswer = std::expected<nlohmann::ordered_json, core::ApiError>;

// Every window command is given the result of looking up "main"; null fails with
// "Main window is unavailable".
WindowAnswer window_state(const AppState& state);
WindowAnswer window_set_mini(shell::Window* window, AppState& state, bool mini, bool pinned);
WindowAnswer window_minimize(shell::Window* window);
WindowAnswer window_toggle_maximize(shell::Window* window);
WindowAnswer window_close(shell::Window* window);

// Stores one setting; for autoStart it first writes or removes the login auto-start entry (a
// failure there stores nothing). Answers the stored value.
std::expected<nlohmann::json, std::string> set_login_auto_start(AppState& state,
                                                                std::string_view key,
                                                                nlohmann::json value);

}  // namespace nrv::app
