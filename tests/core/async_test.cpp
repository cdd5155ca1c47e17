/*
 * Coroutines run as tasks on a multi-threaded Runtime while the plain test thread holds a lock,
 * sets a signal or aborts them, and then waits for them through block_on. The tasks capture the
 * test's locals by reference, so each test joins or drains its tasks before those locals go out of
 * scope. Where an order matters, the test thread polls waiting() until a task is parked before it
 * takes the next step.
 */
#include "core/async.hpp"

#include <chrono>

#include <gtest/gtest.h>

using namespace nrv::core;
using namespace std::chrono_literals;

namespace {
// Suspends the coroutine without holding its thread. The timer lives in the coroutine's frame, and
// when the wait is cancelled the co_await throws std::system_error, which the TaskSet test counts.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}
}  // namespace

TEST(AsyncMutex, GrantsInFifoOrderAndExcludes) {
    Runtime rt(4);
    AsyncMutex m;
    std::mutex order_mu;
    std::vector<int> order;
    std::atomic<int> inside{0}, max_inside{0};
    // Takes the lock before any task exists, so that all eight have to queue. The lambda is called
    // on the spot; its closure lives until the end of this statement, and block_on has finished
    // the coroutine by then.
    auto first = block_on(rt.executor(), [&]() -> asio::awaitable<AsyncMutex::Guard> {
        co_return co_await m.lock();
    }());
    std::vector<TaskHandle> tasks;
    for (int i = 0; i < 8; ++i) {
        tasks.push_back(TaskHandle::spawn(rt.executor(), [&, i]() -> asio::awaitable<void> {
            auto g = co_await m.lock();
            int now = ++inside;
            max_inside = std::max(max_inside.load(), now);
            {
                std::lock_guard lk(order_mu);
                order.push_back(i);
            }
            // Sleeps with the guard held, which frees the thread for other tasks; a second holder
            // would then raise max_inside to 2.
            co_await sleep_for(1ms);
            // Counts down while g is still held, since the guard is released only when the
            // coroutine's scope ends. The next holder therefore starts from zero.
            --inside;
        }));
        // Let each task park before the next, so the queue order is the spawn order.
        while (m.waiting() < static_cast<std::size_t>(i + 1)) std::this_thread::yield();
    }
    first.release();
    // After the joins no task is left to write to order, so it can be read below without order_mu.
    for (auto& t : tasks) block_on(rt.executor(), t.join());
    EXPECT_EQ(max_inside.load(), 1);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST(AsyncMutex, AbortedWaiterLeavesQueue) {
    Runtime rt(2);
    AsyncMutex m;
    auto held = m.try_lock();
    ASSERT_TRUE(held);
    std::atomic<bool> got{false};
    auto t = TaskHandle::spawn(rt.executor(), [&]() -> asio::awaitable<void> {
        auto g = co_await m.lock();
        got = true;
    });
    while (m.waiting() == 0) std::this_thread::yield();
    // The task is known to be parked in lock() by now, so the abort hits a waiter and not a task
    // that has yet to start.
    t.abort();
    block_on(rt.executor(), t.join());
    EXPECT_FALSE(got);
    held->release();
    // Had the aborted waiter kept its place, the release would have passed the lock to it and this
    // attempt would fail.
    EXPECT_TRUE(m.try_lock().has_value());
}

TEST(OneShot, ReleasesEarlierAndLaterWaiters) {
    Runtime rt(2);
    OneShot s;
    std::atomic<int> released{0};
    auto a = TaskHandle::spawn(rt.executor(), [&]() -> asio::awaitable<void> {
        co_await s.wait();
        ++released;
    });
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(released.load(), 0);
    s.set();
    // A second set must change nothing.
    s.set();
    block_on(rt.executor(), a.join());
    // This wait begins after the set and has to return at once, or the test would hang here.
    block_on(rt.executor(), s.wait());
    EXPECT_EQ(released.load(), 1);
}

TEST(TaskSet, RegisterPurgesFinishedAndDrainAbortsAll) {
    Runtime rt(2);
    TaskSet set;
    auto quick = TaskHandle::spawn(rt.executor(), []() -> asio::awaitable<void> { co_return; });
    set.register_task(quick);
    block_on(rt.executor(), quick.join());
    // Joining does not take a finished task out of the set: it still counts in size() but no
    // longer in unfinished().
    EXPECT_EQ(set.size(), 1u);
    EXPECT_EQ(set.unfinished(), 0u);
    std::atomic<int> aborted{0};
    for (int i = 0; i < 3; ++i) {
        set.register_task(TaskHandle::spawn(rt.executor(), [&]() -> asio::awaitable<void> {
            try {
                co_await sleep_for(10s);
            } catch (const std::system_error&) {
                ++aborted;
            }
        }));
    }
    // Three and not four, because registering the next task dropped the finished one.
    EXPECT_EQ(set.size(), 3u);
    EXPECT_EQ(set.unfinished(), 3u);
    block_on(rt.executor(), set.drain_and_abort());
    // The count is complete as soon as the drain returns, so the drain waits for the tasks to end
    // and does not merely ask them to.
    EXPECT_EQ(aborted.load(), 3);
    EXPECT_EQ(set.size(), 0u);
}

TEST(RunBlocking, ResumesOnCallerWithResult) {
    Runtime rt(2, 2);
    auto v = block_on(rt.executor(), [&]() -> asio::awaitable<int> {
        // Notes the thread the coroutine runs on; the work returns -1 instead of 42 if it is run
        // on that same thread.
        auto tid = std::this_thread::get_id();
        int r = co_await run_blocking(
            rt.blocking(), [tid] { return std::this_thread::get_id() == tid ? -1 : 42; });
        co_return r;
    }());
    EXPECT_EQ(v, 42);
    block_on(rt.executor(),
             [&]() -> asio::awaitable<void> { co_await run_blocking(rt.blocking(), [] {}); }());
}
