// The console: the journal of exchanges (flow ids, decoded tokens, nothing
// secret in clear), its live stream, and the control API (state, clock, reset,
// SMS outbox), with its own access rules.
import assert from 'node:assert/strict';
import http from 'node:http';
import { after, before, describe, test } from 'node:test';
import { basic, request, startService, waitFor } from './harness.mjs';
import { REDIRECT } from './flow.mjs';
import { NotificationReceiver } from './peers.mjs';
import { claimsFor, signHS256, siAuthorize } from './si_helpers.mjs';

const SECRET = 'plumCarver';

function api(svc, path, { method = 'GET', body, token } = {}) {
  const headers = {};
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  if (token) headers.Authorization = `Bearer ${token}`;
  return request(`${svc.console}${path}`, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
}

async function json(svc, path, options) {
  const r = await api(svc, path, options);
  assert.equal(r.status, 200, `${path}: ${r.body}`);
  assert.equal(r.headers['content-type'], 'application/json; charset=utf-8');
  return JSON.parse(r.body);
}

async function authorize(svc, extra = {}) {
  const q = new URLSearchParams({
    redirect_uri: REDIRECT, client_id: 'testClient', response_type: 'code', scope: 'openid mc_kyc_plain',
    acr_values: '2', state: 'st', nonce: 'n-1', login_hint: 'MSISDN:79001234567', correlation_id: 'corr-di', ...extra,
  });
  const a = await request(`${svc.http}/oidc/authorize?${q}`);
  assert.equal(a.status, 302, a.body);
  return new URL(a.headers.location).searchParams.get('code');
}

function token(svc, code) {
  return request(`${svc.http}/oidc/token`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded', Authorization: basic('testClient', SECRET) },
    body: new URLSearchParams({ grant_type: 'authorization_code', code, redirect_uri: REDIRECT }).toString(),
  });
}

describe('the journal', () => {
  let svc;
  let receiver;
  before(async () => {
    receiver = await new NotificationReceiver().start();
    svc = await startService({
      CLIENT_REDIRECT_URL: REDIRECT, CLIENT_NOTIFICATION_URL: receiver.url('/notification'), SI_NOTIFY_DELAY_SECONDS: '0',
    });
  });
  after(async () => { await svc.stop(); await receiver.close(); });

  test('both flows with their flow ids and decoded tokens, and no credential in clear', async () => {
    const code = await authorize(svc);
    const t = await token(svc, code);
    assert.equal(t.status, 200, t.body);
    const tokens = JSON.parse(t.body);
    const pi = await request(`${svc.http}/oidc/premiuminfo`, { headers: { Authorization: `Bearer ${tokens.access_token}` } });
    assert.equal(pi.status, 200);

    const requestObject = await signHS256(claimsFor(svc, receiver, { correlation_id: 'corr-si' }));
    const si = await siAuthorize(svc.http, requestObject);
    assert.equal(si.status, 200, si.body);
    const authReqID = JSON.parse(si.body).auth_req_id;
    const n = await waitFor(() => receiver.received.find((x) => x.form?.auth_req_id === authReqID), { what: 'notification' });
    await request(`${svc.http}/health`);

    const { events } = await waitFor(async () => {
      const page = await json(svc, '/api/events');
      return page.events.some((e) => e.kind === 'notification') ? page : null;
    }, { what: 'the notification event' });
    assert.ok(events.every((e, i) => i === 0 || e.seq > events[i - 1].seq), 'oldest first');
    assert.ok(!events.some((e) => e.url.endsWith('/health')), 'probes are left out');
    for (const e of events) {
      assert.match(e.time, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}Z$/);
      assert.equal(typeof e.duration_ms, 'number');
    }

    const byPath = (p) => events.find((e) => e.kind === 'request' && new URL(e.url).pathname === p);
    const authz = byPath('/oidc/authorize');
    assert.equal(authz.listener, 'http');
    assert.equal(authz.status, 302);
    assert.equal(authz.flow.correlation_id, 'corr-di');
    assert.equal(authz.flow.subscriber, 'MSISDN:79001234567');
    const tok = byPath('/oidc/token');
    assert.equal(tok.flow.correlation_id, 'corr-di');
    assert.equal(tok.decoded.id_token.header.alg, 'RS256');
    assert.equal(tok.decoded.id_token.claims.nonce, 'n-1');
    assert.equal(tok.decoded.id_token.claims.aud[0], 'testClient');
    const prem = byPath('/oidc/premiuminfo');
    assert.equal(prem.flow.correlation_id, 'corr-di', 'premium info joins the flow that issued its token');

    const siEvent = byPath('/oidc/si-authorize');
    assert.equal(siEvent.flow.auth_req_id, authReqID);
    assert.equal(siEvent.flow.correlation_id, 'corr-si');
    assert.equal(siEvent.flow.subscriber, 'MSISDN:79001234567');
    assert.equal(siEvent.decoded.request_object.header.alg, 'HS256');
    assert.equal(siEvent.decoded.request_object.claims.nonce, 'nonce-1');
    const note = events.find((e) => e.kind === 'notification');
    assert.equal(note.method, 'POST');
    assert.equal(note.url, receiver.url('/notification'));
    assert.equal(note.status, 204);
    assert.equal(note.flow.auth_req_id, authReqID);
    assert.equal(note.decoded.notification.auth_req_id, authReqID);
    assert.equal(note.decoded.id_token.claims.nonce, 'nonce-1');

    // Every credential of the two flows, searched in the whole journal text.
    const text = JSON.stringify(events);
    const secrets = {
      code, access_token: tokens.access_token, id_token: tokens.id_token, request_object: requestObject,
      notification_token: 'client-notif-token-1', client_secret: SECRET,
      si_access_token: n.form.access_token, si_id_token: n.form.id_token,
      basic: basic('testClient', SECRET).split(' ')[1],
    };
    for (const [name, secret] of Object.entries(secrets)) assert.ok(!text.includes(secret), `${name} in clear`);
    assert.equal(tok.flow.code, `***${code.slice(-4)}`);
  });

  test('since and flow filter; the stream delivers within a second and resumes after Last-Event-ID', async () => {
    const all = await json(svc, '/api/events');
    const last = all.next;
    const later = await json(svc, `/api/events?since=${last - 2}`);
    assert.deepEqual(later.events.map((e) => e.seq), [last - 1, last]);
    const limited = await json(svc, '/api/events?limit=1');
    assert.equal(limited.events.length, 1);
    assert.equal(limited.next, limited.events[0].seq);
    const flow = await json(svc, '/api/events?flow=corr-si');
    assert.ok(flow.events.length >= 2);
    assert.ok(flow.events.every((e) => Object.values(e.flow).includes('corr-si')));
    for (const bad of ['since=x', 'limit=0', 'limit=-1']) assert.equal((await api(svc, `/api/events?${bad}`)).status, 400, bad);

    const stream = await openStream(svc.ports.console, {});
    try {
      const sent = Date.now();
      await request(`${svc.http}/debug`);
      const ev = await stream.next();
      assert.ok(Date.now() - sent < 1000, `streamed after ${Date.now() - sent} ms`);
      assert.ok(ev.data.url.endsWith('/debug'));
      assert.equal(Number(ev.id), ev.data.seq);
      // Resuming after an id gives what came later.
      const resumed = await openStream(svc.ports.console, { 'Last-Event-ID': String(ev.data.seq - 1) });
      try {
        assert.equal((await resumed.next()).data.seq, ev.data.seq);
      } finally { resumed.close(); }
    } finally { stream.close(); }
  });
});

// Reads server-sent events from the console; next() resolves with { id, data }.
async function openStream(port, headers) {
  const events = [];
  const waiters = [];
  let buffer = '';
  const req = http.get({ host: '127.0.0.1', port, path: '/api/events/stream', headers });
  const res = await new Promise((resolve, reject) => { req.on('response', resolve); req.on('error', reject); });
  assert.equal(res.statusCode, 200);
  assert.equal(res.headers['content-type'], 'text/event-stream');
  res.setEncoding('utf8');
  res.on('data', (chunk) => {
    buffer += chunk;
    for (let end; (end = buffer.indexOf('\n\n')) >= 0;) {
      const block = buffer.slice(0, end);
      buffer = buffer.slice(end + 2);
      const id = block.match(/^id: (.*)$/m)?.[1];
      const data = block.match(/^data: (.*)$/m)?.[1];
      if (data === undefined) continue;
      events.push({ id, data: JSON.parse(data) });
      while (waiters.length && events.length) waiters.shift()(events.shift());
    }
  });
  return {
    next: () => new Promise((resolve, reject) => {
      if (events.length) return resolve(events.shift());
      const timer = setTimeout(() => reject(new Error('no event within 5 s')), 5000);
      waiters.push((e) => { clearTimeout(timer); resolve(e); });
    }),
    close: () => req.destroy(),
  };
}

describe('the journal keeps the last N events', () => {
  test('older events are dropped, seq goes on', async () => {
    const svc = await startService({ CONSOLE_JOURNAL_SIZE: '5' });
    try {
      for (let i = 0; i < 8; i++) await request(`${svc.http}/debug?i=${i}`);
      const { events, next } = await json(svc, '/api/events');
      assert.deepEqual(events.map((e) => new URL(e.url).searchParams.get('i')), ['3', '4', '5', '6', '7']);
      assert.equal(next, 8);
    } finally { await svc.stop(); }
  });
});

describe('control', () => {
  let svc;
  let receiver;
  before(async () => {
    receiver = await new NotificationReceiver().start();
    svc = await startService({
      CLIENT_REDIRECT_URL: REDIRECT, CLIENT_NOTIFICATION_URL: receiver.url('/notification'),
      CLIENT_SMS_OTP_NOTIFICATION_URL: receiver.url('/sms'), SI_NOTIFY_DELAY_SECONDS: '60', SI_AUTH_TTL_SECONDS: '120',
      DI_AUTH_TTL_SECONDS: '120',
    });
  });
  after(async () => { await svc.stop(); await receiver.close(); });

  test('the clock expires a code and sends a pending notification at once', async () => {
    const code = await authorize(svc);
    const si = await siAuthorize(svc.http, await signHS256(claimsFor(svc, receiver, { correlation_id: 'clock' })));
    const id = JSON.parse(si.body).auth_req_id;
    const pending = await json(svc, '/api/pending');
    const p = pending.notifications.find((x) => x.auth_req_id === id);
    assert.equal(p.kind, 'token');
    assert.ok(p.due_in > 50 && p.due_in <= 60, String(p.due_in));

    const moved = await json(svc, '/api/clock', { method: 'POST', body: { advance_seconds: 61 } });
    assert.equal(moved.offset_seconds, 61);
    await waitFor(() => receiver.received.find((x) => x.form?.auth_req_id === id), { timeout: 2000, what: 'the notification' });
    const expired = await json(svc, '/api/clock', { method: 'POST', body: { advance_seconds: 60 } });
    assert.equal(expired.offset_seconds, 121);
    const t = await token(svc, code);
    assert.equal(t.status, 400);
    assert.equal(t.body, '{"error":"invalid_request","error_description":"invalid code"}');
    for (const bad of [{}, { advance_seconds: 0 }, { advance_seconds: -5 }, { advance_seconds: 'x' }]) {
      assert.equal((await api(svc, '/api/clock', { method: 'POST', body: bad })).status, 400, JSON.stringify(bad));
    }
    const state = await json(svc, '/api/state');
    assert.equal(state.clock_offset_seconds, 121);
    assert.equal(state.settings.CLIENT_SECRET, '***rver', 'secrets masked');
    assert.equal(state.settings.SMS_OTP_CODE, '***', 'a short secret is masked whole');
    assert.equal(state.settings.SI_NOTIFY_DELAY_SECONDS, '60');
  });

  test('reset drops codes, tokens and pending notifications; none is sent', async () => {
    const code = await authorize(svc);
    const t = await token(svc, await authorize(svc));
    const access = JSON.parse(t.body).access_token;
    const si = await siAuthorize(svc.http, await signHS256(claimsFor(svc, receiver, { correlation_id: 'reset' })));
    const id = JSON.parse(si.body).auth_req_id;
    const before = (await json(svc, '/api/state')).counts;
    assert.ok(before.codes >= 2 && before.access_tokens >= 1 && before.pending_notifications >= 1, JSON.stringify(before));

    const { dropped } = await json(svc, '/api/reset', { method: 'POST' });
    assert.equal(dropped.codes, before.codes);
    assert.equal(dropped.pending_notifications, before.pending_notifications);
    assert.deepEqual(Object.values((await json(svc, '/api/state')).counts), [0, 0, 0, 0, 0, 0]);
    assert.equal((await token(svc, code)).status, 400);
    const pi = await request(`${svc.http}/oidc/premiuminfo`, { headers: { Authorization: `Bearer ${access}` } });
    assert.equal(pi.status, 400);
    await json(svc, '/api/clock', { method: 'POST', body: { advance_seconds: 120 } });
    await request(`${svc.http}/health`);
    assert.ok(!receiver.received.some((x) => x.form?.auth_req_id === id), 'a dropped notification was sent');
    const { events } = await json(svc, '/api/events');
    assert.ok(events.length <= 3, 'the journal was emptied');
  });

  test('unknown paths and methods answer JSON errors', async () => {
    const missing = await api(svc, '/api/nothing');
    assert.equal(missing.status, 404);
    assert.deepEqual(Object.keys(JSON.parse(missing.body)), ['error', 'error_description']);
    assert.equal((await api(svc, '/api/reset')).status, 405);
    assert.equal((await api(svc, '/api/pending/none/approve', { method: 'POST' })).status, 404);
    const doc = await json(svc, '/openapi.json');
    assert.equal(doc.openapi, '3.1.0');
    for (const p of ['/api/events', '/api/events/stream', '/api/flows', '/api/flows/{id}', '/api/state', '/api/reset',
      '/api/clock', '/api/sms-outbox', '/api/pending']) {
      assert.ok(doc.paths[p], p);
    }
    const page = await api(svc, '/');
    assert.equal(page.status, 200);
    assert.match(page.headers['content-type'], /^text\/html/);
  });
});

describe('SMS outbox', () => {
  test('shows the session code and the attempts left', async () => {
    const receiver = await new NotificationReceiver().start();
    const svc = await startService({
      AUTHENTICATION_METHOD: 'SMS_OTP', CLIENT_NOTIFICATION_URL: receiver.url('/notification'),
      CLIENT_SMS_OTP_NOTIFICATION_URL: receiver.url('/sms'), SI_NOTIFY_DELAY_SECONDS: '30',
    });
    try {
      const si = await siAuthorize(svc.http, await signHS256(claimsFor(svc, receiver)));
      const id = JSON.parse(si.body).auth_req_id;
      const { messages } = await json(svc, '/api/sms-outbox');
      assert.equal(messages.length, 1);
      const m = messages[0];
      assert.equal(m.auth_req_id, id);
      assert.equal(m.code, '8605');
      assert.equal(m.attempts_left, 3);
      assert.ok(m.expires_in > 25 && m.expires_in <= 30);
      const wrong = await request(`${svc.http}/verify/${m.session_id}`, {
        method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ verify_code: '0000' }),
      });
      assert.equal(wrong.status, 400);
      assert.equal((await json(svc, '/api/sms-outbox')).messages[0].attempts_left, 2);
      // The code shows in the outbox, never in the journal.
      const { events } = await json(svc, '/api/events');
      const verify = events.find((e) => e.url.includes('/verify/'));
      assert.equal(verify.flow.session_id, m.session_id);
      assert.ok(!JSON.stringify(events).includes('"0000"'));
    } finally { await svc.stop(); await receiver.close(); }
  });
});

describe('access', () => {
  test('401 without the right bearer token when one is set', async () => {
    const svc = await startService({ CONSOLE_TOKEN: 'console-secret-1' });
    try {
      for (const t of [undefined, 'wrong']) {
        const r = await api(svc, '/api/state', { token: t });
        assert.equal(r.status, 401);
        assert.equal(r.headers['www-authenticate'], 'Bearer');
        assert.equal(JSON.parse(r.body).error, 'unauthorized');
      }
      const ok = await json(svc, '/api/state', { token: 'console-secret-1' });
      assert.equal(ok.settings.CONSOLE_TOKEN, '***et-1');
    } finally { await svc.stop(); }
  });

  test('a non-loopback bind without a token stops start-up; port 0 switches the console off', async () => {
    const refused = await startService({ CONSOLE_BIND_ADDRESS: '0.0.0.0' }, { waitReady: false });
    const { code } = await refused.exitPromise;
    assert.equal(code, 1);
    assert.match(refused.stderr, /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d consoleServer, fail start: CONSOLE_BIND_ADDRESS 0\.0\.0\.0 is not a loopback address and CONSOLE_TOKEN is empty\n$/);

    const off = await startService({ CONSOLE_INT_PORT: '0' });
    try {
      assert.equal((await request(`${off.http}/health`)).status, 200);
      assert.ok(!off.messages().some((m) => m.startsWith('consoleServer')));
    } finally { await off.stop(); }
  });
});
