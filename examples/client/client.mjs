#!/usr/bin/env node
// Sample service-provider client of the test mobile network operator.
//
// It runs one pass through everything a client of the operator does and prints each step:
//   1. discovery (openid-client);
//   2. the redirect flow: authorization request with PKCE, the redirect back to this client's
//      /callback, the code exchange and ID-token validation (openid-client, signature included);
//   3. premium info and 4. KYC match with that access token, as plain JSON, JWE or nested JWT
//      (jose, with this client's own key set);
//   5. the server-initiated flow: a request object signed with this client's RS256 key, the
//      notification received at /notification (SMS OTP confirmed when the operator asks for it),
//      the ID token of the notification validated, then premium info and KYC match again.
// With --private-key-jwt it runs the redirect flow and personal data as a client of the operator's
// clients table that authenticates with an assertion signed by its own key (PKJWT_CLIENT_ID, default
// mobile-private-key-jwt of data/clients.example.json, whose jwks_uri is this client's /jwks).
// With --ciba-poll it runs the backchannel poll flow instead, as a client of the operator's clients
// table (CIBA_CLIENT_ID, default web-post-ps256 of data/clients.example.json, client_secret_post):
// discovery, the backchannel request, the polls until the tokens come, the ID token validated in the
// client's algorithm, then premium info with the access token.
// It exits with status 0 when every step succeeded, else 1. A failure is reported the moment it is
// known, in plain words: an error page or error redirect of the operator, an error notification, or a
// notification this client had to refuse (the operator sends each notification once, so the flow
// cannot finish after that).
//
// While it runs it serves, at CLIENT_PUBLIC_URL, what the operator calls back:
//   GET /jwks (signing and encryption keys), GET /login and GET /callback (the redirect flow),
//   POST /notification and POST /sms-otp-notification.
// The operator must be configured with those URLs (see README.md beside this file).
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import * as client from 'openid-client';
import * as jose from 'jose';

const env = process.env;
const cfg = {
  issuer: env.MNO_ISSUER ?? 'http://127.0.0.1:8013',
  clientId: env.CLIENT_ID ?? 'testClient',
  clientSecret: env.CLIENT_SECRET ?? 'plumCarver',
  listenPort: Number(env.CLIENT_LISTEN_PORT ?? 3000),
  listenHost: env.CLIENT_LISTEN_HOST ?? '127.0.0.1',
  publicUrl: (env.CLIENT_PUBLIC_URL ?? `http://127.0.0.1:${env.CLIENT_LISTEN_PORT ?? 3000}`).replace(/\/$/, ''),
  loginHint: env.LOGIN_HINT ?? 'MSISDN:79001234567',
  scope: env.SCOPE ?? 'openid mc_kyc_plain',
  smsOtpCode: env.SMS_OTP_CODE ?? '8605',
  // json, jwe or nested_jwt; by default taken from the premium-info reply.
  dataFormat: env.USERINFO_DATA_FORMAT?.toLowerCase(),
  keysFile: env.CLIENT_KEYS_FILE,
  notificationTimeoutMs: Number(env.NOTIFICATION_TIMEOUT_SECONDS ?? 150) * 1000,
  // Test operators use self-signed certificates; set to 0 only against a test operator.
  verifyTls: env.MNO_VERIFY_TLS !== '0',
  // The private_key_jwt run (--private-key-jwt): a client of the clients table.
  privateKeyJwt: process.argv.includes('--private-key-jwt'),
  pkjwtClientId: env.PKJWT_CLIENT_ID ?? 'mobile-private-key-jwt',
  pkjwtAlg: env.PKJWT_ID_TOKEN_ALG ?? 'ES256',
  // The backchannel poll run (--ciba-poll): a poll client of the clients table.
  ciba: process.argv.includes('--ciba-poll'),
  cibaClientId: env.CIBA_CLIENT_ID ?? 'web-post-ps256',
  cibaClientSecret: env.CIBA_CLIENT_SECRET ?? 'web-post-secret-change-me',
  cibaAlg: env.CIBA_ID_TOKEN_ALG ?? 'PS256',
};
const redirectUri = `${cfg.publicUrl}/callback`;
if (cfg.privateKeyJwt) cfg.clientId = cfg.pkjwtClientId;

// What the service provider "holds" about its customer, to be matched by the operator.
const KYC_ASSERTED = { given_name: 'Лидия', family_name: 'Коровникова', birthdate: '1987-04-21', place_of_birth: 'Северогорск' };

if (!cfg.verifyTls) process.env.NODE_TLS_REJECT_UNAUTHORIZED = '0';

// ---------------------------------------------------------------- output

let stepNo = 0;
const results = {};
function step(title) {
  stepNo += 1;
  console.log(`\n[${stepNo}] ${title}`);
}
function info(label, value) {
  const text = typeof value === 'string' ? value : JSON.stringify(value);
  console.log(`    ${label}: ${text}`);
}
// Credentials are printed the way the operator logs them: *** and the last four characters.
const mask = (s) => (s ? `***${String(s).slice(-4)}` : s);

// What an error code of the operator means for this client, in words. The operator's own
// error_description follows in quotes: it is a fixed text per code (a denial, for one, always reads
// "the client canceled the authentication", whoever denied).
const OPERATOR_ERRORS = {
  access_denied: 'denied: the subscriber refused the authorization (or the operator did for them)',
  expired_token: 'the backchannel request expired before the subscriber answered',
  invalid_grant: 'the auth_req_id was not accepted (unknown, another client\'s, or redeemed already)',
  unauthorized_client: 'this client may not use the backchannel this way (its delivery mode or method)',
  unknown_user_id: 'the operator knows no subscriber by this login hint',
  access_failure: 'the subscriber did not confirm in time',
  server_error: 'the operator failed with a server error',
  invalid_client: 'this client\'s credentials were not accepted (CLIENT_ID, CLIENT_SECRET)',
  invalid_request: 'the request was refused as invalid',
  invalid_token: 'the access token was not accepted',
};
function operatorError(error, description) {
  const words = OPERATOR_ERRORS[error] ?? 'an error of the operator';
  return `${words}; error "${error}"${description ? `, error_description "${description}"` : ''}`;
}

// An error as one line: the operator's errors in words, a network failure with its cause.
function explain(err) {
  if (typeof err.error === 'string') {
    // openid-client's errors of an operator's reply (token endpoint) or of an error redirect.
    const where = err.response?.url ? `${new URL(err.response.url).pathname} answered ${err.status}: ` : '';
    return `${where}${operatorError(err.error, err.error_description)}`;
  }
  let text = err.message;
  for (let c = err.cause; c instanceof Error; c = c.cause) text += `: ${c.message}`;
  if (/ECONNREFUSED/.test(text)) text += ` (is the operator running at ${cfg.issuer}? set MNO_ISSUER)`;
  return text;
}

// ---------------------------------------------------------------- keys

// The client's own keys: RS256 for request objects and nested-JWT KYC requests, RSA-OAEP-256 for
// the personal data the operator encrypts to it. The key ids are thumbprints, so new keys never
// share a key id with keys the operator may still hold in its key cache.
async function loadKeys() {
  if (cfg.keysFile && fs.existsSync(cfg.keysFile)) {
    const saved = JSON.parse(fs.readFileSync(cfg.keysFile, 'utf8'));
    return {
      sig: { privateKey: await jose.importJWK(saved.sig, 'RS256'), jwk: publicPart(saved.sig) },
      enc: { privateKey: await jose.importJWK(saved.enc, 'RSA-OAEP-256'), jwk: publicPart(saved.enc) },
    };
  }
  const make = async (alg, use) => {
    const pair = await jose.generateKeyPair(alg, { extractable: true });
    const pub = await jose.exportJWK(pair.publicKey);
    const jwk = { ...pub, kid: await jose.calculateJwkThumbprint(pub), use, alg };
    return { privateKey: pair.privateKey, jwk, privateJwk: { ...(await jose.exportJWK(pair.privateKey)), kid: jwk.kid, use, alg } };
  };
  const keys = { sig: await make('RS256', 'sig'), enc: await make('RSA-OAEP-256', 'enc') };
  if (cfg.keysFile) fs.writeFileSync(cfg.keysFile, JSON.stringify({ sig: keys.sig.privateJwk, enc: keys.enc.privateJwk }), { mode: 0o600 });
  return keys;
}
function publicPart(jwk) {
  const { kty, n, e, kid, use, alg } = jwk;
  return { kty, n, e, kid, use, alg };
}

// ---------------------------------------------------------------- the client's own HTTP service

// Waiters for the redirect flow's callback and for notifications, keyed by state / auth_req_id.
const callbacks = new Map();
const notifications = new Map();
const smsOtpNotifications = new Map();

function waiter(map, key, timeoutMs, what) {
  let entry = map.get(key);
  if (!entry) {
    entry = {};
    entry.promise = new Promise((resolve, reject) => { entry.resolve = resolve; entry.reject = reject; });
    map.set(key, entry);
  }
  const timer = setTimeout(() => entry.reject(new Error(`no ${what} within ${timeoutMs / 1000} s`)), timeoutMs);
  timer.unref();
  return entry.promise.finally(() => clearTimeout(timer));
}
// Settles the waiter of key with value; false when it was settled before (a repeated delivery).
function deliver(map, key, value) {
  let entry = map.get(key);
  if (!entry) {
    map.set(key, { promise: Promise.resolve(value), resolve() {}, reject() {}, delivered: true });
    return true;
  }
  if (entry.delivered) return false;
  entry.delivered = true;
  entry.resolve(value);
  return true;
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

// A notification body as the operator sends it: JSON or a form, by its Content-Type; null when it
// is neither (a form value with a broken %-escape, JSON that does not parse, no auth_req_id).
function parseNotification(req, body) {
  const type = req.headers['content-type'] ?? '';
  let note;
  try {
    if (type.includes('application/json')) {
      note = JSON.parse(body);
    } else {
      if (/%(?![0-9A-Fa-f]{2})/.test(body)) return null;
      note = Object.fromEntries(new URLSearchParams(body));
    }
  } catch {
    return null;
  }
  return typeof note?.auth_req_id === 'string' ? note : null;
}

function startServer(ctx) {
  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, cfg.publicUrl);
    try {
      if (req.method === 'GET' && url.pathname === '/jwks') {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ keys: [ctx.keys.sig.jwk, ctx.keys.enc.jwk] }));
      } else if (req.method === 'GET' && url.pathname === '/login') {
        // Start of the redirect flow: send the user agent to the operator.
        const flow = await ctx.startRedirectFlow();
        res.writeHead(302, { Location: flow.url.href });
        res.end();
      } else if (req.method === 'GET' && url.pathname === '/callback') {
        const state = url.searchParams.get('state');
        const pending = ctx.redirectFlows.get(state);
        if (!pending) {
          res.writeHead(400, { 'Content-Type': 'text/plain' });
          res.end('unknown state\n');
          return;
        }
        ctx.redirectFlows.delete(state);
        const error = url.searchParams.get('error');
        if (error !== null) {
          // An error redirect: the operator refused the authorization; there is no code to exchange.
          const words = operatorError(error, url.searchParams.get('error_description'));
          info('callback', `${url.pathname}${url.search}`);
          deliver(callbacks, state, { error: new Error(words) });
          res.writeHead(200, { 'Content-Type': 'text/plain; charset=utf-8' });
          res.end(`sign-in refused: ${words}\n`);
          return;
        }
        try {
          const tokens = await ctx.finishRedirectFlow(pending, url);
          deliver(callbacks, state, { tokens });
          res.writeHead(200, { 'Content-Type': 'text/plain; charset=utf-8' });
          res.end(`signed in: sub ${tokens.claims().sub}\n`);
        } catch (err) {
          deliver(callbacks, state, { error: err });
          res.writeHead(400, { 'Content-Type': 'text/plain; charset=utf-8' });
          res.end(`sign-in failed: ${err.message}\n`);
        }
      } else if (req.method === 'POST' && (url.pathname === '/notification' || url.pathname === '/sms-otp-notification')) {
        const body = await readBody(req);
        const note = parseNotification(req, body);
        // Only the operator knows the client_notification_token of a pending request. The
        // notification can arrive before the reply to the request has been read, so requests are
        // found by that token, not by auth_req_id.
        const auth = req.headers.authorization;
        const token = auth?.startsWith('Bearer ') ? auth.slice('Bearer '.length) : undefined;
        let refusal;
        if (!ctx.siRequests.has(token)) {
          refusal = auth === undefined ? 'it carries no bearer token'
            : 'its bearer token is not the client_notification_token of the request object';
        } else if (note === null) {
          refusal = `its body is not the ${req.headers['content-type'] ?? 'form'} it says it is: ${body.slice(0, 60)}...`;
        }
        if (refusal) {
          res.writeHead(note === null && ctx.siRequests.has(token) ? 400 : 401);
          res.end();
          // The operator sends a notification once: the pending authorization cannot finish now.
          ctx.si?.refused(note?.auth_req_id, `the operator's notification to ${url.pathname} was refused: ${refusal}`);
          return;
        }
        res.writeHead(204);
        res.end();
        const map = url.pathname === '/notification' ? notifications : smsOtpNotifications;
        if (!deliver(map, note.auth_req_id, { note, contentType: req.headers['content-type'] })) {
          info('note', `the same notification for auth_req_id ${note.auth_req_id} came again; only the first counts`);
        }
      } else {
        res.writeHead(404);
        res.end();
      }
    } catch (err) {
      res.writeHead(500, { 'Content-Type': 'text/plain' });
      res.end(`${err.message}\n`);
    }
  });
  return new Promise((resolve, reject) => {
    server.once('error', (err) => reject(err.code === 'EADDRINUSE'
      ? new Error(`cannot listen on ${cfg.listenHost}:${cfg.listenPort}: the port is in use (set CLIENT_LISTEN_PORT, and the operator's CLIENT_*_URL settings to match)`)
      : err));
    server.listen(cfg.listenPort, cfg.listenHost, () => resolve(server));
  });
}

// ---------------------------------------------------------------- personal data

// Reads a premium-info or KYC-match reply in whichever form the operator sent it.
async function readPersonalData(ctx, res) {
  const text = await res.text();
  if (!res.ok) {
    let reply;
    try { reply = JSON.parse(text); } catch { /* plain text */ }
    if (typeof reply?.error === 'string') throw new Error(`${new URL(res.url).pathname} answered ${res.status}: ${operatorError(reply.error, reply.error_description)}`);
    throw new Error(`${new URL(res.url).pathname} answered ${res.status}: ${text.trim()}`);
  }
  const type = res.headers.get('content-type') ?? '';
  const xClaims = JSON.parse(res.headers.get('x-claims') ?? '[]');
  if (!type.includes('application/jwt') || text.startsWith('{')) {
    // The operator protects personal data only; a scope without any is plain JSON.
    return { format: type.includes('application/jwt') ? 'json under application/jwt' : 'json', data: JSON.parse(text), xClaims };
  }
  const { plaintext, protectedHeader } = await jose.compactDecrypt(text, ctx.keys.enc.privateKey);
  const header = `alg ${protectedHeader.alg}, enc ${protectedHeader.enc}`;
  if (protectedHeader.cty === 'JWT') {
    // Nested JWT: the operator signed the data (kid "sigKey", its key set) and encrypted it to us.
    const inner = new TextDecoder().decode(plaintext);
    const { payload, protectedHeader: jws } = await jose.compactVerify(inner, ctx.mnoKeys);
    return { format: 'nested_jwt', header: `${header}; inner ${jws.alg}, kid ${jws.kid}`, data: JSON.parse(new TextDecoder().decode(payload)), xClaims };
  }
  return { format: 'jwe', header, data: JSON.parse(new TextDecoder().decode(plaintext)), xClaims };
}

async function premiumInfo(ctx, accessToken) {
  const res = await client.fetchProtectedResource(ctx.config, accessToken, new URL(ctx.meta.premiuminfo_endpoint), 'GET');
  const out = await readPersonalData(ctx, res);
  info('format', out.header ? `${out.format} (${out.header})` : out.format);
  info('X-Claims', out.xClaims);
  info('claims', out.data);
  return out;
}

// The KYC-match request goes in the form the operator's replies have: JSON, a JWE to the operator's
// "enc" key, or a JWS with our "sig" key inside such a JWE.
async function kycMatch(ctx, accessToken, format) {
  const claims = JSON.stringify(KYC_ASSERTED);
  const headers = new Headers();
  let body = claims;
  if (format === 'jwe' || format === 'nested_jwt') {
    let plaintext = claims;
    const header = { alg: 'RSA-OAEP-256', enc: 'A128GCM' };
    if (format === 'nested_jwt') {
      plaintext = await new jose.CompactSign(new TextEncoder().encode(claims))
        .setProtectedHeader({ alg: 'RS256', kid: ctx.keys.sig.jwk.kid, typ: 'JWT' }).sign(ctx.keys.sig.privateKey);
      header.cty = 'JWT';
    }
    body = await new jose.CompactEncrypt(new TextEncoder().encode(plaintext)).setProtectedHeader(header).encrypt(ctx.mnoEncKey);
    headers.set('Content-Type', 'application/jwt');
  } else {
    headers.set('Content-Type', 'application/json');
  }
  info('asserted', KYC_ASSERTED);
  info('sent as', format);
  const res = await client.fetchProtectedResource(ctx.config, accessToken, new URL(ctx.meta.mc_kyc_endpoint), 'POST', body, headers);
  const out = await readPersonalData(ctx, res);
  info('result', out.data);
  return out;
}

// ---------------------------------------------------------------- the flows

// Plays the user agent from url: follows the redirects (to the operator, back to this client's
// /callback) one by one, and fails at once, with the operator's answer, when the operator shows a page
// or sends the user agent anywhere else instead of redirecting back.
async function userAgent(url, operatorOrigin) {
  for (let hops = 0; hops < 5; hops++) {
    const res = await fetch(url, { redirect: 'manual' });
    const location = res.headers.get('location');
    if (res.status >= 300 && res.status < 400 && location) {
      const next = new URL(location, url);
      if (next.origin !== operatorOrigin && next.origin !== cfg.publicUrl) {
        throw new Error(`the operator sent the user agent to ${next.origin}${next.pathname}, not to this client's redirect URI ${redirectUri}: start the operator with CLIENT_REDIRECT_URL=${redirectUri}`);
      }
      url = next.href;
      continue;
    }
    const text = (await res.text()).trim();
    if (url.startsWith(`${redirectUri}?`)) return text;
    const type = res.headers.get('content-type') ?? '';
    let why = `the operator answered the authorization request with ${res.status} ${type.includes('html') ? `(an HTML page of ${text.length} bytes)` : text} instead of redirecting back to ${redirectUri}`;
    if (text.includes('redirect_uri')) why += `: the operator's registered redirect URI, its setting CLIENT_REDIRECT_URL, must be exactly ${redirectUri} (scripts/try.sh starts it so)`;
    throw new Error(why);
  }
  throw new Error(`more than 5 redirects from ${url}`);
}

async function redirectFlow(ctx) {
  step('redirect flow: authorization request (PKCE S256) through /login');
  const state = client.randomState();
  const done = waiter(callbacks, state, 30000, 'callback');
  done.catch(() => {}); // awaited below, unless the user agent fails first
  ctx.nextState = state;
  const page = await userAgent(`${cfg.publicUrl}/login`, new URL(ctx.meta.authorization_endpoint).origin);
  const outcome = await done;
  if (outcome.error) throw outcome.error;
  info('callback page', page.trim());
  const tokens = outcome.tokens;
  const claims = tokens.claims();
  step('redirect flow: token response and ID token (signature, iss, aud, nonce, exp checked by openid-client)');
  info('access_token', mask(tokens.access_token));
  info('token_type, expires_in', `${tokens.token_type}, ${tokens.expires_in}`);
  if (tokens.correlation_id) info('correlation_id', tokens.correlation_id);
  if (tokens.jwks_uri) info('jwks_uri', tokens.jwks_uri);
  info('ID token claims', { iss: claims.iss, sub: claims.sub, aud: claims.aud, acr: claims.acr, amr: claims.amr, nonce: claims.nonce });
  results.redirect = { sub: claims.sub, acr: claims.acr, amr: claims.amr, expiresIn: tokens.expires_in };
  return tokens.access_token;
}

async function personalData(ctx, accessToken, label) {
  step(`${label}: premium info`);
  const pi = await premiumInfo(ctx, accessToken);
  const format = cfg.dataFormat ?? (pi.format.startsWith('json') ? 'json' : pi.format);
  step(`${label}: KYC match`);
  const kyc = await kycMatch(ctx, accessToken, format);
  return { premiumInfo: { format: pi.format, claims: pi.data }, kyc: { format: kyc.format, result: kyc.data } };
}

async function serverInitiatedFlow(ctx) {
  step('server-initiated flow: signed request object');
  const notificationToken = crypto.randomUUID();
  const nonce = client.randomNonce();
  const correlationId = crypto.randomUUID();
  const claims = {
    iss: cfg.clientId,
    // The operator compares "aud" with the origin under which it was reached.
    aud: ctx.meta.issuer,
    client_id: cfg.clientId,
    response_type: 'mc_si_async_code',
    scope: cfg.scope,
    version: 'mc_si_r2_v1.0',
    nonce,
    acr_values: '2',
    login_hint: cfg.loginHint,
    notification_uri: `${cfg.publicUrl}/notification`,
    client_notification_token: notificationToken,
    correlation_id: correlationId,
  };
  const requestObject = await new jose.SignJWT(claims)
    .setProtectedHeader({ alg: 'RS256', kid: ctx.keys.sig.jwk.kid, typ: 'JWT' })
    .setIssuedAt().setExpirationTime('5m').setJti(crypto.randomUUID())
    .sign(ctx.keys.sig.privateKey);
  info('header', { alg: 'RS256', kid: ctx.keys.sig.jwk.kid });
  info('claims', { ...claims, client_notification_token: mask(notificationToken) });

  ctx.siRequests.add(notificationToken);
  // A notification this client refuses ends the flow at once: the operator will not send it again.
  let refused;
  const failed = new Promise((_, reject) => { refused = reject; });
  failed.catch(() => {});
  ctx.si = {
    refused(authReqId, why) {
      if (authReqId === undefined || ctx.si.authReqId === undefined || authReqId === ctx.si.authReqId) refused(new Error(why));
    },
  };
  const form = new URLSearchParams({ client_id: cfg.clientId, scope: cfg.scope, response_type: 'mc_si_async_code', request: requestObject });
  const res = await fetch(ctx.meta.si_authorization_endpoint, {
    method: 'POST', headers: { 'Content-Type': 'application/x-www-form-urlencoded' }, body: form,
  });
  const text = await res.text();
  if (res.status !== 200) {
    let error;
    try { error = JSON.parse(text); } catch { /* plain text */ }
    throw new Error(`si-authorize answered ${res.status}: ${typeof error?.error === 'string' ? operatorError(error.error, error.error_description) : text.trim()}`);
  }
  const reply = JSON.parse(text);
  ctx.si.authReqId = reply.auth_req_id;
  info('reply', reply);
  const noteTimeout = Math.min(cfg.notificationTimeoutMs, (reply.expires_in + 30) * 1000);
  const tokenNote = waiter(notifications, reply.auth_req_id, noteTimeout, 'notification');

  // SMS OTP: the operator either says so in the reply (pure-megafon variant) or sends an SMS OTP
  // notification with the confirmation URL; the client then relays the subscriber's code.
  if (reply.smsotp_endpoint) {
    step('server-initiated flow: SMS OTP confirmation announced in the reply');
    await confirmSmsOtp(reply.smsotp_endpoint, { verify_code: cfg.smsOtpCode, auth_req_id: reply.auth_req_id, correlation_id: correlationId });
  } else {
    const smsNote = waiter(smsOtpNotifications, reply.auth_req_id, noteTimeout, 'SMS OTP notification');
    // Whichever comes first; without SMS OTP only the token notification ever comes.
    const first = await Promise.race([tokenNote.then(() => 'token'), smsNote.then(() => 'sms', () => new Promise(() => {})), failed]);
    if (first === 'sms') {
      const { note } = await smsNote;
      step('server-initiated flow: SMS OTP notification');
      info('body', note);
      await confirmSmsOtp(note.smsotp_endpoint, { ...(note.send ?? {}), verify_code: cfg.smsOtpCode });
    }
  }

  step(`server-initiated flow: notification (waiting up to ${Math.round(noteTimeout / 1000)} s)`);
  const { note, contentType } = await Promise.race([tokenNote, failed]).catch((err) => {
    if (!err.message.startsWith('no notification')) throw err;
    throw new Error(`${err.message}: the subscriber never answered (a test subscriber with "decision": "ignore" does so), or the operator could not reach ${cfg.publicUrl}/notification (its CLIENT_NOTIFICATION_URL); the console's journal shows which`);
  });
  ctx.si = undefined;
  info('Content-Type', contentType);
  info('body', { ...note, access_token: mask(note.access_token), id_token: mask(note.id_token) });
  if (note.error) throw new Error(`error notification: ${operatorError(note.error, note.error_description)}`);
  if (note.correlation_id !== correlationId) throw new Error(`correlation_id ${note.correlation_id}, expected ${correlationId}`);

  // The ID token of a notification is validated here, as openid-client does for the token endpoint.
  const { payload } = await jose.jwtVerify(note.id_token, ctx.mnoKeys, {
    issuer: ctx.meta.issuer, audience: cfg.clientId, algorithms: ['RS256'],
  });
  if (payload.nonce !== nonce) throw new Error('ID token nonce does not match the request object');
  const digest = crypto.createHash('sha256').update(note.access_token).digest();
  if (payload.at_hash !== jose.base64url.encode(digest.subarray(0, 16))) throw new Error('ID token at_hash does not match the access token');
  info('ID token claims (signature, iss, aud, nonce, at_hash checked)', { iss: payload.iss, sub: payload.sub, acr: payload.acr, amr: payload.amr });
  results.si = {
    reply: Object.keys(reply).sort(),
    notification: Object.keys(note).sort(),
    contentType,
    leadingKycMatch: note.leading_kyc_match === true || note.leading_kyc_match === 'true',
    sub: payload.sub,
  };
  return note.access_token;
}

async function confirmSmsOtp(endpoint, body) {
  info('confirm', `POST ${endpoint} ${JSON.stringify({ ...body, verify_code: mask(body.verify_code) })}`);
  const res = await fetch(endpoint, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
  const text = await res.text();
  info('answer', `${res.status} ${text.trim()}`);
  // The pure-megafon variant announces the endpoint also when the operator asks for no code.
  if (res.status === 404 && text.startsWith('404 page not found')) {
    info('note', 'the operator does not ask for a code (SMS OTP is not its authentication method)');
    return;
  }
  if (res.status !== 200 || text.includes('confirmation_failure')) throw new Error(`SMS OTP confirmation refused: ${res.status} ${text}`);
  results.smsOtpConfirmed = true;
}

// ---------------------------------------------------------------- main

// Retries a call while the operator is not reachable yet, up to MNO_WAIT_SECONDS (default 0).
async function waitForOperator(fn) {
  const deadline = Date.now() + Number(env.MNO_WAIT_SECONDS ?? 0) * 1000;
  for (;;) {
    try {
      return await fn();
    } catch (err) {
      let unreachable = false;
      for (let e = err; e; e = e.cause) unreachable ||= ['ECONNREFUSED', 'ENOTFOUND', 'EAI_AGAIN'].includes(e.code);
      if (!unreachable || Date.now() > deadline) throw err;
      await new Promise((r) => setTimeout(r, 500));
    }
  }
}

// The backchannel poll flow of a client of the clients table; returns the exit status.
async function cibaPoll() {
  try {
    step(`discovery: ${cfg.issuer}/.well-known/openid-configuration`);
    const execute = cfg.issuer.startsWith('http:') ? [client.allowInsecureRequests] : [];
    const config = await waitForOperator(() => client.discovery(new URL(cfg.issuer), cfg.cibaClientId,
      { id_token_signed_response_alg: cfg.cibaAlg }, client.ClientSecretPost(cfg.cibaClientSecret), { execute }));
    const meta = config.serverMetadata();
    info('backchannel_authentication_endpoint', meta.backchannel_authentication_endpoint);
    info('backchannel_token_delivery_modes_supported', meta.backchannel_token_delivery_modes_supported);
    if (!meta.backchannel_authentication_endpoint) {
      throw new Error('the operator offers no backchannel endpoint: start it with a clients table, e.g. CLIENTS_FILE=data/clients.example.json');
    }

    step('backchannel request');
    const started = await client.initiateBackchannelAuthentication(config, {
      scope: cfg.scope, login_hint: cfg.loginHint, binding_message: 'Sign in to the sample client',
    });
    info('reply', { ...started, auth_req_id: started.auth_req_id });

    step(`polling the token endpoint every ${started.interval} s`);
    let polls = 0;
    const counting = async (url, options) => {
      const res = await fetch(url, options);
      if (String(url) === meta.token_endpoint) {
        polls += 1;
        const body = await res.clone().json().catch(() => ({}));
        info(`poll ${polls}`, body.error ?? 'tokens');
      }
      return res;
    };
    config[client.customFetch] = counting;
    const tokens = await client.pollBackchannelAuthenticationGrant(config, started);

    step(`ID token (${cfg.cibaAlg}, verified with the operator's key set)`);
    const keys = jose.createRemoteJWKSet(new URL(meta.jwks_uri));
    const { payload, protectedHeader } = await jose.jwtVerify(tokens.id_token, keys,
      { issuer: meta.issuer, audience: cfg.cibaClientId, algorithms: [cfg.cibaAlg] });
    info('header', protectedHeader);
    info('auth_req_id claim', payload['urn:openid:params:jwt:claim:auth_req_id']);
    if (payload['urn:openid:params:jwt:claim:auth_req_id'] !== started.auth_req_id) throw new Error('the ID token names another backchannel request');

    step('premium info');
    const res = await fetch(meta.premiuminfo_endpoint, { headers: { Authorization: `Bearer ${tokens.access_token}` } });
    if (!res.ok) throw new Error(`premium info answered ${res.status}: ${await res.text()}`);
    const claims = await res.json();
    info('claims', claims);
    console.log(`\nall ${stepNo} steps passed`);
    console.log(`result: ${JSON.stringify({ ciba: { polls, alg: protectedHeader.alg, authReqId: started.auth_req_id, claims } })}`);
    return 0;
  } catch (err) {
    console.log(`\nstep ${stepNo} failed: ${explain(err)}`);
    return 1;
  }
}

async function main() {
  if (cfg.ciba) return cibaPoll();
  const keys = await loadKeys();
  const ctx = { keys, redirectFlows: new Map(), siRequests: new Set() };
  let server;
  try {
    server = await startServer(ctx);
  } catch (err) {
    console.log(`sample client: ${err.message}`);
    return 1;
  }
  console.log(`sample client: serving ${cfg.publicUrl} (/jwks, /login, /callback, /notification, /sms-otp-notification)`);
  try {
    step(`discovery: ${cfg.issuer}/.well-known/openid-configuration`);
    const execute = cfg.issuer.startsWith('http:') ? [client.allowInsecureRequests] : [];
    // The operator authenticates the code exchange with HTTP Basic, or by the PKCE verifier alone; a
    // private_key_jwt client of its clients table by an assertion signed with this client's own key.
    const metadata = cfg.privateKeyJwt ? { id_token_signed_response_alg: cfg.pkjwtAlg } : cfg.clientSecret;
    const auth = cfg.privateKeyJwt
      ? client.PrivateKeyJwt({ key: keys.sig.privateKey, kid: keys.sig.jwk.kid })
      : client.ClientSecretBasic(cfg.clientSecret);
    ctx.config = await waitForOperator(() => client.discovery(new URL(cfg.issuer), cfg.clientId, metadata, auth, {
      execute: [...execute, client.enableNonRepudiationChecks],
    }));
    if (cfg.privateKeyJwt) info('client', `${cfg.clientId} (private_key_jwt with key ${keys.sig.jwk.kid}, ${cfg.pkjwtAlg} ID tokens)`);
    ctx.meta = ctx.config.serverMetadata();
    info('issuer', ctx.meta.issuer);
    for (const k of ['authorization_endpoint', 'token_endpoint', 'si_authorization_endpoint', 'premiuminfo_endpoint', 'mc_kyc_endpoint', 'jwks_uri']) info(k, ctx.meta[k]);
    info('mc_version', ctx.meta.mc_version);
    ctx.mnoKeys = jose.createRemoteJWKSet(new URL(ctx.meta.jwks_uri));
    const mnoJwks = await (await fetch(ctx.meta.jwks_uri)).json();
    const encJwk = mnoJwks.keys.find((k) => k.use === 'enc');
    ctx.mnoEncKey = await jose.importJWK(encJwk, 'RSA-OAEP-256');
    info('operator keys', mnoJwks.keys.map((k) => `${k.kid} (${k.use}, ${k.alg})`));

    ctx.startRedirectFlow = async () => {
      const codeVerifier = client.randomPKCECodeVerifier();
      const nonce = client.randomNonce();
      const state = ctx.nextState ?? client.randomState();
      ctx.nextState = undefined;
      const url = client.buildAuthorizationUrl(ctx.config, {
        redirect_uri: redirectUri, scope: cfg.scope, response_type: 'code', acr_values: '2',
        state, nonce, login_hint: cfg.loginHint,
        code_challenge: await client.calculatePKCECodeChallenge(codeVerifier), code_challenge_method: 'S256',
      });
      const query = Object.fromEntries(url.searchParams);
      info('authorization request', { ...query, code_challenge: `${query.code_challenge.slice(0, 8)}...` });
      const flow = { url, codeVerifier, nonce, state };
      ctx.redirectFlows.set(state, flow);
      return flow;
    };
    ctx.finishRedirectFlow = async (flow, callbackUrl) => {
      info('callback', `${callbackUrl.pathname}?code=${mask(callbackUrl.searchParams.get('code'))}&state=${callbackUrl.searchParams.get('state')}`);
      // With a code_verifier the operator ignores the Basic header and reads client_id from the body.
      return client.authorizationCodeGrant(ctx.config, callbackUrl,
        { pkceCodeVerifier: flow.codeVerifier, expectedState: flow.state, expectedNonce: flow.nonce, idTokenExpected: true },
        { client_id: cfg.clientId });
    };

    const diToken = await redirectFlow(ctx);
    results.redirect.personalData = await personalData(ctx, diToken, 'redirect flow');
    if (cfg.privateKeyJwt) {
      // The server-initiated flow is the configured client's (its request objects are RS256 ones).
      console.log(`\nall ${stepNo} steps passed`);
      console.log(`result: ${JSON.stringify({ clientId: cfg.clientId, ...results })}`);
      return 0;
    }
    const siToken = await serverInitiatedFlow(ctx);
    results.si.personalData = await personalData(ctx, siToken, 'server-initiated flow');
    console.log(`\nall ${stepNo} steps passed`);
    console.log(`result: ${JSON.stringify(results)}`);
    return 0;
  } catch (err) {
    console.log(`\nstep ${stepNo} failed: ${explain(err)}`);
    return 1;
  } finally {
    server.closeAllConnections?.();
    server.close();
  }
}

process.exit(await main());
