#pragma once
// Sending cached entries to a directory of a host in two steps with the user's decisions
// between them: the plan looks at every target (and a free numbered name for each that
// exists), the execution turns the items to send into one batch of send jobs.
#include <expected>
#include <string>
#include <vector>

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "transfer/station.hpp"

namespace nrv::transfer {

enum class SendAction { skip, overwrite, rename };
struct SendDecision {
    std::string entry_id;
    SendAction action = SendAction::skip;
    std::optional<std::string> new_name;
};
// {entryId, action, newName?} or the array of the three; other keys ignored.
std::expected<SendDecision, std::string> read_send_decision(const core::json::Value& v);
std::expected<std::vector<SendDecision>, std::string> read_send_decisions(
    const core::json::Value& v);

// The numbered names a plan tries for an existing target.
inline constexpr std::uint64_t MAX_NUMBERED_NAMES = 500;

asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> plan_send(
    StationPtr s, std::string connection_id, std::string target_dir,
    std::vector<std::string> entry_ids);
std::expected<nlohmann::ordered_json, std::string> execute_send(
    Station& s, const std::string& plan_id, const std::vector<SendDecision>& decisions);

}  // namespace nrv::transfer
