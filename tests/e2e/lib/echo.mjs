// A TCP echo server on loopback for the forward tests, and a stream of bytes sent through a
// port to it and back, both ways hashed.
import { createHash } from 'node:crypto';
import net from 'node:net';

// Answers the server, listening on a free loopback port (`server.address().port`).
export async function startEchoServer() {
  const server = net.createServer((s) => s.pipe(s));
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return server;
}

// Sends `total` bytes through `port` in pieces of `chunk`: one piece every `everyMs` ms (a
// steady pace a sampling page sees), or with `everyMs` 0 as fast as the socket takes them.
// Resolves once every byte came back: {sent, got} digests and `back`, the bytes received.
export function streamThrough(port, total, chunk, everyMs) {
  return new Promise((resolve, reject) => {
    const sent = createHash('sha256');
    const got = createHash('sha256');
    let out = 0;
    let back = 0;
    const s = net.connect(port, '127.0.0.1');
    s.on('error', reject);
    s.on('data', (d) => {
      got.update(d);
      back += d.length;
      if (back === total) {
        s.end();
        resolve({ sent: sent.digest('hex'), got: got.digest('hex'), back });
      }
    });
    const piece = () => {
      const n = Math.min(chunk, total - out);
      const buf = Buffer.alloc(n);
      for (let i = 0; i < n; i += 4096) buf.writeUInt32LE((out + i) >>> 0, i);
      sent.update(buf);
      out += n;
      return s.write(buf);
    };
    s.on('connect', () => {
      if (everyMs === 0) {
        const more = () => {
          while (out < total) if (!piece()) return void s.once('drain', more);
        };
        more();
        return;
      }
      const timer = setInterval(() => {
        if (out >= total) clearInterval(timer);
        else piece();
      }, everyMs);
    });
  });
}
