// File, directory and name requests of the SFTP client, and the pipelined whole-buffer write.
#include <algorithm>
#include <mutex>

#include "core/async.hpp"
#include "sftp/client.hpp"

namespace nrv::sftp {

namespace {

// What a packet carries around its data or name: type, id, the handle's length field and the
// offset, with room to spare.
constexpr std::size_t PACKET_OVERHEAD_BYTES = 1024;

// Starts every payload whose first field is a length-prefixed string. Handles are encoded the same
// way as paths, so the close, read, directory and fsetstat requests pass their handle through here
// as well.
std::string path_payload(const std::string& path) {
    std::string p;
    Client::put_string(p, path);
    return p;
}

}  // namespace

// Takes the handle out of the answer to an open request. The request has succeeded only if a
// handle comes back, so a status of OK is refused just like a packet of another type.
std::expected<std::string, Error> Client::expect_handle(const Reply& r) {
    if (r.type == FXP_STATUS) {
        auto s = Client::expect_status_ok(r);
        if (!s) return std::unexpected(s.error());
        return std::unexpected(Error{0, "the SFTP server sent an unexpected answer"});
    }
    if (r.type != FXP_HANDLE)
        return std::unexpected(Error{0, "the SFTP server sent an unexpected answer"});
    Client::Cursor c{r.body};
    std::string h = c.str();
    // 256 bytes is the longest handle the protocol allows. An empty one is refused too, and
    // WholeFileRead relies on that: it takes an empty handle to mean that nothing is open and
    // sends no CLOSE.
    if (!c.ok || h.empty() || h.size() > 256)
        return std::unexpected(Error{0, "the SFTP server sent a malformed handle"});
    return h;
}

// A max_read of 0 means no limit is known, and the default applies. Otherwise the whole answer
// must also fit in a packet: with max_read 262144 and max_packet 262144, the result is 262144 -
// 1024 = 261120.
std::size_t Client::read_chunk_bytes() const {
    if (limits_.max_read == 0) return READ_CHUNK_BYTES;
    return static_cast<std::size_t>(
        std::min<std::uint64_t>(limits_.max_read, limits_.max_packet - PACKET_OVERHEAD_BYTES));
}

// Same rule as for reads, with the server's write limit. When that is 0, the read default serves
// for writes too.
std::size_t Client::write_chunk_bytes() const {
    if (limits_.max_write == 0) return READ_CHUNK_BYTES;
    return static_cast<std::size_t>(
        std::min<std::uint64_t>(limits_.max_write, limits_.max_packet - PACKET_OVERHEAD_BYTES));
}

// The extension counts only at revision "1"; one announced with another value is treated as
// absent.
bool Client::has_fsync() const {
    auto it = extensions_.find("fsync@openssh.com");
    return it != extensions_.end() && it->second == "1";
}

bool Client::has_posix_rename() const {
    auto it = extensions_.find("posix-rename@openssh.com");
    return it != extensions_.end() && it->second == "1";
}

asio::awaitable<std::expected<std::string, Error>> Client::open(const std::string& path,
                                                                std::uint32_t flags,
                                                                const Attributes& attrs) {
    // Checked before anything is built, so a refused path costs no round trip.
    if (auto v = check_path(path); !v) co_return std::unexpected(v.error());
    // The server reads the fields by position: path, flags, attributes. The order of these calls
    // is the wire format.
    std::string p = path_payload(path);
    put_u32(p, flags);
    put_attrs(p, attrs);
    auto r = co_await request(FXP_OPEN, std::move(p));
    if (!r) co_return std::unexpected(r.error());
    co_return expect_handle(*r);
}

asio::awaitable<std::expected<void, Error>> Client::close_handle(const std::string& handle) {
    auto r = co_await request(FXP_CLOSE, path_payload(handle));
    if (!r) co_return std::unexpected(r.error());
    co_return expect_status_ok(*r);
}

// For callers that cannot wait, such as WholeFileRead, which finishes inside a callback. The empty
// callback drops the answer, so a failed close goes unnoticed; use close_handle where that
// matters.
void Client::close_unanswered(const std::string& handle) {
    start_request(FXP_CLOSE, path_payload(handle), [](std::expected<Reply, Error>) {});
}

namespace {

// Shared by start_read and read, so both ask in the same form: handle, 64-bit offset, 32-bit
// length.
std::string read_payload(const std::string& handle, std::uint64_t offset, std::uint32_t length) {
    std::string p = path_payload(handle);
    Client::put_u64(p, offset);
    Client::put_u32(p, length);
    return p;
}

}  // namespace

// Hands `done` the raw reply, not yet checked: the callback has to run it through expect_data or
// make the same checks itself, as FileReader does to avoid a copy.
void Client::start_read(const std::string& handle, std::uint64_t offset, std::uint32_t length,
                        std::function<void(std::expected<Reply, Error>)> done,
                        std::shared_ptr<BodyPool> pool) {
    start_request(FXP_READ, read_payload(handle, offset, length), std::move(done), std::move(pool));
}

// An empty string means the end of the file, so callers test the size rather than an error code.
// The EOF status is turned into that empty string, and other failure statuses stay errors.
std::expected<std::string, Error> Client::expect_data(const Reply& r, std::uint32_t asked) {
    if (r.type == FXP_STATUS) {
        auto s = expect_status_ok(r);
        // A READ is answered by data or by a failure; OK without data would leave the caller not
        // knowing whether the file had ended.
        if (s) return std::unexpected(Error{0, "the SFTP server sent an unexpected answer"});
        if (s.error().status == FX_EOF) return std::string();
        return std::unexpected(s.error());
    }
    if (r.type != FXP_DATA)
        return std::unexpected(Error{0, "the SFTP server sent an unexpected answer"});
    Cursor c{r.body};
    std::string data = c.str();
    if (!c.ok) return std::unexpected(Error{0, "the SFTP server sent malformed data"});
    // Fewer bytes than asked are fine and left to the caller, who asks again from where they stop.
    // More would overlap the next piece, whose offset was worked out from the length asked.
    if (data.size() > asked)
        return std::unexpected(Error{0, "the SFTP server sent more data than was asked for"});
    return data;
}

// One READ and one round trip. The result may be shorter than `length` before the end of the file;
// only an empty one means the end.
asio::awaitable<std::expected<std::string, Error>> Client::read(const std::string& handle,
                                                                std::uint64_t offset,
                                                                std::uint32_t length) {
    auto r = co_await request(FXP_READ, read_payload(handle, offset, length));
    if (!r) co_return std::unexpected(r.error());
    co_return expect_data(*r, length);
}

namespace {

// One whole-buffer write in flight: issues its pieces in order, at most a window of them at
// once, and signals when every piece sent has been answered.
struct WriteRun : std::enable_shared_from_this<WriteRun> {
    // Each pending callback holds the run and the run holds the client, so both live until the
    // last answer has been handled.
    std::shared_ptr<Client> client;
    std::string handle;
    std::uint64_t offset = 0;
    std::string_view data;  // the caller's, alive until every piece is answered
    std::size_t piece = 0;
    std::size_t pieces = 0;

    std::mutex mu;
    // Guarded by `mu`, as are the two fields below. answered <= issued <= pieces holds throughout,
    // and issued - answered is the number in flight.
    std::size_t issued = 0;
    std::size_t answered = 0;
    // The first failure only; later ones are dropped. Once it is set no further piece is issued.
    std::optional<Error> failure;
    core::OneShot done;

    // Called once to open the window and then after each answer that does not finish the run.
    // Piece numbers are claimed under the lock but sent after it is released, because the answer
    // callback takes the same mutex.
    void issue_more() {
        std::vector<std::size_t> now;
        {
            std::lock_guard lk(mu);
            // Claiming counts a piece as issued before it is sent. A callback on another thread
            // therefore still waits for it and cannot declare the run finished too early.
            while (!failure && issued < pieces && issued - answered < MAX_REQUESTS_IN_FLIGHT)
                now.push_back(issued++);
        }
        for (std::size_t i : now) issue(i);
    }

    // Every piece is full except perhaps the last. With 70000 bytes and a piece of 32768, piece 2
    // starts at 65536 and carries 4464 bytes.
    void issue(std::size_t i) {
        std::size_t at = i * piece;
        std::size_t n = std::min(piece, data.size() - at);
        std::string p;
        Client::put_string(p, handle);
        Client::put_u64(p, offset + at);
        Client::put_string(p, data.substr(at, n));
        auto self = shared_from_this();
        client->start_request(FXP_WRITE, std::move(p), [self](std::expected<Reply, Error> r) {
            std::expected<void, Error> ok =
                r ? Client::expect_status_ok(*r) : std::unexpected(r.error());
            bool finished;
            {
                std::lock_guard lk(self->mu);
                ++self->answered;
                if (!ok && !self->failure) self->failure = ok.error();
                // True for exactly one callback. Success needs every piece issued and answered;
                // after a failure the pieces already issued must still be answered, since `data`
                // belongs to the caller, who may free it once write_at returns.
                finished = self->answered == self->issued &&
                           (self->failure || self->issued == self->pieces);
            }
            if (finished)
                self->done.set();
            else
                self->issue_more();
        });
    }
};

}  // namespace

asio::awaitable<std::expected<void, Error>> Client::write_at(const std::string& handle,
                                                             std::uint64_t offset,
                                                             std::string_view data,
                                                             std::size_t max_piece) {
    // Needed, not just a shortcut: with no pieces nothing would be sent, no answer would set
    // `done`, and the wait below would never end.
    if (data.empty()) co_return std::expected<void, Error>{};
    auto run = std::make_shared<WriteRun>();
    run->client = shared_from_this();
    run->handle = handle;
    run->offset = offset;
    run->data = data;
    // `max_piece` can only lower the size; the server's limit still holds.
    run->piece = max_piece == 0 ? write_chunk_bytes() : std::min(max_piece, write_chunk_bytes());
    // Rounds up, so a partial last piece is counted: (70000 + 32767) / 32768 = 3.
    run->pieces = (data.size() + run->piece - 1) / run->piece;
    run->issue_more();
    co_await run->done.wait();
    std::lock_guard lk(run->mu);
    if (run->failure) co_return std::unexpected(*run->failure);
    co_return std::expected<void, Error>{};
}

// The server's status is the whole result. fsetstat does the same for an open handle, which skips
// check_path because it is not a path.
asio::awaitable<std::expected<void, Error>> Client::setstat(const std::string& path,
                                                            const Attributes& attrs) {
    if (auto v = check_path(path); !v) co_return std::unexpected(v.error());
    std::string p = path_payload(path);
    put_attrs(p, attrs);
    auto r = co_await request(FXP_SETSTAT, std::move(p));
    if (!r) co_return std::unexpected(r.error());
    co_return expect_status_ok(*r);
}

asio::awaitable<std::expected<void, Error>> Client::fsetstat(const std::string& handle,
                                                             const Attributes& attrs) {
    std::string p = path_payload(handle);
    put_attrs(p, attrs);
    auto r = co_await request(FXP_FSETSTAT, std::move(p));
    if (!r) co_return std::unexpected(r.error());
    co_return expect_status_ok(*r);
}

// An extended request names its extension in the first string and the arguments follow. has_fsync
// tells whether the server announced this one.
asio::awaitable<std::expected<void, Error>> Client::fsync(const std::string& handle) {
    std::string p;
    put_string(p, "fsync@openssh.com");
    put_string(p, handle);
    auto r = co_await request(FXP_EXTENDED, std::move(p));
    if (!r) co_return std::unexpected(r.error());
    co_return expect_status_ok(*r);
}

// Collects what the overload below delivers. On failure the entries gathered so far are dropped,
// so the caller gets a whole listing or an error.
asio::awaitable<std::expected<std::vector<NameEntry>, Error>> Client::list_dir(
    const std::string& path) {
    std::vector<NameEntry> out;
    std::function<void(NameEntry &&)> take = [&out](NameEntry&& n) { out.push_back(std::move(n)); };
    auto listed = co_await list_dir(path, std::move(take));
    if (!listed) co_return std::unexpected(listed.error());
    co_return out;
}

// Entries reach `take` as each batch arrives, so some may already have been delivered when an
// error is returned. Once the directory is open, each failure leaves the loop by break, not by
// return, so that the handle is closed on the way out.
asio::awaitable<std::expected<void, Error>> Client::list_dir(
    const std::string& path, std::function<void(NameEntry&&)> take) {
    if (auto v = check_path(path); !v) co_return std::unexpected(v.error());
    auto opened = co_await request(FXP_OPENDIR, path_payload(path));
    if (!opened) co_return std::unexpected(opened.error());
    auto handle = expect_handle(*opened);
    if (!handle) co_return std::unexpected(handle.error());
    std::optional<Error> failure;
    for (;;) {
        auto r = co_await request(FXP_READDIR, path_payload(*handle));
        if (!r) {
            failure = r.error();
            break;
        }
        if (r->type == FXP_STATUS) {
            auto s = expect_status_ok(*r);
            // Only the EOF status ends the listing normally, leaving `failure` unset.
            if (s)
                failure = Error{0, "the SFTP server sent an unexpected answer"};
            else if (s.error().status != FX_EOF)
                failure = s.error();
            break;
        }
        auto names = expect_names(*r);
        if (!names) {
            failure = names.error();
            break;
        }
        // A server that answers with no names and never says it is done would keep us here.
        if (names->empty()) {
            failure = Error{0, "the SFTP server listed no entries without ending the listing"};
            break;
        }
        // Filtered after the check for an empty batch, so a batch holding only these two names
        // does not count as a stalled server.
        for (auto& n : *names)
            if (n.filename != "." && n.filename != "..") take(std::move(n));
    }
    (void)co_await close_handle(*handle);
    // The result of the close is ignored; only a failure of the listing itself is reported.
    if (failure) co_return std::unexpected(*failure);
    co_return std::expected<void, Error>{};
}

asio::awaitable<std::expected<void, Error>> Client::rmdir(const std::string& path) {
    if (auto v = check_path(path); !v) co_return std::unexpected(v.error());
    auto r = co_await request(FXP_RMDIR, path_payload(path));
    if (!r) co_return std::unexpected(r.error());
    co_return expect_status_ok(*r);
}

// Both paths are checked before anything is sent. The old name goes first in the payload; swapping
// the two would rename the wrong way round.
asio::awaitable<std::expected<void, Error>> Client::rename(const std::string& from,
                                                           const std::string& to) {
    if (auto v = check_path(from); !v) co_return std::unexpected(v.error());
    if (auto v = check_path(to); !v) co_return std::unexpected(v.error());
    std::string p = path_payload(from);
    put_string(p, to);
    auto r = co_await request(FXP_RENAME, std::move(p));
    if (!r) co_return std::unexpected(r.error());
    co_return expect_status_ok(*r);
}

// Unlike the plain rename, this replaces an existing target, as POSIX rename() does. The server
// must offer the extension, which has_posix_rename tells.
asio::awaitable<std::expected<void, Error>> Client::posix_rename(const std::string& from,
                                                                 const std::string& to) {
    if (auto v = check_path(from); !v) co_return std::unexpected(v.error());
    if (auto v = check_path(to); !v) co_return std::unexpected(v.error());
    std::string p;
    put_string(p, "posix-rename@openssh.com");
    put_string(p, from);
    put_string(p, to);
    auto r = co_await request(FXP_EXTENDED, std::move(p));
    if (!r) co_return std::unexpected(r.error());
    co_return expect_status_ok(*r);
}

}  // namespace nrv::sftp
