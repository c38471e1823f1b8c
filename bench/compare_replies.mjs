#!/usr/bin/env node
// Compares the replies of two builds of the service, started with the same default settings, to
// one set of requests: every path, method and the common mistakes. What differs from run to run
// (codes, tokens, UUIDs, times, ports) is replaced by placeholders, and tokens are compared by what
// they say (decoded header and claims). Prints each request with "same" or the two replies.
//
//   node bench/compare_replies.mjs OLD_BINARY NEW_BINARY
//
// Exit status 0 when every reply is the same.
import { spawnSync } from 'node:child_process';
import path from 'node:path';
import { basic, makeWorkDir, request, startService } from '../tests/e2e/harness.mjs';
import { normalize } from '../tests/e2e/normalize.mjs';

const [oldBinary, newBinary] = process.argv.slice(2);
if (!process.env.COMPARE_ONE && (!oldBinary || !newBinary)) {
  console.error('usage: node bench/compare_replies.mjs OLD_BINARY NEW_BINARY');
  process.exit(2);
}

const REDIRECT = 'https://sp-demo.tarnwell-test-mno.test/callback';
const FORM = { 'Content-Type': 'application/x-www-form-urlencoded' };
const CREDS = { Authorization: basic('testClient', 'plumCarver') };
const CIBA = 'urn:openid:params:grant-type:ciba';

function authorizeQuery(extra = {}) {
  return new URLSearchParams({ redirect_uri: REDIRECT, client_id: 'testClient', response_type: 'code', scope: 'openid mc_identity_basic', acr_values: '2', state: 's', nonce: 'n', login_hint: 'MSISDN:79001234567', ...extra });
}

// The requests, in order; a function gets the replies so far (by name) and the base URL.
const REQUESTS = [
  ['health', () => ({ path: '/health' })],
  ['version', () => ({ path: '/version' })],
  ['discovery', () => ({ path: '/.well-known/openid-configuration' })],
  ['key set', () => ({ path: '/oidc/jwks' })],
  ['key set POST', () => ({ path: '/oidc/jwks', method: 'POST', headers: CREDS })],
  ['unknown path', () => ({ path: '/nope' })],
  ['backchannel path', () => ({ path: '/oidc/bc-authorize', method: 'POST', headers: FORM, body: 'scope=openid&login_hint=MSISDN:79001234567' })],
  ['registration path', () => ({ path: '/oidc/register', method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' })],
  ['token with GET', () => ({ path: '/oidc/token' })],
  ['authorize', () => ({ path: `/oidc/authorize?${authorizeQuery()}` })],
  ['authorize, unknown client', () => ({ path: `/oidc/authorize?${authorizeQuery({ client_id: 'web-post-ps256' })}` })],
  ['authorize, bad scope', () => ({ path: `/oidc/authorize?${authorizeQuery({ scope: 'openid' })}` })],
  ['token', (r) => ({ path: '/oidc/token', method: 'POST', headers: { ...FORM, ...CREDS }, body: new URLSearchParams({ grant_type: 'authorization_code', code: codeOf(r.authorize), redirect_uri: REDIRECT }).toString() })],
  ['token again', (r) => ({ path: '/oidc/token', method: 'POST', headers: { ...FORM, ...CREDS }, body: new URLSearchParams({ grant_type: 'authorization_code', code: codeOf(r.authorize), redirect_uri: REDIRECT }).toString() })],
  ['token, wrong secret', () => ({ path: '/oidc/token', method: 'POST', headers: { ...FORM, Authorization: basic('testClient', 'x') }, body: 'grant_type=authorization_code&code=c' })],
  ['token, client_secret_post', () => ({ path: '/oidc/token', method: 'POST', headers: FORM, body: 'grant_type=authorization_code&code=c&client_id=testClient&client_secret=plumCarver' })],
  ['token, an assertion', () => ({ path: '/oidc/token', method: 'POST', headers: FORM, body: 'grant_type=authorization_code&code=c&client_id=testClient&client_assertion_type=urn%3Aietf%3Aparams%3Aoauth%3Aclient-assertion-type%3Ajwt-bearer&client_assertion=a.b.c' })],
  ['token, backchannel grant', () => ({ path: '/oidc/token', method: 'POST', headers: { ...FORM, ...CREDS }, body: `grant_type=${encodeURIComponent(CIBA)}&auth_req_id=x` })],
  ['token, JSON body', () => ({ path: '/oidc/token', method: 'POST', headers: { 'Content-Type': 'application/json', ...CREDS }, body: '{"grant_type":"authorization_code","code":"c","auth_req_id":5}' })],
  ['premium info', (r) => ({ path: '/oidc/premiuminfo', headers: { Authorization: `Bearer ${JSON.parse(r.token.body).access_token}` } })],
  ['premium info, no token', () => ({ path: '/oidc/premiuminfo' })],
  ['si-authorize, no request', () => ({ path: '/oidc/si-authorize', method: 'POST', headers: FORM, body: 'client_id=testClient&scope=openid%20mc_authn&response_type=mc_si_async_code' })],
  ['kyc, no token', () => ({ path: '/oidc/kyc-match-split', method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' })],
];

function codeOf(reply) {
  return new URL(reply.headers.location).searchParams.get('code');
}

// A reply as text: status, the headers that matter, the body; placeholders for what varies.
function shown(reply, port) {
  const headers = Object.entries(reply.headers).filter(([k]) => !['date', 'content-length'].includes(k))
    .map(([k, v]) => `${k}: ${v}`).join('\n');
  return normalize(`${reply.status}\n${headers}\n\n${reply.body}`.replaceAll(`:${port}`, ':PORT').replaceAll(`%3A${port}`, '%3APORT'));
}

async function run() {
  const svc = await startService({}, { dir: makeWorkDir() });
  if (svc.exited) throw new Error(`${process.env.MNO_BINARY} did not start: ${svc.stderr}`);
  const replies = {};
  const out = [];
  try {
    for (const [name, make] of REQUESTS) {
      const { path: p, method = 'GET', headers = {}, body } = make(replies);
      const reply = await request(`${svc.http}${p}`, { method, headers, body });
      replies[name] = reply;
      out.push([name, shown(reply, svc.ports.http)]);
    }
  } finally {
    await svc.stop();
  }
  return out;
}

// Runs this script for one binary in a child process (the harness reads MNO_BINARY at load).
function runWith(binary) {
  const r = spawnSync(process.execPath, [import.meta.filename], {
    env: { ...process.env, COMPARE_ONE: '1', MNO_BINARY: path.resolve(binary) }, encoding: 'utf8', timeout: 120000,
  });
  if (r.status !== 0) throw new Error(`${binary}: ${r.stderr || r.stdout}`);
  return JSON.parse(r.stdout.trim().split('\n').at(-1));
}

if (process.env.COMPARE_ONE) {
  // A child run: one binary (MNO_BINARY, read by the harness), its replies as JSON.
  console.log(JSON.stringify(await run()));
  process.exit(0);
}
const before = runWith(oldBinary);
const after = runWith(newBinary);
let differ = 0;
for (let i = 0; i < before.length; i++) {
  const [name, a] = before[i];
  const b = after[i][1];
  if (a === b) {
    console.log(`same     ${name}`);
  } else {
    differ++;
    console.log(`DIFFERS  ${name}\n--- old\n${a}\n--- new\n${b}\n`);
  }
}
console.log(`${before.length - differ} of ${before.length} replies the same`);
process.exit(differ === 0 ? 0 : 1);
