#pragma once
// Creating directories, renaming and removing on the local file system.
//
// A rename never deletes anything first: replacing an existing entry is one rename(2), which
// swaps the new entry in atomically (a link at the target is replaced itself, its target is
// untouched), and a move onto an absent name refuses to replace one that appears meanwhile.
// Two names that differ only in letter case are two entries on a case-sensitive file system:
// renaming one onto the other is an ordinary rename onto an existing entry. Only when both
// names reach the same entry (a case-insensitive file system) is the rename a change of
// spelling, done through a staging name; and a path that reaches the source itself another
// way (through a linked parent directory) changes nothing.
//
// A tree removal first walks the whole tree to prove it lies within the limits, then removes
// it depth first. It works below directory descriptors and never follows a link: a link is
// removed as a link, and a directory that turns into a link while the walk runs is refused.
#include <expected>
#include <string>
#include <utility>

#include "files/limits.hpp"

namespace nrv::localfs {

std::expected<std::string, std::string> create_local_dir(const std::string& path, bool recursive);
std::expected<std::pair<std::string, std::string>, std::string> rename_local(
    const std::string& old_path, const std::string& new_path, bool overwrite);
std::expected<std::string, std::string> remove_local_tree(const std::string& path, bool recursive,
                                                          const files::TreeLimits& limits = {});

// The sibling "{name}.local-rename-{n}.rename".
std::string rename_staging_path(const std::string& path);

}  // namespace nrv::localfs
