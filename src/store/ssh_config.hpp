#pragma once
// Reading the user's OpenSSH client configuration (~/.ssh/config) into importable hosts.
//
// A fixed subset of keywords is understood; for single-valued ones the first value obtained for
// a host wins, as OpenSSH does. Include lines are not followed and Match blocks are not
// evaluated (each gives one warning). Nothing here fails: a missing or unreadable file has no
// hosts and malformed values fall back to defaults or are dropped.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/connection_input.hpp"
#include "store/records.hpp"

namespace nrv::store {

inline constexpr std::string_view SSH_CONFIG_INCLUDE_WARNING =
    "Include directives were not expanded";
inline constexpr std::string_view SSH_CONFIG_MATCH_WARNING = "Match blocks were not imported";

struct SshConfigBlock {
    std::vector<std::string> patterns;  // "*" for the options before the first host line
    std::map<std::string, std::vector<std::string>> options;  // lower-case keyword -> values
};

struct SshConfigFile {
    std::vector<SshConfigBlock> blocks;
    std::vector<std::string> warnings;
    std::filesystem::path path;
    bool exists = false;
};

struct SshConfigHost {
    std::string name;
    std::string host_name;
    std::string user;
    std::string private_key_path;           // empty: none
    std::vector<JumpHostInput> jump_hosts;  // first is connected to first
    std::vector<ForwardDefinition> forwards;
    std::uint16_t port = 22;
};

// HOME, else ".".
std::filesystem::path home_dir_from_env();
// USERNAME, else USER, else "root".
std::string default_user_name();

// <home>/.ssh/config.
SshConfigFile read_ssh_config();
// The same reading from given text (the file's content), for a known path.
SshConfigFile parse_ssh_config_text(std::string_view text, std::filesystem::path path);
SshConfigFile read_ssh_config_file(const std::filesystem::path& path);

// Names that can be previewed and imported: no "!" prefix, no "*" or "?", first spelling of
// each name ignoring ASCII case, in file order.
std::vector<std::string> collect_ssh_config_aliases(const std::vector<SshConfigBlock>& blocks);

// Resolves one alias; `chain` holds the lower-case aliases on the current ProxyJump path.
SshConfigHost parse_ssh_config(const SshConfigFile& file, std::string_view alias,
                               std::set<std::string> chain = {});

bool match_host_pattern(std::string_view pattern, std::string_view name);
std::string expand_ssh_tokens(std::string_view text, std::string_view host, std::string_view user,
                              std::uint16_t port);
std::vector<std::string> split_config_words(std::string_view text);
std::optional<std::pair<std::string, std::uint16_t>> parse_ssh_host_port(std::string_view text);
std::optional<std::pair<std::string, std::uint16_t>> parse_forward_bind(std::string_view text);

}  // namespace nrv::store
