#pragma once
// The IPC contract document compiled into the program, and the contract_info answer read from it.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace nrv::app {

// The document's text as compiled in (ends with one line feed).
std::string_view contract_document_text();

struct ContractEvent {
    std::string name;
    std::string status;
};

// The members of the document a client checks; everything else in it is skipped.
struct ContractDocument {
    std::uint32_t schema_version = 0;
    std::string product_name;
    std::string identifier;
    std::vector<std::string> commands;
    std::vector<ContractEvent> events;
    std::vector<std::string> error_codes;
};

std::expected<ContractDocument, std::string> read_contract_document(std::string_view text);

// contract_info on the given document text: {schemaVersion, app, commands, events, errorCodes}.
// A document that does not read fails with code internal, "Invalid embedded contract: ...".
std::expected<nlohmann::ordered_json, core::ApiError> contract_info_from(std::string_view text);

// contract_info on the compiled copy, read afresh on every call.
std::expected<nlohmann::ordered_json, core::ApiError> contract_info();

}  // namespace nrv::app
