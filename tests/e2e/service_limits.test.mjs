// Bounds on what anonymous callers of the service listeners can make it do:
// connections per listener, key-set fetches for kids nobody published, and
// pending notifications counted in the memory budget.
import assert from 'node:assert/strict';
import net from 'node:net';
import { describe, test } from 'node:test';
import { request, startService, waitFor } from './harness.mjs';
import { KeySetServer, NotificationReceiver, clientKeys } from './peers.mjs';
import { claimsFor, signHS256, signRS256, siAuthorize } from './si_helpers.mjs';

// A kept-alive connection that sends one GET at a time and resolves with each reply's status line.
function keptAlive(port) {
  const sock = net.connect(port, '127.0.0.1');
  sock.on('error', () => {});
  let data = '';
  let waiting = null;
  sock.on('data', (d) => {
    data += d;
    const end = data.indexOf('\r\n\r\n');
    const length = /content-length: (\d+)/i.exec(data);
    if (end >= 0 && length && data.length >= end + 4 + Number(length[1])) {
      const line = data.slice(0, data.indexOf('\r\n'));
      data = data.slice(end + 4 + Number(length[1]));
      waiting?.(line);
      waiting = null;
    }
  });
  const connected = new Promise((r) => sock.on('connect', r));
  return {
    sock,
    connected,
    get(path, timeoutMs = 5000) {
      return new Promise((resolve) => {
        const t = setTimeout(() => { waiting = null; resolve(null); }, timeoutMs);
        waiting = (line) => { clearTimeout(t); resolve(line); };
        sock.write(`GET ${path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n`);
      });
    },
  };
}

describe('MAX_CONNECTIONS', () => {
  test('past the limit a new connection waits in the backlog until one closes; open ones are served meanwhile', async () => {
    const svc = await startService({ MAX_CONNECTIONS: '3' });
    const conns = [];
    try {
      for (let i = 0; i < 3; i++) {
        const c = keptAlive(svc.ports.http);
        conns.push(c);
        await c.connected;
        assert.equal(await c.get('/health'), 'HTTP/1.1 200 OK');
      }
      const extra = keptAlive(svc.ports.http);
      conns.push(extra);
      await extra.connected;  // the kernel completes it: it waits in the backlog
      const pending = extra.get('/health', 15000);
      assert.equal(await Promise.race([pending, new Promise((r) => setTimeout(() => r('not yet'), 1000))]), 'not yet');
      for (const c of conns.slice(0, 3)) assert.equal(await c.get('/health'), 'HTTP/1.1 200 OK', 'open ones are served');
      conns[0].sock.destroy();
      assert.equal(await pending, 'HTTP/1.1 200 OK', 'served once one closed');
      // Every listener has the limit: the console too.
      const consoleConns = [];
      for (let i = 0; i < 3; i++) {
        const c = keptAlive(svc.ports.console);
        consoleConns.push(c);
        await c.connected;
        assert.equal(await c.get('/api/state'), 'HTTP/1.1 200 OK');
      }
      const waitingConsole = keptAlive(svc.ports.console);
      consoleConns.push(waitingConsole);
      await waitingConsole.connected;
      assert.equal(await waitingConsole.get('/api/state', 1000), null);
      for (const c of consoleConns) c.sock.destroy();
    } finally {
      for (const c of conns) c.sock.destroy();
      await svc.stop();
    }
  });
});

describe('request objects with kids nobody published', () => {
  test('cost one key-set fetch a minute; a published kid is found in the set fetched', async () => {
    const keys = await clientKeys();
    const keySet = await new KeySetServer().start();
    keySet.setKeys([keys.sigJwk]);
    const receiver = await new NotificationReceiver().start();
    const svc = await startService({ CLIENT_JWKS_URL_AUTH: keySet.url, CLIENT_NOTIFICATION_URL: receiver.url('/notification') });
    try {
      const unknown = 'unable to get jwks public key to verify request object';
      for (let i = 0; i < 20; i++) {
        const r = await siAuthorize(svc.http, await signRS256(claimsFor(svc, receiver), keys.sig.privateKey, `forged-${i}`));
        assert.equal(JSON.parse(r.body).error_description, unknown);
      }
      assert.equal(keySet.fetches, 1, 'twenty unknown kids, one fetch');
      const good = await siAuthorize(svc.http, await signRS256(claimsFor(svc, receiver), keys.sig.privateKey, 'client-sig'));
      assert.equal(good.status, 200, good.body);
      assert.equal(keySet.fetches, 1, 'the published kid came from the set already fetched');

      const clock = await request(`${svc.console}/api/clock`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{"advance_seconds":61}' });
      assert.equal(clock.status, 200);
      await siAuthorize(svc.http, await signRS256(claimsFor(svc, receiver), keys.sig.privateKey, 'forged-x'));
      assert.equal(keySet.fetches, 2, 'a minute later a miss fetches again');
    } finally {
      await svc.stop();
      await keySet.close();
      await receiver.close();
    }
  });
});

describe('pending notifications', () => {
  test('are charged to the memory budget while they wait, and released when they go', async () => {
    const receiver = await new NotificationReceiver().start();
    const svc = await startService({
      CLIENT_NOTIFICATION_URL: receiver.url('/notification'), SI_NOTIFY_DELAY_SECONDS: '600', SI_AUTH_TTL_SECONDS: '1200',
      CONSOLE_JOURNAL_SIZE: '1',
    });
    const used = async () => JSON.parse((await request(`${svc.console}/api/state`)).body).memory.state_bytes;
    try {
      // A long nonce makes each waiting notification (its ID token) large.
      const nonce = 'n'.repeat(6000);
      const before = await used();
      for (let i = 0; i < 20; i++) {
        const r = await siAuthorize(svc.http, await signHS256(claimsFor(svc, receiver, { nonce, correlation_id: `pending-${i}` })));
        assert.equal(r.status, 200, r.body);
      }
      const waiting = await used();
      const r = await request(`${svc.console}/api/clock`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{"advance_seconds":601}' });
      assert.equal(r.status, 200);
      await waitFor(() => receiver.received.length === 20, { what: 'the twenty notifications' });
      const sent = await used();
      // Each waiting notification holds an ID token of more than 8 KB.
      assert.ok(waiting - sent >= 20 * 8000, `waiting ${waiting - before} bytes, after sending ${sent - before}`);
    } finally {
      await svc.stop();
      await receiver.close();
    }
  });
});
