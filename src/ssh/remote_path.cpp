/*
 * Checks remote paths, creates directories and resolves paths over SFTP, and reports failures as
 * text. Creation runs from validation, before any session is looked up, to ensure_remote_dirs,
 * which handles one level at a time and relies on an lstat that tells absence from failure.
 * Canonicalizing takes a client directly and does not validate its path. No state is kept between
 * calls.
 */
#include "ssh/remote_path.hpp"

#include <unistd.h>

#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/take.hpp"
#include "core/unicode.hpp"

namespace nrv::ssh {

std::expected<std::string, std::string> validate_remote_path(const std::string& path) {
    // Trimming serves only this test: a path with leading or trailing blanks is returned
    // unchanged.
    if (core::trim_unicode_white_space(path).empty())
        return std::unexpected(std::string("Path must not be empty"));
    NRV_TRY(refuse_nul_byte(path));
    return path;
}

// A std::string can hold a NUL, but a C-string interface would end the path there and act on a
// shorter name.
std::expected<void, std::string> refuse_nul_byte(std::string_view path) {
    if (path.find('\0') != std::string_view::npos)
        return std::unexpected(
            core::prefix_error_code("EINVAL", "Path must not contain a NUL byte"));
    return {};
}

asio::awaitable<std::expected<std::optional<sftp::Attributes>, std::string>> lstat_remote_if_exists(
    sftp::Client& sftp, const std::string& path) {
    auto r = co_await sftp.lstat(path);
    if (r) co_return std::optional<sftp::Attributes>(*r);
    // Absence is a success holding an empty optional, so callers check the error first and the
    // optional second.
    if (r.error().status == sftp::FX_NO_SUCH_FILE) co_return std::optional<sftp::Attributes>();
    co_return std::unexpected("SFTP lstat failed for " + path + ": " + r.error().describe());
}

asio::awaitable<std::expected<void, std::string>> ensure_remote_dir(sftp::Client& sftp,
                                                                    const std::string& path) {
    auto not_dir =
        core::prefix_error_code("EEXIST", path + " already exists and is not a directory");
    NRV_CO_TAKE(first, co_await lstat_remote_if_exists(sftp, path));
    if (first) {
        if (first->is_directory()) co_return std::expected<void, std::string>{};
        co_return std::unexpected(not_dir);
    }
    auto made = co_await sftp.mkdir(path);
    if (made) co_return std::expected<void, std::string>{};
    // The directory may have appeared between the first lstat and the mkdir, so a second look
    // decides. If that look fails or finds nothing, the mkdir error is the one reported.
    auto again = co_await lstat_remote_if_exists(sftp, path);
    if (again && *again) {
        if ((*again)->is_directory()) co_return std::expected<void, std::string>{};
        co_return std::unexpected(not_dir);
    }
    co_return std::unexpected("SFTP mkdir failed for " + path + ": " + made.error().describe());
}

asio::awaitable<std::expected<void, std::string>> ensure_remote_dirs(sftp::Client& sftp,
                                                                     const std::string& path,
                                                                     bool recursive) {
    if (!recursive) co_return co_await ensure_remote_dir(sftp, path);
    // Collects cumulative prefixes, skipping the empty pieces of doubled or trailing slashes:
    // "/a//b/" gives "/a" and "/a/b", while "a/b" stays relative with "a" and "a/b".
    std::string prefix = path.starts_with("/") ? "/" : "";
    std::vector<std::string> prefixes;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto slash = path.find('/', start);
        std::string piece =
            path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (!piece.empty()) {
            if (!prefix.empty() && prefix != "/") prefix += "/";
            prefix += piece;
            prefixes.push_back(prefix);
        }
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    if (prefixes.empty()) co_return co_await ensure_remote_dir(sftp, path);
    // Parents come first because each mkdir needs its parent; a failure leaves the levels already
    // made in place.
    for (const auto& p : prefixes) {
        auto r = co_await ensure_remote_dir(sftp, p);
        if (!r) co_return r;
    }
    co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<std::string, std::string>> create_remote_dir(
    SshRegistry& reg, const std::string& connection_id, const std::string& path, bool recursive) {
    NRV_CO_TRY(validate_remote_path(path));
    NRV_CO_TAKE(found, co_await find_sftp_session(reg, connection_id));
    NRV_CO_TRY(co_await ensure_remote_dirs(*found, path, recursive));
    co_return path;
}

asio::awaitable<std::expected<std::string, std::string>> canonicalize_remote_path(
    sftp::Client& sftp, const std::string& path) {
    std::string target = path;
    if (path == "~" || path.starts_with("~/") || path.starts_with("~\\")) {
        auto home = co_await sftp.realpath(".");
        if (!home)
            co_return std::unexpected("SFTP home realpath failed: " + home.error().describe());
        // Trailing slashes go so that the join below adds exactly one: home "/" becomes empty and
        // "~/x" gives "/x", while home "/home/u/" gives "/home/u/x".
        std::string h = *home;
        while (!h.empty() && h.back() == '/') h.pop_back();
        std::string rest = path.substr(1);
        std::size_t i = 0;
        while (i < rest.size() && (rest[i] == '/' || rest[i] == '\\')) ++i;
        target = h + "/" + rest.substr(i);
    }
    auto r = co_await sftp.realpath(target);
    if (r) co_return *r;
    if (r.error().status == sftp::FX_NO_SUCH_FILE)
        co_return std::unexpected(
            core::prefix_error_code("ENOENT", target + ": no such file or directory"));
    co_return std::unexpected("SFTP realpath failed: " + r.error().describe());
}

std::expected<void, std::string> remove_file_quietly(std::string path) {
    // Unlinks on the local file system, not over SFTP; a file that is already gone is reported as
    // an error too.
    if (::unlink(path.c_str()) != 0) return std::unexpected(core::os_error_text(errno));
    return {};
}

}  // namespace nrv::ssh
