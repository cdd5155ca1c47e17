/*
 * Normalizes and guards the paths that local commands work on, and carries their failures as coded
 * strings. parse_virtual_path comes first: refuse_protected_root builds on it and compares the
 * result with the home directory, normalized the same way. parent_of and name_of split its output
 * and count on that form. A failed system call becomes text in localfs_error, and
 * localfs_api_error later splits the code off again, so a code added to the first must be known to
 * the second.
 */
#include "localfs/paths.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "core/fs.hpp"
#include "core/unicode.hpp"
#include "files/errors.hpp"

namespace nrv::localfs {

std::expected<std::string, std::string> parse_virtual_path(std::string_view text) {
    auto refuse = [](const char* m) {
        return std::unexpected(core::prefix_error_code("EINVAL", m));
    };
    if (core::is_blank(text)) return refuse("Path must not be empty");
    if (text.find('\0') != std::string_view::npos)
        return refuse("Path must not contain a NUL byte");
    if (text.front() != '/') return refuse("Path must be absolute");
    std::string out;
    out.reserve(text.size());
    std::size_t start = 1;
    // The bound is <= so that a start just past a trailing slash still gives a valid, empty piece.
    // "/a//./b/" yields the pieces "a", "", ".", "b" and "", and out becomes "/a/b".
    while (start <= text.size()) {
        auto slash = text.find('/', start);
        auto piece = text.substr(
            start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (piece == "..") return refuse("Refusing a path that contains a '..' component");
        if (!piece.empty() && piece != ".") {
            out.push_back('/');
            out.append(piece);
        }
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    if (out.empty()) out = "/";
    return out;
}

std::string native_to_virtual_path(std::string_view native) {
    std::string out = core::is_valid_utf8(native) ? std::string(native) : core::utf8_lossy(native);
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

std::expected<std::string, std::string> validate_home_dir(std::string_view candidate) {
    if (core::is_blank(candidate))
        return std::unexpected(
            core::prefix_error_code("localfs", "The user home directory is unavailable"));
    if (candidate.front() != '/')
        return std::unexpected(
            core::prefix_error_code("localfs", "The user home directory is not an absolute path"));
    return std::string(candidate);
}

std::expected<std::string, std::string> resolve_home_dir() {
    std::optional<std::string> failure;
    if (const char* home = std::getenv("HOME")) {
        auto v = validate_home_dir(home);
        if (v) return v;
        failure = v.error();
    }
    // The account's entry stands in when HOME is unset or unusable.
    std::vector<char> buf(16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
        found->pw_dir) {
        // pw_dir points into buf; validate_home_dir returns its own copy, so the result outlives
        // the buffer.
        auto v = validate_home_dir(found->pw_dir);
        if (v) return v;
        failure = v.error();
    }
    if (failure) return std::unexpected(*failure);
    return std::unexpected(
        core::prefix_error_code("localfs", "The user home directory is unavailable"));
}

std::expected<std::string, std::string> refuse_protected_root(std::string_view text) {
    auto v = parse_virtual_path(text);
    if (!v) return v;
    if (*v == "/")
        return std::unexpected(
            core::prefix_error_code("EINVAL", "Refusing to modify a filesystem root"));
    if (auto home = resolve_home_dir()) {
        // HOME=/home/u/ becomes /home/u here and so matches a path that was given without the
        // trailing slash.
        auto normalized = parse_virtual_path(*home);
        if (normalized && *normalized == *v)
            return std::unexpected(
                core::prefix_error_code("EINVAL", "Refusing to modify the user home root"));
    }
    return v;
}

std::string local_coded_error(std::string_view code, std::string message) {
    return core::prefix_error_code(code, std::move(message));
}

// err must be the errno saved right after the failed call, since later calls such as close may
// change it. EPERM shares the code EACCES, ENOTDIR shares EINVAL, and a kind with no case here,
// such as EIO, goes out as "localfs" with the system text still telling what happened.
std::string localfs_error(std::string_view op, std::string_view path, int err) {
    std::string head = std::string(op) + " failed for " + std::string(path) + ": ";
    const char* code = "localfs";
    switch (err) {
        case ENOENT:
            code = "ENOENT";
            break;
        case EACCES:
        case EPERM:
            code = "EACCES";
            break;
        case EEXIST:
            code = "EEXIST";
            break;
        case EISDIR:
            code = "EISDIR";
            break;
        case ENOTEMPTY:
            code = "ENOTEMPTY";
            break;
        case ENOTDIR:
        case EINVAL:
            code = "EINVAL";
            break;
        case EXDEV:
            return core::prefix_error_code("EINVAL", head + "cross-device move is not supported");
        default:
            break;
    }
    return core::prefix_error_code(code, head + core::os_error_text(err));
}

// A code outside both lists, or text with no code at all, is not passed on as a code: the whole
// text goes out under "localfs", prefix included.
core::ApiError localfs_api_error(const std::string& text) {
    if (auto split = core::split_coded_message(text)) {
        auto [code, message] = *split;
        for (std::string_view kept : {"EEXIST", "EISDIR", "ENOENT", "EINVAL", "EACCES", "localfs",
                                      "ENOTEMPTY", "ECONFLICT", "validation"})
            if (code == kept) return core::make_api_error(code, std::string(message));
        if (code == "ETOOLARGE" || code == "ETREELIMIT") {
            // The limit errors travel as plain text, so their details are read back out of the
            // message; when that fails the error still goes out, without details.
            auto details = code == "ETOOLARGE" ? files::read_limit_details(message)
                                               : files::tree_limit_details(message);
            if (details)
                return core::make_api_error_with_details(code, std::string(message),
                                                         std::move(*details));
            return core::make_api_error(code, std::string(message));
        }
    }
    return core::make_api_error("localfs", text);
}

std::optional<std::uint64_t> mtime_millis(const struct stat& st) {
    if (st.st_mtim.tv_sec < 0) return std::nullopt;
    // Nanoseconds are cut, not rounded: 2 s and 345999999 ns give 2345.
    return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
           static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000;
}

std::string parent_of(const std::string& path) {
    auto slash = path.rfind('/');
    // A slash at 0 belongs to the root: "/a" has the parent "/", where the plain cut would give an
    // empty string.
    if (slash == std::string::npos || slash == 0) return "/";
    return path.substr(0, slash);
}

std::string name_of(const std::string& path) {
    auto slash = path.rfind('/');
    // For "/" this is empty; rename_staging_path puts another base in its place.
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string not_regular_error(const std::string& path) {
    return core::prefix_error_code("EINVAL", path + " is not a regular file");
}

}  // namespace nrv::localfs
