#pragma once
// Under automation only: a script that keeps one pixel repainting a few times a second. Drawn on
// the CPU, the engine answers a WebDriver screenshot only after its next paint, so a screenshot
// of a page that does not change would never come back.
#include <string_view>

namespace nrv::shell {

std::string_view paint_ticker_script();

}  // namespace nrv::shell
