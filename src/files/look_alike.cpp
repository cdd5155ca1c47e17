/*
 * Finds the path pieces that could stand for a differently named entry, and tests a directory's
 * raw names against such a piece. A caller lists each returned directory, passes its names to
 * has_look_alike, and refuses with the ambiguity error on a match.
 */
#include "files/look_alike.hpp"

#include "core/error.hpp"
#include "core/unicode.hpp"
#include "files/records.hpp"

namespace nrv::files {

namespace {
constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD in UTF-8
}

std::vector<ReplacedPiece> pieces_with_replacement(std::string_view path) {
    std::vector<ReplacedPiece> out;
    if (path.find(REPLACEMENT) == std::string_view::npos) return out;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto slash = path.find('/', start);
        auto end = slash == std::string_view::npos ? path.size() : slash;
        auto piece = path.substr(start, end - start);
        if (piece.find(REPLACEMENT) != std::string_view::npos) {
            // Trailing slashes go, so "a//x" has the directory "a". If nothing is left, the
            // leading slash tells the root from a relative path.
            auto dir = path.substr(0, start);
            while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
            std::string d = !dir.empty() ? std::string(dir) : path.starts_with("/") ? "/" : ".";
            out.push_back(ReplacedPiece{std::move(d), std::string(piece)});
        }
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return out;
}

bool has_look_alike(const std::vector<std::string>& names, std::string_view name) {
    // The name itself is no conflict, and a valid name reads as itself, so only ill-formed names
    // are converted and compared.
    for (const auto& n : names)
        if (n != name && !core::is_valid_utf8(n) && json_text(n) == name) return true;
    return false;
}

std::string ambiguous_name_error(std::string_view path) {
    return core::prefix_error_code(
        "EINVAL", std::string(path) +
                      " cannot be told apart from an entry whose name is not valid UTF-8 and "
                      "reads the same; rename that entry with another tool first");
}

}  // namespace nrv::files
