// The clients table and the signing keys at run time: clients changed through
// the console and used at once, their refusals, key rotation with and without
// a publish delay, interval rotation and the grace period on the console
// clock, and dynamic registration at /oidc/register.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import * as jose from 'jose';
import { basic, makeWorkDir, request, startService, waitFor } from './harness.mjs';
import { REDIRECT } from './flow.mjs';

const JSON_TYPE = 'application/json; charset=utf-8';
const REG_TOKEN = 'reg-token-for-tests-0123456789';
const INVALID_CLIENT = '{"error":"invalid_client","error_description":"invalid client credentials"}';

function consoleAPI(svc, p, { method = 'GET', body } = {}) {
  return request(`${svc.console}${p}`, {
    method, headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : typeof body === 'string' ? body : JSON.stringify(body),
  });
}

async function consoleJSON(svc, p, options) {
  const r = await consoleAPI(svc, p, options);
  assert.equal(r.status, 200, `${p}: ${r.body}`);
  return JSON.parse(r.body);
}

// A code of the redirect flow for clientId.
async function codeFor(svc, clientId) {
  const q = new URLSearchParams({
    redirect_uri: REDIRECT, client_id: clientId, response_type: 'code', scope: 'openid mc_identity_basic',
    acr_values: '2', state: 'st', nonce: 'n-1', login_hint: 'MSISDN:79001234567',
  });
  const a = await request(`${svc.http}/oidc/authorize?${q}`);
  assert.equal(a.status, 302, a.body);
  const code = new URL(a.headers.location).searchParams.get('code');
  assert.ok(code, a.headers.location);
  return code;
}

// The token request of the configured client, or of a client_secret_post or
// client_secret_basic client of the table.
function tokenRequest(svc, code, { id = 'testClient', secret = 'plumCarver', post = false } = {}) {
  const form = { grant_type: 'authorization_code', code, redirect_uri: REDIRECT };
  const headers = { 'Content-Type': 'application/x-www-form-urlencoded' };
  if (post) Object.assign(form, { client_id: id, client_secret: secret });
  else headers.Authorization = basic(id, secret);
  return request(`${svc.http}/oidc/token`, { method: 'POST', headers, body: new URLSearchParams(form).toString() });
}

async function idTokenFor(svc, client) {
  const t = await tokenRequest(svc, await codeFor(svc, client?.id ?? 'testClient'), client);
  assert.equal(t.status, 200, t.body);
  return JSON.parse(t.body).id_token;
}

async function publishedKids(svc) {
  const r = await request(`${svc.http}/oidc/jwks`);
  assert.equal(r.status, 200);
  return JSON.parse(r.body).keys.map((k) => k.kid);
}

// The states of the keys of algorithms in use (a current key that is not
// published belongs to an algorithm no client uses).
async function keyStates(svc) {
  const { keys } = await consoleJSON(svc, '/api/keys');
  return Object.fromEntries(keys.filter((k) => k.published || k.state !== 'current').map((k) => [k.kid, k.state]));
}

const advance = (svc, seconds) => consoleJSON(svc, '/api/clock', { method: 'POST', body: { advance_seconds: seconds } });

function register(svc, body, authorization = `Bearer ${REG_TOKEN}`) {
  const headers = { 'Content-Type': 'application/json' };
  if (authorization !== null) headers.Authorization = authorization;
  return request(`${svc.http}/oidc/register`, {
    method: 'POST', headers, body: typeof body === 'string' ? body : JSON.stringify(body),
  });
}

describe('clients changed through the console', () => {
  let svc;
  before(async () => {
    svc = await startService({ CLIENT_REDIRECT_URL: REDIRECT, REQUEST_BODY_MAX_SIZE: '20000' });
    assert.equal(svc.exited, null, svc.stderr);
  });
  after(() => svc?.stop());

  test('a client put through the console authenticates at once, signs in its algorithm, and is refused once deleted', async () => {
    const record = {
      client_secret: 'post-client-secret-1', token_endpoint_auth_method: 'client_secret_post',
      redirect_uris: [REDIRECT], id_token_signed_response_alg: 'ES256',
    };
    assert.ok(!(await publishedKids(svc)).includes('sigKey-es256'), 'ES256 is not published before a client uses it');
    const discovery = async () => JSON.parse((await request(`${svc.http}/.well-known/openid-configuration`)).body);
    const before = await discovery();
    assert.deepEqual(before.id_token_signing_alg_values_supported, ['RS256']);
    const put = await consoleAPI(svc, '/api/clients/web-post', { method: 'PUT', body: record });
    assert.equal(put.status, 200, put.body);
    assert.equal(put.headers['content-type'], JSON_TYPE);
    const table = JSON.parse(put.body);
    assert.deepEqual(Object.keys(table), ['testClient', 'web-post'], 'the configured client first');
    assert.equal(table['web-post'].client_secret, '***et-1', 'the secret is masked');
    assert.ok(!put.body.includes(record.client_secret));
    const one = await consoleJSON(svc, '/api/clients/web-post');
    assert.deepEqual(one, table['web-post']);

    // Its key is published and used at once; discovery says so from the next request on.
    assert.ok((await publishedKids(svc)).includes('sigKey-es256'));
    const after = await discovery();
    assert.deepEqual(after.id_token_signing_alg_values_supported, ['RS256', 'ES256']);
    assert.equal(after.backchannel_authentication_endpoint, `${svc.http}/oidc/bc-authorize`);
    const code = await codeFor(svc, 'web-post');
    const t = await tokenRequest(svc, code, { id: 'web-post', secret: record.client_secret, post: true });
    assert.equal(t.status, 200, t.body);
    const idToken = JSON.parse(t.body).id_token;
    assert.deepEqual(jose.decodeProtectedHeader(idToken), { alg: 'ES256', kid: 'sigKey-es256', typ: 'JWT' });
    const jwks = jose.createLocalJWKSet(JSON.parse((await request(`${svc.http}/oidc/jwks`)).body));
    const { payload } = await jose.jwtVerify(idToken, jwks);
    assert.deepEqual(payload.aud, ['web-post']);

    // The journal's event and the flow name the client.
    const events = await consoleJSON(svc, '/api/events?path=/oidc/token');
    const tokenEvent = events.events.at(-1);
    assert.equal(tokenEvent.client_id, 'web-post');
    assert.ok(!JSON.stringify(tokenEvent).includes(record.client_secret), 'the secret is masked in the journal');
    const flows = await consoleJSON(svc, '/api/flows');
    assert.ok(flows.flows.some((f) => f.client_id === 'web-post'), JSON.stringify(flows));

    // Deleted: a code it was given before is refused as the catalogue says.
    const code2 = await codeFor(svc, 'web-post');
    const del = await consoleAPI(svc, '/api/clients/web-post', { method: 'DELETE' });
    assert.equal(del.status, 200, del.body);
    assert.deepEqual(Object.keys(JSON.parse(del.body)), ['testClient']);
    const refused = await tokenRequest(svc, code2, { id: 'web-post', secret: record.client_secret, post: true });
    assert.equal(refused.status, 400);
    assert.equal(refused.body, INVALID_CLIENT);
    assert.deepEqual(await discovery(), before, 'discovery is the operator\'s again');
    // No client uses ES256 any more: its key stays for the grace period (tokens signed with it must
    // still verify), then leaves.
    assert.ok((await publishedKids(svc)).includes('sigKey-es256'), 'ES256 lingers for the grace period');
    const moved = await consoleAPI(svc, '/api/clock', { method: 'POST', body: JSON.stringify({ advance_seconds: 3600 }) });
    assert.equal(moved.status, 200, moved.body);
    assert.ok(!(await publishedKids(svc)).includes('sigKey-es256'), 'no client uses ES256 any more');
    assert.equal((await consoleAPI(svc, '/api/clients/web-post')).status, 404);
  });

  test('refusals name the client and the member, with the status of their cause', async () => {
    const cases = [
      { what: 'an unknown method', method: 'PUT', id: 'bad-1', body: { token_endpoint_auth_method: 'private_key' },
        status: 400, error: 'invalid_request', text: ['client "bad-1"', 'member "token_endpoint_auth_method"'] },
      { what: 'private_key_jwt without jwks_uri', method: 'PUT', id: 'bad-2',
        body: { token_endpoint_auth_method: 'private_key_jwt' }, status: 400, error: 'invalid_request', text: ['client "bad-2"', 'jwks_uri'] },
      { what: 'an unknown member', method: 'PUT', id: 'bad-3', body: { colour: 'blue' },
        status: 400, error: 'invalid_request', text: ['client "bad-3"', 'member "colour"'] },
      { what: 'a body that is no JSON', method: 'PUT', id: 'bad-4', body: '{"client_secret":', status: 400,
        error: 'invalid_request', text: ['client "bad-4"', 'not JSON'] },
      { what: 'a record past 16 KiB', method: 'PUT', id: 'bad-5',
        body: { client_secret: 'x'.repeat(17000) }, status: 400, error: 'invalid_request', text: ['client "bad-5"', 'bytes'] },
      { what: 'an id with a space', method: 'PUT', id: 'bad%20id', body: {}, status: 400, error: 'invalid_request', text: ['bad id'] },
      { what: 'the configured client replaced', method: 'PUT', id: 'testClient', body: {}, status: 409, error: 'conflict', text: ['configured client'] },
      { what: 'the configured client deleted', method: 'DELETE', id: 'testClient', status: 409, error: 'conflict', text: ['cannot be deleted'] },
      { what: 'an unknown client deleted', method: 'DELETE', id: 'nobody', status: 404, error: 'not_found', text: ['client "nobody"'] },
      { what: 'an unknown client read', method: 'GET', id: 'nobody', status: 404, error: 'not_found', text: [] },
      { what: 'a body past REQUEST_BODY_MAX_SIZE', method: 'PUT', id: 'big', body: { client_secret: 'x'.repeat(25000) },
        status: 413, error: 'request_too_large', text: [] },
      { what: 'another method', method: 'POST', id: 'bad-6', body: {}, status: 405, error: 'method_not_allowed', text: [] },
    ];
    const doc = await consoleJSON(svc, '/openapi.json');
    for (const p of ['/api/clients', '/api/clients/{client_id}', '/api/keys', '/api/keys/rotate']) assert.ok(doc.paths[p], p);
    const before = await consoleJSON(svc, '/api/clients');
    for (const c of cases) {
      const r = await consoleAPI(svc, `/api/clients/${c.id}`, { method: c.method, body: c.body });
      assert.equal(r.status, c.status, `${c.what}: ${r.body}`);
      const body = JSON.parse(r.body);
      assert.equal(body.error, c.error, c.what);
      for (const t of c.text) assert.ok(body.error_description.includes(t), `${c.what}: ${body.error_description}`);
    }
    assert.deepEqual(await consoleJSON(svc, '/api/clients'), before, 'nothing refused changed the table');
  });
});

describe('a full clients table', () => {
  let svc;
  before(async () => {
    // The table's limit: 1000 clients besides the configured one.
    const dir = makeWorkDir();
    const table = {};
    for (let i = 0; i < 1000; i++) table[`c-${i}`] = { client_secret: `secret-of-c-${i}`, redirect_uris: [REDIRECT] };
    fs.writeFileSync(path.join(dir, 'data/clients.json'), JSON.stringify(table));
    svc = await startService({ CLIENT_REDIRECT_URL: REDIRECT, REGISTRATION_TOKEN: REG_TOKEN }, { dir });
    assert.equal(svc.exited, null, svc.stderr);
  });
  after(() => svc?.stop());

  test('refuses one more client through the console and registration, and still takes a replacement', async () => {
    const more = await consoleAPI(svc, '/api/clients/c-1000', { method: 'PUT', body: { client_secret: 'another-secret' } });
    assert.equal(more.status, 409, more.body);
    assert.equal(JSON.parse(more.body).error, 'too_many_clients');
    const reg = await register(svc, { redirect_uris: [REDIRECT] });
    assert.equal(reg.status, 503, reg.body);
    assert.equal(reg.body, '{"error":"temporarily_unavailable","error_description":"the clients table is full"}');
    const replaced = await consoleAPI(svc, '/api/clients/c-7', { method: 'PUT', body: { client_secret: 'replaced-secret-7', redirect_uris: [REDIRECT] } });
    assert.equal(replaced.status, 200, replaced.body.slice(0, 200));
    const t = await tokenRequest(svc, await codeFor(svc, 'c-7'), { id: 'c-7', secret: 'replaced-secret-7' });
    assert.equal(t.status, 200, t.body);
    assert.equal(Object.keys(await consoleJSON(svc, '/api/clients')).length, 1001);
  });
});

describe('key rotation from the console', () => {
  let svc;
  before(async () => {
    svc = await startService({ CLIENT_REDIRECT_URL: REDIRECT, KEY_ROTATION_GRACE_SECONDS: '600' });
    assert.equal(svc.exited, null, svc.stderr);
  });
  after(() => svc?.stop());

  test('new keys sign at once; a publish delay keeps them out of the key set until the console clock passes it; retired keys stay for the grace period', async () => {
    assert.deepEqual(await publishedKids(svc), ['sigKey', 'encKey']);

    // Without a delay: the new key is published and signs; the old one is retired.
    const first = await consoleJSON(svc, '/api/keys/rotate', { method: 'POST' });
    const k1 = first.keys.find((k) => k.alg === 'RS256' && k.state === 'current').kid;
    assert.match(k1, /^sigKey-[A-Za-z0-9_-]{16}$/);
    const old = first.keys.find((k) => k.kid === 'sigKey');
    assert.equal(old.state, 'retired');
    assert.ok(Date.parse(old.retires_at) - Date.now() > 590e3, old.retires_at);
    assert.equal(jose.decodeProtectedHeader(await idTokenFor(svc)).kid, k1);
    assert.deepEqual(await publishedKids(svc), [k1, 'sigKey', 'encKey']);

    // With a delay: tokens are signed with a key the key set does not show yet.
    const second = await consoleJSON(svc, '/api/keys/rotate', { method: 'POST', body: { publish_delay_seconds: 120 } });
    const k2 = second.keys.find((k) => k.alg === 'RS256' && k.state === 'unpublished');
    assert.ok(k2, JSON.stringify(second));
    assert.ok(k2.publishes_at);
    const idToken = await idTokenFor(svc);
    assert.equal(jose.decodeProtectedHeader(idToken).kid, k2.kid);
    assert.ok(!(await publishedKids(svc)).includes(k2.kid), 'an unpublished key is not in the key set');
    assert.deepEqual(await keyStates(svc), { [k2.kid]: 'unpublished', [k1]: 'retired', sigKey: 'retired', encKey: 'current' });

    await advance(svc, 60);
    assert.ok(!(await publishedKids(svc)).includes(k2.kid), 'still unpublished halfway');
    await advance(svc, 61);
    assert.deepEqual(await publishedKids(svc), [k2.kid, k1, 'sigKey', 'encKey']);
    const jwks = jose.createLocalJWKSet(JSON.parse((await request(`${svc.http}/oidc/jwks`)).body));
    await jose.jwtVerify(idToken, jwks);  // the token signed before publication verifies now
    assert.deepEqual(await keyStates(svc), { [k2.kid]: 'current', [k1]: 'retired', sigKey: 'retired', encKey: 'current' });

    // The grace period (600 s from each rotation) ends on the console clock.
    await advance(svc, 600 - 121 - 5);
    assert.deepEqual(await publishedKids(svc), [k2.kid, k1, 'sigKey', 'encKey'], 'retired keys stay within the grace period');
    await advance(svc, 10);
    assert.deepEqual(await publishedKids(svc), [k2.kid, 'encKey']);
    assert.deepEqual(await keyStates(svc), { [k2.kid]: 'current', encKey: 'current' });
  });

  test('a rotation body other than a whole publish delay from 0 to 86400 is refused and rotates nothing', async () => {
    const before = await consoleJSON(svc, '/api/keys');
    for (const body of ['{"publish_delay_seconds":-1}', '{"publish_delay_seconds":86401}', '{"publish_delay_seconds":1.5}',
      '{"publish_delay_seconds":"5"}', '{"publish_delay_seconds":null}', '{"delay":5}', '{"publish_delay_seconds":5,"x":1}',
      '[5]', 'five', '{"publish_delay_seconds":18446744073709551615}']) {
      const r = await consoleAPI(svc, '/api/keys/rotate', { method: 'POST', body });
      assert.equal(r.status, 400, `${body}: ${r.body}`);
      assert.equal(JSON.parse(r.body).error, 'invalid_request', body);
    }
    assert.deepEqual(await consoleJSON(svc, '/api/keys'), before);
    const get = await consoleAPI(svc, '/api/keys/rotate');
    assert.equal(get.status, 405);
  });
});

describe('rotations are bounded', () => {
  let svc;
  before(async () => {
    svc = await startService({ CLIENT_REDIRECT_URL: REDIRECT, KEY_ROTATION_GRACE_SECONDS: '600' });
    assert.equal(svc.exited, null, svc.stderr);
  });
  after(() => svc?.stop());

  test('an algorithm keeps at most 16 keys: more rotations are refused until retired keys leave, and rotations at once are serialised or refused', async () => {
    // Six at once: at most four wait for the key thread; the others are
    // refused with 429, and the ones taken make one key each.
    const burst = await Promise.all(Array.from({ length: 6 }, () => consoleAPI(svc, '/api/keys/rotate', { method: 'POST' })));
    const taken = burst.filter((r) => r.status === 200).length;
    for (const r of burst) {
      assert.ok(r.status === 200 || r.status === 429, r.body);
      if (r.status === 429) assert.equal(JSON.parse(r.body).error, 'too_many_rotations');
    }
    assert.ok(taken >= 4, `${taken} of 6 rotations taken`);
    let rsa = (await consoleJSON(svc, '/api/keys')).keys.filter((k) => k.alg === 'RS256');
    assert.equal(rsa.length, 1 + taken);
    assert.equal(rsa.filter((k) => k.state === 'current').length, 1);
    for (let i = rsa.length; i < 16; i++) await consoleJSON(svc, '/api/keys/rotate', { method: 'POST' });
    const full = await consoleAPI(svc, '/api/keys/rotate', { method: 'POST' });
    assert.equal(full.status, 409, full.body);
    assert.equal(JSON.parse(full.body).error, 'too_many_keys');
    assert.equal((await publishedKids(svc)).length, 17);
    await advance(svc, 601);
    await consoleJSON(svc, '/api/keys/rotate', { method: 'POST' });
    rsa = (await consoleJSON(svc, '/api/keys')).keys.filter((k) => k.alg === 'RS256');
    assert.deepEqual(rsa.map((k) => k.state), ['current', 'retired']);
  });
});

describe('interval rotation', () => {
  let svc;
  before(async () => {
    svc = await startService({
      CLIENT_REDIRECT_URL: REDIRECT, KEY_ROTATION_INTERVAL_SECONDS: '3600', KEY_ROTATION_GRACE_SECONDS: '60',
    });
    assert.equal(svc.exited, null, svc.stderr);
  });
  after(() => svc?.stop());

  test('keys rotate when the console clock passes the interval, and the retired key leaves after the grace period', async () => {
    assert.deepEqual(await keyStates(svc), { sigKey: 'current', encKey: 'current' });
    await advance(svc, 3599);
    assert.deepEqual(await keyStates(svc), { sigKey: 'current', encKey: 'current' }, 'not before the interval');
    await advance(svc, 2);
    const states = await waitFor(async () => {
      const s = await keyStates(svc);
      return Object.keys(s).length === 3 ? s : null;
    }, { what: 'an interval rotation' });
    const fresh = Object.keys(states).find((k) => k.startsWith('sigKey-'));
    assert.deepEqual(states, { [fresh]: 'current', sigKey: 'retired', encKey: 'current' });
    assert.equal(jose.decodeProtectedHeader(await idTokenFor(svc)).kid, fresh);
    assert.deepEqual(await publishedKids(svc), [fresh, 'sigKey', 'encKey']);

    await advance(svc, 61);
    assert.deepEqual(await publishedKids(svc), [fresh, 'encKey']);
    assert.deepEqual(await keyStates(svc), { [fresh]: 'current', encKey: 'current' });

    // The next interval counts from the rotation.
    await advance(svc, 3600);
    await waitFor(async () => Object.keys(await keyStates(svc)).length === 3, { what: 'a second interval rotation' });
  });

  test('the service with its rotation timer stops cleanly', async () => {
    const exit = await svc.stop();
    assert.deepEqual(exit, { code: 0, signal: null });
    assert.ok(svc.findLog('notifier service, success stop'));
  });
});

describe('key generation off the I/O thread', () => {
  let svc;
  before(async () => {
    // One I/O thread: a key generated on it would hold every other request.
    const dir = makeWorkDir();
    fs.writeFileSync(path.join(dir, 'data/clients.json'), JSON.stringify({
      ps: { client_secret: 'ps-client-secret', id_token_signed_response_alg: 'PS256' },
      es: { client_secret: 'es-client-secret', id_token_signed_response_alg: 'ES256' },
    }));
    svc = await startService({ IO_THREADS: '1', LOG_LEVEL: 'info' }, { dir });
    assert.equal(svc.exited, null, svc.stderr);
  });
  after(() => svc?.stop());

  test('the service answers other requests while a rotation generates its keys', async (t) => {
    let done = false;
    const started = Date.now();
    const rotation = consoleAPI(svc, '/api/keys/rotate', { method: 'POST' }).then((r) => { done = true; return r; });
    const latencies = [];
    while (!done) {
      const t0 = process.hrtime.bigint();
      const h = await request(`${svc.http}/health`);
      assert.equal(h.status, 200);
      if (!done) latencies.push(Number(process.hrtime.bigint() - t0) / 1e6);
    }
    const r = await rotation;
    assert.equal(r.status, 200, r.body);
    const took = Date.now() - started;
    t.diagnostic(`rotation (two RSA-2048 keys, one P-256) took ${took} ms; ${latencies.length} /health replies meanwhile, ` +
      `slowest ${Math.max(...latencies).toFixed(1)} ms`);
    assert.ok(latencies.length >= 3, `${latencies.length} /health replies during a ${took} ms rotation`);
  });
});

describe('dynamic registration', () => {
  let svc;
  before(async () => {
    svc = await startService({ CLIENT_REDIRECT_URL: REDIRECT, REGISTRATION_TOKEN: REG_TOKEN, REQUEST_BODY_MAX_SIZE: '4096' });
    assert.equal(svc.exited, null, svc.stderr);
  });
  after(() => svc?.stop());

  test('a registered client gets an id and a secret, authenticates with them, and shows in the console', async () => {
    const r = await register(svc, { redirect_uris: [REDIRECT], client_secret: 'chosen-by-caller', client_id: 'mine', software_id: 'x' });
    assert.equal(r.status, 201, r.body);
    assert.equal(r.headers['content-type'], JSON_TYPE);
    assert.equal(r.headers['cache-control'], 'no-store');
    const reg = JSON.parse(r.body);
    assert.deepEqual(Object.keys(reg), ['client_id', 'client_secret', 'client_id_issued_at', 'client_secret_expires_at',
      'redirect_uris', 'token_endpoint_auth_method', 'id_token_signed_response_alg', 'tls_verify']);
    assert.match(reg.client_id, /^dyn-[A-Za-z0-9_-]{22}$/);
    assert.match(reg.client_secret, /^[A-Za-z0-9_-]{43}$/);
    assert.ok(Math.abs(reg.client_id_issued_at - Date.now() / 1000) < 60);
    assert.equal(reg.client_secret_expires_at, 0);

    const t = await tokenRequest(svc, await codeFor(svc, reg.client_id), { id: reg.client_id, secret: reg.client_secret });
    assert.equal(t.status, 200, t.body);
    const claims = jose.decodeJwt(JSON.parse(t.body).id_token);
    assert.deepEqual(claims.aud, [reg.client_id]);

    const record = await consoleJSON(svc, `/api/clients/${reg.client_id}`);
    assert.equal(record.client_secret, `***${reg.client_secret.slice(-4)}`);

    // Discovery names the registration endpoint, after the operator's own members.
    const discovery = JSON.parse((await request(`${svc.http}/.well-known/openid-configuration`)).body);
    assert.equal(discovery.registration_endpoint, `${svc.http}/oidc/register`);
    assert.equal(Object.keys(discovery).at(-1), 'registration_endpoint');

    // The secret is in no log line and, masked, in the journal.
    assert.ok(!svc.stdout.includes(reg.client_secret), 'the secret is not logged');
    assert.ok(svc.findLog(`client ${reg.client_id} registered`));
    const events = await consoleJSON(svc, '/api/events?path=/oidc/register');
    const event = events.events.at(-1);
    assert.equal(event.status, 201);
    assert.equal(event.client_id, reg.client_id);
    const text = JSON.stringify(event);
    assert.ok(!text.includes(reg.client_secret) && !text.includes(REG_TOKEN), text);

    // A second registration is another client.
    const again = JSON.parse((await register(svc, { redirect_uris: [REDIRECT], token_endpoint_auth_method: 'none' })).body);
    assert.notEqual(again.client_id, reg.client_id);
    assert.equal(again.client_secret, undefined, 'a public client gets no secret');
  });

  test('refusals: 401 without the token, RFC 7591 errors for bad metadata, the body limit', async () => {
    const tokenCases = [
      ['no Authorization', null],
      ['a wrong token', 'Bearer wrong-token'],
      ['the token with a suffix', `Bearer ${REG_TOKEN}x`],
      ['Basic credentials', basic('testClient', REG_TOKEN)],
      ['the scheme alone', 'Bearer'],
    ];
    for (const [what, authorization] of tokenCases) {
      const r = await register(svc, { redirect_uris: [REDIRECT] }, authorization);
      assert.equal(r.status, 401, what);
      assert.equal(r.headers['www-authenticate'], 'Bearer', what);
      assert.equal(r.body, '{"error":"invalid_token","error_description":"a valid registration token is required"}', what);
    }
    const metadataCases = [
      ['no JSON', 'nope', 'invalid_client_metadata', 'JSON object'],
      ['an array', '[]', 'invalid_client_metadata', 'JSON object'],
      ['private_key_jwt without jwks_uri', { token_endpoint_auth_method: 'private_key_jwt' }, 'invalid_client_metadata', 'jwks_uri'],
      ['an unknown algorithm', { id_token_signed_response_alg: 'HS512' }, 'invalid_client_metadata', 'id_token_signed_response_alg'],
      ['a redirect URI with a fragment', { redirect_uris: ['https://a.example/cb#x'] }, 'invalid_redirect_uri', 'redirect_uris'],
      ['a redirect URI that is no URI', { redirect_uris: ['not a uri'] }, 'invalid_redirect_uri', 'redirect_uris'],
      ['push without a notification endpoint', { backchannel_token_delivery_mode: 'push' }, 'invalid_client_metadata', 'backchannel_client_notification_endpoint'],
      ['a body past REQUEST_BODY_MAX_SIZE', { redirect_uris: Array.from({ length: 200 }, (_, i) => `https://a.example/cb/${i}`) },
        'invalid_client_metadata', 'larger'],
    ];
    const before = Object.keys(await consoleJSON(svc, '/api/clients')).length;
    for (const [what, body, error, text] of metadataCases) {
      const r = await register(svc, body);
      assert.equal(r.status, 400, `${what}: ${r.body}`);
      const reply = JSON.parse(r.body);
      assert.deepEqual(Object.keys(reply), ['error', 'error_description'], what);
      assert.equal(reply.error, error, what);
      assert.ok(reply.error_description.includes(text), `${what}: ${reply.error_description}`);
    }
    assert.equal(Object.keys(await consoleJSON(svc, '/api/clients')).length, before, 'nothing refused was registered');
    // The journal explains each refusal.
    const events = await consoleJSON(svc, '/api/events?path=/oidc/register&status=401&limit=1');
    assert.equal(events.events[0].diagnosis.check, 'registration_token');
    assert.equal((await request(`${svc.http}/oidc/register`)).status, 405);
  });

  test('a registered ES256 client has its key published at once', async () => {
    assert.ok(!(await publishedKids(svc)).includes('sigKey-es256'));
    const r = await register(svc, { redirect_uris: [REDIRECT], id_token_signed_response_alg: 'ES256' });
    assert.equal(r.status, 201, r.body);
    const reg = JSON.parse(r.body);
    assert.ok((await publishedKids(svc)).includes('sigKey-es256'));
    const idToken = await idTokenFor(svc, { id: reg.client_id, secret: reg.client_secret });
    assert.equal(jose.decodeProtectedHeader(idToken).kid, 'sigKey-es256');
  });
});

test('without REGISTRATION_TOKEN /oidc/register is an unknown path', async () => {
  const svc = await startService({});
  try {
    const r = await register(svc, { redirect_uris: [REDIRECT] });
    const unknown = await request(`${svc.http}/oidc/no-such-path`, { method: 'POST', body: '{}' });
    assert.equal(r.status, 404);
    assert.equal(r.body, unknown.body);
    assert.deepEqual({ ...r.headers, date: undefined }, { ...unknown.headers, date: undefined });
  } finally {
    await svc.stop();
  }
});
