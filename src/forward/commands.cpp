/*
 * Carries out the two forward commands: starting one forward of a saved connection, and listing
 * that connection's forwards with their live state. Failures arrive as plain texts and become
 * coded errors here, a failed start through forward_start_error and a failed profile read through
 * core::classify_error_message. The listing first reads the saved profile as blocking work, then
 * builds one runtime record after the other.
 */
#include "forward/commands.hpp"

#include <array>

#include "forward/start.hpp"

namespace nrv::forward {

namespace {

bool has(const std::string& text, std::string_view part) {
    return text.find(part) != std::string::npos;
}

}  // namespace

core::ApiError forward_start_error(const std::string& text) {
    static constexpr std::array<std::string_view, 5> own{"EINVAL", "forward", "ETIMEDOUT",
                                                         "not_found", "validation"};
    // A leading code counts only when it is in the list. With another code the whole text, code
    // included, goes on to the wording tests below.
    if (auto split = core::split_coded_message(text)) {
        for (auto code : own)
            if (split->first == code) return core::make_api_error(code, std::string(split->second));
    }
    // Tested before the validation wordings, so a text that holds both kinds is answered as
    // not_found.
    if (has(text, "not found")) return core::make_api_error("not_found", text);
    if (has(text, "must not be empty") || has(text, "must be between"))
        return core::make_api_error("validation", text);
    return core::make_api_error("forward", text);
}

asio::awaitable<CommandResult> forward_start(ssh::SshRegistry& reg, const store::StoreSlot& slot,
                                             Forwards fwd, std::string connection_id,
                                             std::string forward_id) {
    auto starting = start_forward(reg, slot, fwd, connection_id, forward_id);
    auto started = co_await std::move(starting);
    if (!started) co_return std::unexpected(forward_start_error(started.error()));
    co_return forward_runtime_json(*started);
}

asio::awaitable<CommandResult> forwards_list(ssh::SshRegistry& reg, const store::StoreSlot& slot,
                                             Forwards fwd, std::string id) {
    // The slot is captured by reference and must outlive the whole command; the id is copied
    // because the loop below needs it again.
    auto read = [&slot, id]() -> std::expected<store::ConnectionProfile, std::string> {
        auto st = store::config_store(slot);
        if (!st) return std::unexpected(st.error());
        return store::find_connection_profile(**st, id);
    };
    auto profile = co_await core::run_blocking(reg.blocking(), std::move(read));
    if (!profile) co_return std::unexpected(core::classify_error_message(profile.error()));
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& def : profile->forwards) {
        // Awaited one at a time, which keeps the saved order; def stays valid meanwhile because
        // the profile lives in this coroutine.
        auto building = build_forward_runtime(reg, fwd, def, id);
        out.push_back(forward_runtime_json(co_await std::move(building)));
    }
    co_return out;
}

}  // namespace nrv::forward
