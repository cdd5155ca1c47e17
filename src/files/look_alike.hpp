#pragma once
// Names that are not UTF-8 and the ones they read as.
//
// A name from a server or a file system is bytes; the interface gets it as text, with each
// ill-formed part replaced by U+FFFD (json_text). So "bad\xFFname" is listed as "bad\uFFFDname",
// the same text as a real "bad\uFFFDname" beside it, and a path sent back names the real one.
// A command that changes or takes a file therefore refuses a path any piece of which its
// directory holds such a look-alike for: the action would reach a file other than the one
// listed, or none. Paths without U+FFFD are never affected and cost nothing.
#include <string>
#include <string_view>
#include <vector>

namespace nrv::files {

// A piece of a path that holds U+FFFD, and the directory it is an entry of, as the path spells
// it ("." for the first piece of a relative path, "/" for one right below the root).
struct ReplacedPiece {
    std::string dir;
    std::string name;
};
std::vector<ReplacedPiece> pieces_with_replacement(std::string_view path);

// Whether the raw names of a directory hold one other than `name` that reads as `name`.
bool has_look_alike(const std::vector<std::string>& names, std::string_view name);

// "EINVAL: {path} cannot be told apart from an entry whose name is not valid UTF-8; ..."
std::string ambiguous_name_error(std::string_view path);

}  // namespace nrv::files
