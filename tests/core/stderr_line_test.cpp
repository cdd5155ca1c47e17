// Standard error lines on a full disk: where standard error is a file opened for appending (as
// nrvd's log is), a line cut short is taken back, so the next one starts a line of its own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "core/fs.hpp"
#include "fixtures/private_tmpfs.hpp"

namespace nrv::core {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Standard error goes to `path`, opened for appending, while it lives.
class StderrToFile {
public:
    explicit StderrToFile(const fs::path& path) : saved_(::dup(STDERR_FILENO)) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0 || saved_ < 0) throw std::runtime_error("could not redirect standard error");
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~StderrToFile() {
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
    }

private:
    int saved_;
};

TEST(StderrLine, ALineCutShortByAFullDiskIsTakenBack) {
    nrv::testing::PrivateTmpfs disk("256k");
    const fs::path log = disk.path() / "nrvd.log";
    const std::string text = "nrv agent: refusing a connection from 127.0.0.1:40000 of uid 1001";
    StderrToFile redirect(log);
    for (int i = 0; i < 1000 && disk.room_in_last_page(fs::file_size(log)) > text.size(); ++i)
        stderr_line(text);
    ASSERT_LE(disk.room_in_last_page(fs::file_size(log)), text.size());
    const fs::path filler = disk.fill();
    const std::string before = read_text(log);
    stderr_line(text);
    EXPECT_EQ(fs::file_size(log), before.size());
    fs::remove(filler);
    stderr_line("nrvd: stopped");
    const std::string after = read_text(log);
    EXPECT_TRUE(after == before + "nrvd: stopped\n") << after.substr(before.size() - 80);
}

}  // namespace
}  // namespace nrv::core
