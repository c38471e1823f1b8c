// Load benchmarks of the service against anchors measured in the same rounds
// (nginx serving a fixed JSON body, OpenSSL's RSA-2048 signature rate) and
// against a peer provider (oidc-provider), with wrk as the load generator.
// Started by bench/run.sh, which installs the tools and builds the binaries;
// see docs/benchmarks.md.
//
// Usage: node bench/bench.mjs [service binary]
//
// The run is BENCH_ROUNDS rounds. In every round each figure is measured right
// next to its anchor, and the table reports the median of the per-round ratios
// with their range. With two binaries (BENCH_BINARY_A and BENCH_BINARY_B, set by
// `run.sh --compare REV`) or two env sets of one binary (BENCH_VARIANT), every
// figure is measured for both, back to back in the same rounds (the GET rates
// in one-second runs that alternate A, B, B, A, B, A, A, B, ...), and the
// table adds the median of the per-round B/A quotients.
//
// The service, nginx and the peer provider run pinned to BENCH_SERVICE_CPU,
// wrk and the client peers to BENCH_CLIENT_CPU. Prints the tables and writes
// everything as JSON under bench/results/. Exits non-zero only when a
// measurement itself failed (a tool or the service failed, or replies were
// errors), never for a slow figure.
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import readline from 'node:readline';

import { nginxConf } from './nginx_conf.mjs';

const BENCH_DIR = import.meta.dirname;
const REPO = path.resolve(BENCH_DIR, '..');

const env = (name) => (process.env[name] !== undefined && process.env[name] !== '' ? process.env[name] : undefined);
const num = (name, def) => (env(name) !== undefined ? Number(env(name)) : def);
const list = (name, def) => (env(name) !== undefined ? env(name).split(',').map((s) => s.trim()).filter(Boolean) : def);

// "K=V,K2=V2" or "K=V K2=V2"; a value may be empty ("K=").
function parseEnvSet(text) {
  const out = {};
  for (const item of (text ?? '').split(/[,\s]+/).filter(Boolean)) {
    const i = item.indexOf('=');
    if (i <= 0) throw new Error(`not NAME=VALUE: ${item}`);
    out[item.slice(0, i)] = item.slice(i + 1);
  }
  return out;
}

const ONLINE_CPUS = (() => {
  try { return fs.readFileSync('/sys/devices/system/cpu/online', 'utf8').trim(); } catch { return `0-${os.cpus().length - 1}`; }
})();
const CPU_COUNT = ONLINE_CPUS.split(',').reduce((n, part) => {
  const [a, b] = part.split('-').map(Number);
  return n + (b === undefined ? 1 : b - a + 1);
}, 0);

const STEPS = ['get', 'peer', 'token', 'algs', 'unpinned', 'flow', 'si', 'ciba', 'threads', 'startup', 'memory'];
const S = {
  rounds: num('BENCH_ROUNDS', 3),
  seconds: num('BENCH_SECONDS', 8),
  opensslSeconds: num('BENCH_OPENSSL_SECONDS', 4),
  serviceCPU: num('BENCH_SERVICE_CPU', 0),
  clientCPU: num('BENCH_CLIENT_CPU', 1),
  connections: list('BENCH_CONNECTIONS', ['16', '64']).map(Number),
  cryptoConnections: num('BENCH_CRYPTO_CONNECTIONS', 16),
  startups: num('BENCH_STARTUPS', 20),
  memoryCount: num('BENCH_MEMORY_COUNT', 100000),
  diTTL: num('BENCH_DI_TTL_SECONDS', 60),
  siDelay: num('BENCH_SI_DELAY_SECONDS', 0),
  maxLoad: num('BENCH_MAX_LOAD', 1.0),
  loadWaitSeconds: num('BENCH_LOAD_WAIT_SECONDS', 180),
  only: list('BENCH_ONLY', STEPS),
  compare: env('BENCH_COMPARE'),
  variant: env('BENCH_VARIANT'),
  baseEnv: env('BENCH_BASE_ENV'),
};
for (const s of S.only) if (!STEPS.includes(s)) throw new Error(`BENCH_ONLY: unknown step ${s} (steps: ${STEPS.join(',')})`);
const on = (step) => S.only.includes(step);

// The builds or env sets measured. One entry in a plain run; A and B otherwise.
let VARIANTS = (() => {
  const base = parseEnvSet(S.baseEnv);
  const binB = path.resolve(env('BENCH_BINARY_B') ?? process.argv[2] ?? path.join(REPO, 'build-bench/src/tarnwell-test-mno'));
  const dataB = env('BENCH_DATA_B') ?? path.join(REPO, 'data');
  const labelB = env('BENCH_LABEL_B') ?? 'this tree';
  if (env('BENCH_BINARY_A')) {
    return [
      { key: 'A', label: env('BENCH_LABEL_A') ?? 'reference', binary: path.resolve(env('BENCH_BINARY_A')), data: env('BENCH_DATA_A') ?? dataB, env: base },
      { key: 'B', label: labelB, binary: binB, data: dataB, env: base },
    ];
  }
  if (S.variant) {
    const describe = (e) => Object.entries(e).map(([k, v]) => `${k}=${v}`).join(' ') || 'default';
    const b = { ...base, ...parseEnvSet(S.variant) };
    return [
      { key: 'A', label: describe(base), binary: binB, data: dataB, env: base },
      { key: 'B', label: describe(parseEnvSet(S.variant)), binary: binB, data: dataB, env: b },
    ];
  }
  return [{ key: 'A', label: labelB, binary: binB, data: dataB, env: base }];
})();
let PAIRED = VARIANTS.length === 2;
let ALLOCATORS = list('BENCH_ALLOCATORS', PAIRED ? ['glibc'] : ['glibc', 'mimalloc', 'jemalloc']);

const REDIRECT = 'https://client.example/cb';
const CLIENT_ID = 'testClient';
const MSISDN_HINT = 'MSISDN:79001234567';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const round = (v, digits = 0) => (v === undefined || v === null || Number.isNaN(v) ? null : Number(v.toFixed(digits)));
const isNum = (v) => typeof v === 'number' && Number.isFinite(v);

function median(values) {
  const v = values.filter(isNum).sort((a, b) => a - b);
  if (v.length === 0) return null;
  const m = Math.floor(v.length / 2);
  return v.length % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}
function spread(values) {
  const v = values.filter(isNum);
  return v.length === 0 ? null : { median: median(v), min: Math.min(...v), max: Math.max(...v), n: v.length };
}

// ---------------------------------------------------------------- processes

const children = new Set();

function run(cmd, args, { env: extra = {}, timeoutMs = 600_000 } = {}) {
  return new Promise((resolve, reject) => {
    const p = spawn(cmd, args, { env: { ...process.env, ...extra }, stdio: ['ignore', 'pipe', 'pipe'] });
    children.add(p);
    let stdout = '';
    let stderr = '';
    p.stdout.on('data', (d) => { stdout += d; });
    p.stderr.on('data', (d) => { stderr += d; });
    const timer = setTimeout(() => p.kill('SIGKILL'), timeoutMs);
    p.on('error', (e) => { clearTimeout(timer); children.delete(p); reject(e); });
    p.on('close', (code, signal) => { clearTimeout(timer); children.delete(p); resolve({ code, signal, stdout, stderr }); });
  });
}

// cpu null: every online CPU (the driver itself may run pinned to the client CPU).
function pinned(cpu, cmd, args) {
  return ['taskset', ['-c', cpu === null ? ONLINE_CPUS : String(cpu), cmd, ...args]];
}

async function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

function procStatus(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (name) => Number(status.match(new RegExp(`^${name}:\\s+(\\d+)`, 'm'))?.[1]);
  return { rssKB: field('VmRSS'), threads: field('Threads') };
}

// User plus system CPU seconds of a running process (clock ticks of 1/100 s).
function cpuSeconds(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100;
}

function loadAvg() { return round(os.loadavg()[0], 2); }

// The resident size once it stopped falling: a sweep of many records and the
// release of their memory take a moment after the sweep timer fires, and an
// allocator may give pages back only after a decay time (jemalloc's is 10 s),
// so it is watched for at least minMs.
async function settledMemory(read, { minMs = 20_000, maxMs = 60_000, intervalMs = 2000 } = {}) {
  const start = Date.now();
  let last = read();
  for (;;) {
    await sleep(intervalMs);
    const now = read();
    const elapsed = Date.now() - start;
    if ((elapsed >= minMs && now.rssKB >= last.rssKB * 0.99) || elapsed > maxMs) return now;
    last = now;
  }
}

// ------------------------------------------------------------------ HTTP

const agent = new http.Agent({ keepAlive: true, maxSockets: 64 });

function request(url, { method = 'GET', headers = {}, body } = {}) {
  const u = new URL(url);
  return new Promise((resolve, reject) => {
    const req = http.request({ hostname: u.hostname, port: u.port, path: u.pathname + u.search, method, headers, agent, timeout: 30_000 },
      (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString('utf8') }));
        res.on('error', reject);
      });
    req.on('timeout', () => req.destroy(new Error(`timeout: ${method} ${url}`)));
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

async function waitUntil(fn, { timeoutMs, what, intervalMs = 100 }) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn().catch(() => false);
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(intervalMs);
  }
}

// Runs count calls of fn(i) with at most `concurrency` in flight.
async function drive(count, concurrency, fn) {
  let next = 0;
  const worker = async () => {
    while (next < count) await fn(next++);
  };
  await Promise.all(Array.from({ length: Math.min(concurrency, count) }, worker));
}

// ------------------------------------------------------------------ settings

function readDefaults(dataDir) {
  const out = {};
  for (const line of fs.readFileSync(path.join(dataDir, 'defaults.env'), 'utf8').split('\n')) {
    const m = line.match(/^([A-Z_]+)="(.*)"$/);
    if (m) out[m[1]] = m[2];
  }
  return out;
}
const SECRET = process.env.CLIENT_SECRET ?? readDefaults(VARIANTS.at(-1).data).CLIENT_SECRET;
const BASIC = Buffer.from(`${CLIENT_ID}:${SECRET}`).toString('base64');

// ------------------------------------------------------------------ tools

// wrk (one thread) on the client CPU under bash, whose `times` reports the
// CPU time wrk used; returns the figures of report.lua plus rps and wrk_cores
// (wrk's CPU seconds per second of the run).
async function wrk({ url, script, connections, seconds = S.seconds, env: extra = {} }) {
  const wrkArgs = ['-t1', `-c${connections}`, `-d${seconds}s`, '--timeout', '10s', '--latency', '-s', path.join(BENCH_DIR, 'lua', script), url];
  const shell = 'taskset -c "$0" wrk "$@"; rc=$?; echo BENCH_TIMES; times; exit $rc';
  const r = await run('bash', ['-c', shell, String(S.clientCPU), ...wrkArgs], {
    env: { BENCH_LUA_DIR: path.join(BENCH_DIR, 'lua'), ...extra }, timeoutMs: (seconds + 60) * 1000,
  });
  const line = r.stdout.split('\n').find((l) => l.startsWith('BENCH_JSON '));
  if (r.code !== 0 || !line) throw new Error(`wrk ${url} failed (exit ${r.code}): ${r.stderr || r.stdout}`);
  const out = JSON.parse(line.slice('BENCH_JSON '.length));
  out.rps = out.requests / (out.duration_us / 1e6);
  out.errors = out.errors_connect + out.errors_read + out.errors_write + out.errors_status + out.errors_timeout;
  // `times` prints the shell's own user and system time, then its children's.
  const times = r.stdout.match(/BENCH_TIMES\n.*\n(\d+)m([\d.]+)s (\d+)m([\d.]+)s/);
  if (times) out.wrk_cores = (60 * times[1] + Number(times[2]) + 60 * times[3] + Number(times[4])) / (out.duration_us / 1e6);
  if (out.requests === 0) throw new Error(`wrk ${url}: no request completed`);
  if (out.errors > out.requests * 0.01) {
    throw new Error(`wrk ${url}: ${out.errors} errors in ${out.requests} requests ${JSON.stringify(out)}`);
  }
  if ((out.bad ?? 0) > out.requests * 0.01) throw new Error(`wrk ${url}: ${out.bad} bad replies in ${out.requests}`);
  return out;
}

function latencyFigures(w) {
  return {
    rps: round(w.rps, 1), p50_ms: round(w.p50_us / 1000, 3), p99_ms: round(w.p99_us / 1000, 3),
    requests: w.requests, errors: w.errors, wrk_cores: round(w.wrk_cores, 3),
  };
}

// The most (wrk as fast as it goes), then p99 paced at half that rate.
async function maxAndHalf(url, connections) {
  const max = await wrk({ url, script: 'get.lua', connections });
  return { ...latencyFigures(max), half: await halfRate(url, connections, max.rps) };
}

async function halfRate(url, connections, maxRps) {
  const rate = Math.max(1, Math.round(maxRps / 2));
  const half = await wrk({ url, script: 'paced.lua', connections, env: { BENCH_RATE: String(rate) } });
  return { target_rps: rate, rps: round(half.rps, 1), p50_ms: round(half.p50_us / 1000, 3), p99_ms: round(half.p99_us / 1000, 3) };
}

// The most of two services in one figure of a paired run: one-second wrk runs,
// as many per side as the usual length has seconds (at least two), in the
// Thue-Morse order (first, second, second, first, second, first, first,
// second, ...), so that a drift of the machine over the measurement, and a
// burst of another tenant's work, weigh on both alike. Each side's rate is its requests over its time;
// its latencies are the means of its runs.
async function pairedMax(urls, connections) {
  const slices = 2 * Math.max(2, Math.round(S.seconds));
  const runs = [[], []];
  for (let k = 0; k < slices; ++k) {
    let parity = 0;
    for (let n = k; n > 0; n >>= 1) parity ^= n & 1;
    runs[parity].push(await wrk({ url: urls[parity], script: 'get.lua', connections, seconds: 1 }));
  }
  return runs.map((rs) => {
    const sum = (k) => rs.reduce((a, w) => a + w[k], 0);
    const mean = (k) => sum(k) / rs.length;
    return {
      requests: sum('requests'), duration_us: sum('duration_us'), rps: sum('requests') / (sum('duration_us') / 1e6),
      errors: sum('errors'), p50_us: mean('p50_us'), p99_us: mean('p99_us'), wrk_cores: mean('wrk_cores'),
    };
  });
}

async function opensslSpeed(multi, algorithm = 'rsa2048') {
  // -elapsed: rates per second of wall-clock time, as wrk counts them (by
  // default the one-process run divides by CPU time, which a busy machine inflates).
  const args = ['speed', '-elapsed', '-seconds', String(S.opensslSeconds)];
  if (multi) args.push('-multi', String(CPU_COUNT));
  args.push(algorithm);
  const [cmd, cmdArgs] = pinned(multi ? null : S.serviceCPU, 'openssl', args);
  const r = await run(cmd, cmdArgs, { timeoutMs: (4 * S.opensslSeconds + 60) * 1000 });
  const pattern = algorithm === 'ecdsap256'
    ? /256 bits ecdsa \(nistp256\)\s+\S+\s+\S+\s+([\d.]+)\s+([\d.]+)/
    : /rsa\s+2048 bits\s+\S+\s+\S+\s+([\d.]+)\s+([\d.]+)/;
  const m = r.stdout.match(pattern);
  if (r.code !== 0 || !m) throw new Error(`openssl speed failed (exit ${r.code}): ${r.stderr}`);
  return { sign_per_s: round(Number(m[1]), 1), verify_per_s: round(Number(m[2]), 1) };
}

// nginx with one worker pinned like the service, its own files in a temp dir.
async function startNginx(tmp) {
  const dir = fs.mkdtempSync(path.join(tmp, 'nginx-'));
  const port = await freePort();
  const body = '{"status":"OK","description":"OK","time":"2006-01-02T15:04:05.999999999Z"}\\n';
  fs.writeFileSync(path.join(dir, 'nginx.conf'), nginxConf({
    dir, port, body, contentType: 'application/json; charset=utf-8', processLine: 'worker_processes 1;', workerConnections: 4096,
  }));
  const [cmd, args] = pinned(S.serviceCPU, 'nginx', ['-p', dir, '-e', `${dir}/error.log`, '-c', `${dir}/nginx.conf`]);
  const p = spawn(cmd, args, { stdio: ['ignore', 'ignore', 'pipe'] });
  children.add(p);
  let stderr = '';
  p.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((r) => p.on('close', (code) => { children.delete(p); r(code); }));
  const url = `http://127.0.0.1:${port}/health`;
  try {
    await waitUntil(async () => (await request(url)).status === 200, { timeoutMs: 10_000, what: `nginx (${stderr})` });
  } catch (e) {
    p.kill('SIGKILL');
    throw e;
  }
  return { url, stop: async () => { p.kill('SIGQUIT'); await Promise.race([exited, sleep(10_000)]); p.kill('SIGKILL'); } };
}

// A node process that prints one JSON line when ready; stop() ends it.
async function startNodeHelper(cpu, script, extraEnv = {}) {
  const [cmd, args] = pinned(cpu, process.execPath, [script]);
  const p = spawn(cmd, args, { stdio: ['pipe', 'pipe', 'pipe'], env: { ...process.env, ...extraEnv } });
  children.add(p);
  let stderr = '';
  p.stderr.on('data', (d) => { stderr += d; });
  p.on('close', () => children.delete(p));
  const first = await new Promise((resolve, reject) => {
    const rl = readline.createInterface({ input: p.stdout });
    rl.once('line', resolve);
    p.once('close', () => reject(new Error(`${path.basename(script)} ended before it was ready: ${stderr}`)));
  });
  const info = JSON.parse(first);
  info.stop = () => { p.kill('SIGTERM'); };
  return info;
}

async function startPeers() {
  const peers = await startNodeHelper(S.clientCPU, path.join(BENCH_DIR, 'peers.mjs'));
  peers.stats = async () => JSON.parse((await request(peers.statsURL)).body);
  peers.reset = async () => request(peers.statsURL, { method: 'POST' });
  return peers;
}

// oidc-provider on the service CPU; checks once that a token is an RS256 JWT.
async function startProvider() {
  const script = path.join(BENCH_DIR, 'peer', 'provider.mjs');
  if (!fs.existsSync(path.join(BENCH_DIR, 'peer', 'node_modules', 'oidc-provider'))) {
    throw new Error('oidc-provider is not installed (bench/run.sh runs npm ci in bench/peer)');
  }
  const peer = await startNodeHelper(S.serviceCPU, script, { NODE_ENV: 'production' });
  peer.basic = Buffer.from(`${peer.clientId}:${peer.clientSecret}`).toString('base64');
  peer.tokenBody = `grant_type=client_credentials&scope=${peer.scope}`;
  const r = await request(peer.tokenURL, {
    method: 'POST', body: peer.tokenBody,
    headers: { 'Content-Type': 'application/x-www-form-urlencoded', Authorization: `Basic ${peer.basic}` },
  });
  const token = r.status === 200 ? JSON.parse(r.body).access_token : '';
  const header = token.split('.').length === 3 ? JSON.parse(Buffer.from(token.split('.')[0], 'base64url')) : {};
  if (header.alg !== 'RS256') throw new Error(`peer token is not an RS256 JWT: ${r.status} ${r.body}`);
  peer.version = JSON.parse(fs.readFileSync(path.join(BENCH_DIR, 'peer', 'node_modules', 'oidc-provider', 'package.json'), 'utf8')).version;
  return peer;
}

// Library file of an allocator for LD_PRELOAD, from the dynamic linker's cache.
async function allocatorLibrary(name) {
  if (name === 'glibc') return null;
  const soname = { mimalloc: 'libmimalloc.so.2', jemalloc: 'libjemalloc.so.2' }[name];
  if (!soname) throw new Error(`unknown allocator ${name} (glibc, mimalloc, jemalloc)`);
  const r = await run('/sbin/ldconfig', ['-p']);
  const m = r.stdout.split('\n').find((l) => l.trim().startsWith(`${soname} `) && l.includes('x86-64'))
    ?? r.stdout.split('\n').find((l) => l.trim().startsWith(`${soname} `));
  if (!m) throw new Error(`${soname} not found (bench/run.sh installs it)`);
  // The real file: /proc/PID/maps names it so, without the symlinks.
  return fs.realpathSync(m.split('=>')[1].trim());
}

// The service in a working directory of its own; cpu null leaves it on every
// core. Its ports are free ports, the console's too unless the env set names it.
async function startService(tmp, variant, { cpu, env: extra = {}, name, preload = null, wait = true }) {
  const dir = fs.mkdtempSync(path.join(tmp, `service-${name}-`));
  fs.mkdirSync(path.join(dir, 'data'));
  fs.copyFileSync(path.join(variant.data, 'defaults.env'), path.join(dir, 'data/defaults.env'));
  fs.cpSync(path.join(variant.data, 'cert'), path.join(dir, 'data/cert'), { recursive: true });
  fs.cpSync(path.join(variant.data, 'premiuminfo'), path.join(dir, 'data/premiuminfo'), { recursive: true });
  const ports = { http: await freePort(), https: await freePort(), metrics: await freePort() };
  const fullEnv = {
    PATH: process.env.PATH, TZ: 'UTC', LOG_LEVEL: 'info',
    HTTP_INT_PORT: String(ports.http), HTTPS_INT_PORT: String(ports.https), PROMETHEUS_INT_PORT: String(ports.metrics),
    CONSOLE_INT_PORT: String(await freePort()),
    ...extra, ...variant.env,
  };
  if (preload) fullEnv.LD_PRELOAD = preload;
  const log = fs.openSync(path.join(dir, 'service.log'), 'w');
  const [cmd, args] = pinned(cpu, variant.binary, []);
  const t0 = performance.now();
  const p = spawn(cmd, args, { cwd: dir, env: fullEnv, stdio: ['ignore', log, log] });
  fs.closeSync(log);
  children.add(p);
  let exitCode = null;
  const exited = new Promise((r) => p.on('close', (code, signal) => { children.delete(p); exitCode = code ?? signal; r(exitCode); }));
  const base = `http://127.0.0.1:${ports.http}`;
  const svc = {
    base, pid: p.pid, dir, ports, t0, startedAt: Date.now(),
    memory: () => procStatus(p.pid),
    cpu: () => cpuSeconds(p.pid),
    exited: () => exitCode !== null,
    kill: () => p.kill('SIGKILL'),
    stop: async () => {
      p.kill('SIGTERM');
      const code = await Promise.race([exited, sleep(60_000).then(() => 'timeout')]);
      if (code !== 0) {
        p.kill('SIGKILL');
        throw new Error(`service ${name} stopped with ${code} (log: ${dir}/service.log)`);
      }
    },
  };
  if (!wait) return svc;
  await waitUntil(async () => {
    if (exitCode !== null) throw new Error('exited');
    return (await request(`${base}/health`)).status === 200;
  }, { timeoutMs: 15_000, what: `service ${name} start (log: ${dir}/service.log)` }).catch((e) => {
    p.kill('SIGKILL');
    throw new Error(`${e.message}; exit ${exitCode}; log ${dir}/service.log`);
  });
  if (preload && !fs.readFileSync(`/proc/${p.pid}/maps`, 'utf8').includes(preload)) {
    p.kill('SIGKILL');
    throw new Error(`${preload} is not mapped into the service`);
  }
  return svc;
}

// ------------------------------------------------------------- flow helpers

function authorizeURL(base, scope = 'openid mc_kyc_plain', clientID = CLIENT_ID) {
  const q = new URLSearchParams({
    acr_values: '2', client_id: clientID, login_hint: MSISDN_HINT, nonce: 'n-1', redirect_uri: REDIRECT,
    response_type: 'code', scope, state: 'st-1',
  });
  return `${base}/oidc/authorize?${q}`;
}

async function codeWithCurl(base, clientID = CLIENT_ID) {
  const r = await run('curl', ['-s', '-o', '/dev/null', '-w', '%{http_code} %{redirect_url}', authorizeURL(base, undefined, clientID)]);
  const [status, location] = r.stdout.split(' ');
  const code = location ? new URL(location).searchParams.get('code') : null;
  if (r.code !== 0 || status !== '302' || !code) throw new Error(`authorize with curl failed: ${r.stdout} ${r.stderr}`);
  return code;
}

function tokenBody(code) {
  return new URLSearchParams({ grant_type: 'authorization_code', code, redirect_uri: REDIRECT }).toString();
}

async function redeem(base, code) {
  return request(`${base}/oidc/token`, {
    method: 'POST', body: tokenBody(code),
    headers: { 'Content-Type': 'application/x-www-form-urlencoded', Authorization: `Basic ${BASIC}` },
  });
}

const b64url = (v) => Buffer.from(typeof v === 'string' ? v : JSON.stringify(v)).toString('base64url');

// Form bodies of SI authorization requests with HS256 request objects.
function siBodies(origin, notificationURL, count) {
  const out = [];
  for (let i = 0; i < count; i++) {
    const claims = {
      iss: CLIENT_ID, aud: origin, client_id: CLIENT_ID, response_type: 'mc_si_async_code', scope: 'openid mc_kyc_plain',
      version: 'mc_si_r2_v1.0', nonce: `nonce-${i}`, acr_values: '2', notification_uri: notificationURL,
      client_notification_token: `notif-token-${i}`, login_hint: MSISDN_HINT, correlation_id: `corr-${i}`,
    };
    const input = `${b64url({ alg: 'HS256', typ: 'JWT' })}.${b64url(claims)}`;
    const sig = crypto.createHmac('sha256', SECRET).update(input).digest('base64url');
    out.push(new URLSearchParams({
      client_id: CLIENT_ID, scope: 'openid mc_kyc_plain', response_type: 'mc_si_async_code', request: `${input}.${sig}`,
    }).toString());
  }
  return out;
}

// ------------------------------------------------------------------ phases

const results = {
  started: new Date().toISOString(),
  machine: { cpus: CPU_COUNT, online: ONLINE_CPUS, model: os.cpus()[0]?.model, kernel: os.release() },
  settings: { ...S },
  variants: VARIANTS.map(({ key, label, binary, env: e }) => ({ key, label, binary, env: e })),
  allocators: ALLOCATORS,
  load: {},
  peer: null,
  rounds: [],
  startup: {},
  memory: {},
  failures: [],
};

async function phase(name, fn) {
  const load = loadAvg();
  results.load[name] = load;
  const started = Date.now();
  process.stderr.write(`bench: ${name} (load ${load}) ... `);
  try {
    await fn();
    process.stderr.write(`${((Date.now() - started) / 1000).toFixed(0)} s\n`);
  } catch (e) {
    process.stderr.write(`FAILED\n  ${e.stack ?? e}\n`);
    results.failures.push({ phase: name, error: String(e.message ?? e) });
  }
}

// Waits, at most BENCH_LOAD_WAIT_SECONDS, for the 1-minute load average to
// fall below BENCH_MAX_LOAD, then goes on whatever it is and records it.
async function waitForQuietMachine() {
  const deadline = Date.now() + S.loadWaitSeconds * 1000;
  results.load.before_wait = loadAvg();
  while (loadAvg() >= S.maxLoad && Date.now() < deadline) {
    process.stderr.write(`bench: load ${loadAvg()} >= ${S.maxLoad}, waiting (at most ${Math.round((deadline - Date.now()) / 1000)} s more)\n`);
    await sleep(Math.min(15_000, Math.max(0, deadline - Date.now())));
  }
  results.load.start = loadAvg();
  results.load.quiet = results.load.start < S.maxLoad;
  results.load.waited_s = round((S.loadWaitSeconds * 1000 - Math.max(0, deadline - Date.now())) / 1000);
}

// The service's settings for the round figures: codes that never expire (the
// token step redeems one code again and again), premium info as JWE to the
// client peers' key, notifications at once.
function roundEnv(peers) {
  return {
    DI_AUTH_TTL_SECONDS: '0', CLIENT_REDIRECT_URL: REDIRECT, USERINFO_DATA_FORMAT: 'jwe',
    CLIENT_JWKS_URL_USERINFO: peers.keysetURL, CLIENT_NOTIFICATION_URL: peers.notificationURL, SI_NOTIFY_DELAY_SECONDS: '0',
  };
}

const FIXED = [['health', '/health'], ['discovery', '/.well-known/openid-configuration'], ['jwks', '/oidc/jwks']];

// One round. Groups of figures share an anchor; within a group the anchor
// comes first in odd rounds and last in even ones, and A and B swap places
// from round to round, so that no figure sits closer to its anchor on average.
async function runRound(r, ctx) {
  const { tmp, peers, provider, nginx } = ctx;
  const rr = { round: r + 1, load_start: loadAvg(), anchors: {}, figs: {}, peer: {}, idle: {} };
  results.rounds.push(rr);
  const variants = r % 2 === 0 ? VARIANTS : [...VARIANTS].reverse();
  const put = (key, v, value) => { (rr.figs[key] ??= {})[v.key] = value; };
  const env = roundEnv(peers);
  const label = (what) => `round ${r + 1}/${S.rounds}: ${what}`;

  const svcs = {};
  const wantsPinned = ['get', 'token', 'flow', 'si'].some(on);
  if (wantsPinned) {
    for (const v of variants) {
      await phase(label(`start service ${v.key} pinned`), async () => {
        const svc = await startService(tmp, v, { cpu: S.serviceCPU, env, name: `r${r + 1}-${v.key}` });
        await sleep(500);
        rr.idle[v.key] = svc.memory();
        svc.code = await codeWithCurl(svc.base);
        svcs[v.key] = svc;
      });
    }
  }
  const each = async (what, fn) => {
    for (const v of variants) {
      if (!svcs[v.key] && !fn.own) continue;
      await phase(label(`${what}${PAIRED ? ` [${v.key}]` : ''}`), () => fn(v, svcs[v.key]));
    }
  };
  const own = (fn) => Object.assign(fn, { own: true });

  const tokenEnv = (base, code) => ({
    BENCH_PATH: '/oidc/token', BENCH_BODY: tokenBody(code), BENCH_AUTH: `Basic ${BASIC}`, BENCH_EXPECT: '"access_token"',
  });

  const groups = [];
  for (const c of S.connections) {
    const items = [];
    if (on('get') || on('peer') || on('threads')) {
      items.push({ anchor: true, run: () => phase(label(`nginx, ${c} conn`), async () => { rr.anchors[`nginx_c${c}`] = await maxAndHalf(nginx.url, c); }) });
    }
    if (on('get')) {
      for (const [key, p] of FIXED) {
        if (PAIRED) {
          items.push({
            run: () => phase(label(`GET ${p}, ${c} conn [${variants.map((v) => v.key).join('/')} interleaved]`), async () => {
              const maxes = await pairedMax(variants.map((v) => svcs[v.key].base + p), c);
              for (const [i, v] of variants.entries()) {
                put(`${key}_c${c}`, v, { ...latencyFigures(maxes[i]), half: await halfRate(svcs[v.key].base + p, c, maxes[i].rps) });
              }
            }),
          });
        } else {
          items.push({ run: () => each(`GET ${p}, ${c} conn`, async (v, svc) => put(`${key}_c${c}`, v, await maxAndHalf(svc.base + p, c))) });
        }
      }
    }
    if (on('peer') && provider) {
      for (const [key, url] of [['discovery', provider.discoveryURL], ['jwks', provider.jwksURL]]) {
        items.push({
          run: () => phase(label(`oidc-provider GET ${new URL(url).pathname}, ${c} conn`), async () => {
            rr.peer[`${key}_c${c}`] = latencyFigures(await wrk({ url, script: 'get.lua', connections: c }));
          }),
        });
      }
    }
    if (on('threads') && c === Math.max(...S.connections)) {
      // IO_THREADS=2 on one core: the most threads, the fewest cores.
      items.push({
        run: () => each(`GET /health, IO_THREADS=2 on one core, ${c} conn`, own(async (v) => {
          const svc = await startService(tmp, v, { cpu: S.serviceCPU, env: { ...env, IO_THREADS: '2' }, name: `r${r + 1}-${v.key}-2t1c` });
          try {
            const threads = svc.memory().threads;
            const w = await wrk({ url: `${svc.base}/health`, script: 'get.lua', connections: c });
            put(`threads2_c${c}`, v, { ...latencyFigures(w), threads });
          } finally { await svc.stop(); }
        })),
      });
    }
    if (items.length > 0) groups.push(items);
  }

  const oneCore = [];
  if (on('token') || on('flow') || on('si') || on('ciba') || on('algs') || (on('peer') && provider)) {
    oneCore.push({ anchor: true, run: () => phase(label('openssl speed rsa2048, one core'), async () => { rr.anchors.sign1 = await opensslSpeed(false); }) });
  }
  if (on('token')) {
    oneCore.push({
      run: () => each('POST /oidc/token, pinned', async (v, svc) => {
        const w = await wrk({ url: `${svc.base}/oidc/token`, script: 'post.lua', connections: S.cryptoConnections, env: tokenEnv(svc.base, svc.code) });
        put('token', v, latencyFigures(w));
      }),
    });
  }
  if (on('peer') && provider) {
    oneCore.push({
      run: () => phase(label('oidc-provider POST /token (client credentials, RS256 JWT)'), async () => {
        const w = await wrk({
          url: provider.tokenURL, script: 'post.lua', connections: S.cryptoConnections,
          env: { BENCH_PATH: '/token', BENCH_BODY: provider.tokenBody, BENCH_AUTH: `Basic ${provider.basic}`, BENCH_EXPECT: '"access_token"' },
        });
        rr.peer.token = latencyFigures(w);
      }),
    });
  }
  if (on('flow')) {
    oneCore.push({
      run: () => each('redirect flow (authorize, token, premium info as JWE)', async (v, svc) => {
        const w = await wrk({
          url: svc.base, script: 'flow.lua', connections: S.cryptoConnections, seconds: Math.round(S.seconds * 1.5),
          env: { BENCH_BASIC: BASIC, BENCH_REDIRECT_ENC: encodeURIComponent(REDIRECT) },
        });
        if (w.flows === 0) throw new Error(`flow: ${w.bad} bad replies, no flow completed`);
        put('flow', v, {
          flows_per_s: round(w.flows / (w.duration_us / 1e6), 1), requests_per_s: round(w.rps), flows: w.flows, codes: w.codes,
          tokens: w.tokens, bad: w.bad, p50_ms: round(w.p50_us / 1000, 3), p99_ms: round(w.p99_us / 1000, 3), wrk_cores: round(w.wrk_cores, 3),
        });
      }),
    });
  }
  if (on('si')) {
    oneCore.push({
      run: () => each('POST /oidc/si-authorize (HS256) with notifications', async (v, svc) => {
        const file = path.join(svc.dir, 'si-bodies.txt');
        if (!fs.existsSync(file)) fs.writeFileSync(file, siBodies(svc.base, peers.notificationURL, 512).join('\n') + '\n');
        await peers.reset();
        const w = await wrk({ url: `${svc.base}/oidc/si-authorize`, script: 'si.lua', connections: S.cryptoConnections, env: { BENCH_SI_BODIES: file } });
        const atEnd = await peers.stats();
        const stats = await waitUntil(async () => {
          const s = await peers.stats();
          return s.count >= w.accepted && s;
        }, { timeoutMs: 120_000, what: `${w.accepted} notifications`, intervalMs: 250 }).catch(async (e) => {
          throw new Error(`${e.message}: got ${(await peers.stats()).count}`);
        });
        put('si', v, {
          replies_per_s: round(w.accepted / (w.duration_us / 1e6), 1), accepted: w.accepted, bad: w.bad,
          p50_ms: round(w.p50_us / 1000, 3), p99_ms: round(w.p99_us / 1000, 3),
          notifications: stats.count, notifications_bad: stats.bad, delivered_during_load: atEnd.count,
          notifications_per_s: round(stats.count / Math.max(0.001, (stats.last - stats.first) / 1000), 1),
        });
      }),
    });
  }
  if (on('algs')) {
    // PS256 and ES256 ID tokens beside RS256: clients of a table on a service of their own, each
    // against its own algorithm's one-core signature rate (the RS256 figure is the token step's).
    oneCore.push({ anchor: true, run: () => phase(label('openssl speed ecdsap256, one core'), async () => { rr.anchors.signEC1 = await opensslSpeed(false, 'ecdsap256'); }) });
    oneCore.push({
      run: () => each('POST /oidc/token, PS256 and ES256 clients, pinned', own(async (v) => {
        const svc = await startService(tmp, v, {
          cpu: S.serviceCPU, name: `r${r + 1}-${v.key}-algs`, env: { ...env, CLIENTS_FILE: path.join(REPO, 'bench/algs-clients.json') },
        });
        try {
          for (const alg of ['ps256', 'es256']) {
            const id = `bench-${alg}`;
            const code = await codeWithCurl(svc.base, id);
            const w = await wrk({
              url: `${svc.base}/oidc/token`, script: 'post.lua', connections: S.cryptoConnections,
              env: { BENCH_PATH: '/oidc/token', BENCH_BODY: tokenBody(code), BENCH_AUTH: `Basic ${Buffer.from(`${id}:${id}-secret`).toString('base64')}`, BENCH_EXPECT: '"access_token"' },
            });
            put(`token_${alg}`, v, latencyFigures(w));
          }
        } finally { await svc.stop(); }
      })),
    });
  }
  if (on('ciba')) {
    // A service of its own: the clients table (one poll client) adds members to discovery, which the
    // GET figures must not carry; the subscriber answers at once, so one poll redeems.
    oneCore.push({
      run: () => each('backchannel poll flow (request, poll with the tokens)', own(async (v) => {
        const svc = await startService(tmp, v, {
          cpu: S.serviceCPU, name: `r${r + 1}-${v.key}-ciba`,
          env: { ...env, CLIENTS_FILE: path.join(REPO, 'bench/ciba-clients.json'), SI_NOTIFY_DELAY_SECONDS: '0' },
        });
        try {
          const w = await wrk({
            url: svc.base, script: 'ciba.lua', connections: S.cryptoConnections,
            env: { BENCH_BASIC: Buffer.from('bench-poller:bench-poller-secret').toString('base64') },
          });
          if (w.flows === 0) throw new Error(`ciba: ${w.bad} bad replies, no flow completed`);
          put('ciba', v, {
            flows_per_s: round(w.flows / (w.duration_us / 1e6), 1), requests_per_s: round(w.rps), flows: w.flows,
            started: w.started, pending: w.pending, bad: w.bad, p50_ms: round(w.p50_us / 1000, 3), p99_ms: round(w.p99_us / 1000, 3),
          });
        } finally { await svc.stop(); }
      })),
    });
  }
  if (oneCore.length > 1) groups.push(oneCore);

  if (on('unpinned')) {
    groups.push([
      { anchor: true, run: () => phase(label(`openssl speed rsa2048, -multi ${CPU_COUNT}`), async () => { rr.anchors.signAll = await opensslSpeed(true); }) },
      {
        run: () => each('POST /oidc/token, unpinned', own(async (v) => {
          const svc = await startService(tmp, v, { cpu: null, env, name: `r${r + 1}-${v.key}-unpinned` });
          try {
            const code = await codeWithCurl(svc.base);
            const cpu0 = svc.cpu();
            const t0 = performance.now();
            const w = await wrk({ url: `${svc.base}/oidc/token`, script: 'post.lua', connections: S.cryptoConnections, env: tokenEnv(svc.base, code) });
            const serviceCores = (svc.cpu() - cpu0) / ((performance.now() - t0) / 1000);
            put('token_unpinned', v, { ...latencyFigures(w), service_cores: round(serviceCores, 3), threads: svc.memory().threads });
          } finally { await svc.stop(); }
        })),
      },
    ]);
  }

  for (const items of groups) {
    for (const item of r % 2 === 0 ? items : [...items].reverse()) await item.run();
  }
  for (const v of variants) {
    if (svcs[v.key]) await phase(label(`stop service ${v.key}`), () => svcs[v.key].stop());
  }
  rr.load_end = loadAvg();
}

// Start-up: from the spawn of the service (taskset exec included) until each
// of the three listeners (HTTP, HTTPS, metrics) has accepted a connection.
async function startupTimes(tmp) {
  const accepted = (port) => new Promise((resolve) => {
    const s = net.connect({ port, host: '127.0.0.1' });
    s.once('connect', () => { s.destroy(); resolve(true); });
    s.once('error', () => { s.destroy(); resolve(false); });
  });
  const firstAccept = async (port, deadline) => {
    while (!(await accepted(port))) {
      if (performance.now() > deadline) throw new Error(`port ${port} accepted nothing within 10 s`);
      await new Promise((r) => setImmediate(r));
    }
    return performance.now();
  };
  for (const v of VARIANTS) results.startup[v.key] = { ms: [] };
  for (let i = 0; i < S.startups; i++) {
    for (const v of i % 2 === 0 ? VARIANTS : [...VARIANTS].reverse()) {
      const svc = await startService(tmp, v, { cpu: S.serviceCPU, name: `start-${i}-${v.key}`, wait: false });
      try {
        const deadline = svc.t0 + 10_000;
        const at = await Promise.all(Object.values(svc.ports).map((port) => firstAccept(port, deadline)));
        results.startup[v.key].ms.push(round(Math.max(...at) - svc.t0, 2));
      } finally { await svc.stop(); }
    }
  }
}

// Memory of one build or env set with one allocator: outstanding codes in one
// instance and pending SI notifications in another, each measured idle,
// loaded, and after its entries expired and were swept. The codes are made
// first, alone; the SI requests are made while the codes wait for their
// sweep, and the codes are measured swept before the notifications go out,
// so that no fill competes with the signing of the deliveries.
async function memoryPhases(tmp, peers, v, allocator) {
  const n = S.memoryCount;
  const tag = `${PAIRED ? `${v.key}, ` : ''}${allocator}`;
  const preload = await allocatorLibrary(allocator);
  // The SI requests must all be made within the notification delay, so that
  // all of them are pending at once; the delay follows the measured SI rate,
  // with room for the driver's own client, which is slower than wrk.
  const rate = median(results.rounds.map((r) => r.figs.si?.[v.key]?.replies_per_s))
    ?? median(results.rounds.map((r) => r.figs.token?.[v.key]?.rps)) ?? 500;
  const delay = S.siDelay || Math.max(60, Math.ceil((2.5 * n) / rate + 10));
  const si = { delay_s: delay, count: n };
  const di = { ttl_s: S.diTTL, count: n };
  const m = ((results.memory[v.key] ??= {})[allocator] = { library: preload, si, di });

  let diSvc;
  let diLastMade;
  await phase(`memory [${tag}]: ${n} outstanding codes (TTL ${di.ttl_s} s)`, async () => {
    diSvc = await startService(tmp, v, {
      cpu: null, name: `memory-di-${v.key}-${allocator}`, preload, env: { CLIENT_REDIRECT_URL: REDIRECT, DI_AUTH_TTL_SECONDS: String(di.ttl_s) },
    });
    await sleep(1000);
    di.idle = diSvc.memory();
    let first = null;
    const t0 = Date.now();
    const url = authorizeURL(diSvc.base);
    await drive(n, 32, async () => {
      const r = await request(url);
      if (r.status !== 302) throw new Error(`authorize answered ${r.status}: ${r.body}`);
      first ??= new URL(r.headers.location).searchParams.get('code');
    });
    diLastMade = Date.now();
    di.make_s = round((diLastMade - t0) / 1000, 1);
    await sleep(1000);
    di.loaded = diSvc.memory();
    // The oldest code still redeems: every code made is outstanding.
    di.first_code_live = (await redeem(diSvc.base, first)).status === 200;
    if (!di.first_code_live) throw new Error(`the first code expired before the measurement (${di.make_s} s to make them); raise BENCH_DI_TTL_SECONDS`);
    di.bytes_per_code = round(((di.loaded.rssKB - di.idle.rssKB) * 1024) / n);
  });
  if (!di.loaded) diSvc?.kill();

  let siSvc;
  await phase(`memory [${tag}]: ${n} pending notifications (delay ${delay} s)`, async () => {
    siSvc = await startService(tmp, v, {
      cpu: null, name: `memory-si-${v.key}-${allocator}`, preload,
      env: {
        CLIENT_REDIRECT_URL: REDIRECT, CLIENT_NOTIFICATION_URL: peers.notificationURL,
        SI_NOTIFY_DELAY_SECONDS: String(delay), SI_AUTH_TTL_SECONDS: String(delay), TOKEN_TTL_SECONDS: String(delay),
      },
    });
    await sleep(1000);
    si.idle = m.idle = siSvc.memory();
    const bodies = siBodies(siSvc.base, peers.notificationURL, 512);
    await peers.reset();
    let accepted = 0;
    const t0 = Date.now();
    si.firstMadeAt = t0;
    await drive(n, 32, async (i) => {
      const r = await request(`${siSvc.base}/oidc/si-authorize`, {
        method: 'POST', headers: { 'Content-Type': 'application/x-www-form-urlencoded' }, body: bodies[i % bodies.length],
      });
      if (r.status !== 200) throw new Error(`si-authorize answered ${r.status}: ${r.body}`);
      accepted++;
    });
    si.lastMadeAt = Date.now();
    si.make_s = round((si.lastMadeAt - t0) / 1000, 1);
    await sleep(1000);
    si.delivered_before_measure = (await peers.stats()).count;
    si.pending = accepted - si.delivered_before_measure;
    si.loaded = siSvc.memory();
    si.bytes_per_pending = round(((si.loaded.rssKB - si.idle.rssKB) * 1024) / si.pending);
  });

  if (di.loaded) {
    await phase(`memory [${tag}]: codes expired and swept`, async () => {
      // The sweep runs every TTL from the start; wait for the first one after the last code expired.
      const ttl = di.ttl_s * 1000;
      const sweptAt = diSvc.startedAt + Math.ceil((diLastMade + ttl - diSvc.startedAt) / ttl) * ttl + 3000;
      await sleep(Math.max(0, sweptAt - Date.now()));
      di.swept = await settledMemory(diSvc.memory);
      di.swept_vs_idle = round(di.swept.rssKB / di.idle.rssKB, 3);
      await diSvc.stop();
    });
  }

  if (siSvc && si.loaded) {
    await phase(`memory [${tag}]: notifications delivered, SI entries swept`, async () => {
      const target = si.pending + si.delivered_before_measure;
      await waitUntil(async () => (await peers.stats()).count >= target,
        { timeoutMs: (2 * delay + 120) * 1000, what: `${target} notifications`, intervalMs: 1000 });
      si.delivered_s = round(((await peers.stats()).last - si.lastMadeAt) / 1000, 1);
      const ttl = delay * 1000;
      // The records of the last request expire a delay after it; the next
      // sweep after that removes them.
      const sweptAt = siSvc.startedAt + Math.ceil((si.lastMadeAt + ttl - siSvc.startedAt) / ttl) * ttl + 3000;
      await sleep(Math.max(0, sweptAt - Date.now()));
      si.swept = await settledMemory(siSvc.memory);
      si.swept_vs_idle = round(si.swept.rssKB / si.idle.rssKB, 3);
      await siSvc.stop();
    });
  } else siSvc?.kill();
}

async function main() {
  for (const v of VARIANTS) if (!fs.existsSync(v.binary)) throw new Error(`no service binary at ${v.binary}`);
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'mno-bench-'));
  const ctx = { tmp };
  let failed = false;
  try {
    await waitForQuietMachine();
    ctx.peers = await startPeers();
    if (['get', 'peer', 'threads'].some(on)) ctx.nginx = await startNginx(tmp);
    if (on('peer')) {
      await phase('start oidc-provider (pinned)', async () => {
        ctx.provider = await startProvider();
        results.peer = { version: ctx.provider.version, issuer: ctx.provider.issuer };
      });
    }
    const roundSteps = ['get', 'peer', 'token', 'algs', 'unpinned', 'flow', 'si', 'ciba', 'threads'];
    if (roundSteps.some(on)) for (let r = 0; r < S.rounds; r++) await runRound(r, ctx);
    if (on('startup')) await phase(`start-up, ${S.startups} starts each`, () => startupTimes(tmp));
    if (on('memory')) {
      for (const v of VARIANTS) for (const a of ALLOCATORS) await memoryPhases(tmp, ctx.peers, v, a);
    }
  } catch (e) {
    process.stderr.write(`bench: ${e.stack ?? e}\n`);
    results.failures.push({ phase: 'setup', error: String(e.message ?? e) });
  } finally {
    ctx.peers?.stop();
    ctx.provider?.stop();
    await ctx.nginx?.stop();
    for (const c of children) c.kill('SIGKILL');
    agent.destroy();
    results.load.end = loadAvg();
    results.finished = new Date().toISOString();
    failed = results.failures.length > 0;
    if (!failed && !process.env.BENCH_KEEP) fs.rmSync(tmp, { recursive: true, force: true });
    else process.stderr.write(`bench: working files kept in ${tmp}\n`);
  }
  report();
  return failed ? 1 : 0;
}

// ------------------------------------------------------------------ report

// A figure of the table: how to read it from a round for one variant, what it
// is set against (an anchor of the same round, or nothing), and its target.
//   value(rr, k)   the figure in round rr for variant k
//   anchor(rr, k)  what the per-round ratio divides by (null: no ratio)
//   peer(rr)       the peer's figure, for the "x peer" column
//   better         'higher' or 'lower', for the A/B verdict (rates only are judged)
//   min / max      the target on the ratio (min) or on the value (max)
function figureRows() {
  const fig = (key, field) => (rr, k) => rr.figs[key]?.[k]?.[field];
  const sub = (key, f) => (rr, k) => f(rr.figs[key]?.[k]);
  const rows = [];
  for (const c of S.connections) {
    const nginx = (rr) => rr.anchors[`nginx_c${c}`]?.rps;
    for (const [key, p] of FIXED) {
      const k = `${key}_c${c}`;
      rows.push({
        what: `GET ${p}, ${c} conn`, unit: 'req/s', value: fig(k, 'rps'), anchor: nginx, anchorName: `nginx ${c} conn`,
        peer: key === 'health' ? null : (rr) => rr.peer[k]?.rps, min: 0.8, better: 'higher',
      });
      rows.push({ what: '  p99 at half that rate', unit: 'ms', value: sub(k, (f) => f?.half?.p99_ms), max: 1, better: 'lower' });
    }
    const t = `threads2_c${c}`;
    if (results.rounds.some((rr) => rr.figs[t])) {
      rows.push({ what: `GET /health, IO_THREADS=2 on one core, ${c} conn`, unit: 'req/s', value: fig(t, 'rps'), anchor: nginx, anchorName: `nginx ${c} conn`, better: 'higher' });
      rows.push({ what: '  p99 at that rate', unit: 'ms', value: fig(t, 'p99_ms'), better: 'lower' });
      rows.push({ what: '  threads of the process', unit: '', value: fig(t, 'threads') });
    }
  }
  const sign1 = (rr) => rr.anchors.sign1?.sign_per_s;
  const peerToken = (rr) => rr.peer.token?.rps;
  rows.push({ what: 'POST /oidc/token, pinned', unit: 'req/s', value: fig('token', 'rps'), anchor: sign1, anchorName: 'sign, 1 core', peer: peerToken, min: 0.9, better: 'higher' });
  rows.push({ what: '  p99', unit: 'ms', value: fig('token', 'p99_ms'), better: 'lower' });
  // Reported beside RS256, not gated: PS256 against the RSA rate (the same key size), ES256 against ECDSA P-256's.
  rows.push({ what: 'POST /oidc/token, PS256 client', unit: 'req/s', value: fig('token_ps256', 'rps'), anchor: sign1, anchorName: 'RSA sign, 1 core', better: 'higher' });
  rows.push({ what: 'POST /oidc/token, ES256 client', unit: 'req/s', value: fig('token_es256', 'rps'), anchor: (rr) => rr.anchors.signEC1?.sign_per_s, anchorName: 'ECDSA P-256 sign, 1 core', better: 'higher' });
  // Unpinned: the service may use every core but the share that wrk (on the
  // client CPU) takes, so the all-core signature rate is scaled to the cores left.
  const left = (rr, k) => {
    const all = rr.anchors.signAll?.sign_per_s;
    const u = rr.figs.token_unpinned?.[k]?.wrk_cores;
    return isNum(all) && isNum(u) ? all * (CPU_COUNT - u) / CPU_COUNT : null;
  };
  rows.push({
    what: 'POST /oidc/token, unpinned', unit: 'req/s', value: fig('token_unpinned', 'rps'), anchor: left,
    anchorName: `sign -multi ${CPU_COUNT} x (${CPU_COUNT} - wrk cores)/${CPU_COUNT}`, min: 0.85, better: 'higher',
  });
  rows.push({ what: '  wrk CPU (cores used)', unit: 'cores', value: fig('token_unpinned', 'wrk_cores') });
  rows.push({ what: '  service CPU (cores used)', unit: 'cores', value: fig('token_unpinned', 'service_cores') });
  rows.push({ what: '  p99', unit: 'ms', value: fig('token_unpinned', 'p99_ms'), better: 'lower' });
  rows.push({ what: 'redirect flow, premium info as JWE', unit: 'flows/s', value: fig('flow', 'flows_per_s'), anchor: sign1, anchorName: 'sign, 1 core', peer: peerToken, min: 0.85, better: 'higher' });
  rows.push({ what: 'backchannel poll flow (request, poll)', unit: 'flows/s', value: fig('ciba', 'flows_per_s'), anchor: sign1, anchorName: 'sign, 1 core', min: 0.85, better: 'higher' });
  rows.push({ what: 'POST /oidc/si-authorize (HS256), replies', unit: 'req/s', value: fig('si', 'replies_per_s'), anchor: sign1, anchorName: 'sign, 1 core', peer: peerToken, min: 0.85, better: 'higher' });
  rows.push({ what: '  notifications delivered', unit: '/s', value: fig('si', 'notifications_per_s'), anchor: sign1, anchorName: 'sign, 1 core', peer: peerToken, min: 0.85, better: 'higher' });
  rows.push({ what: 'RSS idle, pinned instance', unit: 'MB', value: (rr, k) => (isNum(rr.idle[k]?.rssKB) ? rr.idle[k].rssKB / 1024 : null), max: 20, better: 'lower' });
  return rows;
}

function anchorRows() {
  const rows = [];
  for (const c of S.connections) {
    rows.push({ what: `nginx fixed JSON, 1 worker, ${c} conn`, unit: 'req/s', value: (rr) => rr.anchors[`nginx_c${c}`]?.rps });
    rows.push({ what: '  p99 at half that rate', unit: 'ms', value: (rr) => rr.anchors[`nginx_c${c}`]?.half?.p99_ms });
    rows.push({ what: '  wrk CPU at the most (cores)', unit: 'cores', value: (rr) => rr.anchors[`nginx_c${c}`]?.wrk_cores });
  }
  rows.push({ what: 'openssl rsa2048 sign, one core', unit: '/s', value: (rr) => rr.anchors.sign1?.sign_per_s });
  rows.push({ what: 'openssl ecdsap256 sign, one core', unit: '/s', value: (rr) => rr.anchors.signEC1?.sign_per_s });
  rows.push({ what: `openssl rsa2048 sign, -multi ${CPU_COUNT}`, unit: '/s', value: (rr) => rr.anchors.signAll?.sign_per_s });
  if (results.peer) {
    for (const c of S.connections) {
      rows.push({ what: `oidc-provider ${results.peer.version} discovery, ${c} conn`, unit: 'req/s', value: (rr) => rr.peer[`discovery_c${c}`]?.rps });
      rows.push({ what: `oidc-provider ${results.peer.version} key set, ${c} conn`, unit: 'req/s', value: (rr) => rr.peer[`jwks_c${c}`]?.rps });
    }
    rows.push({ what: `oidc-provider ${results.peer.version} token (1 RS256)`, unit: 'req/s', value: (rr) => rr.peer.token?.rps });
  }
  return rows;
}

const fmt = (v) => {
  if (!isNum(v)) return '';
  const a = Math.abs(v);
  return String(a >= 100 ? Math.round(v) : a >= 10 ? round(v, 1) : round(v, a >= 1 ? 2 : 3));
};
const fmtSpread = (s, f = fmt) => (s ? (s.n > 1 ? `${f(s.median)} (${f(s.min)}-${f(s.max)})` : f(s.median)) : '');
const ratioFmt = (v) => (isNum(v) ? v.toFixed(2) : '');
const pctFmt = (v) => (isNum(v) ? `${v >= 1 ? '+' : ''}${((v - 1) * 100).toFixed(1)}%` : '');

function verdict(row, valueMedian, ratioMedian) {
  if (row.min !== undefined && isNum(ratioMedian)) return ratioMedian >= row.min ? 'met' : 'MISSED';
  if (row.max !== undefined && isNum(valueMedian)) return valueMedian <= row.max ? 'met' : 'MISSED';
  return '';
}
const targetText = (row) => (row.min !== undefined ? `>= ${row.min} x ${row.anchorName}` : row.max !== undefined ? `<= ${row.max} ${row.unit}` : '');

function printTable(headers, lines, numeric) {
  const all = [headers, ...lines];
  const widths = headers.map((_, i) => Math.max(...all.map((l) => String(l[i] ?? '').length)));
  const fmtLine = (l) => l.map((c, i) => (numeric.includes(i) ? String(c ?? '').padStart(widths[i]) : String(c ?? '').padEnd(widths[i]))).join('  ').trimEnd();
  return [fmtLine(headers), widths.map((w) => '-'.repeat(w)).join('  '), ...lines.map(fmtLine)].join('\n');
}

function report({ save = true } = {}) {
  const rounds = results.rounds;
  const out = [];
  const table = { anchors: [], figures: [], startup: [], memory: [] };

  // Anchors: median and range over the rounds.
  const aLines = [];
  for (const row of anchorRows()) {
    const s = spread(rounds.map((rr) => row.value(rr)));
    if (!s) continue;
    aLines.push([row.what, fmtSpread(s), row.unit]);
    table.anchors.push({ what: row.what.trim(), unit: row.unit, ...s });
  }
  if (aLines.length) out.push(`Anchors (median of ${rounds.length} rounds, min-max)\n${printTable(['anchor', 'value', 'unit'], aLines, [1])}`);

  // Figures.
  const fLines = [];
  for (const row of figureRows()) {
    const per = VARIANTS.map((v) => {
      const values = rounds.map((rr) => row.value(rr, v.key));
      const ratios = row.anchor ? rounds.map((rr) => {
        const x = row.value(rr, v.key);
        const a = row.anchor(rr, v.key);
        return isNum(x) && isNum(a) && a > 0 ? x / a : null;
      }) : [];
      const peers = row.peer ? rounds.map((rr) => {
        const x = row.value(rr, v.key);
        const p = row.peer(rr);
        return isNum(x) && isNum(p) && p > 0 ? x / p : null;
      }) : [];
      const value = spread(values);
      const ratio = spread(ratios);
      return { key: v.key, value, ratio, peer: spread(peers), ok: verdict(row, value?.median, ratio?.median) };
    });
    if (per.every((p) => !p.value)) continue;
    const entry = { what: row.what.trim(), unit: row.unit, target: targetText(row), variants: per };
    if (PAIRED) {
      const ba = spread(rounds.map((rr) => {
        const a = row.value(rr, 'A');
        const b = row.value(rr, 'B');
        return isNum(a) && isNum(b) && a > 0 ? b / a : null;
      }));
      entry.change = ba;
      // The A/B rule judges rates: a drop of more than 5 % (the median of the
      // per-round B/A quotients below 0.95) misses it.
      const judged = row.better === 'higher' && row.anchor && ba;
      entry.within5 = judged ? (ba.median >= 0.95 ? 'met' : 'MISSED') : '';
      const [a, b] = per;
      fLines.push([row.what, row.unit, fmtSpread(a.value), ratioFmt(a.ratio?.median), fmtSpread(b.value), ratioFmt(b.ratio?.median),
        ba ? `${pctFmt(ba.median)} (${pctFmt(ba.min)}..${pctFmt(ba.max)})` : '', entry.within5, targetText(row),
        a.ok || b.ok ? `${a.ok || '-'} / ${b.ok || '-'}` : '']);
    } else {
      const [a] = per;
      fLines.push([row.what, fmtSpread(a.value), row.unit, a.ratio ? fmtSpread(a.ratio, ratioFmt) : '', a.peer ? fmtSpread(a.peer, ratioFmt) : '', targetText(row), a.ok]);
    }
    table.figures.push(entry);
  }
  if (fLines.length) {
    out.push(PAIRED
      ? `Figures, A = ${VARIANTS[0].label}, B = ${VARIANTS[1].label} (median of ${rounds.length} rounds; ratio = median of per-round ratios to the anchor; change = median of per-round B/A, min..max)\n`
        + printTable(['figure', 'unit', 'A value', 'A ratio', 'B value', 'B ratio', 'B vs A', '<= 5% drop', 'target', 'A / B'], fLines, [2, 3, 4, 5])
      : `Figures (median of ${rounds.length} rounds, min-max; ratio = median of per-round ratios to the anchor named in the target; x peer = per-round multiple of oidc-provider's same figure, or of its token rate for the signing figures)\n`
        + printTable(['figure', 'value', 'unit', 'ratio', 'x peer', 'target', ''], fLines, [1, 3, 4]));
  }

  // Start-up.
  const sLines = [];
  for (const v of VARIANTS) {
    const s = spread(results.startup[v.key]?.ms ?? []);
    if (!s) continue;
    const ok = s.median <= 50 ? 'met' : 'MISSED';
    sLines.push([`start-up${PAIRED ? ` [${v.key}]` : ''}: exec -> HTTP, HTTPS, metrics accept`, fmtSpread(s), 'ms', '<= 50 ms', ok]);
    table.startup.push({ variant: v.key, ...s, target: '<= 50 ms', ok });
  }
  if (PAIRED && results.startup.A?.ms.length && results.startup.B?.ms.length) {
    const ba = median(results.startup.B.ms) / median(results.startup.A.ms);
    sLines.push(['  B vs A', pctFmt(ba), '', '', '']);
  }
  if (sLines.length) out.push(`Start-up (${S.startups} starts each, median, min-max)\n${printTable(['figure', 'value', 'unit', 'target', ''], sLines, [1])}`);

  // Memory, one column per build or env set and allocator; with two, the
  // change of B against A for each allocator that both ran.
  const cols = [];
  for (const v of VARIANTS) for (const a of ALLOCATORS) if (results.memory[v.key]?.[a]) cols.push({ v, a, m: results.memory[v.key][a] });
  if (cols.length) {
    const mb = (kb) => (isNum(kb) ? kb / 1024 : null);
    const mrows = [
      { what: 'RSS idle', unit: 'MB', get: (m) => mb(m.idle?.rssKB), max: 20 },
      { what: `RSS with ${S.memoryCount} outstanding codes`, unit: 'MB', get: (m) => mb(m.di?.loaded?.rssKB) },
      { what: '  per outstanding code', unit: 'B', get: (m) => m.di?.bytes_per_code, max: 1024 },
      { what: '  after expiry and sweep, x idle', unit: 'x', get: (m) => m.di?.swept_vs_idle, max: 1.1 },
      { what: 'RSS with pending notifications', unit: 'MB', get: (m) => mb(m.si?.loaded?.rssKB) },
      { what: '  pending at the measurement', unit: '', get: (m) => m.si?.pending },
      { what: '  per pending notification', unit: 'B', get: (m) => m.si?.bytes_per_pending, max: 2048 },
      { what: '  after delivery, expiry and sweep, x idle', unit: 'x', get: (m) => m.si?.swept_vs_idle, max: 1.1 },
      { what: 'threads idle / loaded', unit: '', get: (m) => (m.si?.loaded ? `${m.si.idle.threads} / ${m.si.loaded.threads}` : null) },
    ];
    const both = PAIRED ? ALLOCATORS.filter((a) => results.memory.A?.[a] && results.memory.B?.[a]) : [];
    const lines = mrows.map((row) => {
      const cells = cols.map(({ m }) => {
        const x = row.get(m);
        if (x === null || x === undefined) return '';
        if (typeof x === 'string') return x;
        return `${fmt(x)}${row.max === undefined ? '' : x <= row.max ? ' met' : ' MISSED'}`;
      });
      const changes = both.map((a) => {
        const xa = row.get(results.memory.A[a]);
        const xb = row.get(results.memory.B[a]);
        return isNum(xa) && isNum(xb) && xa > 0 ? pctFmt(xb / xa) : '';
      });
      table.memory.push({ what: row.what.trim(), unit: row.unit, max: row.max, values: Object.fromEntries(cols.map(({ v, a, m }) => [`${v.key} ${a}`, row.get(m) ?? null])) });
      return [row.what, row.unit, ...cells, ...changes, row.max === undefined ? '' : `<= ${row.max} ${row.unit}`];
    });
    const heads = cols.map(({ v, a }) => (PAIRED ? `${v.key} ${a}` : a));
    out.push(`Memory (unpinned instances; ${S.memoryCount} entries; other allocators through LD_PRELOAD)\n`
      + printTable(['figure', 'unit', ...heads, ...both.map((a) => `B vs A ${a}`), 'target'], lines, [...cols, ...both].map((_, i) => i + 2)));
  }
  results.table = table;

  const loads = rounds.map((rr) => `round ${rr.round}: ${rr.load_start} -> ${rr.load_end}`).join(', ');
  out.push(`load average (1 min): before ${results.load.before_wait}, start ${results.load.start}`
    + `${results.load.quiet ? '' : ` (not quiet after ${results.load.waited_s} s)`}, ${loads}${loads ? ', ' : ''}end ${results.load.end}`);
  console.log(`\n${out.join('\n\n')}`);
  for (const f of results.failures) console.log(`FAILED ${f.phase}: ${f.error}`);

  if (!save) return;
  const dir = path.join(BENCH_DIR, 'results');
  fs.mkdirSync(dir, { recursive: true });
  const file = path.join(dir, `bench-${results.started.replace(/[:.]/g, '-')}.json`);
  fs.writeFileSync(file, JSON.stringify(results, null, 2) + '\n');
  console.log(`results: ${path.relative(process.cwd(), file)}`);
}

process.on('SIGINT', () => { for (const c of children) c.kill('SIGKILL'); process.exit(130); });
process.on('SIGTERM', () => { for (const c of children) c.kill('SIGKILL'); process.exit(143); });
// `node bench/bench.mjs --report bench/results/<file>.json` prints the tables of a saved run again.
if (process.argv[2] === '--report') {
  const saved = JSON.parse(fs.readFileSync(process.argv[3], 'utf8'));
  Object.assign(S, saved.settings);
  VARIANTS = saved.variants;
  PAIRED = VARIANTS.length === 2;
  ALLOCATORS = saved.allocators;
  Object.assign(results, saved);
  report({ save: false });
} else {
  process.exitCode = await main();
}
