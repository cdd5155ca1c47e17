/*
 * Checks the text helpers on UTF-8 given as raw bytes: repair of invalid input, trimming and blank
 * tests by the Unicode White_Space property, length in UTF-16 units, and lowercase beyond ASCII.
 * The functions are called independently of each other, except that repair and validation must
 * agree on the same inputs.
 */
#include "core/unicode.hpp"

#include <gtest/gtest.h>

using namespace nrv::core;

TEST(Utf8, LossyReplacesEachMaximalSubpartOnce) {
    struct Case {
        std::string in, out;
    };
    // The UTF-8 form of U+FFFD, the replacement character.
    const std::string R = "\xEF\xBF\xBD";
    // A start that could still have become a valid character is replaced as a whole: `E1 80` gives
    // one mark. After `E0` the next byte must be at least `A0`, so in `E0 80` both bytes stand
    // alone and give two. Literals are split where the next letter would otherwise be read as part
    // of the hex escape.
    const Case cases[] = {
        {"abc", "abc"},
        {"a\x80"
         "b",
         "a" + R + "b"},
        {"\xE1\x80"
         "A",
         R + "A"},  // truncated 3-byte sequence: one replacement
        {"\xE0\x80"
         "A",
         R + R + "A"},                        // E0 80 is never valid: two
        {"\xF0\x9F\x98", R},                  // cut inside a 4-byte character at the end
        {"\xED\xA0\x80", R + R + R},          // surrogate code point
        {"\xC0\xAF", R + R},                  // overlong
        {"\xF4\x90\x80\x80", R + R + R + R},  // beyond U+10FFFF
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_lossy(c.in), c.out);
        // Repair changes a text exactly when it was invalid, so validity can be read off the
        // comparison.
        EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
    }
}

TEST(Unicode, TrimAndWhiteSpace) {
    // Trims U+3000 in front and U+0085 and U+2028 behind, besides plain spaces and the tab.
    EXPECT_EQ(trim_unicode_white_space("\xE3\x80\x80 \t host \xC2\x85\xE2\x80\xA8"), "host");
    EXPECT_EQ(trim_unicode_white_space(" \n "), "");
    EXPECT_EQ(trim_unicode_white_space("a b"), "a b");
    EXPECT_TRUE(is_blank("\xE2\x80\x8A\xE2\x80\x80"));
    // U+200B ZERO WIDTH SPACE is not White_Space.
    EXPECT_FALSE(is_blank("\xE2\x80\x8B"));
    EXPECT_FALSE(contains_unicode_white_space("abc"));
}

// Characters above U+FFFF take a surrogate pair in UTF-16: U+1F600 is four bytes here and counts
// 2, while the two bytes of U+00E9 count 1.
TEST(Unicode, Utf16LengthCountsAstralAsTwo) {
    EXPECT_EQ(utf16_length("abc"), 3u);
    EXPECT_EQ(utf16_length("\xC3\xA9"), 1u);
    EXPECT_EQ(utf16_length("\xF0\x9F\x98\x80"), 2u);
}

TEST(Unicode, LowercaseIsFullUnicode) {
    EXPECT_EQ(unicode_lowercase("ROOT"), "root");
    EXPECT_EQ(unicode_lowercase("\xC3\x89MILE"), "\xC3\xA9mile");
    // Greek capitals are mapped as well. The sigma changes its lead byte from `CE` to `CF`, so
    // adjusting only the last byte would not do.
    EXPECT_EQ(unicode_lowercase("\xCE\xA3\xCE\x91"), "\xCF\x83\xCE\xB1");
}
