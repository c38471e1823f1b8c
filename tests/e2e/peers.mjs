// Fake client peers for end-to-end tests: the client's key-set server and its
// notification receiver, on loopback, plain HTTP (the key-set server also HTTPS).
import http from 'node:http';
import https from 'node:https';
import * as jose from 'jose';

function listen(server) {
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
}

// Serves a JWK Set (or any canned reply) at every path and counts the fetches;
// over HTTPS when given tls: { cert, key } (PEM texts).
export class KeySetServer {
  constructor({ tls = null } = {}) {
    this.scheme = tls ? 'https' : 'http';
    this.body = JSON.stringify({ keys: [] });
    this.status = 200;
    this.delayMs = 0;
    this.fetches = 0;
    const handler = (req, res) => {
      this.fetches++;
      const reply = () => {
        res.writeHead(this.status, { 'Content-Type': 'application/json' });
        res.end(this.body);
      };
      if (this.delayMs > 0) setTimeout(reply, this.delayMs); else reply();
    };
    this.server = tls ? https.createServer(tls, handler) : http.createServer(handler);
  }
  async start() { this.port = await listen(this.server); this.url = `${this.scheme}://127.0.0.1:${this.port}/jwks`; return this; }
  setKeys(keys) { this.body = JSON.stringify({ keys }); this.status = 200; }
  setRaw(status, body) { this.status = status; this.body = body; }
  close() { this.server.closeAllConnections?.(); return new Promise((r) => this.server.close(r)); }
}

// Receives notifications; each is { path, headers, body (string), json or form }.
export class NotificationReceiver {
  constructor() {
    this.received = [];
    this.status = 204;
    this.delayMs = 0;
    this.server = http.createServer((req, res) => {
      const chunks = [];
      req.on('data', (c) => chunks.push(c));
      req.on('end', () => {
        const body = Buffer.concat(chunks).toString('utf8');
        const ct = req.headers['content-type'] ?? '';
        const entry = { path: req.url, method: req.method, headers: req.headers, body, at: Date.now() };
        if (ct.includes('application/json')) {
          try { entry.json = JSON.parse(body); } catch { /* kept as text */ }
        } else if (ct.includes('application/x-www-form-urlencoded')) {
          entry.form = Object.fromEntries(new URLSearchParams(body));
        }
        this.received.push(entry);
        const reply = () => { res.writeHead(this.status); res.end(this.status === 204 ? undefined : 'reply-body'); };
        if (this.delayMs > 0) setTimeout(reply, this.delayMs); else reply();
      });
    });
  }
  async start() { this.port = await listen(this.server); this.base = `http://127.0.0.1:${this.port}`; return this; }
  url(path = '/notification') { return `${this.base}${path}`; }
  on(path) { return this.received.filter((r) => r.path === path); }
  close() { this.server.closeAllConnections?.(); return new Promise((r) => this.server.close(r)); }
}

// A client key pair for signing ("sig") and encryption ("enc") as public JWKs and private keys.
export async function clientKeys({ encAlg, sigKid = 'client-sig', encKid = 'client-enc' } = {}) {
  const sig = await jose.generateKeyPair('RS256', { extractable: true });
  const enc = await jose.generateKeyPair('RSA-OAEP-256', { extractable: true });
  const sigJwk = { ...(await jose.exportJWK(sig.publicKey)), kid: sigKid, use: 'sig', alg: 'RS256' };
  const encJwk = { ...(await jose.exportJWK(enc.publicKey)), kid: encKid, use: 'enc' };
  if (encAlg) encJwk.alg = encAlg;
  return { sig, enc, sigJwk, encJwk };
}

// A service whose client key sets (for request objects and for personal data)
// are served by a fresh KeySetServer publishing keys; stop() ends both.
export async function startWithKeySet(env = {}, keys = []) {
  const { startService } = await import('./harness.mjs');
  const keySet = await new KeySetServer().start();
  keySet.setKeys(keys);
  const svc = await startService({ CLIENT_JWKS_URL_AUTH: keySet.url, CLIENT_JWKS_URL_USERINFO: keySet.url, ...env });
  return { svc, keys: keySet, async stop() { await svc.stop(); await keySet.close(); } };
}
