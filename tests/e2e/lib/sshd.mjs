// The test fixtures' private OpenSSH sshd for the window tests and the benchmarks, through the
// fixtures' helper program: it prints one JSON line with what a client needs (host, port, the
// key login user and its key, the password user, the known_hosts file, the log) and runs the
// server until its standard input closes.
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
  return new Promise((resolve, reject) => {
    const lines = createInterface({ input: peer.stdout });
    lines.once('line', (line) => resolve({ info: JSON.parse(line), stop }));
    exited.then((code) => reject(new Error(`sshd helper exited with ${code}`)));
  });
}
