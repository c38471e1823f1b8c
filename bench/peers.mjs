// The client's side for the benchmark, in a process of its own (pinned to the
// client core): the key-set server with an RSA "enc" key for personal data as
// JWE, and the notification receiver that counts what it gets.
//
// Prints one JSON line {"keysetURL", "notificationURL", "statsURL"} when ready.
// GET <statsURL> answers {"count", "first", "last"} (times in ms since the
// epoch); POST <statsURL> resets the counters. Ends on SIGTERM or when stdin closes.
import crypto from 'node:crypto';
import http from 'node:http';

const { publicKey } = crypto.generateKeyPairSync('rsa', { modulusLength: 2048 });
const keySet = JSON.stringify({ keys: [{ ...publicKey.export({ format: 'jwk' }), kid: 'bench-enc', use: 'enc' }] });

let stats = { count: 0, bad: 0, first: 0, last: 0 };

const server = http.createServer((req, res) => {
  if (req.url === '/jwks') {
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(keySet);
    return;
  }
  if (req.url === '/stats') {
    if (req.method === 'POST') stats = { count: 0, bad: 0, first: 0, last: 0 };
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(stats));
    return;
  }
  // A notification: counted once its whole body is in.
  let size = 0;
  req.on('data', (chunk) => { size += chunk.length; });
  req.on('end', () => {
    const now = Date.now();
    if (req.method === 'POST' && size > 0 && (req.headers.authorization ?? '').startsWith('Bearer ')) {
      if (stats.count === 0) stats.first = now;
      stats.count++;
      stats.last = now;
    } else {
      stats.bad++;
    }
    res.writeHead(204);
    res.end();
  });
});
server.keepAliveTimeout = 60_000;

server.listen(0, '127.0.0.1', () => {
  const base = `http://127.0.0.1:${server.address().port}`;
  process.stdout.write(JSON.stringify({
    keysetURL: `${base}/jwks`, notificationURL: `${base}/notification`, statsURL: `${base}/stats`,
  }) + '\n');
});

const stop = () => { server.closeAllConnections(); server.close(() => process.exit(0)); };
process.on('SIGTERM', stop);
process.stdin.on('end', stop);
process.stdin.resume();
