/*
 * Checks how names holding U+FFFD are found in a path, and when another name would read the same
 * once its invalid bytes are replaced.
 */
#include "files/look_alike.hpp"

#include <gtest/gtest.h>

using namespace nrv::files;

namespace {
const std::string R = "\xEF\xBF\xBD";  // U+FFFD
}

TEST(LookAlike, PiecesHoldingAReplacementCharacterWithTheirDirectories) {
    struct Case {
        std::string path;
        std::vector<std::pair<std::string, std::string>> pieces;
    };
    // A bare relative name gets "." as its directory; in the doubled-slash case the leading "//"
    // stays, while the slashes around the name are dropped.
    const Case cases[] = {
        {"/srv/plain/name", {}},
        {"/a" + R, {{"/", "a" + R}}},
        {"/srv/d" + R + "/f" + R, {{"/srv", "d" + R}, {"/srv/d" + R, "f" + R}}},
        {"//srv//x" + R + "/", {{"//srv", "x" + R}}},
        {"x" + R, {{".", "x" + R}}},
        {"docs/x" + R, {{"docs", "x" + R}}},
    };
    for (const auto& c : cases) {
        auto got = pieces_with_replacement(c.path);
        std::vector<std::pair<std::string, std::string>> pairs;
        for (auto& p : got) pairs.emplace_back(p.dir, p.name);
        EXPECT_EQ(pairs, c.pieces) << c.path;
    }
}

TEST(LookAlike, OnlyAnotherNameThatIsNotUtf8AndReadsTheSameCounts) {
    const std::string name = "bad" + R + "name";
    // 0xFF can't occur in UTF-8, so this one byte becomes one U+FFFD and the two names read alike.
    EXPECT_TRUE(has_look_alike({"a", "bad\xFFname"}, name));
    EXPECT_TRUE(has_look_alike({"bad\xC3name"}, name));       // a cut sequence reads the same
    EXPECT_FALSE(has_look_alike({name}, name));               // itself
    EXPECT_FALSE(has_look_alike({"bad\xFF\xFFname"}, name));  // two replacements
    EXPECT_FALSE(has_look_alike({"other\xFF"}, name));
}
