// SMS OTP confirmation of the server-initiated flow in the three protocol variants.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { request, startService, waitFor } from './harness.mjs';
import { KeySetServer, NotificationReceiver } from './peers.mjs';
import { claimsFor, signHS256, siAuthorize } from './si_helpers.mjs';

let receiver, keyset;
before(async () => {
  receiver = await new NotificationReceiver().start();
  keyset = await new KeySetServer().start();
});
after(async () => { await receiver.close(); await keyset.close(); });

async function startOTP(env = {}) {
  return startService({
    AUTHENTICATION_METHOD: 'SMS_OTP', SI_NOTIFY_DELAY_SECONDS: '3', SMS_OTP_NOTIFICATION_DELAY_SECONDS: '0',
    CLIENT_NOTIFICATION_URL: receiver.url('/notification'), CLIENT_SMS_OTP_NOTIFICATION_URL: receiver.url('/sms'),
    CLIENT_JWKS_URL_AUTH: keyset.url, ...env,
  });
}

async function start(svc, overrides = {}) {
  const r = await siAuthorize(svc.http, await signHS256(claimsFor(svc, receiver, overrides)));
  assert.equal(r.status, 200, r.body);
  return JSON.parse(r.body);
}

const smsFor = (id) => () => receiver.on('/sms').find((x) => x.json?.auth_req_id === id);
const notificationsFor = (id) => receiver.on('/notification').filter((x) => x.form?.auth_req_id === id);

function confirm(url, body) {
  return request(url, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
}

describe('standart', () => {
  let svc;
  before(async () => { svc = await startOTP(); });
  after(async () => { await svc.stop(); });

  test('SMS OTP notification, wrong codes counting down, then the session is gone', async () => {
    const reply = await start(svc);
    const sms = await waitFor(smsFor(reply.auth_req_id), { what: 'sms notification' });
    assert.equal(sms.headers.authorization, 'Bearer client-notif-token-1');
    assert.deepEqual(Object.keys(sms.json), ['auth_req_id', 'correlation_id', 'smsotp_endpoint', 'send']);
    assert.deepEqual(sms.json.send, { verify_code: 'enter_otp_code' });
    assert.equal(sms.json.correlation_id, 'corr-si-1');
    const url = sms.json.smsotp_endpoint;
    assert.match(url, new RegExp(`^${svc.http}/verify/[0-9a-f-]{36}$`));
    for (const left of [2, 1, 0]) {
      const r = await confirm(url, { verify_code: '0000' });
      assert.equal(r.status, 400);
      assert.equal(r.body, `{"error":"invalid_request","error_description":"invalid otp code","retry_count":${left}}`);
    }
    const gone = await confirm(url, { verify_code: '8605' });
    assert.equal(gone.status, 404);
    assert.equal(gone.body, '{"error":"invalid_token","error_description":"sms session not found"}');
  });

  test('the right code settles at once; the time-out never arrives', async () => {
    const reply = await start(svc);
    const sms = await waitFor(smsFor(reply.auth_req_id));
    assert.equal((await confirm(sms.json.smsotp_endpoint, { verify_code: '1' })).status, 400);
    const started = Date.now();
    const ok = await confirm(sms.json.smsotp_endpoint, { verify_code: '8605' });
    assert.equal(ok.status, 200);
    assert.equal(ok.body, '');
    const n = await waitFor(() => notificationsFor(reply.auth_req_id)[0]);
    assert.ok(n.at - started < 1500, 'sent at once');
    assert.ok(n.form.access_token && n.form.id_token);
    assert.equal(n.form.leading_kyc_match, undefined);
    // Past the session's end on the service clock: a time-out still waiting would go out now.
    const advanced = await request(`${svc.console}/api/clock`, {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ advance_seconds: 4 }),
    });
    assert.equal(advanced.status, 200, advanced.body);
    const { notifications } = JSON.parse((await request(`${svc.console}/api/pending`)).body);
    assert.equal(notifications.filter((p) => p.auth_req_id === reply.auth_req_id).length, 0, 'nothing waits');
    assert.equal(notificationsFor(reply.auth_req_id).length, 1, 'the time-out was replaced');
  });

  test('without a code the time-out notification goes out', async () => {
    const reply = await start(svc);
    const n = await waitFor(() => notificationsFor(reply.auth_req_id)[0], { timeout: 6000 });
    assert.deepEqual(n.form, { auth_req_id: reply.auth_req_id, correlation_id: 'corr-si-1', error: 'access_failure', error_description: 'timeout' });
  });

  test('request errors', async () => {
    const cases = [
      [`${svc.http}/verify/`, { verify_code: '1' }, 404, '{"error":"invalid_token","error_description":"url id not found"}'],
      [`${svc.http}/verify/unknown-id`, { verify_code: '1' }, 404, '{"error":"invalid_token","error_description":"sms session not found"}'],
      [`${svc.http}/verify/x`, {}, 400, '{"error":"invalid_request","error_description":"required parameter \\"verify_code\\" is missing or empty"}'],
    ];
    for (const [url, body, status, text] of cases) {
      const r = await confirm(url, body);
      assert.equal(r.status, status, url);
      assert.equal(r.body, text);
    }
    const ct = await request(`${svc.http}/verify/x`, { method: 'POST', headers: { 'Content-Type': 'text/plain' }, body: '{}' });
    assert.equal(ct.body, '{"error":"invalid_request","error_description":"invalid content-type"}');
    const bad = await request(`${svc.http}/verify/x`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{"verify_code":' });
    assert.equal(bad.status, 500);
    assert.equal((await request(`${svc.http}/verify/x`)).status, 405);
  });
});

test('megafon: SMS notification at once with fresh ids; the token notification carries the SI auth_req_id', async () => {
  const svc = await startOTP({ KORVANEL_MODE: 'megafon' });
  try {
    const reply = await start(svc);
    const sms = await waitFor(smsFor(reply.auth_req_id));
    assert.deepEqual(Object.keys(sms.json), ['auth_req_id', 'correlation_id', 'smsotp_endpoint', 'leading_kyc_match', 'send']);
    assert.equal(sms.json.leading_kyc_match, true);
    assert.deepEqual(Object.keys(sms.json.send), ['auth_req_id', 'correlation_id', 'verify_code']);
    assert.notEqual(sms.json.send.auth_req_id, reply.auth_req_id);
    const ok = await confirm(sms.json.smsotp_endpoint, { verify_code: '8605' });
    assert.equal(ok.status, 200);
    const n = await waitFor(() => notificationsFor(reply.auth_req_id)[0]);
    assert.equal(n.form.leading_kyc_match, 'true');
    assert.ok(n.form.access_token);
  } finally { await svc.stop(); }
});

test('pure-megafon: no SMS notification, ids checked, its own replies', async () => {
  const svc = await startOTP({ KORVANEL_MODE: 'pure-megafon' });
  try {
    const reply = await start(svc);
    const url = reply.smsotp_endpoint;
    const body = (extra) => ({ verify_code: '8605', auth_req_id: reply.auth_req_id, correlation_id: 'corr-si-1', ...extra });
    let r = await confirm(url, body({ auth_req_id: '' }));
    assert.equal(r.body, '{"error":"invalid_request","error_description":"required parameter \\"auth_req_id\\" is missing or empty"}');
    r = await confirm(url, body({ auth_req_id: 'other' }));
    assert.equal(r.body, '{"error":"invalid_request","error_description":"invalid request parameter \\"auth_req_id\\""}');
    r = await confirm(url, body({ correlation_id: 'other' }));
    assert.equal(r.body, '{"error":"invalid_request","error_description":"invalid request parameter \\"correlation_id\\""}');
    r = await confirm(url, body({ verify_code: '1' }));
    assert.equal(r.status, 200);
    assert.equal(r.body, '{"attempts_count":2,"error":"confirmation_failure","error_description":"Ошибка ввода кода"}', 'id mismatches used no attempt');
    r = await confirm(url, body());
    assert.equal(r.status, 200);
    assert.equal(r.headers['content-type'], 'application/json');
    assert.equal(r.body, '{"status":"ok"}\n');
    const n = await waitFor(() => notificationsFor(reply.auth_req_id)[0]);
    assert.equal(n.form.leading_kyc_match, 'true');
    r = await confirm(url, body());
    assert.equal(r.status, 404);
    assert.equal(r.body, '{"status":"session_not_found"}');
    assert.equal(receiver.on('/sms').filter((x) => x.json?.auth_req_id === reply.auth_req_id).length, 0);
  } finally { await svc.stop(); }
});

test('error mode: the right code gets 200 and the error notification at once', async () => {
  const svc = await startOTP({ KORVANEL_MODE: 'pure-megafon', ERROR_MODE: 'enabled' });
  try {
    const reply = await start(svc);
    const r = await confirm(reply.smsotp_endpoint, { verify_code: '8605', auth_req_id: reply.auth_req_id, correlation_id: 'corr-si-1' });
    assert.equal(r.status, 200);
    assert.equal(r.body, '');
    const n = await waitFor(() => notificationsFor(reply.auth_req_id)[0], { timeout: 2000 });
    assert.equal(n.form.error, 'server_error');
  } finally { await svc.stop(); }
});

test('concurrent confirmations never share an attempt; one right code consumes the session', async () => {
  const svc = await startOTP({ SMS_OTP_ATTEMPTS_COUNT: '100', SI_NOTIFY_DELAY_SECONDS: '20' });
  try {
    const reply = await start(svc);
    const sms = await waitFor(smsFor(reply.auth_req_id));
    const url = sms.json.smsotp_endpoint;
    const wrong = await Promise.all(Array.from({ length: 60 }, () => confirm(url, { verify_code: 'bad' })));
    const counts = wrong.map((r) => JSON.parse(r.body).retry_count);
    assert.equal(new Set(counts).size, 60, 'every remaining count reported once');
    assert.deepEqual(counts.sort((a, b) => a - b), Array.from({ length: 60 }, (_, i) => 40 + i));
    const right = await Promise.all(Array.from({ length: 20 }, () => confirm(url, { verify_code: '8605' })));
    assert.equal(right.filter((r) => r.status === 200).length, 1);
    assert.equal(right.filter((r) => r.status === 404).length, 19);
  } finally { await svc.stop(); }
});
