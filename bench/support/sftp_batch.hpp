#pragma once
// Timing OpenSSH's sftp beside our own commands, for the benchmarks that compare against it.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ssh/helpers.hpp"
#include "support/loopback.hpp"

namespace nrv::bench {

inline double secs_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// One `sftp -b` run of `commands` (an empty batch times the connection alone); seconds.
inline double sftp_batch(const nrv::testing::OpenSshClient& client,
                         const std::filesystem::path& dir, const std::string& commands) {
    auto batch = dir / "batch";
    std::ofstream(batch) << commands;
    std::vector<std::string> argv{
        "sftp", "-q", "-F", client.config.string(), "-b", batch.string(), client.aliases.front()};
    auto t0 = Clock::now();
    auto r = nrv::testing::run_command(argv, {}, client.env);
    double t = secs_since(t0);
    if (r.status != 0) die("sftp failed: " + r.err);
    return t;
}

}  // namespace nrv::bench
