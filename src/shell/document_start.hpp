#pragma once
// The document-start script that gives our page its one door to the shell.
#include <string>
#include <string_view>

namespace nrv::shell {

// The script with the per-launch key built in.
std::string document_start_script(std::string_view key);

// The page global the shell's batches call (not part of window.__NRV_SHELL__).
std::string_view deliver_function_name();

}  // namespace nrv::shell
