// Keyboard use, the two palettes, and screenshots for a person to look at (written to the folder
// in KELDRIN_SCREENSHOTS when it is set).

import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  arrange, button, clickFor, contrastProblems, launchBrowser, openPage, startServer, GAMES_ALLOWED,
} from './harness.mjs';

const shots = process.env.KELDRIN_SCREENSHOTS;

describe('look and keyboard', () => {
  let server;
  let browser;
  before(async () => {
    server = await startServer();
    browser = await launchBrowser();
    if (shots) mkdirSync(shots, { recursive: true });
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  test('every field has a label and Tab reaches every control with a visible ring', async (t) => {
    await arrange(server, { password: true });
    assert.equal((await server.api('/api/sites/add', { site: 'one.example' })).ok, true);
    const { page } = await openPage(t, browser, server.url);
    // Each field is named by a label of its own (hidden where the design shows a placeholder).
    const labels = await page.locator('main input').evaluateAll((inputs) =>
      inputs.map((input) => [...input.labels].map((label) => label.textContent)));
    assert.deepEqual(labels, [
      ['Password'], ['Current password'], ['New password (6 or more characters)'],
      ['New password again'], [' Show what I type'], ['Website to block'], ['Site to check'],
    ]);

    // Walk the page with Tab and note each stop and its outline.
    const stops = [];
    for (let i = 0; i < 30; i++) {
      await page.keyboard.press('Tab');
      const stop = await page.evaluate(() => {
        const el = document.activeElement;
        if (el === document.body) return null;
        const style = getComputedStyle(el);
        return {
          what: el.tagName === 'INPUT' ? `input:${el.placeholder}` : el.textContent,
          ring: style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) >= 2,
        };
      });
      if (!stop) break;  // past the last control
      stops.push(stop);
    }
    assert.deepEqual(stops.map((s) => s.what), [
      'input:Password', 'Turn off', 'Start 24-hour wait',
      'input:Current password', 'input:New password (6 or more characters)',
      'input:New password again', 'input:', 'Save password',
      'Remove password', 'Allow games', 'input:example.com', 'Block', 'Remove',
      'input:example.com', 'Check', 'Social media and chat (44)',
      'Videos and streaming (34)', 'Games (10)', 'Adult sites (50)', 'Ways around the block (52)',
      'Your own sites (1)',
    ]);
    assert.deepEqual(stops.filter((s) => !s.ring), [], 'every stop shows a focus ring');
  });

  test('follows the system palette', async (t) => {
    const colors = {};
    for (const colorScheme of ['light', 'dark']) {
      const { page } = await openPage(t, browser, server.url, { colorScheme });
      colors[colorScheme] = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    }
    assert.notEqual(colors.light, colors.dark);
  });

  test('text reaches 4.5:1 and control outlines 3:1, in both palettes', async (t) => {
    const views = [
      { name: 'password, wait running, a refusal', arrange: { password: true, wait: 'running' },
        act: async (page) => {
          await page.getByLabel('Website to block').fill('nope');
          await clickFor(page, button(page, 'Block'), 'That is not a website address.', 'err');
        } },
      { name: 'protection off, a success', arrange: { protectionOn: false }, act: async (page) => {
        await clickFor(page, button(page, 'Allow games'), GAMES_ALLOWED, 'ok');
      } },
      { name: 'service stopped', arrange: {}, act: async (page) => {
        await page.route('**/api/**', (route) => route.abort());
        await page.evaluate(() => request('/api/status'));
      } },
    ];
    for (const colorScheme of ['light', 'dark']) {
      const tab = await openPage(t, browser, server.url, { colorScheme });
      for (const view of views) {
        await arrange(server, view.arrange);
        assert.equal((await server.api('/api/sites/add', { site: 'one.example' })).ok, true);
        await tab.go(server.url);
        await view.act(tab.page);
        // Greyed-out controls (the stopped view) are measured at their usual colours.
        assert.deepEqual(await contrastProblems(tab.page), [], `${colorScheme}, ${view.name}`);
        await tab.page.unroute('**/api/**');
      }
    }
  });

  // A state that shows every card at work: a password, own sites, events, a message.
  async function showcase(tab) {
    await arrange(server, { password: true });
    for (const site of ['reddit-clone.example', 'videos.example']) {
      await server.api('/api/sites/add', { site });
    }
    await server.tick();
    // A program as it is named on the system the page is for: the pictures show that system.
    await server.programs([server.platform === 'Linux' ? 'steam' : 'steam.exe']);
    await server.setHosts('127.0.0.1 localhost\r\n');
    await server.tick();
    await tab.go(server.url);
    await tab.page.getByText('Games (10)').click();
    await tab.page.getByLabel('Site to check').fill('m.youtube.com');
    await clickFor(tab.page, button(tab.page, 'Check'),
      'm.youtube.com is blocked: it is on the built-in list, Social media and chat (as part of youtube.com).',
      'ok');
    await tab.page.evaluate(() => document.activeElement.blur());
  }

  test('screenshots', { skip: !shots && 'KELDRIN_SCREENSHOTS is not set' }, async (t) => {
    const views = [
      { name: 'password', arrange: { password: true }, act: async (page) => {
        await page.getByLabel('Website to block').fill('news.example');
        await clickFor(page, button(page, 'Block'), 'Blocked news.example.', 'ok');
      } },
      { name: 'plain', arrange: {}, act: async (page) => {
        await page.getByLabel('Website to block').fill('127.0.0.1');
        await clickFor(page, button(page, 'Block'),
          "That is this page's own address. Blocking it would lock you out of Keldrin.", 'err');
      } },
      { name: 'wait', arrange: { password: true, wait: 'running' } },
      { name: 'ask', arrange: { password: true }, act: async (page) => {
        await button(page, 'Allow games').click();
        await page.locator('#ask[open]').waitFor();
        await page.keyboard.type('secret');
      } },
      { name: 'off', arrange: { protectionOn: false }, act: async (page) => {
        await clickFor(page, button(page, 'Allow games'), GAMES_ALLOWED, 'ok');
        await page.keyboard.press('Tab');
      } },
      { name: 'stopped', arrange: { password: true }, act: async (page) => {
        await page.route('**/api/**', (route) => route.abort());
        await page.evaluate(() => request('/api/status'));
      } },
    ];
    const sizes = { wide: { width: 1280, height: 800 }, phone: { width: 390, height: 844 } };
    for (const colorScheme of ['light', 'dark']) {
      for (const [size, viewport] of Object.entries(sizes)) {
        const tab = await openPage(t, browser, server.url, { colorScheme, viewport });
        for (const view of views) {
          await arrange(server, view.arrange);
          for (const site of ['reddit-clone.example', 'videos.example']) {
            await server.api('/api/sites/add', { site });
          }
          await tab.go(server.url);
          if (view.act) await view.act(tab.page);
          await tab.page.screenshot({
            path: join(shots, `page-${view.name}-${size}-${colorScheme}.png`), fullPage: true,
          });
          await tab.page.unroute('**/api/**');
        }
        // Every card on its own, in the state that shows the most of it.
        await showcase(tab);
        const cards = tab.page.locator('main > section.card');
        for (let i = 0; i < await cards.count(); i++) {
          const card = cards.nth(i);
          const name = (await card.getAttribute('aria-labelledby') || 'protection')
            .replace('-heading', '');
          await card.screenshot({ path: join(shots, `card-${name}-${size}-${colorScheme}.png`) });
        }
      }
    }
    for (const colorScheme of ['light', 'dark']) {
      const { page } = await openPage(t, browser, `${server.base}/`, { colorScheme });
      await page.screenshot({ path: join(shots, `page-reopen-${colorScheme}.png`) });
    }
  });

  // The pictures of the whole page that the README shows, written where KELDRIN_DOCS_SHOTS says
  // (the docs folder), only when asked: they are committed, and change with every run.
  const docs = process.env.KELDRIN_DOCS_SHOTS;
  test('pictures for the README', { skip: !docs && 'KELDRIN_DOCS_SHOTS is not set' }, async (t) => {
    for (const colorScheme of ['light', 'dark']) {
      const tab = await openPage(t, browser, server.url,
        { colorScheme, viewport: { width: 1280, height: 800 }, timezoneId: 'UTC', locale: 'en-US' });
      await showcase(tab);
      await tab.page.mouse.move(0, 0);
      await tab.page.screenshot({ path: join(docs, `page-${colorScheme}.png`), fullPage: true });
    }
  });
});
