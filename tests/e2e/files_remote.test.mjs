// The file page on a connected host in the real window, through the SFTP commands against a
// private OpenSSH sshd: the same steps as on this computer (browse, edit and save, a stale save
// refused as ECONFLICT, uploads and downloads with progress, file actions, 100000 entries).
// The host's files lie in a scratch folder of this machine that the server's login user may
// write, so the test reads and changes them directly.
import { before, after } from 'node:test';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { scratchDir } from './lib/harness.mjs';
import { startSshdPeer } from './lib/sshd.mjs';
import { pageHelpers, defineFilePageTests, startWindow, writeBigFolder } from './lib/files-page.mjs';

const work = scratchDir('files-remote');
const downloads = join(work, 'downloads');
const programLog = join(work, 'norvane.log');
// Outside the runner's private work area, so the server's login user can reach it.
const shared = mkdtempSync(join(tmpdir(), 'nrv-files-remote-'));
const root = join(shared, 'scratch');
let driver;
let peer;
let connectionId;
const { until } = pageHelpers(() => driver);

before(async () => {
  chmodSync(shared, 0o755);
  mkdirSync(join(root, 'big'), { recursive: true });
  chmodSync(root, 0o777);
  chmodSync(join(root, 'big'), 0o777);
  writeBigFolder(join(root, 'big'));
  mkdirSync(downloads, { recursive: true });
  peer = await startSshdPeer();
  const server = peer.info;
  driver = await startWindow(work, { NRV_DATA_DIR: join(work, 'data'), NRV_DOWNLOAD_DIR: downloads }, programLog);
  connectionId = await driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
    const [s] = arguments;
    (async () => {
      App.setLang('en');
      const saved = await api.connections.save({ name: 'Files host', host: s.host, port: s.port, username: s.user,
        authType: 'password', password: s.password, hostKeyPolicy: 'tofu', homeDir: null });
      await App.connections.refresh();
      const id = saved.id || App.state.connections.find((c) => c.port === s.port).id;
      if (!(await App.connections.connect(id))) throw new Error('connect failed');
      App.switchTab('files');
      return id;
    })().then(done, (e) => done('failed: ' + (e && e.message || e)));`, server);
  await until(`App.state.activeId === ${JSON.stringify(connectionId)} && !!App.state.cwd && !!document.querySelector('#tree-pane .tree-node, #tree-pane .tree-note.empty')`,
    'the remote home is listed', 30000);
});

after(async () => {
  if (driver) await driver.quit();
  if (existsSync(programLog)) process.stderr.write(readFileSync(programLog, 'utf8'));
  if (peer) await peer.stop();
  rmSync(shared, { recursive: true, force: true });
});

defineFilePageTests({
  prefix: 'remote', driver: () => driver, target: () => connectionId, root, work, downloads,
  shared: (path) => chmodSync(path, 0o777),
});
