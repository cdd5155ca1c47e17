/*
 * Checks how a text and the invocation it belongs to are paired by a number, whichever comes
 * first. A text comes in through arrived or is reported lost through refused; its invocation tries
 * claim and, finding nothing, registers with wait. Each test starts from an object of its own, but
 * the steps inside one build on each other, so reordering them changes what they prove.
 */
#include <gtest/gtest.h>

#include "shell/long_arguments.hpp"

namespace nrv::shell {
namespace {

using Waiting = LongArguments::Waiting;

TEST(LongArguments, AnInvocationFindsItsTextWhicheverCameFirst) {
    LongArguments b;
    EXPECT_FALSE(b.arrived(1, "text one"));
    EXPECT_EQ(b.claim(1), "text one");
    EXPECT_FALSE(b.claim(1)) << "a text is claimed once";

    EXPECT_FALSE(b.claim(2));
    EXPECT_TRUE(b.wait(2, Waiting{"cmd_two", 7}));
    auto ready = b.arrived(2, "text two");
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->first.command, "cmd_two");
    EXPECT_EQ(ready->first.reply_id, 7u);
    EXPECT_EQ(ready->second, "text two");
    EXPECT_FALSE(b.claim(2)) << "the text went with its invocation";
}

TEST(LongArguments, WhatNoInvocationClaimsIsBounded) {
    LongArguments b;
    // One text more than is kept: number 1 falls out, while 2 up to MAX_KEPT + 1 can still be
    // claimed.
    for (std::uint64_t id = 1; id <= LongArguments::MAX_KEPT + 1; ++id)
        b.arrived(id, "t" + std::to_string(id));
    EXPECT_FALSE(b.claim(1)) << "the oldest unclaimed text made room";
    EXPECT_FALSE(b.wait(1, Waiting{"cmd", 50})) << "its invocation is refused, not left waiting";
    EXPECT_EQ(b.claim(LongArguments::MAX_KEPT + 1),
              "t" + std::to_string(LongArguments::MAX_KEPT + 1));
    EXPECT_EQ(b.claim(2), "t2");

    b.arrived(100, "first");
    b.arrived(100, "second");
    EXPECT_EQ(b.claim(100), "first") << "a second text under one number counts for nothing";

    // Numbers 1001 to 1000 + MAX_KEPT take up the waiting places, so the next number is turned
    // away although it was not used before.
    for (std::uint64_t id = 1; id <= LongArguments::MAX_KEPT; ++id)
        EXPECT_TRUE(b.wait(1000 + id, Waiting{"cmd", id}));
    EXPECT_FALSE(b.wait(2000, Waiting{"cmd", 99})) << "too many invocations wait already";
    EXPECT_FALSE(b.wait(1001, Waiting{"cmd", 98})) << "one number is waited for once";
}

TEST(LongArguments, ATextThatCouldNotBeTakenRefusesItsInvocationWhicheverCameFirst) {
    LongArguments b;
    ASSERT_TRUE(b.wait(1, Waiting{"cmd_one", 3}));
    auto waiting = b.refused(1);
    ASSERT_TRUE(waiting);
    EXPECT_EQ(waiting->reply_id, 3u);
    EXPECT_FALSE(b.arrived(1, "late text")) << "nobody waits for it any more";

    // No invocation waits for 2 yet, so nothing is handed back, but the refusal is remembered for
    // the wait that follows.
    EXPECT_FALSE(b.refused(2));
    EXPECT_FALSE(b.wait(2, Waiting{"cmd_two", 4})) << "refused when it comes, not left waiting";

    b.arrived(5, "first");
    EXPECT_FALSE(b.refused(5));
    EXPECT_EQ(b.claim(5), "first") << "a second text under one number counts for nothing";
}

TEST(LongArguments, ANewDocumentDropsEverythingAndHandsBackTheWaiting) {
    LongArguments b;
    b.arrived(1, "old text");
    ASSERT_TRUE(b.wait(2, Waiting{"cmd", 5}));
    auto waiting = b.clear();
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting[0].reply_id, 5u);
    EXPECT_FALSE(b.claim(1));
    EXPECT_FALSE(b.arrived(2, "late text")) << "nobody waits for it any more";
}

}  // namespace
}  // namespace nrv::shell
