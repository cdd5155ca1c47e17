/*
 * Turns ids, user text and remote paths into the paths and names the station works with. Local
 * paths are built in layers, from the station directory through its meta and objects directories
 * to one directory per entry and the files in it, so a change to one layer moves what lies beneath
 * it. The checks that answer with EINVAL trim first and then refuse what they cannot take, while
 * sanitising replaces instead of refusing. The work is on text alone: nothing here touches the
 * disk or keeps state.
 */
#include "transfer/names.hpp"

#include <vector>

#include "core/error.hpp"
#include "core/unicode.hpp"

namespace nrv::transfer {

namespace {

std::string coded(const char* code, std::string message) {
    return core::prefix_error_code(code, std::move(message));
}

std::string_view trim(std::string_view s) {
    return core::trim_unicode_white_space(s);
}

// Empty pieces are kept, so "/a//b" gives "", "a", "", "b" and an empty text gives one empty
// piece; callers skip what they do not want. The views point into text, which must outlive them.
std::vector<std::string_view> pieces(std::string_view text, char sep = '/') {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    // The end itself is a valid start, so a text that ends in the separator yields a last empty
    // piece.
    while (start <= text.size()) {
        auto at = text.find(sep, start);
        auto piece =
            text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
        out.push_back(piece);
        if (at == std::string_view::npos) break;
        start = at + 1;
    }
    return out;
}

// Input that does not decode becomes U+FFFD, so the result can be counted in characters and
// encoded again.
std::vector<char32_t> code_points(std::string_view utf8) {
    std::vector<char32_t> out;
    std::size_t pos = 0;
    while (pos < utf8.size()) {
        auto c = core::next_code_point(utf8, pos);
        out.push_back(c ? *c : U'\uFFFD');
    }
    return out;
}

std::string from_code_points(const std::vector<char32_t>& cps, std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to && i < cps.size(); ++i) core::append_utf8(out, cps[i]);
    return out;
}

// Compares the part before the first dot, because an extension does not free a device name on
// Windows: "con .txt" is cut to "con ", becomes "CON" and matches. "COM1" to "COM9" match, "COM0"
// and "CONSOLE" do not.
bool is_reserved_device_name(std::string_view name) {
    std::string base(name.substr(0, name.find('.')));
    while (!base.empty() && (base.back() == ' ' || base.back() == '.')) base.pop_back();
    for (auto& ch : base)
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL") return true;
    if (base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT")) &&
        base[3] >= '1' && base[3] <= '9')
        return true;
    return false;
}

std::string trim_trailing_dots_and_blanks(std::string s) {
    while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.pop_back();
    return s;
}

}  // namespace

fs::path meta_dir_path(const fs::path& dir) {
    return dir / ".nrv-transfer";
}
fs::path index_file_path(const fs::path& dir) {
    return meta_dir_path(dir) / "index.json";
}
fs::path objects_dir_path(const fs::path& dir) {
    return meta_dir_path(dir) / "objects";
}
fs::path entry_dir_path(const fs::path& dir, const std::string& entry_id) {
    return objects_dir_path(dir) / entry_id;
}
fs::path cache_file_path(const fs::path& dir, const std::string& entry_id,
                         const std::string& cache_file) {
    return entry_dir_path(dir, entry_id) / cache_file;
}
// The part lies beside the entry's cached copy; remove_stale_parts knows it by PART_PREFIX.
fs::path part_file_path(const fs::path& dir, const std::string& entry_id,
                        const std::string& job_id) {
    return entry_dir_path(dir, entry_id) / (std::string(PART_PREFIX) + job_id);
}
fs::path staging_dir_path(const fs::path& dir) {
    return meta_dir_path(dir) / "staging";
}

// With prefix "entry", "entry-1700000000000-5" passes. After the prefix and its dash come digits,
// one dash and digits, so a second dash, a letter, a dot or a slash fails, and nothing accepted
// there can lead to another directory.
bool is_station_id(std::string_view text, std::string_view prefix) {
    if (!text.starts_with(prefix) || text.size() <= prefix.size() || text[prefix.size()] != '-')
        return false;
    auto rest = text.substr(prefix.size() + 1);
    auto dash = rest.find('-');
    if (dash == std::string_view::npos || dash == 0 || dash + 1 == rest.size()) return false;
    for (std::size_t i = 0; i < rest.size(); ++i)
        if (i != dash && (rest[i] < '0' || rest[i] > '9')) return false;
    return rest.size() <= 48;
}

std::string sanitize_file_name(std::string_view text) {
    // Both separators count on any platform. A text that ends in one leaves nothing here and comes
    // out as "file".
    auto cut = text.find_last_of("/\\");
    std::string_view last = cut == std::string_view::npos ? text : text.substr(cut + 1);
    std::string replaced;
    for (char32_t c : code_points(last)) {
        bool bad = core::is_control_character(c) || c == U'"' || c == U'*' || c == U'/' ||
                   c == U':' || c == U'<' || c == U'>' || c == U'?' || c == U'\\' || c == U'|';
        core::append_utf8(replaced, bad ? U'_' : c);
    }
    std::string name(trim(replaced));
    name = trim_trailing_dots_and_blanks(std::move(name));
    // Dropping dots can uncover white space other than the plain blank, such as a no-break space
    // before a final dot, which the first trim could not reach.
    name = std::string(trim(name));
    if (name.empty() || name == "." || name == "..") name = "file";
    // Done before the length check, so the added "_" counts towards the 120 characters.
    if (is_reserved_device_name(name)) name = "_" + name;
    auto cps = code_points(name);
    if (cps.size() > 120) {
        std::size_t dot = std::string::npos;
        // Stops at index 1, so a leading dot is not taken for the start of an extension.
        for (std::size_t i = cps.size(); i-- > 1;)
            if (cps[i] == U'.') {
                dot = i;
                break;
            }
        std::string ext;
        std::size_t ext_chars = 0;
        if (dot != std::string::npos) {
            ext = from_code_points(cps, dot, cps.size());
            ext_chars = cps.size() - dot;
            // Measured in UTF-8 bytes with the dot. A longer extension is cut like the rest of the
            // name; a kept one has at most 40 characters, so 120 - ext_chars cannot wrap.
            if (ext.size() > 40) {
                ext.clear();
                ext_chars = 0;
                dot = std::string::npos;
            }
        }
        std::size_t stem_end = dot == std::string::npos ? cps.size() : dot;
        // With 200 characters before ".pdf", ext_chars is 4, keep is 116 and the result has 120
        // characters.
        std::size_t keep = std::min(stem_end, 120 - ext_chars);
        std::string stem = trim_trailing_dots_and_blanks(from_code_points(cps, 0, keep));
        name = (stem.empty() ? std::string("file") : stem) + ext;
    }
    return name;
}

// Splits at the last dot, so "a.tar.gz" and 2 give "a.tar (2).gz"; a leading dot starts no
// extension, so ".profile" becomes ".profile (2)". The length is not limited again.
std::string numbered_name(std::string_view name, std::uint64_t n) {
    auto dot = name.rfind('.');
    std::string_view stem = name, ext;
    if (dot != std::string_view::npos && dot != 0) {
        stem = name.substr(0, dot);
        ext = name.substr(dot);
    }
    return std::string(stem) + " (" + std::to_string(n) + ")" + std::string(ext);
}

// "/srv/in//" gives "in". The piece comes back as it stands, not sanitised.
std::string source_file_name(std::string_view path) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    auto all = pieces(path);
    for (auto it = all.rbegin(); it != all.rend(); ++it)
        if (!it->empty()) return std::string(*it);
    return "remote-file";
}

std::expected<std::string, std::string> validate_target_name(std::string_view name) {
    auto t = trim(name);
    if (t.empty()) return std::unexpected(coded("EINVAL", "Target file name must not be empty"));
    if (t.find('\0') != std::string_view::npos)
        return std::unexpected(coded("EINVAL", "Target file name must not contain a NUL byte"));
    // Must come before sanitising, which would quietly keep the part after the last separator and
    // turn "a/b.txt" into "b.txt".
    if (t.find_first_of("/\\") != std::string_view::npos)
        return std::unexpected(
            coded("EINVAL", "Target file name must not contain a path separator"));
    std::string out = sanitize_file_name(t);
    if (out.empty()) return std::unexpected(coded("EINVAL", "Target file name is not usable"));
    return out;
}

std::expected<std::string, std::string> normalize_target_dir(std::string_view dir) {
    auto t = trim(dir);
    if (t.empty())
        return std::unexpected(coded("EINVAL", "Remote target directory must not be empty"));
    if (t.find('\0') != std::string_view::npos)
        return std::unexpected(coded("EINVAL", "Remote path must not contain a NUL byte"));
    if (t.front() != '/')
        return std::unexpected(
            coded("EINVAL", "Remote target directory must be an absolute POSIX path"));
    std::string out;
    for (auto piece : pieces(t)) {
        if (piece.empty() || piece == ".") continue;
        // Refused, not folded into the piece before it: "/srv/a/../b" fails.
        if (piece == "..")
            return std::unexpected(
                coded("EINVAL", "Refusing a remote path that contains a '..' component"));
        out += "/";
        out += piece;
    }
    return out.empty() ? std::string("/") : out;
}

std::string join_remote_path(std::string_view dir, std::string_view name) {
    if (dir == "/") return "/" + std::string(name);
    while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
    return std::string(dir) + "/" + std::string(name);
}

std::string remote_temp_path(std::string_view path, std::string_view prefix,
                             std::string_view suffix) {
    auto slash = path.rfind('/');
    std::string name = std::string(prefix) + std::string(suffix);
    if (slash != std::string_view::npos && slash != 0)
        return std::string(path.substr(0, slash)) + "/" + name;
    return "/" + name;
}

std::expected<fs::path, std::string> validate_station_dir(std::string_view text) {
    auto t = trim(text);
    if (t.empty())
        return std::unexpected(coded("EINVAL", "Transfer station directory must not be empty"));
    if (t.find('\0') != std::string_view::npos)
        return std::unexpected(
            coded("EINVAL", "Transfer station directory must not contain a NUL byte"));
    if (t.front() != '/')
        return std::unexpected(
            coded("EINVAL", "Transfer station directory must be an absolute path"));
    for (auto piece : pieces(t))
        if (piece == "..")
            return std::unexpected(
                coded("EINVAL", "Transfer station directory must not contain '..'"));
    // Apart from the trim the text stays as given, with doubled slashes and "." pieces, so such
    // paths are compared with same_dir.
    return fs::path(std::string(t));
}

// Compares text only, without resolving links: "/srv/./a/" equals "/srv/a".
bool same_dir(const fs::path& a, const fs::path& b) {
    auto norm = [](const fs::path& p) {
        std::vector<std::string_view> out;
        const std::string& s = p.native();
        for (auto piece : pieces(s))
            if (!piece.empty() && piece != ".") out.push_back(piece);
        return std::vector<std::string>(out.begin(), out.end());
    };
    return norm(a) == norm(b);
}

}  // namespace nrv::transfer
