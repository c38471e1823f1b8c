// The service spine on the built binary: start-up from defaults, health and
// version, plain errors, metrics, fatal start-up lines and the orderly stop.
import assert from 'node:assert/strict';
import net from 'node:net';
import { after, before, describe, test } from 'node:test';
import { freePort, notUnderWine, rawExchange, request, startService, waitFor } from './harness.mjs';

const FATAL_LINE = /^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2} /;

describe('service with default settings', () => {
  let svc;
  before(async () => { svc = await startService(); });
  after(async () => { await svc.stop(); });

  test('health answers JSON on both listeners', async () => {
    for (const base of [svc.http, svc.https]) {
      const r = await request(`${base}/health`);
      assert.equal(r.status, 200);
      assert.equal(r.headers['content-type'], 'application/json; charset=utf-8');
      assert.equal(r.headers.server, 'Test Mobile Network Operator');
      assert.ok(r.body.endsWith('}\n'), r.body);
      const j = JSON.parse(r.body);
      assert.deepEqual(Object.keys(j), ['status', 'description', 'time']);
      assert.equal(j.status, 'OK');
      assert.equal(j.description, 'OK');
      assert.match(j.time, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}(Z|[+-]\d\d:\d\d)$/);
    }
  });

  test('version reports the unset version', async () => {
    const r = await request(`${svc.https}/version`);
    assert.equal(r.status, 200);
    const j = JSON.parse(r.body);
    assert.deepEqual(Object.keys(j), ['version', 'time']);
    assert.equal(j.version, 'version_not_set');
  });

  test('X-Request-Id hides the service endpoints', async () => {
    const h = await request(`${svc.http}/health`, { headers: { 'X-Request-Id': 'abc' } });
    assert.equal(h.status, 200);
    assert.equal(h.body, '');
    assert.equal(h.headers['content-type'], undefined);
    const v = await request(`${svc.http}/version`, { headers: { 'X-Request-Id': '1' } });
    assert.equal(v.status, 404);
    assert.equal(v.body, '404 page not found\n');
  });

  test('unknown paths and wrong methods get plain errors with the Server header', async () => {
    const cases = [
      ['GET', '/nothing', 404, '404 page not found\n'],
      ['GET', '/health/', 404, '404 page not found\n'],
      ['GET', '/HEALTH', 404, '404 page not found\n'],
      ['POST', '/oidc/token/', 404, '404 page not found\n'],
      ['POST', '/health', 405, 'Method Not Allowed\n'],
      ['DELETE', '/version', 405, 'Method Not Allowed\n'],
    ];
    for (const [method, path, status, body] of cases) {
      const r = await request(`${svc.http}${path}`, { method });
      assert.equal(r.status, status, `${method} ${path}`);
      assert.equal(r.body, body);
      assert.equal(r.headers['content-type'], 'text/plain; charset=utf-8');
      assert.equal(r.headers['x-content-type-options'], 'nosniff');
      assert.equal(r.headers.server, 'Test Mobile Network Operator');
    }
  });

  test('metrics listener exposes per-path series on any path', async () => {
    await request(`${svc.http}/health`);
    await request(`${svc.http}/nothing-here`);
    const r = await request(`${svc.metrics}/any/path`);
    assert.equal(r.status, 200);
    assert.match(r.headers['content-type'], /^text\/plain; version=0\.0\.4/);
    assert.match(r.body, /# HELP http_request_duration_seconds The latency of the HTTP requests\./);
    assert.match(r.body, /# TYPE http_response_size_bytes histogram/);
    assert.match(r.body, /# HELP http_requests_inflight The number of inflight requests being handled at the same time\./);
    assert.match(r.body, /http_request_duration_seconds_count\{code="200",handler="\/health",method="GET",service=""\} \d+/);
    assert.match(r.body, /http_request_duration_seconds_count\{code="404",handler="\/nothing-here",method="GET",service=""\} 1/);
    assert.match(r.body, /http_response_size_bytes_bucket\{code="404",handler="\/nothing-here",method="GET",service="",le="100"\} 1/);
    assert.match(r.body, /process_resident_memory_bytes \d/);
    assert.match(r.body, /promhttp_metric_handler_requests_total\{code="200"\} \d/);
  });

  test('a malformed request gets 400 and the connection closes', async () => {
    const r = await rawExchange(svc.ports.http, 'GARBAGE\r\n\r\n');
    assert.match(r.data, /^HTTP\/1\.1 400 Bad Request\r\n/);
    assert.ok(r.closed);
  });

  test('a header block over the limit gets 431', async () => {
    const big = 'x'.repeat(12000);
    const r = await rawExchange(svc.ports.http, `GET /health HTTP/1.1\r\nHost: a\r\nX-Big: ${big}\r\n\r\n`);
    assert.match(r.data, /^HTTP\/1\.1 431 Request Header Fields Too Large\r\n/);
    assert.ok(r.closed);
  });

  test('keep-alive serves several requests on one connection', async () => {
    const req = 'GET /health HTTP/1.1\r\nHost: a\r\n\r\n';
    const r = await rawExchange(svc.ports.http, req + req + 'GET /version HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n');
    assert.equal(r.data.match(/HTTP\/1\.1 200 OK/g).length, 3);
    assert.ok(r.closed);
  });
});

describe('header read timeout', () => {
  let svc;
  before(async () => { svc = await startService({ REQUEST_READ_HEADER_TIMEOUT_MILLISECONDS: '300' }); });
  after(async () => { await svc.stop(); });

  test('a client that never finishes its header is cut while others are served', async () => {
    const started = Date.now();
    const slow = rawExchange(svc.ports.http, 'GET /health HTTP/1.1\r\nHost: a\r\n', { timeout: 5000 });
    const other = await request(`${svc.http}/health`);
    assert.equal(other.status, 200);
    const r = await slow;
    assert.ok(r.closed, 'slow connection closed');
    assert.equal(r.data, '');
    assert.ok(Date.now() - started < 3000);
  });
});

describe('start-up failures', () => {
  test('bad settings give the exact fatal lines', async () => {
    const cases = [
      [{ SI_AUTH_TTL_SECONDS: '10' }, 'incorrect config: SI_AUTH_TTL_SECONDS can\'t be smaller SI_NOTIFY_DELAY_SECONDS'],
      [{ KORVANEL_MODE: 'standard' }, 'incorrect config: KORVANEL_MODE can be "standart", "megafon" or "pure-megafon" only'],
      [{ ERROR_MODE: '' }, 'incorrect config: ERROR_MODE can be "disabled" or "enabled" only'],
      [{ TOKEN_TTL_SECONDS: 'abc', SMS_OTP_ATTEMPTS_COUNT: 'x' },
        'fail get config from Env: TOKEN_TTL_SECONDS: parsing "abc" as a 32-bit integer: invalid syntax. ' +
        'SMS_OTP_ATTEMPTS_COUNT: parsing "x" as a 32-bit integer: invalid syntax'],
    ];
    for (const [env, line] of cases) {
      const svc = await startService(env, { waitReady: false });
      const { code } = await svc.exitPromise;
      assert.equal(code, 1, JSON.stringify(env));
      assert.match(svc.stderr, FATAL_LINE);
      assert.equal(svc.stderr.replace(FATAL_LINE, ''), line + '\n');
    }
  });

  test('without the defaults file the service key is missing', async () => {
    const svc = await startService({}, { waitReady: false, defaultsEnv: false });
    const { code } = await svc.exitPromise;
    assert.equal(code, 1);
    assert.match(svc.stderr, / fail on create publicKey: crypt, GetPublicKeyFromString, /);
  });

  test('a port in use ends with the matching fail open port line', async () => {
    const blocker = net.createServer();
    const port = await freePort();
    await new Promise((r) => blocker.listen(port, r));
    try {
      const svc = await startService({ HTTP_INT_PORT: String(port) }, { waitReady: false });
      const { code } = await svc.exitPromise;
      assert.equal(code, 1);
      assert.match(svc.stderr, new RegExp(` httpServer, fail open port: listen tcp :${port}: bind: address already in use\\n$`));
    } finally {
      blocker.close();
    }
  });

  test('a missing certificate ends with httpsServer, fail start after the start line', async () => {
    const svc = await startService({}, { waitReady: false, cert: false });
    const { code } = await svc.exitPromise;
    assert.equal(code, 1);
    assert.match(svc.stderr, / httpsServer, fail start: open \.\/data\/cert\/server\.crt: no such file or directory\n$/);
    assert.ok(svc.findLog('httpsServer, start on: :'));
  });
});

describe('orderly stop', () => {
  // Under Wine, SIGINT arrives as the console's Ctrl-C event; SIGTERM has no Windows
  // counterpart there (Wine ends the process at once). Without the console its lines are absent.
  for (const [signal, name, skip, env] of [
    ['SIGTERM', 'terminated', notUnderWine('SIGTERM ends a Wine process without a console event'), {}],
    ['SIGINT', 'interrupt', false, { CONSOLE_INT_PORT: '0' }],
  ]) {
    test(`${signal} is reported as ${name}, logs the stop lines in order and exits 0`, { skip }, async () => {
      const svc = await startService(env);
      const r = await svc.stop(signal);
      assert.equal(r.code, 0, svc.stderr);
      const msgs = svc.messages();
      const from = msgs.indexOf(`got signal from OS: ${name}. Exit...`);
      assert.ok(from >= 0, msgs.join('\n'));
      const consoleLines = env.CONSOLE_INT_PORT === '0' ? [] : ['consoleServer, shutdown...', 'consoleServer, success shutdown'];
      assert.deepEqual(msgs.slice(from + 1, from + 7 + consoleLines.length), [
        'httpsServer, shutdown...', 'httpsServer, success shutdown',
        'httpServer, shutdown...', 'httpServer, success shutdown',
        ...consoleLines,
        'prometheusServer, shutdown... ', 'prometheusServer, success shutdown',
      ]);
      assert.ok(!msgs.some((m) => m.startsWith('consoleServer')) || consoleLines.length > 0);
      for (const l of svc.lines) {
        assert.deepEqual(Object.keys(l), ['level', 'msg', 'time']);
      }
      // Whole lines of bytes as written, "\n" alone ending each (no "\r\n" on Windows).
      assert.ok(svc.stdout.endsWith('\n') && !svc.stdout.includes('\r'));
    });
  }
});
