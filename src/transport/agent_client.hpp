#pragma once
// A small client of the SSH agent protocol over a Unix socket: enough to list the identities
// (request 11, answer 12) so that an empty agent, one holding only certificates and one that
// cannot be reached are told apart before any authentication request goes to the server. The
// signatures themselves are made by libssh's own agent connection.
#include <expected>
#include <string>
#include <vector>

namespace nrv::transport {

struct AgentIdentity {
    std::string
        key_type;  // from the key blob, e.g. "ssh-ed25519", "ssh-ed25519-cert-v01@openssh.com"
    std::string blob;
    std::string comment;
};

// Connects to the socket. The error text is the operating system's.
std::expected<int, std::string> agent_connect(const std::string& socket_path);
// Lists the identities on a connected socket (the socket stays open). The error text describes
// what failed (I/O, an agent failure answer, a malformed answer).
std::expected<std::vector<AgentIdentity>, std::string> agent_list_identities(int fd);

// True for OpenSSH certificate key types ("...-cert-v01@openssh.com").
bool is_certificate_key_type(const std::string& key_type);

}  // namespace nrv::transport
