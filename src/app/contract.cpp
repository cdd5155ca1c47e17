#include "app/contract.hpp"

#include <array>

#include "core/json.hpp"

namespace nrv::app {

namespace cj = core::json;

namespace {

template <class T>
using Read = std::expected<T, std::string>;

// Nested records keep the positions of the document text, so a broken compiled copy names the
// line at fault.
template <class T, class F>
Read<std::vector<T>> read_list(const cj::Value& v, F read_one) {
    if (v.kind != cj::Kind::array) return std::unexpected(cj::invalid_type(v, "a sequence") + cj::at(v.end));
    std::vector<T> out;
    out.reserve(v.items.size());
    for (const auto& item : v.items) {
        auto r = read_one(item);
        if (!r) return std::unexpected(r.error());
        out.push_back(std::move(*r));
    }
    return out;
}

Read<std::string> read_command(const cj::Value& v) {
    static constexpr std::array<std::string_view, 1> FIELDS{"name"};
    cj::RecordReader r(v, "struct ContractCommand", FIELDS);
    if (auto c = r.check(); !c) return std::unexpected(c.error());
    return r.required("name", cj::to_string);
}

Read<ContractEvent> read_event(const cj::Value& v) {
    static constexpr std::array<std::string_view, 2> FIELDS{"name", "status"};
    cj::RecordReader r(v, "struct ContractEvent", FIELDS);
    if (auto c = r.check(); !c) return std::unexpected(c.error());
    auto name = r.required("name", cj::to_string);
    if (!name) return std::unexpected(name.error());
    auto status = r.required("status", cj::to_string);
    if (!status) return std::unexpected(status.error());
    return ContractEvent{std::move(*name), std::move(*status)};
}

}  // namespace

std::expected<ContractDocument, std::string> read_contract_document(std::string_view text) {
    auto parsed = cj::parse(text);
    if (!parsed) return std::unexpected(parsed.error());
    const cj::Value& root = *parsed;

    static constexpr std::array<std::string_view, 5> FIELDS{"schemaVersion", "app", "commands",
                                                            "events", "error"};
    cj::RecordReader doc(root, "struct ContractDocument", FIELDS);
    if (auto c = doc.check(); !c) return std::unexpected(c.error());

    ContractDocument out;
    auto version = doc.required("schemaVersion", cj::to_u32);
    if (!version) return std::unexpected(version.error());
    out.schema_version = *version;

    const cj::Value* app = doc.get("app");
    if (!app) return std::unexpected(doc.missing("app"));
    {
        static constexpr std::array<std::string_view, 2> APP_FIELDS{"productName", "identifier"};
        cj::RecordReader r(*app, "struct ContractApp", APP_FIELDS);
        if (auto c = r.check(); !c) return std::unexpected(c.error());
        auto name = r.required("productName", cj::to_string);
        if (!name) return std::unexpected(name.error());
        auto id = r.required("identifier", cj::to_string);
        if (!id) return std::unexpected(id.error());
        out.product_name = std::move(*name);
        out.identifier = std::move(*id);
    }

    const cj::Value* commands = doc.get("commands");
    if (!commands) return std::unexpected(doc.missing("commands"));
    auto names = read_list<std::string>(*commands, read_command);
    if (!names) return std::unexpected(names.error());
    out.commands = std::move(*names);

    const cj::Value* events = doc.get("events");
    if (!events) return std::unexpected(doc.missing("events"));
    auto evs = read_list<ContractEvent>(*events, read_event);
    if (!evs) return std::unexpected(evs.error());
    out.events = std::move(*evs);

    const cj::Value* error = doc.get("error");
    if (!error) return std::unexpected(doc.missing("error"));
    {
        static constexpr std::array<std::string_view, 1> ERROR_FIELDS{"codes"};
        cj::RecordReader r(*error, "struct ContractError", ERROR_FIELDS);
        if (auto c = r.check(); !c) return std::unexpected(c.error());
        auto codes = r.required("codes", cj::to_string_list);
        if (!codes) return std::unexpected(codes.error());
        out.error_codes = std::move(*codes);
    }
    return out;
}

std::expected<nlohmann::ordered_json, core::ApiError> contract_info_from(std::string_view text) {
    auto doc = read_contract_document(text);
    if (!doc) return std::unexpected(core::make_internal_error("Invalid embedded contract: " + doc.error()));

    nlohmann::ordered_json out;
    out["schemaVersion"] = doc->schema_version;
    nlohmann::ordered_json app;
    app["productName"] = doc->product_name;
    app["identifier"] = doc->identifier;
    out["app"] = std::move(app);
    out["commands"] = doc->commands;
    nlohmann::ordered_json events = nlohmann::ordered_json::array();
    for (const auto& e : doc->events) {
        nlohmann::ordered_json ev;
        ev["name"] = e.name;
        ev["status"] = e.status;
        events.push_back(std::move(ev));
    }
    out["events"] = std::move(events);
    out["errorCodes"] = doc->error_codes;
    return out;
}

std::expected<nlohmann::ordered_json, core::ApiError> contract_info() {
    return contract_info_from(contract_document_text());
}

}  // namespace nrv::app
