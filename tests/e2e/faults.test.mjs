// Faults of the client's peers: a key-set server that is down, answers garbage
// or answers after the outbound time limit (30 s), a notification receiver that
// is down or slow, and a stop with many notifications still waiting.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { freePort, request, startService, STOP_SIGNAL, waitFor } from './harness.mjs';
import { REDIRECT, issueToken } from './flow.mjs';
import { clientKeys, KeySetServer, NotificationReceiver } from './peers.mjs';
import { claimsFor, signHS256, signRS256, siAuthorize } from './si_helpers.mjs';

const KEY_SCOPE = 'openid mc_kyc_plain mc_identity_address';
const NO_KEY = '{"error":"invalid_request","error_description":"unable to get jwks public key to verify request object"}';
const NOT_VERIFIED = '{"error":"invalid_request","error_description":"unable to verify request object"}';

// A service whose request objects and personal data (as JWE) use keySetURL and
// whose notifications go to receiver.
function startWithPeers(keySetURL, receiver, env = {}) {
  return startService({
    CLIENT_JWKS_URL_AUTH: keySetURL, CLIENT_JWKS_URL_USERINFO: keySetURL, USERINFO_DATA_FORMAT: 'jwe',
    CLIENT_REDIRECT_URL: REDIRECT, CLIENT_NOTIFICATION_URL: receiver.url('/notification'),
    CLIENT_SMS_OTP_NOTIFICATION_URL: receiver.url('/sms'), SI_NOTIFY_DELAY_SECONDS: '0', ...env,
  });
}

async function deadURL(path) {
  return `http://127.0.0.1:${await freePort()}${path}`;
}

// What still works whatever the peers do: health, a whole redirect flow and,
// given the receiver, an HS256 request object (no key fetch).
async function assertServing(svc, receiver = null) {
  assert.equal((await request(`${svc.http}/health`)).status, 200);
  assert.ok(await issueToken(svc.https, 'openid mc_identity_phonenumber'));
  if (!receiver) return;
  const r = await siAuthorize(svc.http, await signHS256(claimsFor(svc, receiver)));
  assert.equal(r.status, 200, r.body);
}

describe('key-set server down or answering garbage', () => {
  let keys, receiver, keyset, svc, downSvc;
  before(async () => {
    keys = await clientKeys();
    receiver = await new NotificationReceiver().start();
    keyset = await new KeySetServer().start();
    svc = await startWithPeers(keyset.url, receiver);
    downSvc = await startWithPeers(await deadURL('/jwks'), receiver);
  });
  after(async () => { await svc.stop(); await downSvc.stop(); await receiver.close(); await keyset.close(); });

  test('request objects signed with a published key fail as "unable to get key"; nothing else breaks', async () => {
    const ecKeys = await clientKeys();
    const { generateKeyPair, exportJWK } = await import('jose');
    const ec = await exportJWK((await generateKeyPair('ES256')).publicKey);
    // Each case signs under its own kid: a key found under a kid is cached.
    const replies = [
      ['down', () => null, NO_KEY],
      ['503', () => [503, 'unavailable'], NO_KEY],
      ['not JSON', () => [200, '<html>oops</html>'], NO_KEY],
      ['truncated JSON', (kid) => [200, `{"keys":[{"kty":"RSA","kid":"${kid}","n":"`], NO_KEY],
      ['keys not an array', () => [200, '{"keys":"none"}'], NO_KEY],
      ['broken RSA members', (kid) => [200, JSON.stringify({ keys: [{ ...keys.sigJwk, kid, n: '!!!' }] })], NO_KEY],
      ['large garbage', () => [200, 'x'.repeat(4 << 20)], NO_KEY],
      ['another key under the kid', (kid) => [200, JSON.stringify({ keys: [{ ...ecKeys.sigJwk, kid }] })], NOT_VERIFIED],
      ['an EC key under the kid', (kid) => [200, JSON.stringify({ keys: [{ ...ec, kid }] })], NOT_VERIFIED],
    ];
    for (const [i, [what, replyFor, body]] of replies.entries()) {
      const kid = `kid-${i}`;
      const reply = replyFor(kid);
      const target = reply ? svc : downSvc;
      if (reply) keyset.setRaw(...reply);
      const token = await signRS256(claimsFor(target, receiver), keys.sig.privateKey, kid);
      const r = await siAuthorize(target.http, token);
      assert.equal(r.status, 400, what);
      assert.equal(r.body, body, what);
      await assertServing(target, receiver);
    }
    // The failures were warnings of the request-object service, never cached.
    assert.ok(svc.findLog((l) => l.level === 'warning' && l.msg.startsWith('requestObject, unable to get jwks public key')));
    keyset.setKeys([keys.sigJwk]);
    const ok = await siAuthorize(svc.http, await signRS256(claimsFor(svc, receiver), keys.sig.privateKey, 'client-sig'));
    assert.equal(ok.status, 200, ok.body);
  });

  test('personal data as JWE answers 500 while the key set fails, and the token stays usable', async () => {
    const premiumInfo = (target, token) =>
      request(`${target.http}/oidc/premiuminfo`, { headers: { Authorization: `Bearer ${token}` } });
    const downToken = await issueToken(downSvc.http, KEY_SCOPE);
    const token = await issueToken(svc.http, KEY_SCOPE);
    const cases = [
      ['down', downSvc, downToken, null],
      ['not JSON', svc, token, [200, 'garbage']],
      ['no enc key', svc, token, [200, JSON.stringify({ keys: [keys.sigJwk] })]],
      ['empty key set', svc, token, [200, '{"keys":[]}']],
      ['a redirect without a location', svc, token, [302, '']],
    ];
    for (const [what, target, t, reply] of cases) {
      if (reply) keyset.setRaw(...reply);
      const r = await premiumInfo(target, t);
      assert.equal(r.status, 500, what);
      assert.equal(r.body, 'Internal Server Error\n', what);
      await assertServing(target);
    }
    assert.ok(downSvc.findLog((l) => l.level === 'error' && l.msg.includes('fail fetch JWKSURI')));
    keyset.setKeys([keys.sigJwk, keys.encJwk]);
    const r = await premiumInfo(svc, token);
    assert.equal(r.status, 200, r.body);
    assert.equal(r.headers['content-type'], 'application/jwt');
  });
});

describe('notification receiver down', () => {
  test('delivery failures are logged at error level and nothing else breaks', async () => {
    const downPort = await freePort();
    const down = { url: (p) => `http://127.0.0.1:${downPort}${p}` };
    const svc = await startWithPeers(await deadURL('/jwks'), down);
    try {
      const ids = [];
      for (let i = 0; i < 5; i++) {
        const r = await siAuthorize(svc.http, await signHS256(claimsFor(svc, down, { correlation_id: `c${i}` })));
        assert.equal(r.status, 200, r.body);
        ids.push(JSON.parse(r.body).auth_req_id);
      }
      for (const id of ids) {
        const line = await svc.waitLog((l) => l.msg.startsWith(`notifier service, error on send notification, authRequestID: ${id}, error: `));
        assert.equal(line.level, 'error');
      }
      assert.equal((await request(`${svc.http}/health`)).status, 200);
      assert.ok(await issueToken(svc.http, 'openid mc_identity_phonenumber'));
      const { code } = await svc.stop();
      assert.equal(code, 0);
    } finally {
      await svc.stop();
    }
  });
});

// The one slow test: every peer answers only after the outbound limit.
describe('peers slower than the outbound time limit', () => {
  let keys, receiver, keyset, svc;
  before(async () => {
    keys = await clientKeys();
    receiver = await new NotificationReceiver().start();
    keyset = await new KeySetServer().start();
    keyset.setKeys([keys.sigJwk, keys.encJwk]);
    keyset.delayMs = 40000;
    receiver.delayMs = 40000;
    svc = await startWithPeers(keyset.url, receiver);
  });
  after(async () => { await svc.stop(); await receiver.close(); await keyset.close(); });

  test('calls give up after 30 s with their own errors while everything else is served', { timeout: 90000 }, async () => {
    const token = await issueToken(svc.http, KEY_SCOPE);
    const started = Date.now();
    const form = new URLSearchParams({
      client_id: 'testClient', scope: 'openid mc_kyc_plain', response_type: 'mc_si_async_code',
      request: await signRS256(claimsFor(svc, receiver), keys.sig.privateKey, 'client-sig'),
    });
    const si = request(`${svc.http}/oidc/si-authorize`, {
      method: 'POST', headers: { 'Content-Type': 'application/x-www-form-urlencoded' }, body: form.toString(), timeout: 60000,
    }).then((r) => ({ r, ms: Date.now() - started }));
    const pi = request(`${svc.http}/oidc/premiuminfo`, { headers: { Authorization: `Bearer ${token}` }, timeout: 60000 })
      .then((r) => ({ r, ms: Date.now() - started }));
    const notified = await siAuthorize(svc.http, await signHS256(claimsFor(svc, receiver, { correlation_id: 'slow' })));
    assert.equal(notified.status, 200, notified.body);
    const id = JSON.parse(notified.body).auth_req_id;

    // While the outbound calls hang, the service keeps serving at its usual pace
    // (without more notifications: each would hang as well). The request
    // object and the personal data name the same key set: one shared fetch.
    await waitFor(() => keyset.fetches >= 1 && receiver.received.length >= 1, { what: 'calls in progress' });
    for (let i = 0; i < 5; i++) {
      const t0 = Date.now();
      await assertServing(svc);
      assert.ok(Date.now() - t0 < 5000, `served in ${Date.now() - t0} ms`);
    }

    const [siDone, piDone] = await Promise.all([si, pi]);
    assert.equal(siDone.r.body, NO_KEY);
    assert.equal(piDone.r.status, 500);
    for (const { ms } of [siDone, piDone]) assert.ok(ms >= 29000 && ms < 40000, `answered after ${ms} ms`);
    const line = await svc.waitLog((l) => l.msg.startsWith(`notifier service, error on send notification, authRequestID: ${id}, error: `), 15000);
    assert.equal(line.level, 'error');
    assert.match(line.msg, /timed? ?out/i);
  });
});

describe('stop under load', () => {
  test('every pending notification is delivered as server_error, none lost', { timeout: 120000 }, async () => {
    const receiver = await new NotificationReceiver().start();
    const svc = await startWithPeers(await deadURL('/jwks'), receiver, { SI_NOTIFY_DELAY_SECONDS: '600', SI_AUTH_TTL_SECONDS: '1200', LOG_LEVEL: 'info' });
    const accepted = new Set();
    const send = async (i) => {
      const r = await siAuthorize(svc.http, await signHS256(claimsFor(svc, receiver, { correlation_id: `load-${i}` })));
      if (r.status === 200) accepted.add(JSON.parse(r.body).auth_req_id);
      return r.status;
    };
    try {
      let n = 0;
      const pool = async () => { while (n < 500) assert.equal(await send(n++), 200); };
      await Promise.all(Array.from({ length: 16 }, pool));
      assert.equal(accepted.size, 500);

      // Requests keep coming while the service stops; each one it accepted counts.
      const late = (async () => {
        for (let i = 0; ; i++) {
          try { await send(1000 + i); } catch { return; }
        }
      })();
      const stopped = svc.stop(STOP_SIGNAL);
      const { code } = await stopped;
      await late;
      assert.equal(code, 0);

      const got = new Map();
      for (const n of receiver.on('/notification')) {
        assert.ok(!got.has(n.form.auth_req_id), `delivered twice: ${n.form.auth_req_id}`);
        got.set(n.form.auth_req_id, n.form);
      }
      console.log(`pending notifications: ${accepted.size} accepted, ${got.size} delivered`);
      assert.deepEqual([...got.keys()].sort(), [...accepted].sort());
      for (const form of got.values()) {
        assert.equal(form.error, 'server_error');
        assert.equal(form.error_description, 'internal server error');
      }
    } finally {
      await svc.stop();
      await receiver.close();
    }
  });
});
