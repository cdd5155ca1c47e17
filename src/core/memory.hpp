#pragma once

namespace nrv::core {
// Once at start, before any other thread: blocks of a megabyte or more are mapped apart and
// unmapped when freed, and a thread's heap gives back its free top beyond two megabytes.
void bound_retained_memory();

// Hands the heap's free memory back to the system; called once large work has ended.
void release_free_memory();
}  // namespace nrv::core
