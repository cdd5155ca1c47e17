/*
 * Puts a gate in front of the process's flush calls. While holding is on, a flush counts itself as
 * held and sleeps until its round is released or holding ends. The gate is one per process, so
 * HeldFlushes objects share it and the end of one opens it for all.
 */
#include "held_flushes.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace nrv::transfer::test {

namespace {

struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool holding = false;
    std::size_t held = 0;     // waiting in the current round
    std::uint64_t round = 0;  // raised by each release_held()
};

Gate& gate() {
    static Gate g;
    return g;
}

void pass_gate() {
    Gate& g = gate();
    std::unique_lock lk(g.mu);
    if (!g.holding) return;
    // A flush held in round 0 goes on once the round is 1; one arriving after that remembers 1 and
    // waits.
    std::uint64_t mine = g.round;
    ++g.held;
    g.cv.notify_all();
    g.cv.wait(lk, [&] { return !g.holding || g.round != mine; });
}

}  // namespace

HeldFlushes::HeldFlushes() {
    std::lock_guard lk(gate().mu);
    gate().holding = true;
}

HeldFlushes::~HeldFlushes() {
    release_all();
}

bool HeldFlushes::wait_for_held(std::chrono::milliseconds limit) {
    Gate& g = gate();
    std::unique_lock lk(g.mu);
    return g.cv.wait_for(lk, limit, [&] { return g.held > 0; });
}

void HeldFlushes::release_held() {
    Gate& g = gate();
    std::lock_guard lk(g.mu);
    ++g.round;
    // Reset here and not by the woken flushes, so the next wait_for_held() counts only newcomers.
    g.held = 0;
    g.cv.notify_all();
}

void HeldFlushes::release_all() {
    Gate& g = gate();
    std::lock_guard lk(g.mu);
    g.holding = false;
    g.held = 0;
    g.cv.notify_all();
}

}  // namespace nrv::transfer::test

// The C library's flushes, taken over for this executable: the gate first, then the system
// call itself.
extern "C" int fsync(int fd) {
    nrv::transfer::test::pass_gate();
    // Enters the kernel directly, since calling fsync here would re-enter this function.
    return static_cast<int>(::syscall(SYS_fsync, fd));
}
extern "C" int fdatasync(int fd) {
    nrv::transfer::test::pass_gate();
    return static_cast<int>(::syscall(SYS_fdatasync, fd));
}
extern "C" int syncfs(int fd) {
    nrv::transfer::test::pass_gate();
    return static_cast<int>(::syscall(SYS_syncfs, fd));
}
