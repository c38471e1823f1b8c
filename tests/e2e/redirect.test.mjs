// Redirect flow: the authorization endpoint, the token endpoint and the ID token.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { after, before, describe, test } from 'node:test';
import * as jose from 'jose';
import { basic, readDefaults, request, startService } from './harness.mjs';

const REDIRECT = 'https://client.example/cb';
const defaults = readDefaults();

function encryptMSISDN(msisdn) {
  const ct = crypto.publicEncrypt({ key: defaults.CLIENT_ENC_MSISDN_PUBLIC_KEY, padding: crypto.constants.RSA_PKCS1_PADDING },
    Buffer.from(msisdn));
  return ct.toString('base64url');
}

function authorizeURL(base, overrides = {}) {
  const params = {
    redirect_uri: REDIRECT, client_id: 'testClient', response_type: 'code', scope: 'openid mc_kyc_plain',
    acr_values: '2', state: 'st-1', nonce: 'n-1', login_hint: 'MSISDN:79001234567', ...overrides,
  };
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(params)) if (v !== undefined) q.set(k, v);
  return `${base}/oidc/authorize?${q}`;
}

async function authorize(base, overrides) {
  const r = await request(authorizeURL(base, overrides));
  assert.equal(r.status, 302, r.body);
  return new URL(r.headers.location);
}

function tokenForm(code, extra = {}) {
  return new URLSearchParams({ grant_type: 'authorization_code', code, redirect_uri: REDIRECT, ...extra }).toString();
}

const FORM = { 'Content-Type': 'application/x-www-form-urlencoded' };
const CREDS = { Authorization: basic('testClient', 'plumCarver') };

describe('redirect flow', () => {
  let svc;
  before(async () => { svc = await startService({ CLIENT_REDIRECT_URL: REDIRECT, TOKEN_TTL_SECONDS: '600' }); });
  after(async () => { await svc.stop(); });

  test('authorization requests refused by their first failing check', async () => {
    const json = (status, description) => ({ status, body: { error: 'invalid_request', error_description: description } });
    const redirect = (error, description, extra = {}) => ({ status: 302, query: { error, error_description: description, state: 'st-1', ...extra } });
    const cases = [
      [{ redirect_uri: undefined }, json(400, 'required parameter "redirect_uri" is missing or empty')],
      [{ redirect_uri: REDIRECT + '/' }, json(400, 'invalid request parameter "redirect_uri"')],
      [{ client_id: undefined }, redirect('invalid_request', 'required parameter "client_id" is missing or empty')],
      [{ client_id: 'other' }, redirect('invalid_request', 'invalid request parameter "client_id"')],
      [{ response_type: 'token' }, redirect('invalid_request', 'invalid request parameter "response_type"')],
      [{ scope: '' }, redirect('invalid_request', 'required parameter "scope" is missing or empty')],
      [{ scope: 'openid' }, redirect('invalid_request', 'invalid request parameter "scope"')],
      [{ scope: 'mc_kyc_plain' }, redirect('invalid_request', 'invalid request parameter "scope"')],
      [{ acr_values: undefined }, redirect('invalid_request', 'required parameter "acr_values" is missing or empty')],
      [{ state: undefined }, { status: 302, query: { error: 'invalid_request', error_description: 'required parameter "state" is missing or empty' } }],
      [{ nonce: '', correlation_id: 'c-9' }, redirect('invalid_request', 'required parameter "nonce" is missing or empty', { correlation_id: 'c-9' })],
      [{ login_hint: 'MSISDN:7900' }, json(400, 'invalid request parameter "login_hint", allowed PCR:, MSISDN:, ENCR_MSISDN:')],
      [{ login_hint: 'msisdn:79001234567' }, json(400, 'invalid request parameter "login_hint", allowed PCR:, MSISDN:, ENCR_MSISDN:')],
      [{ login_hint: undefined }, json(400, 'invalid request parameter "login_hint", allowed PCR:, MSISDN:, ENCR_MSISDN:')],
      [{ login_hint: 'ENCR_MSISDN:' }, redirect('invalid_request', 'invalid request parameter "login_hint", fail decrypt ENCR_MSISDN')],
      [{ login_hint: 'ENCR_MSISDN:!!notbase64' }, redirect('invalid_request', 'invalid request parameter "login_hint", fail decrypt ENCR_MSISDN')],
      [{ code_challenge: 'a'.repeat(42) }, redirect('invalid_request', 'invalid request parameter "code_challenge", code challenge must follow the specifications of RFC-7636')],
      [{ code_challenge: 'a'.repeat(43), code_challenge_method: 's256' }, redirect('invalid_request', 'request parameter "code_challenge_method", code challenge method must be "plain" or "S256"')],
    ];
    for (const [overrides, want] of cases) {
      const r = await request(authorizeURL(svc.http, overrides));
      const label = JSON.stringify(overrides);
      assert.equal(r.status, want.status, label);
      if (want.body) {
        assert.equal(r.headers['content-type'], 'application/json; charset=utf-8', label);
        assert.equal(r.body, JSON.stringify(want.body), label);
      } else {
        const loc = new URL(r.headers.location);
        assert.equal(loc.origin + loc.pathname, REDIRECT, label);
        assert.deepEqual(Object.fromEntries(loc.searchParams), want.query, label);
        assert.deepEqual([...loc.searchParams.keys()], [...loc.searchParams.keys()].sort(), label);
        assert.equal(r.headers['content-type'], 'text/html; charset=utf-8');
        assert.ok(r.body.startsWith('<a href="https://client.example/cb?'), r.body);
      }
    }
    assert.equal((await request(authorizeURL(svc.http), { method: 'POST' })).status, 405);
  });

  test('valid requests redirect with a code, state and correlation id', async () => {
    const accepted = [
      { login_hint: 'PCR:anything' }, { login_hint: 'PCR:' }, { acr_values: 'whatever' },
      { login_hint: 'ENCR_MSISDN:' + encryptMSISDN('79001234567') },
      { code_challenge_method: 'S256' }, // ignored without code_challenge
    ];
    for (const overrides of accepted) {
      const loc = await authorize(svc.http, overrides);
      assert.match(loc.searchParams.get('code'), /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/, JSON.stringify(overrides));
    }
    const loc = await authorize(svc.http, { correlation_id: 'corr-1' });
    assert.deepEqual([...loc.searchParams.keys()], ['code', 'correlation_id', 'state']);
    assert.equal(loc.searchParams.get('state'), 'st-1');
    const again = await authorize(svc.http, { correlation_id: 'corr-1' });
    assert.notEqual(again.searchParams.get('code'), loc.searchParams.get('code'));
  });

  test('form with Basic credentials: ID token verified against the key set', async () => {
    const loc = await authorize(svc.https, { correlation_id: 'corr-2', login_hint: 'MSISDN:79001234567', scope: 'openid mc_kyc_plain mc_identity_full' });
    const code = loc.searchParams.get('code');
    const r = await request(`${svc.https}/oidc/token`, { method: 'POST', headers: { ...FORM, ...CREDS }, body: tokenForm(code) });
    assert.equal(r.status, 200, r.body);
    assert.equal(r.headers['content-type'], 'application/json; charset=utf-8');
    assert.ok(r.body.endsWith('}\n'));
    const t = JSON.parse(r.body);
    assert.deepEqual(Object.keys(t), ['access_token', 'id_token', 'token_type', 'expires_in', 'correlation_id', 'jwks_uri']);
    assert.equal(t.token_type, 'Bearer');
    assert.equal(t.expires_in, 600);
    assert.equal(t.correlation_id, 'corr-2');
    const origin = `https://127.0.0.1:${svc.ports.https}`;
    assert.equal(t.jwks_uri, `${origin}/oidc/jwks`);

    const { keys } = JSON.parse((await request(`${svc.https}/oidc/jwks`)).body);
    const { payload, protectedHeader } = await jose.jwtVerify(t.id_token, jose.createLocalJWKSet({ keys }), { audience: 'testClient' });
    assert.deepEqual(protectedHeader, { alg: 'RS256', kid: 'sigKey', typ: 'JWT' });
    const atHash = crypto.createHash('sha256').update(t.access_token).digest().subarray(0, 16).toString('base64url');
    assert.equal(payload.at_hash, atHash);
    assert.equal(payload.exp - payload.iat, 600);
    assert.ok(payload.auth_time <= payload.iat);
    assert.deepEqual(payload.aud, ['testClient']);
    assert.equal(payload.azp, 'testClient');
    assert.deepEqual(payload.amr, ['SIM_OK']);
    assert.equal(payload.acr, '2');
    assert.equal(payload.nonce, 'n-1');
    assert.equal(payload.sub, '81eedf33-e456-6abc-ac69-39768f35d5cf');
    assert.equal(payload.iss, origin);
    assert.equal(payload.jku, `${origin}/oidc/jwks`);
    assert.equal(payload.displayed_data, 'Test Service Provider, Confirm');
    assert.equal(payload.hashed_login_hint, crypto.createHash('sha256').update('MSISDN:79001234567').digest('hex'));

    // Bearer credentials never appear in clear in the log.
    await svc.waitLog('handleToken, response on request authCode:');
    for (const secret of [code, t.access_token, t.id_token]) {
      assert.ok(!svc.stdout.includes(secret), 'credential in clear in the log');
    }
    assert.ok(svc.stdout.includes(`***${code.slice(-4)}`));
  });

  test('PKCE: S256 with JSON, plain with a form, Basic with a verifier and no client_id', async () => {
    const verifier = crypto.randomBytes(32).toString('base64url');
    const challenge = crypto.createHash('sha256').update(verifier).digest('base64url');
    const s256 = (await authorize(svc.http, { code_challenge: challenge, code_challenge_method: 'S256', scope: 'openid mc_identity_phonenumber' })).searchParams.get('code');
    const ok = await request(`${svc.http}/oidc/token`, {
      method: 'POST', headers: { 'Content-Type': 'application/json; charset=utf-8' },
      body: JSON.stringify({ grant_type: 'authorization_code', code: s256, redirect_uri: REDIRECT, client_id: 'testClient', code_verifier: verifier }),
    });
    assert.equal(ok.status, 200, ok.body);
    const t = JSON.parse(ok.body);
    assert.equal(t.jwks_uri, undefined, 'no mc_kyc_plain in the scope');
    assert.equal(t.correlation_id, undefined);

    const wrong = await request(`${svc.http}/oidc/token`, { method: 'POST', headers: FORM, body: tokenForm(s256, { client_id: 'testClient', code_verifier: verifier.slice(1) + 'A' }) });
    assert.equal(wrong.body, '{"error":"invalid_request","error_description":"failed to verify \\"code_verifier\\""}');

    const plainChallenge = 'p'.repeat(50);
    const plain = (await authorize(svc.http, { code_challenge: plainChallenge })).searchParams.get('code');
    const p1 = await request(`${svc.http}/oidc/token`, { method: 'POST', headers: FORM, body: tokenForm(plain, { client_id: 'testClient', code_verifier: plainChallenge }) });
    assert.equal(p1.status, 200, p1.body);
    const p2 = await request(`${svc.http}/oidc/token`, { method: 'POST', headers: FORM, body: tokenForm(plain, { client_id: 'testClient', code_verifier: challenge }) });
    assert.equal(p2.status, 400);

    // A confidential client: Basic credentials and a verifier, no client_id in the body.
    const both = await request(`${svc.http}/oidc/token`, { method: 'POST', headers: { ...FORM, ...CREDS }, body: tokenForm(s256, { code_verifier: verifier }) });
    assert.equal(both.status, 200, both.body);
    const badSecret = await request(`${svc.http}/oidc/token`, { method: 'POST', headers: { ...FORM, Authorization: basic('testClient', 'nope') }, body: tokenForm(s256, { code_verifier: verifier }) });
    assert.equal(badSecret.body, '{"error":"invalid_client","error_description":"invalid client credentials"}');
    // Form-url-encoded Basic credentials (RFC 6749 section 2.3.1).
    const encoded = await request(`${svc.http}/oidc/token`, { method: 'POST', headers: { ...FORM, Authorization: basic('test%43lient', 'plum%43arver') }, body: tokenForm(s256) });
    assert.equal(encoded.status, 200, encoded.body);
  });

  test('a code is redeemed again and across listeners until it expires', async () => {
    const code = (await authorize(svc.https)).searchParams.get('code');
    const a = JSON.parse((await request(`${svc.http}/oidc/token`, { method: 'POST', headers: { ...FORM, ...CREDS }, body: tokenForm(code) })).body);
    const b = JSON.parse((await request(`${svc.https}/oidc/token`, { method: 'POST', headers: { ...FORM, ...CREDS }, body: tokenForm(code) })).body);
    assert.ok(a.access_token && b.access_token);
    assert.notEqual(a.access_token, b.access_token);
  });

  test('token requests refused in order', async () => {
    const code = (await authorize(svc.http)).searchParams.get('code');
    const err = (e, d) => JSON.stringify({ error: e, error_description: d });
    const cases = [
      [{ method: 'GET' }, 405, 'Method Not Allowed\n'],
      [{ headers: { 'Content-Type': 'text/plain', ...CREDS }, body: tokenForm(code) }, 400, err('invalid_request', 'invalid content-type')],
      [{ headers: FORM, body: tokenForm(code) }, 400, err('invalid_client', 'invalid client credentials')],
      [{ headers: { ...FORM, Authorization: basic('other', 'plumCarver') }, body: tokenForm(code, { client_id: 'testClient' }) }, 400, err('invalid_client', 'invalid client credentials')],
      [{ headers: FORM, body: tokenForm(code, { code_verifier: 'v'.repeat(43) }) }, 400, err('invalid_client', 'invalid client credentials')],
      [{ headers: { ...FORM, ...CREDS }, body: tokenForm('never-issued', { grant_type: 'password' }) }, 400, err('invalid_request', 'invalid request parameter "grant_type", must be "authorization_code"')],
      [{ headers: { ...FORM, ...CREDS }, body: tokenForm('') }, 400, err('invalid_request', 'required parameter "code" is missing or empty')],
      [{ headers: { ...FORM, ...CREDS }, body: tokenForm(code, { redirect_uri: '' }) }, 400, err('invalid_request', 'required parameter "redirect_uri" is missing or empty')],
      [{ headers: { ...FORM, ...CREDS }, body: tokenForm(code, { redirect_uri: REDIRECT + '/' }) }, 400, err('invalid_request', 'invalid request parameter "redirect_uri"')],
      [{ headers: { ...FORM, ...CREDS }, body: tokenForm('never-issued') }, 400, err('invalid_request', 'invalid code')],
      [{ headers: FORM, body: tokenForm(code, { client_id: 'testClient', code_verifier: 'v'.repeat(42) }) }, 400, err('invalid_request', 'invalid request parameter "code_verifier", code verifier must follow the specifications of RFC-7636')],
      [{ headers: FORM, body: tokenForm(code, { client_id: 'testClient', code_verifier: 'v'.repeat(43) }) }, 400, err('invalid_request', 'unsupported code challenge method ""')],
      [{ headers: { 'Content-Type': 'application/json', ...CREDS }, body: '{"code": 5}' }, 500, 'Internal Server Error\n'],
      [{ headers: { 'Content-Type': 'application/json', ...CREDS }, body: '{"code": ' }, 500, 'Internal Server Error\n'],
      [{ headers: { ...FORM, ...CREDS }, body: 'code=%zz' }, 500, 'Internal Server Error\n'],
      [{ headers: { ...FORM, ...CREDS }, body: tokenForm(code, { pad: 'x'.repeat(60000) }) }, 500, 'Internal Server Error\n'],
    ];
    for (const [opts, status, body] of cases) {
      const r = await request(`${svc.http}/oidc/token`, { method: 'POST', ...opts });
      assert.equal(r.status, status, JSON.stringify(opts).slice(0, 200));
      assert.equal(r.body, body, JSON.stringify(opts).slice(0, 200));
    }
    await svc.waitLog((l) => l.level === 'error' && l.msg.startsWith('handleToken, h.getRequestToken, error: handler, BaseHandler.getRequestToken, decode JSON body, err: '));
  });
});

describe('redirect flow variants', () => {
  test('error mode answers valid requests with random error redirects and no code', async () => {
    const svc = await startService({ CLIENT_REDIRECT_URL: REDIRECT, ERROR_MODE: 'enabled' });
    try {
      const seen = new Set();
      for (let i = 0; i < 40; i++) {
        const loc = await authorize(svc.http, { correlation_id: 'c1' });
        assert.equal(loc.searchParams.get('code'), null);
        assert.deepEqual([...loc.searchParams.keys()], ['correlation_id', 'error', 'error_description', 'state']);
        seen.add(`${loc.searchParams.get('error')}|${loc.searchParams.get('error_description')}`);
      }
      assert.deepEqual([...seen].sort(), [
        'access_denied|the client canceled the authentication',
        'access_denied|the client does not agree to pass personal data',
        'server_error|internal server error',
      ]);
      const invalid = await request(authorizeURL(svc.http, { redirect_uri: undefined }));
      assert.equal(invalid.status, 400);
    } finally {
      await svc.stop();
    }
  });

  test('SEAM_OK skips the login hint check; an expired code is refused', async () => {
    const svc = await startService({ CLIENT_REDIRECT_URL: REDIRECT, AUTHENTICATION_METHOD: 'SEAM_OK', DI_AUTH_TTL_SECONDS: '1' });
    try {
      for (const hint of [undefined, 'MSISDN:12', 'msisdn:x']) await authorize(svc.http, { login_hint: hint });
      const bare = await authorize(svc.http, { login_hint: 'ENCR_MSISDN' });
      assert.equal(bare.searchParams.get('error_description'), 'invalid request parameter "login_hint", fail decrypt ENCR_MSISDN');
      const code = (await authorize(svc.http, { login_hint: 'PCR:x' })).searchParams.get('code');
      // The code outlives its second on the service clock, not by sleeping.
      const advanced = await request(`${svc.console}/api/clock`, {
        method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ advance_seconds: 2 }),
      });
      assert.equal(advanced.status, 200, advanced.body);
      const r = await request(`${svc.http}/oidc/token`, { method: 'POST', headers: { ...FORM, ...CREDS }, body: tokenForm(code) });
      assert.equal(r.body, '{"error":"invalid_request","error_description":"invalid code"}');
    } finally {
      await svc.stop();
    }
  });

  test('without the client enc-MSISDN private key an encrypted hint is access_denied', async () => {
    const svc = await startService({ CLIENT_REDIRECT_URL: REDIRECT, CLIENT_ENC_MSISDN_PRIVATE_KEY: 'garbage' });
    try {
      const loc = await authorize(svc.http, { login_hint: 'ENCR_MSISDN:' + encryptMSISDN('79001234567') });
      assert.equal(loc.searchParams.get('error'), 'access_denied');
      assert.equal(loc.searchParams.get('error_description'), 'enc msisdn private key is not set');
    } finally {
      await svc.stop();
    }
  });
});
