// The test fixtures' private OpenSSH sshd for the window tests and the benchmarks, through the
// fixtures' helper program: it prints one JSON line with what a client needs (host, port, the
// key login user and its key, the password user, the known_hosts file, the log) and runs the
// server until its standard input closes. `kill()` stops the server and every session it serves
// while the helper stays up (a server that went away); `rotate()` gives the server a new host key
// on the same port, as a rebuilt server has, and answers its fingerprint.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';

export function startSshdPeer(program = process.env.NRV_E2E_SSHD_PEER) {
  if (!program) return Promise.reject(new Error('NRV_E2E_SSHD_PEER names no sshd helper'));
  const peer = spawn(program, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => peer.once('exit', resolve));
  const stop = async () => {
    peer.stdin.end();
    await exited;
  };
  const lines = createInterface({ input: peer.stdout });
  const kill = () =>
    new Promise((resolve) => {
      lines.once('line', resolve);
      peer.stdin.write('stop\n');
    });
  const rotate = () =>
    new Promise((resolve) => {
      lines.once('line', resolve);
      peer.stdin.write('rotate\n');
    });
  return new Promise((resolve, reject) => {
    lines.once('line', (line) => resolve({ info: JSON.parse(line), stop, kill, rotate }));
    exited.then((code) => reject(new Error(`sshd helper exited with ${code}`)));
  });
}
