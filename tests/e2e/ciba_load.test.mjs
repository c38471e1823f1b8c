// A backchannel client polling in a tight loop, beside ordinary flows: every
// poll is answered slow_down at the cost of a cheap reply, the service's
// memory stays flat, the log holds at most one line per poll, and the other
// flows are served all the while.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { makeWorkDir, request, rssKiB, startService } from './harness.mjs';
import { REDIRECT, issueToken } from './flow.mjs';

const CIBA_GRANT = 'urn:openid:params:grant-type:ciba';
// Under AddressSanitizer freed memory is held in quarantine on purpose: the leak check at exit stands in.
const SANITIZED = process.env.ASAN_OPTIONS !== undefined;

let svc;

before(async () => {
  const dir = makeWorkDir();
  fs.writeFileSync(path.join(dir, 'data/clients.json'), JSON.stringify({
    poller: { client_secret: 'poll-secret', token_endpoint_auth_method: 'client_secret_post', backchannel_token_delivery_mode: 'poll' },
  }));
  svc = await startService({ LOG_LEVEL: 'info', CLIENT_REDIRECT_URL: REDIRECT }, { dir });
  assert.equal(svc.exited, null, svc.stderr);
});

after(async () => {
  await svc?.stop();
});

// Posts body to path on a keep-alive agent; resolves with status and body.
function post(agent, p, body) {
  return new Promise((resolve, reject) => {
    const req = http.request({
      host: '127.0.0.1', port: svc.ports.http, path: p, method: 'POST', agent,
      headers: { 'Content-Type': 'application/x-www-form-urlencoded', 'Content-Length': Buffer.byteLength(body) },
    }, (res) => {
      let data = '';
      res.on('data', (c) => { data += c; });
      res.on('end', () => resolve({ status: res.statusCode, body: data }));
      res.on('error', reject);
    });
    req.on('error', reject);
    req.end(body);
  });
}

test('thousands of polls a second: slow_down each, flat memory, no log flood, other flows served', async () => {
  const agent = new http.Agent({ keepAlive: true, maxSockets: 16 });
  const started = await post(agent, '/oidc/bc-authorize', new URLSearchParams({
    client_id: 'poller', client_secret: 'poll-secret', scope: 'openid', login_hint: 'MSISDN:79001234567',
  }).toString());
  assert.equal(started.status, 200, started.body);
  const { auth_req_id: id } = JSON.parse(started.body);
  const pollBody = new URLSearchParams({ grant_type: CIBA_GRANT, auth_req_id: id, client_id: 'poller', client_secret: 'poll-secret' }).toString();

  const answers = new Map();
  let polls = 0;
  let stopAt = 0;
  const loop = async () => {
    while (Date.now() < stopAt) {
      const r = await post(agent, '/oidc/token', pollBody);
      polls++;
      const code = r.status === 400 ? JSON.parse(r.body).error : `status ${r.status}`;
      answers.set(code, (answers.get(code) ?? 0) + 1);
    }
  };
  const run = async (seconds) => {
    stopAt = Date.now() + seconds * 1000;
    await Promise.all(Array.from({ length: 16 }, loop));
  };

  // Warm-up: the journal and the allocator reach their working size.
  await run(1.5);
  const linesBefore = svc.lines.length;
  const pollsBefore = polls;
  const rssBefore = rssKiB(svc.proc.pid);
  const t0 = Date.now();
  // The loop and, beside it, complete redirect flows.
  const flows = [];
  const beside = (async () => {
    while (Date.now() < stopAt || flows.length === 0) {
      const t = Date.now();
      await issueToken(svc.http, 'openid mc_authn');
      flows.push(Date.now() - t);
    }
  })();
  await run(3);
  await beside;
  const measured = polls - pollsBefore;
  const seconds = (Date.now() - t0) / 1000;
  const rssAfter = rssKiB(svc.proc.pid);
  // Lines are read from the pipe behind the replies.
  await new Promise((r) => setTimeout(r, 300));
  const lines = svc.lines.length - linesBefore;
  console.log(`polls: ${measured} in ${seconds.toFixed(1)} s (${Math.round(measured / seconds)}/s); answers ${JSON.stringify(Object.fromEntries(answers))}; ` +
    `RSS ${rssBefore} -> ${rssAfter} KiB; log lines ${lines}; redirect flows beside: ${flows.length}, slowest ${Math.max(...flows)} ms`);

  assert.deepEqual([...answers.keys()], ['slow_down'], 'every poll in the loop is answered slow_down');
  // A tight loop: thousands a second (the sanitized build is several times slower).
  assert.ok(measured / seconds > (SANITIZED ? 200 : 1000), `a tight loop: ${Math.round(measured / seconds)} polls/s`);
  assert.ok(lines <= measured + flows.length * 4, `at most a line per poll: ${lines} lines for ${measured} polls`);
  assert.ok(flows.length >= 3, `redirect flows completed beside the loop: ${flows.length}`);
  if (!SANITIZED) assert.ok(rssAfter - rssBefore < 4096, `flat memory: ${rssBefore} -> ${rssAfter} KiB`);
  // The interval the loop grew is the request's own, and the request is still there.
  const entry = JSON.parse((await request(`${svc.console}/api/pending`)).body).backchannel.find((e) => e.auth_req_id === id);
  assert.equal(entry.polls, polls);
  assert.equal(entry.early_polls, polls);
  agent.destroy();
});
