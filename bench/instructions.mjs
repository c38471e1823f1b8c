// User-space instructions per request, counted by cachegrind: steadier than a
// rate on a shared machine, and what a change to the request path costs.
//
//   node bench/instructions.mjs [BINARY ...]
//
// For each binary (default: build/src/tarnwell-test-mno) and each request kind
// the service runs twice under valgrind --tool=cachegrind with IO_THREADS=1,
// the console on, and serves N1, then N2, sequential requests on one kept-alive
// connection; (Ir(N2) - Ir(N1)) / (N2 - N1) is the figure: start-up, stop and
// the first requests' warm-up cancel out. Kinds: GET /oidc/jwks, GET
// /.well-known/openid-configuration, and an authorization code redeemed at
// POST /oidc/token (an authorize and a token request; the token figure is
// that pair less an authorize alone). BENCH_N1 and BENCH_N2 (200 and 1200)
// set the counts.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const REPO = path.resolve(import.meta.dirname, '..');
const N1 = Number(process.env.BENCH_N1 ?? 200);
const N2 = Number(process.env.BENCH_N2 ?? 1200);
const REDIRECT = 'https://client.example/cb';
const AUTHORIZE = `/oidc/authorize?${new URLSearchParams({
  redirect_uri: REDIRECT, client_id: 'testClient', response_type: 'code', scope: 'openid mc_kyc_plain', acr_values: '2',
  state: 'st', nonce: 'n', login_hint: 'MSISDN:79001234567',
})}`;
const BASIC = `Basic ${Buffer.from('testClient:plumCarver').toString('base64')}`;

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

const kinds = {
  jwks: (agent, port) => call(agent, port, 'GET', '/oidc/jwks'),
  discovery: (agent, port) => call(agent, port, 'GET', '/.well-known/openid-configuration'),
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

// Instructions of one run of binary serving n requests of kind.
async function run(binary, kind, n) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'mno-ir-'));
  fs.cpSync(path.join(REPO, 'data'), path.join(dir, 'data'), { recursive: true });
  const out = path.join(dir, 'cachegrind.out');
  const ports = { HTTP_INT_PORT: await freePort(), HTTPS_INT_PORT: await freePort(), PROMETHEUS_INT_PORT: await freePort(), CONSOLE_INT_PORT: await freePort() };
  const env = { PATH: process.env.PATH, IO_THREADS: '1', LOG_LEVEL: 'error', CLIENT_REDIRECT_URL: REDIRECT, ...Object.fromEntries(Object.entries(ports).map(([k, v]) => [k, String(v)])) };
  const proc = spawn('valgrind', ['--tool=cachegrind', '--cache-sim=no', `--cachegrind-out-file=${out}`, binary], { cwd: dir, env, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  proc.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => proc.on('exit', resolve));
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  try {
    for (let i = 0; ; i++) {
      try { await call(agent, ports.HTTP_INT_PORT, 'GET', '/health'); break; } catch (e) {
        if (i > 600) throw new Error(`no start: ${stderr}`);
        await new Promise((r) => setTimeout(r, 100));
      }
    }
    for (let i = 0; i < n; i++) await kinds[kind](agent, ports.HTTP_INT_PORT);
  } finally {
    agent.destroy();
    proc.kill('SIGTERM');
    await exited;
  }
  const summary = fs.readFileSync(out, 'utf8').match(/^summary: (\d+)/m);
  fs.rmSync(dir, { recursive: true, force: true });
  if (!summary) throw new Error(`no summary in ${out}`);
  return Number(summary[1]);
}

const binaries = process.argv.slice(2);
if (binaries.length === 0) binaries.push(path.join(REPO, 'build/src/tarnwell-test-mno'));
for (const binary of binaries) {
  const perRequest = {};
  for (const kind of Object.keys(kinds)) {
    const a = await run(binary, kind, N1);
    const b = await run(binary, kind, N2);
    perRequest[kind] = (b - a) / (N2 - N1);
  }
  perRequest.token = perRequest['authorize+token'] - perRequest.authorize;
  console.log(binary);
  for (const [kind, ir] of Object.entries(perRequest)) console.log(`  ${kind.padEnd(16)} ${Math.round(ir)} instructions per request`);
}
