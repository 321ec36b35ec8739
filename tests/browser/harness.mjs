// Shared pieces of the browser tests: the page server (keldrin_page_server, whose path comes in
// KELDRIN_PAGE_SERVER), Debian's Chromium driven by playwright-core, and small waiting helpers
// (playwright-core has no expect()).

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { after, before, beforeEach } from 'node:test';
import { chromium } from 'playwright-core';
import { CHROMIUM_FLAGS } from '../chromium_flags.mjs';

export const PASSWORD = 'correct horse';
export const MINUTE = 60_000;
export const DAY = 24 * 60 * MINUTE;
// How to start Keldrin again, in the words of the system the page server was built for.
export function startAgain(platform) {
  return platform === 'Linux'
    ? 'Start it again: sudo systemctl start keldrin (or keldrin run, if you started it by hand).'
    : 'Restart the PC or reinstall Keldrin.';
}
export const notRunning = (platform) => `Keldrin is not running. ${startAgain(platform)}`;
// Said after "Allow games", and in the games card while they are allowed.
export const GAMES_ALLOWED = 'Games are allowed. Game web sites stay blocked.';
export const GAMES_LINE = 'Games are allowed until you block them again.';

const STEP_TIMEOUT = 10_000;

// Starts a page server on a free port and resolves once it listens.
// Starts a page server and a browser for the enclosing suite, hands both to `use`, closes them
// afterwards, and gives every test a fresh state.
export function useServerAndBrowser(use) {
  let server;
  let browser;
  before(async () => {
    server = await startServer();
    browser = await launchBrowser();
    use(server, browser);
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });
  beforeEach(() => server.reset());
}

// `env`: variables added to the server's environment.
export async function startServer({ env = {} } = {}) {
  const exe = process.env.KELDRIN_PAGE_SERVER;
  assert.ok(exe, 'KELDRIN_PAGE_SERVER must name the keldrin_page_server executable');
  const child = spawn(exe, ['0'], {
    stdio: ['pipe', 'pipe', 'inherit'], env: { ...process.env, ...env },
  });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  let found;
  try {
    // Generous: a first start under Wine makes its prefix first.
    const line = await new Promise((resolve, reject) => {
      const lines = createInterface({ input: child.stdout });
      const timer = setTimeout(() => reject(new Error('page server did not start in time')), 60_000);
      lines.once('line', (text) => {
        clearTimeout(timer);
        resolve(text);
      });
      child.once('error', reject);
      child.once('exit', (code) => reject(new Error(`page server exited with ${code}`)));
    });
    found = /^port=(\d+) token=([0-9a-f]+)$/.exec(line);
    assert.ok(found, `unexpected first line from the page server: ${line}`);
  } catch (err) {
    // Left running, it would keep the test file from ever ending.
    child.kill('SIGKILL');
    throw err;
  }
  const base = `http://127.0.0.1:${found[1]}`;
  const token = found[2];

  const post = async (path, body) => {
    const res = await fetch(base + path, {
      method: 'POST',
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const reply = await res.json();
    assert.equal(reply.ok, true, `${path}: ${JSON.stringify(reply)}`);
    return reply;
  };

  const server = {
    base,
    token,
    // The page's own address, as the command line opens it.
    url: `${base}/#t=${token}`,
    // Calls the API as the page would; resolves to the reply.
    async api(path, body) {
      const res = await fetch(base + path, {
        method: body === undefined ? 'GET' : 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Keldrin-Token': token },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      return res.json();
    },
    async status() {
      return (await this.api('/api/status')).status;
    },
    // A fresh state; customSites go into the state file as they are.
    reset(customSites) {
      return post('/test/reset', customSites ? { customSites } : undefined);
    },
    // A fresh App over a state file and a backup holding these texts ({stateText, backupText};
    // either left out: no such file), as a start would find them.
    resetFiles(files) {
      return post('/test/reset', files);
    },
    // With `fail`, every save of the state file fails from now on; without, they work again.
    failSaves(fail) {
      return post('/test/unsaved', { fail });
    },
    advance(ms) {
      return post(`/test/advance?ms=${ms}`);
    },
    // Makes a system call fail from now on ({op: 'WriteHosts', message: '...'}); no argument
    // clears every failure.
    fail(failure) {
      return post('/test/fail', failure || {});
    },
    // A restart of the service: a new App over the same files (state and events).
    restart() {
      return post('/test/restart');
    },
    // One pass, as the service runs every 10 seconds.
    tick() {
      return post('/test/tick');
    },
    // Replaces the hosts file, as someone editing it would.
    async setHosts(text) {
      const res = await fetch(base + '/test/hosts', { method: 'POST', body: text });
      assert.equal((await res.json()).ok, true);
    },
    // Starts these programs and runs the program watch once.
    programs(names) {
      return post('/test/programs', { names });
    },
    // Stops the server (closing its standard input) and waits until it has exited. Fails when it
    // did not exit cleanly, which is how a sanitizer's report in its output fails the suite.
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        child.stdin.end();
        const timer = setTimeout(() => child.kill('SIGKILL'), 10_000);
        await exited;
        clearTimeout(timer);
      }
      assert.equal(child.exitCode, 0, `the page server exited with ${child.exitCode ?? child.signalCode}`);
    },
  };
  // The system it was built for: the page words some things for it.
  server.platform = (await server.status()).platform;
  return server;
}

// Brings the server's state to one combination of the status flags, through the API.
// wait: 'none', 'running' or 'done'.
export async function arrange(server, { protectionOn = true, password = false, wait = 'none' }) {
  await server.reset();
  const must = async (path, body) => {
    const reply = await server.api(path, body);
    assert.equal(reply.ok, true, `${path}: ${JSON.stringify(reply)}`);
  };
  if (password) await must('/api/password/set', { old: '', new: PASSWORD });
  if (!protectionOn) await must('/api/protection/off', { password: password ? PASSWORD : '' });
  if (wait !== 'none') await must('/api/wait/start', {});
  if (wait === 'done') await server.advance(DAY);
}

export function launchBrowser() {
  // Each launch gets a profile of its own in a fresh temporary folder.
  return chromium.launch({
    executablePath: process.env.KELDRIN_CHROMIUM || '/usr/bin/chromium',
    args: [...CHROMIUM_FLAGS],
    timeout: 30_000,
  });
}

// A new tab in a context of its own (its own per-tab storage) at `url`; closed when the test
// ends. It records the page's API requests (`posts`: the POSTs, `tokens`: the token header of
// each) and its dialogs. `go` opens an address afresh in the same tab and forgets the records.
export async function openPage(t, browser, url, options = {}) {
  const context = await browser.newContext(options);
  t.after(() => context.close());
  context.setDefaultTimeout(STEP_TIMEOUT);
  const page = await context.newPage();
  const dialogs = recordDialogs(page);
  const posts = [];
  const tokens = [];
  page.on('request', (req) => {
    const path = new URL(req.url()).pathname;
    if (!path.startsWith('/api/')) return;
    tokens.push(req.headers()['x-keldrin-token']);
    if (req.method() === 'POST') posts.push({ url: path, body: req.postData() });
  });
  const tab = {
    context,
    page,
    dialogs,
    posts,
    tokens,
    async go(to) {
      // By way of a blank page, so that an address differing only in its fragment loads anew.
      await page.goto('about:blank');
      posts.length = 0;
      tokens.length = 0;
      dialogs.seen.length = 0;
      await page.goto(to);
      await page.locator('#main:not([hidden]), #reopen:not([hidden])').waitFor();
    },
  };
  await tab.go(url);
  return tab;
}

// A plain tab at `url` whose clock the test moves (no records, none of `openPage`'s time limits);
// closed when the test ends.
export async function openPageOnATestClock(t, browser, url) {
  const context = await browser.newContext();
  t.after(() => context.close());
  const page = await context.newPage();
  await page.clock.install();
  await page.goto(url);
  await page.locator('#main:not([hidden])').waitFor();
  return page;
}

// Answers the page's dialogs from a queue (true: accept, a string: accept with that text, null or
// nothing queued: dismiss) and keeps what each one said.
function recordDialogs(page) {
  const seen = [];
  const answers = [];
  page.on('dialog', async (dialog) => {
    seen.push({ type: dialog.type(), message: dialog.message() });
    const answer = answers.shift();
    if (answer === undefined || answer === null) await dialog.dismiss();
    else await dialog.accept(answer === true ? undefined : answer);
  });
  return {
    seen,
    answer(...next) {
      answers.push(...next);
    },
  };
}

// Polls `read` until it returns `want` (compared deeply), failing with the last value seen.
export async function eventually(read, want, what, limit = STEP_TIMEOUT) {
  const deadline = Date.now() + limit;
  let got;
  for (;;) {
    got = await read();
    try {
      assert.deepEqual(got, want);
      return;
    } catch (err) {
      if (Date.now() > deadline) {
        assert.deepEqual(got, want, `${what}: still ${JSON.stringify(got)}`);
      }
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// The message shown (one at a time, at the top or in a card): its text and its style.
export async function message(page) {
  return page.evaluate(() => {
    const el = [...document.querySelectorAll('.msg[data-msg]')].find((m) => m.textContent);
    if (!el) return { text: '', kind: '' };
    return {
      text: el.textContent,
      kind: el.classList.contains('ok') ? 'ok' : el.classList.contains('err') ? 'err' : '',
    };
  });
}

// Where the message shown is: 'top', or the id of the heading of its card.
export async function messagePlace(page) {
  return page.evaluate(() => {
    const el = [...document.querySelectorAll('.msg[data-msg]')].find((m) => m.textContent);
    if (!el) return null;
    if (el.id === 'msg') return 'top';
    const card = el.closest('.card');
    return card.getAttribute('aria-labelledby') || card.getAttribute('aria-label');
  });
}

// Empties the message line through the page's own function, so that the next wait for a message
// cannot be satisfied by the one before.
export function clearMessage(page) {
  return page.evaluate(() => showMessage('', ''));
}

// Clicks a button and waits until the message line shows `text` in style `kind`.
// With `password` given, the click opens the page's password dialog, which is answered with it;
// the dialog's question is returned.
export async function clickFor(page, locator, text, kind, password) {
  await clearMessage(page);
  await locator.click();
  const question = password === undefined ? undefined : await answerPassword(page, password);
  await eventually(() => message(page), { text, kind }, `message after clicking`);
  return question;
}

// Answers the page's password dialog, which must be open or opening: types `answer` into its
// field and presses OK, or presses Cancel when `answer` is null. Returns the dialog's question
// after checking that the field hides what is typed and that the dialog closed.
export async function answerPassword(page, answer) {
  const dialog = page.locator('#ask');
  await page.locator('#ask[open]').waitFor();
  const question = await page.locator('#ask-text').textContent();
  const field = dialog.getByLabel(question, { exact: true });
  assert.equal(await field.getAttribute('type'), 'password');
  if (answer === null) {
    await dialog.getByRole('button', { name: 'Cancel' }).click();
  } else {
    await field.fill(answer);
    await dialog.getByRole('button', { name: 'OK' }).click();
  }
  await page.locator('#ask[open]').waitFor({ state: 'detached' });
  // Emptied by the dialog's close event, which comes a moment after the dialog is shut.
  await eventually(() => field.inputValue(), '', 'the password left in the closed dialog');
  return question;
}

// Which of the named elements are shown, as an object of booleans.
export async function shown(page, selectors) {
  const out = {};
  for (const [name, selector] of Object.entries(selectors)) {
    out[name] = await page.locator(selector).isVisible();
  }
  return out;
}

export function button(page, name) {
  return page.getByRole('button', { name, exact: true });
}

// What on the page falls short of the contrast it needs, computed from the rendered colours:
// text (and placeholders) below 4.5:1 against what is behind it, and controls whose outline (a
// border, or a filled background) stands out less than 3:1 from what is around them. Only what is
// shown counts. Returns one line per shortfall.
export function contrastProblems(page) {
  return page.evaluate(() => {
    const parse = (text) => {
      const m = /^rgba?\(([^)]*)\)$/.exec(text.trim());
      if (!m) return null;
      const p = m[1].split(/[\s,/]+/).filter(Boolean).map(Number);
      return { r: p[0], g: p[1], b: p[2], a: p.length > 3 ? p[3] : 1 };
    };
    const over = (top, bottom) => ({
      r: top.r * top.a + bottom.r * (1 - top.a),
      g: top.g * top.a + bottom.g * (1 - top.a),
      b: top.b * top.a + bottom.b * (1 - top.a),
      a: 1,
    });
    const luminance = (c) => {
      const lin = (v) => {
        const s = v / 255;
        return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
      };
      return 0.2126 * lin(c.r) + 0.7152 * lin(c.g) + 0.0722 * lin(c.b);
    };
    const ratio = (a, b) => {
      const [x, y] = [luminance(a), luminance(b)].sort((p, q) => q - p);
      return (x + 0.05) / (y + 0.05);
    };
    // The colour behind an element: its own background and those of its ancestors, stacked.
    const behind = (el) => {
      const layers = [];
      for (let e = el; e; e = e.parentElement) {
        const c = parse(getComputedStyle(e).backgroundColor);
        if (c && c.a > 0) {
          layers.push(c);
          if (c.a >= 1) break;
        }
      }
      return layers.reverse().reduce((acc, c) => over(c, acc), { r: 255, g: 255, b: 255, a: 1 });
    };
    const shown = (el) => el.getClientRects().length > 0 &&
      getComputedStyle(el).visibility !== 'hidden' && !el.closest('[hidden]');
    const name = (el) => el.id ? `#${el.id}` : `${el.tagName.toLowerCase()}` +
      (el.className ? `.${String(el.className).split(' ')[0]}` : '') +
      ` "${(el.textContent || el.placeholder || '').trim().slice(0, 30)}"`;
    const problems = [];
    for (const el of document.querySelectorAll('body *')) {
      if (!shown(el) || el.matches('script, style')) continue;
      const style = getComputedStyle(el);
      const hasText = [...el.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim());
      if (hasText) {
        const bg = behind(el);
        const r = ratio(over(parse(style.color), bg), bg);
        if (r < 4.5) problems.push(`text ${name(el)}: ${r.toFixed(2)}`);
      }
      if (el.matches('input[placeholder]') && !el.value) {
        const bg = behind(el);
        const r = ratio(over(parse(getComputedStyle(el, '::placeholder').color), bg), bg);
        if (r < 4.5) problems.push(`placeholder ${name(el)}: ${r.toFixed(2)}`);
      }
      if (el.matches('button, input, progress, .dot')) {
        const around = behind(el.parentElement);
        let best = 0;
        if (el.matches('input[type=checkbox]')) {
          // Drawn by the browser in the page's accent colour.
          best = ratio(parse(style.accentColor) || parse(style.color), around);
        }
        if (parseFloat(style.borderTopWidth) > 0) {
          best = Math.max(best, ratio(over(parse(style.borderTopColor), around), around));
        }
        const fill = parse(style.backgroundColor);
        if (fill && fill.a > 0) best = Math.max(best, ratio(over(fill, around), around));
        if (best < 3) problems.push(`control ${name(el)}: ${best.toFixed(2)}`);
      }
    }
    return problems;
  });
}
