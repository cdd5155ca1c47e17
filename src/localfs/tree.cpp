/*
 * Creates, removes and renames local entries, refusing a protected root and, for removal and
 * renaming, an ambiguous name before anything is touched. Recursive removal walks the tree twice
 * with an explicit stack: first a scan that counts, then the deletion, both reaching entries
 * through open parent descriptors instead of full paths. Renaming first settles how source and
 * target relate, then picks a plain move, a move through a staging name, or the removal of a
 * second link.
 */
#include "localfs/tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <vector>

#include "core/error.hpp"
#include "core/take.hpp"
#include "files/errors.hpp"
#include "files/new_files.hpp"
#include "files/records.hpp"
#include "localfs/look_alike.hpp"
#include "localfs/paths.hpp"

namespace nrv::localfs {

namespace {

// Holding at the maximum keeps a count above the limit it has passed; wrapping to 0 would let the
// walk go on.
std::uint32_t saturating_inc(std::uint32_t v) {
    return v == std::numeric_limits<std::uint32_t>::max() ? v : v + 1;
}

// An open directory that the entries below it are reached through.
struct DirFd {
    int fd = -1;
    explicit DirFd(int f) : fd(f) {}
    ~DirFd() {
        if (fd >= 0) ::close(fd);
    }
    // A copy would close the same descriptor twice; sharing goes through DirRef, and the last
    // holder closes it.
    DirFd(const DirFd&) = delete;
    DirFd& operator=(const DirFd&) = delete;
};
using DirRef = std::shared_ptr<DirFd>;

// The names in an open directory, "." and ".." left out; errno on failure.
std::expected<std::vector<std::string>, int> list_names(int fd) {
    // closedir closes the descriptor given to fdopendir, so the stream gets a duplicate and the
    // caller keeps fd. Both share one read position: a second listing of the same fd would start
    // where the first ended, so each fd is listed once.
    int copy = ::dup(fd);
    if (copy < 0) return std::unexpected(errno);
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
        int err = errno;
        ::close(copy);
        return std::unexpected(err);
    }
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        struct dirent* d = ::readdir(dir);
        if (!d) {
            int err = errno;
            ::closedir(dir);
            if (err != 0) return std::unexpected(err);
            return names;
        }
        std::string_view n = d->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
    }
}

// Opens a directory below `parent` without following a link.
int open_dir_below(const DirRef& parent, const std::string& name) {
    // If the entry has become a link since the caller's fstatat, O_NOFOLLOW makes this fail and
    // the walk does not continue through the link.
    return ::openat(parent->fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// One pending step of the walk. System calls use parent and name; path serves error texts and the
// building of child paths. Holding parent keeps that directory open while an entry of it still
// waits on the stack.
struct Node {
    DirRef parent;
    std::string name;
    std::string path;
    std::uint32_t depth = 1;
    bool marker = false;  // remove the (now empty) directory
};

std::expected<void, std::string> remove_tree(const std::string& root,
                                             const files::TreeLimits& limits) {
    int pfd = ::open(parent_of(root).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (pfd < 0) return std::unexpected(localfs_error("lstat", root, errno));
    auto top = std::make_shared<DirFd>(pfd);
    // root is handled like the entries below it, by name under an open parent. It has depth 1 and
    // is not counted in entries: with max_entries 3, three entries below it pass and the fourth
    // fails.
    const Node start{top, name_of(root), root, 1, false};

    // Scan: removes nothing; proves the tree lies within the limits.
    {
        std::vector<Node> stack{start};
        std::uint32_t entries = 0;
        while (!stack.empty()) {
            Node n = std::move(stack.back());
            stack.pop_back();
            if (entries > limits.max_entries || n.depth > limits.max_depth)
                return std::unexpected(files::tree_limit_error(entries, n.depth, 0, false, limits));
            struct stat st {};
            if (::fstatat(n.parent->fd, n.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                return std::unexpected(localfs_error("lstat", n.path, errno));
            if (!S_ISDIR(st.st_mode)) continue;
            int fd = open_dir_below(n.parent, n.name);
            if (fd < 0) return std::unexpected(localfs_error("list", n.path, errno));
            auto dir = std::make_shared<DirFd>(fd);
            auto names = list_names(fd);
            if (!names) return std::unexpected(localfs_error("list", n.path, names.error()));
            for (auto& name : *names) {
                entries = saturating_inc(entries);
                if (entries > limits.max_entries || n.depth > limits.max_depth)
                    return std::unexpected(
                        files::tree_limit_error(entries, n.depth, 0, false, limits));
                std::string path = files::join_entry_path(n.path, name);
                stack.push_back(Node{dir, std::move(name), std::move(path), n.depth + 1, false});
            }
        }
    }

    // Removal, depth first: each directory after everything in it.
    std::vector<Node> stack{start};
    // Counting starts over because the tree can have changed since the scan: the limits are
    // checked again, and removed tells how far the deletion came when one is exceeded.
    std::uint32_t entries = 0, removed = 0;
    while (!stack.empty()) {
        Node n = std::move(stack.back());
        stack.pop_back();
        if (n.marker) {
            // The marker surfaces once everything pushed above it is gone. If a new entry has
            // appeared in the directory meanwhile, this call fails instead of deleting it.
            if (::unlinkat(n.parent->fd, n.name.c_str(), AT_REMOVEDIR) != 0)
                return std::unexpected(localfs_error("rmdir", n.path, errno));
            removed = saturating_inc(removed);
            continue;
        }
        if (n.depth > limits.max_depth)
            return std::unexpected(
                files::tree_limit_error(entries, n.depth, removed, true, limits));
        struct stat st {};
        if (::fstatat(n.parent->fd, n.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return std::unexpected(localfs_error("lstat", n.path, errno));
        if (!S_ISDIR(st.st_mode)) {
            // A link goes as a link: unlinkat never follows one.
            if (::unlinkat(n.parent->fd, n.name.c_str(), 0) != 0)
                return std::unexpected(localfs_error("remove", n.path, errno));
            removed = saturating_inc(removed);
            continue;
        }
        int fd = open_dir_below(n.parent, n.name);
        if (fd < 0) return std::unexpected(localfs_error("list", n.path, errno));
        auto dir = std::make_shared<DirFd>(fd);
        auto names = list_names(fd);
        if (!names) return std::unexpected(localfs_error("list", n.path, names.error()));
        std::vector<Node> children;
        children.reserve(names->size());
        for (auto& name : *names) {
            entries = saturating_inc(entries);
            if (entries > limits.max_entries)
                return std::unexpected(
                    files::tree_limit_error(entries, n.depth, removed, true, limits));
            std::string path = files::join_entry_path(n.path, name);
            children.push_back(Node{dir, std::move(name), std::move(path), n.depth + 1, false});
        }
        // The directory goes back as a marker below its children, which are pushed in reverse so
        // that the first listed is handled first. For d with entries a and b the stack becomes d
        // (marker), b, a, and the order of removal is a, b, d.
        n.marker = true;
        stack.push_back(std::move(n));
        for (auto it = children.rbegin(); it != children.rend(); ++it)
            stack.push_back(std::move(*it));
    }
    return {};
}

// Two moves through a staging name: a new spelling of one entry's name, on a file system that
// does not tell the two spellings apart.
std::expected<void, std::string> staged_spelling_rename(const std::string& source,
                                                        const std::string& target) {
    std::string staging = rename_staging_path(source);
    struct stat st {};
    if (::lstat(staging.c_str(), &st) == 0)
        return std::unexpected(
            local_coded_error("EINVAL", "Could not allocate a rename staging name"));
    // Once the entry sits under the staging name, target no longer finds it and is free for the
    // second move.
    if (rename_no_replace(source, staging) != 0)
        return std::unexpected(localfs_error("rename", source, errno));
    if (rename_no_replace(staging, target) != 0) {
        // Saved before the move back, which can overwrite errno, so the caller learns why the move
        // to target failed.
        int err = errno;
        (void)::rename(staging.c_str(), source.c_str());
        return std::unexpected(localfs_error("rename", target, err));
    }
    return {};
}

// A directory put in the place of a file or a link, which rename(2) cannot do in one step: the
// old entry moves aside to a staging name, comes back when the move fails, and is removed (a
// link as a link) once the directory stands in its place.
std::expected<void, std::string> replace_with_directory(const std::string& source,
                                                        const std::string& target) {
    std::string backup = rename_staging_path(target);
    // rename_local has already refused a target that is a directory, so what moves aside here can
    // later be removed with unlink.
    if (rename_no_replace(target, backup) != 0)
        return std::unexpected(localfs_error("stage target", target, errno));
    if (rename_no_replace(source, target) != 0) {
        int err = errno;
        (void)rename_no_replace(backup, target);
        return std::unexpected(localfs_error("rename", source, err));
    }
    if (::unlink(backup.c_str()) != 0)
        return std::unexpected(localfs_error("remove rename backup", backup, errno));
    return {};
}

// Compares byte for byte with what the directory lists, since a lookup would accept both spellings
// on a case-insensitive file system. If "Foo" is stored, asking for "foo" gives false.
bool dir_lists_exact_name(const std::string& dir, const std::string& name) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return true;  // cannot tell: take them for two entries, which replaces nothing unasked
    DirFd holder(fd);
    auto names = list_names(fd);
    return !names || std::find(names->begin(), names->end(), name) != names->end();
}

// How two paths that lead to the same file relate: the same entry reached another way (a linked
// parent, a bind mount), one entry under two spellings (a case-insensitive file system), or two
// hard links.
enum class Names { one_entry, two_spellings, two_links };
Names same_file_names(const std::string& a, const std::string& b) {
    struct stat pa {
    }, pb{};
    // stat follows links, so /x/f and /y/f with /y a link to /x have one parent and are the same
    // entry. Taken for two links, rename_local could unlink the one name the file has.
    bool same_parent = ::stat(parent_of(a).c_str(), &pa) == 0 &&
                       ::stat(parent_of(b).c_str(), &pb) == 0 && pa.st_dev == pb.st_dev &&
                       pa.st_ino == pb.st_ino;
    if (!same_parent) return Names::two_links;
    if (name_of(a) == name_of(b)) return Names::one_entry;
    return dir_lists_exact_name(parent_of(b), name_of(b)) ? Names::two_links : Names::two_spellings;
}

}  // namespace

// The staging entry goes in the directory of path, not in a temporary one, so moving to it does
// not cross file systems.
std::string rename_staging_path(const std::string& path) {
    std::string base = name_of(path);
    if (base.empty()) base = "rename";
    return files::name_beside(files::join_entry_path(parent_of(path), base),
                              "local-rename-" + files::random_name_part() + ".rename");
}

std::expected<std::string, std::string> create_local_dir(const std::string& path, bool recursive) {
    auto v = refuse_protected_root(path);
    if (!v) return v;
    struct stat st {};
    if (::lstat(v->c_str(), &st) == 0) {
        // An existing directory is a success with or without recursive. lstat does not follow, so
        // a link at the full path is refused even when it leads to a directory.
        if (S_ISDIR(st.st_mode)) return v;
        return std::unexpected(
            local_coded_error("EEXIST", *v + " already exists and is not a directory"));
    }
    if (!recursive) {
        if (::mkdir(v->c_str(), 0777) != 0)
            return std::unexpected(localfs_error("mkdir", *v, errno));
        return v;
    }
    // Each prefix in turn; one that exists must be a directory (a link to one will do).
    std::size_t at = 0;
    while (at != std::string::npos) {
        // "/a/b" gives the prefix "/a" and then, with at npos, the whole "/a/b", after which the
        // loop ends. Searching from at + 1 skips the leading slash, so "/" itself is not tried.
        at = v->find('/', at + 1);
        std::string prefix = v->substr(0, at);
        if (::mkdir(prefix.c_str(), 0777) == 0) continue;
        int err = errno;
        struct stat p {};
        // Calling mkdir first and asking afterwards also accepts a directory that another process
        // makes at the same moment.
        if (err == EEXIST && ::stat(prefix.c_str(), &p) == 0 && S_ISDIR(p.st_mode)) continue;
        return std::unexpected(localfs_error("mkdir", *v, err));
    }
    return v;
}

std::expected<std::string, std::string> remove_local_tree(const std::string& path, bool recursive,
                                                          const files::TreeLimits& limits) {
    auto v = refuse_protected_root(path);
    if (!v) return v;
    NRV_TRY(refuse_ambiguous_local_path(*v));
    struct stat st {};
    if (::lstat(v->c_str(), &st) != 0) {
        int err = errno;
        if (err == ENOENT)
            return std::unexpected(local_coded_error("ENOENT", *v + ": no such file or directory"));
        return std::unexpected(localfs_error("lstat", *v, err));
    }
    // A link to a directory counts as a non-directory here: the link goes, with or without
    // recursive, and what it leads to stays.
    if (!S_ISDIR(st.st_mode)) {
        if (::unlink(v->c_str()) != 0) return std::unexpected(localfs_error("remove", *v, errno));
        return v;
    }
    if (recursive) {
        auto r = remove_tree(*v, limits);
        if (!r) return std::unexpected(r.error());
        return v;
    }
    int fd = ::open(v->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(localfs_error("list", *v, errno));
    DirFd holder(fd);
    auto names = list_names(fd);
    if (!names) return std::unexpected(localfs_error("list", *v, names.error()));
    if (!names->empty())
        return std::unexpected(local_coded_error("ENOTEMPTY", *v + ": directory not empty"));
    // rmdir itself fails on a directory that is no longer empty, so an entry added since the
    // listing is kept.
    if (::rmdir(v->c_str()) != 0) return std::unexpected(localfs_error("rmdir", *v, errno));
    return v;
}

std::expected<std::pair<std::string, std::string>, std::string> rename_local(
    const std::string& old_path, const std::string& new_path, bool overwrite) {
    auto vo = refuse_protected_root(old_path);
    if (!vo) return std::unexpected(vo.error());
    auto vn = refuse_protected_root(new_path);
    if (!vn) return std::unexpected(vn.error());
    NRV_TRY(refuse_ambiguous_local_path(*vo));
    NRV_TRY(refuse_ambiguous_local_path(*vn));
    std::pair<std::string, std::string> done{*vo, *vn};
    struct stat src {};
    if (::lstat(vo->c_str(), &src) != 0)
        return std::unexpected(local_coded_error("ENOENT", *vo + ": no such file or directory"));
    // The source check comes before this shortcut, so renaming a missing path to itself reports
    // ENOENT and not success.
    if (*vo == *vn) return done;

    struct stat dst {};
    if (::lstat(vn->c_str(), &dst) != 0) {
        // overwrite plays no part here: a target that appears after the lstat makes the move fail.
        if (rename_no_replace(*vo, *vn) != 0)
            return std::unexpected(localfs_error("rename", *vo, errno));
        return done;
    }
    // This test has to precede those for a directory or an existing target: changing "Docs" to
    // "docs" on a case-insensitive file system finds the source itself at the target and would be
    // refused.
    const bool same_file = src.st_dev == dst.st_dev && src.st_ino == dst.st_ino;
    if (same_file) {
        switch (same_file_names(*vo, *vn)) {
            case Names::one_entry:
                return done;
            case Names::two_spellings: {
                auto r = staged_spelling_rename(*vo, *vn);
                if (!r) return std::unexpected(r.error());
                return done;
            }
            case Names::two_links:
                // rename(2) between two links of one file does nothing and reports success:
                // the move means the old name goes, and the file stays under the new one.
                if (!overwrite)
                    return std::unexpected(local_coded_error("EEXIST", *vn + " already exists"));
                if (::unlink(vo->c_str()) != 0)
                    return std::unexpected(localfs_error("rename", *vo, errno));
                return done;
        }
    }
    // A directory at the target is refused even with overwrite, so the branches below replace just
    // files, links and other non-directories.
    if (S_ISDIR(dst.st_mode))
        return std::unexpected(local_coded_error("EISDIR", *vn + " is a directory"));
    if (!overwrite) return std::unexpected(local_coded_error("EEXIST", *vn + " already exists"));
    if (S_ISDIR(src.st_mode)) {
        auto r = replace_with_directory(*vo, *vn);
        if (!r) return std::unexpected(r.error());
        return done;
    }
    // Neither side was a directory when looked at, so rename(2) can put the source in the target's
    // place in one step.
    if (::rename(vo->c_str(), vn->c_str()) != 0)
        return std::unexpected(localfs_error("rename", *vo, errno));
    return done;
}

}  // namespace nrv::localfs
