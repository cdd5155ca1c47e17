/*
 * These tests follow error texts and codes in both directions. A coded text is split at its first
 * colon and space, a plain text is given a code by the phrases found in it, and an error object is
 * written as JSON. prefix_error_code puts together what split_coded_message takes apart.
 */
#include "core/error.hpp"

#include <gtest/gtest.h>

using namespace nrv::core;

// The code must be non-empty and free of white space, including the no-break and ideographic
// spaces of Unicode, and the message must not be empty. The code need not be a known one, so
// "anything" passes.
TEST(SplitCodedMessage, Table) {
    struct Case {
        std::string text;
        bool splits;
        std::string code, message;
    };
    // In "ENOENT: a: b: c" only the first separator counts, and the rest stays in the message. The
    // literal with the no-break space is written in two parts because the b of "break" is a hex
    // digit and would be taken into the \xA0 escape.
    const Case cases[] = {
        {"ENOENT: Remote source no longer exists", true, "ENOENT",
         "Remote source no longer exists"},
        {"ENOENT: a: b: c", true, "ENOENT", "a: b: c"},
        {"ENOENT: ", false, "", ""},
        {": message", false, "", ""},
        {"two words: message", false, "", ""},
        {"no\xC2\xA0"
         "break: message",
         false, "", ""},
        {"tab\tcode: m", false, "", ""},
        {"ideographic\xE3\x80\x80space: m", false, "", ""},
        {"colon:nospace", false, "", ""},
        {"anything: goes", true, "anything", "goes"},
        {"", false, "", ""},
    };
    for (const auto& c : cases) {
        auto r = split_coded_message(c.text);
        ASSERT_EQ(r.has_value(), c.splits) << c.text;
        // For a text that does not split there is nothing more to compare, and the row's code and
        // message stay unused.
        if (r) {
            EXPECT_EQ(r->first, c.code);
            EXPECT_EQ(r->second, c.message);
        }
    }
}

TEST(ClassifyErrorMessage, FirstMatchingPhraseWins) {
    struct Case {
        std::string text, code;
    };
    // The order of the phrases decides when several match: a text with both "host key changed" and
    // "timed out after" gets host_key. Matching heeds case, so "HOST KEY mismatch" falls through
    // to internal, as does every text without a known phrase. "timed out" alone is not enough for
    // ETIMEDOUT.
    const Case cases[] = {
        {"Private key passphrase is required", "validation"},
        {"Authentication type must be password, key, or agent", "authentication"},
        {"host key changed; also timed out after 5 ms", "host_key"},
        {"Host key mismatch", "host_key"},
        {"HOST KEY mismatch", "internal"},
        {"operation timed out", "internal"},
        {"command timed out after 100 ms", "ETIMEDOUT"},
        {"Setting is not allowed: foo", "internal"},
        {"Connection not found: conn-1", "internal"},
        {"cancelled: Transfer cancelled", "internal"},
        {"Jump host 2: duplicate of the previous hop", "validation"},
        {"Jump host 1: hop must not point at the connection target", "validation"},
        {"Command must not be empty", "validation"},
        {"x must not exceed 5", "validation"},
        {"port must be between 1 and 65535", "validation"},
        {"Host and username must not contain control characters", "validation"},
    };
    for (const auto& c : cases) {
        auto e = classify_error_message(c.text);
        EXPECT_EQ(e.code, c.code) << c.text;
        // The text is kept whole, even where it begins with something like a code, as in
        // "cancelled: Transfer cancelled".
        EXPECT_EQ(e.message, c.text);
        EXPECT_FALSE(e.details);
    }
}

TEST(ApiErrorJson, KeysAscendingAndDetailsOnlyWhenPresent) {
    EXPECT_EQ(api_error_to_json(make_api_error("validation", "Command must not be empty")).dump(),
              R"({"code":"validation","message":"Command must not be empty"})");
    // The details go in with size first and come out with maxBytes first, because the keys are
    // sorted at this level too.
    auto e = make_api_error_with_details("ETOOLARGE", "too big", {{"size", 5}, {"maxBytes", 4}});
    EXPECT_EQ(api_error_to_json(e).dump(),
              R"({"code":"ETOOLARGE","details":{"maxBytes":4,"size":5},"message":"too big"})");
    EXPECT_EQ(make_internal_error("x").code, "internal");
    EXPECT_EQ(prefix_error_code("ENOENT", "gone"), "ENOENT: gone");
}
