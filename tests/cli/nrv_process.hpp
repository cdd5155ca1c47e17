#pragma once
// Runs the real nrv program (or nrv_mcp) as a child with an environment of the test's choosing,
// and reads its standard output and standard error while it runs (so a test can see output
// arrive before the program ends). Standard input is /dev/null, or a pipe the test writes.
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
    // Standard output a pipe whose reading end is closed: every write fails with EPIPE.
    bool stdout_broken = false;
    bool stdin_pipe = false;  // standard input a pipe: write_stdin, close_stdin
};

// build/bin/nrv and build/bin/nrv_mcp of this build.
std::filesystem::path nrv_program();
std::filesystem::path nrv_mcp_program();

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
    std::string stderr_so_far();
    // With stdin_pipe: writes all bytes (false when the child no longer reads), or closes the
    // pipe so the child sees the end of its input.
    bool write_stdin(const std::string& bytes);
    void close_stdin();
    // The next line of standard output not taken yet, without its line feed; nothing when none
    // is complete within the limit (or the output ended).
    std::optional<std::string> next_stdout_line(
        std::chrono::milliseconds limit = std::chrono::seconds(20));
    pid_t pid() const { return pid_; }
    // Ends standard input, waits for the end (killing the child after the limit) and returns
    // everything.
    NrvResult finish(std::chrono::milliseconds limit = std::chrono::seconds(60));

private:
    bool wait_for(std::string NrvResult::*stream, const std::string& text,
                  std::chrono::milliseconds limit);

    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    std::size_t taken_ = 0;  // bytes of standard output handed out as lines
    std::mutex mu_;
    std::condition_variable cv_;
    NrvResult result_;
    bool closed_ = false;
    std::thread reader_;
};

NrvResult run_nrv(const std::vector<std::string>& args, const NrvOptions& options = {});

}  // namespace nrv::testing
