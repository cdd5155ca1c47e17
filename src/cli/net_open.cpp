// `net open`: a loopback forward that lives as long as this command's bridge connection.
#include <limits>

#include "cli/commands.hpp"
#include "cli/session.hpp"
#include "cli/texts.hpp"
#include "core/unicode.hpp"

namespace nrv::cli {

// "5m" loses its unit and gives 5 * 60 = 300; "90" has no unit and keeps factor 1. "5 m" works
// too, since parse_seconds trims what is left. A lone "m" leaves an empty text and fails there as
// not a number.
std::expected<std::uint64_t, std::string> parse_ttl(std::string_view value) {
    std::string_view t = core::trim_unicode_white_space(value);
    if (t.empty())
        return std::unexpected(std::string("--ttl must not be empty (use 30s, 5m or 1h)"));
    std::uint64_t factor = 1;
    // The emptiness test above is what makes back() valid. An unknown or upper-case unit stays in
    // the text and is refused by the digit check.
    switch (t.back()) {
        case 'h':
            factor = 3600;
            t.remove_suffix(1);
            break;
        case 'm':
            factor = 60;
            t.remove_suffix(1);
            break;
        case 's':
            t.remove_suffix(1);
            break;
        default:
            break;
    }
    auto n = parse_seconds(t, "--ttl");
    if (!n)
        return std::unexpected("--ttl must be a number of seconds, got `" +
                               std::string(core::trim_unicode_white_space(t)) + "`");
    if (*n == 0) return std::unexpected(std::string("--ttl must be greater than zero"));
    // The bridge's maximum decides about a huge value; it is not refused here.
    if (*n > std::numeric_limits<std::uint64_t>::max() / factor)
        return std::numeric_limits<std::uint64_t>::max();
    return *n * factor;
}

// Printing the endpoint does not end this command; it goes on handling events until a closed
// event, an error or a failed write.
Outcome cmd_net_open(Args args, Stream& out, Stream& err) {
    if (args.empty())
        return std::unexpected(
            std::string("usage: nrv net open --host <id|name> --dest <host:port>"));
    if (args[0] != "open")
        return std::unexpected("unknown command `net " + args[0] + "`; expected `net open`");
    Args rest = args.subspan(1);
    if (help_requested(rest)) return status_after(write_text(out, net_open_help_text()), 0);
    auto parsed = parse_options(rest, {"host", "dest", "ttl"}, {});
    if (!parsed) return std::unexpected(parsed.error());
    auto host = required_option(*parsed, "host");
    if (!host) return std::unexpected(host.error());
    auto dest = required_option(*parsed, "dest");
    if (!dest) return std::unexpected(dest.error());
    nlohmann::json params = {{"dest", *dest}, {"host", *host}};
    // Without --ttl the key is left out altogether rather than sent as zero. option_value keeps
    // blank values, so `--ttl=` reaches parse_ttl and is refused instead of passing for absent.
    if (auto ttl = option_value(*parsed, "ttl")) {
        auto seconds = parse_ttl(*ttl);
        if (!seconds) return std::unexpected(seconds.error());
        params["ttlSec"] = *seconds;
    }
    auto request = start_request("net.open", std::move(params));
    if (!request) return std::unexpected(request.error());
    return follow(*request, [&](const agent::BridgeEvent& event) -> std::optional<Outcome> {
        if (const auto* e = std::get_if<agent::ResultEvent>(&event)) {
            const nlohmann::json* endpoint = nullptr;
            if (e->data.is_object()) {
                auto it = e->data.find("endpoint");
                if (it != e->data.end() && it->is_string()) endpoint = &*it;
            }
            // Without an address nobody could use the forward, so the command ends here instead of
            // waiting on it.
            if (!endpoint)
                return Outcome(
                    std::unexpected(std::string("the agent did not report a local endpoint")));
            // Written straight to the descriptor, so it is out before the wait goes on.
            return stop_on_error(write_line(out, shown(endpoint->get<std::string>())));
        }
        // Notices go to standard error, which leaves the endpoint line as the only thing a script
        // reads from standard output.
        if (const auto* e = std::get_if<agent::NoticeEvent>(&event))
            return stop_on_error(write_line(err, "nrv: " + shown(e->message)));
        if (const auto* e = std::get_if<agent::ErrorEvent>(&event))
            return Outcome(std::unexpected(error_event_text(*e)));
        // A closed forward is the normal end: the status is 0 whatever reason the bridge gives,
        // and the reason is only shown.
        if (const auto* e = std::get_if<agent::ClosedEvent>(&event))
            return status_after(write_line(err, "nrv: forward closed (" + shown(e->reason) + ")"),
                                0);
        return std::nullopt;
    });
}

}  // namespace nrv::cli
