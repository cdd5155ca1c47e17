/*
 * Removes, renames and creates entries on the server. A path to be removed or renamed passes
 * checks on its text first, then against the login directory and for ambiguity, before anything is
 * changed. Trees are walked with an explicit stack and lstat, so links are handled as leaves, and
 * each removal of a tree begins with a scan that must fit the depth and entry limits. Replacing a
 * directory combines these parts: scan it, move it aside, move the source in, then remove the old
 * tree. The helpers report plain text errors, which the public handlers turn into answers.
 */
#include "remotefs/tree.hpp"

#include <limits>
#include <vector>

#include "core/error.hpp"
#include "files/errors.hpp"
#include "files/records.hpp"
#include "remotefs/commands.hpp"
#include "remotefs/replace.hpp"
#include "ssh/look_alike.hpp"
#include "ssh/remote_path.hpp"

namespace nrv::remotefs {

namespace {

// Stays at the maximum instead of wrapping to 0, so a count that has passed a limit can't look
// small again.
std::uint32_t saturating_inc(std::uint32_t v) {
    return v == std::numeric_limits<std::uint32_t>::max() ? v : v + 1;
}

std::string no_such(const std::string& p) {
    return core::prefix_error_code("ENOENT", p + ": no such file or directory");
}

// The pieces between "/" separators, empty ones included.
std::vector<std::string> pieces(const std::string& path) {
    // "/a//b" gives "", "a", "" and "b", and an empty path gives one empty piece, so the result is
    // never empty.
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        auto slash = path.find('/', start);
        out.push_back(
            path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) return out;
        start = slash + 1;
    }
}

// "/" + each piece that is neither empty nor ".".
std::string comparison_form(const std::string& path) {
    // "/a/./b/" becomes "/a/b", and both "/" and "." become the empty string. A relative "a/b"
    // also gives "/a/b", so callers that care about the difference must check for it themselves. A
    // ".." is kept, not resolved.
    std::string out;
    for (const auto& piece : pieces(path))
        if (!piece.empty() && piece != ".") out += "/" + piece;
    return out;
}

// The entries of a directory that are single names; a server that lists anything else (a name
// with a "/", an empty one) gets no say over what a walk below the directory touches.
asio::awaitable<std::expected<std::vector<std::string>, std::string>> child_paths(
    sftp::Client& c, const std::string& dir) {
    auto names = co_await c.list_dir(dir);
    if (!names)
        co_return std::unexpected("SFTP list failed for " + dir + ": " + names.error().describe());
    std::vector<std::string> out;
    out.reserve(names->size());
    for (const auto& n : *names)
        if (!n.filename.empty() && n.filename.find('/') == std::string::npos)
            out.push_back(files::join_entry_path(dir, n.filename));
    co_return out;
}

// The lookup has three outcomes: failed, absent and found. Absent becomes an ENOENT error here, so
// callers only handle an error or attributes.
asio::awaitable<std::expected<sftp::Attributes, std::string>> lstat_existing(sftp::Client& c,
                                                                             const std::string& p) {
    auto a = co_await ssh::lstat_remote_if_exists(c, p);
    if (!a) co_return std::unexpected(a.error());
    if (!*a) co_return std::unexpected(no_such(p));
    co_return **a;
}

// One pending step of a tree walk. The root has depth 1 and its children depth 2.
struct Item {
    std::string path;
    std::uint32_t depth = 1;
    // Set on a directory whose children were pushed above it: by the time it is popped again they
    // have been removed, and it can go too.
    bool marker = false;
};

}  // namespace

// Judges the text alone, without asking the server, and hands the path back unchanged when it is
// acceptable.
std::expected<std::string, std::string> refuse_remote_root(const std::string& path) {
    if (auto v = ssh::validate_remote_path(path); !v) return v;
    // comparison_form does not resolve "..", so "/a/.." would not be recognised as the root below.
    // Whole pieces are compared, so a name such as "..a" is still allowed.
    for (const auto& piece : pieces(path))
        if (piece == "..")
            return std::unexpected(core::prefix_error_code(
                "EINVAL", "Refusing to modify a path that contains a '..' component"));
    auto form = comparison_form(path);
    // The empty form covers "/", "//" and "."; "/~" covers "~", "~/" and "/~".
    if (form.empty() || form == "/~")
        return std::unexpected(
            core::prefix_error_code("EINVAL", "Refusing to modify the remote root"));
    return path;
}

asio::awaitable<std::expected<void, std::string>> refuse_remote_home(sftp::Client& c,
                                                                     const std::string& path) {
    // Realpath answers with an absolute path, so only an absolute path is compared. The relative
    // spellings "." and "~" are already refused by refuse_remote_root.
    if (!path.starts_with("/")) co_return std::expected<void, std::string>{};
    auto home = co_await c.realpath(".");
    // Without a home to compare with, the literal guards above are all there is.
    if (home && comparison_form(*home) == comparison_form(path))
        co_return std::unexpected(
            core::prefix_error_code("EINVAL", "Refusing to modify the remote root"));
    co_return std::expected<void, std::string>{};
}

// Changes nothing on the server. Success means that each directory met could be listed and that
// the tree was within the limits while it was walked, so a tree that is too large is refused
// before its first entry is touched.
asio::awaitable<std::expected<void, std::string>> scan_remote_tree(
    sftp::Client& c, const std::string& root, const files::TreeLimits& limits) {
    // An explicit stack keeps the depth of a remote tree from becoming depth of nested coroutines.
    std::vector<Item> stack{{root, 1, false}};
    std::uint32_t entries = 0;
    while (!stack.empty()) {
        Item it = std::move(stack.back());
        stack.pop_back();
        // Depth is checked when an item is popped, before any request for it: with max_depth 2 the
        // root and its children pass, and a grandchild at depth 3 ends the scan.
        if (it.depth > limits.max_depth || entries > limits.max_entries)
            co_return std::unexpected(files::tree_limit_error(entries, it.depth, 0, false, limits));
        auto attrs = co_await lstat_existing(c, it.path);
        if (!attrs) co_return std::unexpected(attrs.error());
        // Files and links have nothing below them and were already counted when their parent was
        // listed.
        if (!attrs->is_directory()) continue;
        auto children = co_await child_paths(c, it.path);
        if (!children) co_return std::unexpected(children.error());
        // Children are counted before they are pushed, so the stack can't outgrow max_entries. The
        // root itself is not counted: with max_entries 3, a root with three children passes and a
        // fourth child fails.
        for (std::size_t k = 0; k < children->size(); ++k) {
            entries = saturating_inc(entries);
            if (it.depth > limits.max_depth || entries > limits.max_entries)
                co_return std::unexpected(
                    files::tree_limit_error(entries, it.depth, 0, false, limits));
        }
        // Pushed in reverse, so they are popped in the order the server listed them.
        for (auto ch = children->rbegin(); ch != children->rend(); ++ch)
            stack.push_back(Item{std::move(*ch), it.depth + 1, false});
    }
    co_return std::expected<void, std::string>{};
}

// Walks the tree twice, first to prove the limits and then to remove. The second walk checks the
// limits again because the tree can change in between, and its limit errors carry the number of
// entries already removed.
asio::awaitable<std::expected<void, std::string>> remove_remote_tree(
    sftp::Client& c, const std::string& root, const files::TreeLimits& limits) {
    if (auto scanned = co_await scan_remote_tree(c, root, limits); !scanned) co_return scanned;
    std::vector<Item> stack{{root, 1, false}};
    std::uint32_t entries = 0, removed = 0;
    while (!stack.empty()) {
        Item it = std::move(stack.back());
        stack.pop_back();
        // Everything listed below this directory is gone by now. An entry added since the listing
        // makes rmdir fail, which stops the walk.
        if (it.marker) {
            auto r = co_await c.rmdir(it.path);
            if (!r)
                co_return std::unexpected("SFTP rmdir failed for " + it.path + ": " +
                                          r.error().describe());
            removed = saturating_inc(removed);
            continue;
        }
        if (it.depth > limits.max_depth)
            co_return std::unexpected(
                files::tree_limit_error(entries, it.depth, removed, true, limits));
        // Looked at afresh rather than remembered from the scan, so an entry that has since become
        // a link is removed as a link and not entered.
        auto attrs = co_await lstat_existing(c, it.path);
        if (!attrs) co_return std::unexpected(attrs.error());
        if (!attrs->is_directory()) {
            // REMOVE takes a link itself, never what it points to.
            auto r = co_await c.remove(it.path);
            if (!r)
                co_return std::unexpected("SFTP remove failed for " + it.path + ": " +
                                          r.error().describe());
            removed = saturating_inc(removed);
            continue;
        }
        auto children = co_await child_paths(c, it.path);
        if (!children) co_return std::unexpected(children.error());
        for (std::size_t i = 0; i < children->size(); ++i) {
            entries = saturating_inc(entries);
            if (entries > limits.max_entries)
                co_return std::unexpected(
                    files::tree_limit_error(entries, it.depth, removed, true, limits));
        }
        // The marker goes beneath the children. For a directory d holding a and b the stack is d's
        // marker, b, a from the bottom up, so the order of removal is a, b, d. The marker keeps
        // d's own depth.
        stack.push_back(Item{it.path, it.depth, true});
        for (auto ch = children->rbegin(); ch != children->rend(); ++ch)
            stack.push_back(Item{std::move(*ch), it.depth + 1, false});
    }
    co_return std::expected<void, std::string>{};
}

namespace {

Answer to_answer(std::expected<nlohmann::ordered_json, std::string> r) {
    if (!r) return std::unexpected(files::sftp_error(r.error()));
    return std::move(*r);
}

// Checks that need no connection come first, then the lookup by id, then those that ask the
// server. Nothing is removed until all have passed.
asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> remove_remote(
    const RemoteFs& fs, const std::string& id, const std::string& path, bool recursive) {
    if (auto r = refuse_remote_root(path); !r) co_return std::unexpected(r.error());
    auto sftp = co_await fs.find(id);
    if (!sftp) co_return std::unexpected(sftp.error());
    auto& c = **sftp;
    if (auto h = co_await refuse_remote_home(c, path); !h) co_return std::unexpected(h.error());
    if (auto a = co_await ssh::refuse_ambiguous_remote_path(c, path); !a)
        co_return std::unexpected(a.error());
    auto attrs = co_await lstat_existing(c, path);
    if (!attrs) co_return std::unexpected(attrs.error());
    // The attributes come from an lstat, so a link to a directory takes this branch and only the
    // link goes, with or without recursive.
    if (!attrs->is_directory()) {
        auto r = co_await c.remove(path);
        if (!r)
            co_return std::unexpected("SFTP remove failed for " + path + ": " +
                                      r.error().describe());
    } else if (recursive) {
        if (auto r = co_await remove_remote_tree(c, path, fs.tree_limits); !r)
            co_return std::unexpected(r.error());
    } else {
        // Listing first gives a directory with contents the ENOTEMPTY code, since the server's
        // rmdir failure need not say why it failed.
        auto names = co_await c.list_dir(path);
        if (!names)
            co_return std::unexpected("SFTP list failed for " + path + ": " +
                                      names.error().describe());
        if (!names->empty())
            co_return std::unexpected(
                core::prefix_error_code("ENOTEMPTY", path + ": directory not empty"));
        auto r = co_await c.rmdir(path);
        if (!r)
            co_return std::unexpected("SFTP rmdir failed for " + path + ": " +
                                      r.error().describe());
    }
    co_return files::remove_result_json(path, true);
}

// The canonical form of an entry, its own last piece kept (a link is not followed).
asio::awaitable<std::optional<std::string>> canonical_entry(sftp::Client& c,
                                                            const std::string& path) {
    // "a" splits into "." and "a", "/a" into "/" and "a", and "/x/y" into "/x" and "y". Only the
    // parent is resolved. When the server can't resolve it there is no canonical form, and the
    // caller goes without.
    auto slash = path.rfind('/');
    std::string parent =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    auto real = co_await c.realpath(parent);
    if (!real) co_return std::nullopt;
    co_return files::join_entry_path(*real, name);
}

// Both paths pass the same checks, because an overwrite removes what stands at new_path just as
// the move takes away old_path.
asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> rename_remote(
    const RemoteFs& fs, const std::string& id, const std::string& old_path,
    const std::string& new_path, bool overwrite) {
    if (auto r = refuse_remote_root(old_path); !r) co_return std::unexpected(r.error());
    if (auto r = refuse_remote_root(new_path); !r) co_return std::unexpected(r.error());
    auto sftp = co_await fs.find(id);
    if (!sftp) co_return std::unexpected(sftp.error());
    auto& c = **sftp;
    if (auto h = co_await refuse_remote_home(c, old_path); !h) co_return std::unexpected(h.error());
    if (auto h = co_await refuse_remote_home(c, new_path); !h) co_return std::unexpected(h.error());
    if (auto a = co_await ssh::refuse_ambiguous_remote_path(c, old_path); !a)
        co_return std::unexpected(a.error());
    if (auto a = co_await ssh::refuse_ambiguous_remote_path(c, new_path); !a)
        co_return std::unexpected(a.error());
    // The one success answer, also returned where nothing needs to move. It names the paths as the
    // caller wrote them.
    const auto done = files::rename_result_json(old_path, new_path);
    // The source is looked up before the destination, so a missing source is reported as ENOENT
    // even when new_path is taken.
    if (auto src = co_await lstat_existing(c, old_path); !src)
        co_return std::unexpected(src.error());
    auto dst = co_await ssh::lstat_remote_if_exists(c, new_path);
    if (!dst) co_return std::unexpected(dst.error());
    if (!*dst) {
        // The protocol's plain rename never replaces an entry that appeared meanwhile.
        auto r = co_await c.rename(old_path, new_path);
        if (!r) co_return std::unexpected("SFTP rename failed: " + r.error().describe());
        co_return done;
    }
    if (!overwrite)
        co_return std::unexpected(core::prefix_error_code("EEXIST", new_path + " already exists"));
    // Comes after the overwrite check, so renaming an entry to its own name without overwrite is
    // answered with EEXIST.
    if (new_path == old_path) co_return done;

    // Before anything is moved: the same entry written another way changes nothing, and a path
    // never replaces its own ancestor or descendant (that would take the source with it).
    auto co = co_await canonical_entry(c, old_path);
    // If either parent could not be resolved, the comparison below is skipped and the rename goes
    // on.
    auto cn = co_await canonical_entry(c, new_path);
    if (co && cn) {
        if (*co == *cn) co_return done;
        // The added "/" limits the match to whole components: "/a/bc" is not below "/a/b", but
        // "/a/b/c" is.
        if (cn->starts_with(*co + "/") || co->starts_with(*cn + "/"))
            co_return std::unexpected(core::prefix_error_code(
                "EINVAL", "Refusing to replace a path with its own ancestor or descendant"));
    }
    // replace_remote deletes its backup with a plain remove, which does not take directories, so a
    // directory follows the longer way below.
    if (!(*dst)->is_directory()) {
        auto r = co_await replace_remote(c, old_path, new_path);
        if (!r) co_return std::unexpected("SFTP rename failed: " + r.error().describe());
        co_return done;
    }
    // A directory in the way: proved within the limits, moved aside, and removed only once the
    // source stands in its place; put back when the move fails.
    if (auto scanned = co_await scan_remote_tree(c, new_path, fs.tree_limits); !scanned)
        co_return std::unexpected(scanned.error());
    // The backup is a sibling of new_path, so moving the old tree aside stays within one
    // directory.
    std::string backup = remote_sibling(new_path, "replaced", "bak");
    if (auto aside = co_await c.rename(new_path, backup); !aside)
        co_return std::unexpected("SFTP rename failed: " + aside.error().describe());
    // The source error is the one reported; the result of moving the backup back is dropped.
    if (auto moved = co_await c.rename(old_path, new_path); !moved) {
        (void)co_await c.rename(backup, new_path);
        co_return std::unexpected("SFTP rename failed: " + moved.error().describe());
    }
    if (auto cleared = co_await remove_remote_tree(c, backup, fs.tree_limits); !cleared)
        co_return std::unexpected(cleared.error());
    co_return done;
}

// Takes nothing away from the server, so the root and home checks of the other operations are not
// applied. With recursive passed on, ensure_remote_dirs does the work.
asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> mkdir_remote(
    const RemoteFs& fs, const std::string& id, const std::string& path, bool recursive) {
    if (auto v = ssh::validate_remote_path(path); !v) co_return std::unexpected(v.error());
    auto sftp = co_await fs.find(id);
    if (!sftp) co_return std::unexpected(sftp.error());
    auto made = co_await ssh::ensure_remote_dirs(**sftp, path, recursive);
    if (!made) co_return std::unexpected(made.error());
    co_return files::mkdir_result_json(path);
}

}  // namespace

// The strings are taken by value so that they live in this coroutine's frame. The helper only
// holds references to them, which must stay valid each time it is suspended. The same holds for
// the two handlers below.
asio::awaitable<Answer> sftp_mkdir(const RemoteFs& fs, std::string connection_id, std::string path,
                                   bool recursive) {
    auto r = co_await mkdir_remote(fs, connection_id, path, recursive);
    co_return to_answer(std::move(r));
}

asio::awaitable<Answer> sftp_rename(const RemoteFs& fs, std::string connection_id,
                                    std::string old_path, std::string new_path, bool overwrite) {
    auto r = co_await rename_remote(fs, connection_id, old_path, new_path, overwrite);
    co_return to_answer(std::move(r));
}

asio::awaitable<Answer> sftp_remove(const RemoteFs& fs, std::string connection_id, std::string path,
                                    bool recursive) {
    auto r = co_await remove_remote(fs, connection_id, path, recursive);
    co_return to_answer(std::move(r));
}

}  // namespace nrv::remotefs
