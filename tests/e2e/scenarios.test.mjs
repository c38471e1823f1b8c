// Test subscribers: each scenario of the shipped table over both flows, the
// handset page, decisions settled through the console, notification faults,
// and the mistakes a table can hold.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { after, before, describe, test } from 'node:test';
import * as jose from 'jose';
import { basic, readDefaults, request, startService, waitFor } from './harness.mjs';
import { REDIRECT } from './flow.mjs';
import { NotificationReceiver } from './peers.mjs';
import { claimsFor, signHS256, siAuthorize } from './si_helpers.mjs';

const defaults = readDefaults();
const CANCELED = 'the client canceled the authentication';
const JSON_TYPE = 'application/json; charset=utf-8';
const sub = (n) => `MSISDN:9990000${String(n).padStart(4, '0')}`;

function encryptMSISDN(msisdn) {
  const ct = crypto.publicEncrypt({ key: defaults.CLIENT_ENC_MSISDN_PUBLIC_KEY, padding: crypto.constants.RSA_PKCS1_PADDING },
    Buffer.from(msisdn));
  return ct.toString('base64url');
}

function authorize(svc, loginHint, scope = 'openid mc_kyc_plain mc_identity_basic') {
  const q = new URLSearchParams({
    redirect_uri: REDIRECT, client_id: 'testClient', response_type: 'code', scope, acr_values: '2', state: 'st',
    nonce: 'n-1', login_hint: loginHint,
  });
  return request(`${svc.http}/oidc/authorize?${q}`);
}

function redirectQuery(r) {
  assert.equal(r.status, 302, r.body);
  return Object.fromEntries(new URL(r.headers.location).searchParams);
}

function token(svc, code) {
  return request(`${svc.http}/oidc/token`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded', Authorization: basic('testClient', defaults.CLIENT_SECRET) },
    body: new URLSearchParams({ grant_type: 'authorization_code', code, redirect_uri: REDIRECT }).toString(),
  });
}

async function tokensFor(svc, loginHint) {
  const { code } = redirectQuery(await authorize(svc, loginHint));
  const t = await token(svc, code);
  assert.equal(t.status, 200, t.body);
  return JSON.parse(t.body);
}

const premiumInfo = (svc, accessToken) =>
  request(`${svc.http}/oidc/premiuminfo`, { headers: { Authorization: `Bearer ${accessToken}` } });
const kyc = (svc, accessToken, body = '{"given_name":"Test"}') => request(`${svc.http}/oidc/kyc-match-split`, {
  method: 'POST', headers: { Authorization: `Bearer ${accessToken}`, 'Content-Type': 'application/json' }, body,
});

function consoleAPI(svc, path, { method = 'GET', body } = {}) {
  return request(`${svc.console}${path}`, {
    method, headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : (typeof body === 'string' ? body : JSON.stringify(body)),
  });
}

describe('redirect flow', () => {
  let svc;
  before(async () => { svc = await startService({ CLIENT_REDIRECT_URL: REDIRECT }, { scenarios: true }); });
  after(() => svc.stop());

  test('decisions and errors at authorize answer by redirect', async () => {
    const cases = [
      [sub(1), { error: 'access_denied', error_description: CANCELED, state: 'st' }],
      [sub(2), { error: 'access_denied', error_description: CANCELED, state: 'st' }],
      [sub(10), { error: 'access_denied', error_description: CANCELED, state: 'st' }],
      // An encrypted number names the subscriber by its digits.
      [`ENCR_MSISDN:${encryptMSISDN('99900000001')}`, { error: 'access_denied', error_description: CANCELED, state: 'st' }],
    ];
    for (const [hint, want] of cases) assert.deepEqual(redirectQuery(await authorize(svc, hint)), want, hint);
    // The checks of the request still run first: a bad scope is refused as for anyone.
    const bad = redirectQuery(await authorize(svc, sub(1), 'openid mc_nothing'));
    assert.equal(bad.error_description, 'invalid request parameter "scope"');
  });

  test('errors at token, premium info and KYC answer with the catalogue body', async () => {
    const { code } = redirectQuery(await authorize(svc, sub(11)));
    const t = await token(svc, code);
    assert.equal(t.status, 400);
    assert.equal(t.body, '{"error":"invalid_client","error_description":"invalid client credentials"}');

    const pi = await premiumInfo(svc, (await tokensFor(svc, sub(15))).access_token);
    assert.equal(pi.status, 500);
    assert.equal(pi.body, 'Internal Server Error\n');

    const k = await kyc(svc, (await tokensFor(svc, sub(16))).access_token);
    assert.equal(k.status, 400);
    assert.equal(k.body, '{"error":"invalid_token","error_description":"invalid token"}');
  });

  test('the subscriber\'s own sub and claims', async () => {
    const tokens = await tokensFor(svc, sub(22));
    assert.equal(jose.decodeJwt(tokens.id_token).sub, 'pcr-99900000022');
    const k = await kyc(svc, tokens.access_token, '{"given_name":"x"}');
    assert.equal(k.status, 200, k.body);
    assert.equal(JSON.parse(k.body).sub, 'pcr-99900000022');

    const own = await tokensFor(svc, sub(23));
    const pi = await premiumInfo(svc, own.access_token);
    assert.equal(pi.status, 200, pi.body);
    const body = JSON.parse(pi.body);
    assert.equal(body.given_name, 'Test');
    assert.equal(body.family_name, 'Subscriber');
    const match = await kyc(svc, own.access_token, '{"given_name":"Test"}');
    assert.equal(JSON.parse(match.body).given_name_match, 'Y');
  });

  test('the handset page: approve gives a code, deny access_denied, each page once', async () => {
    const page = await authorize(svc, sub(3));
    assert.equal(page.status, 200);
    assert.equal(page.headers['content-type'], 'text/html; charset=utf-8');
    assert.match(page.body, /testClient/);
    assert.match(page.body, /openid mc_kyc_plain mc_identity_basic/);
    const link = (id) => page.body.match(new RegExp(`id="${id}" href="([^"]+)"`))[1].replaceAll('&amp;', '&');
    const approved = redirectQuery(await request(`${svc.http}/oidc/${link('approve')}`));
    assert.ok(approved.code, JSON.stringify(approved));
    assert.equal((await token(svc, approved.code)).status, 200);
    const again = await request(`${svc.http}/oidc/${link('approve')}`);
    assert.equal(again.status, 400, 'a page answers once');

    const second = await authorize(svc, sub(3));
    const deny = second.body.match(/id="deny" href="([^"]+)"/)[1].replaceAll('&amp;', '&');
    assert.deepEqual(redirectQuery(await request(`${svc.http}/oidc/${deny}`)),
      { error: 'access_denied', error_description: CANCELED, state: 'st' });
  });
});

describe('a subscriber without an entry is unchanged, error mode included', () => {
  test('error mode draws for others, never for a test subscriber', async () => {
    const svc = await startService({ CLIENT_REDIRECT_URL: REDIRECT, ERROR_MODE: 'enabled' }, { scenarios: true });
    try {
      for (let i = 0; i < 5; i++) {
        const plain = redirectQuery(await authorize(svc, 'MSISDN:79001234567'));
        assert.ok(plain.error, 'error mode answers with an error');
        const own = redirectQuery(await authorize(svc, sub(22)));
        assert.ok(own.code, JSON.stringify(own));
      }
    } finally { await svc.stop(); }
  });
});

describe('server-initiated flow', () => {
  let svc;
  let receiver;
  before(async () => {
    receiver = await new NotificationReceiver().start();
    svc = await startService({
      CLIENT_NOTIFICATION_URL: receiver.url('/notification'), SI_NOTIFY_DELAY_SECONDS: '30', SI_AUTH_TTL_SECONDS: '60',
    }, { scenarios: true });
  });
  after(async () => { await svc.stop(); await receiver.close(); });

  async function start(n, overrides = {}) {
    const r = await siAuthorize(svc.http, await signHS256(claimsFor(svc, receiver, { login_hint: sub(n), ...overrides })));
    return r;
  }
  async function startOK(n) {
    const r = await start(n);
    assert.equal(r.status, 200, r.body);
    return JSON.parse(r.body).auth_req_id;
  }
  const received = (id) => receiver.received.filter((x) => x.form?.auth_req_id === id || x.body.includes(id));
  const advance = (s) => consoleAPI(svc, '/api/clock', { method: 'POST', body: { advance_seconds: s } });

  test('deny, notification error and the subscriber\'s delay', async () => {
    const denied = await startOK(1);
    const failed = await startOK(13);
    const quick = await startOK(20);
    const plain = await startOK(99);
    const pending = JSON.parse((await consoleAPI(svc, '/api/pending')).body).notifications;
    const dueIn = (id) => pending.find((p) => p.auth_req_id === id).due_in;
    assert.ok(dueIn(quick) <= 1, `subscriber delay: ${dueIn(quick)}`);
    assert.ok(dueIn(plain) > 25, `default delay: ${dueIn(plain)}`);
    assert.equal(pending.find((p) => p.auth_req_id === denied).subscriber, sub(1));
    await waitFor(() => received(quick).length === 1, { what: 'the quick notification' });
    assert.ok(received(quick)[0].form.access_token);
    await advance(31);
    await waitFor(() => received(denied).length === 1 && received(failed).length === 1 && received(plain).length === 1,
      { what: 'the due notifications' });
    for (const id of [denied, failed]) {
      const { form } = received(id)[0];
      assert.equal(form.error, 'access_denied');
      assert.equal(form.error_description, CANCELED);
      assert.equal(form.access_token, undefined);
    }
    assert.ok(received(plain)[0].form.access_token, 'a subscriber without an entry gets tokens');
  });

  test('error at si answers at once with the catalogue error', async () => {
    const r = await start(12);
    assert.equal(r.status, 500);
    assert.equal(r.body, 'Internal Server Error\n');
  });

  test('ignore: no notification ever; ask: settled by the API, or expired', async () => {
    const ignored = await startOK(2);
    const approved = await startOK(3);
    const denied = await startOK(3);
    const expiring = await startOK(3);
    const { decisions } = JSON.parse((await consoleAPI(svc, '/api/pending')).body);
    assert.deepEqual(decisions.map((d) => d.auth_req_id).sort(), [approved, denied, expiring].sort());
    assert.ok(decisions.every((d) => d.subscriber === sub(3) && d.kind === 'decision'));

    const ok = await consoleAPI(svc, `/api/pending/${approved}/approve`, { method: 'POST' });
    assert.equal(ok.status, 200, ok.body);
    await waitFor(() => received(approved).length === 1, { timeout: 2000, what: 'the approved notification at once' });
    assert.ok(received(approved)[0].form.access_token);
    assert.equal((await consoleAPI(svc, `/api/pending/${denied}/deny`, { method: 'POST' })).status, 200);
    await waitFor(() => received(denied).length === 1, { timeout: 2000, what: 'the denied notification at once' });
    assert.equal(received(denied)[0].form.error, 'access_denied');
    assert.equal((await consoleAPI(svc, `/api/pending/${denied}/deny`, { method: 'POST' })).status, 404, 'settled once');

    await advance(61);  // past the SI request's lifetime
    assert.deepEqual(JSON.parse((await consoleAPI(svc, '/api/pending')).body).decisions, []);
    assert.equal((await consoleAPI(svc, `/api/pending/${expiring}/approve`, { method: 'POST' })).status, 404);
    await request(`${svc.http}/health`);
    assert.equal(received(ignored).length, 0);
    assert.equal(received(expiring).length, 0);
  });

  test('notification faults as the client receives them, and in the journal', async () => {
    const dup = await startOK(30);
    const wrong = await startOK(31);
    const missing = await startOK(32);
    const malformed = await startOK(33);
    await advance(31);
    await waitFor(() => received(dup).length === 2 && received(wrong).length === 1 && received(missing).length === 1
      && received(malformed).length === 1, { what: 'the faulty notifications' });
    assert.equal(received(dup)[0].body, received(dup)[1].body, 'the same notification twice');
    // A bearer of its own: nothing of it, masked or not, looks like the client's token.
    const wrongBearer = received(wrong)[0].headers.authorization;
    assert.match(wrongBearer, /^Bearer wrong-[0-9a-f-]{36}$/);
    assert.ok(!wrongBearer.includes('client-notif-token'), wrongBearer);
    assert.equal(received(missing)[0].headers.authorization, undefined);
    const body = received(malformed)[0].body;
    assert.throws(() => decodeURIComponent(body), URIError, 'not a valid form');
    assert.throws(() => JSON.parse(body), SyntaxError, 'not JSON either');

    const { events } = JSON.parse((await consoleAPI(svc, '/api/events')).body);
    const faulty = events.filter((e) => e.kind === 'notification' && e.fault);
    assert.deepEqual(faulty.map((e) => e.fault).sort(),
      ['bearer missing', 'bearer wrong', 'body malformed', 'duplicate', 'duplicate']);
    // Damaged on purpose: labelled with the subscriber; a duplicate is a good notification twice.
    for (const e of faulty.filter((x) => x.fault !== 'duplicate')) {
      assert.equal(e.diagnosis.check, 'notification_fault', JSON.stringify(e));
      assert.deepEqual(e.diagnosis.injected.by, 'scenario');
      assert.match(e.diagnosis.injected.subscriber, /^MSISDN:/);
    }
    const wrongEvent = faulty.find((e) => e.fault === 'bearer wrong');
    assert.match(wrongEvent.diagnosis.reason, /the bearer differs from the client_notification_token/);
    assert.ok(!wrongEvent.request.headers.Authorization.endsWith('en-1'), 'not masked like the right token');
    assert.ok(!JSON.stringify(wrongEvent).includes('client-notif-token'), 'neither token in clear');
    for (const e of faulty.filter((x) => x.fault === 'duplicate')) assert.equal(e.diagnosis, undefined);
  });
});

describe('SMS OTP subscribers', () => {
  let svc;
  let receiver;
  before(async () => {
    receiver = await new NotificationReceiver().start();
    svc = await startService({
      AUTHENTICATION_METHOD: 'SMS_OTP', CLIENT_NOTIFICATION_URL: receiver.url('/notification'),
      CLIENT_SMS_OTP_NOTIFICATION_URL: receiver.url('/sms'), SI_NOTIFY_DELAY_SECONDS: '30',
    }, { scenarios: true });
  });
  after(async () => { await svc.stop(); await receiver.close(); });

  async function session(n) {
    const r = await siAuthorize(svc.http, await signHS256(claimsFor(svc, receiver, { login_hint: sub(n) })));
    assert.equal(r.status, 200, r.body);
    const id = JSON.parse(r.body).auth_req_id;
    const { messages } = JSON.parse((await consoleAPI(svc, '/api/sms-outbox')).body);
    return { id, message: messages.find((m) => m.auth_req_id === id) };
  }
  const verify = (sessionID, code) => request(`${svc.http}/verify/${sessionID}`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ verify_code: code }),
  });

  test('the subscriber\'s own code; the decision applies once the right code is entered', async () => {
    const own = await session(21);
    assert.equal(own.message.code, '4321');
    assert.equal(own.message.subscriber, sub(21));
    assert.equal((await verify(own.message.session_id, '8605')).status, 400);
    assert.equal((await verify(own.message.session_id, '4321')).status, 200);
    await waitFor(() => receiver.on('/notification').find((x) => x.form?.auth_req_id === own.id && x.form.access_token),
      { timeout: 2000, what: 'the token notification at once' });

    const denied = await session(1);
    assert.equal((await verify(denied.message.session_id, '8605')).status, 200);
    const n = await waitFor(() => receiver.on('/notification').find((x) => x.form?.auth_req_id === denied.id),
      { timeout: 2000, what: 'the access_denied notification at once' });
    assert.equal(n.form.error, 'access_denied');
  });

  test('error at verify answers with the catalogue body, using no attempt', async () => {
    const s = await session(14);
    for (let i = 0; i < 2; i++) {
      const r = await verify(s.message.session_id, '8605');
      assert.equal(r.status, 400);
      assert.equal(r.headers['content-type'], JSON_TYPE);
      assert.equal(r.body, '{"error":"invalid_request","error_description":"invalid otp code","retry_count":3}');
    }
  });
});

describe('bad tables', () => {
  const mistakes = [
    ['not JSON', '{"MSISDN:99900000001": ', 'not JSON: '],
    ['unknown member', '{"PCR:a": {"decisoin": "deny"}}', 'scenario "PCR:a", member "decisoin": unknown member'],
    ['unknown step', '{"PCR:a": {"error": {"at": "tokn", "error": "server_error"}}}', 'scenario "PCR:a", member "error.at": unknown step "tokn"'],
    ['code the step lacks', '{"PCR:a": {"error": {"at": "premiuminfo", "error": "access_denied"}}}',
      'scenario "PCR:a", member "error.error": step "premiuminfo" has no error "access_denied"'],
    ['wrong type', '{"PCR:a": {"notify_delay_seconds": "5"}}', 'scenario "PCR:a", member "notify_delay_seconds": must be a whole number'],
  ];

  test('each mistake stops start-up with one fatal line naming subscriber and member', async () => {
    for (const [name, text, want] of mistakes) {
      const svc = await startService({}, { scenarios: text, waitReady: false });
      const { code } = await svc.exitPromise;
      assert.equal(code, 1, name);
      const lines = svc.stderr.trim().split('\n');
      assert.equal(lines.length, 1, name);
      assert.match(lines[0], /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d fail load scenarios from data\/scenarios\.json: /, name);
      assert.ok(lines[0].includes(want), `${name}: ${lines[0]}`);
    }
  });

  test('the same mistakes through the console are a 400 and change nothing', async () => {
    const svc = await startService({}, { scenarios: '{"PCR:kept": {"decision": "deny"}}' });
    try {
      for (const [name, text, want] of mistakes.slice(1)) {
        const [subscriber, entry] = Object.entries(JSON.parse(text))[0];
        const r = await consoleAPI(svc, `/api/scenarios/${subscriber}`, { method: 'PUT', body: entry });
        assert.equal(r.status, 400, name);
        assert.ok(JSON.parse(r.body).error_description.startsWith(want), `${name}: ${r.body}`);
      }
      assert.equal((await consoleAPI(svc, '/api/scenarios/PCR:x', { method: 'PUT', body: '{' })).status, 400);
      assert.deepEqual(JSON.parse((await consoleAPI(svc, '/api/scenarios')).body), { 'PCR:kept': { decision: 'deny' } });

      const put = await consoleAPI(svc, '/api/scenarios/MSISDN:99900000099', { method: 'PUT', body: { decision: 'ignore' } });
      assert.equal(put.status, 200, put.body);
      assert.deepEqual(Object.keys(JSON.parse(put.body)).sort(), ['MSISDN:99900000099', 'PCR:kept']);
      assert.equal((await consoleAPI(svc, '/api/scenarios/MSISDN:99900000099', { method: 'DELETE' })).status, 200);
      assert.equal((await consoleAPI(svc, '/api/scenarios/MSISDN:99900000099', { method: 'DELETE' })).status, 404);
    } finally { await svc.stop(); }
  });
});
