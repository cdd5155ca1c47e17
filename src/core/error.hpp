#pragma once
// The error value of every IPC command and the coded error text that carries a code up from a
// lower layer ("code: message").
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace nrv::core {

struct ApiError {
    std::string code;
    std::string message;
    std::optional<nlohmann::json> details;

    bool operator==(const ApiError&) const = default;
};

ApiError make_api_error(std::string_view code, std::string message);
ApiError make_api_error_with_details(std::string_view code, std::string message,
                                     nlohmann::json details);
ApiError make_internal_error(std::string_view message);

// "code: message".
std::string prefix_error_code(std::string_view code, std::string message);

// Splits at the first ": " when the part before is non-empty and holds no Unicode white space
// and a message follows. The code is not checked against any list: callers decide what they keep.
std::optional<std::pair<std::string_view, std::string_view>> split_coded_message(
    std::string_view text);

// Chooses a code by wording; the message is the whole text.
ApiError classify_error_message(std::string_view text);

// {"code":..,"details":..,"message":..}: keys in ascending order, details only when present.
nlohmann::json api_error_to_json(ApiError error);

// The 28 codes of the IPC contract, in the contract's order.
extern const char* const API_ERROR_CODES[28];

}  // namespace nrv::core
