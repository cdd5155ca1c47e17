// The test fixtures' private OpenSSH sshd for the window tests and the benchmarks, through the
// fixtures' helper program: it prints one JSON line with what a client needs (host, port, the
// key login user and its key, the password user, the known_hosts file, the log) and runs the
// server until its standard input closes. `kill()` stops the server and every session it serves
// while the helper stays up (a server that went away); `killConnections()` kills the sessions
// only, while the server goes on listening (a server that died under its clients and came back);
// `rotate()` gives the server a new host key on the same port, as a rebuilt server has, and
// answers its fingerprint; `pause()` stops the server and its sessions where they are and
// `resume()` lets them go on, as a server that holds its answers back for a while. `pid` is the
// helper's, the server and its sessions run below it.
import { spawn } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

// Writes the `config.json` of a data directory that holds one saved connection to the peer
// (`info` of startSshdPeer) by the fixtures' client key, as its key login user unless `user`
// names another, whose `forwards` come up when it connects.
export function writeKeyConnection(dataDir, info, { id, name, user = info.loginUser, homeDir = '', forwards = [] }) {
  mkdirSync(dataDir, { recursive: true });
  writeFileSync(join(dataDir, 'config.json'), JSON.stringify({
    connections: [{
      id, name, host: info.host, port: info.port, username: user, authType: 'key',
      privateKeyPath: info.keyPath, agent: '', hostKeyPolicy: 'tofu', homeDir, jump: [], restoreForwards: true,
      forwards, hasPassword: false, hasPassphrase: false, hasPrivateKey: false,
    }],
    settings: {},
  }, null, 2));
}

export function startSshdPeer(program = process.env.NRV_E2E_SSHD_PEER) {
  if (!program) return Promise.reject(new Error('NRV_E2E_SSHD_PEER names no sshd helper'));
  const peer = spawn(program, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => peer.once('exit', resolve));
  const stop = async () => {
    peer.stdin.end();
    await exited;
  };
  const lines = createInterface({ input: peer.stdout });
  // Each line sent is answered by one line.
  const ask = (word) => () =>
    new Promise((resolve) => {
      lines.once('line', resolve);
      peer.stdin.write(`${word}\n`);
    });
  return new Promise((resolve, reject) => {
    lines.once('line', (line) => resolve({
      info: JSON.parse(line), pid: peer.pid, stop, kill: ask('stop'), killConnections: ask('kill-connections'), rotate: ask('rotate'),
      pause: ask('pause'), resume: ask('resume'),
    }));
    exited.then((code) => reject(new Error(`sshd helper exited with ${code}`)));
  });
}
