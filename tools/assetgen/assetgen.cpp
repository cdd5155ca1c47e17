/*
 * Builds the list of static assets that go into a table, each under an absolute path such as
 * "/lib/a.js", and computes the hashes that let inline scripts and styles pass a content security
 * policy. The collector reads the manifest first, then walks the root, the mapped sources and the
 * generated directory in turn. All three feed one ordered map, so a path claimed twice is an error
 * whichever source it came from. The hashing half is separate: it cuts element texts out of a
 * page, normalises their line ends and hashes the result. Failures come back as error strings.
 */
#include "assetgen.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "core/encoding.hpp"

namespace fs = std::filesystem;

namespace nrv::assetgen {

namespace {

// Drops a CR only when an LF follows directly, so a lone CR stays: "a\r\nb\rc" becomes "a\nb\rc".
std::string crlf_to_lf(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out.push_back(text[i]);
    }
    return out;
}

// Gives a policy source expression, with the single quotes as part of the string. The base64 is
// taken over the raw 32 digest bytes, not over their hex form. The caller must normalise line ends
// first, as the hash covers exactly the bytes passed in.
std::string hash_of(std::string_view normalised) {
    auto digest = core::sha256(normalised);
    return "'sha256-" +
           core::base64_encode(
               std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())) +
           "'";
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// True when the start tag's attribute list (the text between the tag name and ">") names src.
bool has_src_attribute(std::string_view attrs) {
    // Walks the list attribute by attribute instead of searching for "src", so neither
    // data-src="a" nor title="src" counts. Each round reads a name, then skips its value if there
    // is one.
    std::size_t i = 0;
    while (i < attrs.size()) {
        while (i < attrs.size() &&
               (std::isspace(static_cast<unsigned char>(attrs[i])) || attrs[i] == '/'))
            ++i;
        std::size_t start = i;
        while (i < attrs.size() && !std::isspace(static_cast<unsigned char>(attrs[i])) &&
               attrs[i] != '=' && attrs[i] != '/')
            ++i;
        if (lower(attrs.substr(start, i - start)) == "src") return true;
        // An empty name means a stray "=" or the end of the list; stepping on keeps the loop from
        // standing still.
        if (i == start) ++i;
        while (i < attrs.size() && std::isspace(static_cast<unsigned char>(attrs[i]))) ++i;
        if (i < attrs.size() && attrs[i] == '=') {
            ++i;
            while (i < attrs.size() && std::isspace(static_cast<unsigned char>(attrs[i]))) ++i;
            if (i < attrs.size() && (attrs[i] == '"' || attrs[i] == '\'')) {
                char q = attrs[i++];
                while (i < attrs.size() && attrs[i] != q) ++i;
                // Steps over the closing quote. With an unterminated value this lands one past the
                // end, which the loop conditions tolerate.
                ++i;
            } else {
                while (i < attrs.size() && !std::isspace(static_cast<unsigned char>(attrs[i]))) ++i;
            }
        }
    }
    return false;
}

// Element texts of every <name ...>...</name>, with whether the start tag had src.
std::vector<std::pair<std::string, bool>> elements(std::string_view html, std::string_view name) {
    std::vector<std::pair<std::string, bool>> out;
    // Searches run on the lowered copy and texts are cut from the original. Lowering works byte by
    // byte, so offsets agree in both. The name must be passed in lower case.
    std::string low = lower(html);
    std::string open = "<" + std::string(name);
    std::string close = "</" + std::string(name);
    std::size_t pos = 0;
    while ((pos = low.find(open, pos)) != std::string::npos) {
        std::size_t after = pos + open.size();
        if (after >= low.size()) break;
        char next = low[after];
        // The tag name has to end here, or "<scripts>" would be taken for a "<script>".
        if (!(std::isspace(static_cast<unsigned char>(next)) || next == '>' || next == '/')) {
            pos = after;
            continue;
        }
        std::size_t gt = low.find('>', after);
        if (gt == std::string::npos) break;
        bool src = has_src_attribute(html.substr(after, gt - after));
        std::size_t end = low.find(close, gt + 1);
        // An element without an end tag yields nothing and ends the search.
        if (end == std::string::npos) break;
        out.emplace_back(std::string(html.substr(gt + 1, end - gt - 1)), src);
        pos = end + close.size();
    }
    return out;
}

// An HTML parser turns CRLF and lone CR into LF before the text is hashed, so the same is done
// here. Pairs must go first, or each CRLF would become two newlines.
std::string html_text_normalised(std::string_view text) {
    std::string out = crlf_to_lf(text);
    std::replace(out.begin(), out.end(), '\r', '\n');
    return out;
}

// CR is in the set so that a manifest with CRLF line ends parses the same.
std::string trim(std::string_view s) {
    auto b = s.find_first_not_of(" \t\r");
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(" \t\r");
    return std::string(s.substr(b, e - b + 1));
}

// Compares whole path components: "a/../b" is refused, while "..a/b" is allowed.
bool safe_relative(std::string_view rel) {
    if (rel.empty() || rel.front() == '/') return false;
    for (const auto& part : fs::path(std::string(rel)))
        if (part == "..") return false;
    return true;
}

struct Manifest {
    std::set<std::string> exclude_files;
    std::vector<std::string> exclude_dirs;  // with trailing "/"
    std::vector<std::pair<std::string, std::string>> maps;
};

// No manifest, by empty path or absent file, means no rules and is not an error. A bad line stops
// the parse and is reported with its number, blank and comment lines counted.
std::expected<Manifest, std::string> read_manifest(const fs::path& path) {
    Manifest m;
    if (path.empty() || !fs::exists(path)) return m;
    std::ifstream in(path);
    if (!in) return std::unexpected("cannot read " + path.string());
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        std::string t = trim(line);
        if (t.empty() || t.front() == '#') continue;
        std::istringstream words(t);
        std::string verb, a, b, extra;
        // Words split at whitespace, so paths cannot contain spaces. A fourth word, or a second
        // one after exclude, makes the line invalid, which also rules out trailing comments.
        words >> verb >> a >> b >> extra;
        auto bad = [&](const std::string& why) {
            return std::unexpected(path.string() + ":" + std::to_string(number) + ": " + why);
        };
        if (verb == "exclude" && !a.empty() && b.empty()) {
            if (!safe_relative(a)) return bad("exclude needs a relative path");
            if (a.back() == '/')
                m.exclude_dirs.push_back(a);
            else
                m.exclude_files.insert(a);
        } else if (verb == "map" && !a.empty() && !b.empty() && extra.empty()) {
            if (!safe_relative(a) || !safe_relative(b)) return bad("map needs relative paths");
            // collect looks at the target's slash alone to tell a directory from a file, so both
            // sides must agree.
            if ((a.back() == '/') != (b.back() == '/'))
                return bad("map of a directory needs both paths ending in /");
            m.maps.emplace_back(a, b);
        } else {
            return bad("expected 'exclude <path>' or 'map <target> <source>'");
        }
    }
    return m;
}

std::string generic(const fs::path& p) {
    return p.generic_string();
}

// Mapped sources usually come from node_modules, which scripts/bootstrap fills.
constexpr const char* NPM_HINT =
    " (are the vendor libraries installed? scripts/bootstrap runs npm ci)";

}  // namespace

std::string script_hash(std::string_view text) {
    return hash_of(crlf_to_lf(text));
}

// Scripts with src are left out because their element text is not run. Sorting makes the result
// independent of the order in the page; duplicates stay.
InlineHashes html_inline_hashes(std::string_view html) {
    InlineHashes h;
    for (auto& [text, src] : elements(html, "script"))
        if (!src) h.scripts.push_back(hash_of(html_text_normalised(text)));
    for (auto& [text, src] : elements(html, "style"))
        h.styles.push_back(hash_of(html_text_normalised(text)));
    std::sort(h.scripts.begin(), h.scripts.end());
    std::sort(h.styles.begin(), h.styles.end());
    return h;
}

std::expected<Collected, std::string> collect(const fs::path& root, const fs::path& manifest,
                                              const fs::path& generated) {
    auto m = read_manifest(manifest);
    if (!m) return std::unexpected(m.error());
    Collected out;
    std::map<std::string, fs::path> files;
    // The first source keeps the path, and the second attempt fails instead of overriding it.
    auto add = [&](std::string table_path, fs::path source) -> std::expected<void, std::string> {
        if (!files.emplace(table_path, source).second)
            return std::unexpected("asset path given twice: " + table_path);
        return {};
    };

    std::error_code ec;
    if (!fs::is_directory(root, ec)) return std::unexpected("not a directory: " + root.string());
    std::string manifest_rel;
    if (!manifest.empty()) {
        auto rel = fs::relative(manifest, root, ec);
        if (!ec) manifest_rel = generic(rel);
    }
    out.directories.push_back(root);
    fs::recursive_directory_iterator it(root, ec), end;
    if (ec) return std::unexpected("cannot list " + root.string() + ": " + ec.message());
    for (; it != end; it.increment(ec)) {
        if (ec) return std::unexpected("cannot list " + root.string() + ": " + ec.message());
        std::string rel = generic(fs::relative(it->path(), root));
        std::string name = it->path().filename().string();
        bool is_dir = it->is_directory();
        // Directories get a trailing slash so that excluding "foo/" matches "foo/" and all below
        // it, but not "foobar/". It also limits the node_modules test to the top level.
        std::string key = is_dir ? rel + "/" : rel;
        bool skip = name.starts_with(".") || key == "node_modules/" ||
                    (!is_dir && (rel == "package.json" || rel == "package-lock.json" ||
                                 rel == manifest_rel || m->exclude_files.contains(rel)));
        for (const auto& d : m->exclude_dirs)
            if (key.starts_with(d)) skip = true;
        if (skip) {
            // Without this the walk would still descend and collect the children of a skipped
            // directory.
            if (is_dir) it.disable_recursion_pending();
            continue;
        }
        if (is_dir) {
            out.directories.push_back(it->path());
        } else if (it->is_regular_file()) {
            if (auto r = add("/" + rel, it->path()); !r) return std::unexpected(r.error());
        }
    }

    // Mapped trees pass none of the filters above, which is how files under the skipped
    // node_modules get in. With target "lib/" and source "node_modules/x/dist/", dist/a/b.js
    // becomes "/lib/a/b.js".
    for (const auto& [target, source] : m->maps) {
        fs::path src = root / source;
        if (target.back() != '/') {
            if (!fs::is_regular_file(src, ec))
                return std::unexpected("mapped file missing: " + src.string() + NPM_HINT);
            if (auto r = add("/" + target, src); !r) return std::unexpected(r.error());
            continue;
        }
        if (!fs::is_directory(src, ec))
            return std::unexpected("mapped directory missing: " + src.string() + NPM_HINT);
        out.directories.push_back(src);
        for (fs::recursive_directory_iterator d(src, ec); !ec && d != end; d.increment(ec)) {
            if (d->is_directory()) {
                out.directories.push_back(d->path());
            } else if (d->is_regular_file()) {
                std::string rel = generic(fs::relative(d->path(), src));
                if (auto r = add("/" + target + rel, d->path()); !r)
                    return std::unexpected(r.error());
            }
        }
        // A finished walk and a failed one both leave the loop; ec tells them apart.
        if (ec) return std::unexpected("cannot list " + src.string() + ": " + ec.message());
    }

    if (!generated.empty()) {
        if (!fs::is_directory(generated, ec))
            return std::unexpected("generated directory missing: " + generated.string());
        out.directories.push_back(generated);
        for (fs::recursive_directory_iterator g(generated, ec); !ec && g != end; g.increment(ec)) {
            if (g->is_directory()) {
                out.directories.push_back(g->path());
            } else if (g->is_regular_file()) {
                if (auto r = add("/" + generic(fs::relative(g->path(), generated)), g->path()); !r)
                    return std::unexpected(r.error());
            }
        }
        if (ec) return std::unexpected("cannot list " + generated.string() + ": " + ec.message());
    }

    // The map yields paths in sorted order, so the output does not depend on how the file system
    // lists entries.
    for (auto& [path, source] : files) out.files.push_back({path, source});
    return out;
}

}  // namespace nrv::assetgen
