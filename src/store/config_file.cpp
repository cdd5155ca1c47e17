/*
 * Turns the state of the configuration file into a comparable fingerprint, replaces that file in
 * one step, and checks a chain of jump hosts before it is accepted. Hash and length come from one
 * read, so the two describe the same bytes. The chain check reduces hosts to one spelling through
 * canonical_host, then compares them with the target and with the hop before. Nothing here keeps
 * state between calls, and failures come back as ready-made texts.
 */
#include "store/config_file.hpp"

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>

#include "core/encoding.hpp"
#include "core/fs.hpp"
#include "core/unicode.hpp"

namespace nrv::store {

namespace {

// Only A to Z change; the bytes of multi-byte UTF-8 characters pass through, and the locale has no
// say.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The text is parsed to sixteen bytes and printed again, so different spellings of one address
// meet: "2001:DB8:0:0::1" becomes "2001:db8::1". A NUL is refused first because inet_pton reads a
// C string and would judge only the part before it.
std::optional<std::string> canonical_ipv6(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    std::string s(text);
    in6_addr addr{};
    if (::inet_pton(AF_INET6, s.c_str(), &addr) != 1) return std::nullopt;
    char buf[INET6_ADDRSTRLEN];
    if (!::inet_ntop(AF_INET6, &addr, buf, sizeof buf)) return std::nullopt;
    return std::string(buf);
}

constexpr std::size_t MAX_PRIVATE_KEY_BYTES = 1048576;

std::string hop_message(std::size_t n, std::string_view what) {
    return "Jump host " + std::to_string(n) + ": " + std::string(what);
}

}  // namespace

std::expected<std::optional<ConfigFingerprint>, std::string> config_fingerprint(
    const std::filesystem::path& path) {
    auto bytes = core::read_whole_file(path);
    if (!bytes) {
        if (bytes.error() == ENOENT) return std::nullopt;
        return std::unexpected("Could not read configuration " + path.string() + ": " +
                               core::os_error_text(bytes.error()));
    }
    ConfigFingerprint fp;
    fp.sha256 = core::sha256(*bytes);
    fp.length = bytes->size();
    return fp;
}

std::expected<void, std::string> replace_config_file(const std::filesystem::path& path,
                                                     const StoreData& data) {
    // Serialising comes first, so data that cannot be turned into text leaves the old file
    // untouched.
    auto text = serialize_store_data(data);
    if (!text) return std::unexpected(text.error());
    auto written = core::atomic_replace_file(path, *text);
    if (!written) {
        const char* what = written.error().step == core::AtomicWriteError::Step::write
                               ? "Could not write configuration: "
                               : "Could not commit configuration: ";
        return std::unexpected(what + written.error().message());
    }
    return {};
}

std::string canonical_host(std::string_view host) {
    std::string_view t = core::trim_unicode_white_space(host);
    // Brackets go before the address test, since inet_pton rejects them: "[::1]" and "::1" both
    // give "::1". The length test also keeps front() and back() off an empty view.
    if (t.size() >= 2 && t.front() == '[' && t.back() == ']') t = t.substr(1, t.size() - 2);
    if (auto v6 = canonical_ipv6(t)) return *v6;
    return ascii_lower(t);
}

std::expected<void, std::string> validate_jump_hosts(std::string_view target_host,
                                                     std::uint16_t target_port,
                                                     const std::vector<JumpHopCheck>& hops) {
    if (hops.size() > MAX_JUMP_HOSTS)
        return std::unexpected("ProxyJump chain must not exceed " + std::to_string(MAX_JUMP_HOSTS) +
                               " hops");
    const std::string target = canonical_host(target_host);
    std::string prev_host, prev_user;
    std::uint16_t prev_port = 0;
    for (std::size_t i = 0; i < hops.size(); ++i) {
        const auto& hop = hops[i];
        const std::size_t n = i + 1;
        if (core::is_blank(hop.host) || core::is_blank(hop.username))
            return std::unexpected(hop_message(n, "host and username must not be empty"));
        // Both reach C interfaces (the SSH library's options), where a NUL cuts the text short.
        if (core::contains_control_character(core::trim_unicode_white_space(hop.host)) ||
            core::contains_control_character(core::trim_unicode_white_space(hop.username)))
            return std::unexpected(
                hop_message(n, "host and username must not contain control characters"));
        if (hop.port == 0)
            return std::unexpected(hop_message(n, "port must be between 1 and 65535"));
        // Exactly 1048576 bytes still pass. The limit is tested under password and agent too, so
        // an oversized key is refused even when the hop's method does not call for it.
        const bool too_big = hop.private_key_bytes > MAX_PRIVATE_KEY_BYTES;
        if (hop.auth_type == "key") {
            if (too_big)
                return std::unexpected(
                    hop_message(n, "private key content exceeds the 1 MiB limit"));
            if (!hop.key_given && !hop.key_stored)
                return std::unexpected(
                    hop_message(n, "private key path or key content is required"));
        } else if (hop.auth_type == "password" || hop.auth_type == "agent") {
            if (too_big)
                return std::unexpected(
                    hop_message(n, "private key content exceeds the 1 MiB limit"));
        } else {
            return std::unexpected(
                hop_message(n, "authentication type must be password, key, or agent"));
        }
        // A hop equals the target only when both host and port match, so the same host on another
        // port is accepted.
        const std::string host = canonical_host(hop.host);
        if (host == target && hop.port == target_port)
            return std::unexpected(hop_message(n, "hop must not point at the connection target"));
        const std::string user =
            core::unicode_lowercase(core::trim_unicode_white_space(hop.username));
        // User names are compared without regard to case, and only neighbours are compared: A, B,
        // A passes while A, A fails at hop 2.
        if (i > 0 && host == prev_host && hop.port == prev_port && user == prev_user)
            return std::unexpected(hop_message(n, "duplicate of the previous hop"));
        prev_host = host;
        prev_port = hop.port;
        prev_user = user;
    }
    return {};
}

}  // namespace nrv::store
