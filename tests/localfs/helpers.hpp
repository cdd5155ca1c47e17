#pragma once
// Ground of the local file tests: the shared file helpers, a directory made immutable, and the
// fixtures' small private tmpfs (a second file system, and one that fills up on demand).
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "files/helpers.hpp"
#include "fixtures/private_tmpfs.hpp"
#include "fixtures/sshd.hpp"

namespace nrv::localfs::test {

namespace fs = std::filesystem;

using files::test::count_names_containing;
using files::test::done_within;
using files::test::EnvGuard;
using files::test::exists_no_follow;
using files::test::mode_of;
using files::test::OLD_NAMES;
using files::test::plant_fifos;
using files::test::read_file;
using files::test::release_fifos;
using files::test::SharedFolder;
using files::test::write_file;
using nrv::testing::PrivateTmpfs;

// Sets the immutable flag of a directory (on its own file system, ext4 here) for as long as it
// lives: nothing in it can be created, renamed or removed, not even by root.
class ImmutableDir {
public:
    explicit ImmutableDir(const fs::path& dir);
    ~ImmutableDir();

private:
    fs::path dir_;
};

}  // namespace nrv::localfs::test
