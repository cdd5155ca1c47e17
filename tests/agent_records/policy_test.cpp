/*
 * Pins how the agent policy file is read and how the resulting AgentPolicy is applied to requests.
 * The PolicyFile tests pass JSON text through parse, or a real agent-policy.json in a temporary
 * directory through load_agent_policy, and compare loaded values and error wording. The
 * PolicyChecks tests then hand policies to the check functions, taking them from parse or from a
 * default AgentPolicy with a mode set, and compare the denials. The tests share no state, since
 * each builds its own directory or policy. Many are tables, so a new rule is often one more row.
 */
#include "agent_records/policy.hpp"

#include <gtest/gtest.h>

#include "agent_records/helpers.hpp"

namespace nrv::agent {
namespace {

using test::TempDir;

// The path is a fixed label, so that ErrorTextForTheClient can compare the whole client message.
// The policy itself comes from the text.
std::expected<AgentPolicy, PolicyFileError> parse(std::string_view text) {
    return parse_agent_policy(text, "/data/agent-policy.json");
}

TEST(PolicyFile, MissingFileIsTheDefaultPolicy) {
    TempDir d;
    auto p = load_agent_policy(d.path());
    ASSERT_TRUE(p);
    // Comparing with a default AgentPolicy would still pass if a default value changed, because
    // both sides would change together. The three lines after it therefore pin the values
    // themselves.
    EXPECT_EQ(*p, AgentPolicy{});
    EXPECT_EQ(p->mode, PolicyMode::allow);
    EXPECT_TRUE(p->audit);
    EXPECT_EQ(p->approval_timeout_sec, 300u);
}

// The same path is loaded three times with different contents, so a policy kept from an earlier
// load would show up as a wrong mode or as a success in the middle step.
TEST(PolicyFile, AnEditTakesEffectAtTheNextLoad) {
    TempDir d;
    test::write_file(d.path() / "agent-policy.json", R"({"mode":"ask"})");
    EXPECT_EQ(load_agent_policy(d.path())->mode, PolicyMode::ask);
    // The trailing comma is not valid JSON. The load has to report an error here and may not fall
    // back to the good policy read a moment ago.
    test::write_file(d.path() / "agent-policy.json", R"({"mode":"ask",})");
    auto broken = load_agent_policy(d.path());
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().path, d.path() / "agent-policy.json");
    test::write_file(d.path() / "agent-policy.json", R"({"mode":"read-only"})");
    EXPECT_EQ(load_agent_policy(d.path())->mode, PolicyMode::read_only);
}

TEST(PolicyFile, UnreadableFiles) {
    TempDir d;
    // A directory under the file's name exists but cannot be read as a file. That separates it
    // from the absent file, which loads as the default policy, and it fails even for root, whom
    // permission bits would not stop.
    std::filesystem::create_directory(d.path() / "agent-policy.json");
    auto dir = load_agent_policy(d.path());
    ASSERT_FALSE(dir);
    EXPECT_TRUE(dir.error().message.starts_with("it cannot be read: ")) << dir.error().message;
    // The byte 0xE9 followed by a quote is not valid UTF-8, so the text is refused as unreadable
    // and does not get the wording used for malformed JSON.
    auto latin1 = parse("{\"mode\":\"allow\xe9\"}");
    ASSERT_FALSE(latin1);
    EXPECT_TRUE(latin1.error().message.starts_with("it cannot be read: "));
}

// The message field holds the cause alone, as the tables below compare it. text() wraps it with
// the path, the consequence for requests and the remedy.
TEST(PolicyFile, ErrorTextForTheClient) {
    auto e = parse(R"({"mode":"deny"})");
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().text(),
              "The agent policy /data/agent-policy.json cannot be used: mode `deny` must be "
              "\"allow\", \"read-only\" or \"ask\". Every agent bridge request is refused until "
              "the file is fixed or removed");
}

// Two layers of rules meet in this table: the JSON must have the right shape, and the values must
// then make sense. For approvalTimeoutSec, -5 fails the first layer because it does not fit u64,
// while 0 fits u64 and fails the second with its own message.
TEST(PolicyFile, ReadingRules) {
    // Rows that start with this text fail on JSON syntax or on the shape of the document. Rows
    // with another error are well-formed documents whose values break a policy rule.
    const std::string doc =
        "it is not a valid policy document (unknown keys are refused, so a typo cannot be "
        "ignored): ";
    // Some results are easy to break by accident. Text holding nothing but byte order marks counts
    // as empty. Null stands for an absent key in approvalTimeoutSec and network.maxTtlSec, but is
    // an error for mode, audit, hosts and hosts.allow. The mode is trimmed and lower-cased before
    // it is compared, so " DENY " is reported as `deny`. The last row gives hosts as an array, its
    // allow and deny lists by position.
    struct Case {
        std::string text;
        std::string error;  // prefix of the message; empty: loads
    } cases[] = {
        {"", doc + "EOF while parsing a value"},
        {" \n\t ", doc + "EOF while parsing a value"},
        {"\xEF\xBB\xBF\xEF\xBB\xBF", doc + "EOF while parsing a value"},
        {"{}", ""},
        {"\xEF\xBB\xBF{\"mode\":\"ask\"}", ""},
        {R"({"hosts":{"alow":["a"]}})", doc + "unknown field `alow`, expected `allow` or `deny`"},
        {R"({"modes":"ask"})",
         doc + "unknown field `modes`, expected one of `mode`, `hosts`, `commands`, `network`, "
               "`approvalTimeoutSec`, `audit`"},
        {R"({"mode":"ask","mode":"allow"})", doc + "duplicate field `mode`"},
        {R"({"mode":null})", doc + "invalid type: null, expected a string"},
        {R"({"audit":null})", doc + "invalid type: null, expected a boolean"},
        {R"({"hosts":{"allow":null}})", doc + "invalid type: null, expected a sequence"},
        {R"({"hosts":{"allow":["a",1]}})", doc + "invalid type: integer `1`, expected a string"},
        {R"({"hosts":null})", doc + "invalid type: null, expected struct HostsFile"},
        {R"({"mode":"ask"} {})", doc + "trailing characters"},
        {R"({"mode":" Read-Only "})", ""},
        {R"({"mode":"deny"})", "mode `deny` must be \"allow\", \"read-only\" or \"ask\""},
        {R"({"mode":" DENY "})", "mode `deny` must be"},
        {R"({"hosts":{"allow":["   "]}})", "hosts.allow must not contain an empty entry"},
        {R"({"hosts":{"deny":[""]}})", "hosts.deny must not contain an empty entry"},
        {R"({"commands":{"allowContains":[" "]}})",
         "commands.allowContains must not contain an empty entry"},
        {R"({"commands":{"denyContains":["\t"]}})",
         "commands.denyContains must not contain an empty entry"},
        {R"({"approvalTimeoutSec":null})", ""},
        {R"({"approvalTimeoutSec":1})", ""},
        {R"({"approvalTimeoutSec":86400})", ""},
        {R"({"approvalTimeoutSec":0})",
         "approvalTimeoutSec must be greater than 0; remove the key (default 300s) instead of "
         "setting 0"},
        {R"({"approvalTimeoutSec":86401})",
         "approvalTimeoutSec must not exceed 86400 (24 hours), got 86401; a longer wait would "
         "keep the request and its connection parked for the life of the process"},
        {R"({"approvalTimeoutSec":-5})", doc + "invalid value: integer `-5`, expected u64"},
        {R"({"approvalTimeoutSec":2.5})", doc + "invalid type: floating point `2.5`"},
        {R"({"approvalTimeoutSec":"5"})", doc + "invalid type: string \"5\""},
        {R"({"network":{"maxTtlSec":0}})",
         "network.maxTtlSec must be greater than 0; remove the key (default 600s) instead of "
         "setting 0"},
        {R"({"network":{"maxTtlSec":null}})", ""},
        {R"({"network":{"allowDestinations":[" "]}})",
         "network.allowDestinations must not contain an empty entry"},
        {R"({"hosts":[["a"],["b"]]})", ""},
    };
    for (const auto& c : cases) {
        auto r = parse(c.text);
        if (c.error.empty()) {
            // The streamed text is evaluated only when the expectation fails, so error() is not
            // called on a policy that loaded.
            EXPECT_TRUE(r) << c.text << " -> " << r.error().message;
        } else {
            // ASSERT leaves the whole test at the first row that loads unexpectedly, because the
            // next check reads r.error(), which a loaded policy does not have.
            ASSERT_FALSE(r) << c.text;
            EXPECT_TRUE(r.error().message.starts_with(c.error))
                << c.text << " -> " << r.error().message;
        }
    }
}

// The lists are stored trimmed and in lower case. The host and command checks further down depend
// on that, since their policies are written in mixed case and still match.
TEST(PolicyFile, ValuesAreNormalised) {
    auto p = parse(R"({"mode":" Read-Only ","hosts":{"allow":[" Prod ","Web"],"deny":["DB"]},
                       "commands":{"denyContains":[" RM -RF "]},
                       "network":{"allowDestinations":["[::1]:22","HOST:22"],"maxTtlSec":120},
                       "approvalTimeoutSec":null,"audit":false})");
    ASSERT_TRUE(p) << p.error().message;
    EXPECT_EQ(p->mode, PolicyMode::read_only);
    EXPECT_EQ(p->allowed_hosts, (std::vector<std::string>{"prod", "web"}));
    EXPECT_EQ(p->denied_hosts, (std::vector<std::string>{"db"}));
    EXPECT_EQ(p->command_deny, (std::vector<std::string>{"rm -rf"}));
    // The brackets around an IPv6 host are dropped, so "[::1]:22" and "::1:22" become the same
    // entry and either spelling in the file matches.
    EXPECT_EQ(p->allowed_destinations, (std::vector<std::string>{"::1:22", "host:22"}));
    EXPECT_EQ(p->max_ttl_sec, 120u);
    // The document sets this key to null, which gives the same 300 seconds as leaving the key out.
    EXPECT_EQ(p->approval_timeout_sec, 300u);
    EXPECT_FALSE(p->audit);
}

// The text behaves as if split at its last colon: "::1:22" is host ::1 with port 22, while in
// "[::1]" what follows the last colon is no number. The port is read as a number and written back
// plainly, so "05432" becomes 5432 and "+0080" becomes 80. It must lie between 1 and 65535.
TEST(PolicyFile, HostPort) {
    struct Case {
        std::string in;
        std::optional<std::string> out;
    } cases[] = {
        {"[::1]:22", "::1:22"},    {"::1:22", "::1:22"},        {"10.0.0.5:+0080", "10.0.0.5:80"},
        {"HOST:22", "host:22"},    {" db : 05432 ", "db:5432"}, {"host", std::nullopt},
        {"host:", std::nullopt},   {":22", std::nullopt},       {"[::1]", std::nullopt},
        {"[::1]22", std::nullopt}, {"host:0", std::nullopt},    {"host:65536", std::nullopt},
        {"host:-1", std::nullopt}, {"host:22x", std::nullopt},  {"host:+", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_host_port(c.in), c.out) << c.in;
        // The same input also goes through the policy file, so both ways in must agree. It can be
        // pasted into the JSON unescaped because no row contains a quote or a backslash. The empty
        // input is left out below, since an empty entry has its own message, checked in
        // ReadingRules.
        auto p = parse(R"({"network":{"allowDestinations":[")" + c.in + "\"]}}");
        if (c.out) {
            EXPECT_TRUE(p) << c.in;
        } else if (!c.in.empty()) {
            ASSERT_FALSE(p) << c.in;
            EXPECT_EQ(p.error().message,
                      "network.allowDestinations entry `" + c.in + "` is not host:port");
        }
    }
}

// Names are matched exactly. "SSH.EXEC" and "ssh.exec " with a trailing space do not count as
// mutating, unlike host names and modes, which are trimmed and lower-cased.
TEST(PolicyChecks, MutatingMethods) {
    for (std::string_view m :
         {"ssh.exec", "net.open", "task.run", "agent.run", "task.retry", "task.cancel"})
        EXPECT_TRUE(is_mutating_method(m)) << m;
    for (std::string_view m :
         {"ping", "hosts.list", "task.status", "task.logs", "SSH.EXEC", "", "ssh.exec "})
        EXPECT_FALSE(is_mutating_method(m)) << m;
}

// Crosses three modes with ten methods. Read-only refuses the mutating ones outright, ask wants
// approval for them, and allow does neither.
TEST(PolicyChecks, ModesPerMethod) {
    AgentPolicy ro;
    ro.mode = PolicyMode::read_only;
    AgentPolicy ask;
    ask.mode = PolicyMode::ask;
    AgentPolicy allow;
    for (std::string_view m : {"ping", "hosts.list", "task.status", "task.logs", "ssh.exec",
                               "net.open", "task.run", "agent.run", "task.retry", "task.cancel"}) {
        // is_mutating_method serves as the yardstick here. The list behind it is pinned by
        // MutatingMethods, so a method classed wrongly shows up there and not in this test.
        bool mutating = is_mutating_method(m);
        auto denial = check_read_only(ro, m);
        EXPECT_EQ(denial.has_value(), mutating) << m;
        if (denial) {
            EXPECT_EQ(denial->reason, "read_only");
            EXPECT_EQ(denial->code, "policy_denied");
            EXPECT_EQ(denial->message,
                      std::string(m) +
                          " is refused: agent-policy.json sets mode to \"read-only\", so only "
                          "hosts.list, task.status, task.logs and ping are available. Edit the "
                          "policy file to allow write operations");
        }
        EXPECT_FALSE(check_read_only(allow, m)) << m;
        EXPECT_FALSE(check_read_only(ask, m)) << m;
        // task.cancel is the one exception: it is mutating, so read-only mode refuses it, yet ask
        // mode lets it through without approval.
        EXPECT_EQ(needs_approval(ask, m), mutating && m != "task.cancel") << m;
        EXPECT_FALSE(needs_approval(allow, m)) << m;
        EXPECT_FALSE(needs_approval(ro, m)) << m;
    }
}

// A host is matched by its id or by its name, after trimming and lower-casing, and the whole text
// has to match: "web-2" is not covered by the entry "web".
TEST(PolicyChecks, Hosts) {
    // "both" stands in the two lists on purpose. The result must be host_denied, which shows that
    // the deny list wins over the allow list.
    AgentPolicy p = *parse(R"({"hosts":{"allow":["web","both"],"deny":["prod","both"]}})");
    struct Case {
        std::string id, name;
        std::optional<std::string> reason;
        std::string message;
    } cases[] = {
        {"conn-1", "Prod", "host_denied",
         "Host `conn-1` (Prod) is denied by agent-policy.json hosts.deny"},
        {" prod ", "x", "host_denied", "Host `prod` (x) is denied by agent-policy.json hosts.deny"},
        {"conn-2", "both", "host_denied",
         "Host `conn-2` (both) is denied by agent-policy.json hosts.deny"},
        {"conn-3", "web-2", "host_not_allowed",
         "Host `conn-3` (web-2) is not in agent-policy.json hosts.allow"},
        {"conn-4", " WEB ", std::nullopt, ""},
        {"web", "anything", std::nullopt, ""},
    };
    // The message quotes the id trimmed but the name as it was given: " prod " appears as `prod`,
    // while "Prod" stays (Prod).
    for (const auto& c : cases) {
        auto d = check_host_policy(p, c.id, c.name);
        ASSERT_EQ(d.has_value(), c.reason.has_value()) << c.id << "/" << c.name;
        if (!d) continue;
        EXPECT_EQ(d->reason, *c.reason);
        EXPECT_EQ(d->message, c.message);
        EXPECT_EQ(d->code, "policy_denied");
    }
    // Without an allow list there is no restriction. An empty list means that any host may be
    // used, not that none may.
    EXPECT_FALSE(check_host_policy(AgentPolicy{}, "any", "host"));
    // For a task the reason is kept but the text is replaced, so the answer names neither the id
    // nor the name of the refused host.
    auto task = task_host_denial(*check_host_policy(p, "conn-3", "web-2"));
    EXPECT_EQ(task.message,
              "This task belongs to a host that agent-policy.json refuses (host_not_allowed). Use "
              "hosts.list to see the hosts this policy allows");
    EXPECT_EQ(task.reason, "host_not_allowed");
}

// On success the check returns the TTL to use. An absent TTL and a TTL of 0 both take the policy's
// value: 300 for the listed policy, 600 for the default one.
TEST(PolicyChecks, DestinationsAndTtl) {
    AgentPolicy listed =
        *parse(R"({"network":{"allowDestinations":["127.0.0.1:5432"],"maxTtlSec":300}})");
    // With no destinations listed there is nothing to match against, so even "not a destination"
    // passes. The 600 seconds are a default and not a ceiling: a request for 100000 is granted in
    // full.
    AgentPolicy open;
    struct Case {
        const AgentPolicy* policy;
        std::string dest;
        std::optional<std::uint64_t> ttl;
        // An empty value marks a row that must be refused, and reason and message are compared
        // only for those rows. A request for 301 against a maximum of 300 is such a row, because
        // the TTL is not cut down to fit.
        std::optional<std::uint64_t> effective;
        std::string reason, message;
    } cases[] = {
        {&listed, "127.0.0.1:05432", std::nullopt, 300, "", ""},
        {&listed, " 127.0.0.1:5432 ", 0, 300, "", ""},
        {&listed, "127.0.0.1:5432", 120, 120, "", ""},
        {&listed, "127.0.0.1:5432", 301, std::nullopt, "ttl_exceeds_max",
         "TTL 301s exceeds agent-policy.json network.maxTtlSec (300s); it is refused, not "
         "shortened"},
        {&listed, "127.0.0.1:5433", std::nullopt, std::nullopt, "destination_not_allowed",
         "Destination 127.0.0.1:5433 is not in agent-policy.json network.allowDestinations"},
        {&listed, "127.0.0.1", std::nullopt, std::nullopt, "destination_not_allowed",
         "Destination `127.0.0.1` cannot be matched against agent-policy.json "
         "network.allowDestinations (expected host:port)"},
        {&open, "not a destination", std::nullopt, 600, "", ""},
        {&open, "x:1", 0, 600, "", ""},
        {&open, "x:1", 100000, 100000, "", ""},
    };
    for (const auto& c : cases) {
        auto r = check_destination_policy(*c.policy, c.dest, c.ttl);
        if (c.effective) {
            ASSERT_TRUE(r) << c.dest << " -> " << r.error().message;
            EXPECT_EQ(*r, *c.effective) << c.dest;
        } else {
            ASSERT_FALSE(r) << c.dest;
            EXPECT_EQ(r.error().reason, c.reason);
            EXPECT_EQ(r.error().message, c.message);
        }
    }
}

// Entries match anywhere in the command and without regard to case. The deny list is looked at
// first: "ls; Rm -RF /" contains the allowed "ls" but is refused for `rm -rf`.
TEST(PolicyChecks, Commands) {
    // "RM -rf" is written in mixed case to show that the stored entry, which the denial quotes, is
    // in lower case.
    AgentPolicy p =
        *parse(R"({"commands":{"allowContains":["ls","cat"],"denyContains":["RM -rf","sudo"]}})");
    struct Case {
        std::string command;
        std::optional<std::string> reason;
        std::string message;
    } cases[] = {
        {"ls -la", std::nullopt, ""},
        {"LS", std::nullopt, ""},
        {"ls; Rm -RF /", "command_denied",
         "Command is refused: it contains `rm -rf`, which agent-policy.json commands.denyContains "
         "blocks"},
        {"sudo cat x", "command_denied",
         "Command is refused: it contains `sudo`, which agent-policy.json commands.denyContains "
         "blocks"},
        {"whoami", "command_not_allowed",
         "Command is refused: agent-policy.json commands.allowContains is set and none of its "
         "entries match"},
    };
    for (const auto& c : cases) {
        auto d = check_command_policy(p, c.command);
        ASSERT_EQ(d.has_value(), c.reason.has_value()) << c.command;
        // A permitted command has no denial to look into, so the row ends here.
        if (!d) continue;
        EXPECT_EQ(d->reason, *c.reason);
        EXPECT_EQ(d->message, c.message);
    }
    EXPECT_FALSE(check_command_policy(AgentPolicy{}, "rm -rf /"));
}

}  // namespace
}  // namespace nrv::agent
