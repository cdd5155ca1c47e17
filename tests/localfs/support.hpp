#pragma once
// Ground of the local file tests: the shared file helpers, a directory made immutable, and a
// small private tmpfs (a second file system, and one that fills up on demand).
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "file_support.hpp"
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

// Sets the immutable flag of a directory (on its own file system, ext4 here) for as long as it
// lives: nothing in it can be created, renamed or removed, not even by root.
class ImmutableDir {
public:
    explicit ImmutableDir(const fs::path& dir);
    ~ImmutableDir();

private:
    fs::path dir_;
};

// A tmpfs of `size` mounted at a fresh directory in this process's own mount namespace (made
// private on first use, so nothing shows outside the test process). Unmounted on destruction.
class PrivateTmpfs {
public:
    explicit PrivateTmpfs(const std::string& size = "4m");
    ~PrivateTmpfs();
    const fs::path& path() const { return dir_.path(); }

private:
    nrv::testing::TempDir dir_;
};

}  // namespace nrv::localfs::test
