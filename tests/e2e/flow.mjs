// Helpers for suites that need access tokens and personal data: tokens from
// the redirect flow, the reply objects expected from the shipped data set,
// and JOSE steps with the client's keys.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import * as jose from 'jose';
import { REPO, basic, request } from './harness.mjs';

export const REDIRECT = 'https://client.example/cb';

// An access token for scope through authorize and token (the service must run
// with CLIENT_REDIRECT_URL=REDIRECT).
export async function issueToken(base, scope) {
  const q = new URLSearchParams({
    redirect_uri: REDIRECT, client_id: 'testClient', response_type: 'code', scope,
    acr_values: '2', state: 'st', nonce: 'n', login_hint: 'MSISDN:79001234567',
  });
  const a = await request(`${base}/oidc/authorize?${q}`);
  assert.equal(a.status, 302, a.body);
  const code = new URL(a.headers.location).searchParams.get('code');
  assert.ok(code, a.headers.location);
  const t = await request(`${base}/oidc/token`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded', Authorization: basic('testClient', 'plumCarver') },
    body: new URLSearchParams({ grant_type: 'authorization_code', code, redirect_uri: REDIRECT }).toString(),
  });
  assert.equal(t.status, 200, t.body);
  return JSON.parse(t.body).access_token;
}

// The claims of a shipped scope file.
export function scopeClaims(scope) {
  return JSON.parse(fs.readFileSync(path.join(REPO, 'data/premiuminfo', `${scope}.json`), 'utf8'));
}

// JSON as the service writes personal data: keys sorted at every depth, no
// white space, <, > and & escaped.
export function sortedJSON(value) {
  const sort = (v) => {
    if (Array.isArray(v)) return v.map(sort);
    if (v && typeof v === 'object') return Object.fromEntries(Object.keys(v).sort().map((k) => [k, sort(v[k])]));
    return v;
  };
  return JSON.stringify(sort(value)).replace(/[<>&\u2028\u2029]/g, (c) => `\\u${c.charCodeAt(0).toString(16).padStart(4, '0')}`);
}

// The service's published key of the given "kid" ("sigKey", "encKey").
export async function serviceKey(base, kid) {
  const r = await request(`${base}/oidc/jwks`);
  assert.equal(r.status, 200, r.body);
  const jwk = JSON.parse(r.body).keys.find((k) => k.kid === kid);
  return jose.importJWK(jwk, kid === 'encKey' ? 'RSA-OAEP-256' : 'RS256');
}

// Node refuses RSAES-PKCS1-v1_5 private decryption unless the process opts back
// in, so RSA1_5 objects are decrypted by jose in a child that does.
const RSA1_5_DECRYPT = `
import fs from 'node:fs';
import { createPrivateKey } from 'node:crypto';
import * as jose from 'jose';
const { jwe, pem } = JSON.parse(fs.readFileSync(0, 'utf8'));
const out = await jose.compactDecrypt(jwe, createPrivateKey(pem));
process.stdout.write('\\n' + JSON.stringify({ protectedHeader: out.protectedHeader, plaintext: new TextDecoder().decode(out.plaintext) }));
`;

// Decrypts a compact JWE with a private key; { protectedHeader, plaintext (string) }.
export async function decrypt(jwe, privateKey) {
  const alg = jose.decodeProtectedHeader(jwe).alg;
  if (alg !== 'RSA1_5') {
    const out = await jose.compactDecrypt(jwe, privateKey);
    return { protectedHeader: out.protectedHeader, plaintext: new TextDecoder().decode(out.plaintext) };
  }
  const pem = privateKey.export({ type: 'pkcs8', format: 'pem' });
  const r = spawnSync(process.execPath, ['--security-revert=CVE-2023-46809', '--input-type=module', '-e', RSA1_5_DECRYPT],
    { input: JSON.stringify({ jwe, pem }), encoding: 'utf8', cwd: import.meta.dirname });
  assert.equal(r.status, 0, r.stderr);
  return JSON.parse(r.stdout.trim().split('\n').pop());
}
