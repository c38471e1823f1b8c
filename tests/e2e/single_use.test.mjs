// An access token is used once per endpoint, also under concurrency: the use
// is claimed before the personal-data work starts (here a slow key-set fetch)
// and given back when that work fails.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import * as jose from 'jose';
import { request, startService } from './harness.mjs';
import { REDIRECT, decrypt, issueToken, serviceKey } from './flow.mjs';
import { KeySetServer, clientKeys } from './peers.mjs';

const SCOPE = 'openid mc_kyc_plain';
const PARALLEL = 8;
const KEY_SET_DELAY_MS = 400;

function premiumInfo(base, token) {
  return request(`${base}/oidc/premiuminfo`, { headers: { Authorization: `Bearer ${token}` } });
}

function kycMatch(base, token, body) {
  return request(`${base}/oidc/kyc-match-split`, {
    method: 'POST', headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/jwt' }, body,
  });
}

function statuses(replies) {
  return replies.map((r) => r.status).sort((a, b) => a - b);
}

describe('one use per token with a slow client key set', () => {
  let client;
  let keys;
  before(async () => {
    client = await clientKeys();
    keys = await new KeySetServer().start();
  });
  after(async () => { await keys.close(); });

  // A fresh service each time, so that the client's key is not cached yet and
  // every use waits for the slow key set.
  async function service() {
    keys.setKeys([client.sigJwk, client.encJwk]);
    keys.delayMs = KEY_SET_DELAY_MS;
    return startService({ CLIENT_REDIRECT_URL: REDIRECT, USERINFO_DATA_FORMAT: 'jwe', CLIENT_JWKS_URL_USERINFO: keys.url });
  }

  test('eight concurrent premium-info requests: exactly one 200', async () => {
    const svc = await service();
    try {
      const token = await issueToken(svc.http, SCOPE);
      const replies = await Promise.all(Array.from({ length: PARALLEL }, () => premiumInfo(svc.http, token)));
      assert.deepEqual(statuses(replies), [200, ...Array(PARALLEL - 1).fill(400)]);
      const ok = replies.find((r) => r.status === 200);
      assert.ok((await decrypt(ok.body, client.enc.privateKey)).plaintext.length > 2);
      assert.equal((await premiumInfo(svc.http, token)).status, 400, 'used up');
    } finally {
      await svc.stop();
    }
  });

  test('eight concurrent KYC-match requests: exactly one 200', async () => {
    const svc = await service();
    try {
      const token = await issueToken(svc.http, SCOPE);
      const encKey = await serviceKey(svc.http, 'encKey');
      const body = await new jose.CompactEncrypt(new TextEncoder().encode('{"name":"x"}'))
        .setProtectedHeader({ alg: 'RSA-OAEP-256', enc: 'A128GCM' }).encrypt(encKey);
      const replies = await Promise.all(Array.from({ length: PARALLEL }, () => kycMatch(svc.http, token, body)));
      assert.deepEqual(statuses(replies), [200, ...Array(PARALLEL - 1).fill(400)]);
      for (const r of replies.filter((x) => x.status === 400)) {
        assert.equal(r.body, '{"error":"invalid_token","error_description":"invalid token"}');
      }
    } finally {
      await svc.stop();
    }
  });

  test('a failed use leaves the token usable, also for the concurrent ones', async () => {
    const svc = await service();
    try {
      const token = await issueToken(svc.http, SCOPE);
      keys.setRaw(503, 'unavailable');
      const failed = await Promise.all(Array.from({ length: 3 }, () => premiumInfo(svc.http, token)));
      // One holds the use and fails (500); the others find it taken meanwhile (400).
      assert.ok(failed.every((r) => r.status === 500 || r.status === 400), JSON.stringify(statuses(failed)));
      assert.ok(failed.some((r) => r.status === 500));
      keys.setKeys([client.sigJwk, client.encJwk]);
      const r = await premiumInfo(svc.http, token);
      assert.equal(r.status, 200, r.body);
      assert.equal((await premiumInfo(svc.http, token)).status, 400);
    } finally {
      await svc.stop();
    }
  });
});
