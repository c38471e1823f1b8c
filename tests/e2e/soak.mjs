// Soak run (scripts/soak.sh): mixed flows against one service for a given
// time, with no failed request, bounded RSS growth and no leaked descriptors.
//
// Usage: MNO_BINARY=... node soak.mjs [minutes, default 10]
// Every request must get the answer its flow expects; the service's RSS after
// the run may exceed the one after the warm-up by less than 10 %, and its open
// descriptors (idle, client connections closed) must not grow. Prints one
// summary line per minute and a final report; exits 1 on any failure.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import { request, startService, waitFor } from './harness.mjs';
import * as jose from 'jose';
import { REDIRECT, issueToken, serviceKey } from './flow.mjs';
import { clientKeys, KeySetServer, NotificationReceiver } from './peers.mjs';
import { claimsFor, signHS256, signRS256, siAuthorize } from './si_helpers.mjs';

const minutes = Number(process.argv[2] ?? 10);
const durationMs = minutes * 60000;
const warmupMs = Math.min(120000, durationMs / 4);
const WORKERS = 8;
const TTL = '20'; // codes, tokens and keys expire quickly, so that the caches reach their steady size early

const rss = (pid) => Number(fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(/^VmRSS:\s+(\d+) kB$/m)[1]);
const fds = (pid) => fs.readdirSync(`/proc/${pid}/fd`).length;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const keys = await clientKeys();
const keyset = await new KeySetServer().start();
keyset.setKeys([keys.sigJwk, keys.encJwk]);
const receiver = await new NotificationReceiver().start();
const svc = await startService({
  LOG_LEVEL: 'info', USERINFO_DATA_FORMAT: 'jwe', CLIENT_REDIRECT_URL: REDIRECT,
  CLIENT_JWKS_URL_AUTH: keyset.url, CLIENT_JWKS_URL_USERINFO: keyset.url,
  CLIENT_NOTIFICATION_URL: receiver.url('/notification'), SI_NOTIFY_DELAY_SECONDS: '1',
  DI_AUTH_TTL_SECONDS: TTL, SI_AUTH_TTL_SECONDS: TTL, TOKEN_TTL_SECONDS: TTL,
  CLIENT_PUBLIC_ENC_KEY_CACHE_TTL_SECONDS: TTL, CLIENT_PUBLIC_SIG_KEY_CACHE_TTL_SECONDS: TTL,
});
const pid = svc.proc.pid;
// KYC claims as the JWE that the "jwe" format asks for, encrypted to the service's key.
const kycBody = await new jose.CompactEncrypt(new TextEncoder().encode('{"given_name":"x"}'))
  .setProtectedHeader({ alg: 'RSA-OAEP-256', enc: 'A128GCM' }).encrypt(await serviceKey(svc.http, 'encKey'));

let agents = [];
function newAgents() {
  agents = [new http.Agent({ keepAlive: true, maxSockets: WORKERS }), new https.Agent({ keepAlive: true, maxSockets: WORKERS, rejectUnauthorized: false })];
}
function closeAgents() { for (const a of agents) a.destroy(); }
newAgents();

// The log is scanned and dropped as it comes, so that a long run keeps no copy of it.
const errors = [];
function scanLog() {
  for (const l of svc.lines) if (l.level === 'error' || l.level === 'fatal' || l.level === 'panic') errors.push(l);
  svc.lines.length = 0;
  svc.stdout = '';
}

const counts = {};
const failures = [];  // the first few messages
let failed = 0;
const siAccepted = new Set();
async function step(name, fn) {
  counts[name] = (counts[name] ?? 0) + 1;
  try {
    await fn();
  } catch (e) {
    failed++;
    if (failures.length < 10) failures.push(`${name}: ${e.message.split('\n')[0]}`);
  }
}
const get = (url, opts = {}) => request(url, { agent: agents[url.startsWith('https') ? 1 : 0], ...opts });
const expectStatus = async (p, status) => { const r = await p; assert.equal(r.status, status, r.body.slice(0, 200)); return r; };

// [name, HTTP requests it makes, flow]; each flow asserts every answer it gets.
const flows = [
  ['redirect+premiuminfo', 4, async (base) => {
    const token = await issueToken(base, 'openid mc_kyc_plain mc_identity_address');
    const r = await expectStatus(get(`${base}/oidc/premiuminfo`, { headers: { Authorization: `Bearer ${token}` } }), 200);
    assert.equal(r.headers['content-type'], 'application/jwt');
    await expectStatus(get(`${base}/oidc/premiuminfo`, { headers: { Authorization: `Bearer ${token}` } }), 400);
  }],
  ['redirect+kyc', 3, async (base) => {
    const token = await issueToken(base, 'openid mc_kyc_plain');
    await expectStatus(get(`${base}/oidc/kyc-match-split`, {
      method: 'POST', headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/jwt' }, body: kycBody,
    }), 200);
  }],
  ['si-hs256', 1, async (base) => {
    const r = await expectStatus(siAuthorize(base, await signHS256(claimsFor(svc, receiver, { aud: base }))), 200);
    siAccepted.add(JSON.parse(r.body).auth_req_id);
  }],
  ['si-rs256', 1, async (base) => {
    const r = await expectStatus(siAuthorize(base, await signRS256(claimsFor(svc, receiver, { aud: base }), keys.sig.privateKey, 'client-sig'), { json: true }), 200);
    siAccepted.add(JSON.parse(r.body).auth_req_id);
  }],
  ['si-refused', 1, async (base) => {
    await expectStatus(siAuthorize(base, await signHS256(claimsFor(svc, receiver, { aud: base }), 'wrong-secret')), 400);
  }],
  ['discovery+jwks', 2, async (base) => {
    await expectStatus(get(`${base}/.well-known/openid-configuration`), 200);
    await expectStatus(get(`${base}/oidc/jwks`), 200);
  }],
  ['health+debug', 2, async (base) => {
    await expectStatus(get(`${base}/health`), 200);
    await expectStatus(get(`${base}/debug?x=1`, { method: 'POST', body: 'soak' }), 200);
  }],
  ['token-errors', 1, async (base) => {
    await expectStatus(get(`${base}/oidc/token`, {
      method: 'POST', headers: { 'Content-Type': 'application/x-www-form-urlencoded' }, body: 'grant_type=authorization_code&code=nope',
    }), 400);
  }],
];

const started = Date.now();
let baseline = null;
let stop = false;
let lastReport = started;

async function worker(w) {
  for (let i = w; !stop; i++) {
    const [name, , fn] = flows[i % flows.length];
    await step(name, () => fn(i % 2 ? svc.http : svc.https));
  }
}

// Idle measurements: client connections closed, outbound calls settled, and
// every record made before expired and swept (the sweeps run every TTL), so that
// the figure does not depend on how many flows the last TTL happened to hold.
async function idleFootprint() {
  stop = true;
  await Promise.all(running);
  closeAgents();
  await sleep(2 * Number(TTL) * 1000 + 3000);
  const m = { rss: rss(pid), fds: fds(pid) };
  newAgents();
  stop = false;
  return m;
}

let running = Array.from({ length: WORKERS }, (_, w) => worker(w));
await sleep(warmupMs);
baseline = await idleFootprint();
console.log(`after warm-up (${Math.round(warmupMs / 1000)} s): RSS ${baseline.rss} KiB, ${baseline.fds} fds`);
running = Array.from({ length: WORKERS }, (_, w) => worker(w));
while (Date.now() - started < durationMs) {
  await sleep(1000);
  scanLog();
  if (Date.now() - lastReport >= 60000) {
    lastReport = Date.now();
    const total = Object.values(counts).reduce((a, b) => a + b, 0);
    console.log(`${Math.round((Date.now() - started) / 1000)} s: ${total} flows, ${failed} failed, RSS ${rss(pid)} KiB, ${fds(pid)} fds`);
  }
}
const final = await idleFootprint();
stop = true;
closeAgents();

// Every accepted SI request is notified.
try {
  await waitFor(() => receiver.received.length >= siAccepted.size, { timeout: 15000, what: 'notifications' });
} catch { /* reported below */ }
const notified = new Set(receiver.on('/notification').map((n) => n.form?.auth_req_id));
const lost = [...siAccepted].filter((id) => !notified.has(id)).length;

scanLog();
const { code } = await svc.stop();
await receiver.close();
await keyset.close();

const total = Object.values(counts).reduce((a, b) => a + b, 0);
const requests = flows.reduce((sum, [name, n]) => sum + n * (counts[name] ?? 0), 0);
const growth = (final.rss - baseline.rss) / baseline.rss;
console.log(`flows: ${JSON.stringify(counts)}`);
console.log(`total flows ${total} (${requests} requests) in ${Math.round((Date.now() - started) / 1000)} s, failed ${failed}; ` +
  `SI notifications ${notified.size}/${siAccepted.size} (lost ${lost}); ` +
  `RSS ${baseline.rss} -> ${final.rss} KiB (${(growth * 100).toFixed(1)} %); fds ${baseline.fds} -> ${final.fds}; ` +
  `error log lines ${errors.length}; exit ${code}`);
const problems = [];
if (failed) problems.push(`${failed} failed flows, first: ${failures.join('; ')}`);
if (lost) problems.push(`${lost} notifications lost`);
if (growth >= 0.10) problems.push('RSS grew by 10 % or more');
if (final.fds > baseline.fds) problems.push('descriptors leaked');
if (errors.length) problems.push(`error log lines, first: ${errors[0].msg}`);
if (code !== 0) problems.push(`exit status ${code}`);
if (problems.length) {
  console.log(`SOAK FAILED: ${problems.join(' | ')}`);
  process.exit(1);
}
console.log('SOAK PASSED');
