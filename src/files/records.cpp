/*
 * Turns the results of file commands into the JSON they answer with. Small records are built as
 * ordered objects, whose keys come out in the order they are first assigned. A directory listing
 * skips the object tree: it is appended to one string, and the offsets where its pieces begin are
 * noted beside it. Paths and entry names are repaired to UTF-8 on the way in. dir_entry_json
 * writes entries in the order it gets them, so a caller who wants a sorted listing runs
 * sort_dir_entries before it.
 */
#include "files/records.hpp"

#include <algorithm>
#include <numeric>
#include <string_view>

#include "core/unicode.hpp"

namespace nrv::files {

namespace {
template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& v) {
    // Both branches are spelled out as JSON values because a conditional expression needs one
    // common type.
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}
}  // namespace

// The JSON library's dump throws on ill-formed UTF-8 in its default mode, so a path must pass
// through here before it enters an object.
std::string json_text(const std::string& text) {
    return core::is_valid_utf8(text) ? text : core::utf8_lossy(text);
}

nlohmann::ordered_json stat_json(const FileStat& s) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["path"] =
        s.path ? nlohmann::ordered_json(json_text(*s.path)) : nlohmann::ordered_json(nullptr);
    j["isDir"] = s.is_dir;
    j["size"] = s.size;
    j["mtime"] = or_null(s.mtime);
    j["mode"] = or_null(s.mode);
    return j;
}

// The record is taken by value so that its text can be moved out instead of copied; a caller done
// with its own record can move it in as well.
nlohmann::ordered_json file_read_json(FileReadResult r) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["bytes"] = r.bytes;
    j["totalSize"] = r.total_size;
    j["truncated"] = r.truncated;
    // The text goes in last, moved: the object's members grow by copying, and each copy of the
    // megabytes of a preview cost its open a few milliseconds of page faults.
    j["base64"] = nullptr;
    j["mtime"] = or_null(r.mtime);
    j["mode"] = or_null(r.mode);
    // The key already exists from the null above, so this assignment keeps its place between
    // truncated and mtime.
    j["base64"] = std::move(r.base64);
    return j;
}

namespace {

// A text as the JSON writer writes it (no ASCII escapes): the quote, the backslash and the
// control characters escaped, the rest as it is.
void append_json_string(std::string& out, std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    out += '"';
    // Start of the run of bytes not yet copied. Runs are appended whole, not byte by byte: for a"b
    // the quote at index 1 first flushes a, then plain becomes 2, and b is flushed after the loop.
    std::size_t plain = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Unsigned, because the bytes of multi-byte characters are 0x80 and above; as a signed
        // char they would be negative and pass for control characters.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text, plain, i - plain);
        plain = i + 1;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += "\\u00";
                out += HEX[c >> 4];
                out += HEX[c & 0xF];
        }
    }
    out.append(text, plain, text.size() - plain);
    out += '"';
}

// Does what json_text does, but hands a valid text on without copying it, which counts when it
// runs twice per entry of a long listing.
void append_repaired(std::string& out, const std::string& text) {
    if (core::is_valid_utf8(text))
        append_json_string(out, text);
    else
        append_json_string(out, core::utf8_lossy(text));
}

}  // namespace

// About what the page reads of a listing at a time: a megabyte held it for 45-90 ms with the
// machine's eight cores four times over-booked, a quarter of that stays well inside its budget.
constexpr std::size_t PIECE_BYTES = 1 << 18;

core::JsonText dir_entry_json(const std::vector<DirEntry>& entries) {
    // The keys and punctuation of one entry, without its name, path and size.
    constexpr std::size_t FRAME_BYTES =
        sizeof(R"({"name":"","path":"","isDir":false,"isSymlink":false,"len":},)") + 20;
    // Starts at 2 for the brackets. The sum is an estimate: an escaped or repaired name can take
    // more bytes than it had, and the string then grows as usual.
    std::size_t size = 2;
    for (const auto& e : entries) size += FRAME_BYTES + e.name.size() + e.path.size();
    core::JsonText out;
    out.text.reserve(size);
    std::string& t = out.text;
    t += '[';
    std::size_t piece_start = 0;
    for (const auto& e : entries) {
        if (&e != entries.data()) t += ',';
        // A piece begins at the start of an entry, after the comma, so no entry is split between
        // two. The first is at offset 1, behind the bracket; a further one starts once the current
        // piece holds at least PIECE_BYTES. An empty listing gives [] and no pieces.
        if (out.pieces.empty() || t.size() - piece_start >= PIECE_BYTES) {
            piece_start = t.size();
            out.pieces.push_back(piece_start);
        }
        t += R"({"name":)";
        append_repaired(t, e.name);
        t += R"(,"path":)";
        append_repaired(t, e.path);
        t += e.is_dir ? R"(,"isDir":true)" : R"(,"isDir":false)";
        t += e.is_symlink ? R"(,"isSymlink":true)" : R"(,"isSymlink":false)";
        t += R"(,"len":)";
        t += std::to_string(e.len);
        t += '}';
    }
    t += ']';
    return out;
}

void sort_dir_entries(std::vector<DirEntry>& entries) {
    // Lower-casing is the costly step: once per entry, not once per comparison.
    std::vector<std::string> folded;
    folded.reserve(entries.size());
    for (const auto& e : entries) folded.push_back(core::unicode_lowercase(e.name));
    // Indexes are sorted rather than entries, so that folded[i] keeps belonging to entries[i]
    // throughout the sort.
    std::vector<std::size_t> order(entries.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const auto& ea = entries[a];
        const auto& eb = entries[b];
        if (ea.is_dir != eb.is_dir) return ea.is_dir;
        // The exact name only breaks ties: files A and a both fold to a, and A comes first because
        // its byte is smaller.
        if (int c = folded[a].compare(folded[b]); c != 0) return c < 0;
        return ea.name.compare(eb.name) < 0;
    });
    std::vector<DirEntry> sorted;
    sorted.reserve(entries.size());
    // Each index occurs once in the order, so no entry is moved from twice; the emptied vector is
    // replaced right after.
    for (auto i : order) sorted.push_back(std::move(entries[i]));
    entries = std::move(sorted);
}

nlohmann::ordered_json mkdir_result_json(const std::string& path) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["path"] = json_text(path);
    return j;
}

nlohmann::ordered_json rename_result_json(const std::string& old_path,
                                          const std::string& new_path) {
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
    // Goes in as given, without json_text, so the id must already be valid UTF-8.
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
    // Joining "/" and "etc" gives "/etc" rather than "//etc", and an empty directory leaves the
    // name relative.
    if (dir.empty() || dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

}  // namespace nrv::files
