/*
 * Reads the user's policy file into an AgentPolicy and answers, request by request, whether that
 * policy lets it through. Loading goes in two stages: the JSON is decoded into a RawPolicy of
 * plain values, then parse_agent_policy checks these and stores them trimmed, lower-cased and in
 * host:port normal form. The checks compare by plain string operations and normalise just the
 * request's side, so they rely on the entries already having that form. They share no state and
 * take the policy as an argument; a refusal comes back as a PolicyDenial, and the first fault
 * found ends the load.
 */
#include "agent_records/policy.hpp"

#include <array>
#include <cerrno>
#include <charconv>
#include <span>

#include "agent_records/private_files.hpp"
#include "agent_records/record_reading.hpp"
#include "core/fs.hpp"
#include "core/unicode.hpp"

namespace nrv::agent {

namespace json = core::json;
namespace fs = std::filesystem;
using detail::nullable;
using detail::present;

namespace {

// The order is visible to the user: expected_fields lists the names in the refusal as they stand
// here.
constexpr std::array<std::string_view, 6> POLICY_FIELDS = {
    "mode", "hosts", "commands", "network", "approvalTimeoutSec", "audit"};
constexpr std::array<std::string_view, 2> HOSTS_FIELDS = {"allow", "deny"};
constexpr std::array<std::string_view, 2> COMMANDS_FIELDS = {"allowContains", "denyContains"};
constexpr std::array<std::string_view, 2> NETWORK_FIELDS = {"allowDestinations", "maxTtlSec"};

// Goes before the JSON reader's own error only; faults in the values found later get messages that
// name the key instead.
constexpr std::string_view NOT_A_POLICY =
    "it is not a valid policy document (unknown keys are refused, so a typo cannot be ignored): ";

// Changes A to Z and nothing else, without the locale. Bytes of multi-byte UTF-8 characters are
// 0x80 or above and pass through, so "É" and "é" remain different.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The wording follows the count: two names give "`allow` or `deny`", three or more give "one of
// `mode`, `hosts`, ...".
std::string expected_fields(std::span<const std::string_view> fields) {
    auto q = [](std::string_view f) { return "`" + std::string(f) + "`"; };
    if (fields.size() == 1) return q(fields[0]);
    if (fields.size() == 2) return q(fields[0]) + " or " + q(fields[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < fields.size(); ++i) out += (i ? ", " : "") + q(fields[i]);
    return out;
}

// The policy file refuses keys it does not define, so a misspelt key never goes unnoticed.
std::expected<void, std::string> refuse_unknown_keys(const json::Value& v,
                                                     std::span<const std::string_view> fields) {
    // A value that is not an object has no keys to refuse and passes; both callers run the
    // reader's check() before this.
    if (v.kind != json::Kind::object) return {};
    // `members` and `key_ends` run in parallel, so the index of the unknown key also finds the
    // position for the message. The first unknown key in document order is reported.
    for (std::size_t i = 0; i < v.members.size(); ++i) {
        const auto& key = v.members[i].first;
        bool known = false;
        for (auto f : fields) known = known || f == key;
        if (!known)
            return std::unexpected("unknown field `" + key + "`, expected " +
                                   expected_fields(fields) + json::at(v.key_ends[i]));
    }
    return {};
}

// Values as decoded, not yet trimmed or range-checked. The optionals keep an absent key apart from
// a written 0, which parse_agent_policy refuses.
struct RawPolicy {
    std::optional<std::string> mode;
    std::vector<std::string> hosts_allow, hosts_deny, commands_allow, commands_deny, destinations;
    std::optional<std::uint64_t> max_ttl;
    std::optional<std::uint64_t> approval_timeout;
    bool audit = true;
};

// Reads one nested section. A null `v` means the section is absent: that succeeds without calling
// `read`, and the caller's fields keep their defaults. Unknown keys are refused before `read`
// takes any value.
template <class Read>
auto read_part(const json::Value* v, std::string_view type,
               std::span<const std::string_view> fields, Read read)
    -> std::expected<void, std::string> {
    if (!v) return {};
    json::RecordReader r(*v, type, fields, true);
    NRV_TRY(r.check());
    NRV_TRY(refuse_unknown_keys(*v, fields));
    return read(r);
}

// With no list to take, `out` stays as it was, here empty. An absent list and `[]` therefore mean
// the same to the checks.
std::expected<void, std::string> take_list(const json::RecordReader& r, std::string_view key,
                                           std::vector<std::string>& out) {
    NRV_TAKE(list, present(r, key, json::to_string_list));
    if (list) out = std::move(*list);
    return {};
}

// Sections are read in a fixed order, not in that of the document, so this order decides which of
// several faults is reported. Unknown top-level keys come before any value. The lambdas fill `p`
// by reference and run inside read_part, while `p` is alive.
std::expected<RawPolicy, std::string> read_raw_policy(const json::Value& v) {
    json::RecordReader r(v, "struct PolicyFile", POLICY_FIELDS, true);
    NRV_TRY(r.check());
    NRV_TRY(refuse_unknown_keys(v, POLICY_FIELDS));
    RawPolicy p;
    NRV_TAKE_INTO(p.mode, present(r, "mode", json::to_string));
    auto hosts = read_part(r.get("hosts"), "struct HostsFile", HOSTS_FIELDS,
                           [&](const json::RecordReader& h) -> std::expected<void, std::string> {
                               if (auto e = take_list(h, "allow", p.hosts_allow); !e) return e;
                               return take_list(h, "deny", p.hosts_deny);
                           });
    if (!hosts) return std::unexpected(hosts.error());
    auto commands = read_part(r.get("commands"), "struct CommandsFile", COMMANDS_FIELDS,
                              [&](const json::RecordReader& c) -> std::expected<void, std::string> {
                                  if (auto e = take_list(c, "allowContains", p.commands_allow); !e)
                                      return e;
                                  return take_list(c, "denyContains", p.commands_deny);
                              });
    if (!commands) return std::unexpected(commands.error());
    auto network = read_part(r.get("network"), "struct NetworkFile", NETWORK_FIELDS,
                             [&](const json::RecordReader& n) -> std::expected<void, std::string> {
                                 if (auto e = take_list(n, "allowDestinations", p.destinations); !e)
                                     return e;
                                 NRV_TAKE_INTO(p.max_ttl, nullable(n, "maxTtlSec", json::to_u64));
                                 return {};
                             });
    if (!network) return std::unexpected(network.error());
    NRV_TAKE_INTO(p.approval_timeout, nullable(r, "approvalTimeoutSec", json::to_u64));
    NRV_TAKE_INTO(p.audit, r.optional("audit", json::to_bool, true));
    return p;
}

// Removes every mark at the front, so a text that begins with two loses six bytes. The result is a
// view into the caller's text, which must outlive it.
std::string_view skip_byte_order_marks(std::string_view text) {
    constexpr std::string_view BOM = "\xEF\xBB\xBF";
    while (text.starts_with(BOM)) text.remove_prefix(BOM.size());
    return text;
}

}  // namespace

// The message lands in the middle of a sentence, so messages are written without a closing full
// stop. path_text keeps the result UTF-8 even when the path is not.
std::string PolicyFileError::text() const {
    return "The agent policy " + path_text(path) + " cannot be used: " + message +
           ". Every agent bridge request is refused until the file is fixed or removed";
}

fs::path policy_file_path(const fs::path& data_dir) {
    return data_dir / "agent-policy.json";
}

// Order and duplicates are kept, and one bad entry fails the whole list. " Web-01 " becomes
// "web-01".
std::expected<std::vector<std::string>, PolicyFileError> normalize_policy_list(
    const std::vector<std::string>& entries, std::string_view key, const fs::path& path) {
    std::vector<std::string> out;
    out.reserve(entries.size());
    for (const auto& e : entries) {
        auto t = core::trim_unicode_white_space(e);
        // An empty string is found in every command, so an empty deny entry would block all
        // commands and an empty allow entry would admit all of them.
        if (t.empty())
            return std::unexpected(
                PolicyFileError{path, std::string(key) + " must not contain an empty entry"});
        out.push_back(ascii_lower(t));
    }
    return out;
}

std::expected<AgentPolicy, PolicyFileError> parse_agent_policy(std::string_view text,
                                                               const fs::path& path) {
    auto fail = [&](std::string message) {
        return std::unexpected(PolicyFileError{path, std::move(message)});
    };
    // Tested before the JSON is read, so bad bytes are reported as a reading failure and not under
    // NOT_A_POLICY.
    if (!core::is_valid_utf8(text))
        return fail("it cannot be read: stream did not contain valid UTF-8");
    auto raw = detail::read_record_text(skip_byte_order_marks(text), read_raw_policy);
    if (!raw) return fail(std::string(NOT_A_POLICY) + raw.error());
    AgentPolicy p;
    // Without the key the default mode, allow, stands. " Read-Only " is accepted; an unknown word
    // is refused rather than taken as allow, and is quoted in its lower-cased form.
    if (raw->mode) {
        std::string mode = ascii_lower(core::trim_unicode_white_space(*raw->mode));
        if (mode == "allow")
            p.mode = PolicyMode::allow;
        else if (mode == "read-only")
            p.mode = PolicyMode::read_only;
        else if (mode == "ask")
            p.mode = PolicyMode::ask;
        else
            return fail("mode `" + mode + "` must be \"allow\", \"read-only\" or \"ask\"");
    }
    // Ties a decoded list to its key and its place in the policy. The members are references, so
    // `raw` and `p` must outlive the loop; `key` serves the error text.
    struct ListSpec {
        const std::vector<std::string>& in;
        std::string_view key;
        std::vector<std::string>& out;
    };
    for (const ListSpec& l :
         {ListSpec{raw->hosts_allow, "hosts.allow", p.allowed_hosts},
          ListSpec{raw->hosts_deny, "hosts.deny", p.denied_hosts},
          ListSpec{raw->commands_allow, "commands.allowContains", p.command_allow},
          ListSpec{raw->commands_deny, "commands.denyContains", p.command_deny}}) {
        auto n = normalize_policy_list(l.in, l.key, path);
        if (!n) return std::unexpected(n.error());
        // Allowed although `l` is const: the const does not reach through the reference member.
        l.out = std::move(*n);
    }
    // Destinations need more than trimming, so they go through parse_host_port, as the request's
    // destination does later. "[::1]:0443" is stored as "::1:443".
    for (const auto& d : raw->destinations) {
        // parse_host_port would refuse a blank entry too; testing it first gives the clearer
        // message.
        if (core::is_blank(d))
            return fail("network.allowDestinations must not contain an empty entry");
        auto normal = parse_host_port(d);
        if (!normal) return fail("network.allowDestinations entry `" + d + "` is not host:port");
        p.allowed_destinations.push_back(std::move(*normal));
    }
    // A ceiling of 0 would refuse every request that names a TTL and hand out 0 seconds to the
    // others.
    if (raw->max_ttl && *raw->max_ttl == 0)
        return fail(
            "network.maxTtlSec must be greater than 0; remove the key (default 600s) instead of "
            "setting 0");
    p.max_ttl_sec = raw->max_ttl;
    if (raw->approval_timeout) {
        if (*raw->approval_timeout == 0)
            return fail(
                "approvalTimeoutSec must be greater than 0; remove the key (default 300s) instead "
                "of setting 0");
        // The limit itself is accepted: 86400 passes, 86401 fails.
        if (*raw->approval_timeout > MAX_APPROVAL_TIMEOUT_SEC)
            return fail("approvalTimeoutSec must not exceed 86400 (24 hours), got " +
                        std::to_string(*raw->approval_timeout) +
                        "; a longer wait would keep the request and its connection parked for "
                        "the life of the process");
        p.approval_timeout_sec = *raw->approval_timeout;
    }
    p.audit = raw->audit;
    return p;
}

std::expected<AgentPolicy, PolicyFileError> load_agent_policy(const fs::path& data_dir) {
    fs::path path = policy_file_path(data_dir);
    auto text = core::read_whole_file(path);
    if (!text) {
        // Only a file that does not exist means "no policy". Other failures, such as missing
        // permission, must stay errors, or an unreadable policy would turn into the permissive
        // default.
        if (text.error() == ENOENT) return AgentPolicy{};
        return std::unexpected(
            PolicyFileError{path, "it cannot be read: " + core::os_error_text(text.error())});
    }
    return parse_agent_policy(*text, path);
}

// Both sides of a destination comparison pass through here, so a change to the form affects stored
// entries and requests alike. " Example.com:+0080 " gives "example.com:80". The brackets are lost
// in the split, so "[::1]:80" and "::1:80" give the same text.
std::optional<std::string> parse_host_port(std::string_view text) {
    text = core::trim_unicode_white_space(text);
    if (text.empty()) return std::nullopt;
    auto split = detail::split_host_port(text);
    if (!split) return std::nullopt;
    auto [host, port] = *split;
    std::string h = ascii_lower(core::trim_unicode_white_space(host));
    if (h.empty()) return std::nullopt;
    port = core::trim_unicode_white_space(port);
    // One sign is dropped: "+80" is 80, while "++80" fails at the digit test and a lone "+" leaves
    // nothing.
    if (!port.empty() && port.front() == '+') port.remove_prefix(1);
    if (port.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Tested after each digit, so the value is at most 65535 before the next multiplication
        // and cannot overflow, however long the text. Leading zeros add nothing.
        if (value > 65535) return std::nullopt;
    }
    // Also catches "000".
    if (value == 0) return std::nullopt;
    return h + ":" + std::to_string(value);
}

// A name not listed counts as not mutating and passes both read-only and ask, so a new method that
// changes something must be added here.
bool is_mutating_method(std::string_view method) {
    return method == "ssh.exec" || method == "net.open" || method == "task.run" ||
           method == "agent.run" || method == "task.retry" || method == "task.cancel";
}

// The exception for task.cancel holds in mode ask alone; check_read_only still refuses it.
bool needs_approval(const AgentPolicy& policy, std::string_view method) {
    return policy.mode == PolicyMode::ask && is_mutating_method(method) && method != "task.cancel";
}

// The message lists the methods that remain available by hand; keep it in step with
// is_mutating_method.
std::optional<PolicyDenial> check_read_only(const AgentPolicy& policy, std::string_view method) {
    if (policy.mode != PolicyMode::read_only || !is_mutating_method(method)) return std::nullopt;
    return PolicyDenial{std::string(method) +
                            " is refused: agent-policy.json sets mode to \"read-only\", so only "
                            "hosts.list, task.status, task.logs and ping are available. Edit the "
                            "policy file to allow write operations",
                        "policy_denied", "read_only"};
}

std::optional<PolicyDenial> check_host_policy(const AgentPolicy& policy, std::string_view host_id,
                                              std::string_view host_name) {
    auto id = core::trim_unicode_white_space(host_id);
    auto name = core::trim_unicode_white_space(host_name);
    // The lower-cased copies are for comparing; the message shows the trimmed id and name in their
    // own case.
    std::string lid = ascii_lower(id);
    std::string lname = ascii_lower(name);
    // Entries must equal the whole id or name: "web" does not match "web-01". An empty name
    // matches nothing, since empty entries are refused at load.
    auto matches = [&](const std::vector<std::string>& list) {
        for (const auto& e : list)
            if (e == lid || e == lname) return true;
        return false;
    };
    std::string shown = "Host `" + std::string(id) + "` (" + std::string(name) + ")";
    if (matches(policy.denied_hosts))
        return PolicyDenial{shown + " is denied by agent-policy.json hosts.deny", "policy_denied",
                            "host_denied"};
    // An empty allow list admits every host not denied. A host on both lists has already been
    // refused above.
    if (!policy.allowed_hosts.empty() && !matches(policy.allowed_hosts))
        return PolicyDenial{shown + " is not in agent-policy.json hosts.allow", "policy_denied",
                            "host_not_allowed"};
    return std::nullopt;
}

// Passes on the code and the reason but not the message, which holds the host's id and name.
PolicyDenial task_host_denial(const PolicyDenial& host_denial) {
    return PolicyDenial{"This task belongs to a host that agent-policy.json refuses (" +
                            host_denial.reason +
                            "). Use hosts.list to see the hosts this policy allows",
                        host_denial.code, host_denial.reason};
}

// Tests the destination first, then the TTL. With a ceiling of 120, a request for 300 is refused,
// 60 gives 60, and none gives 120.
std::expected<std::uint64_t, PolicyDenial> check_destination_policy(
    const AgentPolicy& policy, std::string_view destination,
    std::optional<std::uint64_t> requested_ttl_sec) {
    // Without a list the destination is not even parsed, so its form is not judged here.
    if (!policy.allowed_destinations.empty()) {
        auto normal = parse_host_port(destination);
        if (!normal)
            return std::unexpected(PolicyDenial{
                "Destination `" + std::string(destination) +
                    "` cannot be matched against agent-policy.json network.allowDestinations "
                    "(expected host:port)",
                "policy_denied", "destination_not_allowed"});
        bool allowed = false;
        // Compares text and resolves no names: an entry for a host name does not admit that host's
        // IP address.
        for (const auto& d : policy.allowed_destinations) allowed = allowed || d == *normal;
        if (!allowed)
            return std::unexpected(PolicyDenial{
                "Destination " + *normal + " is not in agent-policy.json network.allowDestinations",
                "policy_denied", "destination_not_allowed"});
    }
    std::optional<std::uint64_t> ttl;
    // A requested 0 counts as no request, so it gets the default instead of a zero lifetime.
    if (requested_ttl_sec && *requested_ttl_sec != 0) ttl = requested_ttl_sec;
    if (policy.max_ttl_sec) {
        if (ttl && *ttl > *policy.max_ttl_sec)
            return std::unexpected(PolicyDenial{
                "TTL " + std::to_string(*ttl) + "s exceeds agent-policy.json network.maxTtlSec (" +
                    std::to_string(*policy.max_ttl_sec) + "s); it is refused, not shortened",
                "policy_denied", "ttl_exceeds_max"});
        // The ceiling doubles as the default, even above 600: with a ceiling of 3600, a request
        // without a TTL gets 3600.
        return ttl.value_or(*policy.max_ttl_sec);
    }
    return ttl.value_or(DEFAULT_NET_TTL_SEC);
}

// Entries were trimmed at load, so "rm " is stored as "rm" and also matches "format". A deny match
// wins whatever the allow list says.
std::optional<PolicyDenial> check_command_policy(const AgentPolicy& policy,
                                                 std::string_view command) {
    std::string lower = ascii_lower(command);
    for (const auto& entry : policy.command_deny)
        if (lower.find(entry) != std::string::npos)
            return PolicyDenial{"Command is refused: it contains `" + entry +
                                    "`, which agent-policy.json commands.denyContains blocks",
                                "policy_denied", "command_denied"};
    // An empty list sets no condition; otherwise one matching entry is enough.
    if (!policy.command_allow.empty()) {
        bool any = false;
        for (const auto& entry : policy.command_allow)
            any = any || lower.find(entry) != std::string::npos;
        if (!any)
            return PolicyDenial{
                "Command is refused: agent-policy.json commands.allowContains is set and none of "
                "its entries match",
                "policy_denied", "command_not_allowed"};
    }
    return std::nullopt;
}

}  // namespace nrv::agent
