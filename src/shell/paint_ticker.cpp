/*
 * Holds a self-contained page script as text and hands it out unchanged. When run, the script
 * appends a fixed element of 1 by 1 pixel to the document element and, every 200 ms, flips its
 * background between two nearly transparent blacks, so that each tick leaves something to redraw.
 */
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
  let timer = 0;
  function tick() {
    on = !on;
    style.backgroundColor = on ? 'rgba(0, 0, 0, 0.01)' : 'rgba(0, 0, 0, 0.02)';
  }
  // It ticks only while it is in the document: a benchmark takes it out to measure the window as
  // a user has it, where even a timer that changes nothing costs the web process, and may put it
  // back for a screenshot.
  function follow() {
    if (dot.isConnected && !timer) {
      tick();
      timer = setInterval(tick, 200);
    } else if (!dot.isConnected && timer) {
      clearInterval(timer);
      timer = 0;
    }
  }
  new MutationObserver(follow).observe(document.documentElement, { childList: true });
  document.documentElement.appendChild(dot);
  follow();
})();
)NRVJS";

}  // namespace

std::string_view paint_ticker_script() {
    // The view points into a string literal, so it stays valid for the whole process.
    return PAINT_TICKER;
}

}  // namespace nrv::shell
