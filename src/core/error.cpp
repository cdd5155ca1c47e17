/*
 * Builds the error values that commands return, and moves error codes in and out of plain text. A
 * lower layer can put a code before its message with prefix_error_code, and split_coded_message
 * recovers the two further up. Text without a code can go through classify_error_message, which
 * picks one by wording. api_error_to_json then gives the wire form. These functions share no
 * state.
 */
#include "core/error.hpp"

#include "core/unicode.hpp"

namespace nrv::core {

// The explicit size rejects a 29th entry at compile time, but a shortfall would leave null
// pointers at the end, so change the size, the header and the list together.
const char* const API_ERROR_CODES[28] = {
    "validation", "not_found", "authentication", "host_key",  "credential", "sftp",
    "ECONFLICT",  "EEXIST",    "ENOTEMPTY",      "EISDIR",    "ETOOLARGE",  "ETREELIMIT",
    "EACCES",     "ENOENT",    "EINVAL",         "ESIZE",     "EIO",        "exec",
    "terminal",   "ETIMEDOUT", "forward",        "cancelled", "internal",   "localfs",
    "EQUOTA",     "EBUSY",     "interrupted",    "agent"};

// The code is stored as given, without a look at API_ERROR_CODES.
ApiError make_api_error(std::string_view code, std::string message) {
    return ApiError{std::string(code), std::move(message), std::nullopt};
}

ApiError make_api_error_with_details(std::string_view code, std::string message,
                                     nlohmann::json details) {
    return ApiError{std::string(code), std::move(message), std::move(details)};
}

ApiError make_internal_error(std::string_view message) {
    return ApiError{"internal", std::string(message), std::nullopt};
}

// split_coded_message undoes this only if the code is non-empty and free of white space and the
// message is non-empty.
std::string prefix_error_code(std::string_view code, std::string message) {
    std::string out;
    out.reserve(code.size() + 2 + message.size());
    out.append(code);
    out.append(": ");
    out.append(message);
    return out;
}

std::optional<std::pair<std::string_view, std::string_view>> split_coded_message(
    std::string_view text) {
    // Only the first separator counts, so "ENOENT: open: failed" gives "ENOENT" and "open:
    // failed".
    auto at = text.find(": ");
    if (at == std::string_view::npos || at == 0) return std::nullopt;
    std::string_view code = text.substr(0, at);
    // Tells a code from ordinary prose: "Could not open: denied" has spaces before the colon and
    // is left whole. The views returned point into the caller's text and must not outlive it.
    if (contains_unicode_white_space(code)) return std::nullopt;
    std::string_view message = text.substr(at + 2);
    if (message.empty()) return std::nullopt;
    return std::pair{code, message};
}

namespace {
// The search is case-sensitive, which is why callers list both spellings of a phrase that may
// start a sentence.
bool has_any(std::string_view text, std::initializer_list<std::string_view> phrases) {
    for (auto p : phrases)
        if (text.find(p) != std::string_view::npos) return true;
    return false;
}
}  // namespace

ApiError classify_error_message(std::string_view text) {
    const char* code = "internal";
    // The order decides when several phrases occur: "Host key check timed out after 5 s" becomes
    // host_key, not ETIMEDOUT. Changing the wording of a message elsewhere can therefore change
    // its code, and text that matches nothing stays internal.
    if (has_any(text, {"host key", "Host key"})) {
        code = "host_key";
    } else if (has_any(text, {"authentication", "Authentication"})) {
        code = "authentication";
    } else if (has_any(text,
                       {"must not be empty", "must be between", "is required", "must not exceed",
                        "hop must not point at", "duplicate of the previous hop",
                        "must not contain control characters"})) {
        code = "validation";
    } else if (has_any(text, {"timed out after"})) {
        code = "ETIMEDOUT";
    }
    return make_api_error(code, std::string(text));
}

nlohmann::json api_error_to_json(ApiError error) {
    // nlohmann::json (not ordered_json) keeps object keys sorted, which is the wire order.
    nlohmann::json out = nlohmann::json::object();
    out["code"] = std::move(error.code);
    // Tests whether details were supplied, not what they hold, so an explicit JSON null is still
    // written out.
    if (error.details) out["details"] = std::move(*error.details);
    out["message"] = std::move(error.message);
    return out;
}

}  // namespace nrv::core
