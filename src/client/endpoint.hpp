#pragma once
// Finding the bridge that serves the user's data directory: NRV_AGENT_ENDPOINT (a descriptor
// file, its data directory, or a literal loopback address with NRV_AGENT_TOKEN), else the first
// candidate data directory that holds agent/endpoint.json; then the descriptor and its token,
// which must lie in the descriptor's own directory.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nrv::client {

// The application identifier that names the roaming data directory.
inline constexpr std::string_view APP_IDENTIFIER = "org.norvane.Norvane";
inline constexpr std::uint32_t AGENT_PROTOCOL = 1;

struct AgentEndpoint {
    std::filesystem::path path;  // the descriptor as located; empty for a literal address
    std::string transport;       // as written in the descriptor; "tcp" for a literal address
    std::string address;         // canonical "a.b.c.d:port" or "[v6]:port"
    std::string token;           // trimmed, never empty
};

// What the client reads of its surroundings; tests hand in their own.
struct ClientEnvironment {
    // The raw value of an environment variable, or nothing when it is unset.
    std::function<std::optional<std::string>(std::string_view name)> variable;
    // The running executable, or the error text when its path cannot be determined.
    std::function<std::expected<std::filesystem::path, std::string>()> executable;

    static ClientEnvironment process();

    // Absent when unset, not valid UTF-8 or blank; otherwise trimmed of Unicode white space.
    std::optional<std::string> trimmed(std::string_view name) const;
};

// env_var_trimmed on the process environment.
std::optional<std::string> env_var_trimmed(std::string_view name);

// readlink of /proc/self/exe.
std::expected<std::filesystem::path, std::string> current_executable();

// The token when given, else "NRV_AGENT_TOKEN must be set when NRV_AGENT_ENDPOINT is an
// address".
std::expected<std::string, std::string> require_agent_token(
    const std::optional<std::string>& token);

// Reads the descriptor and its token (NRV_AGENT_TOKEN, when set, replaces the token file, which
// is then not examined). Opens no connection.
std::expected<AgentEndpoint, std::string> read_endpoint_file(const std::filesystem::path& path,
                                                             const ClientEnvironment& env);

// The candidate data directories in search order, adjacent duplicates dropped.
std::vector<std::filesystem::path> endpoint_candidates(const ClientEnvironment& env);

// NRV_AGENT_ENDPOINT or discovery: the endpoint to connect to, or the first failure's text.
std::expected<AgentEndpoint, std::string> locate_endpoint(const ClientEnvironment& env);

}  // namespace nrv::client
