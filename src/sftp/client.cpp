#include "sftp/client.hpp"

#include <atomic>
#include <functional>
#include <unordered_map>

#include "core/take.hpp"
#include "transport/owner_call.hpp"

namespace nrv::sftp {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view NO_ANSWER = "the SFTP server did not answer";

constexpr std::uint32_t SFTP_VERSION = 3;
constexpr std::uint32_t ATTR_SIZE = 0x1;
constexpr std::uint32_t ATTR_UIDGID = 0x2;
constexpr std::uint32_t ATTR_PERMISSIONS = 0x4;
constexpr std::uint32_t ATTR_ACMODTIME = 0x8;
constexpr std::uint32_t ATTR_EXTENDED = 0x80000000u;
// An answer larger than this is a broken stream, not a message.
constexpr std::uint32_t MAX_INCOMING_PACKET = 8u * 1024 * 1024;
}  // namespace

// Lives on the owner thread: every member is touched only there.
struct Client::State {
    // The packet coming in: its first bytes (length, type, request id) apart, then the rest,
    // which goes into its own text as it arrives and is handed over as the answer: a 64 KiB
    // READ answer is copied once here, not gathered first and copied out again.
    std::string head;
    std::string rest;
    std::uint32_t rest_left = 0;
    std::uint32_t next_id = 1;
    struct Waiting {
        std::function<void(std::expected<Reply, Error>)> done;
        std::shared_ptr<BodyPool> pool;  // where its answer's text comes from, if anywhere
    };
    std::unordered_map<std::uint32_t, Waiting> pending;
    std::function<void(std::expected<Reply, Error>)> version_waiter;
    bool ended = false;
    std::string end_reason;
    std::atomic<bool> closed{false};

    // Length, type and request id (in VERSION the version).
    static constexpr std::size_t HEAD_BYTES = 9;

    void fail_all(const std::string& why) {
        ended = true;
        end_reason = why;
        closed.store(true);
        auto p = std::move(pending);
        pending.clear();
        for (auto& [id, w] : p) w.done(std::unexpected(Error{0, why}));
        if (version_waiter) {
            auto w = std::move(version_waiter);
            version_waiter = nullptr;
            w(std::unexpected(Error{0, why}));
        }
    }

    std::size_t on_data(const char* p, std::size_t n) {
        const std::size_t given = n;
        while (!ended && n > 0) {
            if (rest_left > 0) {
                std::size_t k = std::min<std::size_t>(n, rest_left);
                rest.append(p, k);
                p += k;
                n -= k;
                rest_left -= static_cast<std::uint32_t>(k);
                if (rest_left == 0) finish_packet();
                continue;
            }
            // A length is checked as soon as it is there, so a broken one shows before its packet.
            std::size_t want = head.size() < 4 ? 4 : head_bytes();
            std::size_t k = std::min(n, want - head.size());
            head.append(p, k);
            p += k;
            n -= k;
            if (head.size() < 4) break;
            std::uint32_t len = core::wire_u32(head.data());
            if (len == 0 || len > MAX_INCOMING_PACKET) {
                head.clear();
                fail_all("the SFTP server sent a malformed packet");
                break;
            }
            if (head.size() < head_bytes()) continue;
            std::size_t left = 4 + static_cast<std::size_t>(len) - head.size();
            if (left == 0) {
                finish_packet();
                continue;
            }
            rest = text_for_rest(left);
            rest_left = static_cast<std::uint32_t>(left);
        }
        return given;
    }

    // Room for the rest of the packet whose head is in: from its request's pool when it has one.
    std::string text_for_rest(std::size_t bytes) {
        if (head.size() >= HEAD_BYTES) {
            auto it = pending.find(core::wire_u32(head.data() + 5));
            if (it != pending.end() && it->second.pool) return it->second.pool->take(bytes);
        }
        std::string text;
        text.reserve(bytes);
        return text;
    }

    // The head is whole at HEAD_BYTES, or at the packet's end for a shorter one.
    std::size_t head_bytes() const {
        return std::min<std::size_t>(HEAD_BYTES,
                                     4 + static_cast<std::size_t>(core::wire_u32(head.data())));
    }

    void finish_packet() {
        std::uint8_t type = static_cast<std::uint8_t>(head[4]);
        std::string after_type = head.substr(5);
        head.clear();
        std::string tail = std::move(rest);
        rest = std::string();
        dispatch(type, std::move(after_type), std::move(tail));
    }

    // `start` is what follows the type in the head (the request id, or the version), `tail` the
    // rest of the packet.
    void dispatch(std::uint8_t type, std::string start, std::string tail) {
        if (type == FXP_VERSION) {
            if (version_waiter) {
                auto w = std::move(version_waiter);
                version_waiter = nullptr;
                w(Reply{type, start + tail});
            }
            return;
        }
        // Every other answer starts with the id of its request. One without, or for no request in
        // flight, means the stream is out of step with the requests: nothing after it is
        // trustworthy.
        if (start.size() < 4) return fail_all("the SFTP server sent a malformed packet");
        std::uint32_t id = core::wire_u32(start.data());
        auto it = pending.find(id);
        if (it == pending.end())
            return fail_all("the SFTP server answered a request it was not sent");
        auto done = std::move(it->second.done);
        pending.erase(it);
        done(Reply{type, std::move(tail)});
    }
};

std::string Error::describe() const {
    if (!message.empty()) return message;
    switch (status) {
        case FX_EOF:
            return "End of file";
        case FX_NO_SUCH_FILE:
            return "No such file";
        case FX_PERMISSION_DENIED:
            return "Permission denied";
        case FX_FAILURE:
            return "Failure";
        case FX_BAD_MESSAGE:
            return "Bad message";
        case FX_NO_CONNECTION:
            return "No connection";
        case FX_CONNECTION_LOST:
            return "Connection lost";
        case FX_OP_UNSUPPORTED:
            return "Operation unsupported";
        default:
            return "SFTP error " + std::to_string(status);
    }
}

void Client::put_attrs(std::string& out, const Attributes& a) {
    std::uint32_t flags = 0;
    if (a.size) flags |= ATTR_SIZE;
    if (a.uid && a.gid) flags |= ATTR_UIDGID;
    if (a.permissions) flags |= ATTR_PERMISSIONS;
    if (a.atime && a.mtime) flags |= ATTR_ACMODTIME;
    put_u32(out, flags);
    if (a.size) put_u64(out, *a.size);
    if (flags & ATTR_UIDGID) {
        put_u32(out, *a.uid);
        put_u32(out, *a.gid);
    }
    if (a.permissions) put_u32(out, *a.permissions);
    if (flags & ATTR_ACMODTIME) {
        put_u32(out, *a.atime);
        put_u32(out, *a.mtime);
    }
}

Attributes Client::Cursor::attrs() {
    Attributes a;
    std::uint32_t flags = u32();
    if (flags & ATTR_SIZE) a.size = u64();
    if (flags & ATTR_UIDGID) {
        a.uid = u32();
        a.gid = u32();
    }
    if (flags & ATTR_PERMISSIONS) a.permissions = u32();
    if (flags & ATTR_ACMODTIME) {
        a.atime = u32();
        a.mtime = u32();
    }
    if (flags & ATTR_EXTENDED) {
        std::uint32_t n = u32();
        for (std::uint32_t i = 0; ok && i < n; ++i) {
            str();
            str();
        }
    }
    return a;
}

namespace {
Error status_error(const Reply& r) {
    Client::Cursor c{r.body};
    Error e;
    e.status = c.u32();
    e.message = c.str();
    if (!c.ok) e.message.clear();
    return e;
}
Error form_error() {
    return Error{0, "the SFTP server sent an unexpected answer"};
}
}  // namespace

std::expected<void, Error> Client::check_path(std::string_view path) {
    if (path.find('\0') != std::string_view::npos)
        return std::unexpected(Error{0, "SFTP paths must not contain a NUL byte"});
    return {};
}

std::expected<void, Error> Client::expect_status_ok(const Reply& r) {
    if (r.type != FXP_STATUS) return std::unexpected(form_error());
    Error e = status_error(r);
    if (e.status == FX_OK) return {};
    return std::unexpected(e);
}

std::expected<Attributes, Error> Client::expect_attrs(const Reply& r) {
    if (r.type == FXP_STATUS) return std::unexpected(status_error(r));
    if (r.type != FXP_ATTRS) return std::unexpected(form_error());
    Cursor c{r.body};
    Attributes a = c.attrs();
    if (!c.ok) return std::unexpected(form_error());
    return a;
}

std::expected<std::vector<NameEntry>, Error> Client::expect_names(const Reply& r) {
    if (r.type == FXP_STATUS) return std::unexpected(status_error(r));
    if (r.type != FXP_NAME) return std::unexpected(form_error());
    Cursor c{r.body};
    std::uint32_t n = c.u32();
    std::vector<NameEntry> out;
    for (std::uint32_t i = 0; c.ok && i < n; ++i) {
        NameEntry e;
        e.filename = c.str();
        e.longname = c.str();
        e.attrs = c.attrs();
        if (c.ok) out.push_back(std::move(e));
    }
    if (!c.ok) return std::unexpected(form_error());
    return out;
}

asio::awaitable<std::expected<std::shared_ptr<Client>, std::string>> Client::start(
    std::shared_ptr<Link> link, std::chrono::milliseconds timeout) {
    const auto begun = Clock::now();
    std::shared_ptr<Client> c(new Client());
    c->link_ = link;
    c->state_ = std::make_shared<State>();
    auto state = c->state_;
    link->attach(
        transport::RawSink{[state](const char* p, std::size_t n) { return state->on_data(p, n); },
                           [state](const std::string& why) { state->fail_all(why); }});

    // INIT is answered by VERSION, which carries no request id.
    using VR = std::expected<Reply, Error>;
    auto ex = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(ex, timeout);
    auto send_init = [state, link, timer](std::function<void(VR)> done) {
        if (state->ended) return done(std::unexpected(Error{0, state->end_reason}));
        state->version_waiter = done;
        std::string pkt;
        put_u32(pkt, 5);
        pkt.push_back(static_cast<char>(FXP_INIT));
        put_u32(pkt, SFTP_VERSION);
        link->send(std::move(pkt));
        timer->async_wait([state, link](std::error_code ec) {
            if (ec) return;
            link->post([state] {
                if (state->version_waiter) {
                    auto w = std::move(state->version_waiter);
                    state->version_waiter = nullptr;
                    w(std::unexpected(Error{0, std::string(NO_ANSWER)}));
                }
            });
        });
    };
    VR version = co_await transport::owner_call<VR>(*link, std::move(send_init));
    timer->cancel();
    if (!version) co_return std::unexpected(version.error().describe());
    Cursor cur{version->body};
    c->version_ = cur.u32();
    if (!cur.ok) co_return std::unexpected(std::string("the SFTP server sent a malformed version"));
    if (c->version_ < SFTP_VERSION)
        co_return std::unexpected("the SFTP server speaks version " + std::to_string(c->version_));
    while (cur.pos < version->body.size()) {
        std::string name = cur.str();
        std::string data = cur.str();
        if (!cur.ok) break;
        c->extensions_[name] = data;
    }
    if (c->has_extension("limits@openssh.com")) {
        std::string payload;
        put_string(payload, "limits@openssh.com");
        // Within what is left of the start's own bound: a server that never answers must not
        // hold the session's opening.
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(timeout - (Clock::now() - begun));
        if (left.count() <= 0) co_return std::unexpected(std::string(NO_ANSWER));
        std::optional<std::chrono::milliseconds> bound = left;
        auto r = co_await c->request(FXP_EXTENDED, std::move(payload), bound);
        if (!r && r.error().status == 0 && r.error().message == NO_ANSWER)
            co_return std::unexpected(std::string(NO_ANSWER));
        if (r && r->type == FXP_EXTENDED_REPLY) {
            Cursor lc{r->body};
            Limits l;
            l.max_packet = lc.u64();
            l.max_read = lc.u64();
            l.max_write = lc.u64();
            l.max_open_handles = lc.u64();
            if (lc.ok) {
                if (l.max_packet == 0) l.max_packet = DEFAULT_MAX_PACKET_BYTES;
                c->limits_ = l;
            }
        }
    }
    co_return c;
}

Client::~Client() {
    // The channel goes with the last reference; the owner thread drops the table of requests.
    if (state_ && link_) {
        auto state = state_;
        link_->post([state] {
            if (!state->ended) state->fail_all("SFTP session closed");
        });
    }
}

namespace {
// On the link's thread: registers `done` under a fresh request id and sends the packet. The id,
// or 0 when nothing was sent.
std::uint32_t send_request(Client::State& state, Link& link, std::uint8_t type,
                           const std::string& payload,
                           std::function<void(std::expected<Reply, Error>)> done,
                           std::shared_ptr<BodyPool> pool) {
    if (state.ended) {
        done(std::unexpected(Error{0, state.end_reason}));
        return 0;
    }
    std::uint32_t id = state.next_id++;
    if (state.next_id == 0) state.next_id = 1;
    state.pending.emplace(id, Client::State::Waiting{std::move(done), std::move(pool)});
    std::string pkt;
    Client::put_u32(pkt, static_cast<std::uint32_t>(payload.size() + 5));
    pkt.push_back(static_cast<char>(type));
    Client::put_u32(pkt, id);
    pkt.append(payload);
    link.send(std::move(pkt));
    return id;
}
Error too_large() {
    return Error{0, "SFTP request exceeds the server's packet limit"};
}

// A queued request holds the link only weakly: the link holds the transport, and the last
// reference to a transport must never be let go on the transport's own thread, where queued
// requests run.
std::uint32_t send_on_link(Client::State& state, const std::weak_ptr<Link>& weak, std::uint8_t type,
                           const std::string& payload,
                           std::function<void(std::expected<Reply, Error>)> done,
                           std::shared_ptr<BodyPool> pool = {}) {
    if (state.ended) {
        done(std::unexpected(Error{0, state.end_reason}));
        return 0;
    }
    auto link = weak.lock();
    if (!link) {
        done(std::unexpected(Error{0, "SFTP session closed"}));
        return 0;
    }
    return send_request(state, *link, type, payload, std::move(done), std::move(pool));
}
}  // namespace

asio::awaitable<std::expected<Reply, Error>> Client::request(
    std::uint8_t type, std::string payload, std::optional<std::chrono::milliseconds> timeout) {
    using R = std::expected<Reply, Error>;
    if (payload.size() + 9 > limits_.max_packet) co_return std::unexpected(too_large());
    auto state = state_;
    auto link = link_;
    auto sent_id = std::make_shared<std::uint32_t>(0);
    auto send_it = [state, weak = std::weak_ptr<Link>(link), type, payload = std::move(payload),
                    sent_id](std::function<void(R)> done) {
        *sent_id = send_on_link(*state, weak, type, payload, std::move(done));
    };
    if (!timeout) co_return co_await transport::owner_call<R>(*link, std::move(send_it));
    // Named first: g++ 12 destroys a class temporary of a co_await operand twice.
    std::optional<R> on_timeout(std::unexpected(Error{0, std::string(NO_ANSWER)}));
    auto asking =
        transport::owner_call<R>(*link, std::move(send_it), timeout, std::move(on_timeout));
    R r = co_await std::move(asking);
    // An answered request has left the table already; one that timed out leaves it now.
    link->post([state, sent_id] { state->pending.erase(*sent_id); });
    co_return r;
}

void Client::start_request(std::uint8_t type, std::string payload,
                           std::function<void(std::expected<Reply, Error>)> done,
                           std::shared_ptr<BodyPool> pool) {
    if (payload.size() + 9 > limits_.max_packet) return done(std::unexpected(too_large()));
    auto state = state_;
    link_->post([state, weak = std::weak_ptr<Link>(link_), type, payload = std::move(payload),
                 done = std::move(done), pool = std::move(pool)]() mutable {
        send_on_link(*state, weak, type, payload, std::move(done), std::move(pool));
    });
}

asio::awaitable<std::expected<Attributes, Error>> Client::lstat(const std::string& path) {
    NRV_CO_TRY(check_path(path));
    std::string p;
    put_string(p, path);
    NRV_CO_TAKE(r, co_await request(FXP_LSTAT, std::move(p)));
    co_return expect_attrs(r);
}

asio::awaitable<std::expected<Attributes, Error>> Client::stat(const std::string& path) {
    NRV_CO_TRY(check_path(path));
    std::string p;
    put_string(p, path);
    NRV_CO_TAKE(r, co_await request(FXP_STAT, std::move(p)));
    co_return expect_attrs(r);
}

asio::awaitable<std::expected<void, Error>> Client::mkdir(const std::string& path) {
    NRV_CO_TRY(check_path(path));
    std::string p;
    put_string(p, path);
    put_attrs(p, Attributes{});
    NRV_CO_TAKE(r, co_await request(FXP_MKDIR, std::move(p)));
    co_return expect_status_ok(r);
}

asio::awaitable<std::expected<std::string, Error>> Client::realpath(const std::string& path) {
    NRV_CO_TRY(check_path(path));
    std::string p;
    put_string(p, path);
    NRV_CO_TAKE(r, co_await request(FXP_REALPATH, std::move(p)));
    auto names = expect_names(r);
    if (!names) co_return std::unexpected(names.error());
    if (names->empty()) co_return std::unexpected(Error{0, "the SFTP server answered no name"});
    co_return names->front().filename;
}

asio::awaitable<std::expected<void, Error>> Client::remove(const std::string& path) {
    NRV_CO_TRY(check_path(path));
    std::string p;
    put_string(p, path);
    NRV_CO_TAKE(r, co_await request(FXP_REMOVE, std::move(p)));
    co_return expect_status_ok(r);
}

asio::awaitable<void> Client::close(std::chrono::milliseconds) {
    auto state = state_;
    auto link = link_;
    link->post([state] {
        if (!state->ended) state->fail_all("SFTP session closed");
    });
    // Closing the channel is one message; the transport never waits for the peer here.
    co_await link->close();
}

bool Client::is_closed() const {
    return state_->closed.load();
}

}  // namespace nrv::sftp
