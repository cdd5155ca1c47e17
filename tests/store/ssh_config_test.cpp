// The OpenSSH client configuration reader: small fixture files, checked against `ssh -G -F`
// where both report the same fields, and a table of the reader's own rules.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "store/helpers.hpp"
#include "store/ssh_config.hpp"

namespace nrv::store {
namespace {

using test::TempDir;

// A private HOME and a known local user name for every test here.
class SshConfig : public ::testing::Test {
protected:
    TempDir home;
    std::string local_user;

    // The tests compare paths and user names with exact values, so both must not depend on the
    // machine. The environment belongs to the whole process and is not restored; each test sets it
    // again with its own directory.
    void SetUp() override {
        ::unsetenv("USERPROFILE");
        ::unsetenv("USERNAME");
        ::setenv("HOME", home.path().c_str(), 1);
        // getpwuid returns null for a user id without an account entry, as can happen in
        // containers, so there is a fallback name.
        const passwd* pw = ::getpwuid(::geteuid());
        local_user = pw ? pw->pw_name : "root";
        ::setenv("USER", local_user.c_str(), 1);
    }

    // Parses the text directly; the path is passed along but no file is written there.
    SshConfigFile config(const std::string& text) {
        return parse_ssh_config_text(text, home / ".ssh/config");
    }
};

// The four fields that are compared with OpenSSH; an option missing from its output leaves the
// empty string or port 0.
struct SshView {
    std::string hostname, user, proxyjump;
    std::uint16_t port = 0;
};

// What `ssh -G` reports for an alias of a fixture file.
SshView ssh_g(const std::filesystem::path& file, const std::string& alias) {
    // Starts as a failure, so a command that never ran does not pass for a success.
    int rc = -1;
    // With -F, ssh ignores the system-wide configuration, and -G prints the resolved options
    // without connecting. Both words are put in single quotes for the shell, so fixture aliases
    // must not contain one.
    std::istringstream out(
        test::run_capture("ssh -G -F '" + file.string() + "' '" + alias + "' 2>/dev/null", &rc));
    // ASSERT_EQ would need a function returning void, so a failed run is recorded here and the
    // fields keep their defaults.
    EXPECT_EQ(rc, 0) << alias;
    SshView v;
    std::string line;
    while (std::getline(out, line)) {
        // Output lines are a lower-case keyword, a blank and the value. The split is at the first
        // blank, so a value may contain more of them.
        auto sp = line.find(' ');
        if (sp == std::string::npos) continue;
        std::string k = line.substr(0, sp), val = line.substr(sp + 1);
        if (k == "hostname") v.hostname = val;
        if (k == "user") v.user = val;
        if (k == "port") v.port = static_cast<std::uint16_t>(std::stoi(val));
        if (k == "proxyjump") v.proxyjump = val;
    }
    return v;
}

std::string lower(std::string s) {
    // tolower is undefined for negative values, which a plain char can hold, hence the cast to
    // unsigned char.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

TEST_F(SshConfig, AgreesWithOpenSsh) {
    const char* fixtures[] = {
        // Host name, user and port, keywords in any case, "=" forms, comments.
        "Host web # the web box\n"
        "  HostName web.example.com\n"
        "  USER deploy\n"
        "  port=2222\n"
        "Host eq\n"
        "  hostname = eq.example # trailing\n"
        "  User=\"quoted\"\n",
        // The first value obtained wins, also from an earlier wildcard block; options before
        // the first host line apply to every alias.
        "Port 2200\n"
        "Host *\n"
        "  User everyone\n"
        "Host db app\n"
        "  User dbadmin\n"
        "  Port 3300\n"
        "  HostName db.internal\n",
        // Negated patterns and ProxyJump through an alias with its own settings.
        "Host * !bastion\n"
        "  ProxyJump bastion\n"
        "Host bastion\n"
        "  HostName bastion.example\n"
        "  User jumper\n"
        "  Port 2022\n"
        "Host inner1 inner2\n"
        "  HostName 10.0.0.5\n",
        // Hops with their own user and port, and a bracketed IPv6 hop.
        "Host target\n"
        "  HostName target.example\n"
        "  ProxyJump ops@gw.example:2022,[2001:db8::1]:2200,plain.example\n"
        "  ProxyJump ignored.example\n",
        // A tab as separator and a CRLF file.
        "Host\ttabbed\r\n\tHostName\ttab.example\r\n\tUser\ttab\r\n",
    };
    for (const char* text : fixtures) {
        SCOPED_TRACE(text);
        auto path = home / "fixture";
        // A real file is needed here, because ssh has to read the same text as the parser.
        test::write_file(path, text);
        auto file = read_ssh_config_file(path);
        // Wildcard and negated patterns are not aliases, so the loop asks for concrete names such
        // as "db", "app" and "inner1".
        for (const auto& alias : collect_ssh_config_aliases(file.blocks)) {
            SCOPED_TRACE(alias);
            SshConfigHost ours = parse_ssh_config(file, alias);
            SshView theirs = ssh_g(path, alias);
            // Case has no meaning in host names, so a difference in letter case does not count as
            // a disagreement.
            EXPECT_EQ(lower(ours.host_name), lower(theirs.hostname));
            EXPECT_EQ(ours.user, theirs.user);
            EXPECT_EQ(ours.port, theirs.port);
            // Each ProxyJump hop as OpenSSH names it, resolved the way OpenSSH resolves a host.
            std::vector<std::string> parts;
            // ssh prints the ProxyJump value as one comma-separated text and does not resolve the
            // hops. Without a jump the text is empty, the loop adds nothing, and our list must be
            // empty as well.
            std::stringstream pj(theirs.proxyjump);
            for (std::string part; std::getline(pj, part, ',');) parts.push_back(part);
            // Stops the test on a differing count, since the loop below indexes both lists with
            // the same number.
            ASSERT_EQ(ours.jump_hosts.size(), parts.size()) << theirs.proxyjump;
            for (std::size_t i = 0; i < parts.size(); ++i) {
                std::string part = parts[i], user, port;
                if (auto at = part.rfind('@'); at != std::string::npos) {
                    user = part.substr(0, at);
                    part = part.substr(at + 1);
                }
                std::string host = part;
                // Brackets keep the colons of an IPv6 address apart from the one before the port:
                // "[2001:db8::1]:2200" becomes host "2001:db8::1" and port "2200".
                if (part.front() == '[') {
                    host = part.substr(1, part.find(']') - 1);
                    if (part.find("]:") != std::string::npos)
                        port = part.substr(part.find("]:") + 2);
                } else if (auto colon = part.find(':'); colon != std::string::npos) {
                    host = part.substr(0, colon);
                    port = part.substr(colon + 1);
                }
                // The hop name can be an alias itself, so ssh is asked again. "bastion" resolves
                // to bastion.example with user jumper and port 2022.
                SshView hop = ssh_g(path, host);
                const auto& h = ours.jump_hosts[i];
                EXPECT_EQ(lower(h.host), lower(hop.hostname));
                // A user or port written in the ProxyJump value goes before the one from the hop's
                // own block.
                EXPECT_EQ(h.username, user.empty() ? hop.user : user);
                EXPECT_EQ(h.port, port.empty() ? hop.port : std::stoi(port));
            }
        }
    }
}

TEST_F(SshConfig, ReadingRules) {
    auto file = config(
        "# comment line\n"
        "Include other.conf\n"
        "Host a \"b c\" 'd'\"e f\" *.wild ?x !neg A\n"
        "  User u # comment\n"
        "  HostName \"quoted # not a comment\"\n"
        "Match host z\n"
        "  User ignored\n"
        "  Include inside.conf\n"
        "Match all\n"
        "Host b\n"
        "  User back\n");
    // There are two Include and two Match lines, one Include even inside a Match block, but each
    // kind is reported once.
    EXPECT_EQ(file.warnings, (std::vector<std::string>{"Include directives were not expanded",
                                                       "Match blocks were not imported"}));
    // A Match line ends the current Host block, and what follows is dropped up to the next Host
    // line. Without that, "User ignored" would end up among the options of the first block.
    ASSERT_EQ(file.blocks.size(), 2u);
    // Quoted pieces that touch are joined, so 'd'"e f" becomes the one pattern "de f". Wildcards,
    // negations and the repeated "A" stay in the list, since matching needs them.
    EXPECT_EQ(file.blocks[0].patterns,
              (std::vector<std::string>{"a", "b c", "de f", "*.wild", "?x", "!neg", "A"}));
    // The "#" after the user starts a comment; the one inside the quoted host name is part of the
    // value. Values are kept as lists because an option can occur more than once.
    EXPECT_EQ(file.blocks[0].options.at("user"), std::vector<std::string>{"u"});
    EXPECT_EQ(file.blocks[0].options.at("hostname"),
              std::vector<std::string>{"quoted # not a comment"});
    EXPECT_EQ(file.blocks[1].options.at("user"), std::vector<std::string>{"back"});
    // Aliases leave out "*.wild", "?x" and "!neg", and "A" is dropped as a repeat of "a" in other
    // case. The order of first appearance is kept across blocks.
    EXPECT_EQ(collect_ssh_config_aliases(file.blocks),
              (std::vector<std::string>{"a", "b c", "de f", "b"}));
    // One quoted value loses its quotes before the split; two quoted words become one pattern.
    EXPECT_EQ(config("Host \"x y\"").blocks[0].patterns, (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(config("Host \"x\" \"y\"").blocks[0].patterns, (std::vector<std::string>{"x y"}));

    // The Match warning is given once; a file without such lines gives none.
    EXPECT_TRUE(config("Host x\n  User y").warnings.empty());
}

TEST_F(SshConfig, PortValues) {
    // A value that is not a number from 0 to 65535 falls back to 22: 65536 is one too many, and
    // "-1", "+" and an empty value are no numbers. A leading plus is accepted, and 0 is kept as
    // written.
    const std::pair<const char*, std::uint16_t> cases[] = {
        {"Port=2222", 2222}, {"Port 2222", 2222}, {"Port = 2222", 2222}, {"Port +2222", 2222},
        {"Port 0", 0},       {"Port 65536", 22},  {"Port abc", 22},      {"Port", 22},
        {"Port -1", 22},     {"Port +", 22},      {"Port 22 # c", 22},   {"Port \"2200\"", 2200},
    };
    for (const auto& [line, port] : cases)
        EXPECT_EQ(parse_ssh_config(config(std::string("Host h\n  ") + line), "h").port, port)
            << line;
}

TEST_F(SshConfig, ResolvingAnAlias) {
    auto file = config(
        "Host Web\n"
        "  HostName %h.example\n"
        "  IdentityFile ~/.ssh/id_%r\n"
        "  IdentityFile ~/.ssh/second\n"
        "  User dev\n"
        "Host tilde\n"
        "  IdentityFile ~\n"
        "Host q\n"
        "  HostName x%%hy\n"
        "  IdentityFile %d/k\n"
        "Host none\n"
        "  ProxyJump NONE\n");
    // The pattern "Web" matches whatever the case, but "%h" is replaced by the alias as it was
    // asked for, which gives "WEB.example".
    auto web = parse_ssh_config(file, "WEB");
    EXPECT_EQ(web.name, "WEB");
    EXPECT_EQ(web.host_name, "WEB.example");
    EXPECT_EQ(web.user, "dev");
    // The first of the two IdentityFile lines wins. Its "%r" becomes "dev" although the User line
    // comes later in the block, so tokens can be expanded only after the options have been
    // collected.
    EXPECT_EQ(web.private_key_path, (home.path() / ".ssh/id_dev").string());
    EXPECT_EQ(parse_ssh_config(file, "tilde").private_key_path, home.path().string());
    // "%%h": the host step runs first and sees "%h".
    auto pct = parse_ssh_config(file, "q");
    // In "x%%hy" the host step takes the second "%" together with the "h", puts the alias "q"
    // there and leaves "x%qy".
    EXPECT_EQ(pct.host_name, "x%qy");
    EXPECT_EQ(pct.private_key_path, home.path().string() + "/k");
    // The word "none" turns jumping off in whatever case it is written, and is not taken for a
    // host name.
    EXPECT_TRUE(parse_ssh_config(file, "none").jump_hosts.empty());
    auto unknown = parse_ssh_config(file, "elsewhere");
    // An alias that no block matches is still usable: it is its own host name, with the local
    // user, port 22 and no key.
    EXPECT_EQ(unknown.host_name, "elsewhere");
    EXPECT_EQ(unknown.user, local_user);
    EXPECT_EQ(unknown.port, 22);
    EXPECT_TRUE(unknown.private_key_path.empty());
}

TEST_F(SshConfig, ProxyJumpChains) {
    auto file = config(
        "Host a\n  ProxyJump b\n"
        "Host b\n  ProxyJump a\n"
        "Host hop\n  HostName hop.example\n  User hopper\n  Port 2200\n  IdentityFile /k\n"
        "  ProxyJump outer\n"
        "Host outer\n  HostName outer.example\n"
        "Host t\n  ProxyJump me@hop,hop:23, ,[::1]:bad,[nope,fe80::1,x:y:z,[::2]junk\n");
    auto a = parse_ssh_config(file, "a");
    // The two hosts name each other. Following b leads back to a, and there the chain must stop
    // instead of recursing without end. The outermost hop comes first, so the result is a, then b.
    ASSERT_EQ(a.jump_hosts.size(), 2u);
    EXPECT_EQ(a.jump_hosts[0].host, "a");
    EXPECT_EQ(a.jump_hosts[0].port, 22);
    EXPECT_EQ(a.jump_hosts[0].username, local_user);
    EXPECT_EQ(a.jump_hosts[1].host, "b");
    EXPECT_EQ(a.jump_hosts[1].auth_type, "agent");

    auto t = parse_ssh_config(file, "t");
    // Collected as tuples so that one comparison covers the order, the count and the four fields.
    std::vector<std::tuple<std::string, std::uint16_t, std::string, std::string>> got;
    for (const auto& h : t.jump_hosts) got.emplace_back(h.host, h.port, h.username, h.auth_type);
    // Ten hops would be too many: the blank item and the unclosed "[nope" are skipped, while hop
    // brings in outer each time it is named, and repeats are kept. "me@hop" overrides the user and
    // keeps port 2200; "hop:23" overrides the port and keeps the user hopper. A hop with an
    // identity file gets "key", the others "agent".
    const decltype(got) expected = {
        {"outer.example", 22, local_user, "agent"},  // hop's own jump host comes first
        {"hop.example", 2200, "me", "key"},
        {"outer.example", 22, local_user, "agent"},
        {"hop.example", 23, "hopper", "key"},
        {"::1", 22, local_user, "agent"},      // invalid bracketed port: no port named
        {"fe80::1", 22, local_user, "agent"},  // two or more colons: all host
        {"x:y:z", 22, local_user, "agent"},
        {"::2", 22, local_user, "agent"},  // text after "]" ignored
    };
    EXPECT_EQ(got, expected);
    EXPECT_EQ(t.jump_hosts[1].private_key_path, "/k");
}

TEST_F(SshConfig, Forwards) {
    auto file = config(
        "Host f\n"
        "  LocalForward 8080 db:5432\n"
        "  LocalForward *:9090 [2001:db8::5]:80\n"
        "  LocalForward [::1]:7070 web:80\n"
        "  LocalForward onlyoneword\n"
        "  RemoteForward 0.0.0.0:2000 localhost:22\n"
        "  RemoteForward 2001 nohostport\n"
        "  DynamicForward 1080\n"
        "  DynamicForward *:1081\n");
    auto f = parse_ssh_config(file, "f");
    std::vector<std::tuple<std::string, std::string, std::uint16_t, std::string, std::uint16_t>>
        got;
    for (const auto& d : f.forwards)
        got.emplace_back(d.type, d.bind_host, d.bind_port, d.dest_host, d.dest_port);
    const decltype(got) expected = {
        {"local", "127.0.0.1", 8080, "db", 5432}, {"local", "0.0.0.0", 9090, "2001:db8::5", 80},
        {"local", "::1", 7070, "web", 80},        {"remote", "0.0.0.0", 2000, "localhost", 22},
        {"dynamic", "127.0.0.1", 1080, "", 0},    {"dynamic", "0.0.0.0", 1081, "", 0},
    };
    EXPECT_EQ(got, expected);
    // Eight values examined, so the counter parts of the ids run over eight numbers.
    auto counter = [](const std::string& id) { return std::stoull(id.substr(id.rfind('-') + 1)); };
    // The two rejected lines use up a number as well. Neither is the first or the last of the
    // eight, so the distance is 8 - 1 = 7 and not 5. Comparing the distance keeps the test
    // independent of where the counter starts.
    EXPECT_EQ(counter(f.forwards.back().id) - counter(f.forwards.front().id), 7u);
    for (std::size_t i = 1; i < f.forwards.size(); ++i)
        EXPECT_NE(f.forwards[i].id, f.forwards[i - 1].id);
    EXPECT_EQ(f.forwards[0].id.rfind("fwd-", 0), 0u);
}

TEST_F(SshConfig, HelpersTable) {
    EXPECT_TRUE(match_host_pattern("*.Example.com", "web.example.COM"));
    // The star may match nothing: "w?b" already uses up the whole of "web".
    EXPECT_TRUE(match_host_pattern("w?b*", "web"));
    // The first "b" found is followed by "YbZc", so the matcher has to let the stars grow until
    // the final "c" is reached.
    EXPECT_TRUE(match_host_pattern("a*b*c", "aXbYbZc"));
    // The pattern has to cover the whole name, so the trailing "Y" makes it fail.
    EXPECT_FALSE(match_host_pattern("a*b", "aXbY"));
    EXPECT_TRUE(match_host_pattern("ab**", "ab"));
    // "%%" gives one percent sign, and the unknown "%x" is left as it stands.
    EXPECT_EQ(expand_ssh_tokens("%h-%r-%p-%%-%x", "h", "u", 2), "h-u-2-%-%x");
    // A backslash keeps the blank inside the word or the quote in it, and a double quote between
    // single quotes is an ordinary character.
    EXPECT_EQ(split_config_words(R"(a\ b "c d" 'e"f' g\"h)"),
              (std::vector<std::string>{"a b", "c d", "e\"f", "g\"h"}));
    EXPECT_EQ(parse_ssh_host_port(" h:1 "), (std::pair<std::string, std::uint16_t>{"h", 1}));
    EXPECT_EQ(parse_ssh_host_port("[::1]:22"), (std::pair<std::string, std::uint16_t>{"::1", 22}));
    // Both parts are required and the port must fit 16 bits. "a:b:1" is refused because a host
    // with colons needs brackets, and text between the bracket and the colon is not tolerated
    // here, unlike in ProxyJump.
    for (const char* bad : {"h", ":1", "a:b:1", "[::1]", "[::1]x:1", "h:x", "h:70000"})
        EXPECT_FALSE(parse_ssh_host_port(bad)) << bad;
    EXPECT_EQ(parse_forward_bind("80"), (std::pair<std::string, std::uint16_t>{"127.0.0.1", 80}));
    EXPECT_EQ(parse_forward_bind("*:80"), (std::pair<std::string, std::uint16_t>{"0.0.0.0", 80}));
    // An empty value has no port to bind, so it gives no result and not a default.
    EXPECT_FALSE(parse_forward_bind(""));
}

TEST_F(SshConfig, FileStates) {
    // A missing file is a normal state: the path is still reported, so a caller can name the place
    // that was looked at.
    auto missing = read_ssh_config();
    EXPECT_EQ(missing.path, home.path() / ".ssh" / "config");
    EXPECT_FALSE(missing.exists);
    EXPECT_TRUE(missing.blocks.empty());

    std::filesystem::create_directories(home / ".ssh");
    // The bytes 0xff and 0xfe cannot occur in UTF-8. One bad line discards the whole file,
    // including the valid "Host ok", while the file still counts as existing and no warning is
    // given.
    test::write_file(home / ".ssh/config", "Host ok\n  User \xff\xfe\n");
    auto invalid = read_ssh_config();
    EXPECT_TRUE(invalid.exists);
    EXPECT_TRUE(invalid.blocks.empty());
    EXPECT_TRUE(invalid.warnings.empty());

    std::filesystem::remove(home / ".ssh/config");
    // A directory in place of the file exists but cannot be read as text; the reader has to return
    // an empty result for it and not throw.
    std::filesystem::create_directories(home / ".ssh/config");
    auto dir = read_ssh_config();
    EXPECT_TRUE(dir.exists);
    EXPECT_TRUE(dir.blocks.empty());
}

}  // namespace
}  // namespace nrv::store
