// The transport's flow-control bookkeeping and its queue of requests that share a reply slot,
// without a server: the queue towards a channel's reader stops taking bytes at its bounds and
// keeps the order of data and events, writes complete once their bytes are handed over, and
// requests go out one at a time, in order.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "transport/flow_control.hpp"
#include "transport/owner_call.hpp"

#include "core/async.hpp"

namespace nrv::transport {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> kinds(InboundQueue& q) {
    std::vector<std::string> out;
    while (!q.empty()) {
        auto m = q.pop();
        switch (m.kind) {
            case ChannelMsg::data:
                out.push_back((m.is_stderr ? "err:" : "out:") + std::to_string(m.bytes.size()));
                break;
            case ChannelMsg::eof:
                out.push_back("eof");
                break;
            case ChannelMsg::close:
                out.push_back("close");
                break;
            default:
                out.push_back("other");
                break;
        }
    }
    return out;
}

// What libssh holds back of each stream, read as InboundQueue::refill reads it.
struct HeldBytes {
    std::map<bool, std::size_t> left;  // stream (stderr when true) -> bytes held
    int reads = 0;
    InboundQueue::Read read() {
        return [this](char*, std::size_t size, bool is_stderr) {
            ++reads;
            std::size_t n = std::min(size, left[is_stderr]);
            left[is_stderr] -= n;
            return static_cast<int>(n);
        };
    }
    InboundQueue::Held held() {
        return [this] { return left[false] > 0 || left[true] > 0; };
    }
};

TEST(InboundQueue, TakesDataUpToItsByteBoundThenStalls) {
    InboundQueue q;
    std::string chunk(READ_CHUNK_BYTES, 'x');
    std::size_t chunks = CHANNEL_QUEUE_BYTES / READ_CHUNK_BYTES;
    for (std::size_t i = 0; i < chunks; ++i)
        ASSERT_EQ(q.offer(chunk.data(), chunk.size(), false), chunk.size()) << i;
    EXPECT_EQ(q.bytes(), CHANNEL_QUEUE_BYTES);
    EXPECT_FALSE(q.has_room());
    // Full: nothing is taken, so libssh keeps the bytes and the peer's window stops growing.
    EXPECT_EQ(q.offer("y", 1, false), 0u);
    EXPECT_TRUE(q.stalled());
    // Room again does not reopen the door: libssh holds bytes that must come first.
    q.pop();
    ASSERT_TRUE(q.has_room());
    EXPECT_EQ(q.offer("z", 1, false), 0u);
    EXPECT_EQ(q.bytes(), CHANNEL_QUEUE_BYTES - READ_CHUNK_BYTES);
}

TEST(InboundQueue, TakesMessagesUpToItsCountBound) {
    InboundQueue q;
    for (std::size_t i = 0; i < CHANNEL_QUEUE_MESSAGES; ++i)
        ASSERT_EQ(q.offer("a", 1, i % 2 == 1), 1u) << i;
    EXPECT_EQ(q.size(), CHANNEL_QUEUE_MESSAGES);
    EXPECT_FALSE(q.has_room());
    EXPECT_EQ(q.offer("b", 1, false), 0u);
    EXPECT_TRUE(q.stalled());
}

TEST(InboundQueue, EventsWaitBehindTheBytesLibsshHolds) {
    InboundQueue q;
    for (std::size_t i = 0; i < CHANNEL_QUEUE_MESSAGES; ++i) q.offer("a", 1, false);
    EXPECT_EQ(q.offer("b", 1, false), 0u);  // stalls: libssh keeps "b"
    q.push(ChannelMsg{ChannelMsg::eof});
    q.push(ChannelMsg{ChannelMsg::close});
    EXPECT_EQ(q.size(), CHANNEL_QUEUE_MESSAGES) << "an event overtook held data";
    EXPECT_TRUE(q.has_deferred());
    // The reader takes half; the rest of the stream is read back, then the events follow.
    for (std::size_t i = 0; i < CHANNEL_QUEUE_MESSAGES / 2; ++i) q.pop();
    HeldBytes lib;
    lib.left[false] = 1;
    lib.left[true] = 3;
    q.refill(lib.read(), lib.held());
    EXPECT_FALSE(q.stalled());
    EXPECT_FALSE(q.has_deferred());
    auto got = kinds(q);
    ASSERT_EQ(got.size(), CHANNEL_QUEUE_MESSAGES / 2 + 4);
    EXPECT_EQ(std::vector<std::string>(got.end() - 4, got.end()),
              (std::vector<std::string>{"out:1", "err:3", "eof", "close"}));
}

TEST(InboundQueue, RefillStaysStalledWhileLibsshHoldsMore) {
    InboundQueue q;
    std::string big(CHANNEL_QUEUE_BYTES, 'x');
    ASSERT_EQ(q.offer(big.data(), big.size(), false), big.size());
    EXPECT_EQ(q.offer("y", 1, false), 0u);
    q.push(ChannelMsg{ChannelMsg::close});
    HeldBytes lib;
    lib.left[false] = 3 * READ_CHUNK_BYTES;
    // No room: libssh is not read at all.
    q.refill(lib.read(), lib.held());
    EXPECT_EQ(lib.reads, 0);
    EXPECT_TRUE(q.stalled());
    // Room: everything libssh holds comes over, past the bound (each read from libssh tops the
    // peer's window up again, so what stayed there would grow by a window per read); then the
    // close follows.
    q.pop();
    q.refill(lib.read(), lib.held());
    EXPECT_FALSE(q.stalled());
    EXPECT_FALSE(q.has_deferred());
    EXPECT_EQ(q.bytes(), 3 * READ_CHUNK_BYTES);
    EXPECT_EQ(lib.left[false], 0u);
    EXPECT_EQ(kinds(q).back(), "close");
}

TEST(InboundQueue, OneRefillReadsAtMostItsLimit) {
    InboundQueue q;
    std::string big(CHANNEL_QUEUE_BYTES, 'x');
    ASSERT_EQ(q.offer(big.data(), big.size(), false), big.size());
    EXPECT_EQ(q.offer("y", 1, false), 0u);
    q.push(ChannelMsg{ChannelMsg::close});
    // A peer that keeps sending while libssh is read: one refill stops at its limit and the
    // queue stays stalled, the close behind the bytes.
    HeldBytes lib;
    lib.left[false] = 100 * REFILL_LIMIT_BYTES;
    q.pop();
    q.refill(lib.read(), lib.held());
    EXPECT_TRUE(q.stalled());
    EXPECT_TRUE(q.has_deferred());
    EXPECT_EQ(q.bytes(), REFILL_LIMIT_BYTES);
    // A read that brings nothing ends the stall even when libssh claims to hold more.
    while (!q.empty()) q.pop();
    lib.left[false] = 0;
    InboundQueue::Held claims_more = [] { return true; };
    q.refill(lib.read(), claims_more);
    EXPECT_FALSE(q.stalled());
    EXPECT_EQ(kinds(q), (std::vector<std::string>{"close"}));
}

TEST(InboundQueue, DrainHandsOnTheStandardStreamOnly) {
    InboundQueue q;
    q.offer("ab", 2, false);
    q.offer("ERR", 3, true);
    q.push(ChannelMsg{ChannelMsg::eof});
    q.offer("c", 1, false);
    std::string taken;
    q.drain_stdout([&taken](const std::string& b) { taken += b; });
    EXPECT_EQ(taken, "abc");
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(q.bytes(), 0u);
}

TEST(PumpRoom, Cases) {
    struct Case {
        std::size_t buffered, room;
    };
    for (auto c : {Case{0, PUMP_BUFFER_BYTES}, Case{1, PUMP_BUFFER_BYTES - 1},
                   Case{PUMP_BUFFER_BYTES - 1, 1}, Case{PUMP_BUFFER_BYTES, 0},
                   Case{PUMP_BUFFER_BYTES + 5, 0}}) {
        SCOPED_TRACE(c.buffered);
        EXPECT_EQ(pump_room(c.buffered), c.room);
    }
}

TEST(OutboundQueue, WritesCompleteOnceTheirLastByteIsHandedOver) {
    OutboundQueue q;
    std::vector<std::string> done;
    auto note = [&done](std::string name) {
        return [&done, name](std::expected<void, std::string> r) {
            done.push_back(r ? name : name + ":" + r.error());
        };
    };
    q.queue(std::string(10, 'a'), note("A"));
    q.append(std::string(10, 'p'));  // a protocol layer's bytes in between
    q.queue(std::string(5, 'b'), note("B"));
    q.queue("", note("C"));  // nothing of its own: done with the writes before it
    EXPECT_EQ(q.pending().size(), 25u);
    q.complete_handed();
    EXPECT_TRUE(done.empty());
    // The window lets 9 bytes go: A still has one byte left.
    q.handed_over(9);
    q.complete_handed();
    EXPECT_TRUE(done.empty());
    q.handed_over(1);
    q.complete_handed();
    EXPECT_EQ(done, (std::vector<std::string>{"A"}));
    q.handed_over(14);
    q.complete_handed();
    EXPECT_EQ(done, (std::vector<std::string>{"A"}));
    EXPECT_EQ(q.pending(), "b");
    q.handed_over(1);
    EXPECT_EQ(done.size(), 1u) << "completed before complete_handed()";
    q.complete_handed();
    EXPECT_EQ(done, (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(q.handed(), 25u);
}

TEST(OutboundQueue, FailureAnswersEveryWaitingWriteAndDropsTheBytes) {
    OutboundQueue q;
    std::vector<std::string> done;
    for (const char* n : {"A", "B"})
        q.queue("xyz", [&done, n](std::expected<void, std::string> r) {
            done.push_back(std::string(n) + ":" + (r ? "ok" : r.error()));
        });
    q.handed_over(3);
    q.complete_handed();
    q.fail("channel closed");
    EXPECT_EQ(done, (std::vector<std::string>{"A:ok", "B:channel closed"}));
    EXPECT_TRUE(q.empty());
    // Dropped bytes count as gone: a later write completes once its own bytes are handed over.
    q.queue("12", [&done](auto r) { done.push_back(r ? "C:ok" : "C:failed"); });
    q.handed_over(2);
    q.complete_handed();
    EXPECT_EQ(done.back(), "C:ok");
}

// A request that answers SSH_AGAIN `waits` times, then `rc`; counts its attempts.
struct FakeRequest {
    int waits = 0;
    int rc = SSH_OK;
    int attempts = 0;
    std::vector<std::string>* log = nullptr;
    std::string name;
    ReplyQueue::Request make() {
        return ReplyQueue::Request{
            [this] {
                ++attempts;
                return waits-- > 0 ? SSH_AGAIN : rc;
            },
            [this](int r) { log->push_back(name + "=" + std::to_string(r)); }};
    }
};

TEST(ReplyQueue, OneRequestAtATimeInOrder) {
    std::vector<std::string> log;
    FakeRequest a{2, SSH_OK, 0, &log, "a"}, b{0, SSH_ERROR, 0, &log, "b"},
        c{1, SSH_OK, 0, &log, "c"};
    ReplyQueue q;
    // Nothing ahead: sent at once; it waits for its reply in the queue.
    EXPECT_EQ(q.submit(a.make()), SSH_AGAIN);
    EXPECT_EQ(a.attempts, 1);
    // Behind it: queued, not sent.
    EXPECT_EQ(q.submit(b.make()), SSH_OK);
    q.push(c.make());
    EXPECT_EQ(b.attempts, 0);
    EXPECT_EQ(q.size(), 3u);
    // The head's reply is not there yet: nothing behind it goes out.
    q.step();
    EXPECT_EQ(a.attempts, 2);
    EXPECT_EQ(b.attempts, 0);
    q.step();
    EXPECT_EQ(log, (std::vector<std::string>{"a=0", "b=-1"}));
    EXPECT_EQ(c.attempts, 1);
    q.step();
    EXPECT_EQ(log, (std::vector<std::string>{"a=0", "b=-1", "c=0"}));
    EXPECT_TRUE(q.empty());
}

TEST(ReplyQueue, AnAnswerAtOnceIsTheCallersAndNotQueued) {
    std::vector<std::string> log;
    FakeRequest ok{0, SSH_OK, 0, &log, "ok"}, bad{0, SSH_ERROR, 0, &log, "bad"};
    ReplyQueue q;
    EXPECT_EQ(q.submit(ok.make()), SSH_OK);
    EXPECT_EQ(q.submit(bad.make()), SSH_ERROR);
    EXPECT_TRUE(q.empty());
    EXPECT_TRUE(log.empty());
}

TEST(ReplyQueue, StepsOnlyWhileAllowedAndFailsAllAtTheEnd) {
    std::vector<std::string> log;
    FakeRequest a{5, SSH_OK, 0, &log, "a"}, b{0, SSH_OK, 0, &log, "b"};
    ReplyQueue q;
    q.push(a.make());
    q.push(b.make());
    q.step([] { return false; });
    EXPECT_EQ(a.attempts, 0);
    q.step();
    EXPECT_EQ(a.attempts, 1);
    q.fail_all(SSH_ERROR);
    EXPECT_EQ(log, (std::vector<std::string>{"a=-1", "b=-1"}));
    EXPECT_EQ(b.attempts, 0);
    EXPECT_TRUE(q.empty());
}

// An owner thread for owner_call: runs what is posted, in order.
class FakeOwner {
public:
    FakeOwner() : thread_([this] { ctx_.run(); }) {}
    ~FakeOwner() {
        guard_.reset();
        thread_.join();
    }
    void post(std::function<void()> f) { asio::post(ctx_, std::move(f)); }

private:
    asio::io_context ctx_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(ctx_);
    std::thread thread_;
};

TEST(OwnerCall, TheFirstAnswerCountsAndATimeoutAnswersForASlowOwner) {
    core::Runtime rt(1);
    FakeOwner owner;
    auto twice = [](std::function<void(int)> done) {
        done(1);
        done(2);
    };
    EXPECT_EQ(core::block_on(rt.executor(), owner_call<int>(owner, twice)), 1);
    // The owner keeps `done` and answers long after the caller gave up.
    std::function<void(int)> kept;
    auto never_yet = [&kept](std::function<void(int)> done) { kept = std::move(done); };
    EXPECT_EQ(core::block_on(rt.executor(),
                             owner_call<int>(owner, never_yet, 20ms, std::optional<int>(-1))),
              -1);
    std::promise<void> answered;
    owner.post([&] {
        kept(7);  // dropped: the caller has its answer
        answered.set_value();
    });
    answered.get_future().wait();
}

}  // namespace
}  // namespace nrv::transport
