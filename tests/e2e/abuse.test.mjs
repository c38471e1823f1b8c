// Abuse of the real binary: many idle and slow connections, oversized header
// blocks and bodies, and a long run of malformed requests, after which the
// service still answers with a flat memory footprint.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { basic, connect, exchange, request, rssKiB, startService } from './harness.mjs';

const HEADER_TIMEOUT_MS = 1000;
const BODY_MAX = 1000;
const HEADER_MAX = 10000;

// A deterministic generator, so that a failing run can be repeated.
function prng(seed) {
  let s = seed >>> 0;
  return () => {
    s = (s + 0x6d2b79f5) >>> 0;
    let t = s;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const VALID = [
  'GET /health HTTP/1.1\r\nHost: a\r\n\r\n',
  'POST /oidc/token HTTP/1.1\r\nHost: a\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 29\r\n\r\ngrant_type=authorization_code',
  'GET /oidc/authorize?scope=openid&client_id=testClient&response_type=code HTTP/1.1\r\nHost: a\r\n\r\n',
  'POST /debug HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n',
];

// One malformed request of a kind picked by rnd; every kind is ended by the
// client's half-close, so no exchange waits for a timeout.
function malformed(rnd, i) {
  const pick = (a) => a[Math.floor(rnd() * a.length)];
  const bytes = (n) => Buffer.from(Array.from({ length: n }, () => Math.floor(rnd() * 256)));
  switch (i % 9) {
    case 0: return bytes(1 + Math.floor(rnd() * 2000));
    case 1: { const v = pick(VALID); return v.slice(0, Math.floor(rnd() * v.length)); }
    case 2: return `POST /debug HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n${pick([
      'zz\r\nhello\r\n0\r\n\r\n', '5\r\nhelloXX0\r\n\r\n', 'ffffffffffffffffffff\r\nx\r\n', '5;a=\x01\r\nhello\r\n0\r\n\r\n',
      '-1\r\nx\r\n0\r\n\r\n', '3\r\nabc\r\n0\r\nBad Trailer\r\n\r\n', '800\r\n' + 'x'.repeat(2048) + '\r\n0\r\n\r\n', '5\r\nhel'])}`;
    case 3: {
      const n = pick([150, 600, 3000]);
      return `GET /debug HTTP/1.1\r\nHost: a\r\n${Array.from({ length: n }, (_, k) => `X-H${k}: v${k}\r\n`).join('')}\r\n`;
    }
    case 4: return `${pick(['GET', 'POST', 'GET', 'PUT'])} ${pick([
      '%zz', 'http://[::1', '/oidc/authorize?%zz=%%&scope=%', '*', '//\x7f', '/a/../../etc/passwd', '/verify/%00',
      'http://user:pw@host:99999/health', '/' + 'a'.repeat(9000), '/oidc/token?' + '&'.repeat(500), '/\u00ff\u00fe',
      '/oidc/si-authorize?request=a.b.c&client_id=testClient&scope=openid'])} HTTP/1.1\r\nHost: a\r\n\r\n`;
    case 5: return pick([
      'GET / HTTP/9.9\r\nHost: a\r\n\r\n', 'GET / HTTX/1.1\r\n\r\n', 'GET /health HTTP/1.1\r\n\r\n', 'G\x00T / HTTP/1.1\r\n\r\n',
      'GET /health\r\n\r\n', '\r\n\r\n\r\n', ' GET /health HTTP/1.1\r\nHost: a\r\n\r\n']);
    case 6: return `POST /oidc/token HTTP/1.1\r\nHost: a\r\n${pick([
      'Content-Length: 5\r\nContent-Length: 6\r\n', 'Content-Length: -1\r\n', 'Content-Length: 1x\r\n',
      'Content-Length: 99999999999999999999999\r\n', 'Content-Length: 3\r\nTransfer-Encoding: chunked\r\n',
      'Transfer-Encoding: gzip, chunked, identity\r\n'])}\r\nabcdef`;
    case 7: return `GET /health HTTP/1.1\r\nHost: a\r\n${pick([
      'X-Nul: a\x00b\r\n', 'X-Fold: a\r\n  b\r\n', 'NoColon\r\n', 'Bad Name: x\r\n', 'X-Ctl: \x01\x02\r\n', ': empty\r\n',
      'Authorization: Basic !!!\r\n', 'Authorization: Bearer Bearer\r\n'])}\r\n`;
    default: return `POST ${pick(['/oidc/token', '/oidc/si-authorize', '/oidc/kyc-match-split', '/oidc/premiuminfo', '/debug'])} HTTP/1.1\r\n`
      + `Host: a\r\nContent-Type: ${pick(['application/json', 'application/x-www-form-urlencoded', 'application/jwt'])}\r\n`
      + `Authorization: ${pick(['Bearer x', basic('testClient', 'plumCarver'), 'Basic', ''])}\r\n`
      + `Connection: close\r\nContent-Length: 40\r\n\r\n${bytes(40).toString('latin1')}`;
  }
}

describe('connection abuse', () => {
  let svc;
  before(async () => {
    svc = await startService({
      REQUEST_READ_HEADER_TIMEOUT_MILLISECONDS: String(HEADER_TIMEOUT_MS),
      REQUEST_BODY_MAX_SIZE: String(BODY_MAX),
      // The journal keeps up to 64 KiB per event and its slots keep their buffers, so a
      // full-size ring would still be filling while the footprint is measured; a small one
      // is full after the warm-up. (Its own bound is the console suite's.)
      CONSOLE_JOURNAL_SIZE: '16',
    });
  });
  after(async () => { await svc.stop(); });

  test('a thousand idle connections and slow header senders do not stop other clients', async () => {
    // Idle keep-alive connections: each served one request and then stays open.
    const idle = [];
    for (let i = 0; i < 1000; i += 100) {
      idle.push(...await Promise.all(Array.from({ length: 100 }, async () => {
        const sock = await connect(svc.ports.http);
        const replied = new Promise((r) => sock.once('data', r));
        sock.write('GET /health HTTP/1.1\r\nHost: a\r\n\r\n');
        await replied;
        return sock;
      })));
    }
    // Slow senders: one header byte every 100 ms, never finishing within the header timeout.
    const slowClosed = [];
    const slow = await Promise.all(Array.from({ length: 50 }, async (_, k) => {
      const sock = await connect(k % 2 ? svc.ports.https : svc.ports.http, { secure: k % 2 === 1 });
      const started = Date.now();
      slowClosed.push(new Promise((r) => sock.on('close', () => r(Date.now() - started))));
      sock.on('error', () => {});
      const text = 'GET /health HTTP/1.1\r\nHost: a\r\nX-Slow: ' + 'z'.repeat(200);
      let n = 0;
      sock.timer = setInterval(() => { if (!sock.destroyed) sock.write(text[n++ % text.length]); }, 100);
      return sock;
    }));

    try {
      for (const base of [svc.http, svc.https]) {
        for (let i = 0; i < 10; i++) {
          const started = Date.now();
          const r = await request(`${base}/health`, { timeout: 3000 });
          assert.equal(r.status, 200);
          assert.ok(Date.now() - started < 1000, `health took ${Date.now() - started} ms`);
        }
      }
      // The header timeout ends every slow sender, whatever it keeps sending.
      const closedAfter = await Promise.all(slowClosed);
      for (const ms of closedAfter) assert.ok(ms >= HEADER_TIMEOUT_MS - 100 && ms < HEADER_TIMEOUT_MS + 3000, `closed after ${ms} ms`);
      // The idle connections were kept and still serve.
      for (const sock of idle.slice(0, 5)) {
        assert.ok(!sock.destroyed);
        const replied = new Promise((r) => sock.once('data', r));
        sock.write('GET /version HTTP/1.1\r\nHost: a\r\n\r\n');
        assert.match(String(await replied), /^HTTP\/1\.1 200 OK\r\n/);
      }
    } finally {
      for (const s of slow) { clearInterval(s.timer); s.destroy(); }
      for (const s of idle) s.destroy();
    }
  });

  test('header blocks over the limit get 431 on both listeners; just under the limit is served', async () => {
    const manyHeaders = Array.from({ length: 1000 }, (_, k) => `X-H${k}: ${'v'.repeat(8)}\r\n`).join('');
    const cases = [
      ['one long header', `X-Big: ${'x'.repeat(HEADER_MAX + 100)}\r\n`, 431],
      ['many headers', manyHeaders, 431],
      ['just under the limit', `X-Big: ${'x'.repeat(HEADER_MAX - 200)}\r\n`, 200],
    ];
    for (const secure of [false, true]) {
      for (const [what, headers, status] of cases) {
        const r = await exchange(secure ? svc.ports.https : svc.ports.http,
          `GET /health HTTP/1.1\r\nHost: a\r\nConnection: close\r\n${headers}\r\n`, { secure });
        assert.match(r.data, new RegExp(`^HTTP/1\\.1 ${status} `), `${what} secure=${secure}`);
        assert.ok(r.closed, what);
      }
    }
  });

  test('bodies over the limit: token answers 500, debug an empty 200, and the connection closes', async () => {
    const auth = `Authorization: ${basic('testClient', 'plumCarver')}\r\n`;
    const form = (n) => { const f = 'grant_type=authorization_code&code=none&redirect_uri=x&pad='; return f + 'p'.repeat(n - f.length); };
    const post = (path, body, extra = '') =>
      `POST ${path} HTTP/1.1\r\nHost: a\r\nContent-Type: application/x-www-form-urlencoded\r\n${extra}Content-Length: ${body.length}\r\n\r\n${body}`;
    const chunked = (body) => `POST /debug HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n${body.length.toString(16)}\r\n${body}\r\n0\r\n\r\n`;
    const cases = [
      // [what, request, status, body check, closed]
      ['token over the limit', post('/oidc/token', form(BODY_MAX + 1), auth), 500, /\r\n\r\nInternal Server Error\n$/, true],
      ['token at the limit', post('/oidc/token', form(BODY_MAX), auth), 400, /"error":"invalid_grant"|"error":"invalid_request"/, false],
      ['debug over the limit', post('/debug', 'x'.repeat(BODY_MAX + 1)), 200, /\r\nContent-Length: 0\r\n/i, true],
      ['debug chunked over the limit', chunked('y'.repeat(BODY_MAX * 3)), 200, /\r\nContent-Length: 0\r\n/i, true],
      // Far more than one read takes in: the reply must still arrive before the close.
      ['debug far over the limit', post('/debug', 'w'.repeat(1 << 20)), 200, /\r\nContent-Length: 0\r\n/i, true],
      ['debug at the limit', post('/debug', 'z'.repeat(BODY_MAX)), 200, new RegExp(`"request_body":"z{${BODY_MAX}}"`), false],
    ];
    for (const [what, req, status, body, closed] of cases) {
      for (const secure of [false, true]) {
        const r = await exchange(secure ? svc.ports.https : svc.ports.http, req, { secure, timeout: 1500 });
        assert.match(r.data, new RegExp(`^HTTP/1\\.1 ${status} `), `${what} (secure=${secure}): ${r.data.slice(0, 200)}`);
        assert.match(r.data, body, what);
        assert.equal(r.closed, closed, `${what}: connection closed`);
      }
    }
  });

  test('ten thousand malformed requests leave the service answering with a flat RSS', async () => {
    const seed = Number(process.env.ABUSE_SEED ?? 20240611);
    const rnd = prng(seed);
    const total = 10000;
    const warmup = 2000;
    const concurrency = 64;
    const outcome = { replied: 0, closedSilently: 0, hung: 0 };
    const hungSamples = [];
    let next = 0;
    let rssAfterWarmup = 0;
    const worker = async () => {
      while (next < total) {
        const i = next++;
        if (i === warmup) rssAfterWarmup = rssKiB(svc.proc.pid);
        const data = malformed(rnd, i);
        const r = await exchange(svc.ports.http, data, { halfClose: true, timeout: 5000 });
        if (!r.closed) {
          outcome.hung++;
          if (hungSamples.length < 3) {
            hungSamples.push(`${JSON.stringify(String(data).slice(0, 120))} (after ${r.ms} ms, got ${JSON.stringify(r.data.slice(0, 40))})`);
          }
        } else if (r.data.startsWith('HTTP/1.1 ')) {
          outcome.replied++;
        } else {
          outcome.closedSilently++;
        }
      }
    };
    const started = Date.now();
    await Promise.all(Array.from({ length: concurrency }, worker));
    const rssAfter = rssKiB(svc.proc.pid);
    console.log(`malformed requests: ${total} (seed ${seed}) in ${Date.now() - started} ms, ` +
      `replied ${outcome.replied}, closed without reply ${outcome.closedSilently}; ` +
      `RSS after ${warmup}: ${rssAfterWarmup} KiB, after ${total}: ${rssAfter} KiB`);

    assert.equal(outcome.hung, 0, `connections left open after a half-close: ${hungSamples.join(', ')}`);
    assert.ok(outcome.replied > total / 2, 'most malformed requests get an answer');
    const r = await request(`${svc.http}/health`);
    assert.equal(r.status, 200);
    // Flat: the last 8000 requests may grow the footprint by allocator slack only. Under
    // AddressSanitizer freed memory is held in quarantine (256 MB) on purpose, so there the
    // leak check at the service's exit stands in for this bound.
    if (process.env.ASAN_OPTIONS === undefined) {
      assert.ok(rssAfter - rssAfterWarmup < Math.max(8 * 1024, rssAfterWarmup * 0.15),
        `RSS grew from ${rssAfterWarmup} to ${rssAfter} KiB`);
    }
    // No request reached the listener's last-resort error paths.
    const failures = svc.lines.filter((l) => l.level === 'error' && /connection error|handler error/.test(l.msg ?? ''));
    assert.deepEqual(failures, []);
  });
});
