/*
 * Walks the pieces that files::pieces_with_replacement yields for a path, lists each piece's
 * directory over SFTP and stops at the first ambiguous one; the name comparison itself is left to
 * the files module.
 */
#include "ssh/look_alike.hpp"

#include "files/look_alike.hpp"

namespace nrv::ssh {

asio::awaitable<std::expected<void, std::string>> refuse_ambiguous_remote_path(
    sftp::Client& c, const std::string& path) {
    for (const auto& piece : files::pieces_with_replacement(path)) {
        auto listed = co_await c.list_dir(piece.dir);
        if (!listed) {
            // A directory that is not there holds no look-alike; the command meets its absence.
            if (listed.error().status == sftp::FX_NO_SUCH_FILE) continue;
            // Any other listing failure refuses the path, since ambiguity cannot be ruled out
            // without the names.
            co_return std::unexpected("SFTP list failed for " + piece.dir + ": " +
                                      listed.error().describe());
        }
        std::vector<std::string> names;
        names.reserve(listed->size());
        for (auto& n : *listed) names.push_back(std::move(n.filename));
        if (files::has_look_alike(names, piece.name))
            co_return std::unexpected(files::ambiguous_name_error(path));
    }
    co_return std::expected<void, std::string>{};
}

}  // namespace nrv::ssh
