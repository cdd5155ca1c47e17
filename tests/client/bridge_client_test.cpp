// The connection against a scripted bridge: the greeting check, the request line on the wire,
// framing of the server's lines, and which lines a wait for one request skips.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "client/bridge_client.hpp"
#include "fake_bridge.hpp"

namespace nrv::client {
namespace {

using namespace nrv::testing;

// Points the client at the bridge's data directory. Every other variable reads as unset, so the
// settings of the machine running the test have no effect. The directory is captured by value, so
// the lambda does not depend on the bridge reference.
ClientEnvironment env_for(const FakeBridge& bridge) {
    std::string dir = bridge.data_dir().string();
    return {[dir](std::string_view name) -> std::optional<std::string> {
                if (name == "NRV_AGENT_ENDPOINT") return dir;
                return std::nullopt;
            },
            [] { return std::expected<std::filesystem::path, std::string>("/nonexistent/nrv"); }};
}

TEST(BridgeClient, GreetingMustBeHelloProtocolOneOverTcp) {
    struct Case {
        std::string first_line;
        std::string error;  // empty: connects
    };
    // The second case shows that a carriage return before the line feed is accepted. An empty
    // greeting is still a line and fails in the JSON parser, unlike a connection closed without
    // one, which has its own test below.
    const std::vector<Case> cases = {
        {hello_line(), ""},
        {hello_line() + "\r", ""},
        {event_line("", R"("event":"error","code":"bad_request","message":"no")"),
         R"(unexpected agent greeting: Error { code: "bad_request", message: "no" })"},
        {hello_line(2), "the app speaks agent protocol 2, this client speaks 1; update both"},
        {hello_line(1, "TCP"), "unsupported agent transport `TCP`"},
        {"", "the agent sent an unreadable message: EOF while parsing a value at line 1 column 0"},
        {"{\"event\":\"hel", "the agent sent an unreadable message: EOF while parsing a string"},
    };
    for (const auto& c : cases) {
        FakeBridge bridge({{send_line(c.first_line)}});
        auto client = bridge_connect(env_for(bridge));
        if (c.error.empty()) {
            ASSERT_TRUE(client) << c.first_line << ": " << client.error();
            EXPECT_EQ(client->endpoint().address, bridge.address());
            EXPECT_EQ(client->endpoint().token, FAKE_TOKEN);
            // The greeting uses up no request number, so the first request will be 1.
            EXPECT_EQ(client->next_request(), 1u);
        } else {
            ASSERT_FALSE(client) << c.first_line;
            // Only as many characters as the expected text has are compared, so a case may leave
            // out the end of a message, as the last one does with the parser's position.
            EXPECT_EQ(client.error().substr(0, c.error.size()), c.error);
        }
    }
}

TEST(BridgeClient, ServerClosingBeforeTheGreeting) {
    // The connection ends before a single byte, which must be reported as a close and not as
    // unreadable JSON.
    FakeBridge bridge({{close_connection()}});
    auto client = bridge_connect(env_for(bridge));
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error(), "the app closed the agent connection");
}

TEST(BridgeClient, UnreachableEndpointNamesTheAddress) {
    // Port 0 asks the kernel for a free port and getsockname tells which one it gave. Closing the
    // socket then leaves a loopback address that refuses connections.
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);  // a port nothing listens on
    std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    // The endpoint is passed in directly, so no environment or descriptor lookup takes part and
    // the message can name only this address.
    auto client = bridge_connect_endpoint({{}, "tcp", addr, "t"});
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error(), "cannot reach the Norvane agent at " + addr +
                                  " (Connection refused (os error 111)); start Norvane or nrvd, "
                                  "or set NRV_AGENT_ENDPOINT");
}

// A bridge that died leaves its endpoint behind; another user who then listens on its port is
// refused before the token or any request leaves, whether the endpoint is the descriptor or a
// literal address.
TEST(BridgeClient, AListenerOfAnotherUserGetsNeitherTheTokenNorARequest) {
    const OtherUser other = other_user();
    // The braces are a placeholder for the address, which is known only once the bridge of each
    // pass exists.
    const std::string refusal = "the listener at {} belongs to uid " + std::to_string(other.uid) +
                                ", not to this user (uid " + std::to_string(::geteuid()) +
                                "); refusing to send the agent token";
    // The two passes expect the same refusal inside different text: the literal address blames the
    // variable, while the descriptor is called stale and the user is told how to publish a new
    // one.
    for (bool literal : {false, true}) {
        SCOPED_TRACE(literal ? "literal address" : "descriptor");
        // The script offers a valid greeting and then reads to the end, so anything the client
        // sent would show up in received.
        FakeBridge bridge({{send_line(hello_line()), read_to_end()}}, other);
        ClientEnvironment env = env_for(bridge);
        if (literal) {
            std::string address = bridge.address();
            // A literal address comes without a descriptor to read the token from, so this pass
            // supplies the token through its own variable.
            env.variable = [address](std::string_view name) -> std::optional<std::string> {
                if (name == "NRV_AGENT_ENDPOINT") return address;
                if (name == "NRV_AGENT_TOKEN") return FAKE_TOKEN;
                return std::nullopt;
            };
        }
        std::string expected = refusal;
        expected.replace(expected.find("{}"), 2, bridge.address());
        expected = literal ? "NRV_AGENT_ENDPOINT is not this user's agent: " + expected
                           : "Agent endpoint " + bridge.descriptor().string() +
                                 " is stale: " + expected +
                                 " (start Norvane or nrvd again to publish a new endpoint)";
        {
            // The client lives in an inner scope so that its connection is closed before
            // wait_done; otherwise read_to_end could go on waiting for more.
            auto client = bridge_connect(env);
            EXPECT_FALSE(client);
            // If the connection is wrongly accepted, a request is sent as well, so that the check
            // on received bytes below shows what would have leaked.
            if (client)
                (void)bridge_send_request(*client, "ssh.exec", {{"command", "secret"}});
            else
                EXPECT_EQ(client.error(), expected);
        }
        ASSERT_TRUE(bridge.wait_done());
        // The streamed text is evaluated only when the check fails, so front is not called on an
        // empty list.
        EXPECT_TRUE(bridge.received().empty()) << bridge.received().front();
    }
}

TEST(BridgeClient, RequestLinesCarryIdMethodSortedParamsAndToken) {
    FakeBridge bridge({{send_line(hello_line()), read_line(), read_line()}});
    auto client = bridge_connect(env_for(bridge));
    ASSERT_TRUE(client) << client.error();
    auto id1 = bridge_send_request(*client, "hosts.list", nlohmann::json::object());
    ASSERT_TRUE(id1) << id1.error();
    EXPECT_EQ(*id1, "nrv-1");
    // The keys are deliberately out of order at each level, and the command mixes a non-ASCII
    // letter, a tab and a control character.
    nlohmann::json params = {{"timeoutSec", nullptr},
                             {"host", "web \"1\""},
                             {"command", "echo ü\t\x01"},
                             {"nested", {{"z", 1}, {"a", {{"y", true}, {"b", false}}}}}};
    auto id2 = bridge_send_request(*client, "ssh.exec", params);
    ASSERT_TRUE(id2);
    EXPECT_EQ(*id2, "nrv-2");
    // Waiting for the script to end makes sure both lines have been read before they are compared.
    ASSERT_TRUE(bridge.wait_done());
    auto lines = bridge.received();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              std::string(R"({"id":"nrv-1","method":"hosts.list","params":{},"token":")") +
                  FAKE_TOKEN + R"("})");
    // Keys come out sorted at every depth, null is kept, the tab and the control character are
    // escaped, and ü is sent as plain UTF-8.
    EXPECT_EQ(
        lines[1],
        std::string(R"({"id":"nrv-2","method":"ssh.exec","params":{"command":"echo ü\t\u0001",)"
                    R"("host":"web \"1\"","nested":{"a":{"b":false,"y":true},"z":1},)"
                    R"("timeoutSec":null},"token":")") +
            FAKE_TOKEN + R"("})");
}

TEST(BridgeClient, IdAdvancesWhenTheSendFails) {
    // The gate holds the reset back until the client has its greeting, so the failure falls on a
    // send and not on the connect.
    FakeBridge bridge({{send_line(hello_line()), wait_gate("go"), reset_connection()}});
    auto client = bridge_connect(env_for(bridge));
    ASSERT_TRUE(client) << client.error();
    bridge.open_gate("go");
    ASSERT_TRUE(bridge.wait_done());
    // The bridge has reset the connection, so sends fail.
    std::expected<std::string, std::string> sent;
    std::uint64_t tries = 0;
    // A send may still succeed if the reset has not yet been seen on this side. The loop allows
    // 500 tries with 10 ms between them, about 5 seconds.
    do {
        sent = bridge_send_request(*client, "ping", nlohmann::json::object());
        ++tries;
        if (sent) ::usleep(10000);
    } while (sent && tries < 500);
    ASSERT_FALSE(sent);
    EXPECT_TRUE(sent.error().starts_with("could not send the request: ")) << sent.error();
    // The failed send uses up a number too: if the first try fails, tries is 1 and the next
    // request is 2.
    EXPECT_EQ(client->next_request(), tries + 1);
}

TEST(BridgeClient, FramingOfServerLines) {
    const std::string big(20000, 'x');  // several refills of the 8192-byte buffer
    // send writes the bytes as given, while send_line ends them with a line feed. The last message
    // is cut inside a string and has no line feed, so the close that follows is what ends it.
    FakeBridge bridge({{
        send_line(hello_line()),
        send(event_line("nrv-1", R"("event":"notice","message":"crlf")") + "\r\n"),
        send_line(event_line("nrv-1", R"("event":"notice","message":")" + big + "\"")),
        send_line("   "),
        send("{\"id\":\"nrv-1\",\"event\":\"notice\",\"message\":\"\xff\"}\n"),
        send_line(event_line("nrv-1", R"("event":"closed","reason":"ttl")")),
        send(event_line("nrv-1", R"("event":"notice","message":"cut)")),
    }});
    auto client = bridge_connect(env_for(bridge));
    ASSERT_TRUE(client) << client.error();
    auto m = bridge_read_message(*client);
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(std::get<agent::NoticeEvent>(m->event).message, "crlf");
    m = bridge_read_message(*client);
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(std::get<agent::NoticeEvent>(m->event).message, big);
    // The line of spaces is not skipped; it reaches the parser and counts as one failed read.
    m = bridge_read_message(*client);
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().starts_with("the agent sent an unreadable message: EOF while parsing"))
        << m.error();
    // The stray 0xff byte is rejected before any JSON parsing. The whole bad line is consumed, so
    // the next read finds the "closed" event.
    m = bridge_read_message(*client);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(), "the agent connection failed: stream did not contain valid UTF-8");
    // The client stays usable after errors.
    m = bridge_read_message(*client);
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(std::get<agent::ClosedEvent>(m->event).reason, "ttl");
    // A close that cuts the last line short: the bytes so far are read as a message.
    m = bridge_read_message(*client);
    ASSERT_FALSE(m);
    EXPECT_TRUE(
        m.error().starts_with("the agent sent an unreadable message: EOF while parsing a string"))
        << m.error();
    // The cut bytes were used up by the failed read, so only the close itself is left to report.
    m = bridge_read_message(*client);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(), "the app closed the agent connection");
}

// A line is read up to a fixed bound, well above the longest line the bridge writes; a longer
// one (a stale endpoint's port now held by something else) is an error as soon as the bound is
// passed, not a buffer that grows with it, and the next read starts after that line.
TEST(BridgeClient, AReplyLineLongerThanTheBoundIsAnError) {
    const std::string head = R"({"id":"nrv-1","event":"notice","message":")";
    const std::string tail = "\"}";
    // Pads the message so that the line has exactly line_bytes bytes, not counting the ending
    // passed in end.
    auto notice_of = [&](std::size_t line_bytes, const std::string& end) {
        return head + std::string(line_bytes - head.size() - tail.size(), 'x') + tail + end;
    };
    const std::string next = event_line("nrv-1", R"("event":"closed","reason":"ttl")") + "\n";
    // The first line meets the bound exactly. The second is one byte shorter but has a carriage
    // return, which brings it to the bound again. The third is one byte over, and the event after
    // it shows where reading resumes.
    FakeBridge bridge({{
        send_line(hello_line()),
        send(notice_of(MAX_REPLY_LINE_BYTES, "\n")),
        send(notice_of(MAX_REPLY_LINE_BYTES - 1, "\r\n")),
        send(notice_of(MAX_REPLY_LINE_BYTES + 1, "\n")),
        send(next),
        send(std::string(3 * MAX_REPLY_LINE_BYTES, 'y')),
    }});
    auto client = bridge_connect(env_for(bridge));
    ASSERT_TRUE(client) << client.error();
    for (int i = 0; i < 2; ++i) {
        auto m = bridge_read_message(*client);
        ASSERT_TRUE(m) << m.error();
        // The second line was built one byte shorter, so its message is shorter by i, which is 1.
        EXPECT_EQ(std::get<agent::NoticeEvent>(m->event).message.size(),
                  MAX_REPLY_LINE_BYTES - head.size() - tail.size() - static_cast<std::size_t>(i));
    }
    const std::string too_long = "the agent connection failed: a line exceeds the " +
                                 std::to_string(MAX_REPLY_LINE_BYTES) + " byte limit";
    auto m = bridge_read_message(*client);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(), too_long);
    // The rest of the overlong line has been skipped, so this read returns the event that follows
    // it.
    m = bridge_read_message(*client);
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(std::get<agent::ClosedEvent>(m->event).reason, "ttl");
    // A line that never ends: refused once the bound is passed, while the server still sends.
    m = bridge_read_message(*client);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(), too_long);
    // A zero wait that fails means the script has not finished its last send. The client therefore
    // gave up without taking in all three times the bound.
    EXPECT_FALSE(bridge.wait_done(std::chrono::milliseconds(0)));
}

TEST(BridgeClient, CloseAfterACompleteLastLineWithoutLineFeed) {
    FakeBridge bridge({{send_line(hello_line()),
                        send(event_line("nrv-1", R"("event":"closed","reason":"ttl")"))}});
    auto client = bridge_connect(env_for(bridge));
    ASSERT_TRUE(client) << client.error();
    // The close stands in for the missing line feed, so complete JSON at the end of the stream is
    // still delivered. The close is reported by the next read.
    auto m = bridge_read_message(*client);
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(std::get<agent::ClosedEvent>(m->event).reason, "ttl");
    m = bridge_read_message(*client);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(), "the app closed the agent connection");
}

TEST(BridgeClient, WaitForReplySkipsOtherIdsAndEndsOnAConnectionError) {
    // Both requests are read before any reply goes out. Waiting for nrv-2 must then pass over the
    // notice and even the error of nrv-1, and a notice without an id.
    FakeBridge bridge({{
        send_line(hello_line()),
        read_line(),
        read_line(),
        send_line(event_line("nrv-1", R"("event":"notice","message":"other")")),
        send_line(event_line("nrv-1", R"("event":"error","code":"x","message":"other")")),
        send_line(event_line("", R"("event":"notice","message":"no id")")),
        send_line(stdout_line("nrv-2", "hi")),
        send_line(event_line(
            "",
            R"("event":"error","code":"bad_request","message":"Request is not valid JSON: x")")),
    }});
    auto client = bridge_connect(env_for(bridge));
    ASSERT_TRUE(client) << client.error();
    ASSERT_TRUE(bridge_send_request(*client, "a", nlohmann::json::object()));
    auto id = bridge_send_request(*client, "b", nlohmann::json::object());
    ASSERT_TRUE(id);
    auto m = wait_for_reply(*client, *id);
    ASSERT_TRUE(m) << m.error();
    // The data is still base64 at this level; "aGk=" encodes "hi".
    EXPECT_EQ(std::get<agent::StdoutEvent>(m->event).data, "aGk=");
    // An error without an id cannot be matched to a request, so it ends the wait instead of being
    // skipped like the notice without one. Its message comes first, with the code in brackets.
    m = wait_for_reply(*client, *id);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(), "Request is not valid JSON: x (bad_request)");
}

}  // namespace
}  // namespace nrv::client
