#pragma once
// Ground shared by the file tests of both sides: file helpers, small trees, and a guard for the
// environment variables a test changes.
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json_text.hpp"

#include "fixtures/sshd.hpp"

namespace nrv::files::test {

namespace fs = std::filesystem;

void write_file(const fs::path& p, const std::string& bytes, mode_t mode = 0644);
std::string read_file(const fs::path& p);
// The permission bits, without following a link; 0 for a missing entry.
mode_t mode_of(const fs::path& p);
bool exists_no_follow(const fs::path& p);
// How many names in a directory hold `infix` (e.g. ".local-rename-").
int count_names_containing(const fs::path& dir, const std::string& infix);
// An empty file; a directory (with its parents) holding f0 .. f{n-1}; root/a1/.../a{levels}
// (answers the deepest directory); a sparse file of `size` bytes.
void touch(const fs::path& p);
void fill(const fs::path& dir, int n);
fs::path chain(const fs::path& root, int levels);
void sparse_file(const fs::path& p, std::uint64_t size);

// ---- Folders other users share ----

// A scratch directory the fixtures' other user can reach (mode 0711), holding `shared`, a
// sticky world-writable folder as /tmp is.
struct SharedFolder {
    SharedFolder();
    nrv::testing::TempDir dir{"nrv-files-shared"};
    nrv::testing::OtherUser other = nrv::testing::other_user();
    fs::path shared;
    // Runs `plant` as the other user; fails the test unless it answers "ok".
    void as_other(const std::function<std::string()>& plant) const;
};

// How many of the numbered names part files had before (a per-process counter from 1) a test
// plants things at: more than any run of a suite used.
inline constexpr int OLD_NAMES = 400;
// FIFOs at head + n + tail in `dir` for n from 1 to OLD_NAMES; "ok" or what failed.
std::string plant_fifos(const fs::path& dir, const std::string& head, const std::string& tail);
// Opens every FIFO in `dir` for reading and closes it again: a writer stuck in its open goes on.
void release_fifos(const fs::path& dir);

// Runs `work` and expects it done within `limit`; when it is not, the FIFOs of `dirs` are
// released again and again until it is, so the test fails instead of hanging.
template <class F>
auto done_within(std::chrono::seconds limit, std::vector<fs::path> dirs, F work) {
    // A writer let go that way may write to a FIFO nobody reads: an error, as in the program.
    ::signal(SIGPIPE, SIG_IGN);
    auto f = std::async(std::launch::async, std::move(work));
    if (f.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "still waiting after " << limit.count() << " s";
        while (f.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
            for (const auto& d : dirs) release_fifos(d);
    }
    return f.get();
}

// Sets or clears environment variables and puts the old values back.
class EnvGuard {
public:
    void set(const std::string& name, std::optional<std::string> value);
    ~EnvGuard();

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// A listing's answer text read back as its value, so a test looks at it as at any other answer.
inline std::expected<nlohmann::ordered_json, core::ApiError> as_value(
    std::expected<core::JsonText, core::ApiError> a) {
    if (!a) return std::unexpected(std::move(a.error()));
    return nlohmann::ordered_json::parse(a->text);
}

}  // namespace nrv::files::test
