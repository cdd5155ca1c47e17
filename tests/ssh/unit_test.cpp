// Pure parts of the session layer: request reading, destination parsing, helpers, error maps.
#include <gtest/gtest.h>

#include <cstdlib>

#include "ssh/auth.hpp"
#include "ssh/commands.hpp"
#include "ssh/exec.hpp"
#include "ssh/helpers.hpp"
#include "ssh/session.hpp"
#include "ssh/tunnel.hpp"
#include "store/config_store.hpp"
#include "store/secrets.hpp"

using namespace nrv;
using namespace nrv::ssh;

// Both variables get different paths, so each result shows which one was read. The environment
// belongs to the whole process, hence the restore at the end; the checks are EXPECT_ and not
// ASSERT_, so a failed one still reaches it.
TEST(KeyPaths, TheHomeDirectoryIsHome) {
    // A variable of another platform's name never redirects a key path on this one.
    const char* saved = std::getenv("HOME");
    // Copied before the first setenv, which may overwrite or free the text getenv pointed to. From
    // here on saved serves only as a null test.
    const std::string home = saved ? saved : "";
    ::setenv("HOME", "/home/keys", 1);
    ::setenv("USERPROFILE", "/elsewhere", 1);
    EXPECT_EQ(expand_home_path("~/.ssh/id"), "/home/keys/.ssh/id");
    // A backslash after the tilde also counts as a separator, and the result is joined with a
    // forward slash: ~\id becomes /home/keys/id.
    EXPECT_EQ(expand_home_path("~\\id"), "/home/keys/id");
    EXPECT_EQ(expand_home_path("~"), "/home/keys");
    // Only a leading tilde is expanded; one further along the path is an ordinary character.
    EXPECT_EQ(expand_home_path("/abs/~/x"), "/abs/~/x");
    ::unsetenv("USERPROFILE");
    // A HOME that was unset must be unset again, since a HOME set to an empty text is a different
    // state for later tests.
    if (saved)
        ::setenv("HOME", home.c_str(), 1);
    else
        ::unsetenv("HOME");
}

// Each row gives either a host and port or the exact error text. A row with an error leaves host
// and port unchecked.
TEST(ParseDestination, Cases) {
    struct Case {
        std::string in;
        std::string host;
        std::uint16_t port;
        std::string error;
    };
    // An unbracketed address is split at its last colon, so ::1:22 gives ::1 and 22. Outer spaces
    // and a plus sign before the port are accepted. Port 0 is refused with a text that ends there,
    // while 70000 and -1 have the input appended.
    std::vector<Case> cases = {
        {"[::1]:22", "::1", 22, ""},
        {"::1:22", "::1", 22, ""},
        {"  10.0.0.5:+443 ", "10.0.0.5", 443, ""},
        {"[::1]22", "", 0, "Destination is missing :port: [::1]22"},
        {"[::1:22", "", 0, "Destination is missing the closing ']': [::1:22"},
        {"10.0.0.5", "", 0, "Destination must be host:port: 10.0.0.5"},
        {" :22", "", 0, "Destination host must not be empty"},
        {"h:0", "", 0, "Destination port must be 1-65535"},
        {"h:70000", "", 0, "Destination port must be 1-65535: h:70000"},
        {"h:-1", "", 0, "Destination port must be 1-65535: h:-1"},
        {"   ", "", 0, "Destination must not be empty (expected host:port)"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto r = parse_destination(c.in);
        if (c.error.empty()) {
            // ASSERT_ leaves the whole test, so r is not dereferenced without a value; the rows
            // after a failing one are then not run.
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(r->first, c.host);
            EXPECT_EQ(r->second, c.port);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

// Reads requests from JSON text: what an empty object defaults to, which nulls and numbers are
// refused, and how strict a hop is compared with the top level.
TEST(ConnectRequestReader, DefaultsDuplicatesAndHops) {
    // The lambda returns a value, so ASSERT_ cannot be used in it and the parse result is
    // dereferenced even after a failed check: texts passed here must be valid JSON. Repeated keys
    // get through this parse, and it is read_connect_request that refuses them.
    auto read = [](std::string_view text) {
        auto v = core::json::parse(text);
        EXPECT_TRUE(v) << text;
        return read_connect_request(*v);
    };
    auto d = read("{}");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->port, 22);
    EXPECT_EQ(d->auth_type, "password");
    EXPECT_EQ(d->host_key_policy, "tofu");
    EXPECT_FALSE(d->credential_name);
    // An explicit null counts as absent for credentialName, unlike password below, where null is
    // refused. Unknown keys are ignored.
    EXPECT_TRUE(read(R"({"credentialName":null,"other":1})"));
    EXPECT_EQ(read(R"({"host":"a","host":"b"})").error(), "duplicate field `host`");
    // A hop must name its authType; the top level, read from an empty object above, falls back to
    // password.
    EXPECT_EQ(read(R"({"jump":[{"host":"h","port":22,"username":"u"}]})").error(),
              "missing field `authType`");
    // 70000 does not fit the 16 bits of a port, and 22.5 is no integer; both refuse the request
    // instead of being cut to fit.
    EXPECT_FALSE(read(R"({"port":70000})"));
    EXPECT_FALSE(read(R"({"port":22.5})"));
    EXPECT_FALSE(read(R"({"password":null})"));
    auto j = read(
        R"({"jump":[{"host":"h","port":2222,"username":"u","authType":"key","privateKey":"k"}]})");
    ASSERT_TRUE(j);
    ASSERT_EQ(j->jump.size(), 1u);
    EXPECT_EQ(j->jump[0].port, 2222);
    EXPECT_EQ(j->jump[0].private_key, "k");
}

TEST(SessionHelpers, Texts) {
    // Spaces are trimmed first, then the brackets go only as a pair, so a lone opening one stays.
    EXPECT_EQ(strip_host_brackets(" [::1] "), "::1");
    EXPECT_EQ(strip_host_brackets("[::1"), "[::1");
    EXPECT_EQ(describe_exit_status(std::nullopt), "no status");
    EXPECT_EQ(describe_exit_status(7u), "status 7");
    JumpConnect h;
    h.host = " [::1] ";
    h.port = 2200;
    // The hop number is printed as given, so callers pass it counted from 1. The host appears
    // trimmed but with its brackets, which keep the port apart from the address.
    EXPECT_EQ(jump_hop_label(2, h), "Jump host 2 ([::1]:2200)");
    auto a = next_connection_id();
    auto b = next_connection_id();
    // The number starts after a five-character prefix. The exact step of one holds only while
    // nothing else in the process takes an id between the two calls.
    EXPECT_EQ(std::stoull(b.substr(5)), std::stoull(a.substr(5)) + 1);
    struct Map {
        std::string text, exec_code, disconnect_code;
    };
    // The code depends on the operation as well as the text: an empty command is a validation
    // error for exec but internal for disconnect. The maps work from the message itself, so
    // rewording one can change its code.
    for (auto& m : std::vector<Map>{{"SSH connection not found", "not_found", "not_found"},
                                    {"Command must not be empty", "validation", "internal"},
                                    {"Could not open SSH channel: x", "exec", "internal"}}) {
        EXPECT_EQ(exec_error(m.text).code, m.exec_code) << m.text;
        EXPECT_EQ(disconnect_error(m.text).code, m.disconnect_code) << m.text;
    }
    WaitOutcome w;
    std::string got;
    OutputSink sink = [&](std::string_view c, bool) { got.append(c); };
    // Five bytes against a budget of 5 pass whole and leave 0, which is not yet an overrun. The
    // next byte is what sets limit_hit, returns false and never reaches the sink, so output
    // exactly as long as the cap is not reported as cut.
    std::optional<std::uint64_t> budget = 5;
    EXPECT_TRUE(write_capped_output("abcde", false, sink, budget, w));
    EXPECT_EQ(*budget, 0u);
    EXPECT_FALSE(write_capped_output("f", false, sink, budget, w));
    EXPECT_TRUE(w.limit_hit);
    EXPECT_EQ(got, "abcde");
    ExecOutput out;
    out.code = 3;
    out.stdout_text = "a";
    out.duration_ms = 12;
    // Compared as text, so key order counts too. A signal that was not set is written as null, not
    // left out.
    EXPECT_EQ(
        exec_output_json(out).dump(),
        R"({"code":3,"signal":null,"stdout":"a","stderr":"","truncated":false,"durationMs":12})");
}

// An exact address and port match wins. Failing that, the port alone decides, but only if a single
// forward in the list uses it.
TEST(RemoteForwards, FindMatchesAddressAndPortElseTheOnlyPort) {
    auto make = [](std::string id, std::string address, std::uint16_t port) {
        auto f = std::make_shared<ForwardRuntime>();
        f->id = std::move(id);
        f->bind_address = std::move(address);
        f->bind_port = port;
        return f;
    };
    struct Case {
        const char* name;
        std::vector<std::shared_ptr<ForwardRuntime>> list;
        std::string address;
        std::uint32_t port;
        std::string found;  // empty: none
    };
    auto lo = make("lo", "127.0.0.1", 8080);
    auto any = make("any", "0.0.0.0", 8080);
    auto other = make("other", "127.0.0.1", 9090);
    // With lo and any both on 8080, localhost names neither and the port is ambiguous, so nothing
    // is found; with lo and other, only lo has 8080 and is taken. In the folding row both forwards
    // share port 7000 and neither is spelled LOCALHOST, so neither rule applies.
    std::vector<Case> cases = {
        {"exact", {other, lo}, "127.0.0.1", 8080, "lo"},
        {"the only one on the port, named differently", {lo, other}, "localhost", 8080, "lo"},
        {"two on the port, neither named so", {lo, any}, "localhost", 8080, ""},
        {"two on the port, one named so", {lo, any}, "0.0.0.0", 8080, "any"},
        {"no case folding",
         {make("up", "LocalHost", 7000), make("up2", "localhost", 7000)},
         "LOCALHOST",
         7000,
         ""},
        {"no port", {lo}, "127.0.0.1", 8081, ""},
        {"empty", {}, "127.0.0.1", 8080, ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        RemoteForwardList list;
        list.items = c.list;
        auto f = find_remote_forward(list, c.address, c.port);
        // A null result is turned into an empty id, which is how the table writes that none was
        // found.
        EXPECT_EQ(f ? f->id : std::string(), c.found);
    }
}

TEST(RemoteForwards, RelaysRegisterUntilTheForwardStopsAndFinishedOnesArePurged) {
    core::Runtime rt(2, 1);
    auto forward = std::make_shared<ForwardRuntime>();
    // Nothing in this test opens the gate, so a task waiting on it can end only by being aborted.
    auto gate = std::make_shared<core::OneShot>();
    // Kept as a named local because a coroutine lambda reads its captures through the lambda
    // object, which has to outlive the coroutine.
    auto waiting = [gate]() -> asio::awaitable<void> { co_await gate->wait(); };
    auto quick =
        core::TaskHandle::spawn(rt.executor(), []() -> asio::awaitable<void> { co_return; });
    // Joined before it is registered, so it is certainly finished by the time the next
    // registration purges the list.
    core::block_on(rt.executor(), quick.join());
    register_relay_task(*forward, quick);
    auto running = core::TaskHandle::spawn(rt.executor(), waiting);
    register_relay_task(*forward, running);
    EXPECT_EQ(forward->tasks->size(), 1u);  // the finished one went at this registration
    // The stop is expected to wait for the relays and not merely ask them to end: running is
    // checked right after it without a join of its own.
    core::block_on(rt.executor(), stop_forward_relays(forward));
    EXPECT_TRUE(running.is_finished());
    EXPECT_EQ(forward->tasks->size(), 0u);
    // After the stop, a new relay is aborted at once and never kept.
    auto late = core::TaskHandle::spawn(rt.executor(), waiting);
    register_relay_task(*forward, late);
    // This join returns only if the registration aborted the task. If it did not, the test would
    // hang here instead of failing.
    core::block_on(rt.executor(), late.join());
    EXPECT_EQ(forward->tasks->size(), 0u);
    rt.stop();
}

TEST(LoadProfileSecrets, OnlyFlaggedSecretsAreAskedOf) {
    // A credential store that cannot be reached, as where no Secret Service runs: every read
    // fails and is counted.
    auto hop = [](std::string host, bool pw, bool pp, bool pk) {
        store::JumpHost h;
        h.host = std::move(host);
        // The port keeps its default of 22, which shows up again in the expected error text and in
        // the name of the hop's stored secret.
        h.username = "j";
        h.auth_type = "password";
        h.has_password = pw;
        h.has_passphrase = pp;
        h.has_private_key = pk;
        return h;
    };
    // The authentication type is key in each profile, so a profile without flags that causes no
    // read shows that the flags decide, not the type.
    auto profile = [](std::string id, bool pw, bool pp, bool pk,
                      std::vector<store::JumpHost> jump) {
        store::ConnectionProfile p;
        p.id = std::move(id);
        p.name = p.id;
        p.host = "h";
        p.username = "u";
        p.auth_type = "key";
        p.private_key_path = "/k";
        p.has_password = pw;
        p.has_passphrase = pp;
        p.has_private_key = pk;
        p.jump = std::move(jump);
        return p;
    };
    test::Env env(1);
    env.use_store({
        profile("none", false, false, false, {hop("a", false, false, false)}),
        profile("own-password", true, false, false, {}),
        profile("own-key", false, false, true, {}),
        profile("hop-passphrase", false, false, false,
                {hop("a", false, false, false), hop("b", false, true, false)}),
    });
    auto st = store::config_store(env.slot);
    ASSERT_TRUE(st) << st.error();
    int reads = 0;
    // Only reads are failed and counted; returning nullopt lets other operations go on as usual.
    env.secrets->set_fault(
        [&](platform::MemoryCredentialBackend::Op op,
            const platform::CredentialKey&) -> std::optional<platform::CredentialError> {
            if (op != platform::MemoryCredentialBackend::Op::read) return std::nullopt;
            ++reads;
            return platform::CredentialError{platform::CredentialError::Kind::other,
                                             "Secret Service unavailable"};
        });

    struct Case {
        std::string id;
        std::string error;  // empty: loads
    };
    const std::vector<Case> cases = {
        {"none", ""},
        {"own-password", "Could not read credential: Secret Service unavailable"},
        {"own-key", "Could not read credential: Secret Service unavailable"},
        {"hop-passphrase",
         "Could not read the passphrase of Jump host 2 (b:22): Could not read credential: "
         "Secret Service unavailable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // The counter runs across the table, so it is cleared to give each profile its own count.
        reads = 0;
        auto r = load_profile_secrets(**st, c.id);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(reads, 0);
            EXPECT_EQ(r->host, "h");
            EXPECT_TRUE(r->password.empty() && r->passphrase.empty() && r->private_key.empty());
            ASSERT_EQ(r->jump.size(), 1u);
            EXPECT_TRUE(r->jump[0].password.empty() && r->jump[0].passphrase.empty() &&
                        r->jump[0].private_key.empty());
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
            // Loading stops at the first failure. For hop-passphrase the single read also shows
            // that the unflagged hop a was passed over, and the error counts hops from 1, so b is
            // number 2.
            EXPECT_EQ(reads, 1);
        }
    }

    // Reachable again: the flagged secrets are read, an absent one is empty.
    env.secrets->set_fault(nullptr);
    const auto& dir = (*st)->secrets_dir();
    ASSERT_TRUE(store::set_connection_secret(
        dir, store::connection_secret_name("own-password", store::SecretKind::password), false,
        std::string("pw")));
    // The name is built from the hop's host, user and port, not its place in the chain. They must
    // equal those of the profile above (b, j, 22), or the load below would find nothing.
    ASSERT_TRUE(store::set_connection_secret(
        dir,
        store::jump_secret_name("hop-passphrase", store::jump_hop_secret_id("b", "j", 22),
                                store::SecretKind::passphrase),
        false, std::string("pp")));
    auto pw = load_profile_secrets(**st, "own-password");
    ASSERT_TRUE(pw) << pw.error();
    EXPECT_EQ(pw->password, "pw");
    auto pp = load_profile_secrets(**st, "hop-passphrase");
    ASSERT_TRUE(pp) << pp.error();
    ASSERT_EQ(pp->jump.size(), 2u);
    EXPECT_EQ(pp->jump[1].passphrase, "pp");
    // The flag says a key is stored but none is. That loads as an empty key without an error,
    // unlike a store that cannot be reached.
    auto key = load_profile_secrets(**st, "own-key");
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(key->private_key, "");
}
