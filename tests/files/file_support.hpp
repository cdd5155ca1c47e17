#pragma once
// Ground shared by the file tests of both sides: file helpers, small trees, and a guard for the
// environment variables a test changes.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace nrv::files::test {

namespace fs = std::filesystem;

void write_file(const fs::path& p, const std::string& bytes, mode_t mode = 0644);
std::string read_file(const fs::path& p);
// The permission bits, without following a link; 0 for a missing entry.
mode_t mode_of(const fs::path& p);
bool exists_no_follow(const fs::path& p);
// How many names in a directory hold `infix` (e.g. ".local-rename-").
int count_names_containing(const fs::path& dir, const std::string& infix);
// An empty file; a directory (with its parents) holding f0 .. f{n-1}; root/a1/.../a{levels}
// (answers the deepest directory); a sparse file of `size` bytes.
void touch(const fs::path& p);
void fill(const fs::path& dir, int n);
fs::path chain(const fs::path& root, int levels);
void sparse_file(const fs::path& p, std::uint64_t size);

// Sets or clears environment variables and puts the old values back.
class EnvGuard {
public:
    void set(const std::string& name, std::optional<std::string> value);
    ~EnvGuard();

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace nrv::files::test
