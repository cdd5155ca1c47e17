// Reading event lines: which lines become which event, and which are refused with what.
#include <gtest/gtest.h>

#include "client/records.hpp"

namespace nrv::client {
namespace {

// One row of the table of refused lines. The error is compared only up to the length of
// error_starts, so a row need not say at which column reading stopped.
struct Refused {
    std::string line;
    std::string error_starts;  // the JSON reader's text, before its position
};

// Each row breaks one rule, or two when the point is which fault is reported first. A repeated
// member is refused, never resolved to its first or last value.
TEST(Envelope, RefusedLinesNameTheirFault) {
    // The members of a task record without hostId and without the closing braces, so that a row
    // can append its own ending. With "host_id" appended, hostId still counts as missing, because
    // the unknown key is skipped. With a second startedAt appended, the repetition is reported
    // although its null would be a fault of its own: the key is checked before the value is read.
    const std::string task_base =
        R"("id":"task-1","host":"web","command":"ls","status":"running","startedAt":1,)"
        R"("stdoutPath":"o","stderrPath":"e","logPath":"l")";
    // The numbers sit at the edges of their types: 2147483648 is one more than an i32 holds, -1 is
    // below the range of a u32, and 1.0 is refused for being written as a floating point number
    // even though its value is whole.
    const std::vector<Refused> cases = {
        {R"({"id":"nrv-1","event":"exit","code":0,"signal":null,"cancelled":true})",
         "missing field `timedOut`"},
        {R"({"event":"exit","code":2147483648,"timedOut":false})",
         "invalid value: integer `2147483648`, expected i32"},
        {R"({"event":"exit","code":1.0,"timedOut":false})",
         "invalid type: floating point `1.0`, expected i32"},
        {R"({"event":"Stdout","data":""})",
         "unknown variant `Stdout`, expected one of `hello`, `stdout`, `stderr`, `result`, "
         "`task`, `exit`, `error`, `notice`, `closed`"},
        {R"({"id":"x","data":"aGk="})", "missing field `event`"},
        {R"({"event":"notice","event":"notice","message":"m"})", "duplicate field `event`"},
        {R"({"id":"a","event":"notice","id":"b","message":"m"})", "duplicate field `id`"},
        {R"({"id":null,"event":"notice","message":"m"})", "invalid type: null, expected a string"},
        // The id is read first, so its fault wins over the event's.
        {R"({"event":"nope","id":5})", "invalid type: integer `5`, expected a string"},
        {R"({"event":"result"})", "missing field `data`"},
        {R"({"event":"error","code":"x"})", "missing field `message`"},
        {R"({"event":"error"})", "missing field `code`"},
        {R"({"event":"stdout","data":5})", "invalid type: integer `5`, expected a string"},
        {R"({"event":"stdout","data":"a","data":"b"})", "duplicate field `data`"},
        // A bad value is reported before a missing member.
        {R"({"event":"hello","protocol":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"event":"task","task":{)" + task_base + R"(,"host_id":"h"}})",
         "missing field `hostId`"},
        {R"({"event":"task","task":{)" + task_base + R"(,"hostId":"h","startedAt":null}})",
         "duplicate field `startedAt`"},
        {R"({"event":"task","task":"record"})",
         "invalid type: string \"record\", expected struct TaskRecord"},
        {R"([1,2])", "invalid type: sequence, expected struct Envelope"},
        {R"("text")", "invalid type: string \"text\", expected struct Envelope"},
        {"", "EOF while parsing a value"},
        {R"({"event":"closed","reason":"ttl"} x)", "trailing characters"},
        {R"({"event":"notice","message":"m")", "EOF while parsing an object"},
    };
    for (const auto& c : cases) {
        auto r = deserialize_envelope(c.line);
        // Has to stop the test on a line that is accepted, since error() may be read only when
        // there is no value.
        ASSERT_FALSE(r) << c.line;
        // substr cuts at the end of a shorter text instead of throwing, so an error shorter than
        // expected simply compares unequal.
        EXPECT_EQ(r.error().substr(0, c.error_starts.size()), c.error_starts) << c.line;
        EXPECT_NE(r.error().find(" at line 1 column "), std::string::npos) << r.error();
    }
}

TEST(Envelope, NullStartedAtIsATypeError) {
    auto r = deserialize_envelope(
        R"({"event":"task","task":{"id":"t","hostId":"h","host":"web","command":"ls",)"
        R"("status":"running","startedAt":null,"stdoutPath":"o","stderrPath":"e","logPath":"l"}})");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("invalid type: null, expected u64")) << r.error();
}

// Every block reads its own line and stops the test if the line is refused, before the result is
// dereferenced. std::get throws when the variant holds another event, so it also checks which kind
// was read.
TEST(Envelope, AcceptedLinesGiveTheirEvent) {
    {
        // timedOut is the one member an exit event cannot do without. A missing id becomes the
        // empty string, code and signal stay empty, and cancelled falls back to false.
        auto r = deserialize_envelope(R"({"event":"exit","timedOut":false})");
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->id, "");
        auto& e = std::get<event::Exit>(r->event);
        EXPECT_FALSE(e.code);
        EXPECT_FALSE(e.signal);
        EXPECT_FALSE(e.timed_out);
        EXPECT_FALSE(e.cancelled);
    }
    {
        auto r = deserialize_envelope(
            R"({"id":"nrv-2","event":"exit","code":-1,"signal":"KILL","timedOut":true,"cancelled":true})");
        ASSERT_TRUE(r) << r.error();
        auto& e = std::get<event::Exit>(r->event);
        // Comparing an optional with a value is false when the optional is empty, so this also
        // proves that the code was read.
        EXPECT_EQ(e.code, -1);
        EXPECT_EQ(e.signal, "KILL");
        EXPECT_TRUE(e.timed_out);
        EXPECT_TRUE(e.cancelled);
    }
    {
        // For code, null means the same as leaving the member out; for id, null is refused.
        auto r = deserialize_envelope(R"({"event":"exit","code":null,"timedOut":false})");
        ASSERT_TRUE(r) << r.error();
        EXPECT_FALSE(std::get<event::Exit>(r->event).code);
    }
    {
        // Keys of other kinds, and of a task record, are skipped.
        auto r = deserialize_envelope(
            R"({"seq":3,"event":"stdout","hostId":{"deep":[1]},"data":"aGk=","id":"nrv-1"})");
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->id, "nrv-1");
        // The data is still base64 text here: "aGk=" stands for "hi", and decoding it is left to
        // the reader of the event.
        EXPECT_EQ(std::get<event::Stdout>(r->event).data, "aGk=");
    }
    // A missing id and an empty one give the same result, so code that handles the envelope cannot
    // tell them apart.
    for (const char* line : {R"({"event":"notice","message":"wait"})",
                             R"({"id":"","event":"notice","message":"wait"})"}) {
        auto r = deserialize_envelope(line);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->id, "");
        EXPECT_EQ(std::get<event::Notice>(r->event).message, "wait");
    }
    {
        // The member data must be present, but null is a valid value for it; only a result without
        // data is refused.
        auto r = deserialize_envelope(R"({"id":"nrv-1","event":"result","data":null})");
        ASSERT_TRUE(r) << r.error();
        EXPECT_TRUE(std::get<event::Result>(r->event).data.is_null());
    }
    {
        auto r = deserialize_envelope(
            R"({"id":"nrv-1","event":"result","data":{"z":1,"a":{"y":2,"b":3}}})");
        ASSERT_TRUE(r) << r.error();
        // A json object keeps its keys sorted, so the order in the line is lost at every level: z,
        // a comes out as a, z and the inner y, b as b, y.
        EXPECT_EQ(std::get<event::Result>(r->event).data.dump(), R"({"a":{"b":3,"y":2},"z":1})");
    }
    {
        auto r = deserialize_envelope(
            R"({"event":"task","task":{"id":"t","hostId":"h","host":"web","command":"ls",)"
            R"("status":"weird","startedAt":5,"finishedAt":null,"stdoutPath":"o",)"
            R"("stderrPath":"e","logPath":"l","host_id":"skipped","timeoutSec":30}})");
        ASSERT_TRUE(r) << r.error();
        // The status is kept as text, so an unknown word passes. The skipped "host_id" does not
        // disturb hostId, and finishedAt as null and exitCode left out both read as empty.
        const auto& t = std::get<event::Task>(r->event).task;
        EXPECT_EQ(t.status, "weird");
        EXPECT_EQ(t.host_id, "h");
        EXPECT_FALSE(t.finished_at);
        EXPECT_FALSE(t.exit_code);
        EXPECT_EQ(t.timeout_sec, 30u);
        EXPECT_EQ(t.started_at, 5u);
    }
    {
        // Spaces after the closing brace are allowed, whereas the same line followed by " x" is
        // refused.
        auto r = deserialize_envelope(R"({"event":"closed","reason":"ttl"}   )");
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(std::get<event::Closed>(r->event).reason, "ttl");
    }
}

TEST(Envelope, DepthIsBoundedAt127Levels) {
    // Builds a line of exactly the given depth: nested(127) is the envelope's object around 126
    // arrays, and nested(128) has one array more.
    auto nested = [](int levels) {
        // The envelope itself is the first level.
        std::string inner;
        for (int i = 0; i < levels - 1; ++i) inner += "[";
        for (int i = 0; i < levels - 1; ++i) inner += "]";
        return R"({"event":"result","data":)" + inner + "}";
    };
    EXPECT_TRUE(deserialize_envelope(nested(127)));
    // One level past the bound has to come back as an error like any other, not as a crash from
    // deep recursion.
    auto deep = deserialize_envelope(nested(128));
    ASSERT_FALSE(deep);
    EXPECT_TRUE(deep.error().starts_with("recursion limit exceeded")) << deep.error();
}

TEST(Envelope, DebugTextQuotesAndEscapesTexts) {
    BridgeEvent e = event::Error{"bad_request", "line\x1b[2J\"q\""};
    EXPECT_EQ(event_debug_text(e),
              R"(Error { code: "bad_request", message: "line\u001b[2J\"q\"" })");
    // An empty optional prints as none without quotes, which keeps it apart from a signal whose
    // text is "none".
    BridgeEvent x = event::Exit{3, std::nullopt, false, true};
    EXPECT_EQ(event_debug_text(x), "Exit { code: 3, signal: none, timedOut: false, cancelled: true }");
    // The value's JSON kind is printed before the value, whose keys again come out sorted.
    BridgeEvent r = event::Result{nlohmann::json::parse(R"({"b":1,"a":[true]})")};
    EXPECT_EQ(event_debug_text(r), R"(Result { data: object {"a":[true],"b":1} })");
}

}  // namespace
}  // namespace nrv::client
