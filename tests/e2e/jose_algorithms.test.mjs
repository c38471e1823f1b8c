// Interoperability of the compact signer and verifier (RS256, PS256, ES256,
// HS256) and of P-256 keys with the `jose` package, in both directions,
// through the jose_tool command-line front end (env JOSE_TOOL).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { generateKeyPairSync } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import * as jose from 'jose';
import { LAUNCHER } from './harness.mjs';

const TOOL = process.env.JOSE_TOOL;
const enc = new TextEncoder();
const dec = new TextDecoder();

function run(args, input = '') {
  const [command, ...pre] = [...LAUNCHER, TOOL];
  return spawnSync(command, [...pre, ...args], { input, encoding: 'utf8' });
}

function tool(args, input = '') {
  const r = run(args, input);
  assert.equal(r.status, 0, `jose_tool ${args.join(' ')}: ${r.stderr}`);
  return r.stdout;
}

let dir;
const keys = {};

function pair(name, type, options) {
  const { publicKey, privateKey } = generateKeyPairSync(type, options);
  const pub = path.join(dir, `${name}.pub.pem`);
  const priv = path.join(dir, `${name}.key.pem`);
  fs.writeFileSync(pub, publicKey.export({ type: 'spki', format: 'pem' }));
  fs.writeFileSync(priv, privateKey.export({ type: 'pkcs8', format: 'pem' }));
  keys[name] = { publicKey, privateKey, pub, priv };
}

before(() => {
  assert.ok(TOOL, 'JOSE_TOOL must name the built jose_tool');
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'jose-algs-'));
  pair('rsa', 'rsa', { modulusLength: 2048 });
  pair('rsa2', 'rsa', { modulusLength: 2048 });
  pair('ec', 'ec', { namedCurve: 'P-256' });
  pair('ec2', 'ec', { namedCurve: 'P-256' });
});

after(() => {
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

const payload = JSON.stringify({ iss: 'client', sub: 'client', aud: 'https://mno.example/oidc/token', n: 1 });
// Each algorithm with the key that signs it and another key of the same type.
const CASES = [
  ['RS256', 'rsa', 'rsa2'],
  ['PS256', 'rsa', 'rsa2'],
  ['ES256', 'ec', 'ec2'],
];

describe('asymmetric algorithms', () => {
  for (const [alg, key, other] of CASES) {
    test(`ours -> jose: ${alg}`, async () => {
      const jws = tool(['sign-compact', alg, keys[key].priv, 'k1'], payload);
      const out = await jose.compactVerify(jws, keys[key].publicKey, { algorithms: [alg] });
      assert.deepEqual(out.protectedHeader, { alg, kid: 'k1', typ: 'JWT' });
      assert.equal(dec.decode(out.payload), payload);
      await assert.rejects(jose.compactVerify(jws, keys[other].publicKey));
    });

    test(`jose -> ours: ${alg}`, async () => {
      const jws = await new jose.CompactSign(enc.encode(payload)).setProtectedHeader({ alg, kid: 'k1' }).sign(keys[key].privateKey);
      assert.equal(tool(['verify-compact', keys[key].pub], jws), payload);
      assert.equal(run(['verify-compact', keys[other].pub], jws).status, 1);
      // The payload is covered.
      const [h, , s] = jws.split('.');
      const forged = `${h}.${jose.base64url.encode(JSON.stringify({ iss: 'evil' }))}.${s}`;
      assert.equal(run(['verify-compact', keys[key].pub], forged).status, 1);
    });
  }

  test('an RS256 signature does not pass as PS256, nor the other way', async () => {
    for (const [signed, claimed] of [['RS256', 'PS256'], ['PS256', 'RS256']]) {
      const jws = await new jose.CompactSign(enc.encode(payload)).setProtectedHeader({ alg: signed }).sign(keys.rsa.privateKey);
      const [, p, s] = jws.split('.');
      const relabelled = `${jose.base64url.encode(JSON.stringify({ alg: claimed }))}.${p}.${s}`;
      assert.equal(run(['verify-compact', keys.rsa.pub], relabelled).status, 1);
    }
  });

  test('an ES256 signature in DER form (not R||S) is refused', async () => {
    const jws = await new jose.CompactSign(enc.encode(payload)).setProtectedHeader({ alg: 'ES256' }).sign(keys.ec.privateKey);
    const [h, p, s] = jws.split('.');
    const raw = Buffer.from(jose.base64url.decode(s));
    const int = (b) => {
      let i = 0;
      while (i < b.length - 1 && b[i] === 0) i++;
      const v = b.subarray(i);
      return v[0] & 0x80 ? Buffer.concat([Buffer.from([0]), v]) : v;
    };
    const r = int(raw.subarray(0, 32));
    const sv = int(raw.subarray(32));
    const der = Buffer.concat([Buffer.from([0x30, r.length + sv.length + 4, 0x02, r.length]), r, Buffer.from([0x02, sv.length]), sv]);
    assert.equal(run(['verify-compact', keys.ec.pub], `${h}.${p}.${jose.base64url.encode(der)}`).status, 1);
  });
});

describe('HS256', () => {
  const secret = 'a client secret that is long enough';

  test('ours -> jose', async () => {
    const jws = tool(['sign-hs256', secret, 'k1'], payload);
    const out = await jose.compactVerify(jws, enc.encode(secret), { algorithms: ['HS256'] });
    assert.deepEqual(out.protectedHeader, { alg: 'HS256', kid: 'k1', typ: 'JWT' });
    assert.equal(dec.decode(out.payload), payload);
    await assert.rejects(jose.compactVerify(jws, enc.encode('another secret')));
  });
});

describe('P-256 keys', () => {
  test('our JWK members equal jose\'s export', async () => {
    const ours = JSON.parse(tool(['ec-jwk', keys.ec.pub]));
    const theirs = await jose.exportJWK(keys.ec.publicKey);
    assert.deepEqual(ours, { crv: theirs.crv, x: theirs.x, y: theirs.y });
  });

  test('a key jose exports as PKCS#8 signs for us, and jose verifies with our JWK', async () => {
    const { privateKey, publicKey } = await jose.generateKeyPair('ES256', { extractable: true });
    const priv = path.join(dir, 'jose-ec.key.pem');
    const pub = path.join(dir, 'jose-ec.pub.pem');
    fs.writeFileSync(priv, await jose.exportPKCS8(privateKey));
    fs.writeFileSync(pub, await jose.exportSPKI(publicKey));
    const jws = tool(['sign-compact', 'ES256', priv], payload);
    const jwk = { kty: 'EC', ...JSON.parse(tool(['ec-jwk', pub])) };
    const out = await jose.compactVerify(jws, await jose.importJWK(jwk, 'ES256'));
    assert.equal(dec.decode(out.payload), payload);
  });
});
