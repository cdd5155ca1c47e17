#pragma once

namespace nrv::core {
// Hands the heap's free memory back to the system; called once large work has ended.
void release_free_memory();
}  // namespace nrv::core
