// Start-up with files that are there but cannot be used, and the container's
// entry point, which makes the container's own key pairs rather than signing
// with the repository's public test keys. The entry point runs here directly,
// in a temporary directory, with the built binary as its command.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import { BINARY, REPO, UNDER_WINE, freePort, makeWorkDir, readDefaults, request, startService, waitFor } from './harness.mjs';

describe('a named scenarios file that cannot be read', () => {
  test('stops start-up with one fatal line naming it', { skip: UNDER_WINE && 'POSIX permissions and users' }, async () => {
    const cases = [
      // Named by the setting, it is refused by the settings' own check, before the table is read.
      ['a directory', (dir) => { fs.mkdirSync(path.join(dir, 'data/scenarios.json')); }, {},
        /incorrect config: SCENARIOS_FILE "data\/scenarios\.json" is not a file \(.*\)/, 'data/scenarios.json'],
      ['a directory at the default path', (dir) => { fs.mkdirSync(path.join(dir, 'data/scenarios.json')); }, {},
        /fail load scenarios from data\/scenarios\.json: read data\/scenarios\.json: is a directory/, undefined],
      // As root permissions do not stop a read: the service then runs as nobody.
      ['a file without read permission', (dir) => {
        const file = path.join(dir, 'data/scenarios.json');
        fs.writeFileSync(file, '{}');
        fs.chmodSync(file, 0o000);
        if (process.getuid() === 0) {
          for (const d of [dir, path.join(dir, 'data')]) fs.chmodSync(d, 0o755);
          for (const f of ['data/defaults.env']) fs.chmodSync(path.join(dir, f), 0o644);
        }
      }, process.getuid() === 0 ? { uid: 65534, gid: 65534 } : {},
      /fail load scenarios from data\/scenarios\.json: open data\/scenarios\.json: permission denied/, undefined],
    ];
    for (const [what, prepare, user, reason, named] of cases) {
      const dir = makeWorkDir();
      prepare(dir);
      const ports = Object.fromEntries(await Promise.all(['HTTP_INT_PORT', 'HTTPS_INT_PORT', 'PROMETHEUS_INT_PORT', 'CONSOLE_INT_PORT']
        .map(async (k) => [k, String(await freePort())])));
      const r = spawnSync(BINARY, [], {
        cwd: dir, env: { PATH: process.env.PATH, ...ports, ...(named ? { SCENARIOS_FILE: named } : {}) }, encoding: 'utf8', timeout: 20000, ...user,
      });
      assert.equal(r.status, 1, `${what}: ${r.stdout}${r.stderr}`);
      const lines = r.stderr.trim().split('\n');
      assert.equal(lines.length, 1, r.stderr);
      assert.match(lines[0], new RegExp(`^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d ${reason.source}$`), what);
      assert.ok(!r.stdout.includes('httpServer, start on'), what);
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
});

// The container's home as the image lays it out: data/ as shipped, scripts/ with the entry point.
function containerHome() {
  const home = makeWorkDir();
  fs.mkdirSync(path.join(home, 'scripts'));
  for (const f of ['container-entrypoint.sh', 'gen-cert.sh']) fs.copyFileSync(path.join(REPO, 'scripts', f), path.join(home, 'scripts', f));
  return home;
}

function runEntryPoint(home, env, args) {
  return spawnSync('sh', [path.join(home, 'scripts/container-entrypoint.sh'), ...args], {
    cwd: home, env: { PATH: process.env.PATH, MNO_HOME: home, ...env }, encoding: 'utf8', timeout: 60000,
  });
}

const printKeys = ['sh', '-c', 'printf "%s\\n---\\n%s\\n---\\n%s\\n---\\n%s" "$PRIVATE_KEY" "$PUBLIC_KEY" "$CLIENT_ENC_MSISDN_PRIVATE_KEY" "$CLIENT_ENC_MSISDN_PUBLIC_KEY"'];

describe('the container entry point', { skip: UNDER_WINE && 'a POSIX shell script' }, () => {
  test('makes the signing and enc-MSISDN pairs once into the keys volume and hands them to the service', async () => {
    const home = containerHome();
    try {
      const first = runEntryPoint(home, {}, printKeys);
      assert.equal(first.status, 0, first.stderr);
      assert.match(first.stderr, /container: made the signing key pair in keys/);
      assert.match(first.stderr, /container: made the enc-msisdn key pair in keys/);
      const [priv, pub, encPriv, encPub] = first.stdout.split('\n---\n');
      const shipped = readDefaults();
      assert.notEqual(pub.trim(), shipped.PUBLIC_KEY.trim(), 'not the repository\'s public test key');
      assert.notEqual(encPub.trim(), shipped.CLIENT_ENC_MSISDN_PUBLIC_KEY.trim());
      assert.equal(crypto.createPublicKey(crypto.createPrivateKey(priv)).export({ type: 'spki', format: 'pem' }).trim(), pub.trim());
      assert.equal(crypto.createPrivateKey(encPriv).asymmetricKeyDetails.modulusLength, 2048);
      for (const name of ['signing', 'enc-msisdn']) {
        assert.equal(fs.statSync(path.join(home, 'keys', `${name}.key`)).mode & 0o777, 0o600, `${name}.key is private`);
      }
      // Later starts reuse them.
      const second = runEntryPoint(home, {}, printKeys);
      assert.equal(second.stdout, first.stdout);
      assert.doesNotMatch(second.stderr, /made the/);

      // The service signs with the container's key: its key set publishes it.
      const ports = { http: await freePort(), https: await freePort(), metrics: await freePort(), console: await freePort() };
      const proc = spawn('sh', [path.join(home, 'scripts/container-entrypoint.sh'), BINARY], {
        cwd: home, stdio: ['ignore', 'pipe', 'pipe'],
        env: { PATH: process.env.PATH, MNO_HOME: home, HTTP_INT_PORT: String(ports.http), HTTPS_INT_PORT: String(ports.https),
          PROMETHEUS_INT_PORT: String(ports.metrics), CONSOLE_INT_PORT: String(ports.console) },
      });
      try {
        const jwks = await waitFor(async () => {
          try { return JSON.parse((await request(`http://127.0.0.1:${ports.http}/oidc/jwks`)).body); } catch { return null; }
        }, { timeout: 20000, what: 'the service in the container home' });
        const published = crypto.createPublicKey({ key: jwks.keys[0], format: 'jwk' }).export({ type: 'spki', format: 'pem' });
        assert.equal(published.trim(), pub.trim());
      } finally {
        proc.kill('SIGTERM');
        await new Promise((r) => proc.on('exit', r));
      }
    } finally {
      fs.rmSync(home, { recursive: true, force: true });
    }
  });

  test('keys given in the environment are used as they are; MNO_GENERATE_KEYS=false keeps data/defaults.env', () => {
    const home = containerHome();
    try {
      const given = runEntryPoint(home, { PRIVATE_KEY: 'given-private', PUBLIC_KEY: 'given-public' }, printKeys);
      assert.equal(given.status, 0, given.stderr);
      const [priv, pub, encPriv] = given.stdout.split('\n---\n');
      assert.deepEqual([priv, pub], ['given-private', 'given-public']);
      assert.ok(encPriv.includes('PRIVATE KEY'), 'the other pair is still made');
      assert.ok(!fs.existsSync(path.join(home, 'keys/signing.key')));

      const kept = runEntryPoint(home, { MNO_GENERATE_KEYS: 'false' }, printKeys);
      assert.equal(kept.status, 0, kept.stderr);
      assert.equal(kept.stdout, '\n---\n\n---\n\n---\n', 'nothing set: the service reads data/defaults.env');
    } finally {
      fs.rmSync(home, { recursive: true, force: true });
    }
  });

  test('a keys volume that cannot be used stops the container with one line', () => {
    const home = containerHome();
    try {
      fs.writeFileSync(path.join(home, 'keys'), 'not a directory');
      const r = runEntryPoint(home, {}, ['true']);
      assert.equal(r.status, 1);
      assert.match(r.stderr, /^container: cannot make the signing key pair in keys \(mount a writable volume there, or give the keys in the environment\)\n$/);
    } finally {
      fs.rmSync(home, { recursive: true, force: true });
    }
  });
});
