// Starts a WebDriver session on one of our programs and helps the tests talk to its page.
import { execFileSync } from 'node:child_process';
import { mkdtempSync } from 'node:fs';
import { availableParallelism, loadavg } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Builder, By } from 'selenium-webdriver';

export const DRIVER_URL = process.env.NRV_E2E_DRIVER_URL ?? 'http://127.0.0.1:4444';

// How many times longer than on a quiet machine a wait may take before it counts as a failure:
// NRV_E2E_WAIT_SCALE when it is set, else twice the load on each core this process may run on
// (a CI machine may give two cores shared with other work), between 1 and 10. Every wait still
// ends as soon as its event comes; only the point at which one that never comes is given up
// moves. Applied to every driver.wait of a session from startSession and to the driver's script
// time-out.
export const WAIT_SCALE = (() => {
  const given = Number(process.env.NRV_E2E_WAIT_SCALE);
  if (given > 0) return given;
  return Math.min(10, Math.max(1, (2 * loadavg()[0]) / availableParallelism()));
})();
export const scaled = (ms) => Math.round(ms * WAIT_SCALE);

// The driver may still be starting: ask its status a bounded number of times.
async function waitForDriver() {
  for (let i = 0; i < scaled(200); i++) {
    try {
      const r = await fetch(`${DRIVER_URL}/status`);
      if (r.ok) return;
    } catch { /* not listening yet */ }
    await new Promise((done) => setTimeout(done, 50));
  }
  throw new Error(`WebKitWebDriver did not answer at ${DRIVER_URL}`);
}

// A fresh directory below the runner's work area.
export function scratchDir(name) {
  return mkdtempSync(join(process.env.NRV_E2E_WORK ?? '/tmp', `${name}-`));
}

// Builds a small helper program of another process from its C file in this folder (`name`.c)
// with the window's own toolkit, into `dir`; answers its path.
export function buildToolkitProgram(name, dir) {
  const out = join(dir, name);
  const flags = execFileSync('pkg-config', ['--cflags', '--libs', 'gtk+-3.0']).toString().trim().split(/\s+/);
  execFileSync('cc', ['-O1', join(dirname(fileURLToPath(import.meta.url)), `${name}.c`), '-o', out, ...flags]);
  return out;
}

// Starts `binary --automation ...args`. The driver starts it with the driver's own
// environment (the runner's): a per-session setting travels as an argument.
export async function startSession(binary, args = []) {
  if (!binary) throw new Error('no program to drive');
  await waitForDriver();
  const driver = await new Builder()
    .usingServer(DRIVER_URL)
    .withCapabilities({
      browserName: 'norvane',
      'webkitgtk:browserOptions': { binary, args: ['--automation', ...args] },
    })
    .build();
  const wait = driver.wait.bind(driver);
  driver.wait = (condition, timeout, ...rest) =>
    wait(condition, typeof timeout === 'number' ? scaled(timeout) : timeout, ...rest);
  await driver.manage().setTimeouts({ script: scaled(30000) });
  return driver;
}

// Invokes a command through the page's shell object; answers {ok, value} or {ok: false, error}.
export async function invoke(driver, cmd, args) {
  return driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     window.__NRV_SHELL__.invoke(arguments[0], arguments[1]).then(
       (value) => done({ ok: true, value }),
       (error) => done({ ok: false, error: error instanceof Error ? String(error) : error }));`,
    cmd, args);
}

// Waits (bounded by the driver's script timeout) until the page says it is ready.
export async function waitForPage(driver, flag = 'document.readyState === "complete"') {
  await driver.wait(() => driver.executeScript(`return ${flag};`), 10000);
}

// Clicks the element that `css` names. Lists re-render whole on every state event, so the
// element found may be replaced before the click lands: find it again and retry a few times.
export async function clickFresh(driver, css) {
  for (let attempt = 0; ; attempt++) {
    try {
      await driver.findElement(By.css(css)).click();
      return;
    } catch (e) {
      if (e.name !== 'StaleElementReferenceError' || attempt >= 20) throw e;
    }
  }
}

// Collapses the transfer station panel (a test of another page wants the whole workspace) and
// closes the station's one-time notice if it is showing. The collapsed state is kept in the
// webview's storage, so a later window of the same run starts collapsed too.
export async function collapseTransferPanel(driver) {
  await driver.wait(() => driver.executeScript('return !!(window.App && App.transfer && App.transfer.state && App.transfer.state.ready);'), 10000);
  await driver.executeScript(`
    if (App.transfer.panelVisible()) document.getElementById('btn-transfer-toggle').click();
    for (const n of document.querySelectorAll('#toasts .toast')) {
      if (n.style.getPropertyValue('--toast-life') === '12000ms') n.remove();
    }`);
}
