// Load benchmarks of the service against anchors measured in the same run
// (nginx serving a fixed JSON body, OpenSSL's RSA-2048 signature rate), with
// wrk as the load generator. Started by bench/run.sh, which installs the tools
// and builds the binary; see README.md, "Benchmarks".
//
// Usage: node bench/bench.mjs <service binary>
//
// The service and nginx run pinned to BENCH_SERVICE_CPU, wrk and the client
// peers to BENCH_CLIENT_CPU. Prints one table and writes it as JSON under
// bench/results/. Exits non-zero only when a measurement itself failed (a tool
// or the service failed, or replies were errors), never for a slow figure.
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

const BENCH_DIR = import.meta.dirname;
const REPO = path.resolve(BENCH_DIR, '..');
const BINARY = path.resolve(process.argv[2] ?? path.join(REPO, 'build-bench/src/tarnwell-test-mno'));

const num = (name, def) => (process.env[name] !== undefined && process.env[name] !== '' ? Number(process.env[name]) : def);
const S = {
  seconds: num('BENCH_SECONDS', 10),
  opensslSeconds: num('BENCH_OPENSSL_SECONDS', 5),
  serviceCPU: num('BENCH_SERVICE_CPU', 0),
  clientCPU: num('BENCH_CLIENT_CPU', 1),
  connections: num('BENCH_CONNECTIONS', 64),
  cryptoConnections: num('BENCH_CRYPTO_CONNECTIONS', 16),
  memoryCount: num('BENCH_MEMORY_COUNT', 100000),
  siDelay: num('BENCH_SI_DELAY_SECONDS', 0),
  maxLoad: num('BENCH_MAX_LOAD', 1.0),
  loadWaitSeconds: num('BENCH_LOAD_WAIT_SECONDS', 300),
  only: (process.env.BENCH_ONLY ?? '').split(',').filter(Boolean),
};
const phaseOn = (name) => S.only.length === 0 || S.only.includes(name);

const REDIRECT = 'https://client.example/cb';
const CLIENT_ID = 'testClient';
const MSISDN_HINT = 'MSISDN:79001234567';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const round = (v, digits = 0) => (v === undefined || v === null || Number.isNaN(v) ? null : Number(v.toFixed(digits)));

// ---------------------------------------------------------------- processes

const children = new Set();

function run(cmd, args, { env = {}, timeoutMs = 600_000 } = {}) {
  return new Promise((resolve, reject) => {
    const p = spawn(cmd, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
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

function pinned(cpu, cmd, args) {
  return cpu === null ? [cmd, args] : ['taskset', ['-c', String(cpu), cmd, ...args]];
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

function rssKB(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (name) => Number(status.match(new RegExp(`^${name}:\\s+(\\d+)`, 'm'))?.[1]);
  return { rssKB: field('VmRSS'), threads: field('Threads') };
}

function loadAvg() { return round(os.loadavg()[0], 2); }

// The resident size once it stopped falling: a sweep of many records and the
// release of their memory take a moment after the sweep timer fires.
async function settledMemory(read, { maxMs = 30_000, intervalMs = 2000 } = {}) {
  const deadline = Date.now() + maxMs;
  let last = read();
  for (;;) {
    await sleep(intervalMs);
    const now = read();
    if (now.rssKB >= last.rssKB * 0.99 || Date.now() > deadline) return now;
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

function readDefaults() {
  const out = {};
  for (const line of fs.readFileSync(path.join(REPO, 'data/defaults.env'), 'utf8').split('\n')) {
    const m = line.match(/^([A-Z_]+)="(.*)"$/);
    if (m) out[m[1]] = m[2];
  }
  return out;
}
const SECRET = process.env.CLIENT_SECRET ?? readDefaults().CLIENT_SECRET;
const BASIC = Buffer.from(`${CLIENT_ID}:${SECRET}`).toString('base64');

// ------------------------------------------------------------------ tools

// wrk from the client core; returns the figures of report.lua plus rps.
async function wrk({ url, script, connections, seconds = S.seconds, env = {} }) {
  const [cmd, args] = pinned(S.clientCPU, 'wrk', ['-t1', `-c${connections}`, `-d${seconds}s`, '--timeout', '10s', '--latency',
    '-s', path.join(BENCH_DIR, 'lua', script), url]);
  const r = await run(cmd, args, { env: { BENCH_LUA_DIR: path.join(BENCH_DIR, 'lua'), ...env }, timeoutMs: (seconds + 60) * 1000 });
  const line = r.stdout.split('\n').find((l) => l.startsWith('BENCH_JSON '));
  if (r.code !== 0 || !line) throw new Error(`wrk ${url} failed (exit ${r.code}): ${r.stderr || r.stdout}`);
  const out = JSON.parse(line.slice('BENCH_JSON '.length));
  out.rps = out.requests / (out.duration_us / 1e6);
  out.errors = out.errors_connect + out.errors_read + out.errors_write + out.errors_status + out.errors_timeout;
  if (out.requests === 0) throw new Error(`wrk ${url}: no request completed`);
  if (out.errors > out.requests * 0.01) {
    throw new Error(`wrk ${url}: ${out.errors} errors in ${out.requests} requests ${JSON.stringify(out)}`);
  }
  return out;
}

function latencyFigures(w) {
  return { rps: round(w.rps), p50_ms: round(w.p50_us / 1000, 3), p99_ms: round(w.p99_us / 1000, 3), requests: w.requests, errors: w.errors };
}

// The most and half the most: wrk as fast as it goes, then paced at half that rate.
async function maxAndHalf(url) {
  const max = await wrk({ url, script: 'get.lua', connections: S.connections });
  const rate = Math.max(1, Math.round(max.rps / 2));
  const half = await wrk({ url, script: 'paced.lua', connections: S.connections, env: { BENCH_RATE: String(rate) } });
  return {
    ...latencyFigures(max),
    half: { target_rps: rate, rps: round(half.rps), p50_ms: round(half.p50_us / 1000, 3), p99_ms: round(half.p99_us / 1000, 3) },
  };
}

async function opensslSpeed(multi) {
  // -elapsed: rates per second of wall-clock time, as wrk counts them (by
  // default the one-process run divides by CPU time, which a busy machine inflates).
  const args = ['speed', '-elapsed', '-seconds', String(S.opensslSeconds)];
  if (multi) args.push('-multi', String(os.cpus().length));
  args.push('rsa2048');
  const [cmd, cmdArgs] = multi ? ['openssl', args] : pinned(S.serviceCPU, 'openssl', args);
  const r = await run(cmd, cmdArgs, { timeoutMs: (4 * S.opensslSeconds + 60) * 1000 });
  const m = r.stdout.match(/rsa\s+2048 bits\s+\S+\s+\S+\s+([\d.]+)\s+([\d.]+)/);
  if (r.code !== 0 || !m) throw new Error(`openssl speed failed (exit ${r.code}): ${r.stderr}`);
  return { sign_per_s: round(Number(m[1]), 1), verify_per_s: round(Number(m[2]), 1) };
}

// nginx with one worker pinned like the service, its own files in a temp dir.
async function startNginx(tmp) {
  const dir = fs.mkdtempSync(path.join(tmp, 'nginx-'));
  const port = await freePort();
  const body = '{"status":"OK","description":"OK","time":"2006-01-02T15:04:05.999999999Z"}\\n';
  const user = process.getuid() === 0 ? 'user root;\n' : '';
  fs.writeFileSync(path.join(dir, 'nginx.conf'), `${user}worker_processes 1;
daemon off;
pid ${dir}/nginx.pid;
error_log ${dir}/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path ${dir}/client_body;
  proxy_temp_path ${dir}/proxy;
  fastcgi_temp_path ${dir}/fastcgi;
  uwsgi_temp_path ${dir}/uwsgi;
  scgi_temp_path ${dir}/scgi;
  keepalive_requests 1000000000;
  keepalive_timeout 300s;
  server {
    listen 127.0.0.1:${port};
    location / {
      default_type "application/json; charset=utf-8";
      return 200 '${body}';
    }
  }
}
`);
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

async function startPeers() {
  const [cmd, args] = pinned(S.clientCPU, process.execPath, [path.join(BENCH_DIR, 'peers.mjs')]);
  const p = spawn(cmd, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  children.add(p);
  p.on('close', () => children.delete(p));
  const first = await new Promise((resolve, reject) => {
    const rl = readline.createInterface({ input: p.stdout });
    rl.once('line', resolve);
    p.once('close', () => reject(new Error('the peers process ended before it was ready')));
  });
  const peers = JSON.parse(first);
  peers.stats = async () => JSON.parse((await request(peers.statsURL)).body);
  peers.reset = async () => request(peers.statsURL, { method: 'POST' });
  peers.stop = () => { p.kill('SIGTERM'); };
  return peers;
}

// The service in a working directory of its own; cpu null leaves it on every core.
async function startService(tmp, { cpu, env = {}, name }) {
  const dir = fs.mkdtempSync(path.join(tmp, `service-${name}-`));
  fs.mkdirSync(path.join(dir, 'data'));
  fs.copyFileSync(path.join(REPO, 'data/defaults.env'), path.join(dir, 'data/defaults.env'));
  fs.cpSync(path.join(REPO, 'data/cert'), path.join(dir, 'data/cert'), { recursive: true });
  fs.cpSync(path.join(REPO, 'data/premiuminfo'), path.join(dir, 'data/premiuminfo'), { recursive: true });
  const ports = { http: await freePort(), https: await freePort(), metrics: await freePort() };
  const fullEnv = {
    PATH: process.env.PATH, TZ: 'UTC', LOG_LEVEL: 'info',
    HTTP_INT_PORT: String(ports.http), HTTPS_INT_PORT: String(ports.https), PROMETHEUS_INT_PORT: String(ports.metrics),
    ...env,
  };
  const log = fs.openSync(path.join(dir, 'service.log'), 'w');
  const [cmd, args] = pinned(cpu, BINARY, []);
  const p = spawn(cmd, args, { cwd: dir, env: fullEnv, stdio: ['ignore', log, log] });
  fs.closeSync(log);
  children.add(p);
  let exitCode = null;
  const exited = new Promise((r) => p.on('close', (code, signal) => { children.delete(p); exitCode = code ?? signal; r(exitCode); }));
  const base = `http://127.0.0.1:${ports.http}`;
  await waitUntil(async () => {
    if (exitCode !== null) throw new Error('exited');
    return (await request(`${base}/health`)).status === 200;
  }, { timeoutMs: 15_000, what: `service ${name} start (log: ${dir}/service.log)` }).catch((e) => {
    p.kill('SIGKILL');
    throw new Error(`${e.message}; exit ${exitCode}; log ${dir}/service.log`);
  });
  return {
    base, pid: p.pid, dir, startedAt: Date.now(),
    memory: () => rssKB(p.pid),
    stop: async () => {
      p.kill('SIGTERM');
      const code = await Promise.race([exited, sleep(60_000).then(() => 'timeout')]);
      if (code !== 0) {
        p.kill('SIGKILL');
        throw new Error(`service ${name} stopped with ${code} (log: ${dir}/service.log)`);
      }
    },
  };
}

// ------------------------------------------------------------- flow helpers

function authorizeURL(base, scope = 'openid mc_kyc_plain') {
  const q = new URLSearchParams({
    acr_values: '2', client_id: CLIENT_ID, login_hint: MSISDN_HINT, nonce: 'n-1', redirect_uri: REDIRECT,
    response_type: 'code', scope, state: 'st-1',
  });
  return `${base}/oidc/authorize?${q}`;
}

async function codeWithCurl(base) {
  const r = await run('curl', ['-s', '-o', '/dev/null', '-w', '%{http_code} %{redirect_url}', authorizeURL(base)]);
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
  machine: { cpus: os.cpus().length, model: os.cpus()[0]?.model, kernel: os.release() },
  settings: { ...S, binary: BINARY },
  load: {},
  anchors: {}, endpoints: {}, token: {}, flow: {}, si: {}, memory: {},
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

async function waitForQuietMachine() {
  const deadline = Date.now() + S.loadWaitSeconds * 1000;
  results.load.before_wait = loadAvg();
  while (loadAvg() >= S.maxLoad && Date.now() < deadline) {
    process.stderr.write(`bench: load ${loadAvg()} >= ${S.maxLoad}, waiting\n`);
    await sleep(15_000);
  }
  results.load.start = loadAvg();
  results.load.waited_s = round((S.loadWaitSeconds * 1000 - (deadline - Date.now())) / 1000);
}

async function main() {
  if (!fs.existsSync(BINARY)) throw new Error(`no service binary at ${BINARY}`);
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'mno-bench-'));
  let peers;
  let failed = false;
  try {
    await waitForQuietMachine();
    peers = await startPeers();
    const serviceEnv = {
      DI_AUTH_TTL_SECONDS: '0', CLIENT_REDIRECT_URL: REDIRECT, USERINFO_DATA_FORMAT: 'jwe',
      CLIENT_JWKS_URL_USERINFO: peers.keysetURL, CLIENT_NOTIFICATION_URL: peers.notificationURL, SI_NOTIFY_DELAY_SECONDS: '0',
    };

    if (phaseOn('anchors')) {
      await phase('openssl speed rsa2048, one core', async () => { results.anchors.openssl_one_core = await opensslSpeed(false); });
      await phase('openssl speed rsa2048, all cores', async () => { results.anchors.openssl_all_cores = await opensslSpeed(true); });
    }
    if (phaseOn('anchors') || phaseOn('get')) {
      await phase('nginx', async () => {
        const nginx = await startNginx(tmp);
        try { results.anchors.nginx = await maxAndHalf(nginx.url); } finally { await nginx.stop(); }
      });
    }

    // One instance pinned to the service core for everything but the unpinned token run.
    const wantsPinned = ['get', 'token', 'flow', 'si'].some(phaseOn);
    let svc;
    if (wantsPinned) {
      await phase('start service (pinned)', async () => {
        svc = await startService(tmp, { cpu: S.serviceCPU, env: serviceEnv, name: 'pinned' });
        await sleep(1000);
        results.memory.idle_pinned = svc.memory();
      });
    }
    if (svc) {
      if (phaseOn('get')) {
        for (const [key, p] of [['health', '/health'], ['discovery', '/.well-known/openid-configuration'], ['jwks', '/oidc/jwks']]) {
          await phase(`GET ${p}`, async () => { results.endpoints[key] = { path: p, ...(await maxAndHalf(svc.base + p)) }; });
        }
      }
      if (phaseOn('token')) {
        await phase('POST /oidc/token, pinned', async () => {
          const code = await codeWithCurl(svc.base);
          const w = await wrk({
            url: `${svc.base}/oidc/token`, script: 'token.lua', connections: S.cryptoConnections,
            env: { BENCH_CODE: code, BENCH_BASIC: BASIC, BENCH_REDIRECT_ENC: encodeURIComponent(REDIRECT) },
          });
          results.token.pinned = latencyFigures(w);
        });
      }
      if (phaseOn('flow')) {
        await phase('redirect flow (authorize, token, premium info as JWE)', async () => {
          const w = await wrk({
            url: svc.base, script: 'flow.lua', connections: S.cryptoConnections, seconds: Math.round(S.seconds * 1.5),
            env: { BENCH_BASIC: BASIC, BENCH_REDIRECT_ENC: encodeURIComponent(REDIRECT) },
          });
          if (w.bad > w.requests * 0.01 || w.flows === 0) throw new Error(`flow: ${w.bad} bad replies, ${w.flows} flows`);
          results.flow = {
            flows_per_s: round(w.flows / (w.duration_us / 1e6), 1), requests_per_s: round(w.rps), flows: w.flows, codes: w.codes,
            tokens: w.tokens, bad: w.bad, p50_ms: round(w.p50_us / 1000, 3), p99_ms: round(w.p99_us / 1000, 3),
          };
        });
      }
      if (phaseOn('si')) {
        await phase('POST /oidc/si-authorize (HS256) with notifications', async () => {
          const file = path.join(tmp, 'si-bodies.txt');
          fs.writeFileSync(file, siBodies(svc.base, peers.notificationURL, 512).join('\n') + '\n');
          await peers.reset();
          const w = await wrk({ url: `${svc.base}/oidc/si-authorize`, script: 'si.lua', connections: S.cryptoConnections, env: { BENCH_SI_BODIES: file } });
          const atEnd = await peers.stats();
          if (w.bad > w.requests * 0.01) throw new Error(`si: ${w.bad} bad replies in ${w.requests}`);
          const stats = await waitUntil(async () => {
            const s = await peers.stats();
            return s.count >= w.accepted && s;
          }, { timeoutMs: 120_000, what: `${w.accepted} notifications`, intervalMs: 250 }).catch(async (e) => {
            throw new Error(`${e.message}: got ${(await peers.stats()).count}`);
          });
          results.si = {
            replies_per_s: round(w.accepted / (w.duration_us / 1e6), 1), accepted: w.accepted, bad: w.bad,
            p50_ms: round(w.p50_us / 1000, 3), p99_ms: round(w.p99_us / 1000, 3),
            notifications: stats.count, notifications_bad: stats.bad, delivered_during_load: atEnd.count,
            notifications_per_s: round(stats.count / Math.max(0.001, (stats.last - stats.first) / 1000), 1),
          };
        });
      }
      await phase('stop service (pinned)', async () => { await svc.stop(); });
    }

    if (phaseOn('token')) {
      await phase('POST /oidc/token, unpinned', async () => {
        const un = await startService(tmp, { cpu: null, env: serviceEnv, name: 'unpinned' });
        try {
          const code = await codeWithCurl(un.base);
          const w = await wrk({
            url: `${un.base}/oidc/token`, script: 'token.lua', connections: S.cryptoConnections,
            env: { BENCH_CODE: code, BENCH_BASIC: BASIC, BENCH_REDIRECT_ENC: encodeURIComponent(REDIRECT) },
          });
          results.token.unpinned = latencyFigures(w);
        } finally { await un.stop(); }
      });
    }

    if (phaseOn('memory')) await memoryPhases(tmp, peers);
  } catch (e) {
    results.failures.push({ phase: 'setup', error: String(e.message ?? e) });
  } finally {
    peers?.stop();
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

// Memory: pending SI notifications in one instance and outstanding codes in
// another, each measured idle, loaded, and after its entries expired and were swept.
async function memoryPhases(tmp, peers) {
  const n = S.memoryCount;
  // The SI requests must all be made within the notification delay, so that
  // all of them are pending at once; the delay follows the measured signing rate.
  const rate = results.token.unpinned?.rps ?? results.token.pinned?.rps ?? 500;
  const delay = S.siDelay || Math.max(60, Math.ceil((1.4 * n) / rate + 10));
  const si = { delay_s: delay, count: n };
  const di = { ttl_s: 30, count: n };
  results.memory.si = si;
  results.memory.di = di;

  let siSvc;
  await phase(`memory: ${n} pending notifications (delay ${delay} s)`, async () => {
    siSvc = await startService(tmp, {
      cpu: null, name: 'memory-si',
      env: {
        CLIENT_REDIRECT_URL: REDIRECT, CLIENT_NOTIFICATION_URL: peers.notificationURL,
        SI_NOTIFY_DELAY_SECONDS: String(delay), SI_AUTH_TTL_SECONDS: String(delay), TOKEN_TTL_SECONDS: String(delay),
      },
    });
    await sleep(1000);
    si.idle = siSvc.memory();
    const bodies = siBodies(siSvc.base, peers.notificationURL, 512);
    await peers.reset();
    let accepted = 0;
    const t0 = Date.now();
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

  let diSvc;
  await phase(`memory: ${n} outstanding codes (TTL ${di.ttl_s} s)`, async () => {
    diSvc = await startService(tmp, {
      cpu: null, name: 'memory-di', env: { CLIENT_REDIRECT_URL: REDIRECT, DI_AUTH_TTL_SECONDS: String(di.ttl_s) },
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
    const lastMade = Date.now();
    di.make_s = round((lastMade - t0) / 1000, 1);
    await sleep(1000);
    di.loaded = diSvc.memory();
    // The oldest code still redeems: every code made is outstanding.
    di.first_code_live = (await redeem(diSvc.base, first)).status === 200;
    if (!di.first_code_live) throw new Error('the first code expired before the measurement; lower BENCH_MEMORY_COUNT');
    di.bytes_per_code = round(((di.loaded.rssKB - di.idle.rssKB) * 1024) / n);
    // The sweep runs every TTL from the start; wait for the first one after the last code expired.
    const ttl = di.ttl_s * 1000;
    const sweptAt = diSvc.startedAt + Math.ceil((lastMade + ttl - diSvc.startedAt) / ttl) * ttl + 3000;
    await sleep(Math.max(0, sweptAt - Date.now()));
    di.first_code_live_after = (await redeem(diSvc.base, first)).status === 200;
    di.swept = await settledMemory(diSvc.memory);
    di.swept_vs_idle = round(di.swept.rssKB / di.idle.rssKB, 3);
    await diSvc.stop();
  });

  if (siSvc) {
    await phase('memory: notifications delivered, SI entries swept', async () => {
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
  }
}

// ------------------------------------------------------------------ report

function report() {
  const a = results.anchors;
  const one = a.openssl_one_core?.sign_per_s;
  const all = a.openssl_all_cores?.sign_per_s;
  const nginx = a.nginx?.rps;
  const rows = [];
  const ratio = (v, anchor) => (v && anchor ? v / anchor : null);
  const row = (what, value, unit, r = null, target = null, ok = null) => rows.push({ what, value, unit, ratio: r, target, ok });

  if (one) row('openssl rsa2048 sign, one core', one, '/s');
  if (all) row(`openssl rsa2048 sign, -multi ${os.cpus().length}`, all, '/s');
  if (a.nginx) {
    row('nginx fixed JSON, 1 worker', a.nginx.rps, 'req/s');
    row('  nginx p50 / p99', `${a.nginx.p50_ms} / ${a.nginx.p99_ms}`, 'ms');
    row(`  nginx p99 at ${a.nginx.half.target_rps}/s`, a.nginx.half.p99_ms, 'ms');
  }
  for (const [key, min] of [['health', 0.7], ['discovery', 0.6], ['jwks', 0.6]]) {
    const e = results.endpoints[key];
    if (!e) continue;
    const r = ratio(e.rps, nginx);
    row(`GET ${e.path}`, e.rps, 'req/s', r, `>= ${min} x nginx`, r === null ? null : r >= min);
    row(`  p50 / p99`, `${e.p50_ms} / ${e.p99_ms}`, 'ms');
    row(`  p99 at half rate (${e.half.rps}/s)`, e.half.p99_ms, 'ms', null, '<= 5 ms', e.half.p99_ms <= 5);
  }
  const t = results.token;
  if (t.pinned) {
    const r = ratio(t.pinned.rps, one);
    row('POST /oidc/token, pinned', t.pinned.rps, 'req/s', r, '>= 0.85 x sign 1 core', r === null ? null : r >= 0.85);
    row('  p50 / p99', `${t.pinned.p50_ms} / ${t.pinned.p99_ms}`, 'ms');
  }
  if (t.unpinned) {
    const r = ratio(t.unpinned.rps, all);
    row('POST /oidc/token, unpinned', t.unpinned.rps, 'req/s', r, '>= 0.85 x sign all cores', r === null ? null : r >= 0.85);
    row('  p50 / p99', `${t.unpinned.p50_ms} / ${t.unpinned.p99_ms}`, 'ms');
  }
  if (results.flow.flows_per_s) row('redirect flow, JWE premium info', results.flow.flows_per_s, 'flows/s', ratio(results.flow.flows_per_s, one));
  if (results.si.replies_per_s) {
    row('POST /oidc/si-authorize (HS256)', results.si.replies_per_s, 'replies/s', ratio(results.si.replies_per_s, one));
    row('  notifications delivered', results.si.notifications_per_s, '/s');
  }
  const m = results.memory;
  const mb = (kb) => round(kb / 1024, 1);
  if (m.idle_pinned) row('RSS idle (pinned instance)', mb(m.idle_pinned.rssKB), 'MB', null, '<= 20 MB', m.idle_pinned.rssKB <= 20 * 1024);
  if (m.di?.loaded) {
    row(`RSS idle / ${m.di.count} codes`, `${mb(m.di.idle.rssKB)} / ${mb(m.di.loaded.rssKB)}`, 'MB');
    row('  per outstanding code', m.di.bytes_per_code, 'B', null, '<= 1024 B', m.di.bytes_per_code <= 1024);
    if (m.di.swept) row('  after expiry and sweep', mb(m.di.swept.rssKB), 'MB', m.di.swept_vs_idle, '<= 1.10 x idle', m.di.swept_vs_idle <= 1.1);
  }
  if (m.si?.loaded) {
    row(`RSS idle / ${m.si.pending} pending notifications`, `${mb(m.si.idle.rssKB)} / ${mb(m.si.loaded.rssKB)}`, 'MB');
    row('  per pending notification', m.si.bytes_per_pending, 'B', null, '<= 2048 B', m.si.bytes_per_pending <= 2048);
    row('  threads idle / loaded', `${m.si.idle.threads} / ${m.si.loaded.threads}`, '');
    if (m.si.swept) row('  after delivery, expiry and sweep', mb(m.si.swept.rssKB), 'MB', m.si.swept_vs_idle, '<= 1.10 x idle', m.si.swept_vs_idle <= 1.1);
  }
  results.table = rows;

  const fmt = (v) => (typeof v === 'number' ? String(round(v, v < 100 ? 2 : 0)) : String(v ?? ''));
  const lines = [['measure', 'value', 'unit', 'ratio', 'target', '']];
  for (const r of rows) lines.push([r.what, fmt(r.value), r.unit, r.ratio === null ? '' : r.ratio.toFixed(2), r.target ?? '', r.ok === null ? '' : r.ok ? 'met' : 'MISSED']);
  const widths = lines[0].map((_, i) => Math.max(...lines.map((l) => l[i].length)));
  const out = lines.map((l) => l.map((c, i) => (i === 1 || i === 3 ? c.padStart(widths[i]) : c.padEnd(widths[i]))).join('  ').trimEnd());
  out.splice(1, 0, widths.map((w) => '-'.repeat(w)).join('  '));
  const loads = Object.entries(results.load).map(([k, v]) => `${k}=${v}`).join(', ');
  console.log(`\n${out.join('\n')}\n\nload average (1 min): ${loads}`);
  for (const f of results.failures) console.log(`FAILED ${f.phase}: ${f.error}`);

  const dir = path.join(BENCH_DIR, 'results');
  fs.mkdirSync(dir, { recursive: true });
  const file = path.join(dir, `bench-${results.started.replace(/[:.]/g, '-')}.json`);
  fs.writeFileSync(file, JSON.stringify(results, null, 2) + '\n');
  console.log(`results: ${path.relative(process.cwd(), file)}`);
}

process.on('SIGINT', () => { for (const c of children) c.kill('SIGKILL'); process.exit(130); });
process.exitCode = await main();
