#pragma once
// Local paths that name a look-alike of a name that is not UTF-8 (files/look_alike.hpp).
#include <expected>
#include <string>

namespace nrv::localfs {

// The refusal of a normalized path that a command changes or takes a file by, when a piece of
// it cannot be told apart from a name in its directory that is not UTF-8: each piece holding
// U+FFFD is looked up in a listing of its directory (none for other paths).
std::expected<void, std::string> refuse_ambiguous_local_path(const std::string& path);

}  // namespace nrv::localfs
