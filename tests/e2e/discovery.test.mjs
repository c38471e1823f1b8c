// Discovery document, debug echo and the key-set endpoint.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { after, before, describe, test } from 'node:test';
import * as jose from 'jose';
import { basic, readDefaults, request, startService } from './harness.mjs';

const defaults = readDefaults();

describe('discovery, debug and key set', () => {
  let svc;
  before(async () => { svc = await startService({ REQUEST_BODY_MAX_SIZE: '64' }); });
  after(async () => { await svc.stop(); });

  test('discovery document: member order and URLs from the request origin', async () => {
    const cases = [
      [svc.https, { Host: 'h:44313' }, 'https://h:44313'],
      [svc.http, { Host: 'op.example:8443' }, 'http://op.example:8443'],
      [svc.https, { Host: 'h', 'X-Scheme': 'http' }, 'http://h'],
      [svc.http, { Host: 'h', 'X-Forwarded-Proto': 'https' }, 'https://h'],
      [svc.http, { Host: 'h', 'X-Scheme': 'HTTPS', 'X-Forwarded-Proto': 'https' }, 'https://h'],
    ];
    for (const [base, headers, origin] of cases) {
      const r = await request(`${base}/.well-known/openid-configuration`, { headers });
      assert.equal(r.status, 200);
      assert.equal(r.headers['content-type'], 'application/json; charset=utf-8');
      assert.ok(r.body.endsWith('\n'));
      const d = JSON.parse(r.body);
      assert.deepEqual(Object.keys(d), ['issuer', 'jwks_uri', 'authorization_endpoint', 'si_authorization_endpoint',
        'token_endpoint', 'premiuminfo_endpoint', 'mc_kyc_endpoint', 'id_token_signing_alg_values_supported',
        'mc_version', 'scopes_supported', 'mc_di_scopes_supported', 'mc_si_scopes_supported']);
      assert.equal(d.issuer, origin);
      assert.equal(d.jwks_uri, `${origin}/oidc/jwks`);
      assert.equal(d.authorization_endpoint, `${origin}/oidc/authorize`);
      assert.equal(d.si_authorization_endpoint, `${origin}/oidc/si-authorize`);
      assert.equal(d.token_endpoint, `${origin}/oidc/token`);
      assert.equal(d.premiuminfo_endpoint, `${origin}/oidc/premiuminfo`);
      assert.equal(d.mc_kyc_endpoint, `${origin}/oidc/kyc-match-split`);
      assert.deepEqual(d.id_token_signing_alg_values_supported, ['RS256']);
      assert.deepEqual(d.mc_version, ['mc_v1.1', 'mc_di_r2_v2', 'mc_si_r2_v1.0']);
      assert.equal(d.scopes_supported[0], 'mc_kyc_plain');
      assert.ok(d.scopes_supported.includes('mc_identity_full'));
      assert.equal(d.mc_di_scopes_supported[0], 'openid mc_kyc_plain');
      assert.deepEqual(d.mc_si_scopes_supported, d.mc_di_scopes_supported);
      assert.deepEqual(d.mc_di_scopes_supported.slice(1), d.scopes_supported.slice(1).map((s) => `openid ${s}`));
    }
    const post = await request(`${svc.http}/.well-known/openid-configuration`, { method: 'POST' });
    assert.equal(post.status, 405);
  });

  test('debug echoes the request as the service sees it', async () => {
    const r = await request(`${svc.http}/debug?x=y`, {
      method: 'POST', body: 'a=1',
      headers: { 'Content-Type': 'text/plain', 'x-forwarded-for': '10.1.2.3', 'X-Forwarded-Proto': 'https', Authorization: 'Bearer secret-token-1234' },
    });
    assert.equal(r.status, 200);
    const d = JSON.parse(r.body);
    assert.equal(d.request_method, 'POST');
    assert.equal(d.request_url_path, '/debug');
    assert.equal(d.request_url_raw_query, 'x=y');
    assert.equal(d.request_url, '/debug?x=y');
    assert.equal(d.request_body, 'a=1');
    assert.equal(d.remote_ip, '10.1.2.3');
    assert.equal(d.request_proto, 'HTTP/1.1');
    assert.match(d.request_remote_addr, /^127\.0\.0\.1:\d+$/);
    assert.equal(d.request_host, `127.0.0.1:${svc.ports.http}`);
    assert.equal(d.client_request_host, `https://127.0.0.1:${svc.ports.http}`);
    assert.deepEqual(d.request_headers['X-Forwarded-For'], ['10.1.2.3']);
    assert.equal(d.request_headers.Host, undefined);
    assert.deepEqual(JSON.parse(d.request_headers_as_string), d.request_headers);
    assert.deepEqual(d.request_headers.Authorization, ['Bearer secret-token-1234'], 'the reply is unmasked');
    const line = await svc.waitLog('handlerDebug, info: {RequestRemoteAddr:');
    assert.ok(line.msg.includes('Authorization:[***1234]'), line.msg);
    assert.ok(!line.msg.includes('secret-token'), 'the log masks the credential');

    const get = JSON.parse((await request(`${svc.http}/debug`)).body);
    assert.equal(get.request_body, undefined);
    assert.equal(get.request_url_raw_query, undefined);
  });

  test('debug with X-Request-Id answers 404 and still logs; an oversized body gives an empty 200', async () => {
    const hidden = await request(`${svc.http}/debug`, { headers: { 'X-Request-Id': 'r1', 'X-Marker': 'hidden-1' } });
    assert.equal(hidden.status, 404);
    assert.equal(hidden.body, '404 page not found\n');
    await svc.waitLog((l) => l.msg.startsWith('handlerDebug, info:') && l.msg.includes('hidden-1'));

    const big = await request(`${svc.http}/debug`, { method: 'POST', body: 'x'.repeat(65) });
    assert.equal(big.status, 200);
    assert.equal(big.body, '');
    await svc.waitLog((l) => l.level === 'error' && l.msg === 'handlerDebug, read body err: http: request body too large');
  });

  test('GET key set: sigKey and encKey of the service key, verifying a token signed with it', async () => {
    const r = await request(`${svc.https}/oidc/jwks`, { headers: { Authorization: basic('testClient', 'plumCarver') } });
    assert.equal(r.status, 200);
    assert.equal(r.headers['content-type'], 'application/json; charset=utf-8');
    const { keys } = JSON.parse(r.body);
    assert.equal(keys.length, 2);
    assert.deepEqual(Object.keys(keys[0]), ['kty', 'e', 'kid', 'alg', 'n', 'use']);
    assert.deepEqual([keys[0].kid, keys[0].alg, keys[0].use], ['sigKey', 'RS256', 'sig']);
    assert.deepEqual([keys[1].kid, keys[1].alg, keys[1].use], ['encKey', 'RSA-OAEP-256', 'enc']);
    assert.equal(keys[0].n, keys[1].n);
    assert.equal(keys[0].e, 'AQAB');
    assert.equal(keys[0].n.length, 342);

    const priv = crypto.createPrivateKey(defaults.PRIVATE_KEY);
    const jwt = await new jose.SignJWT({ hello: 'world' }).setProtectedHeader({ alg: 'RS256', kid: 'sigKey' }).sign(priv);
    const { payload } = await jose.jwtVerify(jwt, jose.createLocalJWKSet({ keys }));
    assert.equal(payload.hello, 'world');
  });

  test('POST key set: the client enc-MSISDN key for the client credentials only', async () => {
    const ok = await request(`${svc.http}/oidc/jwks`, { method: 'POST', headers: { Authorization: basic('testClient', 'plumCarver') } });
    assert.equal(ok.status, 200);
    const { keys } = JSON.parse(ok.body);
    assert.equal(keys.length, 1);
    assert.deepEqual([keys[0].kid, keys[0].alg, keys[0].use, keys[0].kty], ['encKey', 'RS256', 'enc', 'RSA']);
    const expected = crypto.createPublicKey(defaults.CLIENT_ENC_MSISDN_PUBLIC_KEY).export({ format: 'jwk' });
    assert.equal(keys[0].n, expected.n);

    // Form-url-encoded credentials (RFC 6749 section 2.3.1) are accepted as well.
    const encoded = await request(`${svc.http}/oidc/jwks`, { method: 'POST', headers: { Authorization: basic('test%43lient', 'plum%43arver') } });
    assert.equal(encoded.status, 200);

    const invalid = '{"error":"invalid_client","error_description":"invalid client credentials"}';
    for (const headers of [{}, { Authorization: basic('other', 'plumCarver') }, { Authorization: basic('testClient', 'wrong') },
      { Authorization: 'Basic !!!' }, { Authorization: 'Bearer x' }, { Authorization: 'Basic ' + Buffer.from('nocolon').toString('base64') }]) {
      const r = await request(`${svc.http}/oidc/jwks`, { method: 'POST', headers });
      assert.equal(r.status, 400, JSON.stringify(headers));
      assert.equal(r.body, invalid);
      assert.equal(r.headers['content-type'], 'application/json; charset=utf-8');
    }
    for (const method of ['PUT', 'DELETE']) {
      assert.equal((await request(`${svc.http}/oidc/jwks`, { method })).status, 405);
    }
    await svc.waitLog((l) => l.level === 'warning' && l.msg === 'handlePostJWKS, wrong client credentials, error: invalid client credentials');
  });
});

test('POST key set answers 503 when the client enc-MSISDN key does not parse', async () => {
  const svc = await startService({ CLIENT_ENC_MSISDN_PUBLIC_KEY: 'garbage', CLIENT_ENC_MSISDN_PRIVATE_KEY: 'garbage' });
  try {
    assert.equal(svc.exited, null, svc.stderr);
    const r = await request(`${svc.http}/oidc/jwks`, { method: 'POST', headers: { Authorization: basic('testClient', 'plumCarver') } });
    assert.equal(r.status, 503);
    assert.equal(r.body, 'Service Unavailable\n');
    const line = await svc.waitLog('enc msisdn public key is not set for clientID: testClient');
    assert.equal(line.level, 'error');
  } finally {
    await svc.stop();
  }
});
