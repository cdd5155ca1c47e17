// The command frame: workers on the blocking pool, records as JSON, failures mapped.
#include "localfs/commands.hpp"

#include <gtest/gtest.h>

#include "core/async.hpp"
#include "core/encoding.hpp"
#include "localfs/helpers.hpp"

using namespace nrv::localfs;
using namespace nrv::localfs::test;

namespace {
// Gives each test its own runtime, temporary directory and set of upload sessions, so no session
// or file carries over.
struct Ground {
    nrv::core::Runtime rt{2, 2};
    nrv::testing::TempDir dir;
    std::shared_ptr<LocalUploads> uploads = std::make_shared<LocalUploads>();
    // Runs the command's coroutine on the runtime and blocks the test thread until it has
    // finished, so the steps of a test happen strictly in order.
    Answer run(asio::awaitable<Answer> a) {
        return nrv::core::block_on(rt.executor(), std::move(a));
    }
    // Commands that answer ready-made JSON text are turned into the same Answer type, so tests can
    // look up members either way.
    Answer run(asio::awaitable<TextAnswer> a) {
        return nrv::files::test::as_value(nrv::core::block_on(rt.executor(), std::move(a)));
    }
    // Only forms the path. Nothing is created, which is why it also serves for names that must not
    // exist.
    std::string p(const char* n) const { return (dir.path() / n).string(); }
};
std::string dump(const nlohmann::ordered_json& j) {
    return j.dump();
}
}  // namespace

TEST(LocalCommands, AnswersAreTheRecordsInOrder) {
    Ground g;
    auto& pool = g.rt.blocking();
    auto w = g.run(
        local_fs_write(pool, g.p("a.txt"), nrv::core::base64_encode("hello"), std::nullopt, 33188));
    ASSERT_TRUE(w) << w.error().message;
    // The modification time differs on each run, so the text is checked up to that member and
    // again from the one after it.
    EXPECT_TRUE(dump(*w).starts_with("{\"path\":\"" + g.p("a.txt") +
                                     "\",\"isDir\":false,\"size\":5,\"mtime\":"));
    EXPECT_TRUE(dump(*w).ends_with(",\"mode\":null}"));

    auto r = g.run(local_fs_read(pool, g.p("a.txt"), std::nullopt, false));
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["base64"], "aGVsbG8=");
    EXPECT_EQ((*r)["mode"], nullptr);

    // The slash added to the path does not come back in the answer.
    auto mk = g.run(local_fs_mkdir(pool, g.p("d") + "/", false));
    ASSERT_TRUE(mk);
    EXPECT_EQ(dump(*mk), "{\"path\":\"" + g.p("d") + "\"}");
    auto list = g.run(local_fs_list(pool, g.dir.path().string()));
    ASSERT_TRUE(list);
    // The directory comes first, although a.txt would precede d by name alone.
    EXPECT_EQ((*list)[0]["name"], "d");
    EXPECT_EQ((*list)[1]["name"], "a.txt");

    auto mv = g.run(local_fs_rename(pool, g.p("a.txt"), g.p("b.txt"), false));
    ASSERT_TRUE(mv);
    EXPECT_EQ(dump(*mv),
              "{\"oldPath\":\"" + g.p("a.txt") + "\",\"newPath\":\"" + g.p("b.txt") + "\"}");
    auto rm = g.run(local_fs_remove(pool, g.p("d"), true));
    ASSERT_TRUE(rm);
    EXPECT_EQ(dump(*rm), "{\"path\":\"" + g.p("d") + "\",\"removed\":true}");
    // Compared with the canonical path because the temporary directory may itself be reached
    // through a link.
    EXPECT_EQ(dump(*g.run(local_fs_realpath(pool, g.p("b.txt")))),
              "\"" + fs::canonical(g.p("b.txt")).string() + "\"");

    // The chunk "b2s=" decodes to two bytes, matching the 2 given here and the size reported at
    // the end.
    auto id = g.run(local_fs_upload_begin(pool, g.uploads, g.p("up"), 2, false));
    ASSERT_TRUE(id);
    std::string upload_id = (*id)["uploadId"];
    EXPECT_EQ(dump(*g.run(local_fs_upload_chunk(pool, g.uploads, upload_id, "b2s="))),
              "{\"received\":2}");
    auto fin = g.run(local_fs_upload_finish(pool, g.uploads, upload_id));
    ASSERT_TRUE(fin);
    EXPECT_EQ((*fin)["size"], 2);
    // Finishing has already ended the session, so the abort finds nothing to remove. It says so in
    // a successful answer, not an error.
    EXPECT_EQ(dump(*g.run(local_fs_upload_abort(pool, g.uploads, upload_id))),
              "{\"removed\":false}");
}

TEST(LocalCommands, FailuresReachTheInterfaceWithTheirCodes) {
    Ground g;
    auto& pool = g.rt.blocking();
    auto missing = g.run(local_fs_stat(pool, g.p("none")));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, "ENOENT");
    // Only the beginning is compared, since the reason after it is the system's text.
    EXPECT_TRUE(missing.error().message.starts_with("stat failed for " + g.p("none") + ": "));

    // Files under /proc report a size of zero, so the limit of one byte has to be noticed while
    // reading, not from the file's stated size.
    auto big = g.run(local_fs_read(pool, "/proc/self/status", 1, false));
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().code, "ETOOLARGE");
    EXPECT_EQ((*big.error().details)["maxBytes"], 1);

    auto session = g.run(local_fs_upload_chunk(pool, g.uploads, "local-upload-999", ""));
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().code, "ENOENT");
    EXPECT_EQ(session.error().message, "Local upload session not found");

    auto relative = g.run(local_fs_list(pool, "tmp"));
    ASSERT_FALSE(relative);
    EXPECT_EQ(relative.error().code, "EINVAL");
    EXPECT_EQ(relative.error().message, "Path must be absolute");

    write_file(g.dir.path() / "one", "1");
    // With the first limit at 0, a directory holding a single file is already too much to remove.
    auto tree =
        g.run(local_fs_remove(pool, g.dir.path().string(), true, nrv::files::TreeLimits{0, 64}));
    ASSERT_FALSE(tree);
    EXPECT_EQ(tree.error().code, "ETREELIMIT");

    auto home = g.run(local_fs_home(pool));
    ASSERT_TRUE(home);
    // The home directory depends on the machine, so only its type is checked.
    EXPECT_TRUE(home->is_string());
}
