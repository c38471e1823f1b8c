// The first-run command of the README, scripts/try.sh, as a newcomer runs it: from a clean checkout
// (the repository's files copied, nothing generated or installed in it yet), with the binary already
// built here (MNO_BINARY, so the build is not done twice). It must start the service for the sample
// client, run the client through every step, print a console URL that shows those flows, keep the
// service running, and stop it on Ctrl-C (SIGINT to the whole process group, as a terminal sends it).
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { BINARY, REPO, freePort, notUnderWine, request, waitFor } from './harness.mjs';

// The files of the checkout as git has them (tracked, and new ones not ignored), without build
// directories, certificates or node_modules.
function cleanCheckout() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'mno-try-'));
  const files = execFileSync('git', ['ls-files', '-z', '--cached', '--others', '--exclude-standard'], { cwd: REPO, encoding: 'utf8' })
    .split('\0').filter(Boolean);
  for (const f of files) {
    const from = path.join(REPO, f);
    if (!fs.existsSync(from)) continue; // deleted in the work tree
    fs.mkdirSync(path.dirname(path.join(dir, f)), { recursive: true });
    fs.copyFileSync(from, path.join(dir, f));
    fs.chmodSync(path.join(dir, f), fs.statSync(from).mode);
  }
  return dir;
}

test('scripts/try.sh runs the sample client against a fresh service and keeps it for the console until Ctrl-C',
  { skip: notUnderWine('the script starts the Linux binary itself'), timeout: 240000 }, async () => {
    const dir = cleanCheckout();
    assert.ok(!fs.existsSync(path.join(dir, 'data/cert')) && !fs.existsSync(path.join(dir, 'examples/client/node_modules')));
    const ports = { http: await freePort(), https: await freePort(), metrics: await freePort(), console: await freePort(), client: await freePort() };
    const env = {
      PATH: process.env.PATH, HOME: process.env.HOME ?? os.tmpdir(), MNO_BINARY: BINARY,
      HTTP_INT_PORT: String(ports.http), HTTPS_INT_PORT: String(ports.https), PROMETHEUS_INT_PORT: String(ports.metrics),
      CONSOLE_INT_PORT: String(ports.console), CLIENT_LISTEN_PORT: String(ports.client),
    };
    for (const k of ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS', 'npm_config_cache']) if (process.env[k] !== undefined) env[k] = process.env[k];
    // Its own process group, so that Ctrl-C can be sent to the script and everything it started.
    const proc = spawn('./scripts/try.sh', [], { cwd: dir, env, detached: true, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    proc.stdout.on('data', (d) => { out += d; });
    proc.stderr.on('data', (d) => { out += d; });
    const exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })));
    let ended = null;
    exited.then((r) => { ended = r; });
    try {
      await waitFor(() => ended || /Ctrl-C stops it/.test(out), { timeout: 180000, interval: 100, what: 'the client run' });
      assert.equal(ended, null, out);
      assert.match(out, /^all 9 steps passed$/m, out);
      assert.match(out, /^try: the sample client finished every step\.$/m, out);

      // The console URL printed shows the flows the client just ran.
      const consoleUrl = out.match(/^try: console +(http:\/\/127\.0\.0\.1:\d+\/)/m)?.[1];
      assert.equal(consoleUrl, `http://127.0.0.1:${ports.console}/`, out);
      const page = await request(consoleUrl);
      assert.equal(page.status, 200);
      assert.match(page.headers['content-type'], /text\/html/);
      const { events } = JSON.parse((await request(`${consoleUrl}api/events?limit=1000`)).body);
      const seen = (kind, p, status) => events.some((e) => e.kind === kind && new URL(e.url).pathname === p && e.status === status);
      assert.ok(seen('request', '/oidc/token', 200), 'the code exchange');
      assert.ok(seen('request', '/oidc/si-authorize', 200), 'the SI request');
      assert.ok(seen('notification', '/notification', 204), "the notification, answered by the client's own URL");

      // Ctrl-C: the service stops in order, the script exits with the client's status.
      process.kill(-proc.pid, 'SIGINT');
      const { code } = await waitFor(() => ended, { timeout: 60000, interval: 100, what: 'the exit after SIGINT' });
      assert.equal(code, 0, out);
      await assert.rejects(request(`http://127.0.0.1:${ports.http}/health`, { timeout: 2000 }), 'the service is gone');
      const log = fs.readFileSync(path.join(dir, 'build/try/service.log'), 'utf8');
      assert.match(log, /notifier service, success stop/);
      assert.doesNotMatch(log, /ERROR: (AddressSanitizer|LeakSanitizer)|runtime error: /);
    } finally {
      if (ended === null) {
        try { process.kill(-proc.pid, 'SIGKILL'); } catch { /* gone */ }
      }
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
