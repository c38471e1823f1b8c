// Settings at start-up on the built binary: values that cannot serve end the
// start with one line naming the setting, values taken as they are and near
// misses get one warning each, and one line says where everything is.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { request, startService } from './harness.mjs';

const FATAL_LINE = /^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2} /;

describe('a value that cannot serve ends the start', () => {
  const cases = [
    // An empty port would bind a random one.
    [{ HTTP_INT_PORT: '' }, 'incorrect config: HTTP_INT_PORT "" is not a port (1-65535)'],
    [{ HTTPS_INT_PORT: '0' }, 'incorrect config: HTTPS_INT_PORT "0" is not a port (1-65535)'],
    [{ PROMETHEUS_INT_PORT: '70000' }, 'incorrect config: PROMETHEUS_INT_PORT "70000" is not a port (1-65535)'],
    [{ CONSOLE_INT_PORT: 'console' }, 'incorrect config: CONSOLE_INT_PORT "console" is not a port (1-65535; 0 or empty: off)'],
    [{ SCENARIOS_FILE: 'data/nope.json' },
      'incorrect config: SCENARIOS_FILE "data/nope.json" does not exist (it names the scenario table; ' +
      'unset, data/scenarios.json is read when it exists)'],
  ];
  for (const [env, line] of cases) {
    test(`${Object.keys(env)[0]}=${Object.values(env)[0]}`, async () => {
      const svc = await startService(env, { waitReady: false });
      const { code } = await svc.exitPromise;
      await svc.closed;
      assert.equal(code, 1);
      assert.match(svc.stderr, FATAL_LINE);
      assert.equal(svc.stderr.replace(FATAL_LINE, ''), line + '\n');
      assert.equal(svc.stdout, '', 'nothing started');
    });
  }
});

describe('values taken as they are, and near misses', () => {
  let svc;
  before(async () => {
    svc = await startService({
      SI_NOTIFY_DELAY_SECOND: '5',
      CLIENT_NOTIFICATION_URI: 'http://127.0.0.1:1/notification',
      LOG_LEVEL: 'verbose',
      SI_NOTIFY_DELAY_SECONDS: '-5',
      CLIENT_REDIRECT_URL: 'localhost:3000/callback',
      // What other programs put in the environment never warns.
      HOME: '/root', NODE_ENV: 'test', NODE_OPTIONS: '', npm_config_cache: '/tmp', npm_package_version: '1.0.0',
      HTTP_PROXY: '', LANG: 'C.UTF-8',
    });
  });
  after(async () => { await svc.stop(); });

  test('one warning line each, before the listeners start', async () => {
    assert.equal(svc.exited, null, svc.stderr);
    const ready = await svc.waitLog('ready: ');
    const warnings = svc.lines.slice(0, svc.lines.indexOf(ready)).filter((l) => l.level === 'warning').map((l) => l.msg);
    assert.deepEqual(warnings.sort(), [
      'CLIENT_REDIRECT_URL "localhost:3000/callback" is not a URL with scheme and host (such as https://host/path)',
      'LOG_LEVEL "verbose" is not a level (panic, fatal, error, warn, warning, info, debug or trace, in any letter case): ' +
        'the debug threshold applies',
      'SI_NOTIFY_DELAY_SECONDS -5 is negative (it takes 0 or more seconds): notifications go at once and SMS OTP sessions never expire',
      'unknown setting CLIENT_NOTIFICATION_URI, did you mean CLIENT_NOTIFICATION_URL?',
      'unknown setting SI_NOTIFY_DELAY_SECOND, did you mean SI_NOTIFY_DELAY_SECONDS?',
    ]);
    const firstStart = svc.lines.findIndex((l) => / start on: /.test(l.msg ?? ''));
    assert.ok(svc.lines.findLastIndex((l) => l.level === 'warning' && /setting|is not|negative/.test(l.msg)) < firstStart);
  });

  test('the start-up line says where everything is', async () => {
    const ready = await svc.waitLog('ready: ');
    assert.equal(ready.level, 'info');
    assert.equal(ready.msg,
      `ready: service http://localhost:${svc.ports.http} https://localhost:${svc.ports.https}, ` +
      `console http://127.0.0.1:${svc.ports.console}/, client testClient, redirect URI localhost:3000/callback, ` +
      'notification URL https://sp-demo.tarnwell-test-mno.test/notification');
    assert.ok(svc.lines.indexOf(ready) > svc.lines.findIndex((l) => l.msg === `httpsServer, start on: :${svc.ports.https}`));
  });

  test('the console shows the settings as given, modes as their texts, secrets masked', async () => {
    const r = await request(`${svc.console}/api/state`);
    assert.equal(r.status, 200);
    const { settings } = JSON.parse(r.body);
    assert.equal(settings.LOG_LEVEL, 'verbose');
    assert.equal(settings.SI_NOTIFY_DELAY_SECONDS, '-5');
    assert.equal(settings.CLIENT_REDIRECT_URL, 'localhost:3000/callback');
    assert.equal(settings.KORVANEL_MODE, 'standart');
    assert.equal(settings.AUTHENTICATION_METHOD, 'SIM_OK');
    assert.equal(settings.HTTP_INT_PORT, String(svc.ports.http));
    assert.equal(settings.CLIENT_SECRET, '***rver');
    assert.equal(settings.SI_NOTIFY_DELAY_SECOND, undefined);
  });
});

test('without the console the start-up line leaves it out; a missing default scenario table is no error', async () => {
  const svc = await startService({ CONSOLE_INT_PORT: '0', CLIENT_ID: 'client-7' });
  try {
    assert.equal(svc.exited, null, svc.stderr);
    const ready = await svc.waitLog('ready: ');
    assert.equal(ready.msg,
      `ready: service http://localhost:${svc.ports.http} https://localhost:${svc.ports.https}, client client-7, ` +
      'redirect URI https://sp-demo.tarnwell-test-mno.test/callback, notification URL https://sp-demo.tarnwell-test-mno.test/notification');
    assert.ok(svc.findLog('scenarios, loaded 0 test subscribers from data/scenarios.json'));
    assert.equal(svc.lines.filter((l) => l.level === 'warning').length, 0, JSON.stringify(svc.lines.filter((l) => l.level === 'warning')));
  } finally {
    await svc.stop();
  }
});
