#include "core/wire.hpp"

#include <gtest/gtest.h>

namespace nrv::core {
namespace {

TEST(Wire, WrittenFieldsReadBackInOrder) {
    std::string out;
    wire_put_u32(out, 0x80000001u);
    wire_put_u64(out, 0x0102030405060708ull);
    wire_put_string(out, std::string("ssh-ed25519\0x", 13));
    wire_put_string(out, "");
    EXPECT_EQ(out.substr(0, 4), std::string("\x80\x00\x00\x01", 4));
    WireReader r{out};
    EXPECT_EQ(r.u32(), 0x80000001u);
    EXPECT_EQ(r.u64(), 0x0102030405060708ull);
    EXPECT_EQ(r.str(), std::string("ssh-ed25519\0x", 13));
    EXPECT_EQ(r.str(), "");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.pos, out.size());
}

// A field that runs past the end reads as nothing and the reader stays failed, even for a
// later field that would fit.
TEST(Wire, AShortFieldFailsTheReaderForGood) {
    struct Case {
        std::string bytes;
        std::size_t start;
    };
    const Case cases[] = {
        {std::string("\x00\x00\x00", 3), 0},  // a length cut short
        {std::string("\x00\x00\x00\x05"
                     "abcd",
                     8),
         0},  // a string cut short
        {std::string("\xff\xff\xff\xff"
                     "abcd",
                     8),
         0},                                      // a length past any buffer
        {std::string("\x00\x00\x00\x00", 4), 9},  // a start past the end
    };
    for (const auto& c : cases) {
        WireReader r{c.bytes, c.start};
        EXPECT_EQ(r.str(), "");
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.u32(), 0u);
        EXPECT_FALSE(r.ok);
    }
}

}  // namespace
}  // namespace nrv::core
