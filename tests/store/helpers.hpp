#pragma once
// Small helpers for the store tests: a private data directory, whole-file I/O, and a memory
// credential backend installed as the process's backend for the test's lifetime.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/credential_store.hpp"
#include "store/secrets.hpp"

namespace nrv::store::test {

class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "nrv-store-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Names in the directory ending in ".tmp": temporaries a writer left behind.
inline std::vector<std::string> temporaries_in(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        std::string name = e.path().filename().string();
        if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) out.push_back(name);
    }
    return out;
}

// Runs a shell command and answers its standard output.
inline std::string run_capture(const std::string& command, int* status = nullptr) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int rc = ::pclose(p);
    if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

// Installs a fresh memory backend for the scope, and points the process-wide secrets
// directory at nothing so no test leaks files into another's directory.
class MemoryBackendScope {
public:
    MemoryBackendScope() : backend_(std::make_shared<platform::MemoryCredentialBackend>()) {
        platform::set_credential_backend(backend_);
        set_secret_store_dir(std::nullopt);
    }
    ~MemoryBackendScope() {
        platform::set_credential_backend(nullptr);
        set_secret_store_dir(std::nullopt);
    }
    platform::MemoryCredentialBackend& backend() { return *backend_; }
    std::optional<std::string> user_value(const std::string& target) const {
        return backend_->peek(
            {std::string(USER_SECRET_SERVICE), std::string(USER_SECRET_USER), target});
    }

private:
    std::shared_ptr<platform::MemoryCredentialBackend> backend_;
};

}  // namespace nrv::store::test
