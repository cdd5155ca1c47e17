/*
 * Runs the same three steps through the `NRV_TAKE` family of macros, once in a plain function and
 * once in a coroutine, and expects the same outcome from both. A step notes its number in a shared
 * list before it succeeds or fails, so the list shows how far the run came. The first error leaves
 * the reading function at once and becomes its result; otherwise the values of steps 1 and 3 are
 * moved into a record.
 */
#include "core/take.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/async.hpp"

namespace {

using Step = std::expected<std::unique_ptr<std::string>, std::string>;

// Step `n` notes that it ran, and fails when it is the one named to fail. Its value can only
// be moved, so a form that copied it would not compile.
Step step(int n, int failing, std::vector<int>& ran) {
    // Noted before the failure is decided, so a failing step is in the list too.
    ran.push_back(n);
    if (n == failing) return std::unexpected("step " + std::to_string(n) + " failed");
    return std::make_unique<std::string>("value " + std::to_string(n));
}

// The same step without a value, for the macro that only passes on an error.
std::expected<void, std::string> check(int n, int failing, std::vector<int>& ran) {
    if (auto s = step(n, failing, ran); !s) return std::unexpected(s.error());
    return {};
}

// Step 2 yields no value, so there is no second member. The pointers make the record movable only,
// like the values of the steps.
struct Record {
    std::unique_ptr<std::string> first;
    std::unique_ptr<std::string> third;
};

std::string describe(const std::expected<Record, std::string>& r) {
    if (!r) return r.error();
    return *r->first + ", " + *r->third;
}

// Uses the three forms in turn: `NRV_TAKE_INTO` fills something that already exists, `NRV_TRY`
// only checks, and `NRV_TAKE` declares `third` itself.
std::expected<Record, std::string> read(int failing, std::vector<int>& ran) {
    Record r;
    NRV_TAKE_INTO(r.first, step(1, failing, ran));
    NRV_TRY(check(2, failing, ran));
    NRV_TAKE(third, step(3, failing, ran));
    r.third = std::move(third);
    return r;
}

// `ran` is a reference kept across suspension, so the caller's list must outlive the coroutine.
// The test ensures that by blocking until it is done.
asio::awaitable<Step> step_later(int n, int failing, std::vector<int>& ran) {
    co_return step(n, failing, ran);
}

asio::awaitable<std::expected<void, std::string>> check_later(int n, int failing,
                                                              std::vector<int>& ran) {
    co_return check(n, failing, ran);
}

// Mirrors `read` step by step. The `NRV_CO_` forms are needed because a coroutine must leave with
// `co_return`.
asio::awaitable<std::expected<Record, std::string>> read_later(int failing, std::vector<int>& ran) {
    Record r;
    NRV_CO_TAKE_INTO(r.first, co_await step_later(1, failing, ran));
    NRV_CO_TRY(co_await check_later(2, failing, ran));
    NRV_CO_TAKE(third, co_await step_later(3, failing, ran));
    r.third = std::move(third);
    co_return r;
}

}  // namespace

TEST(Take, AFailedStepEndsTheRunWithItsErrorAndTheRestAreNotTried) {
    struct Case {
        int failing;
        std::string outcome;
        std::vector<int> ran;
    };
    // Steps count from 1, so 0 makes none of them fail. With 2, step 1 has stored its value, step
    // 2 notes itself and fails, and step 3 is not started, which leaves `{1, 2}`.
    const std::vector<Case> cases = {
        {0, "value 1, value 3", {1, 2, 3}},
        {1, "step 1 failed", {1}},
        {2, "step 2 failed", {1, 2}},
        {3, "step 3 failed", {1, 2, 3}},
    };
    nrv::core::Runtime rt(1);
    for (const auto& c : cases) {
        std::vector<int> ran;
        EXPECT_EQ(describe(read(c.failing, ran)), c.outcome) << c.failing;
        EXPECT_EQ(ran, c.ran) << c.failing;
        // A list of its own, so the notes of the plain run do not mix with those of the coroutine.
        std::vector<int> ran_later;
        auto later = nrv::core::block_on(rt.executor(), read_later(c.failing, ran_later));
        EXPECT_EQ(describe(later), c.outcome) << "coroutine, " << c.failing;
        EXPECT_EQ(ran_later, c.ran) << "coroutine, " << c.failing;
    }
}
