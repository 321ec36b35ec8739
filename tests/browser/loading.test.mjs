// Loading the page: the token from the address, the per-tab storage, the open-again card and the
// status poll.

import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { after, describe, test } from 'node:test';
import {
  button, clickFor, eventually, message, openPage, openPageOnATestClock, shown, useServerAndBrowser, GAMES_ALLOWED,
  PASSWORD,
} from './harness.mjs';

describe('loading', () => {
  let server;
  let browser;
  useServerAndBrowser((s, b) => {
    server = s;
    browser = b;
  });

  test('serves the page\'s three files byte for byte, the document naming the system', async () => {
    const read = (name) => readFileSync(new URL(`../../src/server/${name}`, import.meta.url), 'latin1');
    const rows = [
      {
        path: '/', type: 'text/html; charset=utf-8',
        file: read('page.html').replace('<html lang="en" data-platform="Windows">',
          `<html lang="en" data-platform="${server.platform}">`),
      },
      { path: '/page.css', type: 'text/css; charset=utf-8', file: read('page.css') },
      { path: '/page.js', type: 'text/javascript; charset=utf-8', file: read('page.js') },
    ];
    for (const row of rows) {
      // Without the token, as the browser asks for them.
      const res = await fetch(`${server.base}${row.path}`);
      assert.equal(res.status, 200, row.path);
      assert.equal(res.headers.get('content-type'), row.type, row.path);
      assert.match(res.headers.get('content-security-policy'), /script-src 'self'; style-src 'self';/);
      const served = Buffer.from(await res.arrayBuffer());
      assert.ok(served.equals(Buffer.from(row.file, 'latin1')), `${row.path} differs from its file`);
    }
  });

  test('runs under its security policy: nothing refused, while inline code would be', async (t) => {
    const context = await browser.newContext();
    t.after(() => context.close());
    context.setDefaultTimeout(10_000);
    // Listening from the first moment of the document, before the page's own script runs.
    await context.addInitScript(() => {
      window.refused = [];
      document.addEventListener('securitypolicyviolation', (e) => {
        window.refused.push(`${e.effectiveDirective} ${e.blockedURI}`);
      });
    });
    const page = await context.newPage();
    const logged = [];
    page.on('console', (m) => {
      if (/Content Security Policy/i.test(m.text())) logged.push(m.text());
    });
    await page.goto(server.url);
    await page.locator('#main:not([hidden])').waitFor();

    // Most of what the page draws: a site added and its list, the lists opened, a check, the
    // password dialog, an error, and the controls greyed out with the service gone.
    await page.getByLabel('Website to block').fill('news.example');
    await clickFor(page, button(page, 'Block'), 'Blocked news.example.', 'ok');
    await page.locator('#groups summary').first().click();
    await page.getByLabel('Site to check').fill('youtube.com');
    await clickFor(page, button(page, 'Check'),
      'youtube.com is blocked: it is on the built-in list, Social media and chat.', 'ok');
    await page.getByLabel('Show what I type').check();
    await page.getByLabel('New password (6 or more characters)').fill(PASSWORD);
    await page.getByLabel('New password again').fill(PASSWORD);
    await clickFor(page, button(page, 'Save password'), 'Password saved.', 'ok');
    await clickFor(page, button(page, 'Allow games'), GAMES_ALLOWED, 'ok', PASSWORD);
    await page.getByLabel('Website to block').fill('127.0.0.1');
    await clickFor(page, button(page, 'Block'),
      "That is this page's own address. Blocking it would lock you out of Keldrin.", 'err');
    await page.route('**/api/**', (route) => route.abort());
    await page.evaluate(() => request('/api/status'));
    await page.locator('.stopped-note:not([hidden])').first().waitFor();
    assert.deepEqual(await page.evaluate(() => window.refused), []);
    assert.deepEqual(logged, []);

    // The same listener does hear a refusal: a style attribute and an inline script, as markup
    // slipped into the page would bring them, are refused and do not run.
    await page.evaluate(() => {
      const probe = document.createElement('div');
      probe.innerHTML = '<span style="color: red">x</span>';
      const script = document.createElement('script');
      script.textContent = 'window.ran = true;';
      probe.append(script);
      document.body.append(probe);
    });
    await eventually(async () => (await page.evaluate(() => window.refused)).sort(),
      ['script-src-elem inline', 'style-src-attr inline'], 'what the policy refused');
    assert.equal(await page.evaluate(() => window.ran), undefined);
  });

  test('takes the first run of hex digits after "t=" from the fragment and hides it', async (t) => {
    const rows = [
      { name: 'plain', fragment: `#t=${server.token}` },
      { name: 'after other text', fragment: `#x=1&t=${server.token}` },
      { name: 'after an empty run', fragment: `#t=&t=zz&t=${server.token}` },
      { name: 'ended by a non-hex character', fragment: `#t=${server.token}Z&t=00` },
    ];
    for (const row of rows) {
      // A tab of its own each time, so that nothing is in its storage yet.
      const { page, tokens } = await openPage(t, browser, `${server.base}/${row.fragment}`);
      assert.ok(await page.locator('#main').isVisible(), row.name);
      assert.equal(page.url(), `${server.base}/`, row.name);
      assert.equal(await page.evaluate(() => sessionStorage.getItem('t')), server.token, row.name);
      // Whatever the page sends next carries the token.
      await clickFor(page, button(page, 'Allow games'), GAMES_ALLOWED, 'ok');
      assert.ok(tokens.length >= 2, row.name);
      assert.deepEqual([...new Set(tokens)], [server.token], row.name);
      await server.reset();
    }
  });

  test('the first look shows only the heading until a status arrives', async (t) => {
    const { page } = await openPage(t, browser, server.url);
    assert.equal(await page.title(), 'Keldrin');
    assert.equal(await page.locator('h1').textContent(), 'Keldrin');
    // A status was rendered: the footer names the version.
    assert.match(await page.locator('footer').textContent(), /^Keldrin for (Linux|Windows) 1\.1\.1$/);
    // The same document with the API held back shows nothing else.
    const context = await browser.newContext();
    t.after(() => context.close());
    const held = await context.newPage();
    await held.route('**/api/**', () => {});
    await held.goto(server.url);
    assert.deepEqual(
      await shown(held, { heading: 'h1', line: '.lead', main: '#main', reopen: '#reopen' }),
      { heading: true, line: true, main: false, reopen: false });
    assert.deepEqual(await message(held), { text: '', kind: '' });
  });

  test('a reload keeps working with the token kept for the tab', async (t) => {
    const { page } = await openPage(t, browser, server.url);
    assert.equal(page.url(), `${server.base}/`);
    await page.reload();
    await page.locator('#main:not([hidden]), #reopen:not([hidden])').waitFor();
    assert.ok(await page.locator('#main').isVisible());
    assert.ok(!(await page.locator('#reopen').isVisible()));
    await clickFor(page, button(page, 'Allow games'), GAMES_ALLOWED, 'ok');
  });

  test('without a token, or with a stale one, the page asks to be opened again', async (t) => {
    const rows = [
      { name: 'fresh tab, no fragment', url: `${server.base}/` },
      { name: 'token of an earlier start', url: `${server.base}/#t=${'ab'.repeat(24)}` },
      { name: 'token in capitals', url: `${server.base}/#t=${server.token.toUpperCase()}` },
    ];
    for (const row of rows) {
      const { page, tokens } = await openPage(t, browser, row.url);
      assert.deepEqual(await shown(page, { main: '#main', reopen: '#reopen' }),
        { main: false, reopen: true }, row.name);
      assert.equal(await page.locator('#reopen h2').textContent(), 'Please open Keldrin again');
      // How to get in on this system; nothing about protection, which cannot be asked.
      const linux = server.platform === 'Linux';
      assert.equal(await page.locator('#reopen p').textContent(), linux
        ? 'Close this tab and run keldrin open in a terminal.'
        : 'Close this tab and open Keldrin from the Start menu.');
      assert.equal(await page.locator('#reopen p b').textContent(),
        linux ? 'keldrin open' : 'Keldrin');
      assert.equal(await page.locator('#lead').textContent(), 'Keldrin keeps social media, '
        + 'videos, games and adult sites out of every browser on this PC.', row.name);
      assert.deepEqual(await message(page), { text: '', kind: '' }, row.name);
      if (row.name.startsWith('fresh')) assert.deepEqual(tokens, [''], row.name);
    }
  });

  test('polls the status every 30 seconds once one has been rendered', async (t) => {
    const page = await openPageOnATestClock(t, browser, server.url);
    assert.equal(await page.locator('#state-line').textContent(), 'Protection is on');

    // Someone else turns protection off; the page learns of it at the next poll.
    assert.equal((await server.api('/api/protection/off', {})).ok, true);
    await page.clock.runFor(29_000);
    assert.equal(await page.locator('#state-line').textContent(), 'Protection is on');
    await page.clock.runFor(1_000);
    await eventually(() => page.locator('#state-line').textContent(), 'Protection is off',
      'state line after the poll');
  });

  test('a poll answered after an action does not paint over its result', async (t) => {
    const { page, dialogs } = await openPage(t, browser, server.url);
    // The poll is served at once (protection still on) but its reply is held back.
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    let served;
    const answered = new Promise((resolve) => { served = resolve; });
    await page.route('**/api/status', async (route) => {
      const response = await route.fetch();
      served();
      await held;
      await route.fulfill({ response });
    });
    const poll = page.evaluate(() => request('/api/status'));
    await answered;
    dialogs.answer(true);
    await clickFor(page, button(page, 'Turn off protection'), 'Protection is off.', 'ok');
    release();
    assert.equal((await poll).status.protectionOn, true);
    assert.equal(await page.locator('#state-line').textContent(), 'Protection is off');
  });

  test('does not poll before a status has been rendered', async (t) => {
    const context = await browser.newContext();
    t.after(() => context.close());
    const page = await context.newPage();
    let requests = 0;
    page.on('request', (req) => {
      if (req.url().includes('/api/')) requests++;
    });
    await page.clock.install();
    await page.goto(`${server.base}/`);
    await page.locator('#reopen:not([hidden])').waitFor();
    await page.clock.runFor(95_000);
    assert.equal(requests, 1);
  });
});
