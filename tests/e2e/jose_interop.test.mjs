// Interoperability of the crypt component with the `jose` package, in both
// directions, through the jose_tool command-line front end (env JOSE_TOOL).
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

// Our names for the recipient key's "alg" (as a key set publishes it) and what they become.
const KEY_ALGS = [
  ['RSA-OAEP-256', 'RSA-OAEP-256'],
  ['RSA-OAEP', 'RSA-OAEP'],
  ['RSA-PKCS1v1.5', 'RSA1_5'],
];
const ENCS = ['A128GCM', 'A192GCM', 'A256GCM', 'A128CBC-HS256', 'A192CBC-HS384', 'A256CBC-HS512'];
const SIG_ALGS = ['RS256', 'RS384', 'RS512', 'PS256', 'PS384', 'PS512'];
const JKU = 'https://mno.example/oidc/jwks?a=1&b=2';

const enc = new TextEncoder();
const dec = new TextDecoder();

// Through the launcher when there is one: the Windows build's tool runs under Wine.
function run(args, input = '') {
  const [command, ...pre] = [...LAUNCHER, TOOL];
  return spawnSync(command, [...pre, ...args], { input, encoding: 'utf8' });
}

// Runs the tool and returns its output, failing the test on a non-zero exit.
function tool(args, input = '') {
  const r = run(args, input);
  assert.equal(r.status, 0, `jose_tool ${args.join(' ')}: ${r.stderr}`);
  return r.stdout;
}

// Node refuses RSAES-PKCS1-v1_5 private decryption (CVE-2023-46809) unless the
// process opts back in, so jose decrypts RSA1_5 objects in a child that does.
const RSA1_5_DECRYPT = `
import fs from 'node:fs';
import { createPrivateKey } from 'node:crypto';
import * as jose from 'jose';
const { jwe, pem, enc } = JSON.parse(fs.readFileSync(0, 'utf8'));
const out = await jose.compactDecrypt(jwe, createPrivateKey(pem), {
  keyManagementAlgorithms: ['RSA1_5'],
  contentEncryptionAlgorithms: [enc],
});
process.stdout.write('\\n' + JSON.stringify({ protectedHeader: out.protectedHeader, plaintext: new TextDecoder().decode(out.plaintext) }));
`;

async function joseCompactDecrypt(jwe, name, alg, e) {
  if (alg !== 'RSA1_5') {
    const out = await jose.compactDecrypt(jwe, keys[name].privateKey, {
      keyManagementAlgorithms: [alg],
      contentEncryptionAlgorithms: [e],
    });
    return { protectedHeader: out.protectedHeader, plaintext: dec.decode(out.plaintext) };
  }
  const r = spawnSync(
    process.execPath,
    ['--security-revert=CVE-2023-46809', '--input-type=module', '-e', RSA1_5_DECRYPT],
    { input: JSON.stringify({ jwe, pem: fs.readFileSync(keys[name].priv, 'utf8'), enc: e }), encoding: 'utf8', cwd: import.meta.dirname },
  );
  assert.equal(r.status, 0, r.stderr);
  // Node prints a security warning for the revert on standard output first.
  return JSON.parse(r.stdout.trim().split('\n').pop());
}

let dir;
const keys = {};

function rsaPair(name) {
  const { publicKey, privateKey } = generateKeyPairSync('rsa', { modulusLength: 2048 });
  const pub = path.join(dir, `${name}.pub.pem`);
  const priv = path.join(dir, `${name}.key.pem`);
  fs.writeFileSync(pub, publicKey.export({ type: 'spki', format: 'pem' }));
  fs.writeFileSync(priv, privateKey.export({ type: 'pkcs8', format: 'pem' }));
  keys[name] = { publicKey, privateKey, pub, priv };
}

before(() => {
  assert.ok(TOOL, 'JOSE_TOOL must name the built jose_tool');
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'jose-interop-'));
  // "service" is our side's key pair, "peer" the other side's.
  rsaPair('service');
  rsaPair('peer');
});

after(() => {
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

describe('JWE', () => {
  const plaintext = JSON.stringify({ sub: 'subscriber', name: 'Ünïcødé ✓', n: [1, 2.5, null], html: '<&>' });

  for (const [keyAlg, alg] of KEY_ALGS) {
    for (const e of ENCS) {
      test(`ours -> jose: ${alg} ${e}`, async () => {
        const jwe = tool(['encrypt', keyAlg, e, keys.peer.pub], plaintext);
        const out = await joseCompactDecrypt(jwe, 'peer', alg, e);
        assert.deepEqual(out.protectedHeader, { alg, enc: e });
        assert.equal(out.plaintext, plaintext);
      });

      test(`jose -> ours: ${alg} ${e}`, async () => {
        const jwe = await new jose.CompactEncrypt(enc.encode(plaintext))
          .setProtectedHeader({ alg, enc: e })
          .encrypt(keys.service.publicKey);
        assert.equal(tool(['decrypt', keys.service.priv], jwe), plaintext);
      });
    }
  }

  test('jose general JSON serialisation with one recipient -> ours', async () => {
    const jwe = await new jose.GeneralEncrypt(enc.encode(plaintext))
      .setProtectedHeader({ enc: 'A256GCM' })
      .setSharedUnprotectedHeader({ jku: JKU })
      .setAdditionalAuthenticatedData(enc.encode('extra authenticated data'))
      .addRecipient(keys.service.publicKey)
      .setUnprotectedHeader({ alg: 'RSA-OAEP-256', kid: 'encKey' })
      .encrypt();
    assert.equal(tool(['decrypt', keys.service.priv], JSON.stringify(jwe)), plaintext);
  });

  test('jose flattened JSON serialisation -> ours', async () => {
    const jwe = await new jose.FlattenedEncrypt(enc.encode(plaintext))
      .setProtectedHeader({ alg: 'RSA-OAEP', enc: 'A192CBC-HS384' })
      .setSharedUnprotectedHeader({ jku: JKU })
      .setUnprotectedHeader({ kid: 'encKey' })
      .setAdditionalAuthenticatedData(enc.encode('aad'))
      .encrypt(keys.service.publicKey);
    assert.equal(tool(['decrypt', keys.service.priv], JSON.stringify(jwe)), plaintext);

    // The additional authenticated data is covered by the tag.
    const altered = { ...jwe, aad: jose.base64url.encode('other') };
    const r = run(['decrypt', keys.service.priv], JSON.stringify(altered));
    assert.equal(r.status, 1);
    assert.match(r.stderr, /^crypt, DecryptJWE, /);
  });

  test('jose general JSON serialisation with two recipients is refused', async () => {
    const jwe = await new jose.GeneralEncrypt(enc.encode(plaintext))
      .setProtectedHeader({ alg: 'RSA-OAEP-256', enc: 'A128GCM' })
      .addRecipient(keys.service.publicKey)
      .addRecipient(keys.peer.publicKey)
      .encrypt();
    const r = run(['decrypt', keys.service.priv], JSON.stringify(jwe));
    assert.equal(r.status, 1);
    assert.match(r.stderr, /^crypt, DecryptJWE, /);
  });

  test('a plaintext that is not JSON is refused as an invalid JWE', async () => {
    const jwe = await new jose.CompactEncrypt(enc.encode('not json'))
      .setProtectedHeader({ alg: 'RSA-OAEP-256', enc: 'A128GCM' })
      .encrypt(keys.service.publicKey);
    const r = run(['decrypt', keys.service.priv], jwe);
    assert.equal(r.status, 1);
    assert.equal(r.stderr.trim(), 'invalid JWE');
  });
});

describe('JWS', () => {
  const payload = JSON.stringify({ iss: 'mno', claim: 'value', list: [1, 2] });

  for (const alg of SIG_ALGS) {
    test(`ours -> jose: ${alg}`, async () => {
      const jws = tool(['sign', alg, keys.service.priv, JKU], payload);
      const out = await jose.compactVerify(jws, keys.service.publicKey, { algorithms: [alg] });
      assert.deepEqual(out.protectedHeader, { alg, kid: 'sigKey', typ: 'JWT', jku: JKU });
      assert.equal(dec.decode(out.payload), payload);
      await assert.rejects(jose.compactVerify(jws, keys.peer.publicKey));
    });

    test(`jose -> ours: ${alg}`, async () => {
      const jws = await new jose.CompactSign(enc.encode(payload))
        .setProtectedHeader({ alg, kid: 'k1' })
        .sign(keys.peer.privateKey);
      assert.equal(tool(['verify', keys.peer.pub], jws), payload);
      assert.equal(run(['verify', keys.service.pub], jws).status, 1);
      const [h, , s] = jws.split('.');
      const otherPayload = jose.base64url.encode(JSON.stringify({ iss: 'evil' }));
      assert.equal(run(['verify', keys.peer.pub], `${h}.${otherPayload}.${s}`).status, 1);
    });
  }
});

describe('nested JWT', () => {
  const payload = JSON.stringify({ sub: 'subscriber', phone_number: '+79001234567' });

  test('ours -> jose: RS256 inside RSA-OAEP-256/A256GCM', async () => {
    const jws = tool(['sign', 'RS256', keys.service.priv, JKU], payload);
    const jwe = tool(['encrypt', 'RSA-OAEP-256', 'A256GCM', keys.peer.pub, 'nested'], jws);
    const outer = await jose.compactDecrypt(jwe, keys.peer.privateKey);
    assert.deepEqual(outer.protectedHeader, { alg: 'RSA-OAEP-256', enc: 'A256GCM', cty: 'JWT' });
    const inner = await jose.compactVerify(dec.decode(outer.plaintext), keys.service.publicKey);
    assert.equal(dec.decode(inner.payload), payload);
  });

  for (const [alg, e, sigAlg] of [
    ['RSA-OAEP-256', 'A128CBC-HS256', 'PS256'],
    ['RSA1_5', 'A256GCM', 'RS512'],
  ]) {
    test(`jose -> ours: ${sigAlg} inside ${alg}/${e}`, async () => {
      const jws = await new jose.CompactSign(enc.encode(payload))
        .setProtectedHeader({ alg: sigAlg, typ: 'JWT' })
        .sign(keys.peer.privateKey);
      const jwe = await new jose.CompactEncrypt(enc.encode(jws))
        .setProtectedHeader({ alg, enc: e, cty: 'JWT' })
        .encrypt(keys.service.publicKey);
      assert.equal(tool(['nested-decrypt', keys.service.priv, keys.peer.pub], jwe), payload);

      // Verified with the wrong key, the inner signature fails.
      const wrong = run(['nested-decrypt', keys.service.priv, keys.service.pub], jwe);
      assert.equal(wrong.status, 1);
      assert.match(wrong.stderr, /^crypt, DecryptNestedJWT, /);
    });
  }

  test('jose nested JWT without "cty" is refused', async () => {
    const jws = await new jose.CompactSign(enc.encode(payload)).setProtectedHeader({ alg: 'RS256' }).sign(keys.peer.privateKey);
    const jwe = await new jose.CompactEncrypt(enc.encode(jws))
      .setProtectedHeader({ alg: 'RSA-OAEP-256', enc: 'A128GCM' })
      .encrypt(keys.service.publicKey);
    const r = run(['nested-decrypt', keys.service.priv, keys.peer.pub], jwe);
    assert.equal(r.status, 1);
    assert.equal(r.stderr.trim(), 'expected content type to be JWT, missing header "cty":"JWT"');
  });
});

describe('JWK', () => {
  test('our RSA members equal jose\'s export', async () => {
    const ours = JSON.parse(tool(['jwk', keys.service.pub]));
    const theirs = await jose.exportJWK(keys.service.publicKey);
    assert.deepEqual(ours, { n: theirs.n, e: theirs.e });
    assert.equal(ours.n.length, 342);
    assert.equal(ours.e, 'AQAB');
  });

  for (const alg of ['RS256', 'ES256', 'ES384', 'ES512', 'EdDSA']) {
    test(`a ${alg} JWK from jose becomes the same key`, async () => {
      const { publicKey } = await jose.generateKeyPair(alg, { extractable: true });
      const jwk = { ...(await jose.exportJWK(publicKey)), kid: 'k', use: 'sig' };
      const pem = tool(['jwk-to-pem'], JSON.stringify({ keys: [jwk] }));
      assert.equal(pem.trim(), (await jose.exportSPKI(publicKey)).trim());
    });
  }
});
