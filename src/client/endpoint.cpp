/*
 * Works out where the agent listens and which token to send it. NRV_AGENT_ENDPOINT, when set,
 * decides alone and may be a data directory, a descriptor file or a literal address; otherwise
 * candidate directories are searched in order of priority. Every route through a file ends in
 * read_endpoint_file, which checks protocol and address and then takes the token from
 * NRV_AGENT_TOKEN or from a file beside the descriptor. Both routes accept loopback addresses
 * only. Nothing is cached, so each call looks at the environment and the files again.
 */
#include "client/endpoint.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "agent_records/endpoint.hpp"
#include "agent_records/private_files.hpp"
#include "core/fs.hpp"
#include "core/unicode.hpp"

namespace fs = std::filesystem;

namespace nrv::client {

namespace {

using Fail = std::unexpected<std::string>;

// For messages only: a path may hold bytes that are not UTF-8, and the lossy text may then no
// longer name the same file.
std::string shown(const fs::path& p) {
    return core::utf8_lossy(p.native());
}

// Unset, blank and badly encoded values all come out as "not set", so callers need no test for an
// empty string. " /data\n" gives "/data".
std::optional<std::string> trim_value(std::optional<std::string> raw) {
    if (!raw || !core::is_valid_utf8(*raw)) return std::nullopt;
    auto t = core::trim_unicode_white_space(*raw);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// The value none also covers paths that stat could not examine, for example for lack of
// permission, and other covers things like a FIFO or a device.
enum class Entity { none, directory, regular, other };

// What a path names, links followed.
Entity entity_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return Entity::none;
    if (S_ISDIR(st.st_mode)) return Entity::directory;
    if (S_ISREG(st.st_mode)) return Entity::regular;
    return Entity::other;
}

fs::path descriptor_in(const fs::path& data_dir) {
    return data_dir / "agent" / "endpoint.json";
}

// Exactly one normal component: no root, no separator of either kind, no "..".
bool is_plain_file_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos)
        return false;
    // Two dots are refused anywhere in the name: "token..old" fails although it is a single
    // component, while "token.old" passes.
    return name.find("..") == std::string_view::npos;
}

std::expected<std::string, std::string> read_token(const fs::path& descriptor,
                                                   const agent::EndpointFile& file) {
    std::string name(core::trim_unicode_white_space(file.token_file));
    // A blank tokenFile falls back to the file named "token" beside the descriptor.
    if (name.empty()) name = "token";
    if (!is_plain_file_name(name))
        return Fail("Agent endpoint " + shown(descriptor) + " has an unsafe tokenFile `" + name +
                    "`: it must be a plain file name in the same directory");
    // The directory part as written: "endpoint.json" has an empty one, which is not the
    // working directory and so fails to resolve.
    if (descriptor.relative_path().empty())
        return Fail("Agent endpoint " + shown(descriptor) + " has no directory");
    fs::path dir = descriptor.parent_path();
    std::error_code ec;
    // The directory is resolved first so that both sides of the comparison below are free of
    // links. If /data links to /srv/d, then /data/agent becomes /srv/d/agent, and a token file in
    // it still counts as being inside.
    fs::path canonical_dir = fs::canonical(dir, ec);
    if (ec)
        return Fail("Could not resolve the agent endpoint directory " + shown(dir) + ": " +
                    ec.message());
    fs::path joined = canonical_dir / name;
    fs::path token_path = fs::canonical(joined, ec);
    if (ec) return Fail("Could not read the agent token " + shown(joined) + ": " + ec.message());
    // The name check alone does not stop a symbolic link. A token that links to a file in another
    // directory resolves to a different parent and is refused; a link to a neighbour in the same
    // directory is accepted.
    if (token_path.parent_path() != canonical_dir)
        return Fail("Agent token " + shown(joined) + " escapes the agent directory " +
                    shown(canonical_dir) + "; refusing to read it");
    // Anything but a regular file is refused, judged on what was opened: a directory cannot
    // hold a token, and a FIFO or a device would block or never end.
    auto bytes = agent::read_private_file(token_path, agent::FollowLinks::yes);
    if (!bytes && (bytes.error().err == EISDIR || bytes.error().err == EINVAL))
        return Fail("Agent token " + shown(token_path) + " is not a regular file");
    if (!bytes)
        return Fail("Could not read the agent token " + shown(token_path) + ": " +
                    bytes.error().text);
    // The token is sent as a JSON string with each request, and JSON text has to be valid UTF-8.
    if (!core::is_valid_utf8(*bytes))
        return Fail("Could not read the agent token " + shown(token_path) +
                    ": stream did not contain valid UTF-8");
    // Trimming lets a token file end in a line feed. The view points into bytes, so the text is
    // copied before returning.
    auto token = core::trim_unicode_white_space(*bytes);
    if (token.empty()) return Fail("The agent token in " + shown(descriptor) + " is empty");
    return std::string(token);
}

// The directory LOCALAPPDATA and APPDATA stand for here: $XDG_DATA_HOME, or ~/.local/share.
// Relative values are ignored, as the base directory rules ask.
std::optional<fs::path> user_data_home(const ClientEnvironment& env) {
    // A relative XDG_DATA_HOME does not end the search; HOME is tried next. With neither usable,
    // the result is empty and the caller leaves out the candidates below it.
    if (auto xdg = env.trimmed("XDG_DATA_HOME"); xdg && fs::path(*xdg).is_absolute())
        return fs::path(*xdg);
    if (auto home = env.trimmed("HOME"); home && fs::path(*home).is_absolute())
        return fs::path(*home) / ".local" / "share";
    return std::nullopt;
}

// A literal address comes without a descriptor, so there is no token file to fall back on and
// NRV_AGENT_TOKEN is required. The empty path in the result tells later code that no file was
// involved.
std::expected<AgentEndpoint, std::string> literal_endpoint(const asio::ip::tcp::endpoint& address,
                                                           const ClientEnvironment& env) {
    auto loopback = agent::require_loopback_address(address);
    if (!loopback) return Fail(loopback.error());
    auto token = require_agent_token(env.trimmed("NRV_AGENT_TOKEN"));
    if (!token) return Fail(token.error());
    return AgentEndpoint{{}, "tcp", agent::socket_address_text(address), std::move(*token)};
}

std::expected<AgentEndpoint, std::string> discover(const ClientEnvironment& env) {
    std::vector<std::string> looked_in;
    for (const auto& candidate : endpoint_candidates(env)) {
        fs::path descriptor = descriptor_in(candidate);
        // The first candidate with a descriptor decides, even when that descriptor is broken:
        // a later one may belong to another installation.
        if (entity_of(descriptor) == Entity::regular) return read_endpoint_file(descriptor, env);
        // Anything but a regular file at this place, a directory for instance, counts as missing,
        // and the search goes on. The path is kept for the error text.
        looked_in.push_back(shown(descriptor));
    }
    std::string places;
    for (std::size_t i = 0; i < looked_in.size(); ++i) {
        if (i) places += "\n  ";
        places += looked_in[i];
    }
    return Fail("No agent endpoint found. Is Norvane or the nrvd daemon running?\nLooked in:\n  " +
                places +
                "\nSet NRV_DATA_DIR to the data directory the host serves, or NRV_AGENT_ENDPOINT "
                "to the agent/endpoint.json file (or its data directory).");
}

}  // namespace

ClientEnvironment ClientEnvironment::process() {
    return {[](std::string_view name) -> std::optional<std::string> {
                // The copy into a string is needed because a string_view need not end in a null
                // byte, which getenv relies on. Variables are read at each lookup, not captured
                // when the object is made.
                const char* v = std::getenv(std::string(name).c_str());
                if (!v) return std::nullopt;
                return std::string(v);
            },
            current_executable};
}

std::optional<std::string> ClientEnvironment::trimmed(std::string_view name) const {
    return trim_value(variable(name));
}

// Applies the same trimming rule straight to the process environment, for callers without a
// ClientEnvironment.
std::optional<std::string> env_var_trimmed(std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return trim_value(std::string(v));
}

// Reads the link that Linux keeps for the running program, so the result does not depend on argv
// or PATH. Endpoint discovery uses only its directory.
std::expected<fs::path, std::string> current_executable() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return Fail(ec.message());
    return exe;
}

std::expected<std::string, std::string> require_agent_token(
    const std::optional<std::string>& token) {
    // Only a missing value is tested. A token that went through trimmed cannot be empty, as blank
    // values have already become "not set".
    if (!token) return Fail("NRV_AGENT_TOKEN must be set when NRV_AGENT_ENDPOINT is an address");
    return *token;
}

std::expected<AgentEndpoint, std::string> read_endpoint_file(const fs::path& path,
                                                             const ClientEnvironment& env) {
    // Opened without waiting and judged on what was opened: a FIFO or a device named as the
    // endpoint (a stale name, another user's plant) is refused at once instead of blocking.
    auto bytes = agent::read_private_file(path, agent::FollowLinks::yes);
    if (!bytes)
        return Fail("Could not read agent endpoint " + shown(path) + ": " + bytes.error().text);
    if (!core::is_valid_utf8(*bytes))
        return Fail("Agent endpoint " + shown(path) +
                    " is not readable: stream did not contain valid UTF-8");
    auto file = agent::parse_endpoint_file(*bytes);
    if (!file) return Fail("Agent endpoint " + shown(path) + " is not readable: " + file.error());
    // Compared before the address is looked at, so a descriptor of another protocol gets the
    // advice to update and not a complaint about its address.
    if (file->protocol != AGENT_PROTOCOL)
        return Fail("Agent endpoint " + shown(path) + " speaks protocol " +
                    std::to_string(file->protocol) + ", this CLI speaks " +
                    std::to_string(AGENT_PROTOCOL) + "; update both to the same version");
    auto address = agent::parse_socket_address(core::trim_unicode_white_space(file->address));
    if (!address)
        return Fail("Agent endpoint " + shown(path) + " address `" + file->address +
                    "` must be an IP:port such as 127.0.0.1:4321");
    // Requests carry the token over TCP without encryption, so an address that leaves this machine
    // is refused even when the descriptor names it.
    auto loopback = agent::require_loopback_address(*address);
    if (!loopback) return Fail(loopback.error());
    AgentEndpoint out{path, file->transport, agent::socket_address_text(*address), {}};
    // The variable takes precedence, and the token file is then not looked at: a bad tokenFile or
    // a missing token file is no error in that case.
    if (auto token = env.trimmed("NRV_AGENT_TOKEN")) {
        out.token = std::move(*token);
        return out;
    }
    auto token = read_token(path, *file);
    if (!token) return Fail(token.error());
    out.token = std::move(*token);
    return out;
}

// The order is the priority, since discovery stops at the first directory with a descriptor. An
// explicit NRV_DATA_DIR comes first, then places near the program, then the user's data
// directories.
std::vector<fs::path> endpoint_candidates(const ClientEnvironment& env) {
    std::vector<fs::path> all;
    if (auto data_dir = env.trimmed("NRV_DATA_DIR")) all.emplace_back(*data_dir);
    // For /opt/nrv/bin/nrv this adds /opt/nrv/bin/startup-data and /opt/nrv/startup-data. If the
    // program's path cannot be learned, these candidates are just left out.
    if (auto exe = env.executable(); exe && exe->has_parent_path() && exe->has_relative_path()) {
        fs::path dir = exe->parent_path();
        all.push_back(dir / "startup-data");
        // The root directory is its own parent, so without this test a program directly in / would
        // give the same candidate twice.
        if (dir.has_relative_path()) all.push_back(dir.parent_path() / "startup-data");
    }
    if (auto home = user_data_home(env)) {
        all.push_back(*home / "Norvane" / "startup-data");
        all.push_back(*home / "Programs" / "Norvane" / "startup-data");
        all.push_back(*home / APP_IDENTIFIER);
    }
    std::vector<fs::path> out;
    // Drops only neighbouring repeats, such as NRV_DATA_DIR naming the startup-data beside the
    // program. Paths are compared as written, without resolving links; a repeat further down stays
    // in the list.
    for (auto& p : all)
        if (out.empty() || out.back() != p) out.push_back(std::move(p));
    return out;
}

std::expected<AgentEndpoint, std::string> locate_endpoint(const ClientEnvironment& env) {
    auto value = env.trimmed("NRV_AGENT_ENDPOINT");
    if (!value) return discover(env);
    fs::path p(*value);
    // What exists on disk goes before what the text looks like: a file in the working directory
    // named like an address is read as a descriptor.
    switch (entity_of(p)) {
        // Always a data directory, never the agent directory itself.
        case Entity::directory:
            return read_endpoint_file(descriptor_in(p), env);
        case Entity::regular:
            return read_endpoint_file(p, env);
        default:
            break;
    }
    // A value with a separator is meant as a path, so a missing file is reported under that path
    // and "/tmp/a:1" is not taken for a mistyped address.
    if (value->find('/') != std::string::npos || value->find('\\') != std::string::npos)
        return read_endpoint_file(p, env);
    if (std::distance(p.begin(), p.end()) > 1) return read_endpoint_file(p, env);
    // Tried only after the value has failed as an existing file or directory and holds no
    // separator.
    if (auto address = agent::parse_socket_address(*value)) return literal_endpoint(*address, env);
    if (value->find(':') != std::string::npos)
        return Fail("NRV_AGENT_ENDPOINT `" + *value +
                    "` is neither an existing descriptor/data directory nor an IP:port address; "
                    "use 127.0.0.1:<port> for a literal endpoint");
    // A bare name such as "endpoint.json" that does not exist ends here, and reading it produces
    // the error that names the file.
    return read_endpoint_file(p, env);
}

}  // namespace nrv::client
