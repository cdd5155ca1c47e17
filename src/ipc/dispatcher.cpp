/*
 * Looks up an incoming invocation in an index built once from the command table, reads its
 * arguments by the command's specs, runs the command's body and hands the result to the responder.
 * A window command goes through all of this inside invoke, while a task command takes the same
 * steps in a coroutine on the runtime's executor. Both paths turn an exception from reading or
 * running into an error answer, and both work on one shared context.
 */
#include "ipc/dispatcher.hpp"

#include <exception>
#include <string>
#include <variant>

namespace nrv::ipc {

shell::Window* Context::main_window() const {
    shell::Host* h = host.load();
    return h ? h->window("main") : nullptr;
}

Dispatcher::Dispatcher(std::shared_ptr<Context> context) : context_(std::move(context)) {
    // The index holds views and pointers into the table, so the table must stay unchanged for as
    // long as the dispatcher is used. Should a name occur twice, emplace keeps the first entry.
    for (const Command& c : command_table()) by_name_.emplace(c.name, &c);
}

const Command* Dispatcher::find(std::string_view name) const {
    auto it = by_name_.find(name);
    return it == by_name_.end() ? nullptr : it->second;
}

namespace {

ChannelResolver channel_resolver(const Context& ctx) {
    // The resolver holds the context by reference and must not outlive it. It loads the host at
    // each call, so a channel reference resolves to null until the shell is set.
    return [&ctx](const nlohmann::json& ref) -> shell::ChannelPtr {
        shell::Host* h = ctx.host.load();
        return h ? h->channel_from_reference(ref) : nullptr;
    };
}

void answer(const shell::ResponderPtr& responder, Answer result) {
    if (!responder) return;
    if (!result) {
        responder->reject(core::api_error_to_json(std::move(result.error())));
        return;
    }
    if (auto* text = std::get_if<core::JsonText>(&*result))
        responder->resolve_text(std::move(text->text), std::move(text->pieces));
    else
        responder->resolve(std::move(std::get<nlohmann::ordered_json>(*result)));
}

// No exception may leave a body: it would cross the shell's C callback or the runtime's
// threads. One that escapes becomes the command's internal error.
core::ApiError escaped(std::string_view command, const char* what) {
    return core::make_internal_error(std::string(command) + " failed: " + what);
}

asio::awaitable<void> run_task(std::shared_ptr<Context> ctx, const Command* command,
                               shell::Invocation invocation) {
    // Taken out ahead of the try block, so the handlers' errors can still be answered after it.
    auto responder = std::move(invocation.responder);
    Answer result;
    try {
        // The bytes are passed as a pointer into the invocation, which this coroutine's frame owns
        // until the task ends.
        auto args = read_args(command->name, invocation.args, command->args, channel_resolver(*ctx),
                              invocation.bytes ? &*invocation.bytes : nullptr);
        if (!args) {
            if (responder) responder->reject(std::move(args.error()));
            co_return;
        }
        result = co_await command->task_body(*ctx, std::move(*args));
    } catch (const std::exception& e) {
        result = std::unexpected(escaped(command->name, e.what()));
    } catch (...) {
        result = std::unexpected(escaped(command->name, "unknown exception"));
    }
    answer(responder, std::move(result));
}

}  // namespace

bool Dispatcher::invoke(shell::Invocation&& invocation) {
    const Command* command = find(invocation.command);
    // Nothing has been moved out of the invocation yet, so the caller can still answer it.
    if (!command) return false;

    if (command->runs_on == RunsOn::task) {
        // The task gets its own shared pointer to the context, so it may outlive the dispatcher.
        asio::co_spawn(context_->runtime->executor(),
                       run_task(context_, command, std::move(invocation)),
                       [](std::exception_ptr) {});
        return true;
    }

    Answer result;
    try {
        auto args =
            read_args(command->name, invocation.args, command->args, channel_resolver(*context_),
                      invocation.bytes ? &*invocation.bytes : nullptr);
        if (!args) {
            if (invocation.responder) invocation.responder->reject(std::move(args.error()));
            return true;
        }
        result = command->window_body(*context_, *args);
    } catch (const std::exception& e) {
        result = std::unexpected(escaped(command->name, e.what()));
    } catch (...) {
        result = std::unexpected(escaped(command->name, "unknown exception"));
    }
    answer(invocation.responder, std::move(result));
    return true;
}

}  // namespace nrv::ipc
