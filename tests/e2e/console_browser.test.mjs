// The console's inspector page in a real browser (Debian's headless Chromium):
// live flows grouped by their ids, decoded tokens, pending notifications with
// the clock that sends them, handset decisions, the SMS outbox, reset, values
// shown as text, and the token prompt. MNO_UPDATE_SCREENSHOT=1 writes the
// screenshot of the README (docs/console.png); otherwise it goes to a temp dir.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { chromium } from 'playwright-core';
import { REPO, basic, request, startService, waitFor } from './harness.mjs';
import { REDIRECT } from './flow.mjs';
import { NotificationReceiver } from './peers.mjs';
import { SECRET, claimsFor, signHS256, siAuthorize } from './si_helpers.mjs';

const CHROMIUM = process.env.MNO_CHROMIUM ?? '/usr/bin/chromium';
// Every wait for the page has this deadline (Playwright's own and ours).
const WAIT_MS = 10000;
// Without the background-networking flags Chromium tries to reach its update
// and sync servers, which a closed network makes it fail on.
const CHROMIUM_ARGS = ['--no-sandbox', '--headless', '--disable-gpu', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--no-first-run'];

let browser;
before(async () => {
  if (!fs.existsSync(CHROMIUM)) {
    throw new Error(`no Chromium at ${CHROMIUM}: the console page's browser test needs Debian's chromium package ` +
      '(scripts/deps.sh test installs it)');
  }
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'mno-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS, timeout: 60000,
    viewport: { width: 1440, height: 960 },
  });
  context.setDefaultTimeout(WAIT_MS);
  browser = { context, profile };
});
after(async () => {
  if (!browser) return;
  await browser.context.close();
  fs.rmSync(browser.profile, { recursive: true, force: true });
});

// A page on the console that records the script errors it throws.
async function openConsole(svc) {
  const page = await browser.context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e.message));
  await page.goto(`${svc.console}/`, { waitUntil: 'domcontentloaded' });
  await page.locator('#live[data-state="live"]').waitFor();
  return page;
}

const flowWith = (page, text) => page.locator('details.flow', { hasText: text });
const eventsOf = (flow) => flow.locator('details.event');

async function countIs(locator, n, what) {
  await waitFor(async () => (await locator.count()) === n, { timeout: WAIT_MS, what });
}

async function authorize(svc, extra = {}) {
  const q = new URLSearchParams({
    redirect_uri: REDIRECT, client_id: 'testClient', response_type: 'code', scope: 'openid mc_kyc_plain',
    acr_values: '2', state: 'st', nonce: 'page-nonce-7', login_hint: 'MSISDN:79001234567', ...extra,
  });
  const a = await request(`${svc.http}/oidc/authorize?${q}`);
  assert.equal(a.status, 302, a.body);
  return new URL(a.headers.location).searchParams.get('code');
}

// authorize → token → premium info; resolves with the code.
async function redirectFlow(svc) {
  const code = await authorize(svc);
  const t = await request(`${svc.http}/oidc/token`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded', Authorization: basic('testClient', SECRET) },
    body: new URLSearchParams({ grant_type: 'authorization_code', code, redirect_uri: REDIRECT }).toString(),
  });
  assert.equal(t.status, 200, t.body);
  const pi = await request(`${svc.http}/oidc/premiuminfo`, { headers: { Authorization: `Bearer ${JSON.parse(t.body).access_token}` } });
  assert.equal(pi.status, 200, pi.body);
  return code;
}

async function siFlow(svc, receiver, correlationID) {
  const r = await siAuthorize(svc.http, await signHS256(claimsFor(svc, receiver, { correlation_id: correlationID })));
  assert.equal(r.status, 200, r.body);
  return JSON.parse(r.body).auth_req_id;
}

const seconds = (text) => {
  const m = /^(?:(\d+) min )?(\d+) s$/.exec(text.trim());
  assert.ok(m, `a countdown: ${text}`);
  return Number(m[1] ?? 0) * 60 + Number(m[2]);
};

describe('the inspector page', () => {
  let svc, receiver, page, authReqID;
  before(async () => {
    receiver = await new NotificationReceiver().start();
    svc = await startService({
      CLIENT_REDIRECT_URL: REDIRECT, CLIENT_NOTIFICATION_URL: receiver.url('/notification'), SI_NOTIFY_DELAY_SECONDS: '45',
    });
    page = await openConsole(svc);
  });
  after(async () => {
    await page?.close();
    await svc?.stop();
    await receiver?.close();
  });

  test('a redirect flow and an SI flow arrive live, each as one flow, newest first', async () => {
    await redirectFlow(svc);
    authReqID = await siFlow(svc, receiver, 'corr-page-si');

    const redirect = flowWith(page, '/oidc/premiuminfo');
    await countIs(eventsOf(redirect), 3, 'the redirect flow\'s three events');
    const paths = await eventsOf(redirect).locator('.path').allTextContents();
    assert.deepEqual(paths.map((p) => p.split('?')[0]), ['/oidc/authorize', '/oidc/token', '/oidc/premiuminfo']);
    assert.equal(await redirect.locator('.flow-title').textContent(), 'Redirect flow');
    assert.match(await redirect.locator('[data-id="code"]').textContent(), /^code\*\*\*.{4}$/, 'the code is shown masked');

    const si = flowWith(page, authReqID);
    await countIs(eventsOf(si), 1, 'the SI request');
    assert.equal(await si.locator('.flow-title').textContent(), 'Server-initiated flow');
    assert.equal(await si.locator('[data-id="correlation_id"]').textContent(), 'correlation_idcorr-page-si');
    // Both flows have the same subscriber and still are two flows.
    await countIs(page.locator('details.flow'), 2, 'two flows');
    assert.equal(await page.locator('details.flow').first().locator('[data-id="auth_req_id"]').textContent(), `auth_req_id${authReqID}`);
    assert.equal(page.errors.length, 0, page.errors.join('\n'));
  });

  test('an event opens to its headers, bodies and decoded ID token', async () => {
    const tokenEvent = eventsOf(flowWith(page, '/oidc/premiuminfo')).filter({ hasText: '/oidc/token' });
    await tokenEvent.locator('summary').click();
    const detail = tokenEvent.locator('.detail');
    const idToken = detail.locator('[data-decoded="id_token"]');
    await idToken.waitFor();
    const decoded = await idToken.textContent();
    assert.match(decoded, /"alg": "RS256"/);
    assert.match(decoded, /"nonce": "page-nonce-7"/);
    assert.match(decoded, /"aud": \[\s+"testClient"/);
    const text = await detail.textContent();
    assert.match(text, /"grant_type": "authorization_code"/, 'the form body, field by field');
    assert.match(text, /Authorization\*\*\*/, 'the masked Authorization header');
    assert.match(text, /"token_type": "Bearer"/, 'the JSON reply, indented');
  });

  test('a pending notification counts down, and the clock button sends it at once', async () => {
    const item = page.locator('#pending li', { hasText: authReqID });
    await item.waitFor();
    assert.equal(await item.locator('.kind').textContent(), 'Token notification');
    const first = seconds(await item.locator('.due').textContent());
    assert.ok(first > 30 && first <= 45, String(first));
    await waitFor(async () => seconds(await item.locator('.due').textContent()) < first,
      { timeout: 3000, what: 'the countdown to move' });
    assert.equal(receiver.received.length, 0);

    await page.getByRole('button', { name: '+60 s', exact: true }).click();
    const sent = await waitFor(() => receiver.received.find((x) => x.form?.auth_req_id === authReqID),
      { timeout: 5000, what: 'the notification after the clock moved' });
    assert.ok(sent.form.id_token);
    await page.locator('#clock-offset', { hasText: '+60 s' }).waitFor();
    await countIs(page.locator('#pending li'), 0, 'the pending list to empty');
    // The notification joins its SI flow.
    const note = eventsOf(flowWith(page, authReqID)).filter({ hasText: 'out · notify' });
    await note.waitFor();
    assert.equal(await note.locator('.status').textContent(), '204');
    await page.locator('[data-count="pending_notifications"] dd', { hasText: /^0$/ }).waitFor();

    // A custom advance; a value that is no advance is refused before it is sent.
    await page.fill('#clock-custom', '0');
    await page.getByRole('button', { name: 'Advance', exact: true }).click();
    await page.locator('#control-msg.error', { hasText: 'above 0' }).waitFor();
    await page.fill('#clock-custom', '5');
    await page.getByRole('button', { name: 'Advance', exact: true }).click();
    await page.locator('#clock-offset', { hasText: '+65 s' }).waitFor();
    const state = JSON.parse((await request(`${svc.console}/api/state`)).body);
    assert.equal(state.clock_offset_seconds, 65);
  });

  test('handset buttons post the decision; an error of the API shows inline', async () => {
    // Nothing waits for a decision in this service: the list is fed by hand,
    // the decision goes to the real API, which answers 404.
    await page.route('**/api/pending', (route) => route.fulfill({
      json: { decisions: [{ auth_req_id: 'waiting-1', subscriber: 'MSISDN:79001230000', due_in: 90 }], notifications: [] },
    }));
    try {
      const item = page.locator('#decisions li', { hasText: 'waiting-1' });
      await item.waitFor();
      assert.match(await item.textContent(), /MSISDN:79001230000/);
      const posted = page.waitForRequest((r) => r.url().endsWith('/api/pending/waiting-1/approve') && r.method() === 'POST');
      await item.getByRole('button', { name: 'Approve' }).click();
      await posted;
      await page.locator('#decisions-box .error', { hasText: '404' }).waitFor();
      assert.match(await page.locator('#decisions-box .error').textContent(), /nothing waits for a decision under this auth_req_id/);
      const denied = page.waitForRequest((r) => r.url().endsWith('/api/pending/waiting-1/deny') && r.method() === 'POST');
      await item.getByRole('button', { name: 'Deny' }).click();
      await denied;
    } finally {
      await page.unroute('**/api/pending');
    }
    await countIs(page.locator('#decisions li'), 0, 'the decision list from the service again');
  });

  test('how each flow ended stands out: a failure with its check in words, injected ones labelled, faults shown', async () => {
    // The client's own mistake: a wrong secret at the token endpoint.
    const code = await authorize(svc, { correlation_id: 'page-failed' });
    await request(`${svc.http}/oidc/token`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded', Authorization: basic('testClient', 'not-it') },
      body: new URLSearchParams({ grant_type: 'authorization_code', code, redirect_uri: REDIRECT }).toString(),
    });
    const failed = flowWith(page, 'page-failed');
    await failed.locator('.outcome', { hasText: 'failed at token' }).waitFor();
    assert.ok(await failed.evaluate((n) => n.classList.contains('failed')));
    assert.match(await failed.locator('.why').textContent(), /^client_secret: The client secret does not match/);
    const failing = eventsOf(failed).filter({ has: page.locator('.tag.check') });
    assert.equal(await failing.locator('.tag.check').textContent(), 'client_secret');
    assert.equal(await failing.locator('.tag.injected').count(), 0, 'not labelled as made on purpose');
    await failing.locator('summary').click();
    const why = failing.locator('.diagnosis');
    await why.waitFor();
    assert.match(await why.locator('h3').textContent(), /Why it failed: client_secret/);
    assert.match(await why.textContent(), /CLIENT_SECRET/);

    // A test subscriber's denial: a redirect carrying error=, labelled with the subscriber.
    const denier = 'MSISDN:79001239901';
    const put = await request(`${svc.console}/api/scenarios/${encodeURIComponent(denier)}`, {
      method: 'PUT', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ decision: 'deny' }),
    });
    assert.equal(put.status, 200, put.body);
    await request(`${svc.http}/oidc/authorize?${new URLSearchParams({
      redirect_uri: REDIRECT, client_id: 'testClient', response_type: 'code', scope: 'openid mc_kyc_plain',
      acr_values: '2', state: 'st', nonce: 'n', login_hint: denier, correlation_id: 'page-denied',
    })}`);
    const denied = flowWith(page, 'page-denied');
    await denied.locator('.outcome', { hasText: 'denied' }).waitFor();
    const redirect = eventsOf(denied).first();
    assert.equal(await redirect.locator('.status').textContent(), '302');
    assert.ok(await redirect.locator('.status').evaluate((n) => n.classList.contains('s4')), 'a 302 carrying error= is no success');
    assert.equal(await redirect.locator('.tag.injected').textContent(), `injected · ${denier}`);

    // A damaged notification shows its fault, and says it was made on purpose.
    const damager = 'MSISDN:79001239902';
    await request(`${svc.console}/api/scenarios/${encodeURIComponent(damager)}`, {
      method: 'PUT', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ notification: { bearer: 'wrong' }, notify_delay_seconds: 0 }),
    });
    const r = await siAuthorize(svc.http, await signHS256(claimsFor(svc, receiver, {
      login_hint: damager, correlation_id: 'page-fault',
    })));
    assert.equal(r.status, 200, r.body);
    const note = eventsOf(flowWith(page, 'page-fault')).filter({ hasText: 'out · notify' });
    await note.locator('.tag.fault', { hasText: 'fault · bearer wrong' }).waitFor();
    assert.equal(await note.locator('.tag.injected').textContent(), `injected · ${damager}`);
    assert.equal(await note.locator('.tag.check').textContent(), 'notification_fault');
    assert.equal(page.errors.length, 0, page.errors.join('\n'));
  });

  test('values from the journal are shown as text, never as markup', async () => {
    const hostile = '<img src=x onerror="window.__injected=1">';
    const r = await request(`${svc.http}/debug?${new URLSearchParams({ correlation_id: hostile })}`);
    assert.ok(r.status > 0);
    const chip = page.locator('[data-id="correlation_id"]', { hasText: hostile });
    await chip.waitFor();
    assert.equal(await chip.textContent(), `correlation_id${hostile}`);
    assert.equal(await page.locator('#flows img').count(), 0);
    assert.equal(await page.evaluate(() => window.__injected), undefined);
  });

  test('reset empties the flows and the counts; later exchanges still arrive', async () => {
    assert.ok(await page.locator('details.flow').count() >= 2);
    await page.getByRole('button', { name: 'Reset', exact: true }).click();
    await page.locator('#control-msg', { hasText: 'Reset: dropped' }).waitFor();
    await countIs(page.locator('details.flow'), 0, 'no flow after reset');
    assert.ok(await page.locator('#flows-empty').isVisible());
    await waitFor(async () => {
      const counts = await page.locator('#counts dd').allTextContents();
      return counts.length === 5 && counts.every((c) => c === '0');
    }, { timeout: WAIT_MS, what: 'zero counts' });

    const code = await authorize(svc, { correlation_id: 'after-reset' });
    assert.ok(code);
    await flowWith(page, 'after-reset').waitFor();
    await countIs(page.locator('details.flow'), 1, 'the one flow after reset');
    assert.equal(page.errors.length, 0, page.errors.join('\n'));
  });
});

describe('the SMS outbox, and the screenshot', () => {
  let svc, receiver, page;
  before(async () => {
    receiver = await new NotificationReceiver().start();
    svc = await startService({
      AUTHENTICATION_METHOD: 'SMS_OTP', CLIENT_REDIRECT_URL: REDIRECT, CLIENT_NOTIFICATION_URL: receiver.url('/notification'),
      CLIENT_SMS_OTP_NOTIFICATION_URL: receiver.url('/sms'), SMS_OTP_NOTIFICATION_DELAY_SECONDS: '0', SI_NOTIFY_DELAY_SECONDS: '120',
    });
    page = await openConsole(svc);
  });
  after(async () => {
    await page?.close();
    await svc?.stop();
    await receiver?.close();
  });

  test('the code, its subscriber flow and the attempts left; wrong codes count down', async () => {
    // A flow that failed, for the screenshot: the page shows why.
    await request(`${svc.http}/oidc/premiuminfo`, { headers: { Authorization: 'bearer not-a-token' } });
    await redirectFlow(svc);
    const id = await siFlow(svc, receiver, 'corr-otp-1');
    const sms = await waitFor(() => receiver.on('/sms').find((x) => x.json?.auth_req_id === id), { what: 'the SMS notification' });

    const message = page.locator('#outbox li', { hasText: id });
    await message.waitFor();
    assert.equal(await message.locator('.otp').textContent(), '8605');
    assert.equal(await message.locator('.attempts').textContent(), '3 attempts left');
    assert.ok(seconds(await message.locator('.due').textContent()) > 0);
    const wrong = await request(sms.json.smsotp_endpoint, {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ verify_code: '0000' }),
    });
    assert.equal(wrong.status, 400);
    await message.locator('.attempts', { hasText: '2 attempts left' }).waitFor();

    // The SI request, its SMS and the verification form one flow.
    const flow = flowWith(page, id);
    await countIs(eventsOf(flow), 3, 'the SMS OTP flow\'s three events');
    assert.equal(await flow.locator('.flow-title').textContent(), 'Server-initiated flow (SMS OTP)');
    const pending = page.locator('#pending li', { hasText: id });
    await pending.waitFor();
    assert.equal(await pending.locator('.kind').textContent(), 'Error notification');

    // The state an engineer sees mid-test: both flows, one token opened.
    const token = eventsOf(flowWith(page, '/oidc/premiuminfo')).filter({ hasText: '/oidc/token' });
    await token.locator('summary').click();
    await token.locator('[data-decoded="id_token"]').waitFor();
    await page.evaluate(() => window.scrollTo(0, 0));
    const out = process.env.MNO_UPDATE_SCREENSHOT === '1'
      ? path.join(REPO, 'docs/console.png')
      : path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'mno-shot-')), 'console.png');
    await page.screenshot({ path: out });
    const png = fs.readFileSync(out);
    assert.equal(png.subarray(1, 4).toString(), 'PNG');

    // The right code: the message stays in the outbox, confirmed, and the verify step's retry
    // makes the flow good again.
    const right = await request(sms.json.smsotp_endpoint, {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ verify_code: '8605' }),
    });
    assert.equal(right.status, 200, right.body);
    await message.locator('.due', { hasText: 'confirmed' }).waitFor();
    assert.equal(page.errors.length, 0, page.errors.join('\n'));
  });
});

describe('a console with a token', () => {
  test('asks for the token, keeps it for the session and streams with it', async () => {
    const svc = await startService({ CONSOLE_TOKEN: 'page-token-1' });
    const page = await browser.context.newPage();
    // A browser sends no bearer token when it opens a page, and the service
    // asks for one on every path, the page's own included: the document
    // request gets the token here; the page's API calls must bring their own.
    await page.route(`${svc.console}/`, (route) =>
      route.continue({ headers: { ...route.request().headers(), authorization: 'Bearer page-token-1' } }));
    try {
      await page.goto(`${svc.console}/`, { waitUntil: 'domcontentloaded' });
      await page.locator('#token-bar').waitFor();
      await page.fill('#token-input', 'not-the-token');
      await page.getByRole('button', { name: 'Use token' }).click();
      await page.locator('#token-msg', { hasText: 'refused' }).waitFor();

      await page.fill('#token-input', 'page-token-1');
      await page.getByRole('button', { name: 'Use token' }).click();
      await page.locator('#live[data-state="live"]').waitFor();
      assert.ok(await page.locator('#token-bar').isHidden());
      await request(`${svc.http}/debug?correlation_id=with-token`);
      await flowWith(page, 'with-token').waitFor();

      // A reload in the same tab needs no prompt.
      await page.reload({ waitUntil: 'domcontentloaded' });
      await page.locator('#live[data-state="live"]').waitFor();
      await flowWith(page, 'with-token').waitFor();
      assert.ok(await page.locator('#token-bar').isHidden());
    } finally {
      await page.close();
      await svc.stop();
    }
  });
});
