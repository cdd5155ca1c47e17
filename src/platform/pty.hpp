#pragma once
// Pseudo-terminals and the process that runs on one.
//
// A pty master is shared by three users that each hold their own dup of it: the reader (the
// output of the program), the writer (its input) and the master handle (resize; releasing it
// ends the pty for everyone). Closing a fd does not wake a thread blocked in read or write on
// Linux, so every blocking operation polls the master together with one cancel eventfd, and
// releasing the master handle fires that eventfd. The master's file description is
// non-blocking; the reader and writer block in poll.
//
// The child process is watched through a pidfd: signals go through it, so nothing ever signals
// a pid that was already reaped, and only that one pid is ever waited for.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nrv::platform {

// A file descriptor closed on destruction.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept;
    ~UniqueFd() { reset(); }
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

namespace detail {
struct PtyShared;
struct ProcessShared;
}  // namespace detail

// Output side: blocking reads that end (0 bytes) once the master handle was released or every
// holder of the slave side is gone.
class PtyReader {
public:
    PtyReader() = default;
    // Up to `size` bytes; 0 at the end of the stream.
    std::expected<std::size_t, std::string> read(char* buffer, std::size_t size);

private:
    friend class PtyPair;
    UniqueFd fd_;
    std::shared_ptr<detail::PtyShared> shared_;
    bool draining_ = false;
    std::size_t drained_ = 0;
};

// Input side: writes every byte or fails; a released master handle makes a blocked write fail.
class PtyWriter {
public:
    PtyWriter() = default;
    std::expected<void, std::string> write_all(std::string_view bytes);

private:
    friend class PtyPair;
    UniqueFd fd_;
    std::shared_ptr<detail::PtyShared> shared_;
};

// The handle that sizes the pty. Destroying it closes the pty for the reader and the writer.
class PtyMaster {
public:
    PtyMaster() = default;
    PtyMaster(PtyMaster&&) noexcept = default;
    PtyMaster& operator=(PtyMaster&& o) noexcept;
    ~PtyMaster();
    std::expected<void, std::string> resize(std::uint16_t cols, std::uint16_t rows);
    explicit operator bool() const { return static_cast<bool>(fd_); }

private:
    friend class PtyPair;
    void release();
    UniqueFd fd_;
    std::shared_ptr<detail::PtyShared> shared_;
};

struct ProcessExit {
    std::optional<std::uint32_t> code;  // exit status, or 1 after terminate()
    std::optional<int> signal;          // the signal that ended it, when one did
};

// Terminates the process (SIGKILL through the pidfd); usable apart from the process handle.
class ProcessKiller {
public:
    ProcessKiller() = default;
    // False when the process had already been reaped or the signal could not be sent.
    bool terminate() const;
    explicit operator bool() const { return static_cast<bool>(shared_); }

private:
    friend class ChildProcess;
    std::shared_ptr<detail::ProcessShared> shared_;
};

class ChildProcess {
public:
    ChildProcess() = default;
    pid_t pid() const;
    // Blocks until the process ends. A process that this program terminated reports code 1,
    // like one that exited with 1; one killed by another signal reports 128 + the signal.
    std::expected<ProcessExit, std::string> wait();
    ProcessKiller killer() const;
    bool terminate() const { return killer().terminate(); }
    explicit operator bool() const { return static_cast<bool>(shared_); }

private:
    friend class PtyPair;
    std::shared_ptr<detail::ProcessShared> shared_;
};

struct PtySpawnSpec {
    std::string program;             // an absolute path, or a name looked up in PATH of `env`
    std::vector<std::string> argv;   // argv[0] included
    std::vector<std::string> env;    // "NAME=value"
    std::optional<std::string> cwd;  // inherited when empty
};

// A master and slave pair, before and after the child started.
class PtyPair {
public:
    static std::expected<PtyPair, std::string> open(std::uint16_t cols, std::uint16_t rows);

    // Starts the program with the slave as its controlling terminal and stdin, stdout and
    // stderr, in a new session; returns once the program was executed (or could not be).
    // The slave side is released afterwards either way.
    std::expected<ChildProcess, std::string> spawn(const PtySpawnSpec& spec);

    std::expected<PtyReader, std::string> reader();
    std::expected<PtyWriter, std::string> writer();
    std::expected<PtyMaster, std::string> master();

private:
    UniqueFd master_;
    UniqueFd slave_;
    std::shared_ptr<detail::PtyShared> shared_;
};

// The full path `program` resolves to through `path` (a PATH value), or nothing.
std::optional<std::string> process_find_program(std::string_view program, std::string_view path);

// The directory of the running executable, or nothing.
std::optional<std::string> process_executable_dir();

}  // namespace nrv::platform
