#pragma once
// Hop authentication: exactly one method per hop (password or named credential, an
// OpenSSH-format private key, or the SSH agent), every input checked before the server is
// asked, and the server's answer read only as success or not.
//
// prepare_auth gathers and checks what the method needs (credential lookup, key file read and
// parse, agent identity listing); it blocks, so callers run it on the blocking pool, and it runs
// before the hop is contacted. run_auth then makes the one exchange on the owner thread.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

struct ssh_session_struct;
struct ssh_key_struct;

namespace nrv::ssh {

inline constexpr std::size_t PRIVATE_KEY_LIMIT_BYTES = 1'048'576;

struct HopAuth {
    std::string auth_type;
    std::string username;
    std::string password;
    std::string private_key;
    std::string private_key_path;
    std::string passphrase;
    std::string agent;
    std::optional<std::string> credential_name;  // target only
};

// Reads a named credential's value (check_credential_name, the user entry, read_secret), or its
// error text ("No matching credential found" when none is stored).
using CredentialLookup = std::function<std::expected<std::string, std::string>(const std::string&)>;

struct KeyDeleter {
    void operator()(ssh_key_struct* k) const;
};
using KeyPtr = std::unique_ptr<ssh_key_struct, KeyDeleter>;

struct PreparedAuth {
    enum Method { by_password, by_key, by_agent } method = by_password;
    std::string secret;        // password
    KeyPtr key;                // by_key
    std::string agent_socket;  // agent
};

std::expected<PreparedAuth, std::string> prepare_auth(const HopAuth& hop,
                                                      const CredentialLookup& lookup);

// One exchange; on the session's owner thread in blocking mode.
std::expected<void, std::string> run_auth(ssh_session_struct* session, PreparedAuth& prepared);

// "~", "~/..." and "~\..." against HOME; anything else unchanged.
std::string expand_home_path(const std::string& path);

// The private-key container: whether the text is an OpenSSH private key and whether it is
// encrypted. The error is the description after "Invalid private key: ".
std::expected<bool, std::string> openssh_key_is_encrypted(const std::string& text);

}  // namespace nrv::ssh
