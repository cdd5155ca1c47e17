#pragma once
// An SFTP version 3 client of our own over one SSH channel. The protocol state (request ids,
// the table of requests in flight, the packet parser) lives on the link's thread (the
// transport's owner thread), so any number of tasks can have requests in flight at once without
// a lock of theirs: each request is posted to that thread and its answer is posted back to the
// caller.
//
// A server's answer that breaks the framing (a length of 0 or above the bound, an answer
// without a request id, or one for no request in flight) ends the session: every request in
// flight and every later one fails with the reason. An answer whose content does not match its
// request fails that request alone.
//
// The server's announced extensions are kept, and when it announces limits@openssh.com the
// client asks for the limits and keeps to them (OpenSSH's sftp-server drops a connection on a
// message above 256 KiB). Bulk transfers keep many reads or writes in flight (64 of 32 KiB is
// what OpenSSH's own client does); see READ_CHUNK_BYTES and MAX_REQUESTS_IN_FLIGHT.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio.hpp>

#include "core/wire.hpp"
#include "sftp/body_pool.hpp"
#include "sftp/link.hpp"

namespace nrv::sftp {

// Packet types (draft-ietf-secsh-filexfer-02).
enum : std::uint8_t {
    FXP_INIT = 1,
    FXP_VERSION = 2,
    FXP_OPEN = 3,
    FXP_CLOSE = 4,
    FXP_READ = 5,
    FXP_WRITE = 6,
    FXP_LSTAT = 7,
    FXP_FSTAT = 8,
    FXP_SETSTAT = 9,
    FXP_FSETSTAT = 10,
    FXP_OPENDIR = 11,
    FXP_READDIR = 12,
    FXP_REMOVE = 13,
    FXP_MKDIR = 14,
    FXP_RMDIR = 15,
    FXP_REALPATH = 16,
    FXP_STAT = 17,
    FXP_RENAME = 18,
    FXP_READLINK = 19,
    FXP_SYMLINK = 20,
    FXP_STATUS = 101,
    FXP_HANDLE = 102,
    FXP_DATA = 103,
    FXP_NAME = 104,
    FXP_ATTRS = 105,
    FXP_EXTENDED = 200,
    FXP_EXTENDED_REPLY = 201,
};

enum : std::uint32_t {
    FX_OK = 0,
    FX_EOF = 1,
    FX_NO_SUCH_FILE = 2,
    FX_PERMISSION_DENIED = 3,
    FX_FAILURE = 4,
    FX_BAD_MESSAGE = 5,
    FX_NO_CONNECTION = 6,
    FX_CONNECTION_LOST = 7,
    FX_OP_UNSUPPORTED = 8,
};

// Open flags of SSH_FXP_OPEN.
enum : std::uint32_t {
    FXF_READ = 0x01,
    FXF_WRITE = 0x02,
    FXF_APPEND = 0x04,
    FXF_CREAT = 0x08,
    FXF_TRUNC = 0x10,
    FXF_EXCL = 0x20,
};

inline constexpr std::size_t READ_CHUNK_BYTES = 32 * 1024;
inline constexpr std::size_t MAX_REQUESTS_IN_FLIGHT = 64;
// Used when the server announces no limits: what OpenSSH's sftp-server accepts.
inline constexpr std::uint64_t DEFAULT_MAX_PACKET_BYTES = 256 * 1024;

struct Attributes {
    std::optional<std::uint64_t> size;
    std::optional<std::uint32_t> uid;
    std::optional<std::uint32_t> gid;
    std::optional<std::uint32_t> permissions;
    std::optional<std::uint32_t> atime;
    std::optional<std::uint32_t> mtime;
    bool is_directory() const { return permissions && (*permissions & 0170000) == 0040000; }
};

// A failure: a status answer of the server (status > 0, message as the server sent it), or a
// failure of the channel, of the answer's form or of a request refused before it was sent
// (status 0).
struct Error {
    std::uint32_t status = 0;
    std::string message;
    std::string describe() const;  // the server's message, or a text for the status code
};

struct Limits {
    std::uint64_t max_packet = DEFAULT_MAX_PACKET_BYTES;
    std::uint64_t max_read = 0;  // 0: not announced
    std::uint64_t max_write = 0;
    std::uint64_t max_open_handles = 0;
};

// One answer: its type and the bytes after the request id.
struct Reply {
    std::uint8_t type = 0;
    std::string body;
};

struct NameEntry {
    std::string filename;
    std::string longname;
    Attributes attrs;
};

class Client : public std::enable_shared_from_this<Client> {
public:
    // Opens nothing itself: `link` carries a session channel on which the "sftp" subsystem was
    // requested (transport_link). Negotiates version 3, notes the extensions, reads the limits.
    static asio::awaitable<std::expected<std::shared_ptr<Client>, std::string>> start(
        std::shared_ptr<Link> link, std::chrono::milliseconds timeout);
    ~Client();

    std::uint32_t server_version() const { return version_; }
    const std::map<std::string, std::string>& extensions() const { return extensions_; }
    bool has_extension(const std::string& name) const { return extensions_.count(name) != 0; }
    const Limits& limits() const { return limits_; }

    // One request of `type` with `payload` (everything after the request id). Every operation
    // below is built on it; further operations add theirs the same way. With a timeout, a server
    // that has not answered by then fails it with "the SFTP server did not answer" (its late
    // answer is dropped).
    asio::awaitable<std::expected<Reply, Error>> request(
        std::uint8_t type, std::string payload,
        std::optional<std::chrono::milliseconds> timeout = {});
    // Starts one request without waiting for it: `done` runs once with the answer, on the link's
    // thread (it must only hand the answer on). Bulk transfers keep many of these in flight.
    // The answer's text comes from `pool` when one is given.
    void start_request(std::uint8_t type, std::string payload,
                       std::function<void(std::expected<Reply, Error>)> done,
                       std::shared_ptr<BodyPool> pool = {});

    // Files. A handle is the server's opaque text.
    asio::awaitable<std::expected<std::string, Error>> open(const std::string& path,
                                                            std::uint32_t flags,
                                                            const Attributes& attrs = {});
    asio::awaitable<std::expected<void, Error>> close_handle(const std::string& handle);
    // A CLOSE whose outcome nothing waits for: its answer is dropped where it arrives.
    void close_unanswered(const std::string& handle);
    // One READ started without waiting for it (see start_request).
    void start_read(const std::string& handle, std::uint64_t offset, std::uint32_t length,
                    std::function<void(std::expected<Reply, Error>)> done,
                    std::shared_ptr<BodyPool> pool = {});
    // One READ: the bytes (possibly fewer than asked), or an empty text at the end of the file.
    asio::awaitable<std::expected<std::string, Error>> read(const std::string& handle,
                                                            std::uint64_t offset,
                                                            std::uint32_t length);
    // All of `data` at `offset`: split into WRITEs below the server's limits, up to
    // MAX_REQUESTS_IN_FLIGHT of them in flight (each at most `max_piece` bytes when that is
    // not 0); the first failure is the answer, once every request sent has been answered.
    asio::awaitable<std::expected<void, Error>> write_at(const std::string& handle,
                                                         std::uint64_t offset,
                                                         std::string_view data,
                                                         std::size_t max_piece = 0);
    asio::awaitable<std::expected<void, Error>> setstat(const std::string& path,
                                                        const Attributes& attrs);
    asio::awaitable<std::expected<void, Error>> fsetstat(const std::string& handle,
                                                         const Attributes& attrs);
    // fsync@openssh.com; has_fsync() says whether the server offers it.
    bool has_fsync() const;
    asio::awaitable<std::expected<void, Error>> fsync(const std::string& handle);

    // Directories and names.
    // Every entry of the directory but "." and "..", with the attributes the server listed.
    asio::awaitable<std::expected<std::vector<NameEntry>, Error>> list_dir(const std::string& path);
    // The same entries handed to `take` one by one as each answer of the server arrives, so a
    // caller that keeps less of an entry never holds the whole listing twice.
    asio::awaitable<std::expected<void, Error>> list_dir(const std::string& path,
                                                         std::function<void(NameEntry&&)> take);
    asio::awaitable<std::expected<void, Error>> rmdir(const std::string& path);
    // The protocol's rename: the server refuses an existing target.
    asio::awaitable<std::expected<void, Error>> rename(const std::string& from,
                                                       const std::string& to);
    // posix-rename@openssh.com: replaces an existing target in one step.
    bool has_posix_rename() const;
    asio::awaitable<std::expected<void, Error>> posix_rename(const std::string& from,
                                                             const std::string& to);

    // Bytes asked for by one READ and sent in one WRITE: the server's announced limits (kept
    // below its packet limit), else READ_CHUNK_BYTES.
    std::size_t read_chunk_bytes() const;
    std::size_t write_chunk_bytes() const;

    asio::awaitable<std::expected<Attributes, Error>> lstat(const std::string& path);
    asio::awaitable<std::expected<Attributes, Error>> stat(const std::string& path);
    asio::awaitable<std::expected<void, Error>> mkdir(const std::string& path);
    asio::awaitable<std::expected<std::string, Error>> realpath(const std::string& path);
    asio::awaitable<std::expected<void, Error>> remove(const std::string& path);

    // Ends the SFTP session (closes its channel); completes within `timeout`.
    asio::awaitable<void> close(std::chrono::milliseconds timeout);
    bool is_closed() const;

    // Every operation that names a path refuses one holding a NUL byte before anything is sent:
    // servers read paths as C strings, and OpenSSH's sftp-server ends the session on such a
    // request, taking every later request of the connection with it.
    static std::expected<void, Error> check_path(std::string_view path);

    // Wire helpers shared with the operations built on request().
    static void put_u32(std::string& out, std::uint32_t v) { core::wire_put_u32(out, v); }
    static void put_u64(std::string& out, std::uint64_t v) { core::wire_put_u64(out, v); }
    static void put_string(std::string& out, std::string_view s) { core::wire_put_string(out, s); }
    static void put_attrs(std::string& out, const Attributes& a);
    struct Cursor : core::WireReader {
        Attributes attrs();
    };
    static std::expected<void, Error> expect_status_ok(const Reply& r);
    static std::expected<Attributes, Error> expect_attrs(const Reply& r);
    static std::expected<std::vector<NameEntry>, Error> expect_names(const Reply& r);
    // The handle of an OPEN's answer.
    static std::expected<std::string, Error> expect_handle(const Reply& r);
    // The bytes of a DATA answer to a READ of `asked` bytes; empty at the end of the file.
    static std::expected<std::string, Error> expect_data(const Reply& r, std::uint32_t asked);

    struct State;  // owner-thread state

private:
    Client() = default;
    std::shared_ptr<Link> link_;
    std::shared_ptr<State> state_;
    std::uint32_t version_ = 0;
    std::map<std::string, std::string> extensions_;
    Limits limits_;
};

}  // namespace nrv::sftp
