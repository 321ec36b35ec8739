// What the page says where a newcomer trips: the sites and games cards, on a wide and a narrow
// screen.

import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describe, test } from 'node:test';
import {
  GAMES_ALLOWED, GAMES_LINE, PASSWORD, arrange, button, clickFor, message, notRunning, openPage, startAgain,
  startServer, useServerAndBrowser,
} from './harness.mjs';

// Pictures of the changed cards for a person to look at, in both palettes, when
// KELDRIN_SCREENSHOTS names a folder.
const shots = process.env.KELDRIN_SCREENSHOTS;
async function picture(locator, name) {
  if (!shots) return;
  mkdirSync(shots, { recursive: true });
  await locator.screenshot({ path: join(shots, `${name}.png`) });
}
const PALETTES = ['light', 'dark'];

const SCREENS = [
  { name: 'wide', viewport: { width: 1280, height: 800 } },
  { name: 'phone', viewport: { width: 390, height: 844 } },
];

describe('words', () => {
  let server;
  let browser;
  useServerAndBrowser((s, b) => {
    server = s;
    browser = b;
  });

  test('adding a site: an empty field, a new site, one already on the list', async (t) => {
    for (const [i, { name, viewport }] of SCREENS.entries()) {
      await server.reset();
      const colorScheme = PALETTES[i];
      const { page, posts } = await openPage(t, browser, server.url, { viewport, colorScheme });
      const field = page.getByLabel('Website to block', { exact: true });
      await field.fill('   ');
      await clickFor(page, button(page, 'Block'), 'Type a site first.', 'err');
      assert.deepEqual(posts, [], `${name}: nothing sent`);

      await field.fill('news.example');
      await clickFor(page, button(page, 'Block'), 'Blocked news.example.', 'ok');
      // Written another way, it is the same site: said so, and still blocked.
      await field.fill(' https://www.News.Example/today ');
      await clickFor(page, button(page, 'Block'),
        'news.example is already on your list: it stays blocked.', 'ok');
      assert.deepEqual((await server.status()).customSites, ['news.example'], name);
      assert.ok(await page.locator('.msg.ok').isVisible(), `${name}: the message is in view`);
      await picture(page.locator('section', { has: page.locator('#site') }),
        `words-site-known-${name}-${colorScheme}`);
    }
  });

  test('allowing games says how long, and that game sites stay blocked', async (t) => {
    for (const [i, { name, viewport }] of SCREENS.entries()) {
      await arrange(server, { password: true });
      const colorScheme = PALETTES[1 - i];
      const { page } = await openPage(t, browser, server.url, { viewport, colorScheme });
      assert.equal(await page.locator('#box-pw-off p').first().textContent(),
        'Type your password to turn it off, or start the 24-hour wait.', name);
      await clickFor(page, button(page, 'Allow games'), GAMES_ALLOWED, 'ok', PASSWORD);
      assert.equal(await page.locator('#games-line').textContent(), GAMES_LINE, name);
      assert.equal((await server.status()).appsBlocked, false, name);
      await picture(page.locator('section', { has: page.locator('#games-line') }),
        `words-games-allowed-${name}-${colorScheme}`);
      await clickFor(page, button(page, 'Block games again'), 'Games are blocked again.', 'ok');
      assert.deepEqual(await message(page), { text: 'Games are blocked again.', kind: 'ok' });
    }
  });

  test('the open-again card tells how to get in on this system, and nothing it cannot know',
    async (t) => {
      const linux = server.platform === 'Linux';
      for (const { name, viewport } of SCREENS) {
        for (const colorScheme of PALETTES) {
          // Protection off: a page without the key must not claim that sites are blocked.
          await arrange(server, { protectionOn: false });
          const { page } = await openPage(t, browser, `${server.base}/`, { viewport, colorScheme });
          await page.locator('#reopen:not([hidden])').waitFor();
          assert.equal(await page.locator('#reopen-how').textContent(), linux
            ? 'Close this tab and run keldrin open in a terminal.'
            : 'Close this tab and open Keldrin from the Start menu.', name);
          const text = await page.locator('body').innerText();
          assert.doesNotMatch(text, /are blocked|is on|is off/, `${name}: ${text}`);
          assert.equal(/Start menu/.test(text), !linux, name);
          await picture(page.locator('body'), `words-reopen-${name}-${colorScheme}`);
        }
      }
    });

  test('a stopped service: how to start it again, in this system\'s words', async (t) => {
    const own = await startServer();
    t.after(() => own.stop());
    const pages = [];
    for (const [i, { viewport }] of SCREENS.entries()) {
      pages.push((await openPage(t, browser, own.url, { viewport, colorScheme: PALETTES[i] })).page);
    }
    for (const page of pages) await page.locator('#groups > *').first().waitFor({ state: 'attached' });
    await own.stop();
    for (const [i, page] of pages.entries()) {
      const { name } = SCREENS[i];
      await page.getByLabel('Website to block', { exact: true }).fill('news.example');
      await clickFor(page, button(page, 'Block'), notRunning(own.platform), 'err');
      assert.equal((await page.locator('.stopped-note:visible').allTextContents())[0],
        `Keldrin is not running, so nothing here can be changed. ${startAgain(own.platform)}`);
      if (own.platform === 'Linux') {
        assert.doesNotMatch(await page.locator('body').innerText(), /Restart the PC|Start menu/);
      }
      await picture(page.locator('section[aria-label="Protection"]'),
        `words-stopped-${name}-${PALETTES[i]}`);
    }
  });

  test('a sandbox says so beside the system in the footer', async (t) => {
    const root = mkdtempSync(join(tmpdir(), 'keldrin-sandbox-'));
    t.after(() => rmSync(root, { recursive: true, force: true }));
    const own = await startServer({ env: { KELDRIN_ROOT: root } });
    t.after(() => own.stop());
    // Windows has no sandbox: there the footer stays as it is.
    const footer = own.platform === 'Linux' ? 'Keldrin for Linux (sandbox) 1.1.1'
      : `Keldrin for ${own.platform} 1.1.1`;
    assert.equal((await own.status()).sandbox, own.platform === 'Linux');
    for (const [i, { name, viewport }] of SCREENS.entries()) {
      const { page } = await openPage(t, browser, own.url, { viewport, colorScheme: PALETTES[i] });
      assert.equal(await page.locator('footer').textContent(), footer, name);
      assert.ok(await page.locator('footer').isVisible(), name);
      await picture(page.locator('footer'), `words-sandbox-${name}-${PALETTES[i]}`);
    }
    // On the machine itself, no such word.
    const { page } = await openPage(t, browser, server.url);
    assert.equal(await page.locator('footer').textContent(), `Keldrin for ${server.platform} 1.1.1`);
  });

  test('what happened is still there after a restart', async (t) => {
    for (const [i, { name, viewport }] of SCREENS.entries()) {
      await arrange(server, { password: true });
      assert.equal((await server.api('/api/protection/off', { password: 'not it' })).error,
        'wrong_password');
      await server.programs(['steam.exe']);
      await server.restart();
      const { page } = await openPage(t, browser, server.url, { viewport, colorScheme: PALETTES[i] });
      const activity = page.locator('#activity li .what');
      await activity.first().waitFor();
      assert.deepEqual(await activity.allTextContents(),
        ['Closed steam.exe.', 'A wrong password was typed (1 in a row).'], name);
      await picture(page.locator('section[aria-labelledby="activity-heading"]'),
        `words-events-restart-${name}-${PALETTES[i]}`);
    }
  });
});
