/*
 * Turns requests on the transfer station into JSON answers. Every command first takes the station
 * out of the slot and, when that fails, hands back the slot's error untouched; text errors from
 * the work itself go through transfer_api_error. The plain functions finish on the calling thread,
 * while the coroutines either await station code directly or send a closure through on_pool. Such
 * a closure holds its own station pointer and arguments, so it depends on neither the slot nor the
 * caller once it is queued.
 */
#include "transfer/commands.hpp"

#include "transfer/entries.hpp"
#include "transfer/opening.hpp"
#include "transfer/staging.hpp"

namespace nrv::transfer {

namespace {

// Serves results that nlohmann can convert by itself, from a plain count to a type with its own
// conversion. The value is moved out, so the parameter is spent afterwards.
template <class T>
Answer answer(std::expected<T, std::string> r) {
    if (!r) return std::unexpected(transfer_api_error(r.error()));
    return nlohmann::ordered_json(std::move(*r));
}

// Separate from answer() because an entry's JSON is built by entry_json rather than by a
// conversion of the type.
Answer entry_answer(std::expected<TransferEntry, std::string> r) {
    if (!r) return std::unexpected(transfer_api_error(r.error()));
    return entry_json(*r);
}

// Blocking station work on the pool; a failed run answers "Transfer task failed: {}".
template <class F>
asio::awaitable<Answer> on_pool(Station& s, F f) {
    // The co_await has to stay inside the try: an exception from the closure surfaces when the
    // await resumes, and here it becomes an "internal" error instead of leaving the command.
    try {
        co_return co_await core::run_blocking(s.blocking, std::move(f));
    } catch (const std::exception& e) {
        co_return std::unexpected(
            core::make_api_error("internal", std::string("Transfer task failed: ") + e.what()));
    }
}

}  // namespace

Answer transfer_snapshot(StationSlot& slot) {
    auto s = lock_station(slot);
    if (!s) return std::unexpected(s.error());
    return snapshot_json(**s);
}

// Success carries no data, so the answer is a JSON null, which is still distinct from an error.
Answer transfer_subscribe(StationSlot& slot, shell::ChannelPtr channel) {
    auto s = lock_station(slot);
    if (!s) return std::unexpected(s.error());
    subscribe(**s, std::move(channel));
    return nlohmann::ordered_json(nullptr);
}

Answer transfer_settings_get(StationSlot& slot) {
    auto s = lock_station(slot);
    if (!s) return std::unexpected(s.error());
    // Held until the JSON is built, because the return expression is evaluated before the guard is
    // destroyed; a settings change made under state_mu cannot show up half-way.
    std::lock_guard lk((*s)->state_mu);
    return settings_json((*s)->st.settings);
}

// Passes the same "cancelled" error that end_job uses when a running job notices its cancel flag,
// so the job reads alike whichever of the two ends it first.
Answer transfer_cancel_job(StationSlot& slot, const std::string& job_id) {
    auto s = lock_station(slot);
    if (!s) return std::unexpected(s.error());
    return nlohmann::ordered_json(
        cancel_transfer_job(**s, job_id, transfer_error("cancelled", "Transfer cancelled")));
}

Answer transfer_cancel_batch(StationSlot& slot, const std::string& batch_id) {
    auto s = lock_station(slot);
    if (!s) return std::unexpected(s.error());
    return nlohmann::ordered_json(cancel_batch(**s, batch_id));
}

Answer transfer_stage_local_begin(StationSlot& slot, const std::string& name, std::uint64_t size) {
    auto s = lock_station(slot);
    if (!s) return std::unexpected(s.error());
    return answer(stage_local_begin(**s, name, size));
}

// An absent station_dir or quota is passed on as absent, not replaced by a default here. The
// answer is built from what apply_transfer_settings returns, not from a second look at the
// station.
asio::awaitable<Answer> transfer_settings_set(StationSlot& slot,
                                              std::optional<std::string> station_dir,
                                              std::optional<std::uint64_t> quota) {
    auto s = lock_station(slot);
    if (!s) co_return std::unexpected(s.error());
    auto st = *s;
    // The return type is spelled out because the two returns differ, an unexpected and a JSON
    // value, and deduction would fail. The closure is a named variable for the g++ 12 reason given
    // in deliver.cpp.
    auto work = [st, station_dir, quota]() -> Answer {
        auto r = apply_transfer_settings(*st, station_dir, quota);
        if (!r) return std::unexpected(transfer_api_error(r.error()));
        return settings_json(*r);
    };
    co_return co_await on_pool(*st, std::move(work));
}

asio::awaitable<Answer> transfer_add_remote(StationSlot& slot, std::string connection_id,
                                            std::vector<std::string> paths) {
    auto s = lock_station(slot);
    if (!s) co_return std::unexpected(s.error());
    // Awaited directly since this is itself a coroutine. It bypasses on_pool, so an exception
    // escaping it reaches whoever awaits this command.
    auto r = co_await add_remote_entries(*s, std::move(connection_id), std::move(paths));
    if (!r) co_return std::unexpected(transfer_api_error(r.error()));
    co_return add_result_json(*r);
}

asio::awaitable<Answer> transfer_add_local(StationSlot& slot, std::vector<std::string> paths,
                                           bool native) {
    auto s = lock_station(slot);
    if (!s) co_return std::unexpected(s.error());
    auto st = *s;
    auto work = [st, paths = std::move(paths), native]() -> Answer {
        auto r = add_local_entries(*st, paths, native);
        if (!r) return std::unexpected(transfer_api_error(r.error()));
        return add_result_json(*r);
    };
    co_return co_await on_pool(*st, std::move(work));
}

// One call handles one chunk; nothing is remembered here between calls, so staging_id must come
// with each of them.
asio::awaitable<Answer> transfer_stage_local_chunk(StationSlot& slot, std::string staging_id,
                                                   core::Base64Bytes chunk) {
    auto s = lock_station(slot);
    if (!s) co_return std::unexpected(s.error());
    auto st = *s;
    // Mutable so that the chunk can really be moved out of the capture; in a const closure
    // std::move would fall back to a copy. The closure can therefore run only once.
    auto work = [st, staging_id = std::move(staging_id), chunk = std::move(chunk)]() mutable {
        return answer(write_staging_chunk(*st, staging_id, std::move(chunk)));
    };
    co_return co_await on_pool(*st, std::move(work));
}

asio::awaitable<Answer> transfer_stage_local_finish(StationSlot& slot, std::string staging_id) {
    auto s = lock_station(slot);
    if (!s) co_return std::unexpected(s.error());
    auto st = *s;
    auto work = [st, staging_id = std::move(staging_id)]() {
        return entry_answer(finish_staging(*st, staging_id));
    };
    co_return co_await on_pool(*st, std::move(work));
}

// A staging id for which nothing is removed is no special case here: whatever abort_staging
// returns becomes "removed", and errors come only from the slot or from an exception caught by
// on_pool.
asio::awaitable<Answer> transfer_stage_local_abort(StationSlot& slot, std::string staging_id) {
    auto s = lock_station(slot);
    if (!s) co_return std::unexpected(s.error());
    auto st = *s;
    auto work = [st, staging_id = std::move(staging_id)]() -> Answer {
        nlohmann::ordered_json j;
        j["removed"] = abort_staging(*st, staging_id);
        return j;
    };
    co_return co_await on_pool(*st, std::move(work));
}

asio::awaitable<Answer> transfer_plan_send(StationSlot& slot, std::string connection_id,
                                           std::string target_dir,
                                           std::vector<std::string> entry_ids) {
    auto s = lock_station(slot);
    if (!s) co_return std::unexpected(s.error());
    auto r = co_await plan_send(*s, std::move(connection_id), std::move(target_dir),
                                std::move(entry_ids));
    // Moved rather than copied into the parameter, which leaves r unusable after this line.
    co_return answer(std::move(r));
}

// The plan is named by id and the decisions travel separately, so both are moved into the closure
// and stay alive until execute_send returns on the pool.
asio::awaitable<Answer> transfer_execute_send(StationSlot& slot, std::string plan_id,
                                              std::vector<SendDecision> decisions) {
    auto s = lock_station(slot);
    if (!s) co_return std::unexpected(s.error());
    auto st = *s;
    auto work = [st, plan_id = std::move(plan_id), decisions = std::move(decisions)]() {
        return answer(execute_send(*st, plan_id, decisions));
    };
    co_return co_await on_pool(*st, std::move(work));
}

asio::awaitable<Answer> transfer_retry_fetch(StationSlot& slot, std::string entry_id) {
    auto s = lock_station(slot);
    if (!s) co_return std::unexpected(s.error());
    // The coroutine gets the shared station pointer, not a reference, and answers the job that
    // job_json then describes.
    auto r = co_await retry_fetch(*s, std::move(entry_id));
    if (!r) co_return std::unexpected(transfer_api_error(r.error()));
    co_return job_json(*r);
}

asio::awaitable<Answer> transfer_remove_entry(StationSlot& slot, std::string entry_id) {
    auto s = lock_station(slot);
    if (!s) co_return std::unexpected(s.error());
    auto st = *s;
    auto work = [st, entry_id = std::move(entry_id)]() {
        return answer(remove_entry_files(*st, entry_id));
    };
    co_return co_await on_pool(*st, std::move(work));
}

// cancel_running goes to clear_station unchanged; a successful clear answers a bare JSON number,
// not an object.
asio::awaitable<Answer> transfer_clear(StationSlot& slot, bool cancel_running) {
    auto s = lock_station(slot);
    if (!s) co_return std::unexpected(s.error());
    auto r = co_await clear_station(*s, cancel_running);
    // Read in place: g++ 12 loses which member of the result is set when the coroutine copies
    // it into answer()'s parameter, and warns that the count may be unset.
    if (!r) co_return std::unexpected(transfer_api_error(r.error()));
    co_return nlohmann::ordered_json(*r);
}

}  // namespace nrv::transfer
