// KYC match: per claim, whether the value a client asserts matches the value
// on record, as JSON or form requests and as JWE or nested-JWT exchanges.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import * as jose from 'jose';
import { request } from './harness.mjs';
import { REDIRECT, decrypt, issueToken, scopeClaims, serviceKey } from './flow.mjs';
import { clientKeys, startWithKeySet } from './peers.mjs';

const SCOPE = 'openid mc_kyc_plain';
const SUB = scopeClaims('mc_authn').sub;
const ON_RECORD = scopeClaims('mc_kyc_plain');
const BODY_MAX = 4000;
const JSON_TYPE = 'application/json';
const FORM_TYPE = 'application/x-www-form-urlencoded';
const JWT_TYPE = 'application/jwt';
const enc = new TextEncoder();

function kyc(base, token, contentType, body, authorization = `Bearer ${token}`) {
  return request(`${base}/oidc/kyc-match-split`, {
    method: 'POST', headers: { Authorization: authorization, 'Content-Type': contentType }, body,
  });
}

function invalid(code, description) {
  return JSON.stringify({ error: code, error_description: description });
}

function assertRefused(r, code, description, label) {
  assert.equal(r.status, 400, `${label}: ${r.body}`);
  assert.equal(r.body, invalid(code, description), label);
}

// The reply's claim list: "sub" first, then the requested names in any order.
function assertClaimList(r, names) {
  const list = JSON.parse(r.headers['x-claims']);
  assert.equal(list[0], 'sub');
  assert.deepEqual(list.slice(1).sort(), [...names].sort());
}

// A service with the data format and a key-set peer publishing jwks.
function start(format, jwks = []) {
  return startWithKeySet({
    CLIENT_REDIRECT_URL: REDIRECT, USERINFO_DATA_FORMAT: format,
    REQUEST_BODY_MAX_SIZE: String(BODY_MAX),
  }, jwks);
}

describe('KYC match with JSON and forms', () => {
  let svc;
  let keys;
  let peer;
  before(async () => { peer = await start('json'); ({ svc, keys } = peer); });
  after(() => peer.stop());

  test('JSON claims rated Y, N-AV and N-NA, once per token', async () => {
    const token = await issueToken(svc.http, SCOPE);
    const claims = {
      given_name: ON_RECORD.given_name, family_name: ON_RECORD.family_name.toUpperCase(),
      age: ON_RECORD.age, phone_number_verified: ON_RECORD.phone_number_verified, place_of_birth: 'X',
    };
    const r = await kyc(svc.http, token, JSON_TYPE, JSON.stringify(claims));
    assert.equal(r.status, 200, r.body);
    assert.equal(r.headers['content-type'], 'application/json; charset=utf-8');
    const want = `{"age_match":"Y","family_name_match":"N-AV","given_name_match":"Y","phone_number_verified_match":"Y","place_of_birth_match":"N-NA","sub":"${SUB}"}`;
    assert.equal(r.body, want);
    assertClaimList(r, Object.keys(claims));
    await svc.waitLog(`handleKYCMatch, for accessToken: ***${token.slice(-4)}, sent KYCMatch: ${want}`);
    assert.ok(!svc.stdout.includes(token), 'the access token is logged in the clear');

    const again = await kyc(svc.http, token, JSON_TYPE, '{}');
    assertRefused(again, 'invalid_token', 'invalid token', 'second use');
  });

  test('form fields assert strings; a repeated field asserts its first value', async () => {
    const token = await issueToken(svc.http, SCOPE);
    const form = `age=${ON_RECORD.age}&taxid=${ON_RECORD.taxid}&taxid=other&phone_number_verified=true`;
    const r = await kyc(svc.http, token, `${FORM_TYPE}; charset=utf-8`, form);
    assert.equal(r.status, 200, r.body);
    assert.equal(r.body, `{"age_match":"N-AV","phone_number_verified_match":"N-AV","sub":"${SUB}","taxid_match":"Y"}`);
    assertClaimList(r, ['age', 'taxid', 'phone_number_verified']);
  });

  // Every refusal leaves the token usable, and the body is judged before the token.
  test('refusals', async () => {
    const token = await issueToken(svc.http, SCOPE);
    const big = JSON.stringify({ name: 'x'.repeat(BODY_MAX) });
    const cases = [
      [{ auth: 'bearer ' + token }, 'invalid_token', 'invalid token'],
      [{ auth: `Bearer ${token} Bearer` }, 'invalid_token', 'invalid token'],
      [{ type: JWT_TYPE }, 'invalid_request', 'invalid content-type'],
      [{ type: 'text/plain' }, 'invalid_request', 'invalid content-type'],
      [{ body: '["name"]' }, 'invalid_request', 'invalid request'],
      [{ body: '"name"' }, 'invalid_request', 'invalid request'],
      [{ body: '' }, 'invalid_request', 'invalid request'],
      [{ body: '{"age":1e400}' }, 'invalid_request', 'invalid request'],
      [{ type: FORM_TYPE, body: '' }, 'invalid_request', 'invalid request'],
      [{ type: `text/plain; x=${FORM_TYPE}`, body: 'name=x' }, 'invalid_request', 'invalid request'],
      [{ body: '{"name":"x","foo":1}' }, 'invalid_request', 'required claim "foo" is not supported'],
    ];
    for (const [c, code, description] of cases) {
      const r = await kyc(svc.http, token, c.type ?? JSON_TYPE, c.body ?? '{"name":"x"}', c.auth);
      assertRefused(r, code, description, JSON.stringify(c));
    }
    for (const [type, body] of [[JSON_TYPE, big], [FORM_TYPE, `name=${'x'.repeat(BODY_MAX)}`], [FORM_TYPE, 'a=%zz']]) {
      const r = await kyc(svc.http, token, type, body);
      assert.equal(r.status, 500, `${type} ${body.length}`);
      assert.equal(r.body, 'Internal Server Error\n');
    }
    await svc.waitLog((l) => l.level === 'error'
      && l.msg.startsWith('handleKYCMatch, h.getKYCMatchRequest, error: handler, BaseHandler.getKYCMatchRequest, '));

    const r = await kyc(svc.http, token, JSON_TYPE, 'null trailing text is ignored');
    assert.equal(r.status, 200, r.body);
    assert.equal(r.body, `{"sub":"${SUB}"}`);
    assert.equal(r.headers['x-claims'], '["sub"]');
    const spent = await kyc(svc.http, token, JSON_TYPE, '[]');
    assertRefused(spent, 'invalid_request', 'invalid request', 'spent token, bad body');
  });

  test('a token without a personal-data scope is not accepted', async () => {
    const token = await issueToken(svc.http, 'openid mc_identity_phonenumber');
    assertRefused(await kyc(svc.http, token, JSON_TYPE, '{}'), 'invalid_token', 'invalid token', 'phone number scope');
    const get = await request(`${svc.http}/oidc/kyc-match-split`, { headers: { Authorization: `Bearer ${token}` } });
    assert.equal(get.status, 405);
    assert.equal(get.body, 'Method Not Allowed\n');
  });
});

describe('KYC match as JWE', () => {
  let svc;
  let keys;
  let client;
  let encKey;
  let peer;
  before(async () => {
    client = await clientKeys();
    peer = await start('jwe', [client.sigJwk, client.encJwk]);
    ({ svc, keys } = peer);
    encKey = await serviceKey(svc.http, 'encKey');
  });
  after(() => peer.stop());

  const jwe = (plaintext, header = { alg: 'RSA-OAEP-256', enc: 'A256GCM' }) =>
    new jose.CompactEncrypt(enc.encode(plaintext)).setProtectedHeader(header).encrypt(encKey);

  test('encrypted request, encrypted reply', async () => {
    const token = await issueToken(svc.http, SCOPE);
    const body = await jwe(JSON.stringify({ name: ON_RECORD.name, age: 37 }));
    const r = await kyc(svc.http, token, JWT_TYPE, body);
    assert.equal(r.status, 200, r.body);
    assert.equal(r.headers['content-type'], 'application/jwt');
    const out = await decrypt(r.body, client.enc.privateKey);
    assert.deepEqual(out.protectedHeader, { alg: 'RSA-OAEP-256', enc: 'A128GCM' });
    assert.equal(out.plaintext, `{"age_match":"N-AV","name_match":"Y","sub":"${SUB}"}`);
    assertClaimList(r, ['name', 'age']);
    assertRefused(await kyc(svc.http, token, JWT_TYPE, body), 'invalid_token', 'invalid token', 'second use');
  });

  test('refusals', async () => {
    const token = await issueToken(svc.http, SCOPE);
    const cases = [
      [JSON_TYPE, await jwe('{}'), 'invalid content-type'],
      [JWT_TYPE, 'not-a-jwe', 'invalid request'],
      [JWT_TYPE, await jwe('{"name":"x"'), 'invalid JWE'],
      [JWT_TYPE, await jwe('[1,2]'), 'invalid request'],
    ];
    for (const [type, body, description] of cases) {
      assertRefused(await kyc(svc.http, token, type, body), 'invalid_request', description, `${type} ${body.slice(0, 20)}`);
    }
    await svc.waitLog((l) => l.level === 'error' && l.msg.startsWith('handler, unable to decrypt JWT, error: personaldata, service.Decrypt, crypt.DecryptJWE, err: '));
    const big = await kyc(svc.http, token, JWT_TYPE, 'x'.repeat(BODY_MAX + 1));
    assert.equal(big.status, 500);
    assert.equal((await kyc(svc.http, token, JWT_TYPE, await jwe('{"name":"x"}'))).status, 200);
  });
});

describe('KYC match as nested JWT', () => {
  let svc;
  let keys;
  let client;
  let encKey;
  let peer;
  before(async () => {
    client = await clientKeys();
    peer = await start('nested_jwt', [client.sigJwk, client.encJwk]);
    ({ svc, keys } = peer);
    encKey = await serviceKey(svc.http, 'encKey');
  });
  after(() => peer.stop());

  const jws = (payload, key = client.sig.privateKey) =>
    new jose.CompactSign(enc.encode(payload)).setProtectedHeader({ alg: 'RS256' }).sign(key);
  const jwe = (plaintext, extra = { cty: 'JWT' }) =>
    new jose.CompactEncrypt(enc.encode(plaintext)).setProtectedHeader({ alg: 'RSA-OAEP', enc: 'A128CBC-HS256', ...extra }).encrypt(encKey);

  test('signed and encrypted request, signed and encrypted reply', async () => {
    const token = await issueToken(svc.http, SCOPE);
    const fetched = keys.fetches;
    const r = await kyc(svc.http, token, JWT_TYPE, await jwe(await jws(JSON.stringify({ town: ON_RECORD.town }))));
    assert.equal(r.status, 200, r.body);
    assert.equal(r.headers['content-type'], 'application/jwt');
    const out = await decrypt(r.body, client.enc.privateKey);
    assert.deepEqual(out.protectedHeader, { alg: 'RSA-OAEP-256', enc: 'A128GCM', cty: 'JWT' });
    const { payload } = await jose.compactVerify(out.plaintext, await serviceKey(svc.http, 'sigKey'));
    assert.equal(new TextDecoder().decode(payload), `{"sub":"${SUB}","town_match":"Y"}`);
    // One fetch for the request's signing key, one for the reply's encryption key.
    assert.equal(keys.fetches - fetched, 2);
  });

  test('refusals', async () => {
    const token = await issueToken(svc.http, SCOPE);
    const other = await jose.generateKeyPair('RS256');
    const cases = [
      [await jwe('{"town":"x"}'), 'invalid NestedJWT'],
      [await jwe(await jws('{"town":"x"}'), {}), 'invalid NestedJWT'],
      [await jwe(await jws('not json')), 'invalid NestedJWT'],
      [await jwe(await jws('{"town":"x"}', other.privateKey)), 'invalid request'],
    ];
    for (const [body, description] of cases) {
      assertRefused(await kyc(svc.http, token, JWT_TYPE, body), 'invalid_request', description, description);
    }
    await svc.waitLog((l) => l.level === 'error' && l.msg.startsWith('handler, unable to decrypt JWT, error: personaldata, service.Decrypt, crypt.DecryptNestedJWT, err: '));

    keys.setRaw(500, 'down');
    assertRefused(await kyc(svc.http, token, JWT_TYPE, await jwe(await jws('{"town":"x"}'))), 'invalid_request', 'invalid request', 'key set down');
    keys.setKeys([client.sigJwk, client.encJwk]);
    assert.equal((await kyc(svc.http, token, JWT_TYPE, await jwe(await jws('{"town":"x"}')))).status, 200);
  });
});
