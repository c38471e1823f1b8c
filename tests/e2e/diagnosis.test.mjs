// Every failure explains itself: a table of the mistakes clients make most,
// each answered on the wire exactly as always, and explained in the journal
// (check, what was expected and received, the setting, a hint) and on the log
// line, with no credential in clear. Failures made on purpose (test
// subscribers, the error mode) are labelled as such; the client's own are not.
// The flows API and the event count give a test suite its assertions.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { basic, request, startService, waitFor } from './harness.mjs';
import { REDIRECT } from './flow.mjs';
import { NotificationReceiver } from './peers.mjs';
import { claimsFor, signHS256, siAuthorize } from './si_helpers.mjs';

const SECRET = 'plumCarver';
const SUBSCRIBER = 'MSISDN:79001234567';

async function api(svc, path, { method = 'GET', body } = {}) {
  const r = await request(`${svc.console}${path}`, {
    method, headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  assert.equal(r.status, 200, `${path}: ${r.body}`);
  return JSON.parse(r.body);
}

function authorizeURL(svc, extra = {}) {
  const q = new URLSearchParams({
    redirect_uri: REDIRECT, client_id: 'testClient', response_type: 'code', scope: 'openid mc_kyc_plain',
    acr_values: '2', state: 'st', nonce: 'n-1', login_hint: SUBSCRIBER, ...extra,
  });
  return `${svc.http}/oidc/authorize?${q}`;
}

async function code(svc, extra = {}) {
  const a = await request(authorizeURL(svc, extra));
  assert.equal(a.status, 302, a.body);
  const c = new URL(a.headers.location).searchParams.get('code');
  assert.ok(c, a.headers.location);
  return c;
}

function tokenRequest(svc, fields, auth = basic('testClient', SECRET)) {
  const headers = { 'Content-Type': 'application/x-www-form-urlencoded' };
  if (auth) headers.Authorization = auth;
  return request(`${svc.http}/oidc/token`, {
    method: 'POST', headers,
    body: new URLSearchParams({ grant_type: 'authorization_code', redirect_uri: REDIRECT, ...fields }).toString(),
  });
}

async function tokens(svc, scope = 'openid mc_kyc_plain', extra = {}) {
  const t = await tokenRequest(svc, { code: await code(svc, { scope, ...extra }) });
  assert.equal(t.status, 200, t.body);
  return JSON.parse(t.body);
}

const premiumInfo = (svc, authorization) =>
  request(`${svc.http}/oidc/premiuminfo`, { headers: authorization === undefined ? {} : { Authorization: authorization } });

const kycMatch = (svc, token) => request(`${svc.http}/oidc/kyc-match-split`, {
  method: 'POST', headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
  body: JSON.stringify({ given_name: 'x' }),
});

// The newest journal event of a request to path.
async function lastEvent(svc, path) {
  const { events } = await api(svc, `/api/events?path=${encodeURIComponent(path)}`);
  assert.ok(events.length > 0, `no event for ${path}`);
  return events[events.length - 1];
}

const invalid = (param) => JSON.stringify({ error: 'invalid_request', error_description: `invalid request parameter "${param}"` });
const INVALID_TOKEN = JSON.stringify({ error: 'invalid_token', error_description: 'invalid token' });
const INVALID_CLIENT = JSON.stringify({ error: 'invalid_client', error_description: 'invalid client credentials' });
const INVALID_CODE = JSON.stringify({ error: 'invalid_request', error_description: 'invalid code' });

describe("a client's own mistakes", () => {
  let svc;
  let receiver;
  before(async () => {
    receiver = await new NotificationReceiver().start();
    svc = await startService({
      CLIENT_REDIRECT_URL: REDIRECT, CLIENT_NOTIFICATION_URL: receiver.url('/notification'), SI_NOTIFY_DELAY_SECONDS: '0',
    });
  });
  after(async () => { await svc.stop(); await receiver.close(); });

  // Each case makes one mistake and returns the reply and the credentials it used (none may show in clear).
  const cases = [
    {
      name: 'redirect_uri other than the registered one',
      path: '/oidc/authorize',
      run: async () => ({ r: await request(authorizeURL(svc, { redirect_uri: 'https://client.example/other' })) }),
      status: 400, body: invalid('redirect_uri'),
      diagnosis: { check: 'redirect_uri', expected: REDIRECT, received: 'https://client.example/other', setting: 'CLIENT_REDIRECT_URL' },
    },
    {
      name: 'scope "openid" alone',
      path: '/oidc/authorize',
      run: async () => ({ r: await request(authorizeURL(svc, { scope: 'openid' })) }),
      status: 302, location: /[?&]error=invalid_request&error_description=invalid\+request\+parameter\+%22scope%22/,
      diagnosis: { check: 'scope', received: 'openid' }, expectedMatch: /^openid and one of: mc_kyc_plain, /,
    },
    {
      name: 'a wrong client secret',
      path: '/oidc/token',
      run: async () => {
        const c = await code(svc);
        return { r: await tokenRequest(svc, { code: c }, basic('testClient', 'not-the-secret')), secrets: [c, 'not-the-secret'] };
      },
      status: 400, body: INVALID_CLIENT,
      diagnosis: { check: 'client_secret', setting: 'CLIENT_SECRET' }, noCompare: true,
    },
    {
      name: 'no client credentials',
      path: '/oidc/token',
      run: async () => ({ r: await tokenRequest(svc, { code: await code(svc) }, null) }),
      status: 400, body: INVALID_CLIENT,
      diagnosis: { check: 'client_credentials' },
    },
    {
      name: 'a mistyped code',
      path: '/oidc/token',
      run: async () => {
        // The last character changed (a code that ends in "0" gets "1").
        const issued = await code(svc);
        const c = `${issued.slice(0, -1)}${issued.endsWith('0') ? '1' : '0'}`;
        return { r: await tokenRequest(svc, { code: c }), secrets: [c] };
      },
      status: 400, body: INVALID_CODE,
      diagnosis: { check: 'code_unknown' },
    },
    {
      name: 'a code that outlived its lifetime',
      path: '/oidc/token',
      run: async () => {
        const c = await code(svc);
        await api(svc, '/api/clock', { method: 'POST', body: { advance_seconds: 121 } });
        return { r: await tokenRequest(svc, { code: c }), secrets: [c] };
      },
      status: 400, body: INVALID_CODE,
      diagnosis: { check: 'code_expired', setting: 'DI_AUTH_TTL_SECONDS' },
    },
    {
      name: 'grant_type other than authorization_code',
      path: '/oidc/token',
      run: async () => ({ r: await tokenRequest(svc, { code: await code(svc), grant_type: 'client_credentials' }) }),
      status: 400,
      body: JSON.stringify({ error: 'invalid_request', error_description: 'invalid request parameter "grant_type", must be "authorization_code"' }),
      diagnosis: { check: 'grant_type', expected: 'authorization_code', received: 'client_credentials' },
    },
    {
      name: 'redirect_uri of the token request differs',
      path: '/oidc/token',
      run: async () => ({ r: await tokenRequest(svc, { code: await code(svc), redirect_uri: 'https://client.example/cb/' }) }),
      status: 400, body: invalid('redirect_uri'),
      diagnosis: { check: 'redirect_uri', expected: REDIRECT, received: 'https://client.example/cb/' },
    },
    {
      name: 'no Authorization header at premium info',
      path: '/oidc/premiuminfo',
      run: async () => ({ r: await premiumInfo(svc) }),
      status: 400, body: INVALID_TOKEN,
      diagnosis: { check: 'token_missing', received: '' },
    },
    {
      name: 'the scheme written "bearer"',
      path: '/oidc/premiuminfo',
      run: async () => {
        const t = (await tokens(svc)).access_token;
        return { r: await premiumInfo(svc, `bearer ${t}`), secrets: [t] };
      },
      status: 400, body: INVALID_TOKEN,
      diagnosis: { check: 'token_scheme', expected: 'Bearer <access_token>', received: 'bearer ...' },
    },
    {
      name: 'the ID token sent as bearer',
      path: '/oidc/premiuminfo',
      run: async () => {
        const t = await tokens(svc);
        return { r: await premiumInfo(svc, `Bearer ${t.id_token}`), secrets: [t.id_token, t.access_token] };
      },
      status: 400, body: INVALID_TOKEN,
      diagnosis: { check: 'token_is_id_token' },
    },
    {
      name: 'an access token used twice',
      path: '/oidc/premiuminfo',
      run: async () => {
        const t = (await tokens(svc)).access_token;
        assert.equal((await premiumInfo(svc, `Bearer ${t}`)).status, 200);
        return { r: await premiumInfo(svc, `Bearer ${t}`), secrets: [t] };
      },
      status: 400, body: INVALID_TOKEN,
      diagnosis: { check: 'token_used' },
    },
    {
      name: 'an access token that outlived its lifetime',
      path: '/oidc/premiuminfo',
      run: async () => {
        const t = (await tokens(svc)).access_token;
        await api(svc, '/api/clock', { method: 'POST', body: { advance_seconds: 901 } });
        return { r: await premiumInfo(svc, `Bearer ${t}`), secrets: [t] };
      },
      status: 400, body: INVALID_TOKEN,
      diagnosis: { check: 'token_expired', setting: 'TOKEN_TTL_SECONDS' },
    },
    {
      name: 'a phone-number-only token at KYC match',
      path: '/oidc/kyc-match-split',
      run: async () => {
        const t = (await tokens(svc, 'openid mc_identity_phonenumber')).access_token;
        return { r: await kycMatch(svc, t), secrets: [t] };
      },
      status: 400, body: INVALID_TOKEN,
      diagnosis: { check: 'token_scope' },
    },
    {
      name: 'a request object with aud as an array',
      path: '/oidc/si-authorize',
      run: async () => {
        const ro = await signHS256(claimsFor(svc, receiver, { aud: [svc.http] }));
        return { r: await siAuthorize(svc.http, ro), secrets: [ro, 'client-notif-token-1'] };
      },
      status: 400,
      body: JSON.stringify({ error: 'invalid_request', error_description: 'unable to verify request object' }),
      diagnosis: { check: 'request_object_aud', expected: "one text: the service's origin" },
      received: () => JSON.stringify([svc.http]),
    },
    {
      name: 'a request object signed with another secret',
      path: '/oidc/si-authorize',
      run: async () => {
        const ro = await signHS256(claimsFor(svc, receiver), 'another-secret-of-32-bytes-length');
        return { r: await siAuthorize(svc.http, ro), secrets: [ro, 'client-notif-token-1'] };
      },
      status: 400,
      body: JSON.stringify({ error: 'invalid_request', error_description: 'unable to verify request object' }),
      diagnosis: { check: 'request_object_signature' },
    },
    {
      name: 'a notification_uri other than the registered one',
      path: '/oidc/si-authorize',
      run: async () => {
        const ro = await signHS256(claimsFor(svc, receiver, { notification_uri: 'https://client.example/n' }));
        return { r: await siAuthorize(svc.http, ro), secrets: [ro, 'client-notif-token-1'] };
      },
      status: 400, body: invalid('notification_uri'),
      diagnosis: { check: 'notification_uri', received: 'https://client.example/n', setting: 'CLIENT_NOTIFICATION_URL' },
    },
    {
      name: 'a path no endpoint has',
      path: '/oidc/userinfo',
      run: async () => ({ r: await request(`${svc.http}/oidc/userinfo`) }),
      status: 404, body: '404 page not found\n',
      diagnosis: { check: 'path', received: '/oidc/userinfo' }, unlogged: true,
    },
    {
      name: 'a method the endpoint does not take',
      path: '/oidc/token',
      run: async () => ({ r: await request(`${svc.http}/oidc/token`) }),
      status: 405, body: 'Method Not Allowed\n',
      diagnosis: { check: 'method', expected: 'POST', received: 'GET' }, unlogged: true,
    },
  ];

  for (const c of cases) {
    test(c.name, async () => {
      const { r, secrets = [] } = await c.run();
      // The wire reply is the catalogue's, byte for byte.
      assert.equal(r.status, c.status, r.body);
      if (c.body !== undefined) assert.equal(r.body, c.body);
      if (c.location) assert.match(r.headers.location, c.location);

      const event = await lastEvent(svc, c.path);
      const d = event.diagnosis;
      assert.ok(d, `no diagnosis in ${JSON.stringify(event)}`);
      for (const [k, v] of Object.entries(c.diagnosis)) assert.equal(d[k], v, `${k} of ${JSON.stringify(d)}`);
      if (c.received) assert.equal(d.received, c.received());
      if (c.expectedMatch) assert.match(d.expected, c.expectedMatch);
      if (c.noCompare) {
        assert.equal(d.expected, undefined);
        assert.equal(d.received, undefined);
      }
      assert.ok(d.reason.length > 0 && d.hint.length > 0, JSON.stringify(d));
      assert.equal(d.injected, undefined, 'a mistake of the client is not labelled injected');
      // No credential in clear anywhere in the event.
      const text = JSON.stringify(event);
      for (const s of [SECRET, ...secrets]) assert.ok(!text.includes(s), `${s} in clear in ${text}`);

      // The log line of the failure names the same check (the router's 404 and 405 write none: probes would flood it).
      if (c.unlogged) return;
      const line = await svc.waitLog((l) => l.check === d.check && (d.received === undefined || l.received === d.received));
      assert.equal(line.level, c.status >= 500 ? 'error' : 'warning');
    });
  }

  test('a successful exchange carries no diagnosis', async () => {
    await tokens(svc);
    const event = await lastEvent(svc, '/oidc/token');
    assert.equal(event.status, 200);
    assert.equal(event.diagnosis, undefined);
  });
});

describe('failures made on purpose', () => {
  let svc;
  let receiver;
  before(async () => {
    receiver = await new NotificationReceiver().start();
    svc = await startService({
      CLIENT_REDIRECT_URL: REDIRECT, CLIENT_NOTIFICATION_URL: receiver.url('/notification'), SI_NOTIFY_DELAY_SECONDS: '0',
    }, { scenarios: true });
  });
  after(async () => { await svc.stop(); await receiver.close(); });

  const injected = (d, subscriber) => {
    assert.ok(d, 'a diagnosis');
    assert.deepEqual(d.injected, { by: 'scenario', subscriber });
  };

  test("a subscriber's error at authorize, token, premium info and its denial", async () => {
    const denied = await request(authorizeURL(svc, { login_hint: 'MSISDN:99900000001' }));
    assert.match(denied.headers.location, /error=access_denied/);
    let d = (await lastEvent(svc, '/oidc/authorize')).diagnosis;
    injected(d, 'MSISDN:99900000001');
    assert.equal(d.check, 'subscriber_denied');

    await request(authorizeURL(svc, { login_hint: 'MSISDN:99900000010' }));
    d = (await lastEvent(svc, '/oidc/authorize')).diagnosis;
    injected(d, 'MSISDN:99900000010');
    assert.equal(d.check, 'scenario_error');

    const c = await code(svc, { login_hint: 'MSISDN:99900000011' });
    const t = await tokenRequest(svc, { code: c });
    assert.equal(t.body, INVALID_CLIENT);
    d = (await lastEvent(svc, '/oidc/token')).diagnosis;
    injected(d, 'MSISDN:99900000011');

    const access = (await tokens(svc, 'openid mc_kyc_plain', { login_hint: 'MSISDN:99900000015' })).access_token;
    assert.equal((await premiumInfo(svc, `Bearer ${access}`)).status, 500);
    injected((await lastEvent(svc, '/oidc/premiuminfo')).diagnosis, 'MSISDN:99900000015');
  });

  test('an error notification of a denying subscriber is a failure, labelled', async () => {
    const r = await siAuthorize(svc.http, await signHS256(claimsFor(svc, receiver, { login_hint: 'MSISDN:99900000001' })));
    assert.equal(r.status, 200, r.body);
    const id = JSON.parse(r.body).auth_req_id;
    const n = await waitFor(async () => {
      const { events } = await api(svc, `/api/events?kind=notification&flow=${id}`);
      return events[0];
    }, { what: 'the error notification' });
    assert.equal(n.status, 204, 'delivered');
    injected(n.diagnosis, 'MSISDN:99900000001');
    assert.equal(n.diagnosis.check, 'subscriber_denied');
  });

  test('the error mode labels what it draws', async () => {
    const errorMode = await startService({ CLIENT_REDIRECT_URL: REDIRECT, ERROR_MODE: 'enabled' });
    try {
      const a = await request(authorizeURL(errorMode));
      assert.match(a.headers.location, /error=/);
      const d = (await lastEvent(errorMode, '/oidc/authorize')).diagnosis;
      assert.equal(d.check, 'error_mode');
      assert.deepEqual(d.injected, { by: 'error_mode' });
      assert.equal(d.setting, 'ERROR_MODE');
    } finally {
      await errorMode.stop();
    }
  });
});

describe('flows and counts for test suites', () => {
  let svc;
  let receiver;
  before(async () => {
    receiver = await new NotificationReceiver().start();
    svc = await startService({
      CLIENT_REDIRECT_URL: REDIRECT, CLIENT_NOTIFICATION_URL: receiver.url('/notification'), SI_NOTIFY_DELAY_SECONDS: '5',
    }, { scenarios: true });
  });
  after(async () => { await svc.stop(); await receiver.close(); });

  test('a good, a failed, a denied, a waiting and an expired flow', async () => {
    const good = await code(svc, { correlation_id: 'flow-good' });
    assert.equal((await tokenRequest(svc, { code: good })).status, 200);

    const failing = await code(svc, { correlation_id: 'flow-failed' });
    await tokenRequest(svc, { code: failing }, basic('testClient', 'wrong'));

    await request(authorizeURL(svc, { login_hint: 'MSISDN:99900000001', correlation_id: 'flow-denied' }));

    const waiting = await siAuthorize(svc.http, await signHS256(claimsFor(svc, receiver, { correlation_id: 'flow-waiting' })));
    const waitingID = JSON.parse(waiting.body).auth_req_id;

    const flowOf = async (id) => api(svc, `/api/flows/${encodeURIComponent(id)}`);
    assert.equal((await flowOf('flow-good')).outcome, 'succeeded');
    assert.equal((await flowOf(good)).id, (await flowOf('flow-good')).id, 'found by its code in clear');

    const failed = await flowOf('flow-failed');
    assert.equal(failed.outcome, 'failed');
    assert.equal(failed.failed_at, 'token');
    assert.equal(failed.diagnosis.check, 'client_secret');
    assert.equal(failed.kind, 'redirect');
    assert.equal(failed.subscriber, SUBSCRIBER);
    assert.equal(failed.client_id, 'testClient');
    assert.equal(failed.events.length, 2);

    const denied = await flowOf('flow-denied');
    assert.equal(denied.outcome, 'denied');
    assert.equal(denied.diagnosis.injected.subscriber, 'MSISDN:99900000001');

    const si = await flowOf(waitingID);
    assert.equal(si.kind, 'si');
    assert.equal(si.outcome, 'waiting');

    // An SI request of a subscriber who never answers ends expired.
    const ignored = await siAuthorize(svc.http, await signHS256(claimsFor(svc, receiver, {
      login_hint: 'MSISDN:99900000002', correlation_id: 'flow-ignored',
    })));
    const ignoredID = JSON.parse(ignored.body).auth_req_id;
    assert.equal((await flowOf(ignoredID)).outcome, 'waiting');
    await api(svc, '/api/clock', { method: 'POST', body: { advance_seconds: 121 } });
    assert.equal((await flowOf(ignoredID)).outcome, 'expired');
    // The other waiting flow got its notification when the clock moved past its delay.
    await waitFor(async () => (await flowOf(waitingID)).outcome === 'succeeded', { what: 'the SI flow to succeed' });

    const { flows } = await api(svc, '/api/flows?limit=2');
    assert.equal(flows.length, 2);
    const missing = await request(`${svc.console}/api/flows/no-such-flow`);
    assert.equal(missing.status, 404);
  });

  test('count says how often an endpoint was called, whatever the limit', async () => {
    const before = (await api(svc, '/api/events?path=/oidc/token&method=POST&limit=1')).count;
    await tokenRequest(svc, { code: await code(svc) });
    await tokenRequest(svc, { code: await code(svc) }, basic('testClient', 'wrong'));
    const after = await api(svc, '/api/events?path=/oidc/token&method=POST&limit=1');
    assert.equal(after.count, before + 2);
    assert.equal(after.events.length, 1);
    assert.equal((await api(svc, '/api/events?path=/oidc/token&status=400')).count >= 1, true);
    assert.equal((await api(svc, `/api/events?subscriber=${encodeURIComponent(SUBSCRIBER)}&kind=request`)).count > 0, true);
    const bad = await request(`${svc.console}/api/events?kind=nonsense`);
    assert.equal(bad.status, 400);
  });
});

describe('the SMS outbox keeps what was sent', () => {
  let svc;
  let receiver;
  before(async () => {
    receiver = await new NotificationReceiver().start();
    svc = await startService({
      AUTHENTICATION_METHOD: 'SMS_OTP', CLIENT_NOTIFICATION_URL: receiver.url('/notification'),
      CLIENT_SMS_OTP_NOTIFICATION_URL: receiver.url('/sms'), SI_NOTIFY_DELAY_SECONDS: '30', SMS_OTP_ATTEMPTS_COUNT: '2',
    });
  });
  after(async () => { await svc.stop(); await receiver.close(); });

  const start = async () => {
    const r = await siAuthorize(svc.http, await signHS256(claimsFor(svc, receiver)));
    assert.equal(r.status, 200, r.body);
    const id = JSON.parse(r.body).auth_req_id;
    const { messages } = await api(svc, '/api/sms-outbox');
    return messages.find((m) => m.auth_req_id === id);
  };
  const verify = (m, code) => request(`${svc.http}/verify/${m.session_id}`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ verify_code: code }),
  });
  const stateOf = async (m) => (await api(svc, '/api/sms-outbox')).messages.find((x) => x.session_id === m.session_id);

  test('confirmed, failed and expired messages stay, with their state', async () => {
    const confirmed = await start();
    assert.equal(confirmed.state, 'waiting');
    assert.equal((await verify(confirmed, confirmed.code)).status, 200);
    assert.equal((await stateOf(confirmed)).state, 'confirmed', 'still there after the flow');

    const failed = await start();
    await verify(failed, '0000');
    assert.equal((await stateOf(failed)).attempts_left, 1);
    await verify(failed, '0000');
    const f = await stateOf(failed);
    assert.equal(f.state, 'failed');
    assert.equal(f.attempts_left, 0);
    // Used up: the next try names that, not an unknown session.
    await verify(failed, failed.code);
    assert.equal((await lastEvent(svc, '/verify/')).diagnosis.check, 'sms_session_used');

    const expiring = await start();
    await api(svc, '/api/clock', { method: 'POST', body: { advance_seconds: 31 } });
    assert.equal((await stateOf(expiring)).state, 'expired');
    await verify(expiring, expiring.code);
    assert.equal((await lastEvent(svc, '/verify/')).diagnosis.check, 'sms_session_expired');
    assert.equal((await stateOf(confirmed)).state, 'confirmed', 'a confirmed message does not expire');
  });
});
