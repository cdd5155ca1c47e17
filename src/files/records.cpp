#include "files/records.hpp"

#include <algorithm>
#include <numeric>

#include "core/unicode.hpp"

namespace nrv::files {

namespace {
template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}
}  // namespace

std::string json_text(const std::string& text) {
    return core::is_valid_utf8(text) ? text : core::utf8_lossy(text);
}

nlohmann::ordered_json stat_json(const FileStat& s) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["path"] = s.path ? nlohmann::ordered_json(json_text(*s.path)) : nlohmann::ordered_json(nullptr);
    j["isDir"] = s.is_dir;
    j["size"] = s.size;
    j["mtime"] = or_null(s.mtime);
    j["mode"] = or_null(s.mode);
    return j;
}

nlohmann::ordered_json file_read_json(const FileReadResult& r) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["bytes"] = r.bytes;
    j["totalSize"] = r.total_size;
    j["truncated"] = r.truncated;
    j["base64"] = r.base64;
    j["mtime"] = or_null(r.mtime);
    j["mode"] = or_null(r.mode);
    return j;
}

nlohmann::ordered_json dir_entry_json(const std::vector<DirEntry>& entries) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    list.get_ref<nlohmann::ordered_json::array_t&>().reserve(entries.size());
    for (const auto& e : entries) {
        nlohmann::ordered_json j = nlohmann::ordered_json::object();
        j["name"] = json_text(e.name);
        j["path"] = json_text(e.path);
        j["isDir"] = e.is_dir;
        j["isSymlink"] = e.is_symlink;
        j["len"] = e.len;
        list.push_back(std::move(j));
    }
    return list;
}

void sort_dir_entries(std::vector<DirEntry>& entries) {
    // Lower-casing is the costly step: once per entry, not once per comparison.
    std::vector<std::string> folded;
    folded.reserve(entries.size());
    for (const auto& e : entries) folded.push_back(core::unicode_lowercase(e.name));
    std::vector<std::size_t> order(entries.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const auto& ea = entries[a];
        const auto& eb = entries[b];
        if (ea.is_dir != eb.is_dir) return ea.is_dir;
        if (int c = folded[a].compare(folded[b]); c != 0) return c < 0;
        return ea.name.compare(eb.name) < 0;
    });
    std::vector<DirEntry> sorted;
    sorted.reserve(entries.size());
    for (auto i : order) sorted.push_back(std::move(entries[i]));
    entries = std::move(sorted);
}

nlohmann::ordered_json mkdir_result_json(const std::string& path) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["path"] = json_text(path);
    return j;
}

nlohmann::ordered_json rename_result_json(const std::string& old_path, const std::string& new_path) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["oldPath"] = json_text(old_path);
    j["newPath"] = json_text(new_path);
    return j;
}

nlohmann::ordered_json remove_result_json(const std::string& path, bool removed) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["path"] = json_text(path);
    j["removed"] = removed;
    return j;
}

nlohmann::ordered_json upload_begin_json(const std::string& upload_id) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["uploadId"] = upload_id;
    return j;
}

nlohmann::ordered_json upload_chunk_json(std::uint64_t received) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["received"] = received;
    return j;
}

nlohmann::ordered_json abort_result_json(bool removed) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["removed"] = removed;
    return j;
}

nlohmann::ordered_json download_result_json(const std::string& local_path, std::uint64_t size) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["localPath"] = json_text(local_path);
    j["size"] = size;
    return j;
}

std::string join_entry_path(const std::string& dir, const std::string& name) {
    if (dir.empty() || dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

}  // namespace nrv::files
