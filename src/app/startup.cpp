#include "app/startup.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <system_error>

#include "app/agent_commands.hpp"
#include "app/sessions.hpp"
#include "core/unicode.hpp"
#include "platform/autostart.hpp"
#include "remotefs/context.hpp"
#include "transfer/entries.hpp"
#include "transfer/opening.hpp"

namespace nrv::app {

namespace fs = std::filesystem;

fs::path apply_data_dir_override(fs::path default_dir, std::optional<std::string_view> env_value) {
    if (!env_value || !core::is_valid_utf8(*env_value)) return default_dir;
    std::string_view trimmed = core::trim_unicode_white_space(*env_value);
    if (trimmed.empty()) return default_dir;
    return fs::path(std::string(trimmed));
}

std::expected<fs::path, std::string> default_data_dir() {
    auto exe = platform::current_executable();
    if (!exe) return std::unexpected("Could not determine the program's location: " + exe.error());
    return exe->parent_path() / DATA_PATH;
}

std::expected<fs::path, std::string> resolve_data_dir() {
    auto dir = default_data_dir();
    if (!dir) return std::unexpected(dir.error());
    const char* env = std::getenv("NRV_DATA_DIR");
    return apply_data_dir_override(std::move(*dir),
                                   env ? std::optional<std::string_view>(env) : std::nullopt);
}

namespace {

// Creates D with its parents; a directory made here is private to the user.
std::expected<void, std::string> create_data_dir(const fs::path& dir) {
    std::error_code ec;
    bool existed = fs::is_directory(dir, ec);
    if (existed) return {};
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected("Could not create data directory: " + ec.message());
    ::chmod(dir.c_str(), 0700);
    return {};
}

// Opens the station by its settings file (falling back, or degraded, when the configured
// directory cannot be used), places it in the state and gives it the way to live sessions; a
// closing connection fails that connection's jobs.
void open_transfer_station(AppState& state, const fs::path& data_dir, core::Runtime& runtime) {
    auto station = std::make_shared<transfer::Station>(transfer::open_station(data_dir),
                                                       runtime.executor(), runtime.blocking());
    auto attachment = std::make_shared<transfer::Attachment>();
    attachment->find_sftp = remotefs::sessions_finder(*state.ssh);
    state.transfer_attachment = attachment;
    station->attach(attachment);
    {
        std::lock_guard lk(state.transfer->mu);
        state.transfer->station = station;
    }
    std::weak_ptr<transfer::StationSlot> slot = state.transfer;
    state.ssh->teardown.end_transfer_jobs = [slot](const std::string& id) {
        // Done at once (nothing here waits), so the hook needs no coroutine state of its own.
        if (auto held = slot.lock()) {
            if (auto s = transfer::lock_station(*held)) transfer::end_connection_jobs(**s, id);
        }
        return []() -> asio::awaitable<void> { co_return; }();
    };
}

}  // namespace

std::expected<SetupResult, std::string> setup_app(const fs::path& data_dir, core::Runtime& runtime,
                                                  const SetupOptions& options) {
    if (auto made = create_data_dir(data_dir); !made) return std::unexpected(made.error());

    // Records the secrets directory, fingerprints and reads config.json; an unparsable file is
    // moved aside and stops start-up.
    auto store = store::ConfigStore::open(data_dir);
    if (!store) return std::unexpected(store.error());

    auto state = std::make_shared<AppState>();
    attach_sessions(*state, runtime);
    open_transfer_station(*state, data_dir, runtime);

    auto mini_pinned = store::setting_or_default(**store, "miniPinned", true);
    if (!mini_pinned) return std::unexpected(mini_pinned.error());
    auto agent_auto_start = store::setting_or_default(**store, "agentAutoStart", true);
    if (!agent_auto_start) return std::unexpected(agent_auto_start.error());

    state->pinned = mini_pinned->is_boolean() ? mini_pinned->get<bool>() : true;
    state->mini = false;
    state->store.set(std::move(*store));

    // Adopt, spawn or serve the agent bridge (only adopt when auto-start is the boolean false).
    // It blocks this thread while a daemon starts; its outcome never fails set-up.
    start_agent_at_setup(state, runtime, data_dir, *agent_auto_start);

    // Nothing waits for the restore or cancels it.
    asio::co_spawn(runtime.executor(), restore_active_sessions(state, options.restore_one),
                   [](std::exception_ptr) {});

    return SetupResult{std::move(state), data_dir};
}

asio::awaitable<void> restore_active_sessions(std::shared_ptr<AppState> state,
                                              RestoreOne restore_one) {
    auto store = store::config_store(state->store);
    if (!store) co_return;
    std::vector<std::string> ids = store::read_active_sessions(**store);
    if (!restore_one) co_return;
    for (auto& id : ids) {
        try {
            co_await restore_one(state, std::move(id));
        } catch (...) {
            // A failed reconnect is skipped silently; the next id still runs.
        }
    }
}

}  // namespace nrv::app
