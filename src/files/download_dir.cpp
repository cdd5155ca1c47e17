/*
 * Chooses where downloads go from the environment, creates that directory, and checks the names
 * saved in it. Resolving only reads variables and labels the result with its source. Creation then
 * branches on that label, so "temp" must be spelled the same in both places to get the stricter
 * private handling. Failures travel as plain text until the JSON command turns them into an API
 * error.
 */
#include "files/download_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "core/fs.hpp"
#include "core/unicode.hpp"
#include "files/errors.hpp"
#include "files/records.hpp"

namespace nrv::files {

namespace {

std::string temp_root() {
    const char* t = std::getenv("TMPDIR");
    if (t && *t) return t;
    return "/tmp";
}

std::string create_failure(const std::string& dir, const std::string& why) {
    return "Could not create download directory " + dir + ": " + why;
}

// The private fallback: made 0700 if missing; used only when it is a directory (not a link)
// owned by this user, and then kept 0700.
std::expected<void, std::string> ensure_private_dir(const std::string& dir) {
    // This error is dropped: with the parent still missing, the mkdir below fails and its errno is
    // reported.
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(dir).parent_path(), ec);
    // EEXIST is the normal case on a second run; what exists there is judged through the
    // descriptor.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(core::os_error_text(errno));
    // The checks and the chmod go through one descriptor, so they concern the same directory even
    // if the path is renamed meanwhile.
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        if (err == ELOOP || err == ENOTDIR)
            return std::unexpected(std::string("it is not a directory of the current user"));
        return std::unexpected(core::os_error_text(err));
    }
    struct stat st {};
    std::expected<void, std::string> out;
    // Type and owner are checked before the mode is touched. The mask 07777 includes the set-id
    // and sticky bits, so 02700 is reset to 0700 as well.
    if (::fstat(fd, &st) != 0) {
        out = std::unexpected(core::os_error_text(errno));
    } else if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        out = std::unexpected(std::string("it is not a directory of the current user"));
    } else if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
        out = std::unexpected(core::os_error_text(errno));
    }
    ::close(fd);
    return out;
}

}  // namespace

DownloadDir resolve_download_dir() {
    const char* env = std::getenv("NRV_DOWNLOAD_DIR");
    // An empty variable counts as unset.
    if (env && *env) return {env, "env"};
    const char* home = std::getenv("HOME");
    if (home && *home) return {(std::filesystem::path(home) / "Downloads").string(), "home"};
    // With TMPDIR unset and user id 1000 this gives /tmp/nrv-downloads-1000.
    return {(std::filesystem::path(temp_root()) / ("nrv-downloads-" + std::to_string(::geteuid())))
                .string(),
            "temp"};
}

std::expected<DownloadDir, std::string> ensure_download_dir() {
    auto dir = resolve_download_dir();
    if (dir.source == "temp") {
        if (auto r = ensure_private_dir(dir.path); !r)
            return std::unexpected(create_failure(dir.path, r.error()));
        return dir;
    }
    std::error_code ec;
    std::filesystem::create_directories(dir.path, ec);
    if (ec) return std::unexpected(create_failure(dir.path, ec.message()));
    // Follows links, so a link to a directory is accepted here, unlike in the private case.
    if (!std::filesystem::is_directory(dir.path, ec))
        return std::unexpected(create_failure(dir.path, core::os_error_text(ENOTDIR)));
    return dir;
}

std::expected<nlohmann::ordered_json, core::ApiError> local_download_dir() {
    auto made = ensure_download_dir();
    if (!made) return std::unexpected(sftp_error(made.error()));
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    // The path comes from the environment as bytes, while JSON strings must be valid UTF-8.
    j["dir"] = json_text(made->path);
    j["source"] = made->source;
    return j;
}

std::expected<void, std::string> validate_download_file_name(const std::string& name) {
    auto refuse = [](const char* rule) {
        return std::unexpected(core::prefix_error_code(
            "validation", std::string("Invalid download file name: ") + rule));
    };
    if (name.empty()) return refuse("the name must not be empty");
    if (name == "." || name == "..") return refuse("the name must not be a directory");
    // Counts bytes, not characters: 128 two-byte letters make 256 and are refused.
    if (name.size() > 255) return refuse("the name is too long");
    std::size_t pos = 0;
    while (pos < name.size()) {
        // Moves pos past what it read. An ill-formed part yields no code point and is let through,
        // since a name need not be UTF-8.
        auto cp = core::next_code_point(name, pos);
        if (!cp) continue;
        if (*cp == '/') return refuse("the name must not contain a separator");
        // Tested on code points because U+0085 is C2 85 in UTF-8, two bytes that would each look
        // harmless.
        if (*cp <= 0x1F || (*cp >= 0x7F && *cp <= 0x9F))
            return refuse("the name must not contain control characters");
    }
    return {};
}

}  // namespace nrv::files
