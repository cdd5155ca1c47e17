// The forward subsystem's pure parts: the loopback test, labels and the record's JSON, and the
// SOCKS5 handshake byte for byte over real loopback sockets with a recording channel opener.
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "core/async.hpp"
#include "forward/commands.hpp"
#include "forward/runtime.hpp"
#include "forward/socks5.hpp"

using namespace nrv;
using namespace nrv::forward;
using asio::ip::tcp;

namespace {

// Spaces are removed before pairing, so the uneven grouping in the tables does not matter: "05 01
// 00  05" gives the four bytes 5, 1, 0, 5. A pair such as "zz" makes std::stoi throw, which fails
// the test that used it.
std::string unhex(std::string_view hex) {
    std::string out;
    std::string digits;
    for (char c : hex)
        if (c != ' ') digits += c;
    // The bound i + 1 keeps both digits of a pair inside the string; a single digit left at the
    // end is dropped without an error.
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        out += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
    return out;
}

// The inverse of unhex in one fixed form: lower case, one space between bytes, none at the ends.
// Expected strings must be written the same way, since they are compared as text. No bytes give an
// empty string.
std::string hex(std::string_view bytes) {
    static const char* d = "0123456789abcdef";
    std::string out;
    // The unsigned type matters: where char is signed, the byte ff would be -1 and the shift below
    // would index before the digit table.
    for (unsigned char c : bytes) {
        if (!out.empty()) out += ' ';
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

}  // namespace

TEST(ForwardRecord, LoopbackHosts) {
    struct Case {
        std::string host;
        bool loopback;
    };
    std::vector<Case> cases = {
        {"", true},
        {"   ", true},
        {"127.0.0.1", true},
        {"127.9.8.7", true},
        {" LocalHost ", true},
        {"[::1]", true},
        {"::1", true},
        {"localhost", true},
        {"0.0.0.0", false},
        {"::", false},
        {"::ffff:127.0.0.1", false},
        {"localhost.localdomain", false},
        {"example.org", false},
        {"10.0.0.5", false},
        {"127.1", false},
        {"[127.0.0.1", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_loopback_host(c.host), c.loopback) << "'" << c.host << "'";
    EXPECT_EQ(bind_host_or_loopback("  "), "127.0.0.1");
    EXPECT_EQ(bind_host_or_loopback(" 0.0.0.0 "), "0.0.0.0");
    // This check is an exact match, stricter than is_loopback_host: no trimming, no case folding,
    // no brackets, no other 127 address. An empty host fails here although it passes there.
    for (const char* ok : {"127.0.0.1", "localhost", "::1"})
        EXPECT_TRUE(is_local_bind_host(ok)) << ok;
    for (const char* no : {"LOCALHOST", " 127.0.0.1", "127.0.0.2", "[::1]", ""})
        EXPECT_FALSE(is_local_bind_host(no)) << no;
}

TEST(ForwardRecord, LabelsAndJsonKeyOrder) {
    store::ForwardDefinition local{"f1", "local", "localhost", 0, "db.internal", 5432, "g"};
    // The label shows the port passed as the second argument, not the configured one: the
    // definition holds 0 and the text says 40123.
    EXPECT_EQ(forward_label(local, 40123), "local localhost:40123 \u2192 db.internal:5432");
    // A blank bind host appears as the loopback address, and a dynamic forward has no destination
    // part in its label.
    store::ForwardDefinition dynamic{"f2", "dynamic", " ", 1080, "", 0, ""};
    EXPECT_EQ(forward_label(dynamic, 1080), "SOCKS5 127.0.0.1:1080");
    // The type text is printed as it stands, so the capitals survive into the label.
    store::ForwardDefinition odd{"f3", "LOCAL", "127.0.0.1", 1, "h", 2, ""};
    EXPECT_EQ(forward_label(odd, 1), "LOCAL 127.0.0.1:1 \u2192 h:2");

    ForwardRuntime r;
    r.id = "f1";
    r.status = "stopped";
    r.error = "boom";
    auto j = forward_runtime_json(r);
    std::vector<std::string> keys;
    // Walking the object checks order as well as presence. The expected list is not alphabetical,
    // so the JSON type used for the record has to keep insertion order; a key-sorted object would
    // fail here.
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "id", "type", "bindHost", "bindPort", "destHost", "destPort", "group",
                        "configuredBindPort", "label", "status", "exposed", "connections",
                        "bytesUp", "bytesDown", "error", "errorCode", "attempts", "maxAttempts"}));
    EXPECT_EQ(j["error"], "boom");
    // An error without a code still writes the errorCode key, with null as its value.
    EXPECT_TRUE(j["errorCode"].is_null());
    // Neither counter was set above, so 0 and 5 are the defaults of a fresh ForwardRuntime.
    EXPECT_EQ(j["attempts"], 0);
    EXPECT_EQ(j["maxAttempts"], 5);
}

TEST(ForwardRecord, StartErrorsKeepTheirOwnCodesAndClassifyTheRest) {
    struct Case {
        std::string text, code, message;
    };
    // A leading code such as EINVAL or forward is cut off and becomes the error's code. The prefix
    // "internal" is different: it stays in the message and the code is chosen from the wording. A
    // colon alone does not make a prefix, as the last case shows: its whole text is kept and
    // classified as forward.
    std::vector<Case> cases = {
        {"EINVAL: Unsupported forward type: Local", "EINVAL", "Unsupported forward type: Local"},
        {"ETIMEDOUT: late", "ETIMEDOUT", "late"},
        {"forward: Could not bind SOCKS5 listener on 127.0.0.1:1: Permission denied", "forward",
         "Could not bind SOCKS5 listener on 127.0.0.1:1: Permission denied"},
        {"internal: Connection not found: x", "not_found", "internal: Connection not found: x"},
        {"Connection not found: x", "not_found", "Connection not found: x"},
        {"SSH connection not found", "not_found", "SSH connection not found"},
        {"Remote host must not be empty", "validation", "Remote host must not be empty"},
        {"Port must be between 1 and 65535", "validation", "Port must be between 1 and 65535"},
        {"Could not bind loopback tunnel: Address already in use", "forward",
         "Could not bind loopback tunnel: Address already in use"},
    };
    for (const auto& c : cases) {
        auto e = forward_start_error(c.text);
        EXPECT_EQ(e.code, c.code) << c.text;
        EXPECT_EQ(e.message, c.message) << c.text;
        EXPECT_FALSE(e.details);
    }
}

TEST(Socks5, RepliesAndAddressTexts) {
    // Ten bytes make up the whole reply: version, reply code, a reserved zero, address type 1 for
    // IPv4, four address bytes and two port bytes.
    EXPECT_EQ(hex(std::string(reinterpret_cast<const char*>(socks5_reply(0x07).data()), 10)),
              "05 07 00 01 00 00 00 00 00 00");
    // The input is the bare method list, without the version and count that precede it on the
    // wire. The result is held in a named variable so that its storage is still there when the two
    // bytes are copied.
    auto sel = [](std::string_view m) {
        auto s = socks5_method_selection(m);
        return hex(std::string(reinterpret_cast<const char*>(s.data()), 2));
    };
    // Method 0 is chosen wherever it stands in the list; without it, or with an empty list, the
    // answer is ff.
    EXPECT_EQ(sel(unhex("02 00")), "05 00");
    EXPECT_EQ(sel(unhex("02")), "05 ff");
    EXPECT_EQ(sel(""), "05 ff");
    EXPECT_EQ(socks5_ipv4_text(unhex("c0 00 02 07")), "192.0.2.7");
    EXPECT_EQ(socks5_ipv6_text(unhex("20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 01")),
              "2001:db8::1");
    EXPECT_EQ(socks5_ipv6_text(unhex("00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01")), "::1");
    EXPECT_EQ(socks5_domain_problem("example.org"), DomainProblem::none);
    EXPECT_EQ(socks5_domain_problem(""), DomainProblem::empty);
    // The explicit length of 10 carries the NUL into the string. Built from the literal alone, it
    // would stop at "evil", which has no NUL to find.
    EXPECT_EQ(socks5_domain_problem(std::string("evil\0.good", 10)), DomainProblem::nul);
    // The bytes ff and fe occur nowhere in valid UTF-8.
    EXPECT_EQ(socks5_domain_problem("\xff\xfe"), DomainProblem::not_utf8);
}

namespace {

// One handshake on the server side of a real loopback connection, with an opener that records
// what it was asked and answers `open_ok` (after `open_delay`).
struct Handshake {
    // Set these fields before calling run and leave them alone until it returns: the opener reads
    // them through this on the runtime's side, outside the mutex.
    bool open_ok = true;
    std::chrono::milliseconds open_delay{0};
    std::chrono::milliseconds limit = SOCKS5_HANDSHAKE_LIMIT;

    // Three sources fill this: the server coroutine gives the outcome, the opener gives opened,
    // dest and origin, and the client socket gives the rest. When opened is false, dest and origin
    // hold nothing the handshake produced.
    struct Result {
        Socks5Outcome outcome;
        bool opened = false;
        Socks5Destination dest;
        Originator origin;
        std::string client_got;  // every byte the client read until the server closed
        std::uint16_t client_port = 0;
        bool reset = false;  // the client's read ended in an error rather than EOF
    };

    // Sends `bytes`, half-closes when `close_after`, reads until the server closes.
    Result run(const std::string& bytes, bool close_after) {
        // The server side runs on this runtime while the calling thread plays the client with
        // blocking calls, so each can wait for the other. It is declared before the acceptor, and
        // therefore destroyed after it, because the acceptor uses its io context.
        core::Runtime rt(2, 1);
        // Port 0 lets the system pick a free port, which the client then reads back from the
        // acceptor.
        tcp::acceptor acceptor(rt.io(), {asio::ip::make_address("127.0.0.1"), 0});
        auto rec = std::make_shared<Result>();
        auto mu = std::make_shared<std::mutex>();
        Socks5Open open = [this, rec, mu](
                              Socks5Destination d, Originator o,
                              std::chrono::steady_clock::time_point) -> asio::awaitable<bool> {
            {
                // The lock ends with this block, before any co_await, because a coroutine may
                // resume on another thread and a mutex must be unlocked by the thread that locked
                // it. Recording before the delay also lets a test see that the opener was called
                // even when the deadline passes first.
                std::lock_guard lk(*mu);
                rec->opened = true;
                rec->dest = d;
                rec->origin = o;
            }
            if (open_delay.count()) {
                asio::steady_timer t(co_await asio::this_coro::executor, open_delay);
                co_await t.async_wait(asio::use_awaitable);
            }
            co_return open_ok;
        };
        std::promise<Socks5Outcome> served;
        auto done = served.get_future();
        // The coroutine borrows acceptor, open and served by reference. The done.get() call below
        // makes this function wait for the outcome before those locals go away.
        asio::co_spawn(
            rt.executor(),
            [&]() -> asio::awaitable<void> {
                auto s = co_await acceptor.async_accept(asio::use_awaitable);
                auto out = co_await socks5_handshake(s, open, limit);
                std::error_code ec;
                // The client reads until the connection ends, so this close is needed after a
                // successful handshake too. The error_code form does not throw, so a failed close
                // still reaches set_value.
                s.close(ec);
                served.set_value(std::move(out));
            },
            asio::detached);

        asio::io_context io;
        tcp::socket c(io);
        c.connect(acceptor.local_endpoint());
        Result result;
        result.client_port = c.local_endpoint().port();
        asio::write(c, asio::buffer(bytes));
        // Only the sending direction is shut: the server sees the end of input while the client
        // can still read the reply.
        if (close_after) c.shutdown(tcp::socket::shutdown_send);
        char buf[256];
        for (;;) {
            std::error_code ec;
            std::size_t n = c.read_some(asio::buffer(buf), ec);
            // Bytes are appended before the error is looked at; on a failed read n is 0 and
            // nothing is added.
            result.client_got.append(buf, n);
            if (ec) {
                result.reset = ec != asio::error::eof;
                break;
            }
        }
        result.outcome = done.get();
        std::lock_guard lk(*mu);
        result.opened = rec->opened;
        result.dest = rec->dest;
        result.origin = rec->origin;
        return result;
    }
};

}  // namespace

TEST(Socks5, HandshakeByteTable) {
    // The success reply to a request. Each row that expects it puts "05 00" in front, the method
    // selection, because the client's bytes are compared as one run.
    const std::string ok = "05 00 00 01 00 00 00 00 00 00";
    struct Case {
        const char* name;
        std::string client;  // hex
        bool close_after;
        bool open_ok;
        std::string reply;  // hex, what the client receives in all
        bool opened;
        std::string host;
        std::uint16_t port;
        bool relay;
        std::string failure;
    };
    std::vector<Case> cases = {
        {"ipv4 connect", "05 01 00  05 01 00 01 c0 00 02 07 00 50", false, true, "05 00 " + ok,
         true, "192.0.2.7", 80, true, ""},
        {"method 0 anywhere in the list", "05 02 02 00  05 01 00 01 7f 00 00 01 1f 90", false, true,
         "05 00 " + ok, true, "127.0.0.1", 8080, true, ""},
        {"no acceptable method", "05 01 02", false, true, "05 ff", false, "", 0, false,
         "no acceptable authentication method"},
        {"no methods at all", "05 00", false, true, "05 ff", false, "", 0, false,
         "no acceptable authentication method"},
        {"socks4 first byte", "04 01 00", false, true, "", false, "", 0, false,
         "unsupported SOCKS version"},
        {"request version 4", "05 01 00  04 01 00 01", false, true, "05 00", false, "", 0, false,
         "unsupported SOCKS version"},
        {"bind is not supported", "05 01 00  05 02 00 01 7f 00 00 01 00 50", false, true,
         "05 00 05 07 00 01 00 00 00 00 00 00", false, "", 0, false, ""},
        {"udp associate is not supported", "05 01 00  05 03 00 01 7f 00 00 01 00 50", true, true,
         "05 00 05 07 00 01 00 00 00 00 00 00", false, "", 0, false, ""},
        {"unknown address type", "05 01 00  05 01 00 05 7f 00 00 01 00 50", false, true,
         "05 00 05 08 00 01 00 00 00 00 00 00", false, "", 0, false, ""},
        {"domain name, unresolved", "05 01 00  05 01 00 03 09 6c 6f 63 61 6c 68 6f 73 74 00 16",
         false, true, "05 00 " + ok, true, "localhost", 22, true, ""},
        {"empty domain name", "05 01 00  05 01 00 03 00 00 50", false, true,
         "05 00 05 05 00 01 00 00 00 00 00 00", false, "", 0, false, ""},
        {"domain name with a NUL", "05 01 00  05 01 00 03 0a 65 76 69 6c 00 2e 67 6f 6f 64 00 50",
         false, true, "05 00 05 05 00 01 00 00 00 00 00 00", false, "", 0, false, ""},
        {"domain name not UTF-8", "05 01 00  05 01 00 03 02 ff fe 00 50", false, true, "05 00",
         false, "", 0, false, "invalid domain name"},
        {"ipv6 compressed",
         "05 01 00  05 01 00 04 20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 01 01 bb", false, true,
         "05 00 " + ok, true, "2001:db8::1", 443, true, ""},
        {"port 0", "05 01 00  05 01 00 01 7f 00 00 01 00 00", false, true,
         "05 00 05 05 00 01 00 00 00 00 00 00", false, "", 0, false, ""},
        {"the server refuses the channel", "05 01 00  05 01 00 01 c0 00 02 07 00 50", false, false,
         "05 00 05 05 00 01 00 00 00 00 00 00", true, "192.0.2.7", 80, false, ""},
        {"client closes mid-request", "05 01 00  05 01 00 01 c0 00", true, true, "05 00", false, "",
         0, false, "the client closed during the request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Handshake h;
        h.open_ok = c.open_ok;
        auto r = h.run(unhex(c.client), c.close_after);
        EXPECT_EQ(hex(r.client_got), c.reply);
        EXPECT_EQ(r.opened, c.opened);
        if (c.opened) {
            EXPECT_EQ(r.dest.host, c.host);
            EXPECT_EQ(r.dest.port, c.port);
            EXPECT_EQ(r.origin.address, "127.0.0.1");
            // The origin given to the opener must be the client's own end of the connection, so
            // its port is compared with the one the client socket reported.
            EXPECT_EQ(r.origin.port, r.client_port);
        }
        EXPECT_EQ(r.outcome.relay, c.relay);
        EXPECT_EQ(r.outcome.failure, c.failure);
    }
}

TEST(Socks5, ARefusedCommandDrainsWhatFollowsBeforeClosing) {
    // The client keeps sending after its BIND request and never half-closes: the reply still
    // arrives whole and the close that follows the drain is orderly.
    Handshake h;
    // The 40 extra bytes are what makes the drain matter: closing a TCP socket with unread input
    // can send a reset, and a reset can cost the client a reply it has not read yet.
    std::string request = unhex("05 01 00  05 02 00 01 7f 00 00 01 00 50") + std::string(40, 'x');
    auto r = h.run(request, false);
    EXPECT_EQ(hex(r.client_got), "05 00 05 07 00 01 00 00 00 00 00 00");
    EXPECT_FALSE(r.reset);
}

TEST(Socks5, TheHandshakeHasOneDeadlineForEverythingBeforeTheRelay) {
    // Only the greeting, then silence.
    Handshake quiet;
    quiet.limit = std::chrono::milliseconds(300);
    // The sending side stays open on purpose. A half-close would end the handshake as a closed
    // client instead of letting the time run out.
    auto r = quiet.run(unhex("05 01 00"), false);
    EXPECT_EQ(hex(r.client_got), "05 00");
    EXPECT_EQ(r.outcome.failure, "the handshake did not finish in time");
    // A channel open that takes longer than the deadline: no reply at all.
    Handshake slow;
    slow.limit = std::chrono::milliseconds(300);
    // Five seconds is far beyond the 300 ms limit, so the deadline falls while the opener is still
    // waiting on its timer.
    slow.open_delay = std::chrono::seconds(5);
    auto s = slow.run(unhex("05 01 00  05 01 00 01 c0 00 02 07 00 50"), false);
    EXPECT_TRUE(s.opened);
    // Only the method selection arrived; a timeout does not send the refusal reply that a failed
    // open gets.
    EXPECT_EQ(hex(s.client_got), "05 00");
    EXPECT_FALSE(s.outcome.relay);
    EXPECT_EQ(s.outcome.failure, "the handshake did not finish in time");
}
