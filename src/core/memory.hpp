#pragma once
// Memory that large work took goes back to the system once the work is done.

namespace nrv::core {

// Once at start, before any other thread: blocks of a megabyte or more are mapped apart and
// unmapped when freed, and a thread's heap gives back its free top beyond two megabytes.
void bound_retained_memory();

// Hands the allocator's free memory back to the system. Call it after work that held much
// memory for a moment (a large answer, a flood of output), not on every small one.
void release_free_memory();

}  // namespace nrv::core
