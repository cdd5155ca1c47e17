#include "core/memory.hpp"

#include <malloc.h>

namespace nrv::core {

namespace {
constexpr int MAPPED_FROM_BYTES = 1 << 20;
constexpr int TRIMMED_BEYOND_BYTES = 2 << 20;
}  // namespace

// The C library raises both of these for good the first time a large mapped block is freed:
// after one listing of a hundred thousand entries (a 13 MB text), blocks up to 13 MB came from
// the heaps and each heap kept up to twice that (25 MB) of free top, which malloc_trim never touches on the
// heaps of threads other than the first. Every runtime thread that answered a listing kept
// about 20 MB for good; fixed, they keep nothing of it.
void bound_retained_memory() {
    ::mallopt(M_MMAP_THRESHOLD, MAPPED_FROM_BYTES);
    ::mallopt(M_TRIM_THRESHOLD, TRIMMED_BEYOND_BYTES);
}

// The C library keeps what is freed in its arenas, one per thread that allocated it: after a
// large answer was built on a runtime thread and freed, what did not go back by the bounds
// above (free blocks between blocks still in use) stays in that thread's arena. Trimming
// returns the free pages of every arena.
void release_free_memory() {
    ::malloc_trim(0);
}

}  // namespace nrv::core
