// The backchannel delivery modes end to end, driven by a standard OpenID
// client library where it has the call (initiate, poll), by raw requests
// where a test needs a reply the library would hide. The service's clock is
// moved through the console: a poll comes "6 s later" without waiting.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import * as client from 'openid-client';
import * as jose from 'jose';
import { makeWorkDir, request, startService, waitFor } from './harness.mjs';
import { KeySetServer, NotificationReceiver } from './peers.mjs';
import { siAuthorize } from './si_helpers.mjs';

const CIBA_GRANT = 'urn:openid:params:grant-type:ciba';
const SUBSCRIBER = 'MSISDN:79001234567';
const DENY = 'MSISDN:99900000001';
const IGNORE = 'MSISDN:99900000002';
const ASK = 'MSISDN:99900000003';
const WRONG_BEARER = 'MSISDN:99900000031';

let svc;
let receiver;
let keySet;
let signingKey; // the private_key_jwt client's

function clientsFile() {
  return {
    poller: { client_secret: 'poll-secret', token_endpoint_auth_method: 'client_secret_post', backchannel_token_delivery_mode: 'poll', id_token_signed_response_alg: 'ES256' },
    pinger: { client_secret: 'ping-secret', backchannel_token_delivery_mode: 'ping', backchannel_client_notification_endpoint: receiver.url('/ping'), id_token_signed_response_alg: 'PS256' },
    'pinger-down': { client_secret: 'down-secret', backchannel_token_delivery_mode: 'ping', backchannel_client_notification_endpoint: 'http://127.0.0.1:1/ping' },
    pusher: { client_secret: 'push-secret', backchannel_token_delivery_mode: 'push', backchannel_client_notification_endpoint: receiver.url('/push') },
    signer: { token_endpoint_auth_method: 'private_key_jwt', jwks_uri: keySet.url, backchannel_token_delivery_mode: 'poll' },
  };
}

before(async () => {
  receiver = await new NotificationReceiver().start();
  keySet = await new KeySetServer().start();
  const pair = await crypto.subtle.generateKey({ name: 'ECDSA', namedCurve: 'P-256' }, true, ['sign', 'verify']);
  signingKey = pair.privateKey;
  keySet.setKeys([{ ...(await jose.exportJWK(pair.publicKey)), kid: 'signer-1', use: 'sig', alg: 'ES256' }]);
  const dir = makeWorkDir({ scenarios: true });
  fs.writeFileSync(path.join(dir, 'data/clients.json'), JSON.stringify(clientsFile()));
  svc = await startService({}, { dir });
  assert.equal(svc.exited, null, svc.stderr);
});

after(async () => {
  await svc?.stop();
  await receiver?.close();
  await keySet?.close();
});

async function advance(seconds) {
  const r = await request(`${svc.console}/api/clock`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ advance_seconds: seconds }) });
  assert.equal(r.status, 200, r.body);
}

function form(url, fields, headers = {}) {
  return request(url, { method: 'POST', headers: { 'Content-Type': 'application/x-www-form-urlencoded', ...headers }, body: new URLSearchParams(fields).toString() });
}

async function backchannel(fields) {
  const r = await form(`${svc.http}/oidc/bc-authorize`, { client_id: 'poller', client_secret: 'poll-secret', scope: 'openid', login_hint: SUBSCRIBER, ...fields });
  return { status: r.status, body: JSON.parse(r.body) };
}

async function poll(authReqID, fields = { client_id: 'poller', client_secret: 'poll-secret' }) {
  const r = await form(`${svc.http}/oidc/token`, { grant_type: CIBA_GRANT, auth_req_id: authReqID, ...fields });
  return { status: r.status, body: JSON.parse(r.body) };
}

// A client configuration by discovery; every token request comes 6 s of the
// service's clock after the last, as a patient client polls.
async function configFor(id, auth, metadata = {}, seen = []) {
  const config = await client.discovery(new URL(svc.http), id, metadata, auth, { execute: [client.allowInsecureRequests] });
  config[client.customFetch] = async (url, options) => {
    if (String(url).endsWith('/oidc/token')) await advance(6);
    const res = await fetch(url, options);
    if (String(url).endsWith('/oidc/token')) seen.push((await res.clone().json()).error ?? 'tokens');
    return res;
  };
  return config;
}

const poller = (seen) => configFor('poller', client.ClientSecretPost('poll-secret'), { id_token_signed_response_alg: 'ES256' }, seen);

// The ID token, verified with the published key set in the client's algorithm.
async function verifiedIDToken(idToken, clientID, alg, authReqID) {
  const keys = jose.createRemoteJWKSet(new URL(`${svc.http}/oidc/jwks`));
  const { payload, protectedHeader } = await jose.jwtVerify(idToken, keys, { issuer: svc.http, audience: clientID, algorithms: [alg] });
  assert.equal(protectedHeader.alg, alg);
  assert.equal(payload['urn:openid:params:jwt:claim:auth_req_id'], authReqID);
  return payload;
}

// The library polls with its own pauses; those are shortened, the service's clock is not.
const quick = (response) => ({ ...response, interval: 0.01 });

// The console's flow of an auth_req_id.
async function flowOf(id) {
  const r = await request(`${svc.console}/api/flows/${id}`);
  assert.equal(r.status, 200, r.body);
  return JSON.parse(r.body);
}

async function pending() {
  const r = await request(`${svc.console}/api/pending`);
  return JSON.parse(r.body);
}

describe('poll', () => {
  test('approved after the subscriber\'s delay: pending polls, then the tokens once, the ID token in the client\'s algorithm', async () => {
    const seen = [];
    const config = await poller(seen);
    const started = await client.initiateBackchannelAuthentication(config, { scope: 'openid', login_hint: SUBSCRIBER, binding_message: 'Pay 10 EUR' });
    assert.equal(started.interval, 5);
    assert.equal(started.expires_in, 120);
    const tokens = await client.pollBackchannelAuthenticationGrant(config, quick(started));
    // The default subscriber answers after 20 s: polls at 6, 12 and 18 s wait.
    assert.deepEqual(seen, ['authorization_pending', 'authorization_pending', 'authorization_pending', 'tokens']);
    assert.equal(tokens.token_type.toLowerCase(), 'bearer');
    const claims = await verifiedIDToken(tokens.id_token, 'poller', 'ES256', started.auth_req_id);
    assert.equal(claims.nonce, undefined);
    assert.equal(claims.at_hash, jose.base64url.encode((await crypto.subtle.digest('SHA-256', new TextEncoder().encode(tokens.access_token))).slice(0, 16)));
    // Pending polls do not fail the flow; the redeemed tokens end it.
    const flow = await flowOf(started.auth_req_id);
    assert.deepEqual([flow.kind, flow.mode, flow.client_id, flow.outcome], ['backchannel', 'poll', 'poller', 'succeeded']);
    // Once only; polling again is the client's fault, and the flow says so.
    const again = await poll(started.auth_req_id);
    assert.deepEqual([again.status, again.body.error], [400, 'invalid_grant']);
    assert.deepEqual([(await flowOf(started.auth_req_id)).outcome, (await flowOf(started.auth_req_id)).failed_at], ['failed', 'token']);
  });

  test('a poll sooner than the interval: slow_down, the interval grows by 5 s, the console shows the history', async () => {
    const { body: started } = await backchannel({});
    const first = await poll(started.auth_req_id);
    assert.deepEqual([first.status, first.body.error], [400, 'slow_down']);
    const second = await poll(started.auth_req_id);
    assert.equal(second.body.error, 'slow_down');
    assert.match(second.body.error_description, /15 s/);
    const entry = (await pending()).backchannel.find((e) => e.auth_req_id === started.auth_req_id);
    assert.equal(entry.client_id, 'poller');
    assert.equal(entry.mode, 'poll');
    assert.equal(entry.polls, 2);
    assert.equal(entry.early_polls, 2);
    assert.equal(entry.interval, 15);
    // Waiting the grown interval is enough again.
    await advance(16);
    assert.equal((await poll(started.auth_req_id)).body.error, 'authorization_pending');
  });

  test('denied: access_denied once, then invalid_grant', async () => {
    const config = await poller();
    const started = await client.initiateBackchannelAuthentication(config, { scope: 'openid', login_hint: DENY });
    await assert.rejects(client.pollBackchannelAuthenticationGrant(config, quick(started)), (e) => e.error === 'access_denied');
    assert.equal((await flowOf(started.auth_req_id)).outcome, 'denied');
    assert.equal((await poll(started.auth_req_id)).body.error, 'invalid_grant');
  });

  test('a subscriber who never answers: expired_token after requested_expiry', async () => {
    const config = await poller();
    const started = await client.initiateBackchannelAuthentication(config, { scope: 'openid', login_hint: IGNORE, requested_expiry: '30' });
    assert.equal(started.expires_in, 30);
    await advance(31);
    const r = await poll(started.auth_req_id);
    assert.deepEqual([r.status, r.body.error], [400, 'expired_token']);
    assert.equal((await flowOf(started.auth_req_id)).outcome, 'expired');
  });

  test('a decision asked of the console: pending until approved there', async () => {
    const { body: started } = await backchannel({ login_hint: ASK });
    await advance(60);
    assert.equal((await poll(started.auth_req_id)).body.error, 'authorization_pending');
    const decisions = (await pending()).decisions.map((d) => d.auth_req_id);
    assert.ok(decisions.includes(started.auth_req_id));
    const settled = await request(`${svc.console}/api/pending/${started.auth_req_id}/approve`, { method: 'POST' });
    assert.equal(settled.status, 200, settled.body);
    await advance(6);
    const r = await poll(started.auth_req_id);
    assert.equal(r.status, 200, JSON.stringify(r.body));
    await verifiedIDToken(r.body.id_token, 'poller', 'ES256', started.auth_req_id);
  });

  test('private_key_jwt client: assertion accepted, tokens in RS256', async () => {
    const config = await configFor('signer', client.PrivateKeyJwt({ key: signingKey, kid: 'signer-1' }));
    const started = await client.initiateBackchannelAuthentication(config, { scope: 'openid', login_hint: SUBSCRIBER });
    const tokens = await client.pollBackchannelAuthenticationGrant(config, quick(started));
    await verifiedIDToken(tokens.id_token, 'signer', 'RS256', started.auth_req_id);
  });

  test('a poll client at the operator\'s SI endpoint: its result waits at the token endpoint', async () => {
    const claims = {
      iss: 'poller', aud: svc.http, client_id: 'poller', response_type: 'mc_si_async_code', scope: 'openid mc_authn',
      version: 'mc_si_r2_v1.0', nonce: 'nonce-si', acr_values: '2', login_hint: SUBSCRIBER, correlation_id: 'corr-si',
    };
    const object = await new jose.SignJWT(claims).setProtectedHeader({ alg: 'HS256' }).sign(new TextEncoder().encode('poll-secret'));
    const r = await siAuthorize(svc.http, object, { scope: 'openid mc_authn', fields: { client_id: 'poller' } });
    assert.equal(r.status, 200, r.body);
    const { auth_req_id: id } = JSON.parse(r.body);
    await advance(21);
    const tokens = await poll(id);
    assert.equal(tokens.status, 200, JSON.stringify(tokens.body));
    const payload = await verifiedIDToken(tokens.body.id_token, 'poller', 'ES256', id);
    assert.equal(payload.nonce, 'nonce-si');
    assert.equal(receiver.received.filter((n) => n.json?.auth_req_id === id).length, 0, 'nothing is pushed to a poll client');
  });
});

describe('ping and push', () => {
  test('ping: the bearer-authenticated ping when the subscriber answers, then the poll', async () => {
    const config = await configFor('pinger', client.ClientSecretBasic('ping-secret'), { id_token_signed_response_alg: 'PS256' });
    const started = await client.initiateBackchannelAuthentication(config, { scope: 'openid', login_hint: SUBSCRIBER, client_notification_token: 'ping-token-1' });
    assert.equal(started.interval, 5);
    assert.equal(receiver.on('/ping').length, 0);
    await advance(21);
    const ping = await waitForNotification('/ping', started.auth_req_id);
    assert.equal(ping.headers.authorization, 'Bearer ping-token-1');
    assert.deepEqual(ping.json, { auth_req_id: started.auth_req_id });
    const tokens = await client.pollBackchannelAuthenticationGrant(config, quick(started));
    await verifiedIDToken(tokens.id_token, 'pinger', 'PS256', started.auth_req_id);
  });

  test('ping with a scenario\'s wrong bearer: the fault applies to pings', async () => {
    const r = await form(`${svc.http}/oidc/bc-authorize`, { scope: 'openid', login_hint: WRONG_BEARER, client_notification_token: 'ping-token-2' }, { Authorization: 'Basic ' + Buffer.from('pinger:ping-secret').toString('base64') });
    assert.equal(r.status, 200, r.body);
    const { auth_req_id: id } = JSON.parse(r.body);
    await advance(21);
    const ping = await waitForNotification('/ping', id);
    assert.notEqual(ping.headers.authorization, 'Bearer ping-token-2');
    assert.match(ping.headers.authorization, /^Bearer wrong-/);
  });

  test('push: the token set in the backchannel body, and a push client may not poll', async () => {
    const r = await form(`${svc.http}/oidc/bc-authorize`, { scope: 'openid', login_hint: SUBSCRIBER, client_notification_token: 'push-token-1' }, { Authorization: 'Basic ' + Buffer.from('pusher:push-secret').toString('base64') });
    assert.equal(r.status, 200, r.body);
    const started = JSON.parse(r.body);
    assert.equal(started.interval, undefined);
    await advance(21);
    const push = await waitForNotification('/push', started.auth_req_id);
    assert.equal(push.headers.authorization, 'Bearer push-token-1');
    assert.deepEqual(Object.keys(push.json), ['auth_req_id', 'access_token', 'token_type', 'expires_in', 'id_token']);
    await verifiedIDToken(push.json.id_token, 'pusher', 'RS256', started.auth_req_id);
    const polled = await form(`${svc.http}/oidc/token`, { grant_type: CIBA_GRANT, auth_req_id: started.auth_req_id }, { Authorization: 'Basic ' + Buffer.from('pusher:push-secret').toString('base64') });
    assert.deepEqual([polled.status, JSON.parse(polled.body).error], [400, 'unauthorized_client']);
  });

  test('push of a denial: the error in the backchannel body', async () => {
    const r = await form(`${svc.http}/oidc/bc-authorize`, { scope: 'openid', login_hint: DENY, client_notification_token: 'push-token-2' }, { Authorization: 'Basic ' + Buffer.from('pusher:push-secret').toString('base64') });
    const { auth_req_id: id } = JSON.parse(r.body);
    await advance(21);
    const push = await waitForNotification('/push', id);
    assert.deepEqual(Object.keys(push.json), ['auth_req_id', 'error', 'error_description']);
    assert.equal(push.json.error, 'access_denied');
  });
});

async function waitForNotification(p, authReqID) {
  const deadline = Date.now() + 10000;
  for (;;) {
    const found = receiver.on(p).find((n) => n.json?.auth_req_id === authReqID);
    if (found) return found;
    if (Date.now() > deadline) throw new Error(`no notification at ${p} for ${authReqID}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

describe('refusals', () => {
  test('backchannel requests: each rule with its code, status and check', async () => {
    const cases = [
      ['wrong secret', { client_secret: 'nope' }, 401, 'invalid_client', null],
      ['unknown client', { client_id: 'nobody' }, 401, 'invalid_client', null],
      ['login_hint_token', { login_hint: undefined, login_hint_token: 'x' }, 400, 'invalid_request', 'ciba_login_hint_token'],
      ['two hints', { id_token_hint: 'a.b.c' }, 400, 'invalid_request', 'ciba_hint_count'],
      ['no openid', { scope: 'mc_authn' }, 400, 'invalid_scope', 'ciba_scope'],
      ['not a subscriber', { login_hint: 'someone' }, 400, 'unknown_user_id', 'ciba_login_hint'],
      ['requested_expiry 0', { requested_expiry: '0' }, 400, 'invalid_request', 'ciba_requested_expiry'],
      ['requested_expiry negative', { requested_expiry: '-5' }, 400, 'invalid_request', 'ciba_requested_expiry'],
      ['requested_expiry huge', { requested_expiry: '99999999999999999999999' }, 400, 'invalid_request', 'ciba_requested_expiry'],
      ['requested_expiry not a number', { requested_expiry: 'soon' }, 400, 'invalid_request', 'ciba_requested_expiry'],
      ['binding_message too long', { binding_message: 'x'.repeat(65) }, 400, 'invalid_binding_message', 'ciba_binding_message'],
      ['a scenario\'s error at the request', { login_hint: 'MSISDN:99900000012' }, 500, 'server_error', 'scenario_error'],
    ];
    const failures = [];
    for (const [name, fields, status, code, check] of cases) {
      const all = { client_id: 'poller', client_secret: 'poll-secret', scope: 'openid', login_hint: SUBSCRIBER, ...fields };
      for (const k of Object.keys(all)) if (all[k] === undefined) delete all[k];
      const before = svc.lines.length;
      const r = await form(`${svc.http}/oidc/bc-authorize`, all);
      const body = r.status === 500 ? { error: 'server_error' } : JSON.parse(r.body);
      // Every refusal names its rule in its log line (written as the reply goes).
      const line = await waitFor(() => svc.lines.slice(before).find((l) => l.check), { timeout: 3000 }).catch(() => null);
      if (r.status !== status || body.error !== code || !line || (check && line.check !== check)) {
        failures.push(`${name}: ${r.status} ${r.body} check ${line?.check}`);
      }
    }
    assert.deepEqual(failures, []);
  });

  test('a ping client without client_notification_token, or with one that cannot be a bearer token', async () => {
    const auth = { Authorization: 'Basic ' + Buffer.from('pinger:ping-secret').toString('base64') };
    for (const token of [undefined, 'two words', 'line\nbreak', 'x'.repeat(1025)]) {
      const fields = { scope: 'openid', login_hint: SUBSCRIBER };
      if (token !== undefined) fields.client_notification_token = token;
      const r = await form(`${svc.http}/oidc/bc-authorize`, fields, auth);
      assert.deepEqual([r.status, JSON.parse(r.body).error], [400, 'invalid_request'], JSON.stringify(token));
    }
  });

  test('a ping endpoint that is down: the failed ping is logged, the poll still gets the tokens', async () => {
    const r = await form(`${svc.http}/oidc/bc-authorize`, { scope: 'openid', login_hint: SUBSCRIBER, client_notification_token: 'down-token' }, { Authorization: 'Basic ' + Buffer.from('pinger-down:down-secret').toString('base64') });
    assert.equal(r.status, 200, r.body);
    const { auth_req_id: id } = JSON.parse(r.body);
    await advance(21);
    const failed = await svc.waitLog((l) => l.level === 'error' && l.msg?.includes(id));
    assert.match(failed.msg, /127\.0\.0\.1:1/);
    const tokens = await form(`${svc.http}/oidc/token`, { grant_type: CIBA_GRANT, auth_req_id: id }, { Authorization: 'Basic ' + Buffer.from('pinger-down:down-secret').toString('base64') });
    assert.equal(tokens.status, 200, tokens.body);
  });

  test('polls: unknown, another client\'s, missing, with a wrong secret', async () => {
    const { body: started } = await backchannel({});
    const theirs = await poll(started.auth_req_id, { client_id: 'signer-none', client_secret: 'x' });
    assert.equal(theirs.body.error, 'invalid_client');
    const other = await form(`${svc.http}/oidc/token`, { grant_type: CIBA_GRANT, auth_req_id: started.auth_req_id }, { Authorization: 'Basic ' + Buffer.from('pinger:ping-secret').toString('base64') });
    assert.deepEqual([other.status, JSON.parse(other.body).error], [400, 'invalid_grant']);
    assert.equal((await poll('no-such-request')).body.error, 'invalid_grant');
    const missing = await poll('');
    assert.deepEqual([missing.status, missing.body.error], [400, 'invalid_request']);
    // The foreign poll changed nothing: the owner's first poll is judged from the reply.
    await advance(6);
    assert.equal((await poll(started.auth_req_id)).body.error, 'authorization_pending');
  });
});

describe('with no clients file', () => {
  test('the backchannel path is the plain 404 and discovery is the operator\'s', async () => {
    const plain = await startService();
    try {
      const r = await request(`${plain.http}/oidc/bc-authorize`, { method: 'POST', body: 'scope=openid' });
      assert.deepEqual([r.status, r.body], [404, '404 page not found\n']);
      const discovery = JSON.parse((await request(`${plain.http}/.well-known/openid-configuration`)).body);
      assert.deepEqual(discovery.id_token_signing_alg_values_supported, ['RS256']);
      assert.equal(Object.keys(discovery).at(-1), 'mc_si_scopes_supported');
      assert.equal(discovery.backchannel_authentication_endpoint, undefined);
    } finally {
      await plain.stop();
    }
  });
});
