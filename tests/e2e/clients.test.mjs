// Several clients of the clients table through the redirect flow, driven by a
// standard OpenID client library: each client authentication method, each ID
// token algorithm, the refusals a client meets when it gets one wrong, and
// personal data in each client's own format.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import * as client from 'openid-client';
import * as jose from 'jose';
import { REPO, makeWorkDir, request, startService, waitFor } from './harness.mjs';
import { KeySetServer } from './peers.mjs';
import { REDIRECT, issueToken } from './flow.mjs';

const CALLBACK = 'https://client.example/callback';
const SUBSCRIBER = 'MSISDN:79001234567';

let svc;
let keySet;      // the key-pair clients' published keys
let userinfoKeys; // the JWE client's key set for personal data
let keys;        // private keys by client
let tlsKeySet;   // the key pair clients' keys again, over HTTPS with a certificate nobody trusts

// A signing key pair as web crypto keys (what the client library takes), with its public JWK.
async function pair(alg, kid) {
  const params = alg === 'ES256'
    ? { name: 'ECDSA', namedCurve: 'P-256' }
    : { name: 'RSA-PSS', modulusLength: 2048, publicExponent: new Uint8Array([1, 0, 1]), hash: 'SHA-256' };
  const { publicKey, privateKey } = await crypto.subtle.generateKey(params, true, ['sign', 'verify']);
  const jwk = { ...(await jose.exportJWK(publicKey)), kid, use: 'sig', alg };
  return { privateKey, jwk };
}

before(async () => {
  keySet = await new KeySetServer().start();
  userinfoKeys = await new KeySetServer().start();
  keys = {
    es: await pair('ES256', 'pk-es'),
    ps: await pair('PS256', 'pk-ps'),
    enc: await jose.generateKeyPair('RSA-OAEP-256', { extractable: true }),
  };
  keySet.setKeys([keys.es.jwk, keys.ps.jwk]);
  const cert = (name) => fs.readFileSync(path.join(REPO, 'data/cert', name), 'utf8');
  tlsKeySet = await new KeySetServer({ tls: { cert: cert('server.crt'), key: cert('server.key') } }).start();
  tlsKeySet.setKeys([keys.es.jwk]);
  userinfoKeys.setKeys([{ ...(await jose.exportJWK(keys.enc.publicKey)), kid: 'enc-1', use: 'enc' }]);
  const table = {
    'web-basic': { client_secret: 'basic-secret', redirect_uris: [CALLBACK], token_endpoint_auth_method: 'client_secret_basic' },
    'web-post': { client_secret: 'post-secret', redirect_uris: [CALLBACK], token_endpoint_auth_method: 'client_secret_post', id_token_signed_response_alg: 'PS256' },
    'web-jwt': { client_secret: 'jwt-secret-of-at-least-thirty-two-bytes', redirect_uris: [CALLBACK], token_endpoint_auth_method: 'client_secret_jwt', id_token_signed_response_alg: 'ES256' },
    'key-es': { redirect_uris: [CALLBACK], token_endpoint_auth_method: 'private_key_jwt', jwks_uri: keySet.url, id_token_signed_response_alg: 'ES256' },
    'key-ps': { redirect_uris: [CALLBACK], token_endpoint_auth_method: 'private_key_jwt', jwks_uri: keySet.url, id_token_signed_response_alg: 'PS256' },
    'spa': { redirect_uris: [CALLBACK], token_endpoint_auth_method: 'none' },
    'jwe-data': { client_secret: 'jwe-secret', redirect_uris: [CALLBACK], userinfo_data_format: 'jwe', userinfo_jwks_uri: userinfoKeys.url },
    'tls-checked': { redirect_uris: [CALLBACK], token_endpoint_auth_method: 'private_key_jwt', jwks_uri: tlsKeySet.url },
    'tls-unchecked': { redirect_uris: [CALLBACK], token_endpoint_auth_method: 'private_key_jwt', jwks_uri: tlsKeySet.url, tls_verify: false },
  };
  const dir = makeWorkDir();
  fs.writeFileSync(path.join(dir, 'data/clients.json'), JSON.stringify(table));
  svc = await startService({ CLIENT_REDIRECT_URL: REDIRECT }, { dir });
  assert.equal(svc.exited, null, svc.stderr);
});

after(async () => {
  await svc?.stop();
  await keySet?.close();
  await userinfoKeys?.close();
  await tlsKeySet?.close();
});

async function configFor(id, auth, metadata = {}) {
  return client.discovery(new URL(svc.http), id, { redirect_uris: [CALLBACK], ...metadata }, auth, { execute: [client.allowInsecureRequests] });
}

// Authorize (the default subscriber approves at once) and redeem the code.
async function signIn(config, { pkce = true, scope = 'openid mc_authn' } = {}) {
  const verifier = client.randomPKCECodeVerifier();
  const nonce = client.randomNonce();
  const state = client.randomState();
  const params = { redirect_uri: CALLBACK, scope, acr_values: '2', login_hint: SUBSCRIBER, nonce, state };
  if (pkce) Object.assign(params, { code_challenge: await client.calculatePKCECodeChallenge(verifier), code_challenge_method: 'S256' });
  const url = client.buildAuthorizationUrl(config, params);
  const r = await request(url.href);
  assert.equal(r.status, 302, r.body);
  const callback = new URL(r.headers.location);
  return client.authorizationCodeGrant(config, callback, { expectedNonce: nonce, expectedState: state, pkceCodeVerifier: pkce ? verifier : undefined });
}

async function verifiedIDToken(idToken, clientID, alg) {
  const set = jose.createRemoteJWKSet(new URL(`${svc.http}/oidc/jwks`));
  const { payload, protectedHeader } = await jose.jwtVerify(idToken, set, { issuer: svc.http, audience: clientID, algorithms: [alg] });
  assert.equal(protectedHeader.alg, alg);
  return payload;
}

describe('each method and algorithm', () => {
  const cases = [
    ['client_secret_basic, RS256', 'web-basic', () => client.ClientSecretBasic('basic-secret'), 'RS256'],
    ['client_secret_post, PS256', 'web-post', () => client.ClientSecretPost('post-secret'), 'PS256'],
    ['client_secret_jwt, ES256', 'web-jwt', () => client.ClientSecretJwt('jwt-secret-of-at-least-thirty-two-bytes'), 'ES256'],
    ['private_key_jwt with ES256, ES256', 'key-es', () => client.PrivateKeyJwt({ key: keys.es.privateKey, kid: 'pk-es' }), 'ES256'],
    ['private_key_jwt with PS256, PS256', 'key-ps', () => client.PrivateKeyJwt({ key: keys.ps.privateKey, kid: 'pk-ps' }), 'PS256'],
    ['none with PKCE, RS256', 'spa', () => client.None(), 'RS256'],
  ];
  for (const [name, id, auth, alg] of cases) {
    test(name, async () => {
      const config = await configFor(id, auth(), { id_token_signed_response_alg: alg });
      const tokens = await signIn(config);
      const claims = await verifiedIDToken(tokens.id_token, id, alg);
      assert.equal(claims.azp, id);
    });
  }

  test('discovery lists every algorithm in use, RS256 first, and the methods', async () => {
    const d = JSON.parse((await request(`${svc.http}/.well-known/openid-configuration`)).body);
    assert.deepEqual(d.id_token_signing_alg_values_supported, ['RS256', 'PS256', 'ES256']);
    assert.deepEqual(d.token_endpoint_auth_methods_supported, ['client_secret_basic', 'client_secret_post', 'client_secret_jwt', 'private_key_jwt', 'none']);
    const set = JSON.parse((await request(`${svc.http}/oidc/jwks`)).body);
    assert.deepEqual(set.keys.map((k) => k.alg).sort(), ['ES256', 'PS256', 'RS256', 'RSA-OAEP-256']);
  });
});

describe('refusals', () => {
  const FORM = { 'Content-Type': 'application/x-www-form-urlencoded' };

  async function code(id) {
    const q = new URLSearchParams({ redirect_uri: CALLBACK, client_id: id, response_type: 'code', scope: 'openid mc_authn', acr_values: '2', state: 's', nonce: 'n', login_hint: SUBSCRIBER });
    const r = await request(`${svc.http}/oidc/authorize?${q}`);
    assert.equal(r.status, 302, r.body);
    return new URL(r.headers.location).searchParams.get('code');
  }

  // The reply, and the check its log line names (written as the reply goes).
  async function token(fields, headers = {}) {
    const before = svc.lines.length;
    const r = await request(`${svc.http}/oidc/token`, { method: 'POST', headers: { ...FORM, ...headers }, body: new URLSearchParams({ grant_type: 'authorization_code', redirect_uri: CALLBACK, ...fields }).toString() });
    const line = r.status === 200 ? null
      : await waitFor(() => svc.lines.slice(before).find((l) => l.check), { timeout: 3000 }).catch(() => null);
    return { status: r.status, body: JSON.parse(r.body), check: line?.check };
  }

  async function assertion(id, { key, alg, kid, claims = {} }) {
    const now = Math.floor(Date.now() / 1000);
    return new jose.SignJWT({ iss: id, sub: id, aud: `${svc.http}/oidc/token`, jti: crypto.randomUUID(), iat: now, exp: now + 60, ...claims })
      .setProtectedHeader({ alg, kid }).sign(key);
  }

  test('each wrong credential is invalid_client, with the rule in its diagnosis', async () => {
    const basicOf = (u, p) => ({ Authorization: 'Basic ' + Buffer.from(`${u}:${p}`).toString('base64') });
    const jwtType = 'urn:ietf:params:oauth:client-assertion-type:jwt-bearer';
    const replayed = await assertion('key-es', { key: keys.es.privateKey, alg: 'ES256', kid: 'pk-es' });
    const cases = [
      ['another method than registered', 'web-post', async () => [{ client_id: 'web-post' }, basicOf('web-post', 'post-secret')]],
      ['a wrong secret', 'web-basic', async () => [{}, basicOf('web-basic', 'nope')]],
      ['an expired assertion', 'key-es', async () => [{ client_id: 'key-es', client_assertion_type: jwtType, client_assertion: await assertion('key-es', { key: keys.es.privateKey, alg: 'ES256', kid: 'pk-es', claims: { exp: Math.floor(Date.now() / 1000) - 3600 } }) }]],
      ['an assertion for another audience', 'key-es', async () => [{ client_id: 'key-es', client_assertion_type: jwtType, client_assertion: await assertion('key-es', { key: keys.es.privateKey, alg: 'ES256', kid: 'pk-es', claims: { aud: 'https://elsewhere.example/token' } }) }]],
      ['an assertion signed by a key not in the set', 'key-es', async () => [{ client_id: 'key-es', client_assertion_type: jwtType, client_assertion: await assertion('key-es', { key: (await jose.generateKeyPair('ES256')).privateKey, alg: 'ES256', kid: 'pk-es' }) }]],
      ['a replayed assertion', 'key-es', async () => [{ client_id: 'key-es', client_assertion_type: jwtType, client_assertion: replayed }]],
    ];
    // The replayed assertion's first use is accepted.
    const first = await token({ code: await code('key-es'), client_id: 'key-es', client_assertion_type: jwtType, client_assertion: replayed });
    assert.equal(first.status, 200, JSON.stringify(first.body));
    const failures = [];
    const checks = new Set();
    for (const [name, id, make] of cases) {
      const [fields, headers] = await make();
      const r = await token({ code: await code(id), ...fields }, headers);
      if (r.status !== 400 || r.body.error !== 'invalid_client' || !r.check) failures.push(`${name}: ${r.status} ${JSON.stringify(r.body)} ${r.check}`);
      checks.add(r.check);
    }
    assert.deepEqual(failures, []);
    assert.deepEqual([...checks], ['client_auth_method', 'client_secret', 'client_assertion_exp', 'client_assertion_aud', 'client_assertion_signature', 'client_assertion_replay']);
  });

  test('a client redeems only its own codes', async () => {
    const theirs = await code('web-basic');
    const r = await token({ code: theirs, client_id: 'web-post', client_secret: 'post-secret' });
    assert.equal(r.status, 400, JSON.stringify(r.body));
    assert.equal(r.check, 'code_client');
  });

  test('a public client without PKCE is refused', async () => {
    const r = await token({ code: await code('spa'), client_id: 'spa' });
    assert.equal(r.status, 400, JSON.stringify(r.body));
  });
});

describe('rotation as a client sees it', () => {
  test('tokens before and after verify; a key published late is found by refetching the key set', async () => {
    const config = await configFor('web-basic', client.ClientSecretBasic('basic-secret'));
    // A client's remote key set: cached, fetched again when a token names a kid it does not hold.
    const set = jose.createRemoteJWKSet(new URL(`${svc.http}/oidc/jwks`), { cooldownDuration: 0 });
    const verify = (token) => jose.jwtVerify(token, set, { issuer: svc.http, audience: 'web-basic' });
    const before = (await signIn(config)).id_token;
    await verify(before);

    const console = (p, body) => request(`${svc.console}${p}`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
    const rotated = await console('/api/keys/rotate', { publish_delay_seconds: 120 });
    assert.equal(rotated.status, 200, rotated.body);
    const after = (await signIn(config)).id_token;
    assert.notEqual(jose.decodeProtectedHeader(after).kid, jose.decodeProtectedHeader(before).kid);
    // Not published yet: the refetched key set does not hold it either.
    await assert.rejects(verify(after), (e) => e.code === 'ERR_JWKS_NO_MATCHING_KEY');
    assert.equal((await console('/api/clock', { advance_seconds: 121 })).status, 200);
    await verify(after);
    await verify(before);  // the retired key stays for the grace period
  });
});

describe('tls_verify', () => {
  test('a client\'s key set behind an untrusted certificate: refused unless the client turns checking off', async () => {
    const unchecked = await configFor('tls-unchecked', client.PrivateKeyJwt({ key: keys.es.privateKey, kid: 'pk-es' }));
    await signIn(unchecked);
    const checked = await configFor('tls-checked', client.PrivateKeyJwt({ key: keys.es.privateKey, kid: 'pk-es' }));
    await assert.rejects(signIn(checked), (e) => e.error === 'invalid_client');
    assert.equal(tlsKeySet.fetches, 1, 'the refused fetch never reached the key set');
  });
});

describe('personal data per client', () => {
  test('a client with its own format gets a JWE to its own key; the configured client still JSON', async () => {
    const config = await configFor('jwe-data', client.ClientSecretBasic('jwe-secret'));
    const tokens = await signIn(config, { scope: 'openid mc_identity_basic' });
    const r = await request(`${svc.http}/oidc/premiuminfo`, { headers: { Authorization: `Bearer ${tokens.access_token}` } });
    assert.equal(r.status, 200, r.body);
    assert.equal(r.headers['content-type'], 'application/jwt');
    // Encrypted to the key of the client's own key set, which the service fetched.
    const { plaintext } = await jose.compactDecrypt(r.body, keys.enc.privateKey);
    assert.equal(userinfoKeys.fetches, 1);
    // The same claims the configured client reads in the clear.
    const plain = await request(`${svc.http}/oidc/premiuminfo`, { headers: { Authorization: `Bearer ${await issueToken(svc.http, 'openid mc_identity_basic')}` } });
    assert.equal(plain.status, 200, plain.body);
    assert.match(plain.headers['content-type'], /^application\/json/);
    assert.deepEqual(JSON.parse(new TextDecoder().decode(plaintext)), JSON.parse(plain.body));
  });
});
