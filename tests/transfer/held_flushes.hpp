#pragma once
// Holds this process's disk flushes (fsync, fdatasync, syncfs) while an object of it lives:
// each flush waits at its start until the test lets it go, so a test can look at what the
// others can do while a flush is under way, as on a slow disk. The three functions are
// defined in held_flushes.cpp, which a test executable links to take them over from the C
// library; outside a HeldFlushes scope they flush at once.
#include <chrono>
#include <cstddef>

namespace nrv::transfer::test {

class HeldFlushes {
public:
    HeldFlushes();
    ~HeldFlushes();  // lets every flush go, waiting and later
    HeldFlushes(const HeldFlushes&) = delete;
    HeldFlushes& operator=(const HeldFlushes&) = delete;

    // Waits until a flush is held; false when none came within `limit`.
    bool wait_for_held(std::chrono::milliseconds limit);
    // Lets the flushes held now go on; later ones are held again.
    void release_held();
    // Lets every flush go from now on.
    void release_all();
};

}  // namespace nrv::transfer::test
