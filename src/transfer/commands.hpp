/*
 * Declares the calls through which a caller drives the transfer station and gets JSON or an API
 * error back. Plain functions have their answer on return. The awaitable ones are lazy: nothing
 * runs before they are awaited, not even the station lookup, so the slot must still exist then.
 * Their other arguments are taken by value, which keeps them in the coroutine's frame across
 * suspensions.
 */
#pragma once
// The 18 transfer_* commands: each obtains the station from the application's slot, runs its
// body (blocking file work on the blocking pool) and answers its record, or the station's error
// through transfer_api_error.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include "core/encoding.hpp"
#include "transfer/plan.hpp"
#include "transfer/station.hpp"

namespace nrv::transfer {

using Answer = std::expected<nlohmann::ordered_json, core::ApiError>;

// Window-thread commands.
Answer transfer_snapshot(StationSlot& slot);
// Takes over the caller's channel pointer and answers JSON null on success.
Answer transfer_subscribe(StationSlot& slot, shell::ChannelPtr channel);
Answer transfer_settings_get(StationSlot& slot);
Answer transfer_cancel_job(StationSlot& slot, const std::string& job_id);
Answer transfer_cancel_batch(StationSlot& slot, const std::string& batch_id);
// Runs on the calling thread, unlike the chunk, finish and abort steps, which go to the blocking
// pool.
Answer transfer_stage_local_begin(StationSlot& slot, const std::string& name, std::uint64_t size);

// Task commands.
asio::awaitable<Answer> transfer_settings_set(StationSlot& slot,
                                              std::optional<std::string> station_dir,
                                              std::optional<std::uint64_t> quota);
asio::awaitable<Answer> transfer_add_remote(StationSlot& slot, std::string connection_id,
                                            std::vector<std::string> paths);
asio::awaitable<Answer> transfer_add_local(StationSlot& slot, std::vector<std::string> paths,
                                           bool native);
// The chunk is consumed by the call; a caller that may need to send it again must keep its own
// copy.
asio::awaitable<Answer> transfer_stage_local_chunk(StationSlot& slot, std::string staging_id,
                                                   core::Base64Bytes chunk);
asio::awaitable<Answer> transfer_stage_local_finish(StationSlot& slot, std::string staging_id);
// Answers an object with the single key "removed".
asio::awaitable<Answer> transfer_stage_local_abort(StationSlot& slot, std::string staging_id);
asio::awaitable<Answer> transfer_plan_send(StationSlot& slot, std::string connection_id,
                                           std::string target_dir,
                                           std::vector<std::string> entry_ids);
asio::awaitable<Answer> transfer_execute_send(StationSlot& slot, std::string plan_id,
                                              std::vector<SendDecision> decisions);
asio::awaitable<Answer> transfer_retry_fetch(StationSlot& slot, std::string entry_id);
asio::awaitable<Answer> transfer_remove_entry(StationSlot& slot, std::string entry_id);
// Answers a plain number on success.
asio::awaitable<Answer> transfer_clear(StationSlot& slot, bool cancel_running);

}  // namespace nrv::transfer
