#pragma once
// The document-start script that gives our page its one door to the shell.
#include <string>
#include <string_view>

namespace nrv::shell {

// The script with the per-launch key built in.
std::string shim_script(std::string_view key);

// The page global the shell's batches call (not part of window.__NRV_SHELL__).
std::string_view deliver_function_name();

// Under automation only: keeps one pixel repainting a few times a second. Drawn on the CPU, the
// engine answers a WebDriver screenshot only after its next paint, so a screenshot of a page
// that does not change would never come back.
std::string_view automation_paint_script();

}  // namespace nrv::shell
