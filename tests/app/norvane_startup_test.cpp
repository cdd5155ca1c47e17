// The real norvane program's start-up failure path: which data directory it takes from
// NRV_DATA_DIR or beside the executable, and the fatal message for a corrupt config.json. The
// failure comes before any window, so no display is needed.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// exit_code is -1 when the program was ended by a signal instead of exiting.
struct Outcome {
    int exit_code;
    std::string err;
};

// Runs `program` with NRV_DATA_DIR set to `data_dir` (or unset), collecting standard error.
Outcome run_program(const fs::path& program, const char* data_dir) {
    int pipefd[2];
    EXPECT_EQ(::pipe(pipefd), 0);
    // The environment is changed in the child, so the test process keeps its own. If the program
    // cannot be started, the child leaves at once with 127 and runs no further test code.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipefd[1], 2);
        ::close(pipefd[0]);
        ::close(pipefd[1]);
        if (data_dir)
            ::setenv("NRV_DATA_DIR", data_dir, 1);
        else
            ::unsetenv("NRV_DATA_DIR");
        ::unsetenv("DISPLAY");
        ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(pipefd[1]);
    std::string err;
    std::array<char, 4096> buf;
    // Reading goes on until every write end is closed, which is why the parent closed its own copy
    // first. Waiting for the child before reading could hang once the pipe is full.
    ssize_t n;
    while ((n = ::read(pipefd[0], buf.data(), buf.size())) > 0) err.append(buf.data(), n);
    ::close(pipefd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, err};
}

// Gives the first set-aside configuration in the directory, or an empty path if there is none.
fs::path moved_config(const fs::path& data) {
    for (const auto& e : fs::directory_iterator(data))
        if (e.path().filename().string().rfind("config.corrupt-", 0) == 0) return e.path();
    return {};
}

class NorvaneStartup : public ::testing::Test {
protected:
    void SetUp() override {
        const char* build = std::getenv("NRV_BUILD_DIR");
        ASSERT_NE(build, nullptr);
        program_ = fs::path(build) / "bin" / "norvane";
        ASSERT_TRUE(fs::exists(program_)) << program_;
        dir_ = fs::temp_directory_path() /
               ("nrv-program-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Process ids are reused, so a directory left by an earlier run may have this name.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path program_;
    fs::path dir_;
};

TEST_F(NorvaneStartup, PaddedDataDirOverrideIsUsedTrimmed) {
    // The blank inside the name must survive; just the padding around the whole value is dropped.
    const fs::path data = dir_ / "data dir";
    fs::create_directories(data);
    // A lone brace is unfinished JSON, so the program stops with exit code 1 before it needs a
    // window.
    std::ofstream(data / "config.json") << "{";
    std::string padded = "  " + data.string() + "\t ";
    Outcome r = run_program(program_, padded.c_str());
    EXPECT_EQ(r.exit_code, 1);
    fs::path moved = moved_config(data);
    ASSERT_FALSE(moved.empty()) << r.err;
    EXPECT_EQ(r.err.rfind("failed to build Norvane: Could not parse configuration: ", 0), 0u)
        << r.err;
    EXPECT_NE(r.err.find("; corrupt file preserved at " + moved.string() + "\n"), std::string::npos)
        << r.err;
}

TEST_F(NorvaneStartup, BlankOverrideFallsBackToStartupDataBesideTheProgram) {
    // A copy of the program in a directory of its own, so its startup-data is ours to break.
    const fs::path copy = dir_ / "bin" / "norvane";
    fs::create_directories(copy.parent_path());
    fs::copy_file(program_, copy);
    const fs::path data = copy.parent_path() / "startup-data";
    fs::create_directories(data);
    std::ofstream(data / "config.json") << "[";
    // A null pointer makes run_program unset the variable; both cases must lead to the same
    // directory.
    for (const char* env : {"   ", static_cast<const char*>(nullptr)}) {
        Outcome r = run_program(copy, env);
        EXPECT_EQ(r.exit_code, 1);
        fs::path moved = moved_config(data);
        ASSERT_FALSE(moved.empty()) << r.err;
        EXPECT_NE(r.err.find("corrupt file preserved at " + moved.string()), std::string::npos)
            << r.err;
        // Putting the broken file back under its old name sets up the second round, and leaves no
        // earlier set-aside file for moved_config to find by mistake.
        fs::rename(moved, data / "config.json");
    }
}

}  // namespace
