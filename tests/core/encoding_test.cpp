/*
 * Checks the base64, SHA-256 and random helpers against fixed results and against each other, with
 * no state shared between the tests.
 */
#include "core/encoding.hpp"

#include <gtest/gtest.h>

using namespace nrv::core;

TEST(Base64, RoundTripAndStrictness) {
    EXPECT_EQ(base64_encode(""), "");
    EXPECT_EQ(base64_encode("f"), "Zg==");
    EXPECT_EQ(base64_encode("fo"), "Zm8=");
    EXPECT_EQ(base64_encode("foo"), "Zm9v");
    // Without padding the encoder gives "Zm8" and "Zg", forms that the decoder refuses.
    EXPECT_EQ(base64_encode("fo", false), "Zm8");
    EXPECT_EQ(base64_encode("f", false), "Zg");
    // Lengths 0 to 6 meet each remainder of a division by three at least twice, so every form of
    // padding is decoded.
    for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"})
        EXPECT_EQ(base64_decode(base64_encode(s)).value(), s);
    // Refused: bad length, missing padding, white space, foreign characters, padding in the
    // middle, and non-zero unused bits (a second spelling of the same bytes).
    for (std::string bad : {"Zg", "Zg=", "Zm9", "Zm9v\n", "Zm 9v", "Zm9-", "Zg==Zm9v",
                            "Zh==", "Zm9=", "====", "Z==="})
        EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
}

TEST(Sha256, KnownVectors) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Feeding "a" and then "bc" must give the digest of "abc": where the input is cut has no
    // effect.
    Sha256 h;
    h.update("a");
    h.update("bc");
    auto d = h.finish();
    EXPECT_EQ(hex_lower(std::string_view(reinterpret_cast<const char*>(d.data()), 32)),
              sha256_hex("abc"));
}

TEST(Random, HexHasRequestedLength) {
    // The argument counts bytes, and each byte gives two digits, hence 64.
    auto a = random_hex(32).value();
    auto b = random_hex(32).value();
    EXPECT_EQ(a.size(), 64u);
    EXPECT_NE(a, b);
}
