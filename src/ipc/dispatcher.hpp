#pragma once
// The IPC dispatcher: the commands of the contract, matched by exact name, their arguments
// read in declared order, run on the window thread or as a task of the runtime, answered
// through the invocation's responder.
#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "core/async.hpp"
#include "core/error.hpp"
#include "core/json_text.hpp"
#include "ipc/args.hpp"
#include "shell/host.hpp"

namespace nrv::ipc {

enum class RunsOn { window, task };

// A command answers a JSON value, or a large one already written as its text.
using Reply = std::variant<nlohmann::ordered_json, core::JsonText>;
using Answer = std::expected<Reply, core::ApiError>;

// What the dispatcher hands the command bodies; each body takes the pieces it needs.
struct Context {
    std::shared_ptr<app::AppState> state;
    core::Runtime* runtime = nullptr;
    std::filesystem::path data_dir;
    // Set once the window shell is ready.
    std::atomic<shell::Host*> host{nullptr};

    // The window labelled "main", or null. Window thread only.
    shell::Window* main_window() const;
};

using WindowBody = std::function<Answer(Context&, Args&)>;
using TaskBody = std::function<asio::awaitable<Answer>(Context&, Args)>;

struct Command {
    std::string_view name;
    std::string_view domain;
    RunsOn runs_on = RunsOn::window;
    std::vector<ArgSpec> args;  // in read order
    WindowBody window_body;     // RunsOn::window
    TaskBody task_body;         // RunsOn::task
};

// The contract's commands, in its order.
const std::vector<Command>& command_table();

class Dispatcher {
public:
    explicit Dispatcher(std::shared_ptr<Context> context);

    // False, leaving the invocation unanswered, when the name is none of the table's (the shell
    // then refuses it with "Command <name> not found"). A window-thread command is answered before
    // this returns; a task command returns at once and answers from its task.
    bool invoke(shell::Invocation&& invocation);

    const Command* find(std::string_view name) const;

private:
    std::shared_ptr<Context> context_;
    std::unordered_map<std::string_view, const Command*> by_name_;
};

}  // namespace nrv::ipc
