/*
 * Takes a tools/call request through its checks in order: the shape of the params, the tool's
 * name, the --allow-exec gate, and the handler with its own reading of the arguments. A malformed
 * call is answered as a JSON-RPC error, while a refused or failed tool is answered as a tool
 * result with isError true. A returned error therefore concerns the writing of the answer, not the
 * tool.
 */
#include "mcp/tools_call.hpp"

#include "agent_records/display_text.hpp"
#include "mcp/bridge_call.hpp"
#include "mcp/catalogue.hpp"
#include "mcp/texts.hpp"

namespace nrv::mcp {

namespace {

// An output of "ok" becomes {"content":[{"text":"ok","type":"text"}],"isError":false}: content is
// a list even for its single text.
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
    // dump() throws when a string in the value is not valid UTF-8; the catch turns that into an
    // error text.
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
    // Absent and null arguments both count as an empty object, so a tool that needs none can be
    // called without the member.
    if (!args || args->kind == Kind::null) args = &no_arguments;
    if (args->kind != Kind::object)
        return send_rpc_error(out, id, INVALID_PARAMS,
                              "Invalid params: `arguments` must be an object");

    const Tool* tool = find_tool(name->text);
    if (!tool)
        return send_rpc_error(out, id, INVALID_PARAMS,
                              "Invalid params: unknown tool `" + name->text + "`");
    if (!ctx.allow_exec && tool->changes_remote_host())
        return send_rpc_result(out, id, tool_result({gate_text(name->text), true}));

    auto outcome = tool->handler(*args, err, ctx);
    // Two results are nested here: the outer error means the arguments did not fit the tool, the
    // inner one that the tool itself failed.
    if (!outcome)
        return send_rpc_error(out, id, INVALID_PARAMS, "Invalid params: " + outcome.error().text);
    const ToolResult& result = *outcome;
    // A tool error is a message for whoever reads the result, often carrying what the bridge
    // or an endpoint file said: shown with visible escapes, line breaks kept.
    return send_rpc_result(
        out, id,
        tool_result(result ? *result
                           : ToolOutput{agent::visible_text(result.error(), true), true}));
}

}  // namespace nrv::mcp
