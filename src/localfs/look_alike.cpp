/*
 * Lists the directory of each path piece that files::pieces_with_replacement picks out and
 * compares the raw names there, unrepaired, with that piece. The first piece with a look-alike
 * ends the check with a refusal, as does a listing that fails for a reason other than absence.
 * When no piece is picked, no directory is opened.
 */
#include "localfs/look_alike.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "files/look_alike.hpp"
#include "localfs/paths.hpp"

namespace nrv::localfs {

namespace {

// The raw names of a directory; errno on failure.
std::expected<std::vector<std::string>, int> raw_names(const std::string& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    DIR* d = ::fdopendir(fd);
    if (!d) {
        int err = errno;
        ::close(fd);
        return std::unexpected(err);
    }
    std::vector<std::string> names;
    for (;;) {
        // readdir returns null both at the end and on an error; clearing errno first is what tells
        // them apart below.
        errno = 0;
        struct dirent* e = ::readdir(d);
        if (!e) break;
        names.emplace_back(e->d_name);
    }
    int err = errno;
    ::closedir(d);
    if (err != 0) return std::unexpected(err);
    return names;
}

}  // namespace

std::expected<void, std::string> refuse_ambiguous_local_path(const std::string& path) {
    for (const auto& piece : files::pieces_with_replacement(path)) {
        auto names = raw_names(piece.dir);
        if (!names) {
            // A directory that is not there holds no look-alike; the command meets its absence.
            if (names.error() == ENOENT || names.error() == ENOTDIR) continue;
            return std::unexpected(localfs_error("list", piece.dir, names.error()));
        }
        if (files::has_look_alike(*names, piece.name))
            return std::unexpected(files::ambiguous_name_error(path));
    }
    return {};
}

}  // namespace nrv::localfs
