/*
 * Gives tests a directory of their own and small functions to write a file, read it whole and get
 * its permission bits.
 */
#pragma once
// A private temporary directory per test, removed afterwards.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace nrv::agent::test {

class TempDir {
public:
    TempDir() {
        // Must be a writable string, because mkdtemp replaces the X characters in place.
        std::string tmpl = (std::filesystem::temp_directory_path() / "nrv-agent-XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        // Owner rights come back first, so a directory a test had locked can be emptied. The error
        // code keeps the destructor from throwing.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& p, std::string_view bytes) {
    // Missing parent directories are created, so callers can name nested paths.
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline unsigned mode_of(const std::filesystem::path& p) {
    return static_cast<unsigned>(std::filesystem::status(p).permissions()) & 0777u;
}

}  // namespace nrv::agent::test
