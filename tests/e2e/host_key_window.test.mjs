// A server whose host key changed, in the real window against a private sshd that is given a
// new key on its port (a rebuilt server), in both languages with a screenshot of each: the
// connection is refused and the page says so with its host-key warning naming the host and
// port, held until the user dismisses it; the pin stays in the Secret Service, and removing it
// there with the command the README gives lets the next connection pin the new key.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { clickFresh, scratchDir } from './lib/harness.mjs';
import { startSshdPeer } from './lib/sshd.mjs';
import { pageHelpers, screenshots, startWindow } from './lib/files-page.mjs';

const work = scratchDir('host-key');
const dataDir = join(work, 'data');
const programLog = join(work, 'norvane.log');
let driver;
let peer;
let connId;
const { until, js, run, call, savePasswordConnection } = pageHelpers(() => driver);
const shot = screenshots(() => driver, join(process.env.NRV_E2E_ARTIFACTS ?? work, 'host-key'));

// The pin's entry in the Secret Service, through the desktop's own tool, as the README says.
const pinAttributes = () => ['service', 'nrv-quorl-internal-hostkey', 'user', 'hostkey',
  'target', `nrv-quorl-internal:hostkey:v1:${peer.info.host}:${peer.info.port}`];
const readPin = () => {
  try {
    return execFileSync('secret-tool', ['lookup', ...pinAttributes()]).toString().trim();
  } catch {
    return null;
  }
};
const removePin = () => execFileSync('secret-tool', ['clear', ...pinAttributes()]);
// Connects the saved host from the page: true, or the toasts that say why not.
const connect = async () => (await call(`return await App.connections.connect(arguments[0], { force: true });`, connId)) ||
  js(`[...document.querySelectorAll('#toasts .toast')].map((n) => n.textContent).join(' | ')`);

before(async () => {
  peer = await startSshdPeer();
  driver = await startWindow(work, { NRV_DATA_DIR: dataDir }, programLog);
  connId = await savePasswordConnection(peer.info, 'Rebuilt host');
  assert.equal(typeof connId, 'string', connId);
});

after(async () => {
  if (driver) await driver.quit();
  if (existsSync(programLog)) process.stderr.write(readFileSync(programLog, 'utf8'));
  if (peer) await peer.stop();
});

test('a changed host key is refused with the host-key warning, held until dismissed', async () => {
  const where = `${peer.info.host}:${peer.info.port}`;
  const faults = [];
  for (const lang of ['en', 'zh']) {
    await run('App.setLang(arguments[0]);', lang);
    // First contact pins the key.
    assert.equal(await connect(), true, 'the first contact connects');
    const pinned = readPin();
    assert.match(pinned ?? '', /^SHA256:/, 'the key is pinned in the Secret Service');
    assert.equal(await call(`return await App.connections.disconnect(arguments[0]);`, connId), true);
    const fresh = await peer.rotate();
    assert.notEqual(fresh, pinned, 'the server has another key');
    await run(`document.getElementById('toasts').replaceChildren();`);

    await clickFresh(driver, `#conn-list .conn-item[data-id="${connId}"]`);
    await until(`(App.state.sessions[${JSON.stringify(connId)}] || {}).state === 'error'`, 'the connection is refused', 30000);
    const want = await js(`({ title: t('toast.hostkeyMismatch.title'), msg: t('toast.hostkeyMismatch', { host: arguments[0] }) })`, where);
    const warning = `[...document.querySelectorAll('#toasts .toast')].find((n) => (n.querySelector('.toast-title') || {}).textContent === ${JSON.stringify(want.title)})`;
    await until(`!!${warning}`, 'the host-key warning is shown', 10000)
      .catch(async () => faults.push(`${lang}: the toasts read ${JSON.stringify(await js(`[...document.querySelectorAll('#toasts .toast')].map((n) => n.textContent)`))}`));
    await shot(`host-key-changed-${lang}`);
    if (await js(`!!${warning}`)) {
      const msg = await js(`${warning}.querySelector('.toast-msg').textContent`);
      if (msg !== want.msg) faults.push(`${lang}: the warning reads "${msg}", not "${want.msg}"`);
      // Held: it outlives a toast of the usual life shown beside it, and goes when closed.
      await run(`window.__passing = App.toast('passing by').root;`);
      await until(`!window.__passing.isConnected`, 'the usual toast ran out', 20000);
      if (!(await js(`!!${warning}`))) faults.push(`${lang}: the warning went away by itself`);
      await run(`${warning}.querySelector('.toast-close').click();`);
      await until(`!${warning}`, 'the close button dismisses the warning');
    }
    if (readPin() !== pinned) faults.push(`${lang}: the pin changed on a refusal`);

    // The user, sure the server was rebuilt, removes the pin as the README says.
    removePin();
    assert.equal(readPin(), null, 'the pin is gone');
    assert.equal(await connect(), true, 'the new key is pinned');
    assert.equal(readPin(), fresh);
    assert.equal(await call(`return await App.connections.disconnect(arguments[0]);`, connId), true);
  }
  assert.deepEqual(faults, []);
});
