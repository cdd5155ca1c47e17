#pragma once
// The tools nrv_mcp offers, one row each: its name, the description the agent reads, the JSON
// Schema of its arguments, its behaviour hints and its handler. tools/list, the exec gate,
// tools/call and the tool lists of the help text and the instructions all read this table.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "mcp/arguments.hpp"
#include "mcp/rpc.hpp"
#include "mcp/tools.hpp"

namespace nrv::mcp {

struct Property {
    std::string_view name;
    std::string_view type;  // "string" or "integer"
    std::string_view description;
    std::vector<std::string_view> choices;  // the schema's enum, in this order
    std::optional<int> minimum;
    std::optional<int> max_length;
};

struct Hints {
    bool read_only;
    bool destructive;
    bool open_world;
};

// The text of an argument that breaks its rule, for the call's JSON-RPC error (nothing ran).
struct ArgumentError {
    ArgumentError(std::string t) : text(std::move(t)) {}
    std::string text;
};
// A handler's outcome: the tool's result, or an argument error.
using Dispatched = std::expected<ToolResult, ArgumentError>;
// Reads the call's arguments in a fixed order and runs the tool.
using ToolHandler = Dispatched (*)(const Arguments& args, Stream& err, const ServerContext& ctx);

struct Tool {
    std::string_view name;
    std::string_view description;
    std::vector<Property> properties;
    // A tool without required arguments has no "required" member at all.
    std::optional<std::vector<std::string_view>> required;
    Hints hints;
    ToolHandler handler;

    // Every tool that is not read-only changes a remote host, and needs --allow-exec.
    bool changes_remote_host() const { return !hints.read_only; }
};

// The tools in their fixed order; the list is the same with or without --allow-exec.
const std::vector<Tool>& tool_table();

// The row of that exact name, or null.
const Tool* find_tool(std::string_view name);

// A new array of the tool entries, in the table's order; the same JSON every time.
nlohmann::json build_tool_catalogue();

}  // namespace nrv::mcp
