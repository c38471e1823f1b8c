// What an anonymous caller cannot make the service hold: stored state within
// its memory budget, no access with an empty client secret, and a stop that
// does not wait on a receiver that never answers.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import { describe, test } from 'node:test';
import { basic, notUnderWine, request, rssKiB, startService, waitFor } from './harness.mjs';
import { REDIRECT } from './flow.mjs';
import { NotificationReceiver } from './peers.mjs';
import { claimsFor, signHS256, siAuthorize } from './si_helpers.mjs';

function authorizeURL(svc, nonce) {
  const q = new URLSearchParams({
    redirect_uri: REDIRECT, client_id: 'testClient', response_type: 'code', scope: 'openid mc_kyc_plain',
    acr_values: '2', state: 'st', nonce, login_hint: 'MSISDN:79001234567',
  });
  return `${svc.http}/oidc/authorize?${q}`;
}

describe('the memory budget of stored state', () => {
  test('codes with 8 KB nonces past the budget are refused with server_error; memory stays bounded',
    { skip: notUnderWine('reads the resident size from /proc') }, async () => {
    const receiver = await new NotificationReceiver().start();
    const svc = await startService({
      CLIENT_REDIRECT_URL: REDIRECT, STATE_MEMORY_LIMIT_MB: '2', CLIENT_NOTIFICATION_URL: receiver.url('/notification'),
      LOG_LEVEL: 'info', REQUEST_HEADER_MAX_SIZE: '20000',
    });
    try {
      const nonce = 'n'.repeat(8192);
      const base = rssKiB(svc.proc.pid);
      const started = Date.now();
      let issued = 0;
      let refused = 0;
      const one = async () => {
        const r = await request(authorizeURL(svc, nonce), { agent: false });
        const q = new URL(r.headers.location).searchParams;
        if (q.get('code')) issued++;
        else if (q.get('error') === 'server_error' && q.get('error_description') === 'internal server error' && q.get('state') === 'st') refused++;
        else assert.fail(r.headers.location);
      };
      const batch = async () => { for (let i = 0; i < 50; i++) await Promise.all(Array.from({ length: 20 }, one)); };
      await batch();  // 1,000 requests: the budget fills up
      const filled = rssKiB(svc.proc.pid);
      await batch();
      await batch();
      await batch();  // 3,000 more, 24 MB of nonces that nothing may keep
      const after = rssKiB(svc.proc.pid);
      assert.ok(issued > 100 && issued < 400, `issued ${issued}: 2 MB hold about 240 such codes`);
      assert.equal(issued + refused, 4000);
      // Under AddressSanitizer freed memory is held in quarantine (256 MB) on purpose; there the
      // leak check at the service's exit stands in for these bounds.
      if (process.env.ASAN_OPTIONS === undefined) {
        assert.ok(after - filled < 4 * 1024, `RSS grew ${after - filled} KiB past the filled budget`);
        assert.ok(after - base < 24 * 1024, `RSS grew ${after - base} KiB in all`);
      }

      // Tokens and SI requests are refused too while the budget is used up.
      const si = await siAuthorize(svc.http, await signHS256(claimsFor(svc, receiver)));
      assert.equal(si.status, 500);
      assert.equal(si.body, 'Internal Server Error\n');
      const warnings = svc.lines.filter((l) => l.level === 'warning' && l.msg.includes('state memory limit reached'));
      // At most one a second (and one more for the second the refusals began in).
      const seconds = Math.ceil((Date.now() - started) / 1000);
      assert.ok(warnings.length >= 1 && warnings.length <= seconds + 1, `${warnings.length} warning lines in ${seconds} s`);

      // Once the codes expire, codes are issued again.
      const state = JSON.parse((await request(`${svc.console}/api/state`)).body);
      assert.ok(state.memory.state_bytes >= 2 * 1024 * 1024);
      await request(`${svc.console}/api/clock`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{"advance_seconds":121}' });
      const again = await request(authorizeURL(svc, 'small'));
      assert.ok(new URL(again.headers.location).searchParams.get('code'), again.headers.location);
    } finally {
      await svc.stop();
      await receiver.close();
    }
  });
});

describe('an empty client secret', () => {
  test('authenticates nobody: no tokens for Basic "client_id:", no HS256 request object under the empty key', async () => {
    const receiver = await new NotificationReceiver().start();
    const svc = await startService({
      CLIENT_SECRET: '', CLIENT_REDIRECT_URL: REDIRECT, CLIENT_NOTIFICATION_URL: receiver.url('/notification'),
    });
    try {
      assert.ok(svc.lines.some((l) => l.level === 'warning' && l.msg.startsWith('CLIENT_SECRET is empty')));
      const a = await request(authorizeURL(svc, 'n'));
      const code = new URL(a.headers.location).searchParams.get('code');
      const t = await request(`${svc.http}/oidc/token`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/x-www-form-urlencoded', Authorization: basic('testClient', '') },
        body: new URLSearchParams({ grant_type: 'authorization_code', code, redirect_uri: REDIRECT }).toString(),
      });
      assert.equal(t.status, 400);
      assert.equal(t.body, '{"error":"invalid_client","error_description":"invalid client credentials"}');
      const keys = await request(`${svc.http}/oidc/jwks`, { method: 'POST', headers: { Authorization: basic('testClient', '') } });
      assert.equal(keys.status, 400);

      const si = await siAuthorize(svc.http, await signHS256(claimsFor(svc, receiver), ''));
      assert.equal(si.status, 400);
      assert.equal(si.body, '{"error":"invalid_request","error_description":"unable to verify request object"}');
    } finally {
      await svc.stop();
      await receiver.close();
    }
  });
});

describe('a bounded stop', () => {
  test('with a receiver that never answers, the stop ends within its bound and names every undelivered notification', { timeout: 60000 }, async () => {
    const held = [];
    const receiver = http.createServer((req) => { held.push(req); });  // reads, never answers
    await new Promise((r) => receiver.listen(0, '127.0.0.1', r));
    const url = `http://127.0.0.1:${receiver.address().port}/notification`;
    const svc = await startService({
      CLIENT_NOTIFICATION_URL: url, SI_NOTIFY_DELAY_SECONDS: '600', SI_AUTH_TTL_SECONDS: '1200', LOG_LEVEL: 'info',
    });
    try {
      const target = { url: () => url };
      const ids = [];
      for (let i = 0; i < 12; i++) {
        const r = await siAuthorize(svc.http, await signHS256(claimsFor(svc, target, { correlation_id: `never-${i}` })));
        assert.equal(r.status, 200, r.body);
        ids.push(JSON.parse(r.body).auth_req_id);
      }
      const started = Date.now();
      const { code } = await svc.stop();
      const ms = Date.now() - started;
      assert.equal(code, 0);
      assert.ok(ms >= 9000 && ms < 14000, `stop took ${ms} ms`);
      await waitFor(() => held.length === 12, { timeout: 1000, what: 'all twelve posted at once' });
      const named = svc.lines.filter((l) => l.level === 'error'
        && l.msg.startsWith('notifier service, notification not delivered before the stop deadline, authRequestID: '))
        .map((l) => l.msg.split(': ').pop());
      assert.deepEqual(named.sort(), [...ids].sort());
      assert.ok(svc.lines.some((l) => l.msg === 'notifier service, stop deadline passed, notifications not delivered: 12'));
    } finally {
      for (const r of held) r.socket.destroy();
      await new Promise((r) => receiver.close(r));
    }
  });
});

describe('I/O threads', () => {
  // One thread starts the process and waits for the stop; the others serve.
  const threads = (pid) => fs.readdirSync(`/proc/${pid}/task`).length;
  for (const n of [1, 3]) {
    test(`IO_THREADS=${n} serves with ${n} threads`, { skip: notUnderWine('counts the threads in /proc/PID/task') }, async () => {
      const svc = await startService({ IO_THREADS: String(n) });
      try {
        assert.equal((await request(`${svc.http}/health`)).status, 200);
        assert.equal(threads(svc.proc.pid), 1 + n);
      } finally { await svc.stop(); }
    });
  }
});
