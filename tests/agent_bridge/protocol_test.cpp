// The bridge's line protocol over real loopback sockets: greeting, token, limits, decoding,
// connection slots, the authentication deadline, and the start's published files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "agent_bridge/bridge_events.hpp"
#include "agent_bridge/bridge_server.hpp"
#include "agent_bridge/helpers.hpp"
#include "agent_records/endpoint.hpp"

namespace nrv::agent::test {
namespace {

// Drives the bridge from the client side of loopback sockets: a test sends lines, reads the events
// that come back and checks whether the connection then closes. Most tests share a fixture whose
// bridge is already running. The deadline test runs the accept loop itself with its own context,
// and the start tests control the moment of starting or check the files a start leaves on disk.
// The order of sends and reads matters throughout, because bad lines are counted per connection, a
// refusal ends the connection, and a slot stays taken until the bridge notices the close.
std::string ping_line(const std::string& id, const std::string& token) {
    return request_json(id, "ping", nlohmann::json::object(), token);
}

// The bridge starts in SetUp, so each test gets its own environment and a running bridge. Tests
// that must act before the start, such as putting tasks in the store, use a plain TEST with a
// local BridgeEnv instead.
class BridgeProtocol : public ::testing::Test {
protected:
    void SetUp() override { env.start(); }
    BridgeEnv env{false};
};

TEST_F(BridgeProtocol, GreetingThenTheTokenDecidesEveryRequest) {
    // With false the greeting is left unread, so the test can compare it byte for byte. After a
    // plain connect() the first event read is already the answer to the first request.
    auto c = env.connect(false);
    EXPECT_EQ(*c->read_line(),
              R"({"id":"","event":"hello","protocol":1,"app":"norvane","transport":"tcp"})");

    std::string token = env.token();
    std::string upper = token;
    // The cast to unsigned char is needed because std::toupper has undefined behaviour for a
    // negative char.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    struct Case {
        const char* name;
        std::optional<std::string> token;  // nothing: no token member at all
    };
    // Near misses of the real token: same length with other case, one character shorter or longer,
    // and one changed character at the very end. The last case picks its replacement so that it
    // must differ: a token ending in 0 gets 1, any other ending gets 0.
    std::vector<Case> refused = {
        {"wrong case", upper},
        {"one short", token.substr(0, token.size() - 1)},
        {"one more", token + "0"},
        {"empty", std::string()},
        {"absent", std::nullopt},
        {"last byte differs",
         token.substr(0, token.size() - 1) + (token.back() == '0' ? "1" : "0")},
    };
    for (const auto& k : refused) {
        SCOPED_TRACE(k.name);
        // A refusal closes the connection, so every case needs a new one.
        auto conn = env.connect();
        nlohmann::json line = {{"id", "q"}, {"method", "ping"}};
        // An empty string still sends a token member with an empty value, while nullopt sends no
        // such member. Both must give the same answer.
        if (k.token) line["token"] = *k.token;
        conn->send_line(line.dump());
        Envelope e = conn->read_event();
        EXPECT_EQ(e.id, "q");
        EXPECT_EQ(error_of(e).code, "unauthorized");
        EXPECT_EQ(error_of(e).message, "Missing or invalid agent token");
        EXPECT_TRUE(conn->closed_within(5s));
    }
    // The right token, then a wrong one on the same connection: served, then refused and closed.
    c->send_line(ping_line("a", token));
    Envelope ok = c->read_event();
    EXPECT_EQ(ok.id, "a");
    EXPECT_EQ(std::get<ResultEvent>(ok.event).data, (nlohmann::json{{"ok", true}}));
    // The first request was accepted on this connection, so this shows that the token is checked
    // again on later requests and not just on the first.
    c->send_line(ping_line("b", upper));
    EXPECT_EQ(error_of(c->read_event()).code, "unauthorized");
    EXPECT_TRUE(c->closed_within(5s));
}

TEST_F(BridgeProtocol, BadLinesCountUntilTheThirdAndAnAcceptedRequestResetsTheCount) {
    {
        auto c = env.connect();
        // Three ways to be malformed: text that does not parse, valid JSON that is not an object,
        // and an object whose method has the wrong type. Each still gets its own answer, the third
        // included, before the close.
        for (const char* bad : {"not json", "[1,2]", "{\"method\":5}"}) {
            c->send_line(bad);
            Envelope e = c->read_event();
            EXPECT_EQ(e.id, "");
            EXPECT_EQ(error_of(e).code, "bad_request");
            EXPECT_TRUE(error_of(e).message.starts_with("Request is not valid JSON: "))
                << error_of(e).message;
        }
        EXPECT_TRUE(c->closed_within(5s));
    }
    {
        auto c = env.connect();
        c->send_line("42");
        // Written as text because a JSON object built in code holds a key once and could not
        // express the duplicate.
        c->send_line("{\"id\":\"x\",\"method\":\"ping\",\"method\":\"ping\"}");
        // Two bad lines have been counted when this good one arrives. Without the reset, the null
        // sent further down would be the third and would close the connection.
        c->send_line(ping_line("ok", env.token()));
        EXPECT_EQ(error_of(c->read_event()).code, "bad_request");
        Envelope dup = c->read_event();
        EXPECT_NE(error_of(dup).message.find("duplicate field `method`"), std::string::npos);
        EXPECT_TRUE(is<ResultEvent>(c->read_event()));
        // Counting starts again: two more bad lines leave the connection open.
        c->send_line("null");
        c->send_line("\"text\"");
        EXPECT_EQ(error_of(c->read_event()).code, "bad_request");
        EXPECT_EQ(error_of(c->read_event()).code, "bad_request");
        c->send_line(ping_line("again", env.token()));
        EXPECT_EQ(c->read_event().id, "again");
    }
    {
        // Blank lines: silent, three close before authentication; ignored after it.
        auto c = env.connect();
        // Three lines: an empty one, one of two spaces, and one of a tab with a carriage return.
        // Whitespace alone therefore counts as blank.
        c->send_raw("\n  \n\t\r\n");
        EXPECT_TRUE(c->closed_within(5s));
        auto d = env.connect();
        d->send_line(ping_line("1", env.token()));
        d->read_event();
        // Five blank lines, more than the three that end a connection before authentication. The
        // request after them must still be answered.
        d->send_raw("\n\n\n\n \n");
        // This request has no id and carries an unknown member: the answer comes back with an
        // empty id, and the extra member does no harm.
        d->send_line("{\"method\":\"ping\",\"extra\":{\"deep\":[1,2]},\"token\":\"" + env.token() +
                     "\"}");
        Envelope e = d->read_event();
        EXPECT_EQ(e.id, "");
        EXPECT_TRUE(is<ResultEvent>(e));
    }
}

TEST_F(BridgeProtocol, LineLimitCountsTheCarriageReturn) {
    std::string head = "{\"id\":\"big\",\"method\":\"ping\",\"token\":\"" + env.token() + "\"";
    // Builds a valid request of exactly total bytes, counting the carriage return but not the line
    // feed that ends the line. The filler is spaces before the closing brace, which JSON ignores.
    // For 65536 with a carriage return, body is 65535: head, spaces and brace fill it, and the
    // return makes 65536.
    auto padded = [&](std::size_t total, bool crlf) {
        std::string line = head;
        std::size_t body = total - (crlf ? 1 : 0);
        line += std::string(body - line.size() - 1, ' ');
        line += "}";
        return crlf ? line + "\r" : line;
    };
    struct Case {
        const char* name;
        std::size_t bytes;
        bool crlf;
        bool served;
    };
    // The pairs sit on both sides of the limit. In the last case the JSON itself is 65536 bytes
    // and would fit, but its carriage return makes 65537 and the line is refused.
    for (const auto& k :
         {Case{"65536", 65536, false, true}, Case{"65536 with CR", 65536, true, true},
          Case{"65537", 65537, false, false}, Case{"65536 and a CR", 65537, true, false}}) {
        SCOPED_TRACE(k.name);
        auto c = env.connect();
        std::string line = padded(k.bytes, k.crlf);
        ASSERT_EQ(line.size(), k.bytes);
        c->send_line(line);
        Envelope e = c->read_event();
        if (k.served) {
            EXPECT_EQ(e.id, "big");
            EXPECT_TRUE(is<ResultEvent>(e));
        } else {
            // The id is empty although the line names one: an oversized line is answered without
            // the id it carries.
            EXPECT_EQ(e.id, "");
            EXPECT_EQ(error_of(e).code, "bad_request");
            EXPECT_EQ(error_of(e).message, "Request line exceeds the 65536 byte limit");
            EXPECT_TRUE(c->closed_within(5s));
        }
    }
}

TEST_F(BridgeProtocol, ReadFaultsCloseWithoutAnEvent) {
    StderrCapture err;
    {
        auto c = env.connect();
        // The bytes ff and fe occur in no valid UTF-8 text. Unlike malformed JSON, which gets a
        // bad_request answer and may be followed by more lines, this ends the connection at the
        // first occurrence, and the reason goes to stderr.
        c->send_raw("{\"method\":\"ping\",\"id\":\"\xff\xfe\"}\n");
        EXPECT_EQ(c->read_to_end(), "");
    }
    EXPECT_NE(err.text().find("nrv agent: request read failed: request line is not UTF-8: "),
              std::string::npos);
    {
        // A last request without its line feed is never handled.
        auto c = env.connect();
        c->send_raw(ping_line("cut", env.token()));
        // Closes just the sending direction, so the bridge sees the end of input while the client
        // could still receive an answer. The empty read therefore proves that none was sent.
        c->shutdown_send();
        EXPECT_EQ(c->read_to_end(), "");
    }
}

TEST_F(BridgeProtocol, PipelinedRequestsAreAnsweredInOrder) {
    auto c = env.connect();
    std::string lines;
    for (const char* m : {"ping", "hosts.list", "task.status", "Ping", "nope"}) {
        // Each request uses its method name as its id, so the ids read back show the order. Only
        // task.status is given a parameter, which takes it past validation to the lookup that
        // fails.
        nlohmann::json params = std::string(m) == "task.status" ? nlohmann::json{{"id", "task-1-1"}}
                                                                : nlohmann::json::object();
        lines += request_json(m, m, params, env.token()) + "\n";
    }
    // All five requests go out before any answer is read. The errors among them must not end the
    // connection, or the later answers would be missing.
    c->send_raw(lines);
    EXPECT_EQ(c->read_event().id, "ping");
    Envelope hosts = c->read_event();
    EXPECT_EQ(hosts.id, "hosts.list");
    EXPECT_EQ(std::get<ResultEvent>(hosts.event).data,
              (nlohmann::json{{"hosts", nlohmann::json::array()}}));
    Envelope status = c->read_event();
    EXPECT_EQ(error_of(status).code, "not_found");
    EXPECT_TRUE(error_of(status).message.starts_with("Task not found: task-1-1 ("))
        << error_of(status).message;
    Envelope upper = c->read_event();
    // Method names are case sensitive, so Ping is unknown although ping was served above.
    EXPECT_EQ(error_of(upper).code, "invalid_method");
    EXPECT_EQ(error_of(upper).message, "Unknown method: Ping");
    EXPECT_EQ(error_of(c->read_event()).message, "Unknown method: nope");
}

// A key given twice inside params is refused before anything is looked up, whichever copy the
// method would have used; unknown keys given twice are still ignored.
TEST_F(BridgeProtocol, AParamsKeyGivenTwiceIsRefusedNamingTheKey) {
    struct Case {
        const char* method;
        const char* params;
        const char* key;
    } cases[] = {
        {"ssh.exec", R"({"host":"a","host":"b","command":"echo ran"})", "host"},
        {"task.run", R"({"host":"box","command":"true","command":"rm -rf ~"})", "command"},
        {"task.status", R"({"id":"task-1-1","id":"task-2-2"})", "id"},
        {"net.open", R"({"host":"a","dest":"db:1","ttlSec":5,"ttlSec":null})", "ttlSec"},
        {"agent.run", R"({"host":"a","agent":"pi","prompt":"p","cwd":"/","cwd":"/tmp"})", "cwd"},
        {"task.logs", R"({"id":"t","follow":true,"follow":false})", "follow"},
    };
    // One connection serves all the cases: invalid parameters do not count towards the three bad
    // lines, or it would be closed after the third case.
    auto c = env.connect();
    for (const auto& k : cases) {
        SCOPED_TRACE(k.params);
        c->send_line(std::string(R"({"id":"d","method":")") + k.method + R"(","params":)" +
                     k.params + R"(,"token":")" + env.token() + "\"}");
        Envelope e = c->read_event();
        EXPECT_EQ(e.id, "d");
        EXPECT_EQ(error_of(e).code, "validation");
        EXPECT_EQ(error_of(e).message, std::string("Invalid parameters for ") + k.method +
                                           ": duplicate field `" + k.key + "`");
    }
    // The key x is no parameter of the method, so its repetition is ignored and the request
    // reaches the task lookup, hence not_found rather than validation.
    c->send_line(
        std::string(
            R"({"id":"u","method":"task.status","params":{"x":1,"x":2,"id":"task-1-1"},"token":")") +
        env.token() + "\"}");
    EXPECT_EQ(error_of(c->read_event()).code, "not_found");
    // The refused requests include ssh.exec and task.run, and none of them left an audit line.
    EXPECT_TRUE(env.audit_lines().empty());
}

// Resident memory of the whole test process, which includes the bridge because it runs in this
// process. std::stol skips the blanks after the label and stops at the unit; 0 means the line was
// not found.
long rss_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return 0;
}

// A client that pipelines requests and does not read its answers: the bridge stops reading its
// requests while about 1 MiB of answers waits for it (the client's unsent requests then wait in
// the socket), so it holds no more than that in memory; other clients are served meanwhile, and
// once the client reads it gets every answer in order.
TEST_F(BridgeProtocol, AClientThatPipelinesWithoutReadingIsHeldBackWithBoundedMemory) {
    // Sixty profiles with padded names make each short hosts.list request cost an answer of over
    // 10000 bytes, so unread answers would pile up far faster than requests. At that size, 6000 of
    // them would take more than 57 MiB.
    std::vector<store::ConnectionProfile> hosts;
    for (int i = 0; i < 60; ++i) {
        store::ConnectionProfile p;
        p.id = "conn-" + std::to_string(i);
        p.name = "host number " + std::to_string(i) + std::string(60, 'n');
        p.host = "h" + std::to_string(i) + ".example";
        p.username = "deploy";
        p.auth_type = "agent";
        hosts.push_back(p);
    }
    env.save_profiles(hosts);
    env.write_policy({{"audit", false}});
    auto first = env.call("hosts.list", nlohmann::json::object());
    const std::size_t answer_bytes = envelope_json("r1", first.back().event).size();
    ASSERT_GT(answer_bytes, 10000u);

    // Taken after the profiles are saved and one answer has been produced, so that the growth
    // measured below leaves out this setup.
    long before = rss_kib();
    auto c = env.connect();
    std::string batch;
    for (int i = 0; i < 200; ++i)
        batch += request_json("q", "hosts.list", nlohmann::json::object(), env.token()) + "\n";
    std::size_t sent = 0;
    long held_kib = 0;
    for (auto until = std::chrono::steady_clock::now() + 6s;
         std::chrono::steady_clock::now() < until;) {
        // A send may stop in the middle of a request, so the next one resumes at that byte and the
        // stream stays an unbroken repetition of the batch. With a batch of 20000 bytes and 45000
        // sent, it continues at 5000 with 15000 left.
        std::size_t offset = sent % batch.size();
        // MSG_DONTWAIT makes a full socket return at once instead of blocking past the six
        // seconds, and MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE.
        ssize_t n = ::send(c->fd(), batch.data() + offset, batch.size() - offset,
                           MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0)
            sent += static_cast<std::size_t>(n);
        else
            std::this_thread::sleep_for(5ms);
        // Keeps the peak, so a rise that is over before the loop ends still counts.
        held_kib = std::max(held_kib, rss_kib() - before);
    }
    // The 200 requests are identical, so the division is exact and sent / line_bytes gives the
    // number of complete requests.
    const std::size_t line_bytes = batch.size() / 200;
    EXPECT_LT(held_kib, 48 * 1024)
        << "the bridge held " << held_kib << " KiB for a client "
        << "that sent " << sent / line_bytes << " requests and read none";

    // Meanwhile another client is served at once.
    auto start = std::chrono::steady_clock::now();
    auto other = env.call("ping", nlohmann::json::object());
    EXPECT_TRUE(is<ResultEvent>(other.back()));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

    // Reading slowly, the client gets its answers in order.
    for (std::size_t i = 0; i < std::min<std::size_t>(sent / line_bytes, 3000); ++i) {
        Envelope e = c->read_event();
        ASSERT_EQ(e.id, "q");
        ASSERT_TRUE(is<ResultEvent>(e));
        if (i % 500 == 0) std::this_thread::sleep_for(50ms);
    }
}

TEST_F(BridgeProtocol, SixteenSlotsThenTheCancelSlotThenRefusal) {
    std::vector<std::unique_ptr<LineClient>> held;
    // These connections send nothing: a slot is taken by connecting, before any token is shown.
    for (int i = 0; i < 16; ++i) held.push_back(env.connect());
    {
        auto limited = env.connect();
        limited->send_line(ping_line("p", env.token()));
        Envelope e = limited->read_event();
        EXPECT_EQ(error_of(e).code, "not_ready");
        EXPECT_EQ(error_of(e).message, std::string(MSG_CONNECTION_LIMIT));
        // The close has to be seen before the next block, which needs the reserved slot to be free
        // again.
        EXPECT_TRUE(limited->closed_within(5s));
    }
    StderrCapture err;
    {
        auto limited = env.connect();
        // The 18th, while the cancel slot is busy: closed without a byte.
        auto refused = std::make_unique<LineClient>(env.port());
        EXPECT_EQ(refused->read_to_end(), "");
        // The reserved slot lets task.cancel through to the lookup, so the unknown task gives
        // not_found where ping got not_ready. One answer is all it gives, and then it closes.
        limited->send_line(request_json("c", "task.cancel", {{"id", "task-1-1"}}, env.token()));
        Envelope e = limited->read_event();
        EXPECT_EQ(e.id, "c");
        EXPECT_EQ(error_of(e).code, "not_found");
        EXPECT_TRUE(limited->closed_within(5s));
    }
    EXPECT_NE(
        err.text().find(
            "nrv agent: refusing a connection: 16 peers are already connected and the reserved "
            "cancel slot is busy"),
        std::string::npos);
    // A slot given back is taken again by an ordinary connection. The bridge sees the close
    // some time after the client made it; until then a new connection is the limited one.
    held.pop_back();
    bool served = false;
    for (auto until = std::chrono::steady_clock::now() + 10s;
         !served && std::chrono::steady_clock::now() < until;) {
        auto again = env.connect();
        again->send_line(ping_line("x", env.token()));
        Envelope e = again->read_event();
        served = is<ResultEvent>(e);
        if (!served) {
            EXPECT_EQ(error_of(e).code, "not_ready");
            std::this_thread::sleep_for(10ms);
        }
    }
    EXPECT_TRUE(served);
}

// Another user of the machine, who has no token, holds no slot however many connections they
// open and keep: each is closed at once without a byte, and the owner is served meanwhile.
TEST_F(BridgeProtocol, AnotherUsersConnectionsTakeNoSlot) {
    const testing::OtherUser other = testing::other_user();
    StderrCapture err;
    std::vector<std::unique_ptr<LineClient>> theirs;
    // Seventeen is the sixteen ordinary slots plus the cancel slot, enough to use up everything if
    // these connections were counted.
    for (int i = 0; i < 17; ++i)
        theirs.push_back(std::make_unique<LineClient>(
            env.port(), testing::socket_as(other, AF_INET, SOCK_STREAM)));
    // Runs while the other user's clients are still held open on their side, so it would fail if
    // they occupied the slots.
    auto listed = env.call("hosts.list", nlohmann::json::object());
    EXPECT_TRUE(is<ResultEvent>(listed.back())) << event_debug_text(listed.back().event);
    for (auto& c : theirs) EXPECT_EQ(c->read_to_end(), "");
    EXPECT_NE(err.text().find(" of uid " + std::to_string(other.uid) +
                              ": the bridge serves its own user (uid " +
                              std::to_string(::geteuid()) + ") only"),
              std::string::npos)
        << err.text();
    // Every slot is still the owner's: 16 ordinary ones and the cancel slot.
    std::vector<std::unique_ptr<LineClient>> held;
    // If even one of the foreign connections had kept a slot, one of these sixteen would land in
    // the reserved slot and the next would be closed without a greeting.
    for (int i = 0; i < 16; ++i) held.push_back(env.connect());
    auto limited = env.connect();
    limited->send_line(ping_line("p", env.token()));
    EXPECT_EQ(error_of(limited->read_event()).code, "not_ready");
}

// The authentication deadline, on a bridge with a short one (the fixed 10 s is the same code).
TEST(BridgeDeadline, EachAwaitedLineGetsAFreshDeadline) {
    // This environment is never started: it lends its executor, services and data directory to an
    // accept loop that the test runs with its own token and limits.
    BridgeEnv env(false);
    auto context = std::make_shared<BridgeContext>();
    context->token = std::string(64, 'a');
    context->data_dir = env.data_dir();
    context->services = BridgeServices{env.slot, env.reg};
    context->task_store = std::make_shared<TaskStore>(env.data_dir() / "tasks");
    context->limits.auth_timeout = std::chrono::seconds(1);
    // Port 0 lets the system choose a free port, which has to be read before the listener is moved
    // away.
    asio::ip::tcp::acceptor listener(env.rt.io(), {asio::ip::address_v4::loopback(), 0});
    std::uint16_t port = listener.local_endpoint().port();
    auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(std::move(listener));
    // The loop takes the acceptor by move, so this function can be run once only.
    auto loop = core::TaskHandle::spawn(env.rt.executor(), [acceptor, context]() {
        return bridge_accept_loop(std::move(*acceptor), context);
    });
    {
        LineClient c(port);
        c.read_event();
        auto start = std::chrono::steady_clock::now();
        Envelope e = c.read_event(5s);
        auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(e.id, "");
        EXPECT_EQ(error_of(e).code, "ETIMEDOUT");
        EXPECT_EQ(error_of(e).message, "Agent authentication did not complete within 1 seconds");
        // The bridge's second may begin before the test reads the greeting and starts its own
        // clock, so the bound is slightly under one second.
        EXPECT_GE(waited, 900ms);
        EXPECT_TRUE(c.closed_within(5s));
    }
    {
        LineClient c(port);
        c.read_event();
        // Two waits of 700 ms add up to 1400 ms, past the one second limit, yet each stays under
        // it. The late request is served only because the bad line in between started a new
        // deadline.
        std::this_thread::sleep_for(700ms);
        c.send_line("bad");
        EXPECT_EQ(error_of(c.read_event()).code, "bad_request");
        std::this_thread::sleep_for(700ms);
        c.send_line(ping_line("late", context->token));
        EXPECT_EQ(c.read_event().id, "late");
        // Authenticated: no deadline any more.
        std::this_thread::sleep_for(1200ms);
        c.send_line(ping_line("later", context->token));
        EXPECT_EQ(c.read_event().id, "later");
    }
    loop.abort();
}

TEST(BridgeStart, PublishesPrivateFilesAndASecondHostIsRefusedAtTheLock) {
    BridgeEnv env(false);
    env.start();
    auto dir = env.data_dir() / "agent";
    std::ifstream in(dir / "endpoint.json");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto ep = parse_endpoint_file(text);
    ASSERT_TRUE(ep) << ep.error();
    EXPECT_EQ(ep->transport, "tcp");
    EXPECT_EQ(ep->protocol, 1u);
    EXPECT_EQ(ep->pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(ep->token_file, "token");
    EXPECT_EQ(ep->address, "127.0.0.1:" + std::to_string(env.port()));
    // The file ends with the closing brace, without a line feed.
    EXPECT_EQ(text.back(), '}');
    std::ifstream tin(dir / "token");
    std::string token((std::istreambuf_iterator<char>(tin)), std::istreambuf_iterator<char>());
    EXPECT_EQ(token, env.token());
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    for (const char* f : {"endpoint.json", "token"})
        EXPECT_EQ(static_cast<unsigned>(std::filesystem::status(dir / f).permissions()) & 0777u,
                  0600u)
            << f;
    EXPECT_EQ(static_cast<unsigned>(std::filesystem::status(dir).permissions()) & 0777u, 0700u);

    // The second start uses the same data directory while the first bridge is still running, so
    // the two compete for one lock even though they share a process.
    auto second =
        start_bridge(BridgeServices{env.slot, env.reg}, env.data_dir(), env.rt.executor());
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().starts_with(
        "another instance (Norvane or nrvd) already serves the agent bridge (lock "))
        << second.error();
    EXPECT_TRUE(second.error().ends_with("); this instance will not replace its endpoint"));
    // The refused start must leave the running bridge's token as it was, or clients reading the
    // file would be turned away.
    std::ifstream again(dir / "token");
    EXPECT_EQ(
        std::string((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>()),
        token);

    env.host->release();
    EXPECT_FALSE(std::filesystem::exists(dir / "endpoint.json"));
    EXPECT_FALSE(std::filesystem::exists(dir / "token"));
    // Opened without O_CREAT, so the lock file itself must outlive the release, unlike the
    // endpoint and token files. The non-blocking flock then succeeds only if nobody holds the lock
    // any more.
    int fd = ::open((dir / "bridge.lock").c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    ::close(fd);
}

TEST(BridgeStart, RecoversTasksLeftRunning) {
    BridgeEnv env(false);
    // A store of the test's own over the directory the bridge will use. Both tasks must be written
    // before the start, since that is when leftovers are looked for.
    TaskStore store(env.data_dir() / "tasks");
    auto running = store.create_task(NewTask{"h", "h", "sleep 1"});
    auto done = store.create_task(NewTask{"h", "h", "true"});
    ASSERT_TRUE(running && done);
    // The finished task is the control: recovery must change the one still marked as running and
    // leave this one alone.
    done->status = "succeeded";
    ASSERT_TRUE(store.save_task(*done));
    env.start();
    auto r = store.load_task(running->id);
    EXPECT_EQ(r->status, "interrupted");
    EXPECT_TRUE(r->finished_at);
    EXPECT_EQ(r->error, std::string(TASK_INTERRUPTED_ERROR));
    EXPECT_EQ(store.load_task(done->id)->status, "succeeded");
}

TEST(BridgeEvents, ErrorCodeForTakesTheFirstMatchingRule) {
    struct Case {
        const char* text;
        const char* code;
    };
    // Several texts would fit two rules and so fix their order: "timeout, and it must be 3" is
    // validation, not ETIMEDOUT, and "not found during authentication" is not_found, not
    // authentication. The upper-case HOST KEY shows that matching ignores case, and a text that
    // fits no rule, the empty one included, gives internal.
    for (const auto& k :
         {Case{"Configuration store is not initialized", "not_ready"},
          Case{"Task id must be 1-128 characters", "validation"},
          Case{"SSH connection not found", "not_found"},
          Case{"Host not found: x (use hosts.list to see the hosts this policy allows)",
               "not_found"},
          Case{"Remote command execution was rejected by the server", "internal"},
          Case{"SSH authentication was rejected", "authentication"},
          Case{"the HOST KEY changed", "authentication"}, Case{"connect timed out", "ETIMEDOUT"},
          Case{"timeout, and it must be 3", "validation"},
          Case{"not found during authentication", "not_found"},
          Case{"Command must not be empty", "validation"}, Case{"", "internal"}}) {
        EXPECT_EQ(error_code_for(k.text), k.code) << k.text;
    }
}

}  // namespace
}  // namespace nrv::agent::test
