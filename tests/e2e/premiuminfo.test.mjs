// Premium info: the subscriber's claims for an access token, as JSON, JWE or
// nested JWT, each token answered once.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import * as jose from 'jose';
import { REPO, request, startService } from './harness.mjs';
import { REDIRECT, decrypt, issueToken, scopeClaims, serviceKey, sortedJSON } from './flow.mjs';
import { KeySetServer, clientKeys, startWithKeySet } from './peers.mjs';

const INVALID_TOKEN = '{"error":"invalid_token","error_description":"invalid token"}';
const KYC_SCOPE = 'openid mc_kyc_plain mc_identity_address';

function premiumInfo(base, token, { method = 'GET', authorization = `Bearer ${token}` } = {}) {
  const headers = authorization === null ? {} : { Authorization: authorization };
  return request(`${base}/oidc/premiuminfo`, { method, headers });
}

function expected(...scopes) {
  return sortedJSON(Object.assign({}, ...scopes.map(scopeClaims)));
}

function assertClaimList(r, body) {
  assert.deepEqual(JSON.parse(r.headers['x-claims']).sort(), Object.keys(JSON.parse(body)).sort());
}

// A service with the data format and a key-set peer publishing jwks.
function start(format, jwks = []) {
  return startWithKeySet({
    CLIENT_REDIRECT_URL: REDIRECT, USERINFO_DATA_FORMAT: format,
  }, jwks);
}

describe('premium info as JSON', () => {
  let svc;
  let keys;
  let peer;
  before(async () => { peer = await start('json'); ({ svc, keys } = peer); });
  after(() => peer.stop());

  test('claims of every scope value, once per token', async () => {
    const token = await issueToken(svc.http, 'openid mc_identity_basic mc_taxid_rus');
    const r = await premiumInfo(svc.http, token);
    assert.equal(r.status, 200, r.body);
    assert.equal(r.headers['content-type'], 'application/json; charset=utf-8');
    const want = expected('mc_identity_basic', 'mc_taxid_rus');
    assert.equal(r.body, want);
    assertClaimList(r, want);
    await svc.waitLog(`handlePremiumInfo, for accessToken: ***${token.slice(-4)}, sent premiumInfo: ${want}`);
    assert.ok(!svc.stdout.includes(token), 'the access token is logged in the clear');

    const again = await premiumInfo(svc.https, token);
    assert.equal(again.status, 400);
    assert.equal(again.body, INVALID_TOKEN);
    assert.equal(keys.fetches, 0);
  });

  test('bearer header variants', async () => {
    const token = await issueToken(svc.http, KYC_SCOPE);
    const refused = [null, '', 'bearer ' + token, 'Basic ' + token, `Bearer ${token} Bearer`, `BearerBearer ${token}`, 'Bearer'];
    for (const authorization of refused) {
      const r = await premiumInfo(svc.http, token, { authorization });
      assert.equal(r.status, 400, String(authorization));
      assert.equal(r.body, INVALID_TOKEN, String(authorization));
    }
    // None of the refusals used the token up; text before "Bearer" is ignored.
    const want = expected('mc_kyc_plain', 'mc_identity_address');
    const r = await premiumInfo(svc.http, token, { authorization: `Token Bearer \t${token}  `, method: 'POST' });
    assert.equal(r.status, 200, r.body);
    assert.equal(r.body, want);
    const put = await premiumInfo(svc.http, await issueToken(svc.http, KYC_SCOPE), { method: 'PUT' });
    assert.equal(put.status, 405);
    assert.equal(put.body, 'Method Not Allowed\n');
  });
});

describe('premium info as JWE', () => {
  let svc;
  let keys;
  let client;
  let peer;
  before(async () => {
    client = await clientKeys();
    peer = await start('jwe', [client.sigJwk, client.encJwk]);
    ({ svc, keys } = peer);
  });
  after(() => peer.stop());

  test('a scope without personal data stays plain, without a key fetch', async () => {
    const token = await issueToken(svc.http, 'openid mc_identity_phonenumber');
    const r = await premiumInfo(svc.http, token);
    assert.equal(r.status, 200, r.body);
    assert.equal(r.headers['content-type'], 'application/jwt');
    assert.equal(r.body, expected('mc_identity_phonenumber'));
    assertClaimList(r, r.body);
    assert.equal(keys.fetches, 0);
  });

  test('a key-set failure answers 500 and leaves the token usable', async () => {
    const token = await issueToken(svc.http, KYC_SCOPE);
    keys.setRaw(503, 'unavailable');
    const failed = await premiumInfo(svc.http, token);
    assert.equal(failed.status, 500);
    assert.equal(failed.body, 'Internal Server Error\n');
    const line = await svc.waitLog('handlePremiumInfo, h.PersonalDataService.GetPremiumInfo, error: ');
    assert.equal(line?.level, 'error');
    assert.match(line.msg, /personaldata service, GetPremiumInfo, s\.encrypt, err: personaldata, service\.encrypt, crypt\.GetPublicKey, err: crypt service, fail fetch JWKSURI: /);

    keys.setKeys([client.sigJwk, client.encJwk]);
    const r = await premiumInfo(svc.http, token);
    assert.equal(r.status, 200, r.body);
    assert.equal(r.headers['content-type'], 'application/jwt');
    const out = await decrypt(r.body, client.enc.privateKey);
    assert.deepEqual(out.protectedHeader, { alg: 'RSA-OAEP-256', enc: 'A128GCM' });
    const want = expected('mc_kyc_plain', 'mc_identity_address');
    assert.equal(out.plaintext, want);
    assertClaimList(r, want);
  });

  // The previous test's reply cached the key.
  test('the client key is fetched once while cached', async () => {
    const fetched = keys.fetches;
    for (const scope of ['openid mc_identity_full', 'openid mc_kyc_plain']) {
      const r = await premiumInfo(svc.http, await issueToken(svc.http, scope));
      assert.equal(r.status, 200, r.body);
      assert.equal((await decrypt(r.body, client.enc.privateKey)).plaintext, expected(scope.split(' ')[1]));
    }
    assert.equal(keys.fetches, fetched);
    assert.equal(fetched, 2);
  });
});

describe('premium info as nested JWT', () => {
  let svc;
  let keys;
  let client;
  let peer;
  before(async () => {
    client = await clientKeys({ encAlg: 'RSA-PKCS1v1.5' });
    peer = await start('nested_jwt', [client.sigJwk, client.encJwk]);
    ({ svc, keys } = peer);
  });
  after(() => peer.stop());

  test('signed by the service, encrypted with the key alg the client publishes', async () => {
    const token = await issueToken(svc.https, 'openid mc_identity_full');
    const r = await premiumInfo(svc.https, token);
    assert.equal(r.status, 200, r.body);
    assert.equal(r.headers['content-type'], 'application/jwt');
    const out = await decrypt(r.body, client.enc.privateKey);
    assert.deepEqual(out.protectedHeader, { alg: 'RSA1_5', enc: 'A128GCM', cty: 'JWT' });
    const { payload, protectedHeader } = await jose.compactVerify(out.plaintext, await serviceKey(svc.http, 'sigKey'));
    assert.deepEqual(protectedHeader, { alg: 'RS256', kid: 'sigKey', typ: 'JWT', jku: `${svc.https}/oidc/jwks` });
    const want = expected('mc_identity_full');
    assert.equal(new TextDecoder().decode(payload), want);
    assertClaimList(r, want);
    assert.equal(keys.fetches, 1);
  });
});

// The client's key set over HTTPS with verification on: its self-signed certificate is
// trusted only when SSL_CERT_FILE names it; the system's store (on Windows the
// certificate store of the system) does not hold it.
describe('outbound TLS trust', () => {
  let client;
  let keys;
  before(async () => {
    client = await clientKeys();
    const tls = { cert: fs.readFileSync(path.join(REPO, 'data/cert/server.crt')), key: fs.readFileSync(path.join(REPO, 'data/cert/server.key')) };
    keys = await new KeySetServer({ tls }).start();
    keys.setKeys([client.sigJwk, client.encJwk]);
  });
  after(async () => { await keys.close(); });

  for (const [name, env, trusted] of [
    ['the system store refuses an unknown self-signed certificate', {}, false],
    ['a CA file named by SSL_CERT_FILE is trusted', { SSL_CERT_FILE: 'data/cert/server.crt' }, true],
  ]) {
    test(name, async () => {
      const svc = await startService({
        CLIENT_REDIRECT_URL: REDIRECT, USERINFO_DATA_FORMAT: 'jwe', CLIENT_JWKS_URL_USERINFO: keys.url, CLIENT_VERIFY_SSL: 'true', ...env,
      });
      try {
        const fetched = keys.fetches;
        const r = await premiumInfo(svc.http, await issueToken(svc.http, KYC_SCOPE));
        if (trusted) {
          assert.equal(r.status, 200, r.body);
          assert.equal((await decrypt(r.body, client.enc.privateKey)).plaintext, expected('mc_kyc_plain', 'mc_identity_address'));
          assert.equal(keys.fetches, fetched + 1);
        } else {
          assert.equal(r.status, 500);
          const line = await svc.waitLog('handlePremiumInfo, h.PersonalDataService.GetPremiumInfo, error: ');
          assert.match(line.msg, /crypt service, fail fetch JWKSURI: .*certificate/i);
          assert.equal(keys.fetches, fetched, 'no request went past the refused handshake');
        }
      } finally { await svc.stop(); }
    });
  }
});
