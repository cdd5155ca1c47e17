#pragma once
// The option reading every nrv command shares.
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nrv::cli {

using Args = std::span<const std::string>;

struct ParsedArgs {
    std::vector<std::pair<std::string, std::string>> options;  // name without "--", value
    std::vector<std::string> flags;
    std::vector<std::string> positionals;
    std::vector<std::string> rest;  // everything after the first "--", untouched
};

// One pass from left to right: "--" ends parsing; an argument shorter than two bytes or not
// starting with "--" is a positional (so "-h" is one); "--name=value" only for value options;
// flags are looked up before value options; a value option takes the next argument, whatever
// it is. Errors: "unknown option --{}", "--{} requires a value".
std::expected<ParsedArgs, std::string> parse_options(
    Args args, std::initializer_list<std::string_view> value_options,
    std::initializer_list<std::string_view> flags);

// "-h" or "--help" before the first "--".
bool help_requested(Args args);
bool has_flag(const ParsedArgs& parsed, std::string_view flag);
// The last occurrence.
std::optional<std::string> option_value(const ParsedArgs& parsed, std::string_view name);
// The last value, untrimmed, when it is not blank; else "--{} is required".
std::expected<std::string, std::string> required_option(const ParsedArgs& parsed,
                                                        std::string_view name);
// The value trimmed of Unicode white space; nothing when absent or blank.
std::optional<std::string> optional_option(const ParsedArgs& parsed, std::string_view name);

// Trimmed, an optional "+", decimal digits that fit 64 bits; else "{option} must be a number of
// seconds, got `{text as typed}`".
std::expected<std::uint64_t, std::string> parse_seconds(std::string_view text,
                                                        std::string_view option);

// Blank or absent: none (the bridge's default, posix). Otherwise exactly posix, cmd or
// powershell once trimmed.
std::expected<std::optional<std::string>, std::string> parse_shell_option(
    const std::optional<std::string>& value);

}  // namespace nrv::cli
