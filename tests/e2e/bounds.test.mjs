// Bounds the service keeps against slow, malicious or faulty peers: deadlines
// on every wait of a connection, strict request framing, metrics whose size
// does not follow the requests, and outbound calls that are capped, never
// redirected for notifications, cancelled with their inbound request and run
// in parallel.
import assert from 'node:assert/strict';
import http from 'node:http';
import zlib from 'node:zlib';
import { after, before, describe, test } from 'node:test';
import { connect, exchange, request, rssKiB, startService, waitFor } from './harness.mjs';
import { clientKeys, NotificationReceiver } from './peers.mjs';
import { claimsFor, signHS256, signRS256, siAuthorize } from './si_helpers.mjs';

const SHORT_MS = 300;
// Scheduling slack on a shared two-core machine, sanitizers included.
const SLACK_MS = 1500;
const UNDER_ASAN = process.env.ASAN_OPTIONS !== undefined;
const NO_KEY = '{"error":"invalid_request","error_description":"unable to get jwks public key to verify request object"}';
const STANDARD_METHODS = new Set(['GET', 'HEAD', 'POST', 'PUT', 'DELETE', 'CONNECT', 'OPTIONS', 'TRACE', 'PATCH', 'other']);

function listen(server) {
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
}

function closeServer(server) {
  server.closeAllConnections?.();
  return new Promise((r) => server.close(r));
}

// Resolves with the milliseconds from now until the socket closes (or null after timeout).
function closedWithin(sock, timeout) {
  const started = Date.now();
  return new Promise((resolve) => {
    if (sock.destroyed) { resolve(0); return; }
    const t = setTimeout(() => resolve(null), timeout);
    sock.on('close', () => { clearTimeout(t); resolve(Date.now() - started); });
    sock.on('error', () => {});
  });
}

function rawSIRequest(requestObject) {
  const body = new URLSearchParams({
    client_id: 'testClient', scope: 'openid mc_kyc_plain', response_type: 'mc_si_async_code', request: requestObject,
  }).toString();
  return 'POST /oidc/si-authorize HTTP/1.1\r\nHost: a\r\nContent-Type: application/x-www-form-urlencoded\r\n'
    + `Content-Length: ${body.length}\r\n\r\n${body}`;
}

describe('connection deadlines', () => {
  let svc;
  before(async () => {
    svc = await startService({ IDLE_TIMEOUT_MILLISECONDS: String(SHORT_MS), REQUEST_READ_TIMEOUT_MILLISECONDS: String(SHORT_MS) });
  });
  after(async () => { await svc.stop(); });

  test('an idle keep-alive connection is closed after the idle timeout', async () => {
    for (const secure of [false, true]) {
      const sock = await connect(secure ? svc.ports.https : svc.ports.http, { secure });
      const replied = new Promise((r) => sock.once('data', r));
      sock.write('GET /health HTTP/1.1\r\nHost: a\r\n\r\n');
      assert.match(String(await replied), /^HTTP\/1\.1 200 OK\r\n/);
      const ms = await closedWithin(sock, SHORT_MS + SLACK_MS + 3000);
      sock.destroy();
      assert.ok(ms !== null && ms >= SHORT_MS - 100 && ms < SHORT_MS + SLACK_MS, `secure=${secure}: closed after ${ms} ms`);
    }
  });

  test('a stalled body is cut within the request read timeout (408 or a plain close)', async () => {
    const stalled = 'POST /debug HTTP/1.1\r\nHost: a\r\nContent-Length: 1000\r\n\r\nabc';
    for (const secure of [false, true]) {
      const r = await exchange(secure ? svc.ports.https : svc.ports.http, stalled, { secure, timeout: SHORT_MS + SLACK_MS + 3000 });
      assert.ok(r.closed, `secure=${secure}: still open after ${r.ms} ms`);
      assert.ok(r.ms < SHORT_MS + SLACK_MS, `secure=${secure}: closed after ${r.ms} ms`);
      assert.ok(r.data === '' || r.data.startsWith('HTTP/1.1 408 '), `secure=${secure}: ${r.data.slice(0, 100)}`);
    }
  });

  test('with no header timeout, an unfinished TLS handshake and header block are still bounded', async () => {
    const noHeader = await startService({
      REQUEST_READ_HEADER_TIMEOUT_MILLISECONDS: '0', REQUEST_READ_TIMEOUT_MILLISECONDS: String(SHORT_MS),
    });
    try {
      const cases = [
        ['TLS handshake never sent', noHeader.ports.https, ''],
        ['TLS handshake cut short', noHeader.ports.https, '\x16\x03\x01\x02\x00\x01'],
        ['header block cut short', noHeader.ports.http, 'GET /health HTTP/1.1\r\nHost: a\r\n'],
      ];
      const results = await Promise.all(cases.map(([, port, data]) => exchange(port, data, { timeout: SHORT_MS + SLACK_MS + 3000 })));
      for (const [i, [what]] of cases.entries()) {
        assert.ok(results[i].closed && results[i].ms < SHORT_MS + SLACK_MS, `${what}: closed=${results[i].closed} after ${results[i].ms} ms`);
      }
    } finally {
      await noHeader.stop();
    }
  });

  test('a stop does not wait for connections that are still sending their request', async () => {
    // The read timeout is far longer than the stop may take.
    const slow = await startService({ REQUEST_READ_TIMEOUT_MILLISECONDS: '20000' });
    const socks = [];
    try {
      for (const secure of [false, true]) {
        const sock = await connect(secure ? slow.ports.https : slow.ports.http, { secure });
        sock.on('error', () => {});
        sock.write('POST /debug HTTP/1.1\r\nHost: a\r\nContent-Length: 1000\r\n\r\nabc');
        socks.push(sock);
      }
      await new Promise((r) => setTimeout(r, 100));
      const started = Date.now();
      const { code } = await slow.stop();
      const ms = Date.now() - started;
      assert.equal(code, 0);
      assert.ok(ms < 3000, `stop took ${ms} ms`);
      for (const name of ['httpServer', 'httpsServer']) {
        assert.ok(slow.findLog(`${name}, success shutdown`), `${name} did not stop in time`);
      }
    } finally {
      for (const s of socks) s.destroy();
      await slow.stop();
    }
  });
});

describe('strict request framing', () => {
  let svc;
  before(async () => { svc = await startService(); });
  after(async () => { await svc.stop(); });

  // Each request is followed by far more bytes than one read takes in, so that
  // a close without draining would reset the connection and lose the reply.
  test('unsupported transfer codings, repeated Host, missing Host and bad targets: one 400, read before the close', async () => {
    const junk = 'z'.repeat(256 * 1024);
    const chunkedBody = `5\r\nhello\r\n0\r\n\r\n${junk}`;
    const post = (version, fields) => `POST /debug HTTP/${version}\r\nHost: a\r\n${fields}\r\n${chunkedBody}`;
    const cases = [
      ['gzip', post('1.1', 'Transfer-Encoding: gzip\r\n')],
      ['chunked, identity', post('1.1', 'Transfer-Encoding: chunked, identity\r\n')],
      ['gzip, chunked', post('1.1', 'Transfer-Encoding: gzip, chunked\r\n')],
      ['xchunked', post('1.1', 'Transfer-Encoding: xchunked\r\n')],
      ['chunked in two fields', post('1.1', 'Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n')],
      ['chunked on HTTP/1.0', post('1.0', 'Transfer-Encoding: chunked\r\n')],
      ['two Host fields', `GET /health HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n${junk}`],
      ['missing Host', `GET /health HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc${junk}`],
      ['bad target', `GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n${junk}`],
    ];
    const runs = [];
    for (const secure of [false, true]) {
      for (const [what, data] of cases) {
        runs.push(exchange(secure ? svc.ports.https : svc.ports.http, data, { secure, timeout: 5000 })
          .then((r) => ({ what: `${what} (secure=${secure})`, r })));
      }
    }
    for (const { what, r } of await Promise.all(runs)) {
      assert.ok(r.closed, `${what}: connection left open`);
      assert.match(r.data, /^HTTP\/1\.1 400 Bad Request/, `${what}: ${r.data.slice(0, 120)}`);
      assert.equal(r.data.split('HTTP/1.1 ').length - 1, 1, `${what}: more than one reply`);
      assert.match(r.data, /\r\nConnection: close\r\n/i, what);
    }
    // The accepted form still works.
    const ok = await exchange(svc.ports.http, post('1.1', 'Transfer-Encoding: Chunked\r\n').replace(junk, ''), { timeout: 1000 });
    assert.match(ok.data, /^HTTP\/1\.1 200 OK/);
    assert.match(ok.data, /"request_body":"hello"/);
  });
});

describe('metrics', () => {
  let svc;
  before(async () => { svc = await startService({ LOG_LEVEL: 'info' }); });
  after(async () => { await svc.stop(); });

  test('1,500 made-up 1 KB methods and 1,500 long paths leave a bounded page with standard method labels', async () => {
    const total = 1500;
    const requests = [];
    for (let i = 0; i < total; i++) {
      const method = `M${i.toString(36)}`.padEnd(1024, 'X');
      requests.push(`${method} /health HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n`);
      requests.push(`GET /p${i}/${'q'.repeat(4000)} HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n`);
    }
    let next = 0;
    const worker = async () => {
      while (next < requests.length) {
        const r = await exchange(svc.ports.http, requests[next++], { timeout: 5000 });
        assert.match(r.data, /^HTTP\/1\.1 \d{3} /);
      }
    };
    await Promise.all(Array.from({ length: 32 }, worker));

    const page = await request(`${svc.metrics}/metrics`, { timeout: 30000 });
    assert.equal(page.status, 200);
    console.log(`metrics page after ${requests.length} requests: ${page.raw.length} bytes`);
    // Before the bounds the methods alone made a 41 MB page. With 1,000 path labels of
    // at most 128 bytes, each in 26 lines of the three HTTP families, 8 MiB is ample.
    assert.ok(page.raw.length < 8 * 1024 * 1024, `page of ${page.raw.length} bytes`);
    const methods = new Set([...page.body.matchAll(/method="([^"]*)"/g)].map((m) => m[1]));
    for (const m of methods) assert.ok(STANDARD_METHODS.has(m), `method label ${m.slice(0, 40)}`);
    assert.ok(methods.has('other') && methods.has('GET'));
    const handlers = new Set([...page.body.matchAll(/http_requests_inflight\{handler="([^"]*)"/g)].map((m) => m[1]));
    assert.ok(handlers.size <= 1001, `${handlers.size} handler labels`);
    for (const h of handlers) assert.ok(Buffer.byteLength(h) <= 128, `handler label of ${Buffer.byteLength(h)} bytes`);
    assert.ok(handlers.has(`/p0/${'q'.repeat(124)}`), 'a long path is cut to 128 bytes');
  });

  test('a POST to the metrics listener with a huge streaming body is answered and closed, memory flat', async () => {
    // A service of its own: the page of the test above is large by itself.
    const fresh = await startService();
    try {
      await postHugeBodyToMetrics(fresh);
    } finally {
      await fresh.stop();
    }
  });
});

// Streams a body announced as 8 GB to the metrics listener; the listener must answer
// and close without taking the body in.
async function postHugeBodyToMetrics(svc) {
  const rssBefore = rssKiB(svc.proc.pid);
  const sock = await connect(svc.ports.metrics);
  sock.on('error', () => {});
  let reply = '';
  sock.on('data', (d) => { reply += d; });
  const closed = closedWithin(sock, 10000);
  sock.write('POST /metrics HTTP/1.1\r\nHost: a\r\nContent-Length: 8000000000\r\n\r\n');
  const chunk = Buffer.alloc(64 * 1024, 'm');
  let sent = 0;
  const started = Date.now();
  // Streams as fast as the service takes it, for at most 5 seconds.
  while (!sock.destroyed && Date.now() - started < 5000) {
    sent += chunk.length;
    if (!sock.write(chunk)) {
      await new Promise((resolve) => {
        const done = () => { clearTimeout(t); sock.off('drain', done); sock.off('close', done); resolve(); };
        const t = setTimeout(done, 50);
        sock.once('drain', done);
        sock.once('close', done);
      });
    }
  }
  const ms = await closed;
  const rssAfter = rssKiB(svc.proc.pid);
  console.log(`metrics POST: ${sent} bytes sent, closed after ${ms} ms, RSS ${rssBefore} -> ${rssAfter} KiB`);
  assert.ok(ms !== null, 'connection still open');
  assert.match(reply, /^HTTP\/1\.1 200 OK\r\n/);
  assert.ok(rssAfter - rssBefore < 32 * 1024, `RSS grew from ${rssBefore} to ${rssAfter} KiB`);
  assert.equal((await request(`${svc.metrics}/metrics`)).status, 200);
}

describe('outbound calls', () => {
  let keys;
  before(async () => { keys = await clientKeys(); });

  test('a client key set served as a gzip bomb is refused as unavailable, memory flat', async () => {
    // 300 MiB of zeros in about 300 KB.
    const bomb = zlib.gzipSync(Buffer.alloc(300 * 1024 * 1024));
    const keySet = http.createServer((req, res) => {
      res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Encoding': 'gzip', 'Content-Length': bomb.length });
      res.end(bomb);
    });
    const port = await listen(keySet);
    const receiver = await new NotificationReceiver().start();
    const svc = await startService({
      CLIENT_JWKS_URL_AUTH: `http://127.0.0.1:${port}/jwks`, CLIENT_NOTIFICATION_URL: receiver.url('/notification'),
    });
    try {
      const rssBefore = rssKiB(svc.proc.pid);
      const r = await siAuthorize(svc.http, await signRS256(claimsFor(svc, receiver), keys.sig.privateKey, 'bomb-kid'));
      const rssAfter = rssKiB(svc.proc.pid);
      console.log(`gzip bomb of ${bomb.length} bytes: RSS ${rssBefore} -> ${rssAfter} KiB`);
      assert.equal(r.status, 400);
      assert.equal(r.body, NO_KEY);
      const line = svc.findLog((l) => l.level === 'warning' && l.msg.startsWith('requestObject, unable to get jwks public key'));
      assert.ok(line, 'no warning of the request-object service');
      assert.match(line.msg, /reply body exceeds 1048576 bytes/);
      assert.ok(rssAfter - rssBefore < 64 * 1024, `RSS grew from ${rssBefore} to ${rssAfter} KiB`);
    } finally {
      await svc.stop();
      await receiver.close();
      await closeServer(keySet);
    }
  });

  // Concurrent fetches of one key set share one transfer, which is aborted once
  // every client waiting for it has hung up.
  test('key-set fetches of clients that hang up are shared and cancelled; a notification beside them is on time', async () => {
    const KEYSET_DELAY_MS = 6000;
    const CLIENTS = 40;
    const fetches = [];  // { closedAt, answered }
    const keySet = http.createServer((req, res) => {
      const f = { closedAt: null, answered: false };
      fetches.push(f);
      res.on('close', () => { if (!f.answered) f.closedAt = Date.now(); });
      setTimeout(() => {
        if (res.destroyed) return;
        f.answered = true;
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ keys: [] }));
      }, KEYSET_DELAY_MS);
    });
    const port = await listen(keySet);
    const receiver = await new NotificationReceiver().start();
    const svc = await startService({
      CLIENT_JWKS_URL_AUTH: `http://127.0.0.1:${port}/jwks`, CLIENT_NOTIFICATION_URL: receiver.url('/notification'),
      SI_NOTIFY_DELAY_SECONDS: '1',
    });
    const clients = [];
    try {
      for (let i = 0; i < CLIENTS; i++) {
        const token = await signRS256(claimsFor(svc, receiver, { correlation_id: `hang-${i}` }), keys.sig.privateKey, `unknown-${i}`);
        const sock = await connect(svc.ports.http);
        sock.on('error', () => {});
        sock.write(rawSIRequest(token));
        clients.push(sock);
      }
      const inflight = async () => {
        const page = await request(`${svc.metrics}/metrics`);
        const m = page.body.match(/http_requests_inflight\{handler="\/oidc\/si-authorize"[^}]*\} (\d+)/);
        return m ? Number(m[1]) : 0;
      };
      await waitFor(async () => (await inflight()) === CLIENTS, { timeout: 5000, what: 'every request waiting for the key set' });
      assert.equal(fetches.length, 1, 'one transfer for every waiting request');

      const notified = await siAuthorize(svc.http, await signHS256(claimsFor(svc, receiver, { correlation_id: 'beside' })));
      assert.equal(notified.status, 200, notified.body);
      const acceptedAt = Date.now();
      const id = JSON.parse(notified.body).auth_req_id;

      // While one client still waits, the transfer goes on.
      for (const s of clients.slice(1)) s.destroy();
      await waitFor(async () => (await inflight()) === 1, { timeout: 3000, what: 'the others to hang up' });
      assert.equal(fetches[0].closedAt, null, 'the shared fetch was cut while a client still waited');
      const hungUpAt = Date.now();
      clients[0].destroy();
      await waitFor(() => fetches.every((f) => f.closedAt !== null), { timeout: 3000, what: 'key-set fetch cancelled' });
      const latest = Math.max(...fetches.map((f) => f.closedAt)) - hungUpAt;
      console.log(`the shared key-set fetch closed ${latest} ms after the last client hung up`);
      assert.ok(latest < SLACK_MS, `fetch closed ${latest} ms after the hang-up`);
      assert.equal(fetches.length, 1);

      const n = await waitFor(() => receiver.on('/notification').find((x) => x.form?.auth_req_id === id), { timeout: 5000, what: 'notification' });
      const late = n.at - acceptedAt;
      assert.ok(late >= 900 && late < 1500 + (UNDER_ASAN ? 1000 : 0), `notification due after 1 s arrived after ${late} ms`);
      assert.deepEqual(svc.lines.filter((l) => l.level === 'error' && /handler error|connection error/.test(l.msg ?? '')), []);
      assert.equal((await request(`${svc.http}/health`)).status, 200);
    } finally {
      for (const s of clients) s.destroy();
      await svc.stop();
      await receiver.close();
      await closeServer(keySet);
    }
  });

  test('a stop with 40 pending notifications and a slow receiver takes about one receiver delay', async () => {
    const RECEIVER_DELAY_MS = 2000;
    const receiver = await new NotificationReceiver().start();
    receiver.delayMs = RECEIVER_DELAY_MS;
    const svc = await startService({
      CLIENT_NOTIFICATION_URL: receiver.url('/notification'), SI_NOTIFY_DELAY_SECONDS: '600', SI_AUTH_TTL_SECONDS: '1200',
      LOG_LEVEL: 'info',
    });
    try {
      const accepted = new Set();
      for (let i = 0; i < 40; i++) {
        const r = await siAuthorize(svc.http, await signHS256(claimsFor(svc, receiver, { correlation_id: `stop-${i}` })));
        assert.equal(r.status, 200, r.body);
        accepted.add(JSON.parse(r.body).auth_req_id);
      }
      const started = Date.now();
      const { code } = await svc.stop();
      const ms = Date.now() - started;
      console.log(`stop with 40 pending notifications, receiver delay ${RECEIVER_DELAY_MS} ms: ${ms} ms`);
      assert.equal(code, 0);
      const delivered = new Set(receiver.on('/notification').map((n) => n.form.auth_req_id));
      assert.deepEqual([...delivered].sort(), [...accepted].sort());
      // Eight at a time would take five receiver delays.
      assert.ok(ms >= RECEIVER_DELAY_MS - 100 && ms < 2 * RECEIVER_DELAY_MS, `stop took ${ms} ms`);
      assert.equal(svc.lines.filter((l) => l.msg?.startsWith('notifier service, error on send notification')).length, 0);
    } finally {
      await svc.stop();
      await receiver.close();
    }
  });

  test('a notification answered with 307 is not re-posted elsewhere; the failure is logged with a cut reply', async () => {
    let elsewhere = 0;
    let posted = 0;
    const receiver = http.createServer((req, res) => {
      req.resume();
      req.on('end', () => {
        if (req.url === '/notification') {
          posted++;
          res.writeHead(307, { Location: `http://127.0.0.1:${receiver.address().port}/elsewhere` });
          res.end('r'.repeat(5000));
        } else {
          elsewhere++;
          res.writeHead(204);
          res.end();
        }
      });
    });
    const port = await listen(receiver);
    const target = { url: (p) => `http://127.0.0.1:${port}${p}` };
    const svc = await startService({ CLIENT_NOTIFICATION_URL: target.url('/notification'), SI_NOTIFY_DELAY_SECONDS: '0' });
    try {
      const r = await siAuthorize(svc.http, await signHS256(claimsFor(svc, target)));
      assert.equal(r.status, 200, r.body);
      const id = JSON.parse(r.body).auth_req_id;
      const line = await svc.waitLog((l) => l.msg?.startsWith(`notifier service, error on send notification, authRequestID: ${id}, error: `));
      assert.equal(line.level, 'error');
      assert.match(line.msg, /status code: 307/);
      assert.ok(line.msg.includes('r'.repeat(1024)) && !line.msg.includes('r'.repeat(1025)), 'reply not cut at 1 KiB');
      // The redirect would have been followed at once, before the failure was logged.
      assert.equal(posted, 1);
      assert.equal(elsewhere, 0);
    } finally {
      await svc.stop();
      await closeServer(receiver);
    }
  });
});
