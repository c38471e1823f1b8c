// Runs every curl example of README.md and docs/integration.md against the built service and
// compares each reply with the block that the document shows right after it, so the documents
// cannot drift from the service.
//
// Conventions of the documents:
// - A fenced block with the info string "sh" is an example (commands to type that are not run by this
//   test, such as starting the service, go in "bash" blocks, which must not hold curl); the examples of a
//   document run in order in one bash session (shell variables carry over), against a service on
//   free ports: "localhost:8013", ":44313", ":9093" and ":9094" (the console) are rewritten to the
//   test instance's ports, and its ports are written back in the replies.
// - Key ids a rotation makes, client ids and secrets a registration makes are compared as
//   placeholders too.
// - A fenced "json" or "text" block right after an example is its documented output; it must equal
//   the real output once codes, times and peer ports are replaced by placeholders. A JWT is compared
//   by its decoded header and claims (the payload's ports written back like the rest), a JWE by its
//   header: a token shown in a document carries the ports the document names.
// - <!-- doc-test: service NAME=VALUE ... --> starts a fresh service with those settings for the
//   examples that follow (until the next such line).
//   A setting whose value names a file under data/ of the repository (CLIENTS_FILE=data/...) gets
//   that file in the service's working directory. "localhost:9094" is the console of that service.
// - <!-- doc-test: notification --> before a "json" or "text" block: the block is the body of the
//   next notification the client receives. The test points the client URLs of the documents
//   (https://sp-demo.tarnwell-test-mno.test/...) at its own receiver.
// DOCS_PRINT=<file> appends every real output to that file, for writing a document; with
// DOCS_PORTS=default the services run on the documented ports themselves (8013, 44313, 9093, which
// must be free), so that the tokens recorded can be pasted as they are.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import { REPO, makeWorkDir, startService, waitFor } from './harness.mjs';
import { NotificationReceiver } from './peers.mjs';
import { decodeTokens, normalize } from './normalize.mjs';

const DOCS = ['README.md', 'docs/integration.md'];
const CLIENT_HOST = 'https://sp-demo.tarnwell-test-mno.test';
const DEFAULT_PORTS = { http: 8013, https: 44313, metrics: 9093, console: 9094 };

// Splits a document into examples and documented outputs, grouped by service.
export function parseDoc(text) {
  const segments = [{ env: {}, items: [] }];
  const lines = text.split('\n');
  let pendingNotification = false;
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    const directive = line.match(/^<!-- doc-test: (service|notification)(.*?)-->\s*$/);
    if (directive) {
      if (directive[1] === 'service') {
        const env = Object.fromEntries(directive[2].trim().split(/\s+/).filter(Boolean).map((kv) => kv.split(/=(.*)/s).slice(0, 2)));
        segments.push({ env, items: [] });
      } else {
        pendingNotification = true;
      }
      continue;
    }
    const fence = line.match(/^```(\w*)\s*$/);
    if (!fence || fence[1] === '') continue;
    const start = i + 1;
    let end = start;
    while (end < lines.length && lines[end] !== '```') end++;
    const body = lines.slice(start, end).join('\n');
    const seg = segments[segments.length - 1];
    const last = seg.items.at(-1);
    const onlyBlankSince = (from) => lines.slice(from + 1, i).every((l) => l.trim() === '');
    if (pendingNotification) {
      seg.items.push({ kind: 'notification', expected: body, line: start + 1 });
      pendingNotification = false;
    } else if (fence[1] === 'sh') {
      seg.items.push({ kind: 'example', command: body, line: start + 1, end });
    } else if ((fence[1] === 'json' || fence[1] === 'text') && last?.kind === 'example' && last.expected === undefined && onlyBlankSince(last.end)) {
      last.expected = body;
    }
    i = end;
  }
  return segments.filter((s) => s.items.length > 0);
}

function rewritePorts(text, ports) {
  let out = text;
  for (const [k, p] of Object.entries(DEFAULT_PORTS)) out = out.replaceAll(`localhost:${p}`, `localhost:${ports[k]}`);
  return out;
}
function restorePorts(text, ports) {
  let out = text;
  for (const [k, p] of Object.entries(DEFAULT_PORTS)) {
    out = out.replaceAll(`localhost:${ports[k]}`, `localhost:${p}`).replaceAll(`localhost%3A${ports[k]}`, `localhost%3A${p}`);
  }
  return out;
}

// DOCS_PRINT=<file> appends every real output, for writing the documents.
function record(doc, line, raw) {
  if (process.env.DOCS_PRINT) fs.appendFileSync(process.env.DOCS_PRINT, `${JSON.stringify({ doc, line, raw })}\n`);
}

async function runSegment(seg, doc) {
  const receiver = await new NotificationReceiver().start();
  const clientUrl = (p) => receiver.url(p);
  const documented = process.env.DOCS_PORTS === 'default'
    ? { HTTP_INT_PORT: String(DEFAULT_PORTS.http), HTTPS_INT_PORT: String(DEFAULT_PORTS.https), PROMETHEUS_INT_PORT: String(DEFAULT_PORTS.metrics), CONSOLE_INT_PORT: String(DEFAULT_PORTS.console) }
    : {};
  // Repository files the settings name are copied into the service's directory.
  const dir = makeWorkDir();
  for (const value of Object.values(seg.env)) {
    if (/^data\/[\w.-]+$/.test(value) && fs.existsSync(path.join(REPO, value))) {
      fs.copyFileSync(path.join(REPO, value), path.join(dir, value));
    }
  }
  const svc = await startService({
    ...documented,
    SI_NOTIFY_DELAY_SECONDS: '1',
    CLIENT_NOTIFICATION_URL: clientUrl('/notification'),
    CLIENT_SMS_OTP_NOTIFICATION_URL: clientUrl('/sms-otp-notification'),
    ...seg.env,
  }, { dir });
  try {
    assert.equal(svc.exited, null, svc.stderr);
    const examples = seg.items.filter((it) => it.kind === 'example');
    const script = examples.map((ex, i) => {
      const command = rewritePorts(ex.command, svc.ports).replaceAll(`${CLIENT_HOST}/notification`, clientUrl('/notification'));
      return `printf '\\n@@@ %d\\n' ${i}\n${command}\nprintf '\\n@@@ rc %d %d\\n' ${i} $?`;
    }).join('\n');
    const r = spawnSync('bash', ['-c', script], { cwd: svc.dir, encoding: 'utf8', timeout: 120000, env: { PATH: process.env.PATH, HOME: process.env.HOME ?? '/root' } });
    assert.equal(r.error, undefined, String(r.error));
    const outputs = [];
    for (const m of r.stdout.matchAll(/\n@@@ (\d+)\n([\s\S]*?)\n@@@ rc \d+ (\d+)\n/g)) outputs[Number(m[1])] = { out: m[2], rc: Number(m[3]) };
    const actuals = examples.map((ex, i) => {
      const where = `${doc}:${ex.line}`;
      assert.ok(outputs[i], `${where}: example did not finish; stderr: ${r.stderr}`);
      const raw = restorePorts(outputs[i].out, svc.ports);
      record(doc, ex.line, raw);
      return { where, raw, actual: restorePorts(decodeTokens(outputs[i].out), svc.ports), rc: outputs[i].rc };
    });
    examples.forEach((ex, i) => {
      const { where, raw, actual, rc } = actuals[i];
      assert.equal(rc, 0, `${where}: exit status ${rc}\n${raw}\n${r.stderr}`);
      if (ex.expected !== undefined) assert.equal(normalize(actual), normalize(ex.expected), `${where}: documented output differs`);
    });
    const notes = seg.items.filter((it) => it.kind === 'notification');
    if (notes.length > 0) {
      await waitFor(() => receiver.received.length >= notes.length, { timeout: 15000, what: `${notes.length} notification(s) for ${doc}` });
      notes.forEach((n, i) => {
        const { body } = receiver.received[i];
        record(doc, n.line, restorePorts(body, svc.ports));
        assert.equal(normalize(restorePorts(decodeTokens(body), svc.ports)), normalize(n.expected), `${doc}:${n.line}: documented notification differs`);
      });
    }
  } finally {
    await svc.stop();
    await receiver.close();
  }
}

describe('documented examples', () => {
  for (const doc of DOCS) {
    const text = fs.readFileSync(path.join(REPO, doc), 'utf8');
    const segments = parseDoc(text);
    test(`${doc}: every curl is in a runnable example`, () => {
      const runnable = segments.flatMap((s) => s.items).filter((it) => it.kind === 'example').map((it) => it.command).join('\n');
      assert.match(runnable, /\bcurl\b/, 'no examples found');
      // Commands outside sh blocks, indented or fenced, would not run.
      for (const m of text.matchAll(/^```(\w*)\n([\s\S]*?)^```$/gm)) {
        if (m[1] !== 'sh') assert.doesNotMatch(m[2], /\bcurl\b/, `curl in a "${m[1] || 'plain'}" block`);
      }
      assert.doesNotMatch(text.replace(/^```\w*\n[\s\S]*?^```$/gm, ''), /^( {4}|\t).*\bcurl /m, 'curl in an indented block');
    });
    segments.forEach((seg, i) => {
      const settings = Object.entries(seg.env).map(([k, v]) => `${k}=${v}`).join(' ') || 'defaults';
      test(`${doc}: examples with ${settings} (${i + 1}/${segments.length})`, () => runSegment(seg, doc));
    });
  }
});
