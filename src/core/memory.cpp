#include "core/memory.hpp"

#include <malloc.h>

namespace nrv::core {
// glibc keeps what a program frees in its arenas (one per thread that allocates, up to eight
// per core) and returns it to the system only from the top of an arena, once more than the trim
// threshold is free there. After a burst of large short-lived buffers (a flood of terminal
// output, a large listing) most of that memory lies free in the middle of the arenas and stays
// resident. malloc_trim(0) walks every arena and gives back each whole free page.
void release_free_memory() {
    malloc_trim(0);
}
}  // namespace nrv::core
