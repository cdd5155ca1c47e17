/*
 * Turns each window command into one JSON answer or one ApiError. Commands that take no data
 * directory as an argument resolve it first and return that failure before any work begins. Work
 * that can block is packed into a job that owns its inputs and runs through on_blocking_pool;
 * status and approvals run directly on the caller's thread. An error a job returns reaches the
 * caller as it is, while an exception gains the command's own prefix. No state is kept here
 * between calls.
 */
#include "app/agent_commands.hpp"

#include <exception>

#include "agent_records/task_record.hpp"
#include "agent_records/task_store.hpp"
#include "agent_service/agent_service.hpp"
#include "agent_service/window_agent.hpp"
#include "app/startup.hpp"

namespace nrv::app {

namespace fs = std::filesystem;

namespace {

// Rethrowing is how the type behind an exception_ptr is found again. `e` must not be null;
// on_blocking_pool, the caller here, fills it from current_exception inside a handler.
std::string failure_text(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
        return "the job ended without a result";
    }
}

// Runs `job` on the blocking pool; a job that throws becomes the agent error `prefix` + what
// it said.
template <class F>
asio::awaitable<AgentAnswer> on_blocking_pool(core::Runtime& runtime, std::string prefix, F job) {
    // Holds the exception beyond its handler, so that the error answer is built after the handler
    // has ended.
    std::exception_ptr failed;
    try {
        // The try covers both queueing the job and waiting for it, so a failure at either point
        // gets the same prefix. `job` is moved into the pool and cannot be used again here.
        auto running = core::run_blocking(runtime.blocking(), std::move(job));
        co_return co_await std::move(running);
    } catch (...) {
        failed = std::current_exception();
    }
    // With the prefix "Could not list agent tasks: " and an exception saying "disk gone", the
    // message is "Could not list agent tasks: disk gone".
    co_return std::unexpected(core::make_api_error("agent", prefix + failure_text(failed)));
}

// The status goes through its serialised text and back, and ordered_json keeps the keys in the
// order of that text. The parse throws on malformed text: inside a pool job that becomes an agent
// error, while agent_service_status passes it on to its caller.
AgentAnswer status_answer(const std::expected<agent::AgentServiceStatus, core::ApiError>& s) {
    if (!s) return std::unexpected(s.error());
    return nlohmann::ordered_json::parse(agent::agent_service_status_json(*s));
}

// Gives plain error strings from the bridge and file helpers the same "agent" code as thrown
// failures, but without a prefix.
AgentAnswer agent_error(std::string text) {
    return std::unexpected(core::make_api_error("agent", std::move(text)));
}

}  // namespace

// Resolved anew on every call. The code "internal" keeps this failure apart from the "agent"
// errors of the jobs.
std::expected<fs::path, core::ApiError> ipc_data_dir() {
    auto dir = resolve_data_dir();
    if (!dir) return std::unexpected(core::make_api_error("internal", dir.error()));
    return *dir;
}

agent::AgentHostServices agent_host_services(const std::shared_ptr<AppState>& state,
                                             core::Runtime& runtime) {
    agent::AgentHostServices s;
    // The aliasing constructor: the pointer leads to the store slot but shares ownership of the
    // whole AppState, so the state lives as long as the services hold it. `ssh` is copied as it
    // stands now, so set-up must have placed it before this call.
    s.bridge.store = std::shared_ptr<const store::StoreSlot>(state, &state->store);
    s.bridge.ssh = state->ssh;
    s.executor = runtime.executor();
    return s;
}

AgentAnswer agent_service_status(const std::shared_ptr<AppState>& state) {
    auto dir = ipc_data_dir();
    if (!dir) return std::unexpected(dir.error());
    // A status query needs the store and the sessions but no executor, hence the smaller struct
    // instead of agent_host_services.
    agent::BridgeServices services{std::shared_ptr<const store::StoreSlot>(state, &state->store),
                                   state->ssh};
    return status_answer(agent::read_agent_service_status(services, *dir));
}

namespace {

using ServiceOperation = std::expected<agent::AgentServiceStatus, core::ApiError> (*)(
    const agent::AgentHostServices&, const fs::path&);

// A start or stop of the service: one job on the blocking pool, answered with the status.
asio::awaitable<AgentAnswer> run_service_operation(std::shared_ptr<AppState> state,
                                                   core::Runtime& runtime,
                                                   ServiceOperation operation,
                                                   std::string failure_prefix) {
    auto dir = ipc_data_dir();
    if (!dir) co_return std::unexpected(dir.error());
    // The job captures its own copy of the services, which keeps the state alive until the job is
    // done. `runtime` is only a reference and must outlive the coroutine.
    auto services = agent_host_services(state, runtime);
    // A named awaitable: g++ 12 destroys the temporaries of a co_await operand twice.
    auto running = on_blocking_pool(
        runtime, std::move(failure_prefix),
        [services, d = *dir, operation] { return status_answer(operation(services, d)); });
    co_return co_await std::move(running);
}

}  // namespace

asio::awaitable<AgentAnswer> agent_service_start(std::shared_ptr<AppState> state,
                                                 core::Runtime& runtime) {
    // Start and stop differ only in the function pointer and the prefix, which shows up only when
    // the operation throws.
    auto running = run_service_operation(std::move(state), runtime, agent::start_agent_service,
                                         "The start request ended unexpectedly: ");
    co_return co_await std::move(running);
}

asio::awaitable<AgentAnswer> agent_service_stop(std::shared_ptr<AppState> state,
                                                core::Runtime& runtime) {
    auto running = run_service_operation(std::move(state), runtime, agent::stop_agent_service,
                                         "The stop request ended unexpectedly: ");
    co_return co_await std::move(running);
}

asio::awaitable<AgentAnswer> agent_start(core::Runtime& runtime, agent::AgentRunParams request) {
    // The prompt is checked before the directory is resolved, so a bad prompt gets its own error
    // without reaching the pool or the bridge.
    if (auto ok = agent::check_window_prompt(request.prompt); !ok)
        co_return std::unexpected(ok.error());
    auto dir = ipc_data_dir();
    if (!dir) co_return std::unexpected(dir.error());
    // Built before queueing, so the job carries finished JSON and does not refer to `request`.
    nlohmann::json params = agent::agent_run_params_json(request);
    auto running =
        on_blocking_pool(runtime, "The agent run stopped unexpectedly: ",
                         [endpoint = agent::agent_endpoint_path(*dir), params]() -> AgentAnswer {
                             auto record = agent::run_agent_via_bridge(endpoint, params);
                             if (!record) return agent_error(record.error());
                             return agent::task_record_value(*record);
                         });
    co_return co_await std::move(running);
}

asio::awaitable<AgentAnswer> agent_task_cancel(core::Runtime& runtime, std::string task_id) {
    auto dir = ipc_data_dir();
    if (!dir) co_return std::unexpected(dir.error());
    auto running =
        on_blocking_pool(runtime, "The agent task cancel request stopped unexpectedly: ",
                         [endpoint = agent::agent_endpoint_path(*dir), task_id]() -> AgentAnswer {
                             auto answer = agent::cancel_task_via_bridge(endpoint, task_id);
                             if (!answer) return agent_error(answer.error());
                             nlohmann::ordered_json j;
                             j["id"] = answer->id;
                             j["status"] = answer->status;
                             return j;
                         });
    co_return co_await std::move(running);
}

asio::awaitable<AgentAnswer> agent_tasks_list(core::Runtime& runtime,
                                              std::optional<std::uint64_t> limit) {
    // Without a limit 50 records are asked for. A given number is passed on unchanged, as its
    // bounds are left to list_task_dirs.
    std::uint64_t n = limit.value_or(agent::TASK_LIST_DEFAULT);
    auto dir = ipc_data_dir();
    if (!dir) co_return std::unexpected(dir.error());
    auto running = on_blocking_pool(
        runtime,
        "Could not list agent tasks: ", [tasks = agent::tasks_dir_path(*dir), n]() -> AgentAnswer {
            auto records = agent::list_task_dirs(tasks, n);
            if (!records) return agent_error(records.error());
            // Starts as an array on purpose: a default-constructed JSON value is null, so an empty
            // task list would otherwise be answered as null instead of [].
            nlohmann::ordered_json out = nlohmann::ordered_json::array();
            for (const auto& r : *records) out.push_back(agent::task_record_value(r));
            return out;
        });
    co_return co_await std::move(running);
}

asio::awaitable<AgentAnswer> agent_task_log(core::Runtime& runtime, std::string task_id,
                                            std::optional<std::uint64_t> max_bytes) {
    // As with the task list, only the default (65536 bytes) is chosen here; read_task_log_tail
    // receives any other number as given.
    std::uint64_t n = max_bytes.value_or(agent::TASK_LOG_DEFAULT_BYTES);
    auto dir = ipc_data_dir();
    if (!dir) co_return std::unexpected(dir.error());
    auto running =
        on_blocking_pool(runtime, "Could not read the agent task log: ",
                         [tasks = agent::tasks_dir_path(*dir), task_id, n]() -> AgentAnswer {
                             auto tail = agent::read_task_log_tail(tasks, task_id, n);
                             if (!tail) return agent_error(tail.error());
                             nlohmann::ordered_json j;
                             j["text"] = tail->text;
                             j["truncated"] = tail->truncated;
                             return j;
                         });
    co_return co_await std::move(running);
}

AgentAnswer approvals_list() {
    auto dir = ipc_data_dir();
    if (!dir) return std::unexpected(dir.error());
    // The types already match, so both the result and the error are handed back untouched.
    return agent::approvals_list(*dir);
}

AgentAnswer approvals_decide(const std::string& id, bool allow,
                             const std::optional<std::string>& reason) {
    auto dir = ipc_data_dir();
    if (!dir) return std::unexpected(dir.error());
    return agent::approvals_decide(*dir, id, allow, reason);
}

void start_agent_at_setup(const std::shared_ptr<AppState>& state, core::Runtime& runtime,
                          const fs::path& data_dir, const nlohmann::json& auto_start) {
    // The type is tested first because get<bool>() throws on a value that is not a boolean. A
    // null, a 0 or the string "false" therefore goes on to start the host; only a real false stops
    // at logging.
    if (auto_start.is_boolean() && !auto_start.get<bool>()) {
        agent::log_bridge_adoption(data_dir);
        return;
    }
    (void)agent::start_agent_host(agent_host_services(state, runtime), data_dir);
}

}  // namespace nrv::app
