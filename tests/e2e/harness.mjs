// Test harness: runs the built service in a temporary working directory on
// free loopback ports, captures its log, and talks HTTP(S) to it.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import tls from 'node:tls';

export const BINARY = process.env.MNO_BINARY;
export const REPO = process.env.MNO_REPO ?? path.resolve(import.meta.dirname, '../..');

// A command that runs the binary, its words placed before the binary's path: MNO_LAUNCHER,
// e.g. "wine64" for the Windows build (scripts/windows.sh). Empty: the binary runs itself.
export const LAUNCHER = (process.env.MNO_LAUNCHER ?? '').split(/\s+/).filter(Boolean);
export const UNDER_WINE = LAUNCHER.some((w) => path.basename(w).startsWith('wine'));
// Wine's own settings reach the service, and it needs a home for its prefix.
const LAUNCHER_ENV = ['HOME', 'USER', 'WINEPREFIX', 'WINEDEBUG', 'WINEDLLOVERRIDES', 'WINEARCH', 'WINESERVER'];
// Start-up through a launcher takes longer (Wine loads the Windows system DLLs first).
const START_TIMEOUT = LAUNCHER.length > 0 ? 60000 : 10000;

// The skip option of a test that cannot mean anything under Wine: `test(name, { skip: notUnderWine(why) }, fn)`.
// node:test prints the reason with the skipped test; false (run it) elsewhere.
export function notUnderWine(why) {
  return UNDER_WINE ? `not under Wine: ${why}` : false;
}

// Wine ends the process at once on SIGTERM (there is no such signal on Windows), but turns
// SIGINT into the console's Ctrl-C event: under Wine the service is stopped that way.
export const STOP_SIGNAL = UNDER_WINE ? 'SIGINT' : 'SIGTERM';

// Sanitizer settings reach the service unchanged (the sanitized test build sets them).
const SANITIZER_ENV = ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS', 'TSAN_OPTIONS'];
const SANITIZER_REPORT = /ERROR: (AddressSanitizer|LeakSanitizer|ThreadSanitizer)|WARNING: ThreadSanitizer|runtime error: /;
const sanitizerReports = [];
// A report from any service fails the test file, also when the test itself passed.
process.on('exit', () => {
  if (sanitizerReports.length === 0) return;
  for (const r of sanitizerReports) process.stderr.write(`sanitizer report from the service:\n${r}\n`);
  process.exitCode = 1;
});

// A port nobody listens on. Taken below the kernel's ephemeral range (32768 and
// up on Linux), where the outbound connections of suites running in parallel
// cannot take it between this check and the service's bind; the wildcard
// address is checked, as the service listens there.
export async function freePort() {
  for (let attempt = 0; attempt < 50; attempt++) {
    const port = 20000 + Math.floor(Math.random() * 12000);
    if (await canListen(port)) return port;
  }
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

function canListen(port) {
  return new Promise((resolve) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', () => resolve(false));
    srv.listen(port, () => srv.close(() => resolve(true)));
  });
}

// Polls fn until it returns a truthy value or the deadline passes.
export async function waitFor(fn, { timeout = 10000, interval = 20, what = 'condition' } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, interval));
  }
}

// Makes a working directory with the repository's data files (or replacements).
// scenarios: true copies the shipped scenario table, a string is written as it.
export function makeWorkDir({ premiumInfo = null, defaultsEnv = true, cert = true, scenarios = null } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'mno-e2e-'));
  fs.mkdirSync(path.join(dir, 'data'));
  if (defaultsEnv) fs.copyFileSync(path.join(REPO, 'data/defaults.env'), path.join(dir, 'data/defaults.env'));
  if (cert) fs.cpSync(path.join(REPO, 'data/cert'), path.join(dir, 'data/cert'), { recursive: true });
  if (scenarios === true) fs.copyFileSync(path.join(REPO, 'data/scenarios.json'), path.join(dir, 'data/scenarios.json'));
  else if (typeof scenarios === 'string') fs.writeFileSync(path.join(dir, 'data/scenarios.json'), scenarios);
  const pi = path.join(dir, 'data/premiuminfo');
  if (premiumInfo === null) {
    fs.cpSync(path.join(REPO, 'data/premiuminfo'), pi, { recursive: true });
  } else {
    fs.mkdirSync(pi);
    for (const [name, content] of Object.entries(premiumInfo)) fs.writeFileSync(path.join(pi, name), content);
  }
  return dir;
}

export class Service {
  constructor(proc, ports, dir) {
    this.proc = proc;
    this.ports = ports;
    this.dir = dir;
    this.lines = [];   // parsed JSON log lines
    this.stdout = '';
    this.stderr = '';
    this.exited = null; // { code, signal }
    this.exitPromise = new Promise((resolve) => {
      proc.on('exit', (code, signal) => {
        this.exited = { code, signal };
        resolve(this.exited);
      });
      // A binary or launcher that cannot be started ends the wait too, with the reason.
      proc.on('error', (e) => {
        this.stderr += `cannot start ${proc.spawnfile}: ${e.message}\n`;
        this.exited = { code: null, signal: null, error: e };
        resolve(this.exited);
      });
    });
    // stderr is complete only once the pipe closes, after the exit event.
    this.closed = new Promise((resolve) => {
      proc.on('close', () => {
        if (SANITIZER_REPORT.test(this.stderr)) sanitizerReports.push(this.stderr);
        resolve();
      });
    });
    let buf = '';
    proc.stdout.on('data', (d) => {
      this.stdout += d;
      buf += d;
      let i;
      while ((i = buf.indexOf('\n')) >= 0) {
        const line = buf.slice(0, i);
        buf = buf.slice(i + 1);
        try { this.lines.push(JSON.parse(line)); } catch { this.lines.push({ raw: line }); }
      }
    });
    proc.stderr.on('data', (d) => { this.stderr += d; });
  }

  get http() { return `http://127.0.0.1:${this.ports.http}`; }
  get https() { return `https://127.0.0.1:${this.ports.https}`; }
  get metrics() { return `http://127.0.0.1:${this.ports.metrics}`; }
  get console() { return `http://127.0.0.1:${this.ports.console}`; }

  messages() { return this.lines.map((l) => l.msg); }
  findLog(pred) { return this.lines.find((l) => (typeof pred === 'string' ? l.msg?.includes(pred) : pred(l))); }
  async waitLog(pred, timeout = 10000) {
    return waitFor(() => this.findLog(pred), { timeout, what: `log ${pred}` });
  }

  async stop(signal = STOP_SIGNAL, timeout = 40000) {
    if (!this.exited) this.proc.kill(signal);
    const t = setTimeout(() => this.proc.kill('SIGKILL'), timeout);
    const r = await this.exitPromise;
    clearTimeout(t);
    await this.closed;
    if (SANITIZER_REPORT.test(this.stderr)) throw new Error(`sanitizer report:\n${this.stderr}`);
    return r;
  }
}

// Starts the service; resolves once every listener is up (or the process exited).
export async function startService(env = {}, options = {}) {
  const dir = options.dir ?? makeWorkDir(options);
  // A port taken by another suite between the check and the bind ends the start-up;
  // it is tried again on other ports, unless the caller chose the ports.
  const ownPorts = ['HTTP_INT_PORT', 'HTTPS_INT_PORT', 'PROMETHEUS_INT_PORT', 'CONSOLE_INT_PORT'].some((k) => k in env);
  for (let attempt = 1; ; attempt++) {
    const svc = await startOnce(env, options, dir);
    if (!svc.exited || ownPorts || attempt === 3 || !/address already in use/.test(svc.stderr + svc.stdout)) return svc;
    await svc.closed;
  }
}

async function startOnce(env, options, dir) {
  // A port the caller chose is the service's; the others are free ones.
  const port = (name) => (/^\d+$/.test(env[name] ?? '') ? Number(env[name]) : freePort());
  const ports = { http: await port('HTTP_INT_PORT'), https: await port('HTTPS_INT_PORT'), metrics: await port('PROMETHEUS_INT_PORT'), console: await port('CONSOLE_INT_PORT') };
  const fullEnv = {
    PATH: process.env.PATH,
    TZ: 'UTC',
    HTTP_INT_PORT: String(ports.http),
    HTTPS_INT_PORT: String(ports.https),
    PROMETHEUS_INT_PORT: String(ports.metrics),
    CONSOLE_INT_PORT: String(ports.console),
    LOG_LEVEL: 'debug',
    ...Object.fromEntries([...SANITIZER_ENV, ...(LAUNCHER.length > 0 ? LAUNCHER_ENV : [])]
      .filter((k) => process.env[k] !== undefined).map((k) => [k, process.env[k]])),
    ...env,
  };
  for (const [k, v] of Object.entries(fullEnv)) if (v === undefined) delete fullEnv[k];
  const [command, ...args] = [...LAUNCHER, BINARY];
  const proc = spawn(command, args, { cwd: dir, env: fullEnv, stdio: ['ignore', 'pipe', 'pipe'] });
  const svc = new Service(proc, ports, dir);
  if (options.waitReady === false) return svc;
  await waitFor(() => svc.exited || svc.findLog('httpsServer, start on'), { timeout: START_TIMEOUT, what: 'service start' });
  if (svc.exited) return svc;
  // The HTTPS listener logs before it opens; wait until it answers.
  await waitFor(async () => {
    try { await request(`${svc.https}/health`); return true; } catch { return false; }
  }, { what: 'https listener' });
  return svc;
}

// One HTTP(S) request; resolves with { status, headers, body (string), raw (Buffer) }.
export function request(url, { method = 'GET', headers = {}, body = undefined, agent = false, timeout = 15000 } = {}) {
  const u = new URL(url);
  const mod = u.protocol === 'https:' ? https : http;
  return new Promise((resolve, reject) => {
    const req = mod.request({
      hostname: u.hostname, port: u.port, path: u.pathname + u.search, method, headers,
      rejectUnauthorized: false, agent, timeout,
    }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const raw = Buffer.concat(chunks);
        resolve({ status: res.statusCode, headers: res.headers, body: raw.toString('utf8'), raw });
      });
      res.on('error', reject);
    });
    req.on('timeout', () => req.destroy(new Error('request timeout')));
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

// Sends raw bytes on a TCP connection and collects the reply until the peer closes or timeout.
export function rawExchange(port, data, { timeout = 5000, host = '127.0.0.1' } = {}) {
  return new Promise((resolve, reject) => {
    const sock = net.connect(port, host);
    let out = '';
    const t = setTimeout(() => { sock.destroy(); resolve({ data: out, closed: false }); }, timeout);
    sock.on('data', (d) => { out += d; });
    sock.on('close', () => { clearTimeout(t); resolve({ data: out, closed: true }); });
    sock.on('error', (e) => { clearTimeout(t); if (out) resolve({ data: out, closed: true }); else reject(e); });
    sock.on('connect', () => { if (data) sock.write(data); });
  });
}

// Resident memory of a process in KiB.
export function rssKiB(pid) {
  const m = fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(/^VmRSS:\s+(\d+) kB$/m);
  return Number(m[1]);
}

// Opens a TCP (or TLS) connection; resolves once it is usable.
export function connect(port, { secure = false } = {}) {
  return new Promise((resolve, reject) => {
    const sock = secure
      ? tls.connect({ port, host: '127.0.0.1', rejectUnauthorized: false }, () => resolve(sock))
      : net.connect(port, '127.0.0.1', () => resolve(sock));
    sock.on('error', reject);
  });
}

// Sends data, half-closes when asked, and collects the reply until the server
// closes the connection. Resolves { data, closed, ms }; closed is false when
// the server kept the connection past the timeout.
export function exchange(port, data, { secure = false, halfClose = false, timeout = 5000 } = {}) {
  return new Promise((resolve) => {
    const started = Date.now();
    const chunks = [];
    const onConnect = () => {
      sock.write(typeof data === 'string' ? Buffer.from(data, 'latin1') : data);
      if (halfClose) sock.end();
    };
    const sock = secure
      ? tls.connect({ port, host: '127.0.0.1', rejectUnauthorized: false }, onConnect)
      : net.connect(port, '127.0.0.1', onConnect);
    const done = (closed) => {
      clearTimeout(timer);
      sock.destroy();
      resolve({ data: Buffer.concat(chunks).toString('latin1'), closed, ms: Date.now() - started });
    };
    const timer = setTimeout(() => done(false), timeout);
    sock.on('data', (d) => chunks.push(d));
    sock.on('close', () => done(true));
    sock.on('error', () => {});
  });
}

// The secret defaults of data/defaults.env, PEM texts with real line breaks.
export function readDefaults() {
  const out = {};
  for (const line of fs.readFileSync(path.join(REPO, 'data/defaults.env'), 'utf8').split('\n')) {
    const m = line.match(/^([A-Z_]+)="(.*)"$/);
    if (m) out[m[1]] = m[2].replace(/\\n/g, '\n');
  }
  return out;
}

export function basic(user, password) {
  return 'Basic ' + Buffer.from(`${user}:${password}`).toString('base64');
}
