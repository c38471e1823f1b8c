// The sample client of examples/client, run as an engineer runs it (its own CLI, its own npm
// packages) against the built service, in each operator variant and personal-data format. The
// client exits non-zero when any step fails; its final "result:" line is checked against the
// shipped data set, so the example cannot drift from the service.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import { REPO, freePort, makeWorkDir, request, startService } from './harness.mjs';
import { scopeClaims } from './flow.mjs';

const CLIENT_DIR = path.join(REPO, 'examples/client');
const SUB = '81eedf33-e456-6abc-ac69-39768f35d5cf';
// KYC_ASSERTED of the client against mc_kyc_plain.json: one wrong value, one claim not on record.
const KYC_RESULT = { birthdate_match: 'N-AV', family_name_match: 'Y', given_name_match: 'Y', place_of_birth_match: 'N-NA', sub: SUB };

function runClient(env, args = []) {
  return new Promise((resolve, reject) => {
    const proc = spawn(process.execPath, ['client.mjs', ...args], {
      cwd: CLIENT_DIR, env: { PATH: process.env.PATH, ...env }, stdio: ['ignore', 'pipe', 'pipe'],
    });
    let out = '';
    proc.stdout.on('data', (d) => { out += d; });
    proc.stderr.on('data', (d) => { out += d; });
    const timer = setTimeout(() => proc.kill('SIGKILL'), 60000);
    proc.on('error', reject);
    proc.on('close', (code, signal) => { clearTimeout(timer); resolve({ code, signal, out }); });
  });
}

// One service and one client run; the service reaches the client on its own port, unless
// serviceEnv says otherwise. Resolves with the client's exit status, output and duration.
async function runClientAgainstService(serviceEnv, { https = false, clientEnv = {} } = {}) {
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  const svc = await startService({
    CLIENT_REDIRECT_URL: `${base}/callback`,
    CLIENT_JWKS_URL_AUTH: `${base}/jwks`,
    CLIENT_JWKS_URL_USERINFO: `${base}/jwks`,
    CLIENT_NOTIFICATION_URL: `${base}/notification`,
    CLIENT_SMS_OTP_NOTIFICATION_URL: `${base}/sms-otp-notification`,
    SI_NOTIFY_DELAY_SECONDS: '1',
    ...serviceEnv,
  }, { scenarios: true });
  try {
    assert.equal(svc.exited, null, svc.stderr);
    const started = Date.now();
    const run = await runClient({
      MNO_ISSUER: https ? svc.https : svc.http,
      CLIENT_LISTEN_PORT: String(port),
      // The test certificate is self-signed: trust it rather than switch verification off.
      NODE_EXTRA_CA_CERTS: path.join(svc.dir, 'data/cert/server.crt'),
      ...clientEnv,
    });
    return { ...run, ms: Date.now() - started, svc };
  } finally {
    await svc.stop();
  }
}

async function runAgainstService(serviceEnv, options) {
  const run = await runClientAgainstService(serviceEnv, options);
  const line = run.out.split('\n').find((l) => l.startsWith('result: '));
  assert.equal(run.code, 0, run.out);
  assert.ok(line, run.out);
  return { result: JSON.parse(line.slice('result: '.length)), out: run.out, svc: run.svc };
}

describe('sample client', { concurrency: 2 }, () => {
  test('its npm packages are installed (scripts/test.sh runs npm ci there)', () => {
    assert.ok(fs.existsSync(path.join(CLIENT_DIR, 'node_modules/openid-client')), 'run: (cd examples/client && npm ci)');
  });

  const cases = [
    { name: 'defaults: standart, SIM_OK, JSON data, form notification', env: {},
      format: 'json', notification: 'application/x-www-form-urlencoded', leading: false, reply: ['auth_req_id', 'correlation_id', 'expires_in'] },
    { name: 'megafon, JWE data, JSON notification, over HTTPS', env: { KORVANEL_MODE: 'megafon', USERINFO_DATA_FORMAT: 'jwe', SI_NOTIFY_CONTENT_TYPE: 'json' }, https: true,
      format: 'jwe', notification: 'application/json', leading: true, reply: ['auth_req_id', 'correlation_id', 'expires_in'] },
    { name: 'pure-megafon with SMS OTP, nested JWT data', env: { KORVANEL_MODE: 'pure-megafon', AUTHENTICATION_METHOD: 'SMS_OTP', USERINFO_DATA_FORMAT: 'nested_jwt', SI_NOTIFY_DELAY_SECONDS: '10' },
      format: 'nested_jwt', notification: 'application/x-www-form-urlencoded', leading: true, smsOtp: true,
      reply: ['auth_req_id', 'correlation_id', 'expires_in', 'leading_kyc_match', 'smsotp_enabled', 'smsotp_endpoint'] },
    // The SMS OTP notification must come before the session (SI_NOTIFY_DELAY_SECONDS) ends.
    { name: 'standart with SMS OTP notification', env: { AUTHENTICATION_METHOD: 'SMS_OTP', SI_NOTIFY_DELAY_SECONDS: '10', SMS_OTP_NOTIFICATION_DELAY_SECONDS: '0' },
      format: 'json', notification: 'application/x-www-form-urlencoded', leading: false, smsOtp: true, reply: ['auth_req_id', 'correlation_id', 'expires_in'] },
  ];
  const expectedClaims = scopeClaims('mc_kyc_plain');

  for (const c of cases) {
    test(c.name, async () => {
      const { result, svc } = await runAgainstService(c.env, { https: c.https });
      assert.equal(result.redirect.sub, SUB);
      assert.deepEqual(result.redirect.amr, [c.env.AUTHENTICATION_METHOD ?? 'SIM_OK']);
      assert.deepEqual(result.si.reply, c.reply);
      assert.equal(result.si.contentType, c.notification);
      assert.equal(result.si.leadingKycMatch, c.leading);
      assert.equal(result.smsOtpConfirmed === true, c.smsOtp === true);
      for (const [flow, data] of [['redirect', result.redirect.personalData], ['si', result.si.personalData]]) {
        assert.equal(data.premiumInfo.format, c.format, flow);
        assert.deepEqual(data.premiumInfo.claims, expectedClaims, flow);
        assert.equal(data.kyc.format, c.format, flow);
        assert.deepEqual(data.kyc.result, KYC_RESULT, flow);
      }
      // The service saw the request object signed with the client's own key, fetched from /jwks.
      assert.ok(svc.findLog('requestObject, saved in cache publicKey for clientKey: testClient'), 'RS256 key fetched');
    });
  }

  test('the private_key_jwt run: the assertion signed with the client\'s own key, ES256 ID tokens', async () => {
    const port = await freePort();
    const base = `http://127.0.0.1:${port}`;
    const dir = makeWorkDir();
    fs.writeFileSync(path.join(dir, 'data/clients.json'), JSON.stringify({
      'mobile-private-key-jwt': { redirect_uris: [`${base}/callback`], token_endpoint_auth_method: 'private_key_jwt', jwks_uri: `${base}/jwks`, id_token_signed_response_alg: 'ES256' },
    }));
    const svc = await startService({ CLIENT_JWKS_URL_USERINFO: `${base}/jwks` }, { dir });
    try {
      assert.equal(svc.exited, null, svc.stderr);
      const run = await runClient({ MNO_ISSUER: svc.http, CLIENT_LISTEN_PORT: String(port) }, ['--private-key-jwt']);
      assert.equal(run.code, 0, run.out);
      const line = run.out.split('\n').find((l) => l.startsWith('result: '));
      const result = JSON.parse(line.slice('result: '.length));
      assert.equal(result.clientId, 'mobile-private-key-jwt');
      assert.equal(result.redirect.sub, SUB);
      assert.deepEqual(result.redirect.personalData.premiumInfo.claims, scopeClaims('mc_kyc_plain'));
      // The operator fetched the client's key set (to check the assertion): its journal has the fetch.
      const events = JSON.parse((await request(`${svc.console}/api/events?kind=key_fetch`)).body).events;
      assert.ok(events.some((e) => e.url === `${base}/jwks`), JSON.stringify(events.map((e) => e.url)));
    } finally {
      await svc.stop();
    }
  });

  test('the backchannel poll run, as a poll client of the example clients table', async () => {
    const dir = makeWorkDir();
    fs.copyFileSync(path.join(REPO, 'data/clients.example.json'), path.join(dir, 'data/clients.json'));
    const svc = await startService({ SI_NOTIFY_DELAY_SECONDS: '1' }, { dir });
    try {
      assert.equal(svc.exited, null, svc.stderr);
      const run = await runClient({ MNO_ISSUER: svc.http, SCOPE: 'openid mc_kyc_plain' }, ['--ciba-poll']);
      assert.equal(run.code, 0, run.out);
      const line = run.out.split('\n').find((l) => l.startsWith('result: '));
      const { ciba } = JSON.parse(line.slice('result: '.length));
      assert.equal(ciba.alg, 'PS256');
      assert.ok(ciba.polls >= 1);
      assert.deepEqual(ciba.claims, scopeClaims('mc_kyc_plain'));
      // The service saw the polls of this client.
      assert.ok(svc.findLog((l) => l.msg?.startsWith('handleToken, backchannel grant redeemed, clientID: web-post-ps256')), run.out);
    } finally {
      await svc.stop();
    }
  });

  // The client reports a failure the moment it is known and in words: never a wait for a callback
  // or notification that cannot come, never "code=null" or "cause: {}". The test subscribers of the
  // shipped scenario table make each failure; the last case is a service left with its own redirect URI.
  const failures = [
    { name: 'a subscriber who denies', login: 'MSISDN:99900000001', step: 2,
      says: /denied: the subscriber refused the authorization \(or the operator did for them\); error "access_denied"/ },
    { name: 'an error notification', login: 'MSISDN:99900000013', step: 7,
      says: /error notification: denied: the subscriber refused the authorization .*error "access_denied"/ },
    { name: 'a notification with a wrong bearer token', login: 'MSISDN:99900000031', step: 6,
      says: /notification to \/notification was refused: its bearer token is not the client_notification_token of the request object/ },
    { name: 'a notification without a bearer token', login: 'MSISDN:99900000032', step: 6,
      says: /notification to \/notification was refused: it carries no bearer token/ },
    { name: 'a notification whose body is malformed', login: 'MSISDN:99900000033', step: 6,
      says: /notification to \/notification was refused: its body is not the application\/x-www-form-urlencoded it says it is/ },
    { name: 'the token endpoint refusing the client', login: 'MSISDN:99900000011', step: 2,
      says: /\/oidc\/token answered 400: this client's credentials were not accepted \(CLIENT_ID, CLIENT_SECRET\); error "invalid_client"/ },
    { name: 'the service registered with another redirect URI', serviceEnv: { CLIENT_REDIRECT_URL: 'https://sp-demo.tarnwell-test-mno.test/callback' }, step: 2,
      says: /answered the authorization request with 400 .*invalid request parameter \\"redirect_uri\\".* its setting CLIENT_REDIRECT_URL, must be exactly http:\/\/127\.0\.0\.1:\d+\/callback/ },
  ];
  for (const f of failures) {
    test(`reports at once, in words: ${f.name}`, async () => {
      const run = await runClientAgainstService(f.serviceEnv ?? {}, { clientEnv: f.login ? { LOGIN_HINT: f.login } : {} });
      assert.equal(run.code, 1, run.out);
      const line = run.out.split('\n').find((l) => l.startsWith('step '));
      assert.ok(line?.startsWith(`step ${f.step} failed: `), run.out);
      assert.match(line, f.says);
      assert.doesNotMatch(run.out, /=null|cause: \{\}|^result: /m);
      // Far below the waits of a callback (30 s) or a notification (150 s) that will not come.
      assert.ok(run.ms < 15000, `${run.ms} ms`);
    });
  }
});
