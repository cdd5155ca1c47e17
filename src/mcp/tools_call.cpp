#include "mcp/tools_call.hpp"

#include "agent/display_text.hpp"
#include "core/take.hpp"
#include "mcp/arguments.hpp"
#include "mcp/bridge_call.hpp"
#include "mcp/catalogue.hpp"
#include "mcp/texts.hpp"

namespace nrv::mcp {

namespace {

// What a tool's dispatch ends in: a handler's outcome, or the reader text of an argument that
// breaks its rule (nothing was run).
struct ArgumentError {
    ArgumentError(std::string t) : text(std::move(t)) {}
    std::string text;
};
using Dispatched = std::expected<ToolResult, ArgumentError>;

Dispatched run_exec(const Arguments& args, Stream& err) {
    NRV_TAKE(host, required_string_arg(args, "host"));
    NRV_TAKE(command, required_string_arg(args, "command"));
    NRV_TAKE(timeout, optional_u64_arg(args, "timeoutSec"));
    return tool_ssh_exec(host, command, timeout, err);
}

Dispatched run_net_open(const Arguments& args, const ServerContext& ctx, Stream& err) {
    NRV_TAKE(host, required_string_arg(args, "host"));
    NRV_TAKE(dest, required_string_arg(args, "dest"));
    NRV_TAKE(ttl, optional_u64_arg(args, "ttlSec"));
    return tool_net_open(host, dest, ttl, ctx, err);
}

Dispatched run_task(const Arguments& args, Stream& err) {
    NRV_TAKE(host, required_string_arg(args, "host"));
    NRV_TAKE(command, required_string_arg(args, "command"));
    NRV_TAKE(cwd, optional_string_arg(args, "cwd"));
    NRV_TAKE(shell, shell_arg(args));
    NRV_TAKE(timeout, optional_u64_arg(args, "timeoutSec"));
    return tool_task_run({host, command, cwd, shell, timeout}, err);
}

Dispatched run_agent(const Arguments& args, Stream& err) {
    NRV_TAKE(host, required_string_arg(args, "host"));
    NRV_TAKE(agent, agent_kind_arg(args));
    NRV_TAKE(prompt, required_string_arg(args, "prompt"));
    if (auto size = check_prompt_size(prompt); !size) return std::unexpected(size.error());
    NRV_TAKE(cwd, optional_string_arg(args, "cwd"));
    NRV_TAKE(model, optional_string_arg(args, "model"));
    NRV_TAKE(sandbox, sandbox_arg(args));
    NRV_TAKE(shell, shell_arg(args));
    NRV_TAKE(custom, optional_string_arg(args, "customCommand"));
    if (auto rule = check_custom_command(agent, custom); !rule)
        return std::unexpected(rule.error());
    NRV_TAKE(timeout, optional_u64_arg(args, "timeoutSec"));
    return tool_agent_run({host, agent, prompt, cwd, model, sandbox, custom, shell, timeout}, err);
}

template <class Handler>
Dispatched run_on_task_id(const Arguments& args, Handler handler) {
    NRV_TAKE(task_id, required_string_arg(args, "taskId"));
    return handler(task_id);
}

// The tool's outcome, nothing for a name that is not one of the nine.
std::optional<Dispatched> dispatch(const std::string& name, const Arguments& args, Stream& err,
                                   const ServerContext& ctx) {
    if (name == "nrv_hosts_list") return tool_hosts_list();
    if (name == "nrv_ssh_exec") return run_exec(args, err);
    if (name == "nrv_net_open") return run_net_open(args, ctx, err);
    if (name == "nrv_task_run") return run_task(args, err);
    if (name == "nrv_agent_run") return run_agent(args, err);
    if (name == "nrv_task_status") return run_on_task_id(args, tool_task_status);
    if (name == "nrv_task_logs") return run_on_task_id(args, tool_task_logs);
    if (name == "nrv_task_cancel") return run_on_task_id(args, tool_task_cancel);
    if (name == "nrv_task_retry")
        return run_on_task_id(args,
                              [&](const std::string& id) { return tool_task_retry(id, err); });
    return std::nullopt;
}

nlohmann::json tool_result(const ToolOutput& output) {
    return {{"content", nlohmann::json::array({{{"text", output.text}, {"type", "text"}}})},
            {"isError", output.is_error}};
}

std::string gate_text(const std::string& tool) {
    return std::string(SERVER_NAME) + ": `" + tool +
           "` is disabled because the server was started without --allow-exec. Restart nrv-mcp "
           "with --allow-exec to run commands that change a remote host.";
}

}  // namespace

ToolResult json_to_text(const nlohmann::json& value) {
    try {
        return ToolOutput{agent::escape_hidden_in_json(value.dump()), false};
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(std::string("could not encode the result: ") + e.what());
    }
}

ToolResult tool_hosts_list() {
    return first_answer("hosts.list", nlohmann::json::object());
}

std::expected<void, std::string> handle_tools_call(Stream& out, const nlohmann::json& id,
                                                   const core::json::Value& params, Stream& err,
                                                   const ServerContext& ctx) {
    using core::json::Kind;
    const core::json::Value* name = params.kind == Kind::object ? params.find("name") : nullptr;
    if (!name || name->kind != Kind::string)
        return send_rpc_error(out, id, INVALID_PARAMS,
                              "Invalid params: tools/call requires a `name` string");
    static const core::json::Value no_arguments{.kind = Kind::object};
    const core::json::Value* args = params.find("arguments");
    if (!args || args->kind == Kind::null) args = &no_arguments;
    if (args->kind != Kind::object)
        return send_rpc_error(out, id, INVALID_PARAMS,
                              "Invalid params: `arguments` must be an object");

    if (!ctx.allow_exec && changes_remote_host(name->text))
        return send_rpc_result(out, id, tool_result({gate_text(name->text), true}));

    auto outcome = dispatch(name->text, *args, err, ctx);
    if (!outcome)
        return send_rpc_error(out, id, INVALID_PARAMS,
                              "Invalid params: unknown tool `" + name->text + "`");
    if (!*outcome)
        return send_rpc_error(out, id, INVALID_PARAMS, "Invalid params: " + outcome->error().text);
    const ToolResult& result = **outcome;
    // A tool error is a message for whoever reads the result, often carrying what the bridge
    // or an endpoint file said: shown with visible escapes, line breaks kept.
    return send_rpc_result(
        out, id,
        tool_result(result ? *result
                           : ToolOutput{agent::visible_text(result.error(), true), true}));
}

}  // namespace nrv::mcp
