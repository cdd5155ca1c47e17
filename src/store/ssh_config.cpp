/*
 * Turns SSH client config text into blocks of host patterns with their options, then resolves an
 * alias against those blocks into connection settings, jump hosts and port forwards. Parsing only
 * records what was written, with keywords in lower case; defaults, token expansion and validation
 * of ports and forwards wait until an alias is resolved. Resolution walks the blocks in file order
 * and calls itself for each ProxyJump hop, carrying the aliases already on the path so that a loop
 * ends. Bad values are skipped or replaced by defaults rather than reported as errors. The only
 * state shared between calls is the counter behind forward ids.
 */
#include "store/ssh_config.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>

#include "core/fs.hpp"
#include "core/time.hpp"
#include "core/unicode.hpp"

namespace nrv::store {

namespace {

// Keeps forward ids distinct within the process even when several are made in the same
// millisecond; atomic so that concurrent resolutions never draw the same number.
std::atomic<std::uint64_t> g_forward_id_counter{1};

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The size test is sound because lowering ASCII letters never changes the length, and it avoids
// building two copies for strings that cannot match.
bool ascii_iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

std::string trim(std::string_view s) {
    return std::string(core::trim_unicode_white_space(s));
}

// One character of UTF-8 text at `pos`: its code point (or the lone byte of an ill-formed
// sequence) and its bytes.
struct Char {
    char32_t cp;
    std::string_view bytes;
};
// Needs pos < text.size() and always moves pos forward, so the loops calling it end even on
// malformed text.
Char next_char(std::string_view text, std::size_t& pos) {
    std::size_t start = pos;
    auto cp = core::next_code_point(text, pos);
    if (!cp) {
        pos = start + 1;
        // Setting the bits of 0x110000 lifts the byte above the last Unicode code point, 0x10FFFF,
        // so it can never be taken for a quote, a backslash or white space. The raw byte stays in
        // `bytes`, so callers copy it through unchanged.
        return {static_cast<unsigned char>(text[start]) | 0x110000u, text.substr(start, 1)};
    }
    return {*cp, text.substr(start, pos - start)};
}

bool is_space(char32_t cp) {
    // The range test keeps the marked values of ill-formed bytes away from the Unicode lookup.
    return cp < 0x110000 && core::is_unicode_white_space(cp);
}

// Drops a "#" comment that stands outside quotes and is not escaped.
std::string_view strip_comment(std::string_view line) {
    bool escape = false;
    char quote = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        // A backslash sets the flag and the next character clears it, whatever it is, so "\#"
        // keeps its "#" and a doubled backslash escapes nothing after it. The test comes before
        // the quote handling, so an escaped quote neither opens nor closes a quoted part.
        if (escape || c == '\\') {
            escape = !escape;
            continue;
        }
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '#') {
            return line.substr(0, i);
        }
    }
    return line;
}

// `from` must not be empty: the search would then hit at the same position for ever. Inserted text
// is not searched again within one call, so a replacement that contains `from` cannot loop.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t pos = 0;
    for (;;) {
        std::size_t hit = text.find(from, pos);
        if (hit == std::string::npos) break;
        out.append(text, pos, hit - pos);
        out.append(to);
        pos = hit + from.size();
    }
    out.append(text, pos, std::string::npos);
    text = std::move(out);
}

// A whole unsigned 16-bit decimal number, optionally after one "+".
std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after each digit, so n never exceeds 655359 before the test and a long run of
        // digits cannot wrap round into a valid port. Port 0 passes.
        if (n > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(n);
}

// Splits at whichever comes first, "=" or white space, so "Port=22", "Port 22" and "Port = 22" all
// give "port" and "22". A keyword standing alone gets an empty value; a line with nothing before
// the "=" gives none.
std::optional<std::pair<std::string, std::string>> keyword_and_value(std::string_view line) {
    std::size_t eq = line.find('=');
    std::size_t ws = std::string_view::npos;
    std::size_t ws_end = 0;
    for (std::size_t pos = 0; pos < line.size();) {
        std::size_t at = pos;
        Char c = next_char(line, pos);
        if (is_space(c.cp)) {
            ws = at;
            ws_end = pos;
            break;
        }
    }
    std::string keyword, value;
    if (eq != std::string_view::npos && (ws == std::string_view::npos || eq < ws)) {
        keyword = std::string(line.substr(0, eq));
        value = std::string(line.substr(eq + 1));
    } else if (ws != std::string_view::npos) {
        keyword = std::string(line.substr(0, ws));
        value = trim(line.substr(ws_end));
        // In "Port = 22" the white space comes first, which leaves "= 22" here; the "=" goes now
        // and the later trim removes the space behind it.
        if (!value.empty() && value.front() == '=') value.erase(0, 1);
    } else {
        keyword = std::string(line);
    }
    keyword = ascii_lower(trim(keyword));
    if (keyword.empty()) return std::nullopt;
    value = trim(value);
    // The length test keeps a single quote character from counting as both its opening and closing
    // quote, where size() - 2 would wrap.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
        replace_all(value, "\\\"", "\"");
        replace_all(value, "\\'", "'");
    }
    return std::pair{std::move(keyword), std::move(value)};
}

// `keyword` must be in lower case, as the parser stores it. The pointer refers into the block and
// holds only while the block is alive and unchanged; callers may rely on at least one value behind
// it.
const std::vector<std::string>* option(const SshConfigBlock& block, const char* keyword) {
    auto it = block.options.find(keyword);
    if (it == block.options.end() || it->second.empty()) return nullptr;
    return &it->second;
}

// A matching "!" pattern vetoes the block wherever it stands in the list, so "* !db" covers all
// aliases but "db". A block with nothing but "!" patterns never applies, since a positive match is
// also required.
bool block_applies(const SshConfigBlock& block, std::string_view alias) {
    bool positive = false;
    for (const auto& p : block.patterns) {
        if (!p.empty() && p.front() == '!') {
            if (match_host_pattern(std::string_view(p).substr(1), alias)) return false;
        } else if (match_host_pattern(p, alias)) {
            positive = true;
        }
    }
    return positive;
}

// Paths are shown as text; bytes that are not UTF-8 (a HOME set so) become U+FFFD.
std::string display(const std::filesystem::path& path) {
    return core::utf8_lossy(path.string());
}

std::string home_display() {
    return display(home_dir_from_env());
}

std::string expand_key_path(const std::string& value) {
    if (value.empty()) return value;
    // The two characters of the prefix are cut before joining: a remainder starting with "/" would
    // count as absolute and replace the home directory. Forms such as "~name/key" are returned as
    // they are.
    if (value.rfind("~/", 0) == 0 || value.rfind("~\\", 0) == 0)
        return display(home_dir_from_env() / value.substr(2));
    if (value == "~") return home_display();
    return value;
}

// A variable whose bytes are not UTF-8 counts as unset, so default_user_name moves on to its next
// source.
std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    std::string s(v);
    if (!core::is_valid_utf8(s)) return std::nullopt;
    return s;
}

}  // namespace

std::filesystem::path home_dir_from_env() {
    // With HOME unset, the paths built on this become relative to the working directory.
    if (const char* v = std::getenv("HOME")) return std::filesystem::path(v);
    return std::filesystem::path(".");
}

std::string default_user_name() {
    if (auto v = env_text("USERNAME")) return *v;
    if (auto v = env_text("USER")) return *v;
    return "root";
}

// Options before the first Host line go into an implicit "*" block and so apply to every alias. A
// Match line closes the open block, and the options after it are dropped until the next Host line,
// because its conditions are not evaluated. Each of the two warnings is given at most once per
// text, however many such lines there are.
SshConfigFile parse_ssh_config_text(std::string_view text, std::filesystem::path path) {
    SshConfigFile file;
    file.path = std::move(path);
    file.exists = true;
    std::optional<SshConfigBlock> current;
    bool inside_match = false;
    bool warned_include = false, warned_match = false;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t nl = text.find('\n', start);
        std::string_view line =
            text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        bool last = nl == std::string_view::npos;
        // Going one past the end stops the loop after the last line; plain size() would satisfy
        // the loop condition again and never finish.
        start = last ? text.size() + 1 : nl + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::string content = trim(strip_comment(line));
        if (content.empty()) continue;
        auto kv = keyword_and_value(content);
        if (!kv) continue;
        auto& [keyword, value] = *kv;
        if (keyword == "host") {
            // Stored as soon as the next block begins, which keeps the blocks in file order;
            // resolution depends on it, because the first value found wins.
            if (current) file.blocks.push_back(std::move(*current));
            current = SshConfigBlock{split_config_words(value), {}};
            inside_match = false;
        } else if (keyword == "match") {
            if (current) file.blocks.push_back(std::move(*current));
            current.reset();
            inside_match = true;
            if (!warned_match) {
                file.warnings.emplace_back(SSH_CONFIG_MATCH_WARNING);
                warned_match = true;
            }
        } else if (keyword == "include") {
            if (!warned_include) {
                file.warnings.emplace_back(SSH_CONFIG_INCLUDE_WARNING);
                warned_include = true;
            }
        } else if (!inside_match) {
            if (!current) current = SshConfigBlock{{"*"}, {}};
            // Repeated keywords pile up in the order written; whether the first or all of them
            // count is decided in parse_ssh_config.
            current->options[keyword].push_back(value);
        }
    }
    if (current) file.blocks.push_back(std::move(*current));
    return file;
}

SshConfigFile read_ssh_config_file(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        SshConfigFile file;
        file.path = path;
        return file;
    }
    auto bytes = core::read_whole_file(path);
    std::string text;
    // A file that exists but cannot be read, or is not UTF-8, is parsed as empty text: it is
    // marked as existing and has no blocks.
    if (bytes && core::is_valid_utf8(*bytes)) text = std::move(*bytes);
    return parse_ssh_config_text(text, path);
}

SshConfigFile read_ssh_config() {
    return read_ssh_config_file(home_dir_from_env() / ".ssh" / "config");
}

// Leaves out negated and wildcard patterns, which name no single host. Aliases differing only in
// ASCII case are listed once, in the spelling met first, in line with the case-blind matching.
std::vector<std::string> collect_ssh_config_aliases(const std::vector<SshConfigBlock>& blocks) {
    std::vector<std::string> out;
    for (const auto& block : blocks) {
        for (const auto& p : block.patterns) {
            if ((!p.empty() && p.front() == '!') || p.find_first_of("*?") != std::string::npos)
                continue;
            bool seen = false;
            for (const auto& taken : out)
                if (ascii_iequal(taken, p)) seen = true;
            if (!seen) out.push_back(p);
        }
    }
    return out;
}

// Glob match with a single point of return: on a mismatch the latest "*" takes one more character
// and matching resumes behind it. For "a*bc" against "abbc" the star first takes nothing, "c"
// fails on the second "b", the star then takes the first "b" and the rest fits. Earlier stars need
// no second try, as the latest one can absorb whatever they could.
bool match_host_pattern(std::string_view pattern_text, std::string_view name_text) {
    const std::string pattern = ascii_lower(pattern_text);
    const std::string name = ascii_lower(name_text);
    std::size_t p = 0, n = 0;
    std::size_t star = std::string::npos, resume = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = n;
        } else if (star != std::string::npos) {
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

std::string expand_ssh_tokens(std::string_view text, std::string_view host, std::string_view user,
                              std::uint16_t port) {
    std::string out(text);
    replace_all(out, "%d", home_display());
    replace_all(out, "%h", host);
    replace_all(out, "%r", user);
    replace_all(out, "%p", std::to_string(port));
    replace_all(out, "%%", "%");
    return out;
}

// Quotes group without ending a word, so a"b c"d is the single word "ab cd". A backslash makes the
// next character literal, inside either kind of quote too. An unclosed quote runs to the end of
// the text, and an empty pair of quotes adds no word.
std::vector<std::string> split_config_words(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    bool escape = false;
    char quote = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        Char c = next_char(text, pos);
        if (escape) {
            word.append(c.bytes);
            escape = false;
        } else if (c.cp == '\\') {
            escape = true;
        } else if (quote) {
            if (c.cp == static_cast<char32_t>(quote))
                quote = 0;
            else
                word.append(c.bytes);
        } else if (c.cp == '"' || c.cp == '\'') {
            quote = static_cast<char>(c.cp);
        } else if (is_space(c.cp)) {
            if (!word.empty()) words.push_back(std::move(word));
            // A moved-from string has an unspecified value, so it is cleared before the next word
            // is collected.
            word.clear();
        } else {
            word.append(c.bytes);
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

// Both parts are required. An IPv6 address needs brackets: "[::1]:80" gives "::1" and 80, while
// "::1:80" is refused because the split between address and port would be ambiguous.
std::optional<std::pair<std::string, std::uint16_t>> parse_ssh_host_port(std::string_view raw) {
    std::string text = trim(raw);
    if (!text.empty() && text.front() == '[') {
        std::size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return std::nullopt;
        auto port = parse_port(std::string_view(text).substr(close + 2));
        if (!port) return std::nullopt;
        return std::pair{text.substr(1, close - 1), *port};
    }
    std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return std::nullopt;
    std::string host = text.substr(0, colon);
    if (host.find(':') != std::string::npos) return std::nullopt;
    auto port = parse_port(std::string_view(text).substr(colon + 1));
    if (!port) return std::nullopt;
    return std::pair{std::move(host), *port};
}

std::optional<std::pair<std::string, std::uint16_t>> parse_forward_bind(std::string_view raw) {
    std::string text = trim(raw);
    bool digits = true;
    for (char c : text)
        if (c < '0' || c > '9') digits = false;
    // Empty text also arrives here with `digits` still true; parse_port then refuses it. A bare
    // port binds to loopback only, so listening on all interfaces has to be asked for with "*".
    if (digits) {
        auto port = parse_port(text);
        if (!port) return std::nullopt;
        return std::pair{std::string("127.0.0.1"), *port};
    }
    auto hp = parse_ssh_host_port(text);
    if (!hp) return std::nullopt;
    if (hp->first == "*") hp->first = "0.0.0.0";
    return hp;
}

// `chain` holds the lower-cased aliases on the current ProxyJump path. It is passed by value so
// that each hop extends its own copy: two hops in one list may share a bastion, while an alias
// that leads back to itself stops the recursion.
SshConfigHost parse_ssh_config(const SshConfigFile& file, std::string_view alias,
                               std::set<std::string> chain) {
    SshConfigHost out;
    out.name = std::string(alias);
    const std::string key = ascii_lower(alias);
    if (chain.contains(key)) {
        // A ProxyJump path that comes back to an alias on it ends in the alias as written.
        out.host_name = std::string(alias);
        out.user = default_user_name();
        out.port = 22;
        return out;
    }
    chain.insert(key);

    std::optional<std::string> user, port_text, host_name, proxy_jump;
    std::vector<std::string> identity_files, local_forwards, remote_forwards, dynamic_forwards;
    // Single settings keep the first value found over all applying blocks, so specific blocks must
    // precede general ones in the file. The list settings below gather the values of every
    // applying block instead.
    auto first = [](std::optional<std::string>& slot, const std::vector<std::string>* values) {
        if (!slot && values) slot = values->front();
    };
    auto all = [](std::vector<std::string>& list, const std::vector<std::string>* values) {
        if (values) list.insert(list.end(), values->begin(), values->end());
    };
    for (const auto& block : file.blocks) {
        if (!block_applies(block, alias)) continue;
        first(user, option(block, "user"));
        first(port_text, option(block, "port"));
        first(host_name, option(block, "hostname"));
        first(proxy_jump, option(block, "proxyjump"));
        all(identity_files, option(block, "identityfile"));
        all(local_forwards, option(block, "localforward"));
        all(remote_forwards, option(block, "remoteforward"));
        all(dynamic_forwards, option(block, "dynamicforward"));
    }

    // User and port are settled before the host name and key path because %r and %p in those
    // expand to them.
    out.user = user ? *user : default_user_name();
    out.port = 22;
    if (port_text)
        if (auto p = parse_port(*port_text)) out.port = *p;
    // Without a HostName the alias itself is the host. %h stands for the alias here, so "%h.lan"
    // for alias "web" gives "web.lan".
    out.host_name =
        expand_ssh_tokens(host_name ? *host_name : std::string(alias), alias, out.user, out.port);
    if (!identity_files.empty())
        out.private_key_path =
            expand_key_path(expand_ssh_tokens(identity_files.front(), alias, out.user, out.port));

    if (proxy_jump && !ascii_iequal(*proxy_jump, "none")) {
        std::string_view rest_all = *proxy_jump;
        std::size_t start = 0;
        while (start <= rest_all.size()) {
            std::size_t comma = rest_all.find(',', start);
            std::string part = trim(rest_all.substr(
                start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
            start = comma == std::string_view::npos ? rest_all.size() + 1 : comma + 1;
            if (part.empty()) continue;
            std::optional<std::string> hop_user;
            std::string rest = part;
            // Split at the last "@", so a user name may itself contain one: "a@b@host" gives user
            // "a@b".
            if (std::size_t at = part.rfind('@'); at != std::string::npos) {
                hop_user = part.substr(0, at);
                rest = part.substr(at + 1);
            }
            std::string hop_host;
            std::optional<std::uint16_t> hop_port;
            if (!rest.empty() && rest.front() == '[') {
                std::size_t close = rest.find(']');
                if (close == std::string::npos) continue;
                hop_host = rest.substr(1, close - 1);
                if (close + 1 < rest.size() && rest[close + 1] == ':')
                    hop_port = parse_port(std::string_view(rest).substr(close + 2));
            } else {
                // Exactly one colon means host:port. With none, or with several as in a bare IPv6
                // address, the whole text is the host and the port comes from the hop's own
                // configuration.
                std::size_t colons = 0;
                for (char c : rest)
                    if (c == ':') ++colons;
                if (colons == 1) {
                    auto hp = parse_ssh_host_port(rest);
                    if (!hp) continue;
                    hop_host = hp->first;
                    hop_port = hp->second;
                } else {
                    hop_host = rest;
                }
            }
            SshConfigHost resolved = parse_ssh_config(file, hop_host, chain);
            // A hop's own jump hosts must be reached before the hop, so they go in front of it. If
            // "web" jumps through "b" and "b" through "a", the list for "web" is a, b.
            for (auto& h : resolved.jump_hosts) out.jump_hosts.push_back(std::move(h));
            JumpHostInput hop;
            hop.host = resolved.host_name;
            // A port or user written in the ProxyJump entry overrides what the configuration says
            // for that hop.
            hop.port = hop_port ? *hop_port : resolved.port;
            hop.username = hop_user ? *hop_user : resolved.user;
            hop.auth_type = resolved.private_key_path.empty() ? "agent" : "key";
            hop.private_key_path = resolved.private_key_path;
            out.jump_hosts.push_back(std::move(hop));
        }
    }

    struct Kind {
        const std::vector<std::string>* values;
        const char* type;
    };
    for (const Kind& kind : {Kind{&local_forwards, "local"}, Kind{&remote_forwards, "remote"},
                             Kind{&dynamic_forwards, "dynamic"}}) {
        for (const auto& value : *kind.values) {
            // Drawn before the value is tested: a dropped value still uses up a number.
            ForwardDefinition f;
            f.id = "fwd-" + std::to_string(core::now_unix_millis()) + "-" +
                   std::to_string(g_forward_id_counter.fetch_add(1));
            f.type = kind.type;
            auto words = split_config_words(value);
            // A forward with missing or malformed parts is left out by itself; the remaining ones
            // are still returned.
            if (words.empty()) continue;
            auto bind = parse_forward_bind(words[0]);
            if (!bind) continue;
            f.bind_host = bind->first;
            f.bind_port = bind->second;
            if (f.type != "dynamic") {
                if (words.size() < 2) continue;
                auto dest = parse_ssh_host_port(words[1]);
                if (!dest) continue;
                f.dest_host = dest->first;
                f.dest_port = dest->second;
            }
            out.forwards.push_back(std::move(f));
        }
    }
    return out;
}

}  // namespace nrv::store
