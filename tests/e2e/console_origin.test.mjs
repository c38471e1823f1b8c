// The console against the engineer's own browser (Debian's headless Chromium):
// a page of another origin cannot make it act, a name that an attacker's DNS
// maps to 127.0.0.1 cannot read it, and clients that send no Origin (curl,
// test suites) are served as before.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { chromium } from 'playwright-core';
import { request, startService, waitFor } from './harness.mjs';
import { NotificationReceiver } from './peers.mjs';
import { claimsFor, signHS256, siAuthorize } from './si_helpers.mjs';

const CHROMIUM = process.env.MNO_CHROMIUM ?? '/usr/bin/chromium';
const WAIT_MS = 10000;
const CHROMIUM_ARGS = ['--no-sandbox', '--headless', '--disable-gpu', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--no-first-run',
  // The attacker's names resolve to this machine, as its DNS would make them.
  '--host-resolver-rules=MAP rebind.attacker.test 127.0.0.1, MAP evil.example 127.0.0.1'];

let browser, receiver, svc, attacker;
before(async () => {
  if (!fs.existsSync(CHROMIUM)) throw new Error(`no Chromium at ${CHROMIUM} (scripts/deps.sh test installs it)`);
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'mno-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS, timeout: 60000,
  });
  context.setDefaultTimeout(WAIT_MS);
  browser = { context, profile };
  receiver = await new NotificationReceiver().start();
  svc = await startService({
    AUTHENTICATION_METHOD: 'SMS_OTP', SMS_OTP_NOTIFICATION_DELAY_SECONDS: '0',
    CLIENT_NOTIFICATION_URL: receiver.url('/notification'), CLIENT_SMS_OTP_NOTIFICATION_URL: receiver.url('/sms'),
  });
  // The attacker's page: any page the engineer happens to open.
  attacker = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end('<!doctype html><title>elsewhere</title><p>nothing to see</p>');
  });
  await new Promise((r) => attacker.listen(0, '127.0.0.1', r));
});
after(async () => {
  await browser?.context.close();
  if (browser) fs.rmSync(browser.profile, { recursive: true, force: true });
  await svc?.stop();
  await receiver?.close();
  await new Promise((r) => attacker?.close(r));
});

const state = async () => JSON.parse((await request(`${svc.console}/api/state`)).body);

describe('a page of another origin', () => {
  test('cannot move the clock or reset with requests it cannot read', async () => {
    const page = await browser.context.newPage();
    try {
      for (const origin of [`http://evil.example:${attacker.address().port}`, `http://127.0.0.1:${attacker.address().port}`]) {
        await page.goto(`${origin}/`);
        const statuses = await page.evaluate(async (consoleURL) => {
          const send = (p, method, body) => fetch(consoleURL + p, {
            method, mode: 'no-cors', headers: { 'Content-Type': 'text/plain' }, body,
          }).then((r) => r.type, (e) => `failed: ${e.message}`);
          return [
            await send('/api/clock', 'POST', '{"advance_seconds":3600}'),
            await send('/api/reset', 'POST', '{}'),
          ];
        }, svc.console);
        // An opaque answer: the page learns nothing, and the console must not have acted.
        assert.deepEqual(statuses, ['opaque', 'opaque'], origin);
      }
      const s = await state();
      assert.equal(s.clock_offset_seconds, 0, 'the clock did not move');
    } finally {
      await page.close();
    }
  });

  test('the same requests without Origin (curl, a test suite) and from the console\'s own page are served', async () => {
    const plain = await request(`${svc.console}/api/clock`, {
      method: 'POST', headers: { 'Content-Type': 'text/plain' }, body: '{"advance_seconds":5}',
    });
    assert.equal(plain.status, 200, plain.body);
    const foreign = await request(`${svc.console}/api/clock`, {
      method: 'POST', headers: { 'Content-Type': 'text/plain', Origin: 'http://evil.example' }, body: '{"advance_seconds":5}',
    });
    assert.equal(foreign.status, 403);
    assert.deepEqual(JSON.parse(foreign.body), { error: 'forbidden', error_description: 'requests from another origin are refused' });
    const own = await request(`${svc.console}/api/clock`, {
      method: 'POST', headers: { 'Content-Type': 'application/json', Origin: svc.console }, body: '{"advance_seconds":5}',
    });
    assert.equal(own.status, 200, own.body);
    assert.equal((await state()).clock_offset_seconds, 10);
    // The page itself is served whatever the Origin: it holds no data.
    const pageReply = await request(`${svc.console}/`, { headers: { Origin: 'http://evil.example' } });
    assert.equal(pageReply.status, 200);

    // The console's own page drives the API from its origin in the browser.
    const page = await browser.context.newPage();
    try {
      await page.goto(`${svc.console}/`);
      await page.locator('#live[data-state="live"]').waitFor();
      await page.getByRole('button', { name: '+10 s', exact: true }).click();
      await page.locator('#clock-offset', { hasText: '+20 s' }).waitFor();
    } finally {
      await page.close();
    }
  });
});

describe('a name the attacker maps to 127.0.0.1 (DNS rebinding)', () => {
  test('reads neither the SMS outbox, the journal nor the state, and cannot reset', async () => {
    // An SMS OTP session, so that the outbox holds a one-time password.
    const r = await siAuthorize(svc.http, await signHS256(claimsFor(svc, receiver, { correlation_id: 'rebind-1' })));
    assert.equal(r.status, 200, r.body);
    await waitFor(async () => JSON.parse((await request(`${svc.console}/api/sms-outbox`)).body).messages.length === 1,
      { what: 'the SMS OTP message' });

    const page = await browser.context.newPage();
    try {
      const base = `http://rebind.attacker.test:${svc.ports.console}`;
      const nav = await page.goto(`${base}/`);
      assert.equal(nav.status(), 403, 'not even the page is served under that name');
      // A script of that origin (the attacker's page before the rebinding) reads same-origin.
      const replies = await page.evaluate(async () => {
        const read = async (p, init) => {
          const res = await fetch(p, init);
          return { status: res.status, body: await res.text() };
        };
        return {
          outbox: await read('/api/sms-outbox'),
          events: await read('/api/events'),
          state: await read('/api/state'),
          reset: await read('/api/reset', { method: 'POST', body: '{}' }),
        };
      });
      for (const [what, reply] of Object.entries(replies)) {
        assert.equal(reply.status, 403, `${what}: ${reply.body}`);
        assert.equal(JSON.parse(reply.body).error, 'forbidden', what);
      }
    } finally {
      await page.close();
    }
    const outbox = JSON.parse((await request(`${svc.console}/api/sms-outbox`)).body);
    assert.equal(outbox.messages.length, 1, 'nothing was reset');
    // Loopback names and addresses are served; a name listed in CONSOLE_ALLOWED_HOSTS would be too.
    for (const host of [`localhost:${svc.ports.console}`, `127.0.0.1:${svc.ports.console}`, `[::1]:${svc.ports.console}`]) {
      const ok = await request(`${svc.console}/api/state`, { headers: { Host: host } });
      assert.equal(ok.status, 200, host);
    }
  });

  test('a name in CONSOLE_ALLOWED_HOSTS is served, any other refused whatever the token', async () => {
    const other = await startService({ CONSOLE_ALLOWED_HOSTS: ' mno.test , console.lan', CONSOLE_TOKEN: 'tok-allowed-1' });
    try {
      const auth = { Authorization: 'Bearer tok-allowed-1' };
      const cases = [['mno.test:9094', 200], ['CONSOLE.LAN', 200], ['rebind.attacker.test', 403], ['mno.test.evil', 403], ['localhost.attacker.test', 403], ['127.0.0.1.nip.test', 403]];
      for (const [host, status] of cases) {
        const r = await request(`${other.console}/api/state`, { headers: { ...auth, Host: host } });
        assert.equal(r.status, status, `Host ${host}: ${r.body}`);
      }
    } finally {
      await other.stop();
    }
  });
});
