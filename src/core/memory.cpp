#include "core/memory.hpp"

#include <malloc.h>

namespace nrv::core {
namespace {
constexpr int MAPPED_FROM_BYTES = 1 << 20;
constexpr int TRIMMED_BEYOND_BYTES = 2 << 20;
}  // namespace

// glibc raises both of these for good the first time a large mapped block is freed: after one
// listing of a hundred thousand entries (a 13 MB text), blocks up to 13 MB came from the arenas
// and each arena kept up to twice that (25 MB) free at its top, which malloc_trim does not give
// back on the arenas of threads other than the first. Every runtime thread that answered a
// listing kept about 20 MB for good; with the bounds fixed, they keep none of it.
void bound_retained_memory() {
    mallopt(M_MMAP_THRESHOLD, MAPPED_FROM_BYTES);
    mallopt(M_TRIM_THRESHOLD, TRIMMED_BEYOND_BYTES);
}

// glibc keeps what a program frees in its arenas (one per thread that allocates, up to eight
// per core) and returns it to the system only from the top of an arena, once more than the trim
// threshold is free there. After a burst of large short-lived buffers (a flood of terminal
// output, a large listing) most of that memory lies free in the middle of the arenas and stays
// resident. malloc_trim(0) walks every arena and gives back each whole free page.
void release_free_memory() {
    malloc_trim(0);
}
}  // namespace nrv::core
