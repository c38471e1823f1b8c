// User-space instructions and heap allocations per request: steadier than a
// rate on a shared machine, and what a change to the request path costs.
//
//   node bench/instructions.mjs [BINARY ...]
//
// For each binary (default: build/src/tarnwell-test-mno) and each request kind
// the service runs twice under valgrind --tool=cachegrind with IO_THREADS=1,
// the console on, and serves N1, then N2, sequential requests on one kept-alive
// connection; (Ir(N2) - Ir(N1)) / (N2 - N1) is the figure: start-up, stop and
// the first requests' warm-up cancel out. Kinds: GET /health, GET /oidc/jwks,
// GET /.well-known/openid-configuration, and an authorization code redeemed at
// POST /oidc/token (an authorize and a token request; the token figure is
// that pair less an authorize alone). Beside the token figure: one RSA-2048
// signature counted the same way (bench/sign_count.c with the service's key,
// N1 and N2 signatures), and the token's work beside that signature.
//
// Allocations are counted the same way, without valgrind: bench/alloc_count.c,
// built here and preloaded, counts every malloc, calloc, growing realloc and
// aligned allocation, and writes the total when the process exits.
//
// The anchor: nginx (one process, master_process off) answering each GET kind
// with a fixed body of the same length and content type, counted the same way
// by the same client.
//
// Settings: BENCH_N1 and BENCH_N2 (200 and 1200) the counts; BENCH_KINDS
// (comma-separated, default every kind); BENCH_NGINX=0 skips the anchor;
// BENCH_ALLOCS=0 skips the allocation count; BENCH_CONSOLE=0 counts the
// service with its console off (CONSOLE_INT_PORT=0).
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

import { nginxConf } from './nginx_conf.mjs';

const REPO = path.resolve(import.meta.dirname, '..');
const N1 = Number(process.env.BENCH_N1 ?? 200);
const N2 = Number(process.env.BENCH_N2 ?? 1200);
const WITH_NGINX = process.env.BENCH_NGINX !== '0';
const WITH_ALLOCS = process.env.BENCH_ALLOCS !== '0';
const WITH_CONSOLE = process.env.BENCH_CONSOLE !== '0';
const REDIRECT = 'https://client.example/cb';
const AUTHORIZE = `/oidc/authorize?${new URLSearchParams({
  redirect_uri: REDIRECT, client_id: 'testClient', response_type: 'code', scope: 'openid mc_kyc_plain', acr_values: '2',
  state: 'st', nonce: 'n', login_hint: 'MSISDN:79001234567',
})}`;
const BASIC = `Basic ${Buffer.from('testClient:plumCarver').toString('base64')}`;
const CONTENT_TYPE = 'application/json; charset=utf-8';

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

function call(agent, port, method, target, { headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path: target, agent, headers }, (res) => {
      let data = '';
      res.on('data', (d) => { data += d; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: data }));
    });
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

const get = (target) => async (agent, port) => {
  const r = await call(agent, port, 'GET', target);
  if (r.status !== 200) throw new Error(`GET ${target}: ${r.status} ${r.body}`);
  return r;
};

// The GET kinds have an nginx anchor; the others do not.
const GETS = { health: '/health', jwks: '/oidc/jwks', discovery: '/.well-known/openid-configuration' };
const kinds = {
  ...Object.fromEntries(Object.entries(GETS).map(([k, t]) => [k, get(t)])),
  authorize: (agent, port) => call(agent, port, 'GET', AUTHORIZE),
  'authorize+token': async (agent, port) => {
    const a = await call(agent, port, 'GET', AUTHORIZE);
    const code = new URL(a.headers.location).searchParams.get('code');
    const t = await call(agent, port, 'POST', '/oidc/token', {
      headers: { 'Content-Type': 'application/x-www-form-urlencoded', Authorization: BASIC },
      body: new URLSearchParams({ grant_type: 'authorization_code', code, redirect_uri: REDIRECT }).toString(),
    });
    if (t.status !== 200) throw new Error(`token: ${t.status} ${t.body}`);
  },
};
const selected = process.env.BENCH_KINDS ? process.env.BENCH_KINDS.split(',') : Object.keys(kinds);
for (const k of selected) if (!kinds[k]) throw new Error(`unknown kind ${k}`);

let shim;
function allocShim() {
  if (shim) return shim;
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'mno-alloc-'));
  shim = path.join(dir, 'alloc_count.so');
  execFileSync('cc', ['-O2', '-shared', '-fPIC', '-o', shim, path.join(REPO, 'bench/alloc_count.c')]);
  return shim;
}

// Runs argv in dir, under cachegrind ('ir') or with the allocation counter
// ('allocs'); once waitReady succeeds, drive sends the requests; then the
// process is stopped with stopSignal and its count returned.
async function measure(mode, dir, argv, env, { waitReady, drive, stopSignal }) {
  const out = path.join(dir, mode === 'ir' ? 'cachegrind.out' : 'allocs.txt');
  fs.rmSync(out, { force: true });
  const [cmd, ...args] = mode === 'ir'
    ? ['valgrind', '--tool=cachegrind', '--cache-sim=no', `--cachegrind-out-file=${out}`, ...argv]
    : argv;
  const runEnv = mode === 'ir' ? env : { ...env, LD_PRELOAD: allocShim(), ALLOC_COUNT_FILE: out };
  const proc = spawn(cmd, args, { cwd: dir, env: runEnv, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  proc.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => proc.on('exit', resolve));
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  try {
    for (let i = 0; ; i++) {
      try { await waitReady(agent); break; } catch (e) {
        if (i > 600) throw new Error(`no start: ${stderr}`);
        await new Promise((r) => setTimeout(r, 100));
      }
    }
    await drive(agent);
  } finally {
    agent.destroy();
    // A signal that arrives while a process under valgrind is between system
    // calls can be left pending; it is sent again until the process exits.
    let done = false;
    exited.then(() => { done = true; });
    for (let i = 0; !done; i++) {
      if (i === 30) proc.kill('SIGKILL');
      else proc.kill(stopSignal);
      await Promise.race([exited, new Promise((r) => setTimeout(r, 2000))]);
    }
  }
  const text = fs.readFileSync(out, 'utf8');
  const n = mode === 'ir' ? text.match(/^summary: (\d+)/m)?.[1] : text.trim();
  if (!n) throw new Error(`no count in ${out}: ${stderr}`);
  return Number(n);
}

// The service serving n requests of kind.
async function runService(binary, mode, kind, n, seen) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'mno-ir-'));
  fs.cpSync(path.join(REPO, 'data'), path.join(dir, 'data'), { recursive: true });
  const ports = { HTTP_INT_PORT: await freePort(), HTTPS_INT_PORT: await freePort(), PROMETHEUS_INT_PORT: await freePort(), CONSOLE_INT_PORT: WITH_CONSOLE ? await freePort() : 0 };
  const env = { PATH: process.env.PATH, IO_THREADS: '1', LOG_LEVEL: 'error', CLIENT_REDIRECT_URL: REDIRECT, ...Object.fromEntries(Object.entries(ports).map(([k, v]) => [k, String(v)])) };
  const port = ports.HTTP_INT_PORT;
  try {
    return await measure(mode, dir, [binary], env, {
      waitReady: (agent) => call(agent, port, 'GET', '/health'),
      drive: async (agent) => {
        for (let i = 0; i < n; i++) {
          const r = await kinds[kind](agent, port);
          if (i === 0 && r?.body !== undefined) seen[kind] = Buffer.byteLength(r.body);
        }
      },
      stopSignal: 'SIGTERM',
    });
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// One RS256 signature with the service's default key, by bench/sign_count.c.
let signer;
function signatureCount(n) {
  if (!signer) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'mno-sign-'));
    const key = fs.readFileSync(path.join(REPO, 'data/defaults.env'), 'utf8').match(/^PRIVATE_KEY="(.*)"$/m)?.[1];
    if (!key) throw new Error('no PRIVATE_KEY in data/defaults.env');
    fs.writeFileSync(path.join(dir, 'key.pem'), key.replaceAll('\\n', '\n'));
    execFileSync('cc', ['-O2', '-o', path.join(dir, 'sign_count'), path.join(REPO, 'bench/sign_count.c'), '-lcrypto']);
    signer = dir;
  }
  const out = path.join(signer, 'cachegrind.out');
  execFileSync('valgrind', ['--tool=cachegrind', '--cache-sim=no', `--cachegrind-out-file=${out}`, path.join(signer, 'sign_count'), path.join(signer, 'key.pem'), String(n)], { stdio: 'ignore' });
  const count = fs.readFileSync(out, 'utf8').match(/^summary: (\d+)/m)?.[1];
  if (!count) throw new Error('no count from sign_count');
  return Number(count);
}

// nginx serving n GETs with a fixed body of `length` bytes.
async function runNginx(mode, length, n) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'mno-ir-nginx-'));
  const port = await freePort();
  const pad = '{"pad":""}\n';
  const body = `{"pad":"${'x'.repeat(Math.max(0, length - pad.length))}"}\\n`;
  fs.writeFileSync(path.join(dir, 'nginx.conf'), nginxConf({
    dir, port, body, contentType: CONTENT_TYPE, processLine: 'master_process off;', workerConnections: 1024,
  }));
  const url = '/fixed';
  try {
    return await measure(mode, dir, ['nginx', '-p', dir, '-e', `${dir}/error.log`, '-c', `${dir}/nginx.conf`], { PATH: process.env.PATH }, {
      waitReady: (agent) => call(agent, port, 'GET', url),
      drive: async (agent) => {
        for (let i = 0; i < n; i++) {
          const r = await call(agent, port, 'GET', url);
          if (r.status !== 200 || Buffer.byteLength(r.body) !== Math.max(length, pad.length)) throw new Error(`nginx: ${r.status}, ${r.body.length} bytes`);
        }
      },
      stopSignal: 'SIGQUIT',
    });
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

const perRequest = async (fn) => ((await fn(N2)) - (await fn(N1))) / (N2 - N1);
const modes = WITH_ALLOCS ? ['ir', 'allocs'] : ['ir'];
const fmt = (v) => (v === undefined ? '' : String(Math.round(v * 10) / 10));

const binaries = process.argv.slice(2).map((b) => path.resolve(b));
if (binaries.length === 0) binaries.push(path.join(REPO, 'build/src/tarnwell-test-mno'));
const lengths = {};
const signature = selected.includes('authorize+token') ? await perRequest(async (n) => signatureCount(Math.ceil(n / 10))) * 10 : undefined;
for (const binary of binaries) {
  const figures = {};
  for (const kind of selected) {
    for (const mode of modes) (figures[kind] ??= {})[mode] = await perRequest((n) => runService(binary, mode, kind, n, lengths));
  }
  if (figures.authorize && figures['authorize+token']) {
    figures.token = Object.fromEntries(modes.map((m) => [m, figures['authorize+token'][m] - figures.authorize[m]]));
  }
  console.log(binary);
  for (const [kind, f] of Object.entries(figures)) {
    console.log(`  ${kind.padEnd(16)} ${String(Math.round(f.ir)).padStart(7)} instructions${f.allocs === undefined ? '' : `, ${fmt(f.allocs).padStart(5)} allocations`} per request`);
  }
  if (figures.token && signature !== undefined) {
    console.log(`  ${'token - signature'.padEnd(16)} ${String(Math.round(figures.token.ir - signature)).padStart(7)} instructions beside one signature`);
  }
}
if (signature !== undefined) console.log(`one RS256 signature (RSA-2048): ${Math.round(signature)} instructions`);
if (WITH_NGINX) {
  console.log('nginx, fixed body of the same length');
  for (const kind of selected.filter((k) => GETS[k] && lengths[k] !== undefined)) {
    const f = {};
    for (const mode of modes) f[mode] = await perRequest((n) => runNginx(mode, lengths[kind], n));
    console.log(`  ${kind.padEnd(16)} ${String(Math.round(f.ir)).padStart(7)} instructions${f.allocs === undefined ? '' : `, ${fmt(f.allocs).padStart(5)} allocations`} per request (${lengths[kind]} bytes)`);
  }
}
