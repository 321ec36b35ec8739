// The password, games and sites cards.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  PASSWORD, answerPassword, arrange, button, clickFor, eventually, message, messagePlace, openPage,
  shown,
  useServerAndBrowser, GAMES_ALLOWED, GAMES_LINE,
} from './harness.mjs';

const siteRows = (page) =>
  page.locator('#sites li').evaluateAll((rows) => rows.map((row) => ({
    name: row.querySelector('.name').textContent,
    button: row.querySelector('button').textContent,
    markup: row.querySelector('.name').children.length,
  })));

describe('settings cards', () => {
  let server;
  let browser;
  useServerAndBrowser((s, b) => {
    server = s;
    browser = b;
  });

  test('setting, changing and removing the password', async (t) => {
    const { page, posts } = await openPage(t, browser, server.url);
    const current = page.getByLabel('Current password', { exact: true });
    const fresh = page.getByLabel('New password (6 or more characters)', { exact: true });
    const again = page.getByLabel('New password again', { exact: true });
    assert.deepEqual(await shown(page, { current: '#old-password', remove: '#btn-remove-password' }),
      { current: false, remove: false });
    assert.match(await page.locator('#password-heading ~ .tip').first().textContent(),
      /forgotten, the only way to turn protection off is the 24-hour wait/);

    // Typed twice: a typo is caught before anything is sent, and the fields stay for a fix.
    await fresh.fill(PASSWORD);
    await again.fill(PASSWORD + 'x');
    await clickFor(page, button(page, 'Save password'),
      'The two new passwords are not the same. Type the same password twice.', 'err');
    assert.deepEqual(posts, []);
    assert.equal(await again.inputValue(), PASSWORD + 'x');
    // "Show what I type" shows all three fields, and hides them again.
    await page.getByLabel('Show what I type').check();
    assert.deepEqual(await page.locator('#password-form input:not([type=checkbox])')
      .evaluateAll((els) => els.map((el) => el.type)), ['text', 'text', 'text']);
    await page.getByLabel('Show what I type').uncheck();
    assert.equal(await fresh.getAttribute('type'), 'password');

    await fresh.fill('short');
    await again.fill('short');
    await clickFor(page, button(page, 'Save password'),
      'The password needs at least 6 characters.', 'err');
    assert.deepEqual([await fresh.inputValue(), await again.inputValue()], ['', '']);

    await fresh.fill(PASSWORD);
    await again.fill(PASSWORD);
    await clickFor(page, button(page, 'Save password'), 'Password saved.', 'ok');
    assert.equal(await fresh.inputValue(), '');
    assert.equal((await server.status()).hasPassword, true);
    assert.deepEqual(await shown(page, { current: '#old-password', remove: '#btn-remove-password' }),
      { current: true, remove: true });
    // Protection is on with a password now: turning off needs it.
    assert.ok(await page.locator('#box-pw-off').isVisible());

    // A change needs the current password: a wrong one and a missing one are told apart.
    for (const [typed, text] of [['not it', 'Wrong password.'], ['', 'Type your password first.']]) {
      await current.fill(typed);
      await fresh.fill('another one');
      await again.fill('another one');
      await clickFor(page, button(page, 'Save password'), text, 'err');
      assert.deepEqual([await current.inputValue(), await fresh.inputValue()], ['', ''], typed);
    }
    assert.deepEqual(posts.at(-2), {
      url: '/api/password/set', body: JSON.stringify({ old: 'not it', new: 'another one' }),
    });

    for (const [typed, text] of [['not it', 'Wrong password.'], ['', 'Type your password first.']]) {
      await current.fill(typed);
      await clickFor(page, button(page, 'Remove password'), text, 'err');
      assert.equal(await current.inputValue(), '');
    }

    await current.fill(PASSWORD);
    await clickFor(page, button(page, 'Remove password'), 'Password removed.', 'ok');
    assert.equal(await current.inputValue(), '');
    assert.equal((await server.status()).hasPassword, false);
    assert.deepEqual(await shown(page, { current: '#old-password', remove: '#btn-remove-password' }),
      { current: false, remove: false });
  });

  test('"Allow games" asks for the password only when protection is on with one', async (t) => {
    const rows = [
      { on: true, password: true, asks: true },
      { on: true, password: false, asks: false },
      { on: false, password: true, asks: false },
      { on: false, password: false, asks: false },
    ];
    const tab = await openPage(t, browser, server.url);
    const { page, dialogs, posts } = tab;
    for (const row of rows) {
      const name = JSON.stringify(row);
      await arrange(server, { protectionOn: row.on, password: row.password });
      await tab.go(server.url);
      assert.equal(await page.locator('#games-line').textContent(), row.on
        ? 'Steam, Epic, Roblox, Minecraft, Discord and other games are closed when they open.'
        : 'Games are blocked, but nothing is closed while protection is off.', name);
      assert.deepEqual(await shown(page, { allow: '#btn-allow-games', block: '#btn-block-games' }),
        { allow: true, block: false }, name);
      const asked = [];
      if (row.asks) {
        await button(page, 'Allow games').click();
        asked.push(await answerPassword(page, null));
        asked.push(await clickFor(page, button(page, 'Allow games'), 'Type your password first.',
          'err', ''));
        // The cancelled click sent nothing: a request of its own would have left before this one.
        assert.deepEqual(posts, [
          { url: '/api/apps/allow', body: JSON.stringify({ password: '' }) },
        ], `${name}: cancelled`);
        asked.push(await clickFor(page, button(page, 'Allow games'), 'Wrong password.', 'err',
          'not it'));
      }
      asked.push(await clickFor(page, button(page, 'Allow games'), GAMES_ALLOWED, 'ok',
        row.asks ? PASSWORD : undefined));
      assert.deepEqual(posts.at(-1), {
        url: '/api/apps/allow', body: JSON.stringify({ password: row.asks ? PASSWORD : '' }),
      }, name);
      assert.deepEqual(asked,
        row.asks ? Array(4).fill('Password to allow games:') : [undefined], name);
      assert.deepEqual(dialogs.seen, [], `${name}: no browser dialog`);
      assert.equal(await page.locator('#games-line').textContent(), GAMES_LINE);
      assert.deepEqual(await shown(page, { allow: '#btn-allow-games', block: '#btn-block-games' }),
        { allow: false, block: true }, name);

      await clickFor(page, button(page, 'Block games again'), 'Games are blocked again.', 'ok');
      assert.equal((await server.status()).appsBlocked, true, name);
    }
  });

  test('adding a site', async (t) => {
    const { page, posts } = await openPage(t, browser, server.url);
    const field = page.getByLabel('Website to block');
    const before = (await server.status()).blockedCount;
    assert.equal(await page.locator('#blocked-count').textContent(), String(before));
    assert.match(await page.locator('#sites-heading + p').textContent(),
      /^\d+ sites are blocked\. Add your own:$/);

    await field.fill('not a site');
    await clickFor(page, button(page, 'Block'), 'That is not a website address.', 'err');
    assert.equal(await field.inputValue(), 'not a site', 'kept after a failure');

    await field.fill('https://Example.ORG/some/path');
    await clickFor(page, button(page, 'Block'), 'Blocked example.org.', 'ok');
    assert.equal(await field.inputValue(), '', 'emptied on success');
    assert.equal(await messagePlace(page), 'sites-heading', 'next to the button');
    assert.deepEqual(posts.at(-1),
      { url: '/api/sites/add', body: JSON.stringify({ site: 'example.org' }) });
    assert.deepEqual(await siteRows(page), [{ name: 'example.org', button: 'Remove', markup: 0 }]);
    assert.equal(await page.locator('#blocked-count').textContent(), String(before + 1));

    // From the keyboard: Enter in the field presses "Block".
    await field.fill('aaa.example');
    await field.press('Enter');
    await page.locator('#sites li', { hasText: 'aaa.example' }).waitFor();
    assert.deepEqual((await siteRows(page)).map((row) => row.name), ['aaa.example', 'example.org']);
  });

  test('on a phone, a late reply keeps the next site typed and its message is in view', async (t) => {
    const { page } = await openPage(t, browser, server.url, { viewport: { width: 390, height: 844 } });
    const field = page.getByLabel('Website to block');
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    await page.route('**/api/sites/add', async (route) => {
      const response = await route.fetch();
      await held;
      await route.fulfill({ response });
    });
    await field.fill('first.example');
    await button(page, 'Block').click();
    await field.fill('second.example');
    // The user looks back up the page meanwhile.
    await page.evaluate(() => window.scrollTo(0, 0));
    release();
    await eventually(() => message(page), { text: 'Blocked first.example.', kind: 'ok' }, 'message');
    assert.equal(await field.inputValue(), 'second.example');
    const inView = await page.locator('#sites-heading ~ fieldset .msg').evaluate((el) => {
      const box = el.getBoundingClientRect();
      return box.top >= 0 && box.bottom <= window.innerHeight;
    });
    assert.ok(inView, 'the message is on screen');
  });

  test('refuses what would lock the user out, and says why in plain words', async (t) => {
    const rows = [
      { typed: '127.0.0.1', text: "That is this page's own address. Blocking it would lock you out of Keldrin." },
      { typed: 'http://localhost:47123/', text: "That is this page's own address. Blocking it would lock you out of Keldrin." },
      { typed: '::1', text: "That is an IP address. Keldrin blocks sites by their names: an address can't be blocked, and blocking one could lock you out of this page." },
      { typed: '10.0.0.1', text: "That is an IP address. Keldrin blocks sites by their names: an address can't be blocked, and blocking one could lock you out of this page." },
      { typed: 'localhost.localdomain', text: 'That name is this PC itself. Blocking it could lock you out of this page.' },
      { typed: 'google.com', text: 'Keldrin never blocks google.com: it forces safe search there instead.' },
      { typed: 'googleusercontent.com', text: 'Keldrin never blocks script.googleusercontent.com: Keldrin fetches its own block list from it. Blocking googleusercontent.com would block it too.' },
      { typed: 'https://www.YouTube.com/watch?v=1', text: 'youtube.com is already blocked: it is on the built-in list (Social media and chat).' },
    ];
    const { page } = await openPage(t, browser, server.url);
    const field = page.getByLabel('Website to block');
    for (const row of rows) {
      await field.fill(row.typed);
      await clickFor(page, button(page, 'Block'), row.text, row.text.includes('already blocked') ? 'ok' : 'err');
      assert.equal(await field.inputValue(), row.typed, `${row.typed}: kept`);
    }
    assert.deepEqual(await siteRows(page), []);

    // A name in another script is sent in the form the hosts file and the browsers need.
    await field.fill('Bücher.de');
    await clickFor(page, button(page, 'Block'), 'Blocked xn--bcher-kva.de.', 'ok');
    assert.deepEqual((await siteRows(page)).map((r) => r.name), ['xn--bcher-kva.de']);
  });

  test('"Remove" asks for the password only when protection is on with one', async (t) => {
    const rows = [
      { on: true, password: true, asks: true },
      { on: true, password: false, asks: false },
      { on: false, password: true, asks: false },
    ];
    const tab = await openPage(t, browser, server.url);
    const { page, dialogs, posts } = tab;
    for (const row of rows) {
      const name = JSON.stringify(row);
      await arrange(server, { protectionOn: row.on, password: row.password });
      for (const site of ['one.example', 'two.example']) {
        assert.equal((await server.api('/api/sites/add', { site })).ok, true);
      }
      await tab.go(server.url);
      const remove = page.getByRole('button', { name: 'Remove one.example' });
      const asked = [];
      if (row.asks) {
        await remove.click();
        asked.push(await answerPassword(page, null));
        asked.push(await clickFor(page, remove, 'Wrong password.', 'err', 'not it'));
        // The cancelled click sent nothing: a request of its own would have left before this one.
        assert.deepEqual(posts, [
          {
            url: '/api/sites/remove',
            body: JSON.stringify({ site: 'one.example', password: 'not it' }),
          },
        ], `${name}: cancelled`);
        asked.push(await clickFor(page, remove, 'Type your password first.', 'err', ''));
      }
      asked.push(await clickFor(page, remove, 'Removed one.example.', 'ok',
        row.asks ? PASSWORD : undefined));
      assert.deepEqual(posts.at(-1), {
        url: '/api/sites/remove',
        body: JSON.stringify({ site: 'one.example', password: row.asks ? PASSWORD : '' }),
      }, name);
      assert.deepEqual(asked,
        row.asks ? Array(4).fill('Password to unblock one.example:') : [undefined], name);
      assert.deepEqual(dialogs.seen, [], `${name}: no browser dialog`);
      assert.deepEqual((await siteRows(page)).map((r) => r.name), ['two.example'], name);
    }
  });

  test('site names holding markup show literally', async (t) => {
    const sites = ['<b>bold</b>.example', '<img src=x onerror="window.hit=1">.example', 'a&amp;b.example'];
    await server.reset(sites);
    assert.equal((await server.api('/api/password/set', { old: '', new: PASSWORD })).ok, true);
    const { page, dialogs } = await openPage(t, browser, server.url);
    assert.deepEqual(await siteRows(page),
      sites.map((name) => ({ name, button: 'Remove', markup: 0 })));
    assert.equal(await page.evaluate(() => window.hit), undefined);
    assert.equal(await page.locator('#sites img, #sites b').count(), 0);

    // The password dialog names it as it is, too.
    await page.getByRole('button', { name: `Remove ${sites[0]}` }).click();
    assert.equal(await answerPassword(page, null), 'Password to unblock <b>bold</b>.example:');
    assert.equal(await page.locator('#ask img, #ask b').count(), 0);
    assert.deepEqual(dialogs.seen, []);

    // From the keyboard: the field has the focus, and Escape cancels.
    await page.getByRole('button', { name: `Remove ${sites[0]}` }).click();
    await page.locator('#ask[open]').waitFor();
    assert.equal(await page.evaluate(() => document.activeElement.id), 'ask-password');
    await page.keyboard.type('typed');
    await page.keyboard.press('Escape');
    await page.locator('#ask[open]').waitFor({ state: 'detached' });
    await eventually(() => page.locator('#ask-password').inputValue(), '', 'the field emptied');
    assert.equal((await siteRows(page)).length, sites.length);
  });

  test('"What is blocked" lists the built-in groups folded, and says why a name is blocked', async (t) => {
    assert.equal((await server.api('/api/sites/add', { site: 'news.example' })).ok, true);
    const { page } = await openPage(t, browser, server.url);
    const groups = page.locator('#groups details');
    assert.deepEqual(await groups.locator('summary').allTextContents(), [
      'Social media and chat (44)', 'Videos and streaming (34)', 'Games (10)', 'Adult sites (50)',
      'Ways around the block (52)', 'Your own sites (1)',
    ]);
    assert.deepEqual(await groups.evaluateAll((els) => els.map((el) => el.open)), Array(6).fill(false));
    // Every site there has room in the browsers' own lists.
    assert.ok(await page.locator('#hosts-only').isHidden());
    assert.ok(!(await page.getByText('netflix.com', { exact: true }).isVisible()));
    await page.getByText('Videos and streaming (34)').click();
    assert.ok(await page.getByText('netflix.com', { exact: true }).isVisible());
    assert.equal(await page.locator('#remote-line').textContent(),
      "Keldrin's online list has not been downloaded yet. It adds more sites once it is.");

    const field = page.getByLabel('Site to check');
    const rows = [
      { typed: 'https://M.YouTube.com/watch',
        text: 'm.youtube.com is blocked: it is on the built-in list, Social media and chat (as part of youtube.com).' },
      { typed: 'a.news.example', text: 'a.news.example is blocked: it is on your own list (as part of news.example).' },
      { typed: 'google.com', text: 'Keldrin never blocks google.com: it forces safe search there instead.' },
      { typed: 'drive.google.com', text: 'drive.google.com is not blocked. You can block it under "Block more sites".' },
      { typed: 'www-example-com.translate.goog',
        text: 'www-example-com.translate.goog is blocked: it is on the built-in list, Ways around the block (as part of translate.goog).' },
      { typed: '10.0.0.1', text: "That is an IP address. Keldrin blocks sites by their names: an address can't be blocked, and blocking one could lock you out of this page." },
    ];
    for (const row of rows) {
      await field.fill(row.typed);
      await clickFor(page, button(page, 'Check'), row.text, 'ok');
      assert.equal(await messagePlace(page), 'blocked-heading', row.typed);
    }
    // The list follows a site added on the page.
    await page.getByLabel('Website to block').fill('more.example');
    await clickFor(page, button(page, 'Block'), 'Blocked more.example.', 'ok');
    await eventually(() => page.locator('#groups summary').last().textContent(), 'Your own sites (2)',
      'own sites counted again');

    // With protection off, the page says that nothing is blocked right now.
    assert.equal((await server.api('/api/protection/off', {})).ok, true);
    await page.reload();
    await page.locator('#main:not([hidden])').waitFor();
    await field.fill('youtube.com');
    await clickFor(page, button(page, 'Check'),
      'youtube.com is blocked: it is on the built-in list, Social media and chat. Right now nothing is blocked: protection is off.', 'ok');
  });

  test('own sites past the browsers\' full lists are named as blocked by the hosts file only', async (t) => {
    for (const site of ['a.example', 'b.example']) {
      assert.equal((await server.api('/api/sites/add', { site })).ok, true);
    }
    const { page } = await openPage(t, browser, server.url);
    // A thousand sites would fill the lists; the reply says what a pass found then.
    await page.route('**/api/overview', async (route) => {
      const response = await route.fetch();
      const reply = await response.json();
      await route.fulfill({ response, json: { ...reply, hostsOnly: ['a.example', 'b.example'] } });
    });
    await page.reload();
    await page.locator('#hosts-only:not([hidden])').waitFor();
    assert.equal(await page.locator('#hosts-only').textContent(),
      "2 of your own sites are blocked by the hosts file only: the browsers' own block lists are " +
      'full with the built-in sites and your first ones. A browser that skips the hosts file can ' +
      'still open them.');
    assert.equal(await page.locator('#groups summary').last().textContent(),
      'Your own sites blocked by the hosts file only (2)');
  });

  test('"What happened" shows programs closed, repairs, wrong passwords, the wait and uninstalls', async (t) => {
    await arrange(server, { password: true });
    await server.tick();
    const tab = await openPage(t, browser, server.url, { timezoneId: 'UTC', locale: 'en-US' });
    const { page } = tab;
    assert.ok(await page.locator('#activity-empty').isVisible());
    assert.equal(await page.locator('#activity li').count(), 0);

    await server.programs(['steam.exe', 'notepad.exe']);
    await server.setHosts('127.0.0.1 localhost\r\n');
    await server.tick();
    await server.setHosts('127.0.0.1 localhost\r\n1.2.3.4 reddit.com\r\n');
    await server.tick();
    await server.api('/api/protection/off', { password: 'not it' });
    await server.api('/api/wait/start', {});
    // What `keldrin uninstall` tells the service when the password refuses it.
    await server.api('/api/uninstall/refused', {});
    await page.evaluate(() => request('/api/status'));
    const lines = page.locator('#activity li .what');
    await eventually(() => lines.allTextContents(), [
      'Someone tried to uninstall Keldrin. It stayed, because a password guards it.',
      'The 24-hour wait started.',
      'A wrong password was typed (1 in a row).',
      'Someone added 1 line to the hosts file that undid the blocking. Keldrin removed it.',
      'Someone took the blocked sites out of the hosts file. Keldrin put them back.',
      'Closed steam.exe.',
    ], 'the events, newest first');
    assert.ok(!(await page.locator('#activity-empty').isVisible()));
    const { events } = await server.api('/api/overview');
    assert.equal(await page.locator('#activity li time').first().textContent(),
      new Date(events[0].at).toLocaleString('en-US',
        { timeZone: 'UTC', weekday: 'short', hour: 'numeric', minute: '2-digit' }));
  });
});
