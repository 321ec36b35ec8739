// What the page says where a newcomer trips: the sites and games cards, on a wide and a narrow
// screen.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  GAMES_ALLOWED, GAMES_LINE, PASSWORD, arrange, button, clickFor, message, openPage, useServerAndBrowser,
} from './harness.mjs';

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
    for (const { name, viewport } of SCREENS) {
      await server.reset();
      const { page, posts } = await openPage(t, browser, server.url, { viewport });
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
    }
  });

  test('allowing games says how long, and that game sites stay blocked', async (t) => {
    for (const { name, viewport } of SCREENS) {
      await arrange(server, { password: true });
      const { page } = await openPage(t, browser, server.url, { viewport });
      assert.equal(await page.locator('#box-pw-off p').first().textContent(),
        'Type your password to turn it off, or start the 24-hour wait.', name);
      await clickFor(page, button(page, 'Allow games'), GAMES_ALLOWED, 'ok', PASSWORD);
      assert.equal(await page.locator('#games-line').textContent(), GAMES_LINE, name);
      assert.equal((await server.status()).appsBlocked, false, name);
      await clickFor(page, button(page, 'Block games again'), 'Games are blocked again.', 'ok');
      assert.deepEqual(await message(page), { text: 'Games are blocked again.', kind: 'ok' });
    }
  });
});
