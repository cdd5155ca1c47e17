// nrv's top-level words, `hosts list` and `ssh exec`.
#include "agent_records/display_text.hpp"
#include "cli/commands.hpp"
#include "cli/session.hpp"
#include "cli/texts.hpp"
#include "core/take.hpp"
#include "core/unicode.hpp"

namespace nrv::cli {

namespace {

// Needs at least one argument, which cli_main makes sure of before calling. With a single word
// `after` is an empty span, and the branches for two-word commands test for that before they read
// after[0].
Outcome dispatch(Args args, Stream& out, Stream& err) {
    const std::string& word = args[0];
    Args after = args.subspan(1);
    // The help and version words count only in first place here; a later --help is left to the
    // command, which can then print its own text.
    if (word == "-h" || word == "--help" || word == "help")
        return status_after(write_text(out, usage_text()), 0);
    if (word == "-V" || word == "--version" || word == "version")
        return status_after(write_line(out, NRV_VERSION_LINE), 0);
    if (word == "hosts") {
        if (after.empty()) return std::unexpected(std::string("usage: nrv hosts list [--json]"));
        if (after[0] != "list")
            return std::unexpected("unknown command `hosts " + after[0] +
                                   "`; expected `hosts list`");
        return cmd_hosts_list(after.subspan(1), out);
    }
    if (word == "ssh") {
        if (after.empty())
            return std::unexpected(
                std::string("usage: nrv ssh exec --host <id|name> -- <command>"));
        if (after[0] != "exec")
            return std::unexpected("unknown command `ssh " + after[0] + "`; expected `ssh exec`");
        return cmd_ssh_exec(after.subspan(1), out, err);
    }
    if (word == "net") return cmd_net_open(after, out, err);
    if (word == "task") return cmd_task(after, out, err);
    if (word == "agent") return cmd_agent_run(after, out, err);
    if (word == "approvals") return cmd_approvals(after, out);
    // The usage text goes into the error itself, so it ends up on standard error with status 1,
    // unlike the same text asked for with --help. cli_main keeps line breaks in errors, which this
    // one relies on.
    return std::unexpected("unknown command `" + word + "`\n\n" + usage_text());
}

}  // namespace

// The one place where an error text becomes output and a status. Commands return their errors
// instead of printing them, so the "nrv: " prefix and the escaping are applied once.
int cli_main(Args args, Stream& out, Stream& err) {
    // Starts out holding a value, so the test after the loop succeeds unless a bad argument has
    // put an error in.
    Outcome outcome;
    if (args.empty()) {
        outcome = status_after(write_text(out, usage_text()), 2);
    } else {
        // Linux hands over bytes; a command line that is not text is refused before any word of
        // it is taken for a name, a path or a command.
        for (std::size_t i = 0; i < args.size(); ++i) {
            // Covers the words after "--" too, so a remote command is held to the same rule. The
            // number in the message starts at 1 for the top-level word.
            if (!core::is_valid_utf8(args[i])) {
                outcome = std::unexpected("argument " + std::to_string(i + 1) +
                                          " is not valid UTF-8 text");
                break;
            }
        }
        if (outcome) outcome = dispatch(args, out, err);
    }
    if (outcome) return *outcome;
    // Error texts often carry what the bridge or a file said: shown, line breaks kept.
    (void)write_text(err, "nrv: " + agent::visible_text(outcome.error(), true) + "\n");
    // The result of the write above is dropped on purpose: when standard error itself fails there
    // is nowhere left to report it, and the status still tells of the failure.
    return 1;
}

// One request and one reply: an error event, or anything else that is not a result, ends the
// command before a line is printed.
Outcome cmd_hosts_list(Args args, Stream& out) {
    auto parsed = parse_options(args, {}, {"json"});
    if (!parsed) return std::unexpected(parsed.error());
    auto request = start_request("hosts.list", nlohmann::json::object());
    if (!request) return std::unexpected(request.error());
    auto reply = client::wait_for_reply(request->client, request->id);
    if (!reply) return std::unexpected(reply.error());
    if (const auto* e = std::get_if<agent::ErrorEvent>(&reply->event))
        return std::unexpected(error_event_text(*e));
    const auto* result = std::get_if<agent::ResultEvent>(&reply->event);
    if (!result)
        return std::unexpected("unexpected agent response: " +
                               agent::event_debug_text(reply->event));
    // The reply's data is printed as it came, ahead of the search for "hosts", so this form does
    // not depend on the shape the table needs.
    if (has_flag(*parsed, "json")) {
        auto text = pretty_json(result->data);
        if (!text) return std::unexpected(text.error());
        return status_after(write_line(out, *text), 0);
    }
    // Points into result->data, which belongs to `reply`, so it is valid only as long as `reply`
    // is. Data that is no object, a missing key and a value that is no array all leave it null and
    // share one error.
    const nlohmann::json* hosts = nullptr;
    if (result->data.is_object()) {
        auto it = result->data.find("hosts");
        if (it != result->data.end() && it->is_array()) hosts = &*it;
    }
    if (!hosts) return std::unexpected(std::string("the agent did not return a host list"));
    NRV_TRY(write_line(out, "ID\tNAME\tENDPOINT\tUSERNAME\tAUTH"));
    // An empty array prints the header alone and still ends with 0. The first failed write stops
    // the loop.
    for (const auto& h : *hosts) {
        auto w =
            write_line(out, shown_field(h, "id") + "\t" + shown_field(h, "name") + "\t" +
                                shown_field(h, "host") + ":" + shown_field(h, "port") + "\t" +
                                shown_field(h, "username") + "\t" + shown_field(h, "authType"));
        if (!w) return std::unexpected(w.error());
    }
    return 0;
}

// Checks everything on the command line before start_request, so a malformed call does not reach
// the bridge. After that the command is driven by events until one of them yields an outcome.
Outcome cmd_ssh_exec(Args args, Stream& out, Stream& err) {
    if (help_requested(args)) return status_after(write_text(out, ssh_exec_help_text()), 0);
    auto parsed = parse_options(args, {"host", "timeout"}, {});
    if (!parsed) return std::unexpected(parsed.error());
    auto host = required_option(*parsed, "host");
    if (!host) return std::unexpected(host.error());
    // The command is taken only from behind "--", where parse_options reads no options, so dashes
    // inside it need no special care.
    if (parsed->rest.empty())
        return std::unexpected(std::string(
            "missing command; pass exactly one command string after `--`, for example:\n"
            "  nrv ssh exec --host web -- \"echo ok\""));
    // Several words are not joined, because the local shell has already removed their quotes: `--
    // ls "my dir"` arrives as two arguments, and joining them would make three remote words.
    if (parsed->rest.size() > 1)
        return std::unexpected(std::string(
            "expected exactly one command string after `--`; quote the command yourself, for "
            "example:\n  nrv ssh exec --host web -- \"cd /srv && ls -l\""));
    // Only the outer white space goes; spacing and line breaks inside the command reach the host
    // unchanged.
    std::string command(core::trim_unicode_white_space(parsed->rest[0]));
    if (command.empty())
        return std::unexpected(
            std::string("missing command; the argument after `--` must not be empty"));
    auto timeout = timeout_param(*parsed);
    if (!timeout) return std::unexpected(timeout.error());
    auto request = start_request("ssh.exec",
                                 {{"command", command}, {"host", *host}, {"timeoutSec", *timeout}});
    if (!request) return std::unexpected(request.error());
    // The callback gives nullopt for an event that does not end the command and an Outcome for one
    // that does.
    return follow(*request, [&](const agent::BridgeEvent& event) -> std::optional<Outcome> {
        // Remote output goes to the matching local stream, and notices go to standard error, so
        // redirecting standard output captures only what the remote command wrote there.
        if (const auto* e = std::get_if<agent::StdoutEvent>(&event))
            return stop_on_error(write_output_chunk(out, e->data));
        if (const auto* e = std::get_if<agent::StderrEvent>(&event))
            return stop_on_error(write_output_chunk(err, e->data));
        if (const auto* e = std::get_if<agent::NoticeEvent>(&event))
            return stop_on_error(write_line(err, "nrv: " + shown(e->message)));
        if (const auto* e = std::get_if<agent::ErrorEvent>(&event))
            return Outcome(std::unexpected(error_event_text(*e)));
        if (const auto* e = std::get_if<agent::ExitEvent>(&event))
            return exit_status(*e, err, false);
        return std::nullopt;
    });
}

}  // namespace nrv::cli
