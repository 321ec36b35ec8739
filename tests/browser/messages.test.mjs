// The message line: refusals of the service, codes it does not know, and a service that is gone.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import {
  NOT_RUNNING, PASSWORD, arrange, button, clearMessage, clickFor, eventually, launchBrowser,
  message, messagePlace, openPage, openPageOnATestClock, startServer,
} from './harness.mjs';

describe('messages', () => {
  let server;
  let browser;
  before(async () => {
    server = await startServer();
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  test('each error code of an action shows its sentence', async (t) => {
    // Sent through the page's own request procedure, so that codes the buttons cannot provoke
    // (a malformed body, a plain-text reply) take the same way as the others.
    const rows = [
      { password: true, path: '/api/protection/off', body: { password: 'not it' },
        text: 'Wrong password.' },
      { password: true, path: '/api/apps/allow', body: { password: '' },
        text: 'Type your password first.' },
      { path: '/api/password/set', body: { old: '', new: 'abc' },
        text: 'The password needs at least 6 characters.' },
      { path: '/api/sites/add', body: { site: 'nope' }, text: 'That is not a website address.' },
      { path: '/api/sites/remove', body: { site: 'reddit.com', password: '' },
        text: "Built-in sites can't be removed." },
      { path: '/api/wait/start', body: {}, text: 'Set a password first.' },
      { path: '/api/sites/add', body: { site: 5 }, text: 'Something went wrong (bad_request).' },
      { wrongFirst: 5, password: true, path: '/api/protection/off', body: { password: PASSWORD },
        text: 'Too many wrong passwords. Try again in 1 second.' },
      { path: '/api/no/such/route', body: {}, text: NOT_RUNNING },
    ];
    const tab = await openPage(t, browser, server.url);
    const { page } = tab;
    for (const row of rows) {
      await arrange(server, { password: !!row.password });
      for (let i = 0; i < (row.wrongFirst || 0); i++) {
        await server.api('/api/protection/off', { password: 'not it' });
      }
      await tab.go(server.url);
      await clearMessage(page);
      await page.evaluate(({ path, body }) => request(path, body), row);
      assert.deepEqual(await message(page), { text: row.text, kind: 'err' }, row.text);
      assert.ok(await page.locator('#main').isVisible(), row.text);
    }
  });

  test('a refusal re-renders the page from the status in the same reply', async (t) => {
    await arrange(server, { password: true });
    const { page } = await openPage(t, browser, server.url);
    // Meanwhile the password goes away elsewhere; the refused request brings the news.
    assert.equal((await server.api('/api/password/remove', { password: PASSWORD })).ok, true);
    assert.ok(await page.locator('#box-pw-off').isVisible());
    await clearMessage(page);
    await page.evaluate(() => request('/api/sites/add', { site: 'nope' }));
    assert.deepEqual(await message(page), { text: 'That is not a website address.', kind: 'err' });
    assert.ok(await page.locator('#box-plain-off').isVisible());
    assert.ok(!(await page.locator('#box-pw-off').isVisible()));
  });

  test('a pass that cannot write the hosts file is shown, on the page and after an action', async (t) => {
    await arrange(server, {});
    await server.fail({ op: 'WriteHosts', message: 'There is not enough space on the disk.' });
    const { page } = await openPage(t, browser, server.url);
    // The state of the last pass, in words, where the protection is shown.
    const health = page.locator('#health');
    assert.ok(!(await health.isVisible()), 'nothing failed yet');
    await page.getByLabel('Website to block').fill('news.example');
    await clickFor(page, button(page, 'Block'),
      'Blocked news.example. Keldrin could not write the hosts file: There is not enough space on the disk.',
      'err');
    assert.equal(await health.textContent(),
      'Keldrin could not write the hosts file: There is not enough space on the disk.');
    assert.equal((await server.status()).health.errors, 1);
    // Once the disk has room again, the next pass clears it.
    await server.fail();
    await server.tick();
    await page.evaluate(() => request('/api/status'));
    assert.ok(!(await health.isVisible()));
  });

  test('a settings file that could not be read, and a change that could not be saved', async (t) => {
    const saved = JSON.stringify({
      version: 1, installedAt: 1, lastSeen: 1, protectionOn: true, customSites: ['kept.example'],
    });
    const health = async (page) => {
      await page.evaluate(() => request('/api/status'));
      return (await page.locator('#health').isVisible()) && page.locator('#health').textContent();
    };
    const tab = await openPage(t, browser, server.url);
    const { page } = tab;

    await server.resetFiles({ stateText: '', backupText: saved });
    const keptAs = (await server.status()).health.stateFile.keptAs;
    assert.match(keptAs[0], /^state-\d+\.json\.unreadable-\d{8}T\d{6}Z$/);
    assert.match(await health(page), new RegExp(
      "^Keldrin's settings file could not be read \\(decode state: .+\\), so the last good copy " +
      'was loaded: your password, your sites and your other settings are as they were last ' +
      `saved\\. What could not be read was kept as ${keptAs[0].replaceAll('.', '\\.')}\\.$`));
    await page.locator('#sites li', { hasText: 'kept.example' }).waitFor();

    await server.resetFiles({ stateText: '{', backupText: '[' });
    assert.match(await health(page), new RegExp(
      "^Keldrin's settings file could not be read \\(decode state: .+\\) and neither could its " +
      'copy \\(decode state: .+\\), so Keldrin started afresh with protection on: the ' +
      'password, your own sites and your other settings are gone\\. Set them again\\. What ' +
      'could not be read was kept as \\S+ and \\S+\\.$'));

    // A password that cannot be saved is not set, and the page says why.
    await server.reset();
    await tab.go(server.url);
    await server.failSaves(true);
    await page.getByLabel('New password (6 or more characters)').fill(PASSWORD);
    await page.getByLabel('New password again').fill(PASSWORD);
    await button(page, 'Save password').click();
    await eventually(async () => (await server.status()).health.unsaved !== '', true, 'a failed save');
    const why = (await server.status()).health.unsaved;
    await eventually(() => message(page),
      { text: `Keldrin could not save this change, so nothing was changed (${why}).`, kind: 'err' },
      'the message');
    assert.equal((await server.status()).hasPassword, false);
    assert.match(await health(page), /^Keldrin cannot save its settings \(.+\), so changes are refused until it can\. It tries again every 10 seconds\.$/);
    await server.failSaves(false);
    await server.tick();
    assert.equal(await health(page), false);
  });

  test('a status request shows no refusal', async (t) => {
    const { page } = await openPage(t, browser, server.url);
    await clearMessage(page);
    await page.route('**/api/status', (route) =>
      route.fulfill({ json: { error: 'busy', ok: false } }));
    assert.equal(await page.evaluate(() => request('/api/status').then((r) => r.error)), 'busy');
    assert.deepEqual(await message(page), { text: '', kind: '' });
    assert.ok(await page.locator('#main').isVisible());
  });

  test('a service that is gone greys the controls out and says so in each card', async (t) => {
    const own = await startServer();
    t.after(() => own.stop());
    await arrange(own, { password: true });
    const { page } = await openPage(t, browser, own.url);
    // The overview the page asks for after its first status: cut off by the stop, it would grey
    // the controls out before the test types, which is the next test's case, not this one's.
    await page.locator('#groups > *').first().waitFor({ state: 'attached' });
    await own.stop();

    const field = page.getByPlaceholder('Password', { exact: true });
    await field.fill(PASSWORD);
    await clickFor(page, button(page, 'Turn off'), NOT_RUNNING, 'err');
    assert.equal(await messagePlace(page), 'Protection', 'next to the button');
    assert.equal(await field.inputValue(), '', 'emptied whatever the outcome');
    // The last status stays on screen, its controls out of use, each card saying why.
    assert.ok(await page.locator('#box-pw-off').isVisible());
    const controls = page.locator('main button:visible, main input:visible');
    assert.deepEqual([...new Set(await controls.evaluateAll((els) => els.map((el) => el.matches(':disabled'))))],
      [true]);
    assert.deepEqual(await page.locator('.stopped-note:visible').allTextContents(), Array(5).fill(
      'Keldrin is not running, so nothing here can be changed. Restart the PC or reinstall Keldrin.'));
  });

  test('the controls come back with the service, found by a quicker poll', async (t) => {
    await arrange(server, {});
    const page = await openPageOnATestClock(t, browser, server.url);
    await page.route('**/api/**', (route) => route.abort());
    await page.clock.runFor(30_000);
    await eventually(() => button(page, 'Block').isDisabled(), true, 'Block out of use');
    await page.unroute('**/api/**');
    await page.clock.runFor(5_000);
    await eventually(() => button(page, 'Block').isDisabled(), false, 'Block usable again');
    assert.equal(await page.locator('.stopped-note:visible').count(), 0);
  });
});
