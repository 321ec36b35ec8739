// The protection card: which boxes show for each combination of the status flags, the wait line,
// and what its buttons do.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  MINUTE, PASSWORD, arrange, button, clearMessage, clickFor, eventually, message, openPage, shown, useServerAndBrowser,
} from './harness.mjs';

const BOXES = {
  plainOff: '#box-plain-off',
  turnOn: '#box-on',
  passwordOff: '#box-pw-off',
  wait: '#box-wait',
  offNow: '#btn-off-now',
};

describe('protection card', () => {
  let server;
  let browser;
  useServerAndBrowser((s, b) => {
    server = s;
    browser = b;
  });

  test('shows the boxes that fit each combination of the status flags', async (t) => {
    const none = { plainOff: false, turnOn: false, passwordOff: false, wait: false, offNow: false };
    const rows = [
      { on: true, password: false, wait: 'none', boxes: { ...none, plainOff: true } },
      { on: false, password: false, wait: 'none', boxes: { ...none, turnOn: true } },
      { on: true, password: true, wait: 'none', boxes: { ...none, passwordOff: true } },
      { on: true, password: true, wait: 'running', boxes: { ...none, wait: true } },
      { on: true, password: true, wait: 'done', boxes: { ...none, wait: true, offNow: true } },
      { on: false, password: true, wait: 'none', boxes: { ...none, turnOn: true } },
      { on: false, password: true, wait: 'running', boxes: { ...none, turnOn: true } },
      { on: false, password: true, wait: 'done', boxes: { ...none, turnOn: true } },
    ];
    const tab = await openPage(t, browser, server.url);
    const { page } = tab;
    for (const row of rows) {
      const name = JSON.stringify({ on: row.on, password: row.password, wait: row.wait });
      await arrange(server, { protectionOn: row.on, password: row.password, wait: row.wait });
      await tab.go(server.url);
      assert.deepEqual(await shown(page, BOXES), row.boxes, name);
      assert.equal(await page.locator('#state-line').textContent(),
        row.on ? 'Protection is on' : 'Protection is off', name);
      assert.equal(await page.locator('#state-sub').textContent(),
        row.on ? "Blocked sites can't be opened in any browser." : 'Sites are not blocked right now.',
        name);
      assert.equal(await page.locator('#dot').evaluate((el) => el.classList.contains('on')),
        row.on, name);
      if (row.on && row.wait !== 'none') {
        const waitLine = await page.locator('#wait-line').textContent();
        (row.wait === 'done' ? assert.equal : assert.match)(waitLine, row.wait === 'done'
          ? 'Your 24-hour wait is over. You can turn protection off once.'
          : /^Your wait is running: 24 h 0 min left\. It ends about tomorrow .* if this PC stays on\.$/,
          name);
      }
      // The password card follows the password alone.
      assert.deepEqual(
        await shown(page, { current: '#old-password', remove: '#btn-remove-password' }),
        { current: row.password, remove: row.password }, name);
      assert.equal(await page.locator('#password-line').textContent(), row.password
        ? 'A password is set. Turning protection off or uninstalling needs it (or a 24-hour wait).'
        : 'No password yet: protection can be turned off at any time. Set one to make it stick.',
        name);
    }
  });

  test('the wait line shows whole hours and the minutes left over', async (t) => {
    const rows = [
      { passedMinutes: 1440 - 61, line: 'Your wait is running: 1 h 1 min left.' },
      { passedMinutes: 1440 - 120, line: 'Your wait is running: 2 h 0 min left.' },
      { passedMinutes: 1440 - 59, line: 'Your wait is running: 0 h 59 min left.' },
    ];
    const tab = await openPage(t, browser, server.url);
    for (const row of rows) {
      await arrange(server, { password: true, wait: 'running' });
      await server.advance(row.passedMinutes * MINUTE);
      await tab.go(server.url);
      const { page } = tab;
      assert.ok((await page.locator('#wait-line').textContent()).startsWith(row.line), row.line);
    }
  });

  test('the wait shows when it ends, in local time, and how much of it has gone by', async (t) => {
    await arrange(server, { password: true, wait: 'running' });
    await server.advance(6 * 60 * MINUTE);
    const { page } = await openPage(t, browser, server.url,
      { timezoneId: 'Asia/Kolkata', locale: 'en-US' });
    const { waitEnds } = await server.status();
    const ends = new Date(waitEnds);
    const time = ends.toLocaleTimeString('en-US',
      { timeZone: 'Asia/Kolkata', hour: 'numeric', minute: '2-digit' });
    assert.match(await page.locator('#wait-line').textContent(),
      new RegExp(`^Your wait is running: 18 h 0 min left\\. It ends about (today|tomorrow|\\w+, \\w+ \\d+,) ${time} if this PC stays on\\.$`));
    // No trusted time reached this server: the page says what counts, in plain words.
    assert.equal(await page.locator('#wait-counts').textContent(),
      'Only the time this PC is on counts for now: Keldrin could not check the time online ' +
      "yet. Changing the PC's clock does not shorten it.");
    assert.deepEqual(await page.locator('#wait-progress').evaluate((el) => [el.value, el.max]),
      [360, 1440]);
  });

  test('with protection off, the page says nothing is blocked or closed', async (t) => {
    const rows = [
      { on: true, lead: 'Social media, videos, games and adult sites are blocked in every browser on this PC.',
        count: /^\d+ sites are blocked\. Add your own:$/,
        games: 'Steam, Epic, Roblox, Minecraft, Discord and other games are closed when they open.' },
      { on: false, lead: 'Protection is off: no site is blocked and no game is closed until it is turned on again.',
        count: /^\d+ sites will be blocked when protection is on\. Add your own:$/,
        games: 'Games are blocked, but nothing is closed while protection is off.' },
    ];
    const tab = await openPage(t, browser, server.url);
    for (const row of rows) {
      await arrange(server, { protectionOn: row.on });
      await tab.go(server.url);
      const { page } = tab;
      assert.equal(await page.locator('#lead').textContent(), row.lead);
      assert.match(await page.locator('#count-line').textContent(), row.count);
      assert.equal(await page.locator('#games-line').textContent(), row.games);
      // The system the service runs on: the page server under Wine is the Windows build.
      const system = process.env.KELDRIN_PAGE_SERVER.includes('wine') ? 'Windows' : 'Linux';
      assert.equal(await page.locator('footer').textContent(),
        `Keldrin for ${system} ${process.env.KELDRIN_VERSION}`);
    }
  });

  test('"Turn off protection" asks first and does nothing when declined', async (t) => {
    const { page, dialogs, posts } = await openPage(t, browser, server.url);
    dialogs.answer(null);
    await button(page, 'Turn off protection').click();

    dialogs.answer(true);
    await clickFor(page, button(page, 'Turn off protection'), 'Protection is off.', 'ok');
    // The declined click sent nothing: a request of its own would have left before this one.
    assert.deepEqual(posts, [{ url: '/api/protection/off', body: '{}' }]);
    assert.deepEqual(dialogs.seen, [
      { type: 'confirm', message: 'Turn protection off? Blocked sites will open again.' },
      { type: 'confirm', message: 'Turn protection off? Blocked sites will open again.' },
    ]);
    assert.deepEqual(await shown(page, BOXES),
      { plainOff: false, turnOn: true, passwordOff: false, wait: false, offNow: false });
    assert.equal(await page.locator('#state-line').textContent(), 'Protection is off');

    await clickFor(page, button(page, 'Turn protection on'), 'Protection is on.', 'ok');
    assert.equal((await server.status()).protectionOn, true);
    assert.equal(await page.locator('#state-line').textContent(), 'Protection is on');
  });

  test('a wrong password on "Turn off" empties the field and keeps the box', async (t) => {
    await arrange(server, { password: true });
    const { page, posts } = await openPage(t, browser, server.url);
    const field = page.getByPlaceholder('Password', { exact: true });

    await field.fill('not it');
    await clickFor(page, button(page, 'Turn off'), 'Wrong password.', 'err');
    assert.equal(await field.inputValue(), '');
    assert.ok(await page.locator(BOXES.passwordOff).isVisible());
    assert.deepEqual(posts.at(-1),
      { url: '/api/protection/off', body: JSON.stringify({ password: 'not it' }) });

    // From the keyboard: Enter in the field presses "Turn off".
    await field.fill(PASSWORD);
    await clearMessage(page);
    await field.press('Enter');
    await eventually(() => message(page), { text: 'Protection is off.', kind: 'ok' }, 'message');
    assert.equal(await field.inputValue(), '');
    assert.equal((await server.status()).protectionOn, false);
  });

  test('the 24-hour wait: start, cancel, and turning off once it is over', async (t) => {
    await arrange(server, { password: true });
    const { page, dialogs, posts } = await openPage(t, browser, server.url);

    await clickFor(page, button(page, 'Start 24-hour wait'),
      'The 24-hour wait has started. The urge usually passes long before.', 'ok');
    assert.deepEqual(await shown(page, BOXES),
      { plainOff: false, turnOn: false, passwordOff: false, wait: true, offNow: false });
    assert.match(await page.locator('#wait-line').textContent(),
      /^Your wait is running: 24 h 0 min left\. It ends about /);

    await clickFor(page, button(page, 'Cancel the wait'), 'Wait cancelled. Well done.', 'ok');
    assert.ok(await page.locator(BOXES.passwordOff).isVisible());

    await clickFor(page, button(page, 'Start 24-hour wait'),
      'The 24-hour wait has started. The urge usually passes long before.', 'ok');
    await server.advance(24 * 60 * MINUTE);
    await page.reload();
    await page.locator('#main:not([hidden])').waitFor();
    assert.ok(await button(page, 'Turn off now').isVisible());
    await clickFor(page, button(page, 'Turn off now'), 'Protection is off.', 'ok');
    assert.deepEqual(posts.at(-1), { url: '/api/protection/off', body: '{}' });
    assert.equal((await server.status()).protectionOn, false);
    assert.deepEqual(dialogs.seen, []);
  });
});
