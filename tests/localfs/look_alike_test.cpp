// Names that are not UTF-8 reach the interface repaired, so "bad\xFFname" and a real
// "bad\uFFFDname" list under one path: no command that changes or takes a file by that path
// may reach the other one.
#include <gtest/gtest.h>

#include "core/async.hpp"
#include "core/encoding.hpp"
#include "localfs/commands.hpp"
#include "support.hpp"

using namespace nrv::localfs;
using namespace nrv::localfs::test;

namespace {

// The byte 0xFF never occurs in UTF-8, so this name is legal on disk but has no text form of its
// own. Repair puts U+FFFD, the bytes EF BF BD, in its place, which gives exactly REAL.
const std::string RAW = "bad\xFFname";
const std::string REAL = "bad\xEF\xBF\xBDname";

// Members are destroyed in reverse order, so the runtime goes last, after the uploads and both
// temporary folders that its work refers to.
struct Ground {
    nrv::core::Runtime rt{2, 2};
    nrv::testing::TempDir dir;
    nrv::testing::TempDir downloads;
    EnvGuard env;
    std::shared_ptr<LocalUploads> uploads = std::make_shared<LocalUploads>();
    // Downloads are led to a temporary folder, where the test can look for a file that should not
    // have arrived.
    Ground() { env.set("NRV_DOWNLOAD_DIR", downloads.path().string()); }
    // Blocks the test's thread until the coroutine has finished on the runtime.
    Answer run(asio::awaitable<Answer> a) {
        return nrv::core::block_on(rt.executor(), std::move(a));
    }
    // A listing answers with text; it is turned into the same Answer type, so that a test can
    // index it like the other results.
    Answer run(asio::awaitable<TextAnswer> a) {
        return nrv::files::test::as_value(nrv::core::block_on(rt.executor(), std::move(a)));
    }
    std::string p(const std::string& n) const { return (dir.path() / n).string(); }
    asio::thread_pool& pool() { return rt.blocking(); }
};

std::string refusal(const std::string& path) {
    return path +
           " cannot be told apart from an entry whose name is not valid UTF-8 and reads the same; "
           "rename that entry with another tool first";
}

}  // namespace

TEST(LocalLookAlike, ActionsOnAnAmbiguousPathAreRefusedAndTouchNeitherFile) {
    Ground g;
    const auto d = g.dir.path();
    write_file(d / RAW, "raw");
    write_file(d / REAL, "real");
    write_file(d / "other", "other");
    auto listed = g.run(local_fs_list(g.pool(), d.string()));
    ASSERT_TRUE(listed) << listed.error().message;
    ASSERT_EQ(listed->size(), 3u);
    // The two ambiguous names sort ahead of "other", so they are entries 0 and 1. Both carry the
    // path of REAL although the files differ.
    EXPECT_EQ((*listed)[0]["path"], (*listed)[1]["path"]);
    EXPECT_EQ((*listed)[0]["path"], g.p(REAL));

    const std::string path = g.p(REAL);
    const std::string b64 = nrv::core::base64_encode("new");
    using Call = std::function<asio::awaitable<Answer>()>;
    // Each command is wrapped in a function, so its coroutine is created when its turn comes and
    // meets the folder as the commands before it left it. The path is tried as source and as
    // destination.
    const std::vector<std::pair<std::string, Call>> calls{
        {"remove", [&] { return local_fs_remove(g.pool(), path, true, {}); }},
        {"rename from", [&] { return local_fs_rename(g.pool(), path, g.p("moved"), false); }},
        {"rename onto", [&] { return local_fs_rename(g.pool(), g.p("other"), path, true); }},
        {"write", [&] { return local_fs_write(g.pool(), path, b64, std::nullopt, std::nullopt); }},
        {"upload", [&] { return local_fs_upload_begin(g.pool(), g.uploads, path, 3, true); }},
        {"download", [&] { return local_fs_download(g.pool(), path, "got", true); }},
    };
    for (const auto& [name, call] : calls) {
        auto r = g.run(call());
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().code, "EINVAL") << name;
        EXPECT_EQ(r.error().message, refusal(path)) << name;
        // Both files are read after each command, so a failure names the command that did the
        // damage.
        EXPECT_EQ(read_file(d / RAW), "raw") << name;
        EXPECT_EQ(read_file(d / REAL), "real") << name;
    }
    EXPECT_EQ(read_file(d / "other"), "other");
    EXPECT_FALSE(exists_no_follow(g.downloads.path() / "got"));
    EXPECT_EQ(count_names_containing(d, ".part"), 0);

    // A piece higher up: two directories under one text.
    fs::create_directory(d / ("dir" + RAW));
    // The last piece, "f", exists in one of the two directories, yet the path is refused: the
    // ambiguity of a parent is enough.
    fs::create_directory(d / ("dir" + REAL));
    write_file(d / ("dir" + REAL) / "f", "in real");
    auto inner = g.run(local_fs_remove(g.pool(), g.p("dir" + REAL + "/f"), false, {}));
    ASSERT_FALSE(inner);
    EXPECT_EQ(inner.error().message, refusal(g.p("dir" + REAL + "/f")));
    EXPECT_EQ(read_file(d / ("dir" + REAL) / "f"), "in real");

    // Only the name that is not UTF-8: the same clear refusal, never a missing file.
    fs::create_directory(d / "raw-only");
    // No file has the bytes of REAL here, so a plain lookup would answer ENOENT.
    write_file(d / "raw-only" / RAW, "alone");
    auto alone = g.run(local_fs_remove(g.pool(), g.p("raw-only/" + REAL), true, {}));
    ASSERT_FALSE(alone);
    EXPECT_EQ(alone.error().message, refusal(g.p("raw-only/" + REAL)));
    EXPECT_EQ(read_file(d / "raw-only" / RAW), "alone");
}

TEST(LocalLookAlike, ALookAlikeThatAppearsDuringAnUploadStopsItsFinish) {
    Ground g;
    const auto d = g.dir.path();
    // The folder is still empty, so the path is unambiguous and the upload may begin.
    auto b = g.run(local_fs_upload_begin(g.pool(), g.uploads, g.p(REAL), 3, false));
    ASSERT_TRUE(b) << b.error().message;
    std::string id = (*b)["uploadId"];
    ASSERT_TRUE(
        g.run(local_fs_upload_chunk(g.pool(), g.uploads, id, nrv::core::base64_encode("new"))));
    // The look-alike comes after the last chunk and before the finish, which shows that the check
    // made at the beginning is repeated before the file takes its name.
    write_file(d / RAW, "late raw");
    auto f = g.run(local_fs_upload_finish(g.pool(), g.uploads, id));
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message, refusal(g.p(REAL)));
    // The refused finish leaves neither the destination nor its part file behind.
    EXPECT_FALSE(exists_no_follow(d / REAL));
    EXPECT_EQ(read_file(d / RAW), "late raw");
    EXPECT_EQ(count_names_containing(d, ".part"), 0);
}

// The counterpart of the refusals: U+FFFD in a name is no reason to refuse by itself, so write,
// rename and remove work while no second entry reads the same.
TEST(LocalLookAlike, ARealReplacementCharacterWithoutALookAlikeWorksAsAnyName) {
    Ground g;
    const auto d = g.dir.path();
    write_file(d / REAL, "mine");
    auto w = g.run(local_fs_write(g.pool(), g.p(REAL), nrv::core::base64_encode("new"),
                                  std::nullopt, std::nullopt));
    ASSERT_TRUE(w) << w.error().message;
    EXPECT_EQ(read_file(d / REAL), "new");
    ASSERT_TRUE(g.run(local_fs_rename(g.pool(), g.p(REAL), g.p(REAL + ".2"), false)));
    ASSERT_TRUE(g.run(local_fs_remove(g.pool(), g.p(REAL + ".2"), false, {})));
    EXPECT_FALSE(exists_no_follow(d / (REAL + ".2")));
}
