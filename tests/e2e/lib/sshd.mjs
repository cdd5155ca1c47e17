// A private OpenSSH sshd on a free loopback port for the window tests and the benchmarks: its
// own config, host key and client key, the current user allowed in by that key. As root with no
// /run/sshd it gets a private /run in a mount namespace of its own.
import { spawn, spawnSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, openSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { join } from 'node:path';

export const freePort = () => new Promise((resolve) => {
  const s = createServer().listen(0, '127.0.0.1', () => {
    const { port } = s.address();
    s.close(() => resolve(port));
  });
});

// Starts it in `dir` and waits until it listens. The answer holds the port, the user, the
// client key, a known_hosts file with the host key, and the process (kill it when done).
export async function startPrivateSshd(dir) {
  mkdirSync(dir, { recursive: true });
  for (const [name, comment] of [['host_ed25519', 'e2e-host'], ['client_ed25519', 'e2e-client']])
    spawnSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-C', comment, '-f', join(dir, name)]);
  copyFileSync(join(dir, 'client_ed25519.pub'), join(dir, 'authorized_keys'));
  const port = await freePort();
  const user = spawnSync('id', ['-un']).stdout.toString().trim();
  const cfg = join(dir, 'sshd_config');
  writeFileSync(cfg, [
    `Port ${port}`, 'ListenAddress 127.0.0.1', `HostKey ${join(dir, 'host_ed25519')}`,
    `PidFile ${join(dir, 'sshd.pid')}`, `AuthorizedKeysFile ${join(dir, 'authorized_keys')}`,
    'StrictModes no', 'PermitRootLogin yes', 'PubkeyAuthentication yes', 'PasswordAuthentication no',
    'KbdInteractiveAuthentication no', 'UsePAM no', 'PrintMotd no', 'UseDNS no', 'LogLevel VERBOSE',
    'Subsystem sftp internal-sftp', '',
  ].join('\n'));
  const log = join(dir, 'sshd.log');
  const needsRun = process.getuid() === 0 && !existsSync('/run/sshd');
  const argv = needsRun
    ? ['unshare', '--mount', '--propagation', 'private', 'sh', '-c',
      'mount -t tmpfs -o mode=755,size=1m tmpfs /run && mkdir -m 755 /run/sshd && exec /usr/sbin/sshd -D -e -f "$0"', cfg]
    : ['/usr/sbin/sshd', '-D', '-e', '-f', cfg];
  const out = openSync(log, 'a');
  const child = spawn(argv[0], argv.slice(1), { stdio: ['ignore', out, out] });
  const listening = () => existsSync(log) && readFileSync(log, 'utf8').includes('Server listening');
  for (let i = 0; i < 500 && !listening(); i++) await new Promise((r) => setTimeout(r, 10));
  if (!listening()) {
    child.kill();
    throw new Error(`sshd did not start; its log:\n${existsSync(log) ? readFileSync(log, 'utf8') : ''}`);
  }
  const knownHosts = join(dir, 'known_hosts');
  writeFileSync(knownHosts, `[127.0.0.1]:${port} ${readFileSync(join(dir, 'host_ed25519.pub'), 'utf8')}`);
  return { port, user, key: join(dir, 'client_ed25519'), knownHosts, log, process: child };
}
