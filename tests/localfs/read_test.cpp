/*
 * Checks reading, stat, realpath, listing and home lookup on real files in temporary folders, with
 * a few system paths such as /proc, /dev and the root. Reads return base64 along with the byte
 * counts and a truncation mark, so the tests decode the content before they compare it. Links are
 * followed when a path is read or asked about, but are shown as links in a listing. Reads of
 * special files run on another thread with a deadline, because a blocked open would otherwise hang
 * the test program.
 */
#include "localfs/read.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>

#include <gtest/gtest.h>

#include "core/encoding.hpp"
#include "localfs/helpers.hpp"

using namespace nrv::localfs;
using namespace nrv::localfs::test;

namespace {
// value() throws on invalid base64, which fails the test.
std::string decoded(const nrv::files::FileReadResult& r) {
    return nrv::core::base64_decode(r.base64).value();
}
}  // namespace

TEST(LocalRead, LimitsTruncationAndSizes) {
    nrv::testing::TempDir dir;
    const auto nine = dir.path() / "nine";
    std::string big(9437184, 'x');
    // The file is 9 MiB and the default limit 8 MiB, 8388608 bytes. Index 8388607 is the last byte
    // inside the limit, so a cut that ends in 'y' is neither a byte short nor a byte long.
    big[8388607] = 'y';
    write_file(nine, big);

    // With the last argument false an oversized file is refused; with true it is cut at the limit.
    auto refused = read_local_file(nine, std::nullopt, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "ETOOLARGE: size=9437184 maxBytes=8388608 (file exceeds the read limit)");

    auto cut = read_local_file(nine, std::nullopt, true);
    ASSERT_TRUE(cut) << cut.error();
    EXPECT_EQ(cut->bytes, 8388608u);
    EXPECT_EQ(cut->total_size, 9437184u);
    EXPECT_TRUE(cut->truncated);
    EXPECT_EQ(decoded(*cut).back(), 'y');
    EXPECT_FALSE(cut->mode);
    EXPECT_TRUE(cut->mtime);

    // A limit of 0 is raised to 1, so one byte comes back.
    auto one = read_local_file(nine, 0, true);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->bytes, 1u);
    EXPECT_EQ(decoded(*one), "x");

    // A caller may ask for more than the default: with 50000000 the 9437184 bytes that were
    // refused above are read whole.
    auto capped = read_local_file(nine, 50000000, false);
    ASSERT_TRUE(capped);
    EXPECT_EQ(capped->bytes, 9437184u);

    // The limit is inclusive: 100 bytes pass a limit of 100 and fail one of 99.
    const auto exact = dir.path() / "exact";
    write_file(exact, std::string(100, 'e'));
    auto whole = read_local_file(exact, 100, false);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->bytes, 100u);
    EXPECT_FALSE(whole->truncated);
    EXPECT_EQ(read_local_file(exact, 99, false).error(),
              "ETOOLARGE: size=100 maxBytes=99 (file exceeds the read limit)");

    const auto empty = dir.path() / "empty";
    write_file(empty, "");
    auto e = read_local_file(empty, std::nullopt, false);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->bytes, 0u);
    EXPECT_EQ(e->total_size, 0u);
    EXPECT_FALSE(e->truncated);
    EXPECT_EQ(e->base64, "");

    // A file whose metadata says 0 still reads what it holds, up to the limit.
    auto proc = read_local_file("/proc/self/status", std::nullopt, false);
    ASSERT_TRUE(proc) << proc.error();
    EXPECT_GT(proc->bytes, 0u);
    // The total follows the bytes actually read here, since the size from the metadata would be 0.
    EXPECT_EQ(proc->total_size, proc->bytes);
}

TEST(LocalRead, DirectoriesAndLinks) {
    nrv::testing::TempDir dir;
    fs::create_directory(dir.path() / "sub");
    fs::create_directory_symlink(dir.path() / "sub", dir.path() / "to-sub");
    write_file(dir.path() / "file", "abc");
    fs::create_symlink(dir.path() / "file", dir.path() / "to-file");
    fs::create_symlink(dir.path() / "missing", dir.path() / "dangling");

    // The message names the path that was asked for, even when a link led to the directory.
    EXPECT_EQ(read_local_file(dir.path() / "sub", std::nullopt, false).error(),
              "EISDIR: " + (dir.path() / "sub").string() + " is a directory");
    EXPECT_EQ(read_local_file(dir.path() / "to-sub", std::nullopt, false).error(),
              "EISDIR: " + (dir.path() / "to-sub").string() + " is a directory");
    EXPECT_EQ(decoded(read_local_file(dir.path() / "to-file", std::nullopt, false).value()), "abc");
    EXPECT_TRUE(read_local_file(dir.path() / "dangling", std::nullopt, false)
                    .error()
                    .starts_with("ENOENT: stat failed for "));

    // Stat follows links, so a linked directory is a directory to the file page.
    auto s = stat_local(dir.path() / "to-sub");
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->is_dir);
    EXPECT_EQ(*s->path, (dir.path() / "to-sub").string());
    EXPECT_FALSE(s->mode);
    // A trailing slash after a file makes the system answer ENOTDIR. It is dropped before the
    // stat, as the returned path shows.
    auto f = stat_local((dir.path() / "to-file").string() + "/");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->size, 3u);
    EXPECT_EQ(*f->path, (dir.path() / "to-file").string());
    EXPECT_TRUE(stat_local(dir.path() / "dangling").error().starts_with("ENOENT: "));
    auto root = stat_local("/");
    ASSERT_TRUE(root);
    EXPECT_TRUE(root->is_dir);

    EXPECT_EQ(realpath_local(dir.path() / "to-sub").value(),
              fs::canonical(dir.path() / "sub").string());
    EXPECT_TRUE(
        realpath_local(dir.path() / "nothing").error().starts_with("ENOENT: realpath failed for "));

    auto list = list_local_dir(dir.path());
    ASSERT_TRUE(list);
    std::vector<std::string> got;
    // Each entry is folded into one string: name, "/" for a directory, "@" for a link, the length,
    // then "ok" if its path is right. A mismatch in one field thus shows in the comparison of the
    // whole list.
    for (const auto& e : *list)
        got.push_back(e.name + (e.is_dir ? "/" : "") + (e.is_symlink ? "@" : "") + ":" +
                      std::to_string(e.len) + ":" +
                      (e.path == (dir.path() / e.name).string() ? "ok" : e.path));
    // A link's length is that of the target text it stores, which shows that the listing does not
    // follow it.
    auto link_len = [&](const char* n) {
        return std::to_string(fs::read_symlink(dir.path() / n).string().size());
    };
    // The size of a directory depends on the file system, so it is asked for instead of written
    // down.
    struct stat sub {};
    ::lstat((dir.path() / "sub").c_str(), &sub);
    // Directories come first, then the rest by name. "to-sub" stands among the rest, because a
    // link to a directory is not listed as one.
    EXPECT_EQ(got, (std::vector<std::string>{"sub/:" + std::to_string(sub.st_size) + ":ok",
                                             "dangling@:" + link_len("dangling") + ":ok",
                                             "file:3:ok", "to-file@:" + link_len("to-file") + ":ok",
                                             "to-sub@:" + link_len("to-sub") + ":ok"}));
}

TEST(LocalRead, SpecialFilesAreRefusedWithoutBlocking) {
    nrv::testing::TempDir dir;
    const auto fifo = dir.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto sock = dir.path() / "sock";
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    // The address starts zeroed and the copy leaves out the last byte, so the socket path stays
    // terminated.
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);

    // /dev/zero never ends and /dev/null is empty at once; both must be refused by their type,
    // before any content counts.
    for (const fs::path& p : {fifo, sock, fs::path("/dev/zero"), fs::path("/dev/null")}) {
        // A FIFO without a writer would block an open for good: the read runs aside and must end.
        auto running =
            std::async(std::launch::async, [p] { return read_local_file(p, std::nullopt, true); });
        if (running.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            // Opening the write end wakes a reader stuck in its open. Without this the future's
            // destructor would wait for that thread, and the test would hang instead of failing.
            int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);  // release it before failing
            ::close(w);
            FAIL() << p << " blocked";
        }
        auto r = running.get();
        ASSERT_FALSE(r) << p;
        EXPECT_EQ(r.error(), "EINVAL: " + p.string() + " is not a regular file");
    }
    ::close(s);

    // Listed, and stat answers what they are not.
    auto list = list_local_dir(dir.path());
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), 2u);
    EXPECT_FALSE(stat_local(fifo)->is_dir);
}

TEST(LocalList, OddNamesNeverBreakTheListing) {
    nrv::testing::TempDir dir;
    // These names are reserved or special on other systems, but Linux takes any byte except "/"
    // and NUL. With the broken name below that makes eight entries.
    for (const char* n :
         {"aux.c", "con.h", "nul.txt", "back\\slash", "colon:name", "trailing.", "\xE6\x96\x87"})
        write_file(dir.path() / n, "x");
    write_file(dir.path() / "bad\xff\xfe", "x");
    auto list = list_local_dir(dir.path());
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), 8u);
    // The repair is looked for in the JSON text, where the name must be valid UTF-8 to be sent.
    bool repaired = false;
    for (const auto& e : *list)
        if (e.name.starts_with("bad"))
            repaired =
                nrv::files::dir_entry_json({e}).text.find("\xEF\xBF\xBD") != std::string::npos;
    EXPECT_TRUE(repaired);
    EXPECT_EQ(decoded(read_local_file(dir.path() / "aux.c", std::nullopt, false).value()), "x");
}

TEST(LocalList, ManyEntriesAndTheRoot) {
    nrv::testing::TempDir dir;
    for (int i = 0; i < 10000; ++i) {
        int fd = ::open((dir.path() / ("f" + std::to_string(i))).c_str(),
                        O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ::close(fd);
    }
    // The odd ending also checks that the path is normalized before it is listed.
    auto list = list_local_dir(dir.path().string() + "/./");
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 10000u);
    // Names sort as text, not as numbers, so "f10" comes before "f2".
    EXPECT_EQ(list->front().name, "f0");
    EXPECT_EQ(list->at(1).name, "f1");
    EXPECT_EQ(list->at(2).name, "f10");

    auto root = list_local_dir("/");
    ASSERT_TRUE(root);
    bool etc = false;
    for (const auto& e : *root)
        if (e.path == "/etc" && e.is_dir) etc = true;
    EXPECT_TRUE(etc);
    // Listing a file fails with ENOTDIR, which is reported under EINVAL.
    EXPECT_TRUE(list_local_dir(dir.path() / "f1").error().starts_with("EINVAL: list failed for "));
    EXPECT_TRUE(
        list_local_dir(dir.path() / "none").error().starts_with("ENOENT: list failed for "));
}

TEST(LocalHome, AnswersTheVirtualFormOfHome) {
    EnvGuard env;
    env.set("HOME", "/srv/home/me//");
    EXPECT_EQ(local_home().value(), "/srv/home/me");
    // Trailing slashes go, but the root keeps its only one.
    env.set("HOME", "/");
    EXPECT_EQ(local_home().value(), "/");
}
