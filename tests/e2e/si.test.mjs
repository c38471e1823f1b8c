// Server-initiated flow: request objects, the immediate reply and the notifications.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { request, startService, STOP_SIGNAL, waitFor } from './harness.mjs';
import { clientKeys, KeySetServer, NotificationReceiver } from './peers.mjs';
import { claimsFor, signHS256, signRS256, siAuthorize } from './si_helpers.mjs';

async function startSI(receiver, keyset, env = {}) {
  return startService({
    SI_NOTIFY_DELAY_SECONDS: '1', CLIENT_NOTIFICATION_URL: receiver.url('/notification'),
    CLIENT_SMS_OTP_NOTIFICATION_URL: receiver.url('/sms'), CLIENT_JWKS_URL_AUTH: keyset.url, ...env,
  });
}

describe('SI flow with default settings', () => {
  let svc, receiver, keyset, keys;
  before(async () => {
    receiver = await new NotificationReceiver().start();
    keyset = await new KeySetServer().start();
    keys = await clientKeys();
    keyset.setKeys([keys.sigJwk]);
    svc = await startSI(receiver, keyset);
  });
  after(async () => { await svc.stop(); await receiver.close(); await keyset.close(); });

  test('HS256 as a form: reply at once, form notification after the delay, token usable', async () => {
    const started = Date.now();
    const r = await siAuthorize(svc.http, await signHS256(claimsFor(svc, receiver)));
    assert.equal(r.status, 200, r.body);
    assert.equal(r.headers['content-type'], 'application/json; charset=utf-8');
    assert.ok(r.body.endsWith('}\n'));
    const reply = JSON.parse(r.body);
    assert.deepEqual(Object.keys(reply), ['auth_req_id', 'expires_in', 'correlation_id']);
    assert.equal(reply.expires_in, 120);
    assert.equal(reply.correlation_id, 'corr-si-1');

    const n = await waitFor(() => receiver.received.find((x) => x.form?.auth_req_id === reply.auth_req_id), { what: 'notification' });
    assert.ok(n.at - started >= 900, 'sent after the delay');
    assert.equal(n.headers['content-type'], 'application/x-www-form-urlencoded');
    assert.equal(n.headers.authorization, 'Bearer client-notif-token-1');
    const keysInOrder = n.body.split('&').map((p) => p.split('=')[0]);
    assert.deepEqual(keysInOrder, ['access_token', 'auth_req_id', 'correlation_id', 'expires_in', 'id_token', 'jwks_uri', 'token_type']);
    assert.equal(n.form.token_type, 'Bearer');
    assert.equal(n.form.expires_in, '900');
    assert.equal(n.form.jwks_uri, `${svc.http}/oidc/jwks`);

    const pi = await request(`${svc.http}/oidc/premiuminfo`, { headers: { Authorization: `Bearer ${n.form.access_token}` } });
    assert.equal(pi.status, 200, pi.body);
    assert.equal(JSON.parse(pi.body).given_name, 'Лидия');
    for (const secret of [n.form.access_token, n.form.id_token]) assert.ok(!svc.stdout.includes(secret));
  });

  test('RS256 as JSON: the key set is fetched once per kid', async () => {
    const before = keyset.fetches;
    for (let i = 0; i < 2; i++) {
      const token = await signRS256(claimsFor(svc, receiver, { correlation_id: undefined }), keys.sig.privateKey, 'client-sig');
      const r = await siAuthorize(svc.http, token, { json: true });
      assert.equal(r.status, 200, r.body);
      assert.deepEqual(Object.keys(JSON.parse(r.body)), ['auth_req_id', 'expires_in']);
    }
    assert.equal(keyset.fetches - before, 1);
    const unknown = await signRS256(claimsFor(svc, receiver), keys.sig.privateKey, 'nope');
    for (let i = 0; i < 2; i++) {
      const r = await siAuthorize(svc.http, unknown);
      assert.equal(r.body, '{"error":"invalid_request","error_description":"unable to get jwks public key to verify request object"}');
    }
    assert.equal(keyset.fetches - before, 2, 'a miss is not fetched again within a minute');
  });

  test('request errors', async () => {
    const good = await signHS256(claimsFor(svc, receiver));
    const err = (d) => JSON.stringify({ error: 'invalid_request', error_description: d });
    const cases = [
      [() => request(`${svc.http}/oidc/si-authorize`), 405, 'Method Not Allowed\n'],
      [() => request(`${svc.http}/oidc/si-authorize`, { method: 'POST', headers: { 'Content-Type': 'text/plain' }, body: 'x' }), 400, err('invalid content-type')],
      [() => request(`${svc.http}/oidc/si-authorize?client_id=testClient`, { method: 'POST', headers: { 'Content-Type': 'application/x-www-form-urlencoded' }, body: `scope=openid&response_type=x&request=${good}` }), 400, err('required parameter "client_id" is missing or empty')],
      [() => request(`${svc.http}/oidc/si-authorize`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ client_id: 'testClient', scope: 'openid', request: 'garbage' }) }), 400, err('required parameter "response_type" is missing or empty')],
      [() => request(`${svc.http}/oidc/si-authorize`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '[1,2' }), 500, 'Internal Server Error\n'],
      [async () => siAuthorize(svc.http, await signHS256(claimsFor(svc, receiver), 'other-secret')), 400, err('unable to verify request object')],
      [async () => siAuthorize(svc.http, await signHS256(claimsFor(svc, receiver), 'x'.repeat(64), { alg: 'HS512' })), 400, err('unsupported request object signature alg')],
      [async () => siAuthorize(svc.http, 'a.b'), 400, err('unable to verify request object')],
      [async () => siAuthorize(svc.http, await signRS256(claimsFor(svc, receiver), keys.sig.privateKey)), 400, err('unable to verify request object signature, missing header kid')],
      [async () => siAuthorize(svc.http, await signHS256(claimsFor(svc, receiver, { nonce: '' }))), 400, err('required parameter "nonce" is missing or empty')],
      [async () => siAuthorize(svc.http, await signHS256(claimsFor(svc, receiver, { aud: 'http://elsewhere' }))), 400, err('invalid request parameter "aud"')],
      [async () => siAuthorize(svc.http, await signHS256(claimsFor(svc, receiver, { client_id: 'other' })), { fields: { client_id: 'other' } }), 400,
        JSON.stringify({ error: 'access_denied', error_description: 'the client is not found by client_id "other"' })],
    ];
    for (const [send, status, body] of cases) {
      const r = await send();
      assert.equal(r.status, status, body);
      assert.equal(r.body, body);
    }
  });
});

describe('SI flow variants', () => {
  let receiver, keyset;
  before(async () => {
    receiver = await new NotificationReceiver().start();
    keyset = await new KeySetServer().start();
  });
  after(async () => { await receiver.close(); await keyset.close(); });

  test('JSON notifications, megafon mode: leading_kyc_match in every token notification', async () => {
    const svc = await startSI(receiver, keyset, { SI_NOTIFY_CONTENT_TYPE: 'json', KORVANEL_MODE: 'megafon', SI_NOTIFY_DELAY_SECONDS: '0' });
    try {
      const r = await siAuthorize(svc.http, await signHS256(claimsFor(svc, receiver, { scope: 'openid mc_identity_phonenumber' })), { scope: 'openid mc_identity_phonenumber' });
      const reply = JSON.parse(r.body);
      const n = await waitFor(() => receiver.received.find((x) => x.json?.auth_req_id === reply.auth_req_id));
      assert.equal(n.headers['content-type'], 'application/json');
      assert.deepEqual(Object.keys(n.json), ['leading_kyc_match', 'auth_req_id', 'access_token', 'id_token', 'token_type', 'expires_in', 'correlation_id']);
      assert.equal(n.json.leading_kyc_match, true);
      assert.equal(n.json.jwks_uri, undefined, 'no personal-data scope');
    } finally { await svc.stop(); }
  });

  test('pure-megafon reply members; the token notification has no leading_kyc_match without SMS OTP', async () => {
    const svc = await startSI(receiver, keyset, { KORVANEL_MODE: 'pure-megafon', SI_NOTIFY_DELAY_SECONDS: '0' });
    try {
      const reply = JSON.parse((await siAuthorize(svc.http, await signHS256(claimsFor(svc, receiver)))).body);
      assert.deepEqual(Object.keys(reply), ['auth_req_id', 'expires_in', 'correlation_id', 'smsotp_enabled', 'leading_kyc_match', 'smsotp_endpoint']);
      assert.equal(reply.smsotp_enabled, true);
      assert.equal(reply.leading_kyc_match, true);
      assert.match(reply.smsotp_endpoint, new RegExp(`^${svc.http}/verify/[0-9a-f-]{36}$`));
      const n = await waitFor(() => receiver.received.find((x) => x.form?.auth_req_id === reply.auth_req_id));
      assert.equal(n.form.leading_kyc_match, undefined);
      assert.ok(n.form.access_token);
      const v = await request(reply.smsotp_endpoint, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' });
      assert.equal(v.status, 404, 'confirmation exists only with SMS_OTP');
      assert.equal(v.body, '404 page not found\n');
    } finally { await svc.stop(); }
  });

  test('error mode: random error notifications per mode', async () => {
    for (const [mode, expected] of [
      ['standart', ['access_denied|the client canceled the authentication', 'server_error|internal server error']],
      ['megafon', ['server_error|internal server error']],
      ['pure-megafon', ['server_error|internal server error']],
    ]) {
      const svc = await startSI(receiver, keyset, { ERROR_MODE: 'enabled', KORVANEL_MODE: mode, SI_NOTIFY_DELAY_SECONDS: '0' });
      try {
        const ids = [];
        for (let i = 0; i < 16; i++) {
          ids.push(JSON.parse((await siAuthorize(svc.http, await signHS256(claimsFor(svc, receiver)))).body).auth_req_id);
        }
        const got = await waitFor(() => {
          const n = ids.map((id) => receiver.received.find((x) => x.form?.auth_req_id === id));
          return n.every(Boolean) && n;
        });
        const seen = new Set(got.map((n) => `${n.form.error}|${n.form.error_description}`));
        for (const n of got) {
          assert.deepEqual(Object.keys(n.form).sort(), ['auth_req_id', 'correlation_id', 'error', 'error_description']);
        }
        assert.deepEqual([...seen].sort(), expected, mode);
      } finally { await svc.stop(); }
    }
  });

  test(`${STOP_SIGNAL} delivers a waiting notification as server_error and exits 0`, async () => {
    const svc = await startSI(receiver, keyset, { SI_NOTIFY_DELAY_SECONDS: '30', SI_AUTH_TTL_SECONDS: '60' });
    const reply = JSON.parse((await siAuthorize(svc.http, await signHS256(claimsFor(svc, receiver)))).body);
    const { code } = await svc.stop(STOP_SIGNAL);
    assert.equal(code, 0);
    const n = receiver.received.find((x) => x.form?.auth_req_id === reply.auth_req_id);
    assert.ok(n, 'delivered before exit');
    assert.deepEqual(n.form, { auth_req_id: reply.auth_req_id, correlation_id: 'corr-si-1', error: 'server_error', error_description: 'internal server error' });
    const msgs = svc.messages();
    assert.ok(msgs.indexOf('notifier service, success stop') > msgs.indexOf('prometheusServer, success shutdown'));
  });
});
