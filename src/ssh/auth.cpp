#include "ssh/auth.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include <libssh/libssh.h>

#include "core/encoding.hpp"
#include "core/fs.hpp"
#include "core/unicode.hpp"
#include "core/wire.hpp"
#include "transport/agent_client.hpp"

#include <unistd.h>

namespace nrv::ssh {

void KeyDeleter::operator()(ssh_key_struct* k) const {
    ssh_key_free(k);
}

namespace {

constexpr std::string_view KEY_BEGIN = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view KEY_END = "-----END OPENSSH PRIVATE KEY-----";
constexpr std::string_view KEY_MAGIC{"openssh-key-v1\0", 15};

std::string trim_ascii(std::string_view s) {
    return std::string(core::trim_unicode_white_space(s));
}

std::expected<std::string, std::string> read_key_text(const HopAuth& hop) {
    if (!hop.private_key.empty()) {
        if (hop.private_key.size() > PRIVATE_KEY_LIMIT_BYTES)
            return std::unexpected(std::string("Private key content exceeds the 1 MiB limit"));
        return hop.private_key;
    }
    std::string path = trim_ascii(hop.private_key_path);
    if (path.empty())
        return std::unexpected(std::string("Private key path or key content is required"));
    path = expand_home_path(path);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::unexpected("Could not read private key: " + core::os_error_text(errno));
    if (static_cast<unsigned long long>(st.st_size) > PRIVATE_KEY_LIMIT_BYTES)
        return std::unexpected(std::string("Private key file exceeds the 1 MiB limit"));
    auto text = core::read_whole_file(path);
    if (!text)
        return std::unexpected("Could not read private key: " + core::os_error_text(text.error()));
    if (!core::is_valid_utf8(*text))
        return std::unexpected(
            std::string("Could not read private key: stream did not contain valid UTF-8"));
    return std::move(*text);
}

std::expected<KeyPtr, std::string> parse_key(const std::string& text,
                                             const std::string& passphrase) {
    auto encrypted = openssh_key_is_encrypted(text);
    if (!encrypted) return std::unexpected("Invalid private key: " + encrypted.error());
    if (*encrypted && passphrase.empty())
        return std::unexpected(std::string("Private key passphrase is required"));
    ssh_key key = nullptr;
    int rc = ssh_pki_import_privkey_base64(text.c_str(), *encrypted ? passphrase.c_str() : nullptr,
                                           nullptr, nullptr, &key);
    if (rc != SSH_OK || !key) {
        if (*encrypted)
            return std::unexpected(
                std::string("Could not decrypt private key: wrong passphrase or damaged key"));
        return std::unexpected(std::string("Invalid private key: the key could not be parsed"));
    }
    return KeyPtr(key);
}

}  // namespace

std::string expand_home_path(const std::string& path) {
    if (!(path == "~" || path.starts_with("~/") || path.starts_with("~\\"))) return path;
    const char* home = std::getenv("HOME");
    if (!home) return path;
    std::string rest = path.substr(1);
    std::size_t i = 0;
    while (i < rest.size() && (rest[i] == '/' || rest[i] == '\\')) ++i;
    rest = rest.substr(i);
    if (rest.empty()) return home;
    return (std::filesystem::path(home) / rest).string();
}

std::expected<bool, std::string> openssh_key_is_encrypted(const std::string& text) {
    auto b = text.find(KEY_BEGIN);
    auto e = text.find(KEY_END);
    if (b == std::string::npos || e == std::string::npos || e < b)
        return std::unexpected(std::string("not an OpenSSH private key"));
    std::string body;
    for (char c : std::string_view(text).substr(b + KEY_BEGIN.size(), e - b - KEY_BEGIN.size()))
        if (!(c == ' ' || c == '\n' || c == '\r' || c == '\t')) body.push_back(c);
    auto raw = core::base64_decode(body);
    if (!raw) return std::unexpected("the key's Base64 body is damaged (" + raw.error() + ")");
    if (raw->size() < KEY_MAGIC.size() + 4 || raw->compare(0, KEY_MAGIC.size(), KEY_MAGIC) != 0)
        return std::unexpected(std::string("the key lacks the openssh-key-v1 header"));
    std::size_t pos = KEY_MAGIC.size();
    std::uint32_t n = core::wire_u32(raw->data() + pos);
    pos += 4;
    if (pos + n > raw->size())
        return std::unexpected(std::string("the key container is truncated"));
    std::string cipher = raw->substr(pos, n);
    return cipher != "none";
}

std::expected<PreparedAuth, std::string> prepare_auth(const HopAuth& hop,
                                                      const CredentialLookup& lookup) {
    PreparedAuth out;
    if (hop.auth_type == "password") {
        out.method = PreparedAuth::by_password;
        if (!hop.password.empty()) {
            out.secret = hop.password;
            return out;
        }
        if (hop.credential_name && !core::is_blank(*hop.credential_name)) {
            if (!lookup) return std::unexpected(std::string("No matching credential found"));
            auto v = lookup(*hop.credential_name);
            if (!v) return std::unexpected(v.error());
            out.secret = std::move(*v);
            return out;
        }
        return std::unexpected(std::string("Password or credential name is required"));
    }
    if (hop.auth_type == "key") {
        out.method = PreparedAuth::by_key;
        auto text = read_key_text(hop);
        if (!text) return std::unexpected(text.error());
        auto key = parse_key(*text, hop.passphrase);
        if (!key) return std::unexpected(key.error());
        out.key = std::move(*key);
        return out;
    }
    if (hop.auth_type == "agent") {
        out.method = PreparedAuth::by_agent;
        std::string path = trim_ascii(hop.agent);
        bool explicit_path = !path.empty();
        if (!explicit_path) {
            // The user's default agent stands where no path is given; like an agent that cannot
            // be reached, a missing one shows at the listing.
            const char* env = std::getenv("SSH_AUTH_SOCK");
            if (!env || !*env)
                return std::unexpected(
                    std::string("Could not list SSH agent identities: SSH_AUTH_SOCK is not set"));
            path = env;
        }
        auto fd = transport::agent_connect(path);
        if (!fd) {
            if (explicit_path)
                return std::unexpected("Could not connect to SSH agent pipe: " + fd.error());
            return std::unexpected("Could not list SSH agent identities: " + fd.error());
        }
        auto ids = transport::agent_list_identities(*fd);
        ::close(*fd);
        if (!ids) return std::unexpected("Could not list SSH agent identities: " + ids.error());
        bool usable = false;
        for (auto& id : *ids)
            if (!transport::is_certificate_key_type(id.key_type)) usable = true;
        if (!usable)
            return std::unexpected(std::string("SSH agent has no usable public-key identities"));
        out.agent_socket = path;
        return out;
    }
    return std::unexpected(std::string("Authentication type must be password, key, or agent"));
}

std::expected<void, std::string> run_auth(ssh_session_struct* s, PreparedAuth& p) {
    auto lib_error = [&] {
        const char* e = ssh_get_error(s);
        return std::string(e && *e ? e : "unknown error");
    };
    int rc = SSH_AUTH_ERROR;
    switch (p.method) {
        case PreparedAuth::by_password:
            rc = ssh_userauth_password(s, nullptr, p.secret.c_str());
            break;
        case PreparedAuth::by_key:
            // libssh picks rsa-sha2-512, then rsa-sha2-256 from the server's server-sig-algs for
            // an RSA key; other key types sign with their own algorithm.
            rc = ssh_userauth_publickey(s, nullptr, p.key.get());
            break;
        case PreparedAuth::by_agent:
            ssh_options_set(s, SSH_OPTIONS_IDENTITY_AGENT, p.agent_socket.c_str());
            rc = ssh_userauth_agent(s, nullptr);
            if (rc == SSH_AUTH_ERROR)
                return std::unexpected("SSH agent authentication failed: " + lib_error());
            break;
    }
    p.secret.assign(p.secret.size(), '\0');
    p.secret.clear();
    if (rc == SSH_AUTH_SUCCESS) return {};
    if (rc == SSH_AUTH_ERROR) return std::unexpected("SSH authentication failed: " + lib_error());
    // Denied and partial success alike: one method per hop, nothing else is tried.
    return std::unexpected(std::string("SSH authentication was rejected"));
}

}  // namespace nrv::ssh
