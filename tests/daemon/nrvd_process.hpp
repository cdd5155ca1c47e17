#pragma once
// The real nrvd program as a child of the test: started with arguments and extra environment,
// its standard output and error kept in files, killed when the test process dies.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace nrv::daemon::test {

using namespace std::chrono_literals;

std::filesystem::path nrvd_path();

class NrvdProcess {
public:
    NrvdProcess(const std::vector<std::string>& args, const std::vector<std::string>& env = {});
    ~NrvdProcess();
    NrvdProcess(const NrvdProcess&) = delete;
    NrvdProcess& operator=(const NrvdProcess&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int sig) const;
    // The exit status (128 + signal for a killed one), or nothing when it still runs at the limit.
    std::optional<int> wait(std::chrono::milliseconds limit = 30s);
    std::string out() const;
    std::string err() const;

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::filesystem::path dir_;
};

// Runs nrvd to its end: status, stdout, stderr.
struct Finished {
    int status = -1;
    std::string out;
    std::string err;
};
Finished run_nrvd(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                  std::chrono::milliseconds limit = 60s);

// Waits until the path exists (true) or the limit passed.
bool wait_for_file(const std::filesystem::path& path, std::chrono::milliseconds limit = 20s);
std::string read_text(const std::filesystem::path& path);

}  // namespace nrv::daemon::test
