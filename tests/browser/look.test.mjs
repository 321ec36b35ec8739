// Keyboard use, the two palettes, and screenshots for a person to look at (written to the folder
// in KELDRIN_SCREENSHOTS when it is set).

import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  arrange, button, clickFor, contrastProblems, launchBrowser, openPage, startServer,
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
      'input:Check a site, e.g. example.com', 'Check', 'Social media and chat (44)',
      'Videos and streaming (34)', 'Games (10)', 'Adult sites (50)', 'Your own sites (1)',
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
        await clickFor(page, button(page, 'Allow games'), 'Games are allowed.', 'ok');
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

  test('screenshots', { skip: !shots && 'KELDRIN_SCREENSHOTS is not set' }, async (t) => {
    const views = [
      { name: 'password', arrange: { password: true }, act: async (page) => {
        await page.getByLabel('Website to block').fill('news.example');
        await clickFor(page, button(page, 'Block'), 'Blocked.', 'ok');
      } },
      { name: 'plain', arrange: {}, act: async (page) => {
        await page.getByLabel('Website to block').fill('nope');
        await clickFor(page, button(page, 'Block'), 'That is not a website address.', 'err');
      } },
      { name: 'wait', arrange: { password: true, wait: 'running' } },
      { name: 'ask', arrange: { password: true }, act: async (page) => {
        await button(page, 'Allow games').click();
        await page.locator('#ask[open]').waitFor();
        await page.keyboard.type('secret');
      } },
      { name: 'off', arrange: { protectionOn: false }, act: async (page) => {
        await clickFor(page, button(page, 'Allow games'), 'Games are allowed.', 'ok');
        await page.keyboard.press('Tab');
      } },
    ];
    for (const colorScheme of ['light', 'dark']) {
      const tab = await openPage(t, browser, server.url,
        { colorScheme, viewport: { width: 800, height: 600 } });
      for (const view of views) {
        await arrange(server, view.arrange);
        for (const site of ['reddit-clone.example', 'videos.example']) {
          await server.api('/api/sites/add', { site });
        }
        await tab.go(server.url);
        if (view.act) await view.act(tab.page);
        await tab.page.screenshot({ path: join(shots, `page-${view.name}-${colorScheme}.png`),
          fullPage: true });
      }
    }
    for (const colorScheme of ['light', 'dark']) {
      const { page } = await openPage(t, browser, `${server.base}/`, { colorScheme });
      await page.screenshot({ path: join(shots, `page-reopen-${colorScheme}.png`) });
    }
  });
});
