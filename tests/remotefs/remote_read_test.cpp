/*
 * Exercises the commands that look at remote files without changing them: read, stat, realpath and
 * list. Ordinary files pin down limits, error codes, messages and ordering. Fault hooks then
 * rewrite ATTRS, DATA and NAME answers, to stand for servers that omit sizes, send short blocks or
 * list odd names. Each test builds its own RemoteGround, so neither files nor faults carry over.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "core/encoding.hpp"
#include "remotefs/helpers.hpp"

using namespace nrv::remotefs;
using namespace nrv::remotefs::test;
using nrv::core::base64_decode;

namespace {
// The answer must hold a value, so callers assert success before they decode it.
std::string content_of(const Answer& a) {
    return base64_decode((*a)["base64"].get<std::string>()).value();
}
}  // namespace

TEST(RemoteRead, LimitsAndTruncation) {
    RemoteGround g;
    // 9437184 bytes are 9 MiB, one more than the default limit of 8 MiB, or 8388608.
    std::string nine(9437184, 'n');
    // This is the last byte inside the limit. A cut one byte too early would lose the only 'y',
    // which the comparison below would show.
    nine[8388607] = 'y';
    write_file(g.home.path() / "nine", nine);
    // Without a limit argument the default applies, and without leave to truncate a larger file is
    // an error rather than a short result.
    auto refused = g.run(sftp_read(g.fs, CONNECTION, g.p("nine"), std::nullopt, false));
    EXPECT_EQ(error_of(refused).code, "ETOOLARGE");
    EXPECT_EQ(error_of(refused).details->dump(), R"({"maxBytes":8388608,"size":9437184})");

    auto cut = g.run(sftp_read(g.fs, CONNECTION, g.p("nine"), std::nullopt, true));
    ASSERT_TRUE(cut) << error_of(cut).message;
    EXPECT_EQ((*cut)["bytes"], 8388608);
    EXPECT_EQ((*cut)["totalSize"], 9437184);
    EXPECT_EQ((*cut)["truncated"], true);
    EXPECT_EQ(content_of(cut), nine.substr(0, 8388608));
    // The mode carries the file type as well as the permissions: 0100000 for a regular file plus
    // 0644.
    EXPECT_EQ((*cut)["mode"], 0100644);

    // A limit of 0 acts as a limit of 1, so a single byte comes back.
    auto one = g.run(sftp_read(g.fs, CONNECTION, g.p("nine"), 0, true));
    ASSERT_TRUE(one);
    EXPECT_EQ(content_of(one), "n");

    write_file(g.home.path() / "empty", "");
    auto empty = g.run(sftp_read(g.fs, CONNECTION, g.p("empty"), std::nullopt, false));
    ASSERT_TRUE(empty);
    // 57 characters reach just into the key after base64, which fixes the order of the first keys
    // without depending on the mode or what follows it.
    EXPECT_EQ(empty->dump().substr(0, 57),
              R"({"bytes":0,"totalSize":0,"truncated":false,"base64":"","m)");

    auto dir = g.run(sftp_read(g.fs, CONNECTION, g.home.path().string(), std::nullopt, false));
    EXPECT_EQ(error_of(dir).code, "EISDIR");
    EXPECT_EQ(error_of(dir).message, g.home.path().string() + " is a directory");
    auto missing = g.run(sftp_read(g.fs, CONNECTION, g.p("missing"), std::nullopt, false));
    EXPECT_EQ(error_of(missing).code, "ENOENT");
    EXPECT_EQ(error_of(missing).message, g.p("missing") + ": no such file or directory (stat)");
    // The lookup in RemoteGround knows only CONNECTION; its text for any other id becomes the
    // message under the code not_found.
    auto gone = g.run(sftp_read(g.fs, "conn-closed", g.p("nine"), std::nullopt, false));
    EXPECT_EQ(error_of(gone).code, "not_found");
    EXPECT_EQ(error_of(gone).message, "SSH connection not found");
}

TEST(RemoteRead, AServerWithoutSizesIsReadByWhatItSends) {
    // A server that reports no size: the read decides by the bytes, and a file larger than the
    // limit (as if it grew after the stat) is refused with the limit + 1 read.
    Faults f;
    f.on_answer = [](Packet& a, const Packet*) {
        rewrite_attrs(a, [](nrv::sftp::Attributes& x) { x.size.reset(); });
    };
    RemoteGround g(f);
    write_file(g.home.path() / "f", std::string(100, 'a'));
    auto all = g.run(sftp_read(g.fs, CONNECTION, g.p("f"), std::nullopt, false));
    ASSERT_TRUE(all) << error_of(all).message;
    EXPECT_EQ((*all)["bytes"], 100);
    // The total can come only from the bytes received, since the stat gave no size.
    EXPECT_EQ((*all)["totalSize"], 100);
    auto grew = g.run(sftp_read(g.fs, CONNECTION, g.p("f"), 60, false));
    // 61 is the count at which reading stopped, not the file's real size of 100.
    EXPECT_EQ(error_of(grew).message, "size=61 maxBytes=60 (file exceeds the read limit)");
    auto cut = g.run(sftp_read(g.fs, CONNECTION, g.p("f"), 60, true));
    ASSERT_TRUE(cut);
    EXPECT_EQ((*cut)["bytes"], 60);
    // With truncation allowed the total is again what was kept, 60, because nothing told the
    // client about the other 40 bytes.
    EXPECT_EQ((*cut)["totalSize"], 60);
}

TEST(RemoteRead, ShortAnswersAreAskedForAgain) {
    // A server that answers every READ with at most 1000 bytes.
    Faults f;
    f.on_answer = [](Packet& a, const Packet* req) {
        // Only DATA answers to a READ are cut. The STATUS that marks the end of the file must pass
        // unchanged, and an answer may come without a request.
        if (!req || req->type != nrv::sftp::FXP_READ || a.type != nrv::sftp::FXP_DATA) return;
        nrv::sftp::Client::Cursor c{a.body};
        std::string data = c.str();
        if (data.size() > 1000) data.resize(1000);
        // A DATA body is one string with its length in front, so it is written anew to keep the
        // length in step with the shortened data.
        a.body.clear();
        nrv::core::wire_put_string(a.body, data);
    };
    RemoteGround g(f);
    // At 1000 bytes an answer, 300000 bytes take at least 300 READs. A client that took a short
    // answer for the end of the file, or skipped ahead by the length it had asked for, would lose
    // bytes.
    std::string bytes(300000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 + i / 7);
    write_file(g.home.path() / "f", bytes);
    auto r = g.run(sftp_read(g.fs, CONNECTION, g.p("f"), std::nullopt, false));
    ASSERT_TRUE(r) << error_of(r).message;
    EXPECT_EQ(content_of(r), bytes);
}

TEST(RemoteRead, SpecialFilesAreNeverOpened) {
    RemoteGround g;
    ASSERT_EQ(::mkfifo((g.home.path() / "fifo").c_str(), 0600), 0);
    // An sftp-server that opened the FIFO would stall the whole session.
    auto r = std::async(std::launch::async, [&] {
        // Truncation is allowed here, so the refusal can only come from the file's type and not
        // from its size.
        return g.run(sftp_read(g.fs, CONNECTION, g.p("fifo"), std::nullopt, true));
    });
    ASSERT_EQ(r.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto a = r.get();
    EXPECT_EQ(error_of(a).code, "EINVAL");
    EXPECT_EQ(error_of(a).message, g.p("fifo") + " is not a regular file");
    // A stat that still succeeds shows that the session was not stalled by the refused read.
    EXPECT_TRUE(g.run(sftp_stat(g.fs, CONNECTION, g.home.path().string())));
}

TEST(RemoteRead, StatRealpathAndListing) {
    RemoteGround g;
    fs::create_directory(g.home.path() / "dir");
    fs::create_directory(g.home.path() / "projects");
    write_file(g.home.path() / "file", "abc");
    fs::create_directory_symlink(g.home.path() / "dir", g.home.path() / "to-dir");
    fs::create_symlink(g.home.path() / "nowhere", g.home.path() / "dangling");
    // The byte 0xff is never valid in UTF-8, so this name cannot go into JSON as it is.
    write_file(g.home.path() / "bad\xff", "x");
    ::chmod((g.home.path() / "dir").c_str(), 0755);

    auto st = g.run(sftp_stat(g.fs, CONNECTION, g.p("dir")));
    ASSERT_TRUE(st);
    EXPECT_EQ((*st)["path"], nullptr);
    EXPECT_EQ((*st)["isDir"], true);
    // 16877 is octal 040755: the directory type, 16384, plus the permissions 0755, 493. The chmod
    // above makes this independent of the umask.
    EXPECT_EQ((*st)["mode"], 16877);
    // Stat follows links, so a link to a directory reports a directory and a dangling one reports
    // ENOENT.
    auto link = g.run(sftp_stat(g.fs, CONNECTION, g.p("to-dir")));
    ASSERT_TRUE(link);
    EXPECT_EQ((*link)["isDir"], true);
    EXPECT_EQ(error_of(g.run(sftp_read(g.fs, CONNECTION, g.p("to-dir"), std::nullopt, false))).code,
              "EISDIR");
    EXPECT_EQ(error_of(g.run(sftp_stat(g.fs, CONNECTION, g.p("dangling")))).code, "ENOENT");

    // The server resolves links in the path, so the expected value is resolved too, in case the
    // temporary directory lies behind one.
    auto home = fs::canonical(g.home.path()).string();
    EXPECT_EQ(*g.run(sftp_realpath(g.fs, CONNECTION, "~")), home);
    EXPECT_EQ(*g.run(sftp_realpath(g.fs, CONNECTION, ".")), home);
    EXPECT_EQ(*g.run(sftp_realpath(g.fs, CONNECTION, "~/projects/")), home + "/projects");
    // Sent as it is: the server takes it for a name in its start directory.
    EXPECT_EQ(*g.run(sftp_realpath(g.fs, CONNECTION, "~user")), home + "/~user");

    auto list = g.run(sftp_list(g.fs, CONNECTION, "~"));
    ASSERT_TRUE(list) << error_of(list).message;
    std::vector<std::string> got;
    for (const auto& e : *list) {
        // Although "~" was asked for, every entry carries an absolute path under the resolved
        // home.
        EXPECT_EQ(e["path"].get<std::string>().rfind(home + "/", 0), 0u) << e.dump();
        got.push_back(e["name"].get<std::string>() + (e["isDir"] ? "/" : "") +
                      (e["isSymlink"] ? "@" : ""));
    }
    // Directories come first, then the rest, each group by name. Unlike stat, the listing does not
    // follow links, so to-dir stands among the files. The invalid byte appears as U+FFFD.
    EXPECT_EQ(got, (std::vector<std::string>{"dir/", "projects/", "bad\xEF\xBF\xBD", "dangling@",
                                             "file", "to-dir@"}));
    auto root = g.run(sftp_list(g.fs, CONNECTION, "/"));
    ASSERT_TRUE(root);
    bool etc = false;
    // Joining a name to the root must give "/etc", not "//etc".
    for (const auto& e : *root)
        if (e["path"] == "/etc") etc = true;
    EXPECT_TRUE(etc);
    auto empty = g.run(sftp_list(g.fs, CONNECTION, g.p("projects")));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->dump(), "[]");
    auto missing = g.run(sftp_list(g.fs, CONNECTION, g.p("none")));
    EXPECT_EQ(error_of(missing).code, "ENOENT");
    for (auto* cmd : {"list", "realpath", "stat"}) {
        Answer a = std::string(cmd) == "list"       ? g.run(sftp_list(g.fs, "x", "/"))
                   : std::string(cmd) == "realpath" ? g.run(sftp_realpath(g.fs, "x", "/"))
                                                    : g.run(sftp_stat(g.fs, "x", "/"));
        EXPECT_EQ(error_of(a).code, "not_found") << cmd;
    }
}

TEST(RemoteList, TenThousandEntries) {
    RemoteGround g;
    fs::create_directory(g.home.path() / "many");
    // So many names do not fit in one answer, so the listing has to be gathered over repeated
    // READDIR requests.
    for (int i = 0; i < 10000; ++i)
        write_file(g.home.path() / "many" / ("f" + std::to_string(i)), "");
    auto list = g.run(sftp_list(g.fs, CONNECTION, g.p("many")));
    ASSERT_TRUE(list) << error_of(list).message;
    ASSERT_EQ(list->size(), 10000u);
    // Names sort as text, not by number: f0, f1, f10, and f2 only later.
    EXPECT_EQ((*list)[0]["name"], "f0");
    EXPECT_EQ((*list)[2]["name"], "f10");
}

TEST(RemoteList, NamesThatAreNotOneComponentAreLeftOut) {
    Faults f;
    f.on_answer = [](Packet& a, const Packet* req) {
        // Only NAME answers are replaced. The STATUS that ends the directory must get through, or
        // the listing would never finish.
        if (!req || req->type != nrv::sftp::FXP_READDIR || a.type != nrv::sftp::FXP_NAME) return;
        std::string body;
        // The count must match the three entries written below, each a name, a long name and
        // attributes.
        nrv::core::wire_put_u32(body, 3);
        for (const char* n : {"../../etc", "", "ok"}) {
            nrv::core::wire_put_string(body, n);
            nrv::core::wire_put_string(body, n);
            nrv::sftp::Client::put_attrs(body, nrv::sftp::Attributes{});
        }
        a.body = body;
    };
    RemoteGround g(f);
    write_file(g.home.path() / "x", "");
    auto list = g.run(sftp_list(g.fs, CONNECTION, g.home.path().string()));
    ASSERT_TRUE(list) << error_of(list).message;
    // The first name would lead out of the listed directory and the second is empty, so only "ok"
    // stays. The real file x is absent because its answer was overwritten.
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0]["name"], "ok");
    // An entry without attributes is listed as a non-directory of length 0 rather than dropped.
    EXPECT_EQ((*list)[0]["isDir"], false);
    EXPECT_EQ((*list)[0]["len"], 0);
}
