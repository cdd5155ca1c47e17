#pragma once
// Runs the real nrv program as a child with an environment of the test's choosing, and reads its
// standard output and standard error while it runs (so a test can see output arrive before the
// program ends).
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nrv::testing {

struct NrvResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

struct NrvOptions {
    // Added to a minimal environment (PATH, LANG and HOME, the latter an empty directory of the
    // test run), so nothing of the machine's own set-up takes part.
    std::map<std::string, std::string> env;
    std::optional<std::filesystem::path> program;  // default: build/bin/nrv
    std::optional<std::filesystem::path> cwd;
    bool stdout_to_full = false;  // standard output on /dev/full: every write fails
};

// build/bin/nrv of this build.
std::filesystem::path nrv_program();

class NrvProcess {
public:
    NrvProcess(const std::vector<std::string>& args, const NrvOptions& options = {});
    ~NrvProcess();
    NrvProcess(const NrvProcess&) = delete;
    NrvProcess& operator=(const NrvProcess&) = delete;

    // Waits until standard output holds the text; false when the limit passes first.
    bool wait_stdout(const std::string& text,
                     std::chrono::milliseconds limit = std::chrono::seconds(20));
    bool wait_stderr(const std::string& text,
                     std::chrono::milliseconds limit = std::chrono::seconds(20));
    std::string stdout_so_far();
    pid_t pid() const { return pid_; }
    // Waits for the end (killing the child after the limit) and returns everything.
    NrvResult finish(std::chrono::milliseconds limit = std::chrono::seconds(60));

private:
    bool wait_for(std::string NrvResult::*stream, const std::string& text,
                  std::chrono::milliseconds limit);

    pid_t pid_ = -1;
    std::mutex mu_;
    std::condition_variable cv_;
    NrvResult result_;
    bool closed_ = false;
    std::thread reader_;
};

NrvResult run_nrv(const std::vector<std::string>& args, const NrvOptions& options = {});

}  // namespace nrv::testing
