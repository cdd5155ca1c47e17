#pragma once
// config.json on disk: its fingerprint, its atomic replacement, and the host rules that saved
// records obey (canonical host text and the jump-chain rule).
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/records.hpp"

namespace nrv::store {

inline constexpr std::string_view CONFIG_FILE_NAME = "config.json";
inline constexpr std::string_view SECRETS_DIR_NAME = "secrets";

struct ConfigFingerprint {
    std::array<unsigned char, 32> sha256{};
    std::uint64_t length = 0;
    bool operator==(const ConfigFingerprint&) const = default;
};

// No value: the file does not exist. Error: "Could not read configuration {path}: {os error}".
std::expected<std::optional<ConfigFingerprint>, std::string> config_fingerprint(
    const std::filesystem::path& path);

// Serialises and replaces the file through a temporary of this write's own beside it
// ("config.json.<pid>.<random>.tmp", flushed, then renamed). Errors:
// "Could not serialize configuration: ", "Could not write configuration: ",
// "Could not commit configuration: ". Touches no store (see write_config_file).
std::expected<void, std::string> replace_config_file(const std::filesystem::path& path,
                                                     const StoreData& data);

// Trimmed; one pair of enclosing brackets removed; an IPv6 address in its canonical text
// (compressed, lower case); any other text with ASCII letters lower-cased.
std::string canonical_host(std::string_view host);

// One hop as the chain rule sees it.
struct JumpHopCheck {
    std::string host;
    std::string username;
    std::string auth_type;
    std::uint16_t port = 22;
    std::size_t private_key_bytes = 0;  // length of the key text supplied with the hop
    bool key_given = false;             // key text or key path supplied
    bool key_stored = false;            // a stored key of the hop remains stored
};

// At most four hops, each well formed, none pointing at the target, none a duplicate of the
// hop before it. The first failure's text ("Jump host {n}: ..." or the chain-length text).
std::expected<void, std::string> validate_jump_hosts(std::string_view target_host,
                                                     std::uint16_t target_port,
                                                     const std::vector<JumpHopCheck>& hops);

}  // namespace nrv::store
