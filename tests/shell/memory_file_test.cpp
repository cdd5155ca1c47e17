/*
 * Exercises files held in memory that are sealed before another side reads them: whole texts, read
 * back under an announced size and a limit, and a 64-bit count that one side stores and the other
 * loads through a shared mapping. The refusals are tables of cases with the exact error text
 * expected, many of them built by memfd_with, which can leave out a seal or hold another size than
 * announced. Each case makes its file only when its turn in the loop comes.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/memory_file.hpp"

namespace nrv::shell {
namespace {

// 1 MiB, or 1048576 bytes: more than the largest text here (300000), so the limit decides only
// where a case passes a smaller one.
constexpr std::uint64_t LIMIT = 1 << 20;

// A memory file holding `text` with the given seals, as a sender that keeps to the rules or not
// would make it.
MemoryFile memfd_with(const std::string& text, int seals) {
    // MFD_ALLOW_SEALING is needed for F_ADD_SEALS below: without it the kernel creates the file
    // already closed to further seals.
    MemoryFile f(::memfd_create("test", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    EXPECT_TRUE(f);
    EXPECT_EQ(::write(f.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    // Sealing has to follow the write, since F_SEAL_WRITE would make that write fail. With 0 the
    // file stays as it was created.
    if (seals) {
        EXPECT_EQ(::fcntl(f.get(), F_ADD_SEALS, seals), 0);
    }
    return f;
}

TEST(MemoryFile, WhatASenderSealedIsReadWhole) {
    std::string text(300000, 'x');
    // Every seventh byte becomes the low eight bits of its offset, starting with a zero byte at 0,
    // so a read that took the text for a terminated string would come out short.
    for (std::size_t i = 0; i < text.size(); i += 7) text[i] = static_cast<char>(i % 256);
    MemoryFile f = sealed_memory_file("test", text.data(), text.size());
    ASSERT_TRUE(f);
    EXPECT_EQ(read_sealed_memory_file(f.get(), text.size(), LIMIT), text);
    // Read again from the start, as the window does when a file could not go on.
    EXPECT_EQ(read_sealed_memory_file(f.get(), text.size(), LIMIT), text);
    EXPECT_LT(::write(f.get(), "y", 1), 0) << "the sender can no longer change it";
    // An empty text is a valid one: it reads back as an empty string, not as an error.
    MemoryFile empty = sealed_memory_file("test", "", 0);
    EXPECT_EQ(read_sealed_memory_file(empty.get(), 0, LIMIT), "");
}

TEST(MemoryFile, TwoPartsAreSealedAsOneText) {
    const std::string first = R"({"ok":true,"value":{}})";
    std::string then(200000, '\0');
    // 31 shares no factor with 256, so each run of 256 bytes holds every byte value once. With the
    // 22 bytes of the first part, 200022 are announced.
    for (std::size_t i = 0; i < then.size(); ++i) then[i] = static_cast<char>(i * 31 % 256);
    MemoryFile f = sealed_memory_file("test", first, then);
    ASSERT_TRUE(f);
    EXPECT_EQ(read_sealed_memory_file(f.get(), first.size() + then.size(), LIMIT), first + then);
    EXPECT_LT(::write(f.get(), "y", 1), 0) << "the sender can no longer change it";
}

TEST(MemoryFile, AFileThatIsNotSealedAsItMustBeOrNotAsAnnouncedIsRefusedSayingWhy) {
    constexpr int ALL = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
    // These 27 bytes are the count in the messages below: announcing 28 or 26 fails on the size,
    // and a limit of 16 fails although seals and size are right.
    const std::string text = "{\"ok\":true,\"value\":[1,2,3]}";
    int pipe_ends[2];
    ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
    MemoryFile pipe_in(pipe_ends[0]), pipe_out(pipe_ends[1]);
    char disk_name[] = "/tmp/nrv-memory-file-XXXXXX";
    // The name goes at once while the descriptor keeps the file alive, so nothing stays in /tmp
    // when an assertion ends the test early.
    MemoryFile disk(::mkstemp(disk_name));
    ::unlink(disk_name);
    ASSERT_EQ(::write(disk.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    struct Case {
        const char* what;
        std::function<MemoryFile()> make;
        std::uint64_t announced;
        std::uint64_t limit;
        std::string error;
    };
    const std::vector<Case> cases{
        {"unsealed", [&] { return memfd_with(text, 0); }, text.size(), LIMIT,
         "not sealed against writing, growing and shrinking"},
        {"still writable", [&] { return memfd_with(text, F_SEAL_SHRINK | F_SEAL_GROW); },
         text.size(), LIMIT, "not sealed against writing, growing and shrinking"},
        {"may shrink", [&] { return memfd_with(text, F_SEAL_WRITE | F_SEAL_GROW); }, text.size(),
         LIMIT, "not sealed against writing, growing and shrinking"},
        {"shorter than announced", [&] { return memfd_with(text, ALL); }, text.size() + 1, LIMIT,
         "holds 27 bytes where 28 were announced"},
        {"longer than announced", [&] { return memfd_with(text, ALL); }, text.size() - 1, LIMIT,
         "holds 27 bytes where 26 were announced"},
        {"empty, something announced", [&] { return memfd_with("", ALL); }, 5, LIMIT,
         "holds 0 bytes where 5 were announced"},
        {"over the limit", [&] { return memfd_with(text, ALL); }, text.size(), 16,
         "announces 27 bytes, more than the 16 taken"},
        {"a pipe", [&] { return MemoryFile(::dup(pipe_in.get())); }, 0, LIMIT,
         "not a memory file: Invalid argument"},
        {"a file on disk", [&] { return MemoryFile(::dup(disk.get())); }, text.size(), LIMIT,
         "not a memory file: Invalid argument"},
        {"no descriptor", [] { return MemoryFile(); }, 0, LIMIT,
         "not a memory file: Bad file descriptor"},
    };
    for (const auto& c : cases) {
        MemoryFile f = c.make();
        auto read = read_sealed_memory_file(f.get(), c.announced, c.limit);
        ASSERT_FALSE(read) << c.what;
        EXPECT_EQ(read.error(), c.error) << c.what;
        // The check on its own must give the same reason as the read.
        EXPECT_EQ(check_sealed_memory_file(f.get(), c.announced, c.limit).error(), c.error)
            << c.what;
    }
}

TEST(CountFile, AReaderSeesTheWritersCountAndCanNeitherWriteNorResizeIt) {
    CountFile writer = CountFile::create("test");
    ASSERT_TRUE(writer);
    // The reader gets a descriptor of its own, as a message carries it.
    MemoryFile handed(::fcntl(writer.fd(), F_DUPFD_CLOEXEC, 0));
    auto reader = CountFile::map_for_reading(handed.get());
    ASSERT_TRUE(reader) << reader.error();
    EXPECT_EQ(reader->load(), 0u);
    writer.store(1);
    EXPECT_EQ(reader->load(), 1u);
    // A value whose low 32 bits are all zero: a load of only that half would give 0.
    writer.store(std::uint64_t{1} << 40);
    EXPECT_EQ(reader->load(), std::uint64_t{1} << 40);
    EXPECT_EQ(reader->fd(), -1) << "the reader keeps no descriptor";
    // What the reader's side could try with the descriptor it was handed.
    EXPECT_EQ(
        ::mmap(nullptr, CountFile::BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, handed.get(), 0),
        MAP_FAILED);
    EXPECT_LT(::pwrite(handed.get(), "\xff", 1, 0), 0);
    // Cutting the file would make a later load through the mapping end in SIGBUS, so the size must
    // hold in both directions.
    EXPECT_NE(::ftruncate(handed.get(), 0), 0);
    EXPECT_NE(::ftruncate(handed.get(), 4096), 0);
    EXPECT_NE(::fcntl(handed.get(), F_ADD_SEALS, F_SEAL_WRITE), 0) << "sealed for good";
    writer.store(7);
    EXPECT_EQ(reader->load(), 7u) << "the writer's mapping still writes";
}

TEST(CountFile, AReaderRefusesAFileThatCouldBeCutUnderItsMappingSayingWhy) {
    const std::string word(CountFile::BYTES, '\0');
    struct Case {
        const char* what;
        std::function<MemoryFile()> make;
        std::string error;
    };
    // No write seal is asked for here, as the writer has to go on storing. The short file carries
    // both required seals, so only its 4 bytes are wrong.
    const std::vector<Case> cases{
        {"unsealed", [&] { return memfd_with(word, 0); },
         "not sealed against growing and shrinking"},
        {"may shrink", [&] { return memfd_with(word, F_SEAL_GROW); },
         "not sealed against growing and shrinking"},
        {"too short", [&] { return memfd_with("1234", F_SEAL_SHRINK | F_SEAL_GROW); },
         "holds 4 bytes, not 8"},
        {"no descriptor", [] { return MemoryFile(); }, "not a memory file: Bad file descriptor"},
    };
    for (const auto& c : cases) {
        MemoryFile f = c.make();
        auto reader = CountFile::map_for_reading(f.get());
        ASSERT_FALSE(reader) << c.what;
        EXPECT_EQ(reader.error(), c.error) << c.what;
    }
}

}  // namespace
}  // namespace nrv::shell
