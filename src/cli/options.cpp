/*
 * Splits a command's arguments into positionals, flags, options with values and the words after
 * "--", and reads typed values out of the result. A command hands parse_options the names it
 * accepts and then queries the returned ParsedArgs, which the lookups never change.
 * required_option and optional_option both build on option_value, so they agree on which repeated
 * option wins and differ in how they treat a blank one. help_requested works on the raw arguments,
 * so it can run before parsing and needs no valid command line.
 */
#include "cli/options.hpp"

#include <algorithm>
#include <charconv>

#include "core/unicode.hpp"

namespace nrv::cli {

namespace {

bool among(std::initializer_list<std::string_view> names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

std::expected<ParsedArgs, std::string> parse_options(
    Args args, std::initializer_list<std::string_view> value_options,
    std::initializer_list<std::string_view> flags) {
    ParsedArgs out;
    // An index rather than a range loop, because an option may take the following argument as its
    // value and skip it.
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--") {
            out.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
            break;
        }
        // A single dash does not start an option: "-" and "-x" are kept as positionals, and the
        // command decides whether it accepts them.
        if (arg.size() < 2 || !arg.starts_with("--")) {
            out.positionals.push_back(arg);
            continue;
        }
        std::string name = arg.substr(2);
        // Split at the first "=", so `--reason=a=b` gives the value "a=b". Only options with a
        // value may be written this way; `--json=1` is refused as unknown even where --json is a
        // flag.
        if (auto eq = name.find('='); eq != std::string::npos) {
            std::string key = name.substr(0, eq);
            if (!among(value_options, key)) return std::unexpected("unknown option --" + key);
            out.options.emplace_back(key, name.substr(eq + 1));
            continue;
        }
        if (among(flags, name)) {
            out.flags.push_back(name);
            continue;
        }
        // The next argument is taken whatever it looks like: `--reason --json` stores "--json" as
        // the reason, and a "--" in that place is a value, not the separator.
        if (among(value_options, name)) {
            if (i + 1 >= args.size()) return std::unexpected("--" + name + " requires a value");
            out.options.emplace_back(name, args[++i]);
            continue;
        }
        return std::unexpected("unknown option --" + name);
    }
    return out;
}

bool help_requested(Args args) {
    for (const auto& a : args) {
        // What follows belongs to another command: in `ssh exec --host web -- "ls" --help` the
        // last word does not ask for nrv's help.
        if (a == "--") return false;
        if (a == "-h" || a == "--help") return true;
    }
    return false;
}

bool has_flag(const ParsedArgs& parsed, std::string_view flag) {
    return std::find(parsed.flags.begin(), parsed.flags.end(), flag) != parsed.flags.end();
}

// Searched from the back, so the last of several equal options wins. An empty value is returned as
// such; only an option that was not given yields nullopt.
std::optional<std::string> option_value(const ParsedArgs& parsed, std::string_view name) {
    for (auto it = parsed.options.rbegin(); it != parsed.options.rend(); ++it)
        if (it->first == name) return it->second;
    return std::nullopt;
}

// A blank value counts as missing, but an accepted one is returned untrimmed.
std::expected<std::string, std::string> required_option(const ParsedArgs& parsed,
                                                        std::string_view name) {
    auto v = option_value(parsed, name);
    if (!v || core::is_blank(*v)) return std::unexpected("--" + std::string(name) + " is required");
    return *v;
}

// A blank value counts as not given, and an accepted one comes back trimmed.
std::optional<std::string> optional_option(const ParsedArgs& parsed, std::string_view name) {
    auto v = option_value(parsed, name);
    if (!v) return std::nullopt;
    auto t = core::trim_unicode_white_space(*v);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

std::expected<std::uint64_t, std::string> parse_seconds(std::string_view text,
                                                        std::string_view option) {
    auto fail = [&] {
        return std::unexpected(std::string(option) + " must be a number of seconds, got `" +
                               std::string(text) + "`");
    };
    std::string_view t = core::trim_unicode_white_space(text);
    // One leading plus is allowed: "+5" is 5, while "++5" and "-5" fail the digit test.
    if (t.starts_with('+')) t.remove_prefix(1);
    if (t.empty() || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return fail();
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    // All characters are digits by now, so what fails here is a number above the 64-bit range; it
    // gets the same message as a text that is no number.
    if (ec != std::errc() || p != t.data() + t.size()) return fail();
    return n;
}

std::expected<std::optional<std::string>, std::string> parse_shell_option(
    const std::optional<std::string>& value) {
    // A missing and a blank value both succeed with an empty optional, so the caller can tell "not
    // chosen" from an error. The accepted names are compared exactly, in lower case.
    if (!value) return std::optional<std::string>();
    std::string t(core::trim_unicode_white_space(*value));
    if (t.empty()) return std::optional<std::string>();
    if (t == "posix" || t == "cmd" || t == "powershell") return std::optional<std::string>(t);
    return std::unexpected("--shell must be posix, cmd or powershell, got `" + t + "`");
}

}  // namespace nrv::cli
