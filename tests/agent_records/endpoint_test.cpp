/*
 * Checks the file that tells a client where the agent listens, and the rule about which addresses
 * may receive its token. The file is written and read back, then read with faulty or partial
 * content. An address goes through two steps: parse_socket_address accepts its form, and
 * require_loopback_address then decides whether it stays on this machine.
 */
#include "agent_records/endpoint.hpp"

#include <gtest/gtest.h>

namespace nrv::agent {
namespace {

TEST(Endpoint, WrittenFileReadsBack) {
    EndpointFile e{"tcp", "127.0.0.1:40123", 1, 4242, "token"};
    std::string text = endpoint_file_json(e);
    // The text is indented by two spaces and has no newline at its end.
    EXPECT_EQ(
        text,
        "{\n  \"transport\": \"tcp\",\n  \"address\": \"127.0.0.1:40123\",\n  \"protocol\": 1,\n"
        "  \"pid\": 4242,\n  \"tokenFile\": \"token\"\n}");
    auto back = parse_endpoint_file(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, e);
}

TEST(Endpoint, ReadingRules) {
    // The transport, address and protocol are required, and unknown keys are ignored. A pid may be
    // absent but not null. Protocol 2 reads without error, so parsing does not judge the version;
    // it only requires an unsigned 32-bit number, which 4294967296 exceeds by one.
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {R"({"transport":"tcp","address":"a","protocol":1})", ""},
        {R"({"transport":"tcp","address":"a","protocol":2,"sixth":{"x":[null]}})", ""},
        {R"({"transport":"tcp","address":"a","protocol":1,"pid":null})", "invalid type: null"},
        {R"({"transport":"tcp","address":"a","address":"b","protocol":1})",
         "duplicate field `address`"},
        {R"({"address":"a"})", "missing field `transport`"},
        {R"({"transport":"tcp","address":"a"})", "missing field `protocol`"},
        {R"({"transport":"tcp","address":"a","protocol":4294967296})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"transport":"tcp","address":"a","protocol":-1})", "invalid value: integer `-1`"},
        {R"({"transport":"tcp","address":"a","protocol":"1"})", "invalid type: string \"1\""},
        {R"("tcp")", "invalid type: string \"tcp\", expected struct EndpointFile"},
        {R"({"transport":"tcp","address":"a","protocol":1} {})", "trailing characters"},
    };
    for (const auto& c : cases) {
        auto r = parse_endpoint_file(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.text << " -> " << r.error();
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_TRUE(r.error().starts_with(c.error)) << c.text << " -> " << r.error();
        }
    }
    auto defaults = parse_endpoint_file(R"({"transport":"tcp","address":"a","protocol":1})");
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->pid, 0u);
    EXPECT_EQ(defaults->token_file, "");

    // The address can be read on its own: a pid of the wrong type and missing fields do not
    // matter, but a repeated or absent address gives no result.
    EXPECT_EQ(parse_endpoint_address(R"({"pid":"x","address":"127.0.0.1:1"})").value_or(""),
              "127.0.0.1:1");
    EXPECT_FALSE(parse_endpoint_address(R"({"address":"a","address":"b"})"));
    EXPECT_FALSE(parse_endpoint_address(R"({"transport":"tcp"})"));
}

TEST(Endpoint, LoopbackRule) {
    for (std::string_view ok : {"127.0.0.1:5", "127.1.2.3:80", "[::1]:22"}) {
        auto a = parse_socket_address(ok);
        ASSERT_TRUE(a) << ok;
        EXPECT_TRUE(require_loopback_address(*a)) << ok;
    }
    // These parse well and fail only at the loopback rule. An IPv4 loopback address mapped into
    // IPv6 is refused as well, and the message shows it in its mapped form.
    struct Case {
        std::string address;
        std::string shown;
    } refused[] = {{"0.0.0.0:1", "0.0.0.0:1"},
                   {"10.0.0.5:22", "10.0.0.5:22"},
                   {"[::ffff:127.0.0.1]:9", "[::ffff:127.0.0.1]:9"},
                   {"[::2]:9", "[::2]:9"}};
    for (const auto& c : refused) {
        auto a = parse_socket_address(c.address);
        ASSERT_TRUE(a) << c.address;
        auto r = require_loopback_address(*a);
        ASSERT_FALSE(r) << c.address;
        EXPECT_EQ(r.error(), "Agent endpoint address " + c.shown +
                                 " is not loopback; refusing to send the agent token off this "
                                 "machine");
    }
    // The port is required, has digits only and ends at 65535. IPv6 needs brackets, and host names
    // are not looked up.
    for (std::string_view bad : {"127.0.0.1", "::1:22", "localhost:22", "127.0.0.1:65536",
                                 "127.0.0.1:+1", "[::1]22", "127.0.0.1: 1", ""})
        EXPECT_FALSE(parse_socket_address(bad)) << bad;
}

}  // namespace
}  // namespace nrv::agent
