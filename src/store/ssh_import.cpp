/*
 * Turns a parsed OpenSSH configuration into a JSON list of hosts, and turns chosen names into
 * saved connections. Both paths take their candidates from collect_ssh_config_aliases and resolve
 * them with parse_ssh_config, so a name the preview lists is also one the import accepts for the
 * same file. The overloads without a file argument read the configuration afresh, so an import can
 * see newer content than the preview before it.
 */
#include "store/ssh_import.hpp"

#include "core/unicode.hpp"
#include "store/connection_save.hpp"

namespace nrv::store {

namespace {

// Folds only A to Z, so "Web" equals "WEB", while other bytes must match exactly. The length test
// also keeps b[i] in range.
bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

ConnectionInput import_input(const std::string& name, SshConfigHost host) {
    ConnectionInput in;
    in.name = name;
    in.host = std::move(host.host_name);
    in.port = host.port;
    in.username = std::move(host.user);
    // Has to come before the next line, which moves the path out of host.
    in.auth_type = host.private_key_path.empty() ? "agent" : "key";
    in.private_key_path = std::move(host.private_key_path);
    in.host_key_policy = std::string(DEFAULT_HOST_KEY_POLICY);
    in.jump = std::move(host.jump_hosts);
    in.restore_forwards = true;
    in.forwards = std::move(host.forwards);
    return in;
}

}  // namespace

nlohmann::ordered_json ssh_config_preview(const SshConfigFile& file) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    // A path need not be valid UTF-8, and nlohmann's dump throws on invalid UTF-8 by default.
    out["path"] = core::utf8_lossy(file.path.string());
    out["exists"] = file.exists;
    out["warnings"] = file.warnings;
    nlohmann::ordered_json hosts = nlohmann::ordered_json::array();
    for (const auto& alias : collect_ssh_config_aliases(file.blocks)) {
        SshConfigHost h = parse_ssh_config(file, alias);
        nlohmann::ordered_json s = nlohmann::ordered_json::object();
        s["name"] = alias;
        s["host"] = h.host_name;
        s["port"] = h.port;
        s["username"] = h.user;
        s["authType"] = h.private_key_path.empty() ? "agent" : "key";
        s["hasKey"] = !h.private_key_path.empty();
        s["forwards"] = h.forwards.size();
        hosts.push_back(std::move(s));
    }
    out["hosts"] = std::move(hosts);
    return out;
}

nlohmann::ordered_json ssh_config_preview() {
    return ssh_config_preview(read_ssh_config());
}

std::expected<nlohmann::ordered_json, core::ApiError> ssh_config_import(
    const StoreSlot& slot, const SshConfigFile& file, const std::vector<std::string>& names) {
    const auto aliases = collect_ssh_config_aliases(file.blocks);
    std::vector<ConnectionInput> inputs;
    for (const auto& name : names) {
        bool known = false;
        for (const auto& a : aliases)
            if (ascii_iequal(a, name)) known = true;
        if (!known) continue;
        // The connection takes the caller's spelling: with alias "web" in the file, asking for
        // "WEB" saves "WEB". A name given twice is queued twice.
        inputs.push_back(import_input(name, parse_ssh_config(file, name)));
    }
    nlohmann::ordered_json saved = nlohmann::ordered_json::array();
    for (auto& input : inputs) {
        auto store = config_store(slot);
        if (!store) return std::unexpected(core::classify_error_message(store.error()));
        auto profile = save_connection(**store, std::move(input));
        // The error replaces the summaries gathered so far; nothing here undoes earlier saves.
        if (!profile) return std::unexpected(core::classify_error_message(profile.error()));
        saved.push_back(connection_summary_json(*profile));
    }
    return saved;
}

std::expected<nlohmann::ordered_json, core::ApiError> ssh_config_import(
    const StoreSlot& slot, const std::vector<std::string>& names) {
    return ssh_config_import(slot, read_ssh_config(), names);
}

}  // namespace nrv::store
