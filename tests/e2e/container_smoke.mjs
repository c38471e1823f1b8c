// Smoke test of the container image, run by `scripts/container.sh test` (not by the test command:
// it needs a built image). Starts one container with published ports on 127.0.0.1 and checks
// health, discovery, a redirect flow, an SI flow whose notification reaches a receiver on this
// host, and a clean stop on SIGTERM; reports the image size and the time from `run` to a healthy
// /health. Podman gives the container a user-mode network (slirp4netns) whose gateway leads to
// this host's loopback, so every packet on this host stays on 127.0.0.1; docker runs it on the
// host network.
//   MNO_ENGINE=podman|docker MNO_IMAGE=<image> node tests/e2e/container_smoke.mjs
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { performance } from 'node:perf_hooks';
import { after, before, describe, test } from 'node:test';
import { freePort, request, waitFor } from './harness.mjs';
import { NotificationReceiver } from './peers.mjs';
import { REDIRECT, issueToken } from './flow.mjs';
import { claimsFor, signHS256, siAuthorize } from './si_helpers.mjs';

const ENGINE = process.env.MNO_ENGINE ?? 'podman';
const IMAGE = process.env.MNO_IMAGE ?? 'localhost/tarnwell-test-mno:latest';
const NAME = `mno-smoke-${process.pid}`;

function engine(args, { check = true, timeout = 120000 } = {}) {
  const r = spawnSync(ENGINE, args, { encoding: 'utf8', timeout });
  if (check) assert.equal(r.status, 0, `${ENGINE} ${args.join(' ')}: ${r.stderr}`);
  return r;
}
const logs = () => { const r = engine(['logs', NAME], { check: false }); return `${r.stdout}${r.stderr}`; };

describe(`container image ${IMAGE} (${ENGINE})`, () => {
  const receiver = new NotificationReceiver();
  const svc = {};
  let notificationUrl;
  let coldStartMs;

  before(async () => {
    await receiver.start();
    const ports = { http: await freePort(), https: await freePort(), metrics: await freePort() };
    svc.http = `http://127.0.0.1:${ports.http}`;
    svc.https = `https://127.0.0.1:${ports.https}`;
    svc.metrics = `http://127.0.0.1:${ports.metrics}`;
    const common = ['-e', 'SI_NOTIFY_DELAY_SECONDS=1', '-e', `CLIENT_REDIRECT_URL=${REDIRECT}`];
    let args;
    if (ENGINE === 'podman') {
      // With allow_host_loopback, slirp4netns forwards 10.0.2.2 to this host's 127.0.0.1; podman's
      // own host.containers.internal names an address that does not lead there.
      notificationUrl = `http://client-host:${receiver.port}/notification`;
      args = ['--network', 'slirp4netns:allow_host_loopback=true', '--add-host=client-host:10.0.2.2',
        '-p', `127.0.0.1:${ports.http}:8013`, '-p', `127.0.0.1:${ports.https}:44313`, '-p', `127.0.0.1:${ports.metrics}:9093`];
    } else {
      notificationUrl = receiver.url('/notification');
      args = ['--network', 'host', '-e', `HTTP_INT_PORT=${ports.http}`, '-e', `HTTPS_INT_PORT=${ports.https}`,
        '-e', `PROMETHEUS_INT_PORT=${ports.metrics}`];
    }
    engine(['rm', '-f', NAME], { check: false });
    const started = performance.now();
    engine(['run', '-d', '--name', NAME, ...args, ...common, '-e', `CLIENT_NOTIFICATION_URL=${notificationUrl}`, IMAGE]);
    await waitFor(async () => {
      try { return (await request(`${svc.http}/health`, { timeout: 1000 })).status === 200; } catch { return false; }
    }, { timeout: 60000, interval: 25, what: `/health of the container; its log:\n${logs()}` });
    coldStartMs = performance.now() - started;
  });

  after(async () => {
    engine(['rm', '-f', '-t', '1', NAME], { check: false });
    await receiver.close();
  });

  test('image size and cold start', (t) => {
    const size = Number(engine(['image', 'inspect', IMAGE, '--format', '{{.Size}}']).stdout.trim());
    t.diagnostic(`image size: ${(size / 1e6).toFixed(1)} MB`);
    t.diagnostic(`from run to a healthy /health: ${Math.round(coldStartMs)} ms`);
    console.log(`image size: ${(size / 1e6).toFixed(1)} MB; from run to a healthy /health: ${Math.round(coldStartMs)} ms`);
  });

  test('HEALTHCHECK reports healthy', async () => {
    if (ENGINE === 'podman') {
      await waitFor(() => engine(['healthcheck', 'run', NAME], { check: false }).status === 0, { timeout: 30000, interval: 200, what: 'podman healthcheck' });
    } else {
      await waitFor(() => engine(['inspect', '--format', '{{.State.Health.Status}}', NAME]).stdout.trim() === 'healthy',
        { timeout: 60000, interval: 500, what: 'docker health status' });
    }
  });

  test('runs as a non-root user with data/ as shipped and a certificate made at first start', () => {
    assert.notEqual(engine(['exec', NAME, 'id', '-u']).stdout.trim(), '0');
    const files = engine(['exec', NAME, 'ls', 'data', 'data/cert', 'data/premiuminfo']).stdout;
    for (const f of ['defaults.env', 'server.crt', 'server.key', 'mc_kyc_plain.json']) assert.match(files, new RegExp(f));
    assert.match(logs(), /generated data\/cert\/server\.crt/);
  });

  test('health over HTTP and HTTPS, metrics, discovery under the published origin', async () => {
    for (const base of [svc.http, svc.https]) {
      const r = await request(`${base}/health`);
      assert.equal(r.status, 200);
      assert.equal(JSON.parse(r.body).status, 'OK');
    }
    const m = await request(`${svc.metrics}/metrics`);
    assert.match(m.body, /http_request_duration_seconds_bucket/);
    const d = JSON.parse((await request(`${svc.http}/.well-known/openid-configuration`)).body);
    assert.equal(d.issuer, svc.http);
    assert.equal(d.token_endpoint, `${svc.http}/oidc/token`);
  });

  test('redirect flow: code, token, premium info', async () => {
    const token = await issueToken(svc.http, 'openid mc_identity_basic');
    const r = await request(`${svc.http}/oidc/premiuminfo`, { headers: { Authorization: `Bearer ${token}` } });
    assert.equal(r.status, 200, r.body);
    assert.equal(JSON.parse(r.body).family_name, 'Коровникова');
  });

  test('SI flow: the notification reaches the host', async () => {
    const claims = claimsFor(svc, receiver, { notification_uri: notificationUrl });
    const r = await siAuthorize(svc.http, await signHS256(claims));
    assert.equal(r.status, 200, r.body);
    const { auth_req_id: id } = JSON.parse(r.body);
    const note = await waitFor(() => receiver.on('/notification').find((n) => n.form?.auth_req_id === id),
      { timeout: 20000, what: `notification; container log:\n${logs()}` });
    assert.equal(note.headers.authorization, `Bearer ${claims.client_notification_token}`);
    assert.equal(note.form.token_type, 'Bearer');
    const pi = await request(`${svc.http}/oidc/premiuminfo`, { headers: { Authorization: `Bearer ${note.form.access_token}` } });
    assert.equal(pi.status, 200, pi.body);
  });

  test('stops cleanly on SIGTERM', (t) => {
    const started = performance.now();
    engine(['stop', '-t', '40', NAME], { timeout: 60000 });
    t.diagnostic(`stop took ${Math.round(performance.now() - started)} ms`);
    assert.equal(engine(['inspect', '--format', '{{.State.ExitCode}}', NAME]).stdout.trim(), '0');
    const log = logs();
    assert.match(log, /got signal from OS: terminated/);
    assert.match(log, /notifier service, success stop/);
  });
});
