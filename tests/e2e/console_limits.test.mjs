// What the console serves stays bounded, whoever feeds the journal: the clock
// offset, console bodies, event streams and their slow readers, journal reads
// and the journal's memory; and credentials stay masked in bodies the journal
// cut, which it cannot parse.
import assert from 'node:assert/strict';
import net from 'node:net';
import { describe, test } from 'node:test';
import { basic, notUnderWine, request, rssKiB, startService, waitFor } from './harness.mjs';
import { REDIRECT } from './flow.mjs';
import { NotificationReceiver } from './peers.mjs';
import { SECRET, claimsFor, signHS256, siAuthorize } from './si_helpers.mjs';

const JSON_HEADERS = { 'Content-Type': 'application/json' };
const HUNDRED_YEARS = 100 * 365 * 24 * 3600;

const consoleJSON = async (svc, path, init) => {
  const r = await request(`${svc.console}${path}`, init);
  return { status: r.status, body: JSON.parse(r.body) };
};
const advance = (svc, seconds) => consoleJSON(svc, '/api/clock', {
  method: 'POST', headers: JSON_HEADERS, body: JSON.stringify({ advance_seconds: seconds }),
});

async function authorize(svc, extra = {}) {
  const q = new URLSearchParams({
    redirect_uri: REDIRECT, client_id: 'testClient', response_type: 'code', scope: 'openid mc_kyc_plain',
    acr_values: '2', state: 'st', nonce: 'n', login_hint: 'MSISDN:79001234567', ...extra,
  });
  const a = await request(`${svc.http}/oidc/authorize?${q}`);
  assert.equal(a.status, 302, a.body);
  return new URL(a.headers.location).searchParams.get('code');
}

function redeem(svc, code) {
  return request(`${svc.http}/oidc/token`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded', Authorization: basic('testClient', SECRET) },
    body: new URLSearchParams({ grant_type: 'authorization_code', code, redirect_uri: REDIRECT }).toString(),
  });
}

// Requests to the service whose journaled form is large: a 16 KiB body of
// characters that JSON writes six bytes each.
async function bigEvents(svc, n, parallel = 8) {
  const body = '<'.repeat(16 * 1024);
  for (let i = 0; i < n; i += parallel) {
    await Promise.all(Array.from({ length: Math.min(parallel, n - i) }, () => request(`${svc.http}/oidc/token`, {
      method: 'POST', headers: { 'Content-Type': 'application/x-www-form-urlencoded' }, body,
    })));
  }
}

describe('the clock offset', () => {
  test('is bounded in total: an advance past the bound is refused and changes nothing, so lifetimes never wrap', async () => {
    const svc = await startService({ CLIENT_REDIRECT_URL: REDIRECT });
    try {
      const first = await advance(svc, HUNDRED_YEARS - 200);
      assert.equal(first.status, 200);
      const code = await authorize(svc);  // lives 120 s
      assert.equal((await advance(svc, 150)).status, 200);
      for (let i = 0; i < 2; i++) {
        const past = await advance(svc, HUNDRED_YEARS);
        assert.equal(past.status, 400);
        assert.equal(past.body.error, 'invalid_request');
        assert.match(past.body.error_description, /^advance_seconds would move the clock offset past its bound of 3153600000 s \(it is 3153599950 s now\)$/);
      }
      const s = await consoleJSON(svc, '/api/state');
      assert.equal(s.body.clock_offset_seconds, HUNDRED_YEARS - 50);
      const r = await redeem(svc, code);
      assert.equal(r.body, '{"error":"invalid_request","error_description":"invalid code"}', 'the code has expired');
      // Up to the bound exactly is still an advance.
      assert.equal((await advance(svc, 50)).status, 200);
      assert.equal((await advance(svc, 0.001)).status, 400);
    } finally {
      await svc.stop();
    }
  });
});

describe('a console body past REQUEST_BODY_MAX_SIZE', () => {
  test('gets 413 before anything acts, chunked or not: no scenario stored, the clock unmoved', async () => {
    const svc = await startService({ REQUEST_BODY_MAX_SIZE: '1000' });
    try {
      const scenario = JSON.stringify({ decision: 'deny' }) + ' '.repeat(2000);
      const clock = '{"advance_seconds": 60}' + ' '.repeat(2000);
      const raw = (method, path, body, chunked) => {
        const head = `${method} ${path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n`;
        if (!chunked) return `${head}Content-Length: ${body.length}\r\n\r\n${body}`;
        // The first chunk alone is a valid scenario, as the journal or a parser cut at the limit would see it.
        const parts = [body.slice(0, 500), body.slice(500)];
        return `${head}Transfer-Encoding: chunked\r\n\r\n${parts.map((p) => `${p.length.toString(16)}\r\n${p}\r\n`).join('')}0\r\n\r\n`;
      };
      for (const chunked of [false, true]) {
        for (const [method, path, body] of [['PUT', '/api/scenarios/MSISDN:79001112233', scenario], ['POST', '/api/clock', clock]]) {
          const reply = await new Promise((resolve, reject) => {
            const sock = net.connect(svc.ports.console, '127.0.0.1', () => sock.write(raw(method, path, body, chunked)));
            let data = '';
            sock.on('data', (d) => { data += d; if (data.includes('}')) { sock.destroy(); resolve(data); } });
            sock.on('error', reject);
            sock.on('close', () => resolve(data));
          });
          assert.match(reply, /^HTTP\/1\.1 413 /, `${method} ${path} chunked=${chunked}: ${reply}`);
          assert.match(reply, /\{"error":"request_too_large","error_description":"the body is larger than REQUEST_BODY_MAX_SIZE"\}/);
        }
      }
      assert.deepEqual((await consoleJSON(svc, '/api/scenarios')).body, {});
      assert.equal((await consoleJSON(svc, '/api/state')).body.clock_offset_seconds, 0);
    } finally {
      await svc.stop();
    }
  });
});

describe('event streams', () => {
  test('are capped in number (429 past CONSOLE_MAX_STREAMS) and free their place when they end', async () => {
    const svc = await startService({ CONSOLE_MAX_STREAMS: '2' });
    const open = () => new Promise((resolve, reject) => {
      const sock = net.connect(svc.ports.console, '127.0.0.1', () => sock.write('GET /api/events/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n'));
      let data = '';
      sock.on('data', (d) => { data += d; if (data.includes('\r\n\r\n')) resolve({ sock, head: data }); });
      sock.on('error', reject);
    });
    try {
      const a = await open();
      const b = await open();
      assert.match(a.head, /^HTTP\/1\.1 200 /);
      assert.match(b.head, /^HTTP\/1\.1 200 /);
      const refused = await request(`${svc.console}/api/events/stream`);
      assert.equal(refused.status, 429);
      assert.equal(refused.headers['retry-after'], '5');
      assert.deepEqual(JSON.parse(refused.body), { error: 'too_many_streams', error_description: 'CONSOLE_MAX_STREAMS event streams are open already' });
      assert.deepEqual((await consoleJSON(svc, '/api/state')).body.streams, { open: 2, limit: 2, cut: 0 });
      a.sock.destroy();
      await waitFor(async () => (await consoleJSON(svc, '/api/state')).body.streams.open === 1, { what: 'the stream to end' });
      const c = await open();
      assert.match(c.head, /^HTTP\/1\.1 200 /);
      b.sock.destroy();
      c.sock.destroy();
    } finally {
      await svc.stop();
    }
  });

  test('readers that stop reading hold a bounded amount each, and are cut, counted and logged',
    { skip: notUnderWine('reads the resident size from /proc'), timeout: 120000 }, async () => {
    const svc = await startService({ CONSOLE_JOURNAL_SIZE: '100', RESPONSE_WRITE_TIMEOUT_MILLISECONDS: '3000', LOG_LEVEL: 'info' });
    const readers = [];
    try {
      await bigEvents(svc, 100);  // the journal full of large events, rendered once
      await consoleJSON(svc, '/api/events?limit=1');
      const base = rssKiB(svc.proc.pid);
      for (let i = 0; i < 6; i++) {
        const sock = net.connect(svc.ports.console, '127.0.0.1', () => {
          sock.write('GET /api/events/stream?since=0 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n');
          sock.pause();  // never reads: its window closes, the service's writes stall
        });
        sock.on('error', () => {});
        readers.push(sock);
      }
      await bigEvents(svc, 300);
      const held = rssKiB(svc.proc.pid) - base;
      if (process.env.ASAN_OPTIONS === undefined) {
        assert.ok(held < 48 * 1024, `six stalled readers hold ${held} KiB`);
      }
      await waitFor(async () => (await consoleJSON(svc, '/api/state')).body.streams?.cut === 6,
        { timeout: 20000, what: 'the six stalled readers to be cut' });
      assert.equal((await consoleJSON(svc, '/api/state')).body.streams.open, 0);
      const cut = svc.lines.filter((l) => l.level === 'warning' && /^console, event stream cut: its reader did not take \d+ queued bytes within the write timeout$/.test(l.msg));
      assert.equal(cut.length, 6);
    } finally {
      for (const s of readers) s.destroy();
      await svc.stop();
    }
  });
});

describe('journal reads', () => {
  test('are bounded in bytes per reply; "next" pages through every event exactly once', async () => {
    const svc = await startService({});
    try {
      await bigEvents(svc, 120);  // about 100 KB each as JSON
      const seen = [];
      let since = 0;
      let replies = 0;
      for (;;) {
        const r = await request(`${svc.console}/api/events?since=${since}`);
        assert.equal(r.status, 200);
        assert.ok(r.raw.length <= 4 * 1024 * 1024 + 200 * 1024, `one reply of ${r.raw.length} bytes`);
        const page = JSON.parse(r.body);
        replies++;
        if (page.events.length === 0) break;
        seen.push(...page.events.map((e) => e.seq));
        assert.equal(page.next, page.events.at(-1).seq);
        since = page.next;
      }
      assert.ok(replies >= 4, `${replies} replies`);
      const tokenEvents = seen.length;
      assert.equal(new Set(seen).size, tokenEvents);
      assert.ok(tokenEvents >= 120, `${tokenEvents} events`);
      assert.deepEqual(seen, [...seen].sort((a, b) => a - b));
    } finally {
      await svc.stop();
    }
  });

  test('the journal\'s bytes are counted in STATE_MEMORY_LIMIT_MB, and it keeps at most a quarter of it', async () => {
    const svc = await startService({ STATE_MEMORY_LIMIT_MB: '8', CLIENT_REDIRECT_URL: REDIRECT });
    try {
      await bigEvents(svc, 200);
      const page = JSON.parse((await request(`${svc.console}/api/events`)).body);
      const s = (await consoleJSON(svc, '/api/state')).body;
      assert.ok(s.journal.bytes > 1024 * 1024, `journal ${s.journal.bytes} bytes`);
      assert.ok(s.journal.bytes <= 2 * 1024 * 1024 + 512 * 1024, `journal ${s.journal.bytes} bytes, a quarter of 8 MB at most`);
      assert.ok(s.memory.state_bytes >= s.journal.bytes, 'counted in the budget');
      assert.ok(page.events.length < 200, `${page.events.length} events kept: the oldest were dropped`);
      // Stored state still has the rest of the budget.
      assert.ok(await authorize(svc));
    } finally {
      await svc.stop();
    }
  });
});

describe('credentials in bodies the journal cut', () => {
  test('a token reply and a notification past 16 KiB show no access token or ID token in clear', async () => {
    const receiver = await new NotificationReceiver().start();
    const svc = await startService({
      CLIENT_REDIRECT_URL: REDIRECT, CLIENT_NOTIFICATION_URL: receiver.url('/notification'), SI_NOTIFY_DELAY_SECONDS: '0',
      REQUEST_HEADER_MAX_SIZE: '40000',
    });
    try {
      // A long nonce makes the ID token, and with it the reply, longer than what the journal keeps.
      const nonce = 'n'.repeat(14000);
      const code = await authorize(svc, { nonce });
      const t = await redeem(svc, code);
      assert.equal(t.status, 200, t.body);
      assert.ok(t.raw.length > 18000, `token reply of ${t.raw.length} bytes`);
      const tokens = JSON.parse(t.body);
      const pi = await request(`${svc.http}/oidc/premiuminfo?echo=${tokens.access_token}`, { headers: { Authorization: `Bearer ${tokens.access_token}` } });
      assert.equal(pi.status, 200);

      const si = await siAuthorize(svc.http, await signHS256(claimsFor(svc, receiver, { nonce, client_notification_token: 'notif-token-cut-1234' })));
      assert.equal(si.status, 200, si.body);
      const n = await waitFor(() => receiver.received.find((x) => x.form?.access_token), { what: 'the notification' });
      assert.ok(n.body.length > 18000, `notification of ${n.body.length} bytes`);

      const events = JSON.parse((await request(`${svc.console}/api/events`)).body).events;
      assert.ok(events.some((e) => e.response.truncated) && events.some((e) => e.kind === 'notification' && e.request.truncated),
        'both were cut');
      const text = JSON.stringify(events);
      for (const [what, secret] of [['access token', tokens.access_token], ['ID token', tokens.id_token.slice(0, 64)],
        ['notified access token', n.form.access_token], ['notified ID token', n.form.id_token.slice(0, 64)],
        ['code', code], ['notification token', 'notif-token-cut-1234']]) {
        assert.ok(!text.includes(secret), `${what} in clear`);
      }
      assert.ok(text.includes(`***${tokens.access_token.slice(-4)}`), 'the access token shown masked');
      // The stream shows the same events.
      const stream = await new Promise((resolve, reject) => {
        const sock = net.connect(svc.ports.console, '127.0.0.1', () => sock.write('GET /api/events/stream?since=0 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n'));
        let data = '';
        sock.on('data', (d) => { data += d; if (data.includes(`id: ${events.at(-1).seq}\n`)) { sock.destroy(); resolve(data); } });
        sock.on('error', reject);
        setTimeout(() => { sock.destroy(); resolve(data); }, 5000);
      });
      assert.ok(stream.includes(`id: ${events.at(-1).seq}\n`));
      for (const secret of [tokens.access_token, n.form.access_token, tokens.id_token.slice(0, 64)]) assert.ok(!stream.includes(secret));
    } finally {
      await svc.stop();
      await receiver.close();
    }
  });
});
