#pragma once
// Ground of the local file tests: a scratch directory, file helpers, environment guards and a
// small private tmpfs (a second file system, and one that fills up on demand).
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "fixtures/sshd.hpp"

namespace nrv::localfs::test {

namespace fs = std::filesystem;

void write_file(const fs::path& p, const std::string& bytes, mode_t mode = 0644);
std::string read_file(const fs::path& p);
mode_t mode_of(const fs::path& p);
bool exists_no_follow(const fs::path& p);
// Names in a directory that match a glob-like infix (e.g. ".local-rename-").
int count_names_containing(const fs::path& dir, const std::string& infix);

// Sets or clears environment variables and puts the old values back.
class EnvGuard {
public:
    void set(const std::string& name, std::optional<std::string> value);
    ~EnvGuard();

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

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
