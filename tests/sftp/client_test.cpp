// The SFTP client against a scripted peer on a thread of its own (no SSH server): the packets it
// sends, how it puts the server's answers together again, and what it makes of broken answers.
// A broken answer must end in an error, never in a crash or a wait that does not end.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <thread>

#include <asio/experimental/awaitable_operators.hpp>

#include "core/async.hpp"
#include "core/wire.hpp"
#include "sftp/client.hpp"
#include "sftp/reader.hpp"

namespace nrv::sftp {
namespace {

using namespace std::chrono_literals;

// What the client is told when the peer ends the channel itself, from the watchdog or from stop().
// A test that gets this text in place of the client's own error has caught the client still
// waiting.
constexpr std::string_view PEER_GAVE_UP = "the test peer gave up waiting";

// This and the builders below return bytes in wire form, so that a packet can be written as a sum
// of its fields, broken ones included.
std::string u32(std::uint32_t v) {
    std::string s;
    core::wire_put_u32(s, v);
    return s;
}
std::string u64(std::uint64_t v) {
    std::string s;
    core::wire_put_u64(s, v);
    return s;
}
// A string field with its length in front. Tests that need a false length write u32() and the
// bytes by hand.
std::string str(std::string_view v) {
    std::string s;
    core::wire_put_string(s, v);
    return s;
}
// A whole packet: length, type, body.
std::string packet(std::uint8_t type, std::string_view body) {
    // The length counts the type byte and the body but not its own four bytes: a body of 4 bytes
    // gives length 5 and 9 bytes on the wire.
    return u32(static_cast<std::uint32_t>(body.size() + 1)) + static_cast<char>(type) +
           std::string(body);
}
// The request's id follows the type directly. It is what the client matches answers by, so a test
// that wants a stray answer passes another id here.
std::string answer(std::uint8_t type, std::uint32_t id, std::string_view rest) {
    return packet(type, u32(id) + std::string(rest));
}
// The empty string at the end is the language tag, which the protocol puts after the message.
std::string status(std::uint32_t id, std::uint32_t code, std::string_view message) {
    return answer(FXP_STATUS, id, u32(code) + str(message) + str(""));
}
// VERSION has no request id: the number comes first, then name and data pairs up to the end of the
// packet, with no count in front of them.
std::string version(std::uint32_t v,
                    std::vector<std::pair<std::string, std::string>> extensions = {}) {
    std::string body = u32(v);
    for (auto& [name, data] : extensions) body += str(name) + str(data);
    return packet(FXP_VERSION, body);
}

// Bits of the flags word that opens an attribute block. They say which fields follow, so a block
// with ATTR_SIZE set owes eight bytes of size after the flags.
constexpr std::uint32_t ATTR_SIZE = 0x1;
constexpr std::uint32_t ATTR_PERMISSIONS = 0x4;
constexpr std::uint32_t ATTR_EXTENDED = 0x80000000u;

// One packet the client sent, as the peer read it: its type and what follows the type.
struct Sent {
    std::uint8_t type = 0;
    std::string body;
    // Holds for requests only: the body of INIT starts with the version number, which would be
    // read as an id. The body must have at least four bytes.
    std::uint32_t id() const { return core::wire_u32(body.data()); }
    // Steps over the four bytes of the id. For a STAT the result is the path, for an EXTENDED
    // request the extension's name, for a READ the handle.
    std::string first_string() const {
        core::WireReader r{std::string_view(body).substr(4)};
        return r.str();
    }
};

// The server's end of the channel. Everything it does runs on its own thread, as the
// transport's owner thread would; `serve` answers each packet the client sends.
class FakePeer final : public Link {
public:
    using Serve = std::function<void(FakePeer&, const Sent&)>;
    // `serve` will be called on the peer's thread, so what it shares with the test's own thread
    // needs a lock unless the test touches it only once the peer is done with it.
    explicit FakePeer(Serve serve) : serve_(std::move(serve)) {
        // A client that waits on after a broken answer would hold the test up for good: the
        // channel ends instead, and the wait ends with PEER_GAVE_UP in place of the client's error.
        watchdog_.expires_after(10s);
        // cancel() completes the wait with an error code, so the channel is ended here only when
        // the time ran out.
        watchdog_.async_wait([this](std::error_code ec) {
            if (!ec) end(std::string(PEER_GAVE_UP));
        });
        // Started after the wait is set up, so that from here on the timer is touched on the
        // peer's thread alone.
        thread_ = std::thread([this] { ctx_.run(); });
    }
    // Destroying a std::thread that is still joinable would terminate the process. After an
    // earlier stop() this call does nothing.
    ~FakePeer() override { stop(); }

    void post(std::function<void()> f) override { asio::post(ctx_, std::move(f)); }
    // The sink is stored on the peer's thread. One thread runs the posts in order, so bytes sent
    // after attach() are answered with the sink in place.
    void attach(transport::RawSink sink) override {
        post([this, sink = std::move(sink)] { sink_ = sink; });
    }
    // Returns before the bytes are looked at. Posts keep their order, so the stream is put
    // together as it was sent.
    void send(std::string bytes) override {
        post([this, bytes = std::move(bytes)] { take(bytes); });
    }
    // Completes without waiting for the posted end(), so the client's on_end may run after close()
    // is done.
    asio::awaitable<void> close() override {
        post([this] { end("channel closed"); });
        co_return;
    }

    // On the peer's thread: `bytes` reach the client `chunk` bytes at a time.
    void reply(std::string_view bytes, std::size_t chunk = std::string::npos) {
        // Nothing goes out before a sink is attached. The last piece may be shorter: 25 bytes with
        // a chunk of 10 go as 10, 10 and 5, and with the default chunk all go in one call.
        for (std::size_t pos = 0; pos < bytes.size() && sink_.on_data;) {
            std::size_t n = std::min(chunk, bytes.size() - pos);
            // on_data answers how many bytes it took. A smaller count fails the test, but the loop
            // still moves on by n and does not offer the rest again.
            EXPECT_EQ(sink_.on_data(bytes.data() + pos, n), n) << "the client left bytes unread";
            pos += n;
        }
    }
    // On the peer's thread: the channel is gone.
    void end(const std::string& why) {
        if (!sink_.on_end) return;
        // Taken out and cleared before the call, so the client hears one end only, with the first
        // reason given: close(), the watchdog and stop() may each come here. The explicit null is
        // needed because a moved-from std::function may still hold something.
        auto e = std::move(sink_.on_end);
        sink_.on_end = nullptr;
        e(why);
    }

    // Everything the client sent, and the packets in it.
    std::string raw() {
        std::lock_guard lk(mu_);
        return raw_;
    }
    // A copy made under the lock, since the peer's thread may append while the test looks at it.
    // The list grows over the whole test, so later checks count from a size noted before.
    std::vector<Sent> sent() {
        std::lock_guard lk(mu_);
        return sent_;
    }

    // Lets the thread finish what was posted, then ends it. The channel ends first, so that a
    // client still waiting sees PEER_GAVE_UP rather than waiting on.
    void stop() {
        // TearDown(), the destructor and a test may each stop the same peer; only the first does
        // the work. Not for use in `serve`, where the thread would have to join itself.
        if (!thread_.joinable()) return;
        post([this] {
            watchdog_.cancel();
            end(std::string(PEER_GAVE_UP));
        });
        // run() returns once the guard is gone and nothing is left to do. The cancelled watchdog
        // matters here: a timer still pending would hold join() up for what remains of its ten
        // seconds.
        guard_.reset();
        thread_.join();
    }

private:
    // One send may bring part of a packet or several, so what is left over stays in inbuf_ for the
    // next call.
    void take(const std::string& bytes) {
        std::vector<Sent> got;
        {
            std::lock_guard lk(mu_);
            raw_ += bytes;
            inbuf_ += bytes;
            // Five bytes are the length and the type. With length 9 the packet is whole at 13
            // buffered bytes: the type at index 4 and a body of 8 bytes from index 5.
            while (inbuf_.size() >= 5) {
                std::uint32_t len = core::wire_u32(inbuf_.data());
                if (inbuf_.size() < 4 + static_cast<std::size_t>(len)) break;
                Sent s{static_cast<std::uint8_t>(inbuf_[4]), inbuf_.substr(5, len - 1)};
                inbuf_.erase(0, 4 + len);
                sent_.push_back(s);
                got.push_back(std::move(s));
            }
        }
        // Called with the lock released, as `serve` could otherwise not use raw() or sent()
        // without locking mu_ twice. The packets are recorded by now, so a test that has its
        // answer also finds the request in sent().
        for (auto& s : got) serve_(*this, s);
    }

    // Declared before the guard and the timer, which are built on it and must be destroyed before
    // it.
    asio::io_context ctx_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(ctx_);
    asio::steady_timer watchdog_{ctx_};
    Serve serve_;
    // Used on the peer's thread alone and therefore without the lock.
    transport::RawSink sink_;
    // Guards raw_, inbuf_ and sent_.
    std::mutex mu_;
    std::string raw_;
    std::string inbuf_;
    std::vector<Sent> sent_;
    std::thread thread_;
};

// Answers INIT with `v`; everything else goes to `rest`.
FakePeer::Serve with_version(std::string v, FakePeer::Serve rest = {}) {
    // With no `rest` a request is recorded but left unanswered, which is how tests play a server
    // that falls silent after its version.
    return [v = std::move(v), rest = std::move(rest)](FakePeer& peer, const Sent& s) {
        if (s.type == FXP_INIT) return peer.reply(v);
        if (rest) rest(peer, s);
    };
}

// Three parties run at once: the test's thread, which waits in run(), the runtime that runs the
// client's coroutines, and the peer's own thread.
class SftpClientTest : public ::testing::Test {
protected:
    void TearDown() override {
        // The fixture lets go of the client while the peer's thread still runs, so work posted up
        // to then is done before stop() joins. peer_ is null in a test that never called start().
        client_.reset();
        if (peer_) peer_->stop();
    }
    template <class T>
    T run(asio::awaitable<T> aw) {
        return core::block_on(rt_.executor(), std::move(aw));
    }
    // On failure client_ is left as it was, so a test must check the result before it uses
    // client_. The default timeout lies below the peer's ten seconds, so a client that keeps its
    // own time fails with its own error.
    std::expected<std::shared_ptr<Client>, std::string> start(
        FakePeer::Serve serve, std::chrono::milliseconds timeout = 5s) {
        peer_ = std::make_shared<FakePeer>(std::move(serve));
        auto c = run(Client::start(peer_, timeout));
        if (c) client_ = *c;
        return c;
    }

    core::Runtime rt_{2};
    std::shared_ptr<FakePeer> peer_;
    std::shared_ptr<Client> client_;
};

// Checks both directions: what the client makes of good answers, and the exact bytes it sent for
// them.
TEST_F(SftpClientTest, PacketsAreFramedAndTheVersionAnswerIsRead) {
    auto c = start(with_version(
        version(3, {{"posix-rename@openssh.com", "1"}, {"fsync@openssh.com", "1"}}),
        [](FakePeer& peer, const Sent& s) {
            // The fields follow in the order of their flag bits, size before permissions. Octal
            // 040755 is the directory type 040000 with mode 0755, hence is_directory() below.
            if (s.type == FXP_LSTAT)
                peer.reply(answer(FXP_ATTRS, s.id(),
                                  u32(ATTR_SIZE | ATTR_PERMISSIONS) + u64(42) + u32(040755)));
            if (s.type == FXP_MKDIR) peer.reply(status(s.id(), FX_OK, ""));
        }));
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(client_->server_version(), 3u);
    EXPECT_TRUE(client_->has_extension("posix-rename@openssh.com"));
    EXPECT_TRUE(client_->has_extension("fsync@openssh.com"));
    EXPECT_FALSE(client_->has_extension("limits@openssh.com"));

    auto a = run(client_->lstat("/a b"));
    ASSERT_TRUE(a) << a.error().describe();
    EXPECT_EQ(a->size, 42u);
    EXPECT_TRUE(a->is_directory());
    ASSERT_TRUE(run(client_->mkdir("/new")));

    auto sent = peer_->sent();
    // INIT, LSTAT and MKDIR. No limits request is among them, because this server did not announce
    // that extension.
    ASSERT_EQ(sent.size(), 3u);
    // The client chooses the ids, so they are read from its packets and put into the expected
    // bytes; the test asks only that they differ.
    std::uint32_t lstat_id = sent[1].id(), mkdir_id = sent[2].id();
    EXPECT_NE(lstat_id, mkdir_id);
    // INIT carries no request id; every request does, and mkdir sends empty attributes.
    EXPECT_EQ(peer_->raw(), packet(FXP_INIT, u32(3)) +
                                packet(FXP_LSTAT, u32(lstat_id) + str("/a b")) +
                                packet(FXP_MKDIR, u32(mkdir_id) + str("/new") + u32(0)));
}

TEST_F(SftpClientTest, AnswersInPiecesAndOutOfOrderReachTheirOwnRequests) {
    // Touched on the peer's thread alone, so it needs no lock.
    std::vector<Sent> held;
    auto c = start(with_version(version(3), [&held](FakePeer& peer, const Sent& s) {
        if (s.type != FXP_STAT) return;
        held.push_back(s);
        // No answer goes out until the third STAT is in. A client that sent one request and waited
        // for its answer would get no further, and the peer would give up.
        if (held.size() < 3) return;
        // All three in flight: answered last first, in one stream cut into single bytes.
        std::string all;
        // The size sent back is the path read as a number, 22 for "22", so an answer handed to the
        // wrong request shows as a wrong value.
        for (auto it = held.rbegin(); it != held.rend(); ++it)
            all +=
                answer(FXP_ATTRS, it->id(), u32(ATTR_SIZE) + u64(std::stoul(it->first_string())));
        peer.reply(all, 1);
    }));
    ASSERT_TRUE(c) << c.error();
    // The client comes as a parameter, so the coroutine's frame holds its own reference for as
    // long as it runs.
    auto three = [](std::shared_ptr<Client> cl) -> asio::awaitable<std::vector<std::uint64_t>> {
        using namespace asio::experimental::awaitable_operators;
        // && starts all three and completes when all are done; awaited one after another they
        // would never be in flight together.
        auto [a, b, d] = co_await (cl->stat("1") && cl->stat("22") && cl->stat("333"));
        std::vector<std::uint64_t> out;
        // A failed stat counts as 0, which matches none of the expected values.
        for (auto* r : {&a, &b, &d}) out.push_back(*r ? (*r)->size.value_or(0) : 0);
        co_return out;
    };
    EXPECT_EQ(run(three(client_)), (std::vector<std::uint64_t>{1, 22, 333}));
}

TEST_F(SftpClientTest, AnnouncedLimitsAreAskedForAndKept) {
    auto c = start(
        with_version(version(3, {{"limits@openssh.com", "1"}}), [](FakePeer& peer, const Sent& s) {
            // The client asks during the start, because the extension was announced. The four
            // numbers are, in order, the largest packet, read and write and the number of open
            // handles; all four differ, so a swapped pair would show.
            if (s.type == FXP_EXTENDED && s.first_string() == "limits@openssh.com")
                peer.reply(
                    answer(FXP_EXTENDED_REPLY, s.id(), u64(1024) + u64(512) + u64(600) + u64(16)));
            if (s.type == FXP_REMOVE) peer.reply(status(s.id(), FX_NO_SUCH_FILE, "gone already"));
        }));
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(client_->limits().max_packet, 1024u);
    EXPECT_EQ(client_->limits().max_read, 512u);
    EXPECT_EQ(client_->limits().max_write, 600u);
    EXPECT_EQ(client_->limits().max_open_handles, 16u);
    auto sent_before = peer_->sent().size();
    // Type, id, string length and name make 1 + 4 + 4 + 1020 = 1029 bytes, above the 1024
    // announced.
    auto big = run(client_->remove(std::string(1020, 'x')));
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().describe(), "SFTP request exceeds the server's packet limit");
    EXPECT_EQ(peer_->sent().size(), sent_before) << "a request above the limit went out";
    // The refusal concerned that one request: a short one still goes out, and the message the
    // server gives becomes the error's description.
    auto small = run(client_->remove("f"));
    ASSERT_FALSE(small);
    EXPECT_EQ(small.error().status, FX_NO_SUCH_FILE);
    EXPECT_EQ(small.error().describe(), "gone already");
}

// A server's answer to one stat or realpath request, and what the client must make of it.
struct BrokenAnswer {
    const char* what;
    bool realpath;  // the request answered: realpath, else stat
    // Runs on the peer's thread. It gets the id rather than returning a packet, so that a case can
    // answer another id, send several packets or end the channel.
    std::function<void(FakePeer&, std::uint32_t id)> answer;
    std::string error;  // Error::describe() of the request
    bool session_ends;  // later requests fail with the same text
};

// GoogleTest finds this by argument-dependent lookup and names the case with it; without it a
// failure would print the raw bytes of the struct.
void PrintTo(const BrokenAnswer& b, std::ostream* os) {
    *os << b.what;
}

// In the table below MALFORMED and NOT_SENT end the session, as the stream no longer makes sense.
// UNEXPECTED fails one request: the packet was framed well, so the next one is still found where
// it should be.
constexpr const char* MALFORMED = "the SFTP server sent a malformed packet";
constexpr const char* NOT_SENT = "the SFTP server answered a request it was not sent";
constexpr const char* UNEXPECTED = "the SFTP server sent an unexpected answer";

class SftpBrokenAnswerTest : public SftpClientTest,
                             public ::testing::WithParamInterface<BrokenAnswer> {};

// Sends one request that gets the broken answer and a second that gets a good one if it goes out
// at all. The second tells whether the session outlived the first.
TEST_P(SftpBrokenAnswerTest, BecomesAnError) {
    const auto& c = GetParam();
    bool broken_sent = false;
    auto started = start(with_version(version(3), [&](FakePeer& peer, const Sent& s) {
        if (s.type != FXP_STAT && s.type != FXP_REALPATH) return;
        // Only the first request gets the broken answer. A STAT after it is answered with size 7,
        // the value looked for at the end.
        if (!broken_sent) {
            broken_sent = true;
            return c.answer(peer, s.id());
        }
        if (s.type == FXP_STAT) peer.reply(answer(FXP_ATTRS, s.id(), u32(ATTR_SIZE) + u64(7)));
    }));
    ASSERT_TRUE(started) << started.error();
    std::string first;
    // The two requests have different result types, so each is awaited in its own branch and only
    // the error text is carried on.
    if (c.realpath) {
        auto r = run(client_->realpath("."));
        ASSERT_FALSE(r) << "answered " << *r;
        first = r.error().describe();
    } else {
        auto r = run(client_->stat("/f"));
        ASSERT_FALSE(r);
        first = r.error().describe();
    }
    EXPECT_EQ(first, c.error);
    auto next = run(client_->stat("/g"));
    // A session that ended keeps its reason: a later request reports the same text and not a
    // general one.
    if (c.session_ends) {
        ASSERT_FALSE(next);
        EXPECT_EQ(next.error().describe(), c.error);
        EXPECT_TRUE(client_->is_closed());
    } else {
        ASSERT_TRUE(next) << next.error().describe();
        EXPECT_EQ(next->size, 7u);
        EXPECT_FALSE(client_->is_closed());
    }
}

// Each case must set session_ends to match its damage: true where framing or ids are broken or the
// channel ends, false where just the content of a well framed answer is.
INSTANTIATE_TEST_SUITE_P(
    Answers, SftpBrokenAnswerTest,
    ::testing::Values(
        BrokenAnswer{"length zero", false,
                     [](FakePeer& p, std::uint32_t) { p.reply(u32(0) + "junk"); }, MALFORMED, true},
        BrokenAnswer{"length past the bound", false,
                     [](FakePeer& p, std::uint32_t id) {
                         // What follows the length looks like the start of a proper STATUS. The
                         // client has to give up on the length alone and not wait for nearly 4
                         // GiB.
                         p.reply(u32(0xfffffff0u) + char(FXP_STATUS) + u32(id));
                     },
                     MALFORMED, true},
        BrokenAnswer{"length past the end of the stream", false,
                     [](FakePeer& p, std::uint32_t id) {
                         // The length promises 100 bytes, but only the type and the id follow, 5
                         // of them.
                         p.reply(u32(100) + char(FXP_ATTRS) + u32(id));
                         // With the packet incomplete the client can only wait; the end of the
                         // channel releases the request, and its reason becomes the error.
                         p.end("channel closed");
                     },
                     "channel closed", true},
        BrokenAnswer{"answer shorter than a request id", false,
                     [](FakePeer& p, std::uint32_t) { p.reply(packet(FXP_STATUS, "\x01\x02")); },
                     MALFORMED, true},
        BrokenAnswer{"answer for an unknown id", false,
                     [](FakePeer& p, std::uint32_t id) { p.reply(status(id + 7, FX_OK, "")); },
                     NOT_SENT, true},
        BrokenAnswer{"good answer behind an unknown id in one read", false,
                     [](FakePeer& p, std::uint32_t id) {
                         // Both packets arrive in one on_data call. The first ends the session, so
                         // the second must not be taken although it is good and carries the right
                         // id: the stat fails and does not report size 1.
                         p.reply(status(id + 7, FX_OK, "") +
                                 answer(FXP_ATTRS, id, u32(ATTR_SIZE) + u64(1)));
                     },
                     NOT_SENT, true},
        BrokenAnswer{"attributes shorter than their flags", false,
                     [](FakePeer& p, std::uint32_t id) {
                         // ATTR_SIZE calls for eight bytes and two are there. The packet's own
                         // length is right.
                         p.reply(answer(FXP_ATTRS, id, u32(ATTR_SIZE) + std::string(2, '\0')));
                     },
                     UNEXPECTED, false},
        BrokenAnswer{"extended attribute count past the end", false,
                     [](FakePeer& p, std::uint32_t id) {
                         // Counts five name and data pairs where the packet ends right after the
                         // count.
                         p.reply(answer(FXP_ATTRS, id, u32(ATTR_EXTENDED) + u32(5)));
                     },
                     UNEXPECTED, false},
        BrokenAnswer{"status message longer than the packet", false,
                     [](FakePeer& p, std::uint32_t id) {
                         // The message claims 1000 bytes and has three, but the code in front of
                         // it is whole. The request therefore fails with the client's own text for
                         // that code.
                         p.reply(answer(FXP_STATUS, id, u32(FX_NO_SUCH_FILE) + u32(1000) + "abc"));
                     },
                     "No such file", false},
        BrokenAnswer{
            "answer of the wrong type", false,
            [](FakePeer& p, std::uint32_t id) { p.reply(answer(FXP_DATA, id, str("bytes"))); },
            UNEXPECTED, false},
        BrokenAnswer{"name list holding fewer names than it counts", true,
                     [](FakePeer& p, std::uint32_t id) {
                         // The list counts three names and holds one: file name, long name and
                         // empty attributes.
                         p.reply(answer(FXP_NAME, id, u32(3) + str("/home") + str("") + u32(0)));
                     },
                     UNEXPECTED, false},
        BrokenAnswer{"name list of no names", true,
                     [](FakePeer& p, std::uint32_t id) { p.reply(answer(FXP_NAME, id, u32(0))); },
                     "the SFTP server answered no name", false}),
    [](const ::testing::TestParamInfo<BrokenAnswer>& info) {
        // GoogleTest takes only letters, digits and underscores in a test name, so "length zero"
        // becomes "length_zero". Two cases whose texts differ in punctuation alone would clash.
        // The cast is there because isalnum is undefined for negative values.
        std::string name;
        for (const char* p = info.param.what; *p; ++p)
            name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

TEST_F(SftpClientTest, BrokenVersionAnswersFailTheStart) {
    struct Case {
        const char* what;
        std::string answer;
        std::string error;
    };
    // The two-byte body is built with its length given, as it starts with a NUL. The status names
    // id 1 while INIT, which has no id, is all that was sent, so it answers nothing.
    std::vector<Case> cases = {
        {"shorter than its version number", packet(FXP_VERSION, std::string("\0\x03", 2)),
         "the SFTP server sent a malformed version"},
        {"an older version", version(2), "the SFTP server speaks version 2"},
        {"length zero", u32(0), MALFORMED},
        {"an answer with a request id first", status(1, FX_OK, ""), NOT_SENT},
    };
    for (auto& c : cases) {
        // Adds the case's text to any failure in this round of the loop.
        SCOPED_TRACE(c.what);
        auto r = start(with_version(c.answer));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
        // Ends this peer's thread before the next start() puts another peer in its place;
        // TearDown() reaches only the last one.
        peer_->stop();
    }
}

TEST_F(SftpClientTest, AVersionWithACutExtensionKeepsTheWholeOnes) {
    // The second extension's data runs past the end of the packet.
    auto cut =
        packet(FXP_VERSION, u32(3) + str("fsync@openssh.com") + str("1") + str("cut@x") + u32(50));
    auto r = start(with_version(cut));
    // The start succeeds: the pairs before the cut stand, and the cut pair is dropped whole, its
    // name included.
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(client_->has_extension("fsync@openssh.com"));
    EXPECT_FALSE(client_->has_extension("cut@x"));
}

TEST_F(SftpClientTest, ASilentServerFailsTheStartAtItsTimeout) {
    // Not even INIT is answered. At 200 ms the client's timeout comes long before the peer's
    // watchdog, so the error has to be the client's own.
    auto r = start([](FakePeer&, const Sent&) {}, 200ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the SFTP server did not answer");
}

TEST_F(SftpClientTest, AServerThatNeverAnswersTheLimitsFailsTheStartAtItsTimeout) {
    auto begun = std::chrono::steady_clock::now();
    // The version is answered and the limits request is not, so the start's timeout must cover
    // that second wait too.
    auto r = start(with_version(version(3, {{"limits@openssh.com", "1"}})), 300ms);
    auto took = std::chrono::steady_clock::now() - begun;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the SFTP server did not answer");
    // Wide enough for a slow machine, yet below both the default timeout and the peer's ten
    // seconds, so neither of those can have ended the start.
    EXPECT_LT(took, 3s);
}

TEST_F(SftpClientTest, RequestsAfterCloseFailAtOnce) {
    auto c = start(with_version(version(3)));
    ASSERT_TRUE(c) << c.error();
    run(client_->close(1s));
    auto r = run(client_->stat("/f"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(client_->is_closed());
    // The wording is left open. It must only not be the peer's, which would mean that the request
    // had waited for an answer.
    EXPECT_NE(r.error().describe(), PEER_GAVE_UP);
}

TEST_F(SftpClientTest, NoRequestNamingAPathWithANulByteIsSent) {
    // Announced so that a missing extension cannot be the reason why posix_rename fails.
    auto c = start(with_version(version(3, {{"posix-rename@openssh.com", "1"}})));
    ASSERT_TRUE(c) << c.error();
    // The length is given because the string would otherwise end at the NUL and be the harmless
    // path "/a".
    const std::string nul("/a\0b", 4);
    using Op = std::function<asio::awaitable<std::expected<void, Error>>(Client&)>;
    // Drops the value of a successful result, so that calls with different result types fit one
    // table.
    auto status_of = [](auto r) -> std::expected<void, Error> {
        if (!r) return std::unexpected(r.error());
        return {};
    };
    // The coroutines reach `nul` through captures that live in the lambda objects, not in the
    // coroutine frames, so `ops` has to outlive each run() below.
    const std::vector<std::pair<std::string, Op>> ops{
        {"open",
         [&](Client& cl) -> asio::awaitable<std::expected<void, Error>> {
             co_return status_of(co_await cl.open(nul, FXF_READ));
         }},
        {"stat",
         [&](Client& cl) -> asio::awaitable<std::expected<void, Error>> {
             co_return status_of(co_await cl.stat(nul));
         }},
        {"lstat",
         [&](Client& cl) -> asio::awaitable<std::expected<void, Error>> {
             co_return status_of(co_await cl.lstat(nul));
         }},
        {"setstat",
         [&](Client& cl) -> asio::awaitable<std::expected<void, Error>> {
             co_return co_await cl.setstat(nul, Attributes{});
         }},
        {"list_dir",
         [&](Client& cl) -> asio::awaitable<std::expected<void, Error>> {
             co_return status_of(co_await cl.list_dir(nul));
         }},
        {"realpath",
         [&](Client& cl) -> asio::awaitable<std::expected<void, Error>> {
             co_return status_of(co_await cl.realpath(nul));
         }},
        {"mkdir",
         [&](Client& cl) -> asio::awaitable<std::expected<void, Error>> {
             co_return co_await cl.mkdir(nul);
         }},
        {"rmdir",
         [&](Client& cl) -> asio::awaitable<std::expected<void, Error>> {
             co_return co_await cl.rmdir(nul);
         }},
        {"remove",
         [&](Client& cl) -> asio::awaitable<std::expected<void, Error>> {
             co_return co_await cl.remove(nul);
         }},
        {"rename from",
         [&](Client& cl) -> asio::awaitable<std::expected<void, Error>> {
             // Calls with two paths appear twice, with the NUL on either side, so that a check of
             // one path alone would be noticed.
             co_return co_await cl.rename(nul, "/b");
         }},
        {"rename to",
         [&](Client& cl) -> asio::awaitable<std::expected<void, Error>> {
             co_return co_await cl.rename("/b", nul);
         }},
        {"posix_rename from",
         [&](Client& cl) -> asio::awaitable<std::expected<void, Error>> {
             co_return co_await cl.posix_rename(nul, "/b");
         }},
        {"posix_rename to",
         [&](Client& cl) -> asio::awaitable<std::expected<void, Error>> {
             co_return co_await cl.posix_rename("/b", nul);
         }},
    };
    for (const auto& [name, op] : ops) {
        auto r = run(op(*client_));
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().describe(), "SFTP paths must not contain a NUL byte") << name;
    }
    // Only INIT went out, and the session is as it was.
    EXPECT_EQ(peer_->sent().size(), 1u);
    // A refused path is the error of that one call and leaves the session open.
    EXPECT_FALSE(client_->is_closed());
}

// A file read to the end it was expected to have asks one READ beyond it, the one that answers
// the end; a file that grew since is still read whole, with the window open again.
TEST_F(SftpClientTest, AFileIsReadToItsEndWithOneReadBeyondTheEndItWasExpectedToHave) {
    std::string content;
    // Guards `content`, which the test's thread replaces between cases while the peer's thread
    // serves from it.
    std::mutex mu;
    auto c = start(with_version(version(3), [&](FakePeer& peer, const Sent& s) {
        if (s.type != FXP_READ) return;
        // A READ's body is the id, the handle, the offset and the length; the first two are
        // stepped over.
        core::WireReader r{std::string_view(s.body).substr(4)};
        r.str();
        std::uint64_t offset = r.u64();
        std::uint32_t length = r.u32();
        std::lock_guard lk(mu);
        if (offset >= content.size()) return peer.reply(status(s.id(), FX_EOF, "End of file"));
        // substr() stops at the end of the content: a READ of 1000 at offset 2000 of 2048 bytes
        // gets 48.
        peer.reply(answer(FXP_DATA, s.id(), str(content.substr(offset, length))));
    }));
    ASSERT_TRUE(c) << c.error();
    auto read_all = [](std::shared_ptr<Client> cl,
                       std::uint64_t expected) -> asio::awaitable<std::string> {
        FileReader reader(cl, "h", 0, FileReader::TO_END, 8, 1000, expected);
        std::string got;
        for (;;) {
            auto chunk = co_await reader.next();
            // An error and the empty chunk at the end both stop the loop. A failed read still
            // shows, as the text is then shorter than the content.
            if (!chunk || chunk->empty()) break;
            got += chunk->bytes();
        }
        co_return got;
    };
    // `reads` is the READs that bring data and the one that meets the end: 2048 bytes take 3 + 1,
    // an empty file 0 + 1 and 20000 bytes 20 + 1.
    struct Case {
        std::size_t size, expected, reads;
    };
    // 1000 bytes a READ, 8 in flight.
    for (Case k :
         {Case{2048, 2048, 4}, Case{0, 0, 1}, Case{20000, 20000, 21}, Case{20000, 2048, 21}}) {
        {
            std::lock_guard lk(mu);
            content = std::string(k.size, 'x');
            // The letters repeat every 26 bytes and 1000 is no multiple of 26, so neighbouring
            // pieces put together in the wrong order would not match.
            for (std::size_t i = 0; i < k.size; ++i) content[i] = static_cast<char>('a' + i % 26);
        }
        std::size_t before = peer_->sent().size();
        EXPECT_EQ(run(read_all(client_, k.expected)), content)
            << k.size << " expected " << k.expected;
        std::size_t reads = 0;
        for (std::size_t i = before; i < peer_->sent().size(); ++i)
            if (peer_->sent()[i].type == FXP_READ) ++reads;
        // Read on for as long as the file goes, but not past its end and one READ more.
        if (k.expected == k.size)
            EXPECT_EQ(reads, k.reads) << k.size;
        else
            EXPECT_GE(reads, k.reads) << k.size << " grown from " << k.expected;
    }
}

// A small file read whole: the READs it asks at once, short answers asked again, a file that
// grew or shrank read to its true end, failures of the OPEN and of a READ told apart, the
// bound on what it holds, and a CLOSE after every opened file.
TEST_F(SftpClientTest, AWholeFileReadAsksItsReadsAtOnceAndReadsOnToTheEnd) {
    // What the peer serves in the current case. It is replaced as a whole under `mu` between
    // cases, so no setting carries over.
    struct Served {
        std::string content;
        std::size_t short_from = std::string::npos;  // READs at or past this answer half
        bool open_fails = false, read_fails = false;
    } served;
    std::mutex mu;
    auto c = start(with_version(version(3), [&](FakePeer& peer, const Sent& s) {
        std::lock_guard lk(mu);
        if (s.type == FXP_OPEN) {
            if (served.open_fails) return peer.reply(status(s.id(), FX_NO_SUCH_FILE, "no file"));
            return peer.reply(answer(FXP_HANDLE, s.id(), str("h1")));
        }
        if (s.type == FXP_CLOSE) return peer.reply(status(s.id(), FX_OK, ""));
        if (s.type != FXP_READ) return;
        if (served.read_fails) return peer.reply(status(s.id(), FX_PERMISSION_DENIED, "denied"));
        core::WireReader r{std::string_view(s.body).substr(4)};
        r.str();
        std::uint64_t offset = r.u64();
        std::uint32_t length = r.u32();
        if (offset >= served.content.size())
            return peer.reply(status(s.id(), FX_EOF, "End of file"));
        // Half of what was asked, 500 for 1000, but at least one byte: a DATA answer with nothing
        // in it would bring the reader no further.
        if (offset >= served.short_from) length = std::max<std::uint32_t>(1, length / 2);
        peer.reply(answer(FXP_DATA, s.id(), str(served.content.substr(offset, length))));
    }));
    ASSERT_TRUE(c) << c.error();
    auto pattern = [](std::size_t n) {
        // i * 7 alone would repeat every 256 bytes; the slow i / 251 shifts the pattern along, so
        // a piece left out or misplaced shows.
        std::string b(n, '\0');
        for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<char>(i * 7 + i / 251);
        return b;
    };
    struct Case {
        const char* name;
        std::size_t size, expected;
        std::size_t short_from = std::string::npos;
        bool open_fails = false, read_fails = false;
        WholeFileRead::Failed failed = WholeFileRead::Failed::none;
        std::size_t reads = 0;  // 0: not counted
    };
    // 2500 bytes take READs at 0, 1000 and 2000 and one that meets the end, hence 4. In "short
    // answers" a READ at 1000 brings 500 bytes and the rest must be asked again. "past the bound"
    // serves 9000 bytes to a reader that may hold 8000.
    const Case cases[] = {
        {"as expected", 2500, 2500, std::string::npos, false, false, WholeFileRead::Failed::none,
         4},
        {"empty", 0, 0, std::string::npos, false, false, WholeFileRead::Failed::none, 1},
        {"grew", 5000, 2500},
        {"shrank", 1500, 2500},
        {"short answers", 2500, 2500, 1000},
        {"open fails", 10, 10, std::string::npos, true, false, WholeFileRead::Failed::open},
        {"read fails", 10, 10, std::string::npos, false, true, WholeFileRead::Failed::read},
        {"past the bound", 9000, 2500, std::string::npos, false, false,
         WholeFileRead::Failed::too_large},
    };
    for (const Case& k : cases) {
        {
            std::lock_guard lk(mu);
            served = Served{pattern(k.size), k.short_from, k.open_fails, k.read_fails};
        }
        std::size_t before = peer_->sent().size();
        auto r = run([](std::shared_ptr<Client> cl,
                        std::size_t expected) -> asio::awaitable<WholeFileRead::Result> {
            // 8000 is the most it may hold and 1000 the size of a READ. The object lives in the
            // coroutine's frame until its result is there.
            WholeFileRead read(cl, "/f", expected, 8000, 1000);
            co_return co_await read.result();
        }(client_, k.expected));
        EXPECT_EQ(r.failed, k.failed) << k.name;
        if (k.failed == WholeFileRead::Failed::none) {
            EXPECT_EQ(r.bytes, pattern(k.size)) << k.name;
        } else if (k.failed == WholeFileRead::Failed::open) {
            EXPECT_EQ(r.error.status, FX_NO_SUCH_FILE) << k.name;
        } else if (k.failed == WholeFileRead::Failed::read) {
            EXPECT_EQ(r.error.status, FX_PERMISSION_DENIED) << k.name;
        }
        // The CLOSE may still be on its way when the bytes are handed over.
        std::size_t reads = 0, closes = 0;
        // Looks up to 200 times, 5 ms apart, so about a second at most, and leaves as soon as a
        // CLOSE is seen. A failed OPEN gave no handle to close, so one look is enough.
        for (int tries = 0; tries < 200; ++tries) {
            auto sent = peer_->sent();
            // Each look counts afresh from `before`; adding to the old counts would count the same
            // packets twice.
            reads = closes = 0;
            for (std::size_t i = before; i < sent.size(); ++i) {
                reads += sent[i].type == FXP_READ;
                closes += sent[i].type == FXP_CLOSE;
            }
            if (closes > 0 || k.open_fails) break;
            std::this_thread::sleep_for(5ms);
        }
        // Exactly one CLOSE is due for an opened file, also when a READ failed or the file was too
        // large.
        EXPECT_EQ(closes, k.open_fails ? 0u : 1u) << k.name;
        if (k.reads) {
            EXPECT_EQ(reads, k.reads) << k.name;
        }
    }
}

}  // namespace
}  // namespace nrv::sftp
