/*
 * Reads the contract text into a ContractDocument and writes that out again as the JSON answer of
 * the contract query. The text is first parsed into a tree of positioned values, then each record
 * in it is read against its own field list. The first failure ends the reading, so a partly filled
 * document is never returned.
 */
#include "app/contract.hpp"

#include <array>

#include "core/json.hpp"
#include "core/take.hpp"

namespace nrv::app {

namespace cj = core::json;

namespace {

template <class T>
using Read = std::expected<T, std::string>;

// Nested records keep the positions of the document text, so a broken compiled copy names the
// line at fault.
template <class T, class F>
Read<std::vector<T>> read_list(const cj::Value& v, F read_one) {
    // The kind is checked before the items are touched, and the message ends with the position
    // where the wrong value stops. An empty array is no error and gives an empty list.
    if (v.kind != cj::Kind::array)
        return std::unexpected(cj::invalid_type(v, "a sequence") + cj::at(v.end));
    std::vector<T> out;
    out.reserve(v.items.size());
    for (const auto& item : v.items) {
        // Stops at the first bad item: if the third of five fails, the two already read are
        // dropped with the list.
        NRV_TAKE(one, read_one(item));
        out.push_back(std::move(one));
    }
    return out;
}

// Flattens the record to its one field: {"name":"agent_start"} becomes the string "agent_start".
Read<std::string> read_command(const cj::Value& v) {
    static constexpr std::array<std::string_view, 1> FIELDS{"name"};
    cj::RecordReader r(v, "struct ContractCommand", FIELDS);
    NRV_TRY(r.check());
    return r.required("name", cj::to_string);
}

// `status` is kept as free text; no set of permitted values is enforced here.
Read<ContractEvent> read_event(const cj::Value& v) {
    static constexpr std::array<std::string_view, 2> FIELDS{"name", "status"};
    cj::RecordReader r(v, "struct ContractEvent", FIELDS);
    NRV_TRY(r.check());
    ContractEvent e;
    NRV_TAKE_INTO(e.name, r.required("name", cj::to_string));
    NRV_TAKE_INTO(e.status, r.required("status", cj::to_string));
    return e;
}

}  // namespace

std::expected<ContractDocument, std::string> read_contract_document(std::string_view text) {
    NRV_TAKE(root, cj::parse(text));

    static constexpr std::array<std::string_view, 5> FIELDS{"schemaVersion", "app", "commands",
                                                            "events", "error"};
    cj::RecordReader doc(root, "struct ContractDocument", FIELDS);
    // Runs before any field is read. After it, fields are taken in the order of this code, not of
    // the text, which decides the error reported when several are wrong.
    NRV_TRY(doc.check());

    ContractDocument out;
    NRV_TAKE_INTO(out.schema_version, doc.required("schemaVersion", cj::to_u32));

    // A nested record needs a reader of its own, so its raw value is fetched with get(), and a
    // null pointer is turned into the missing-field error by hand.
    const cj::Value* app = doc.get("app");
    if (!app) return std::unexpected(doc.missing("app"));
    {
        static constexpr std::array<std::string_view, 2> APP_FIELDS{"productName", "identifier"};
        cj::RecordReader r(*app, "struct ContractApp", APP_FIELDS);
        NRV_TRY(r.check());
        NRV_TAKE_INTO(out.product_name, r.required("productName", cj::to_string));
        NRV_TAKE_INTO(out.identifier, r.required("identifier", cj::to_string));
    }

    const cj::Value* commands = doc.get("commands");
    if (!commands) return std::unexpected(doc.missing("commands"));
    NRV_TAKE_INTO(out.commands, read_list<std::string>(*commands, read_command));

    const cj::Value* events = doc.get("events");
    if (!events) return std::unexpected(doc.missing("events"));
    NRV_TAKE_INTO(out.events, read_list<ContractEvent>(*events, read_event));

    const cj::Value* error = doc.get("error");
    if (!error) return std::unexpected(doc.missing("error"));
    {
        static constexpr std::array<std::string_view, 1> ERROR_FIELDS{"codes"};
        cj::RecordReader r(*error, "struct ContractError", ERROR_FIELDS);
        NRV_TRY(r.check());
        NRV_TAKE_INTO(out.error_codes, r.required("codes", cj::to_string_list));
    }
    return out;
}

// A reading failure becomes an internal error, with the reader's text after the prefix. The answer
// is not a plain copy of the input: the nested error.codes list comes out as the top-level
// errorCodes.
std::expected<nlohmann::ordered_json, core::ApiError> contract_info_from(std::string_view text) {
    auto doc = read_contract_document(text);
    if (!doc)
        return std::unexpected(
            core::make_internal_error("Invalid embedded contract: " + doc.error()));

    nlohmann::ordered_json out;
    out["schemaVersion"] = doc->schema_version;
    nlohmann::ordered_json app;
    app["productName"] = doc->product_name;
    app["identifier"] = doc->identifier;
    out["app"] = std::move(app);
    out["commands"] = doc->commands;
    // An explicit array, so that a contract without events answers [] and not null.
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

// The text is parsed again on every call; nothing is cached.
std::expected<nlohmann::ordered_json, core::ApiError> contract_info() {
    return contract_info_from(contract_document_text());
}

}  // namespace nrv::app
