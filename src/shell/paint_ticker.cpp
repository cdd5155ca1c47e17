#include "shell/paint_ticker.hpp"

namespace nrv::shell {

namespace {

constexpr std::string_view PAINT_TICKER = R"NRVJS((function () {
  'use strict';
  const dot = document.createElement('nrv-paint-tick');
  const style = dot.style;
  style.position = 'fixed';
  style.left = '0';
  style.bottom = '0';
  style.width = '1px';
  style.height = '1px';
  style.pointerEvents = 'none';
  let on = false;
  function tick() {
    on = !on;
    style.backgroundColor = on ? 'rgba(0, 0, 0, 0.01)' : 'rgba(0, 0, 0, 0.02)';
  }
  tick();
  document.documentElement.appendChild(dot);
  setInterval(tick, 200);
})();
)NRVJS";

}  // namespace

std::string_view paint_ticker_script() {
    return PAINT_TICKER;
}

}  // namespace nrv::shell
