// Debian's Chromium reads the policies Keldrin wrote for it through the Linux System
// (/etc/chromium/policies/managed/keldrin.json): every value is known and valid on
// chrome://policy, blocked sites show the browser's refusal, private windows cannot be opened and
// DNS-over-HTTPS is off and locked. The names and kinds are the ones the Windows registry gets.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { chromium } from 'playwright-core';
import {
  LIMIT,
  MINE,
  REMOTE,
  WRAPPER,
  assertNamespaces,
  namespaceEnv,
  removeSandbox,
  sandboxWithPolicies,
  startSiteServer,
} from './harness.mjs';

const CHROMIUM = '/usr/bin/chromium';
const POLICY_FILE = 'etc/chromium/policies/managed/keldrin.json';

let box;
let sites;
const profiles = [];

before(async () => {
  box = sandboxWithPolicies();
  assertNamespaces(box.root);
  sites = await startSiteServer();
});

after(async () => {
  await sites?.close();
  removeSandbox(box);
  for (const dir of profiles) fs.rmSync(dir, { recursive: true, force: true });
});

// Chromium with its own profile (persistent: chrome://settings needs one), shown the policies of
// `root`, every host name answered by the local site server.
async function launch(root, extraArgs = []) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'keldrin-chromium-'));
  profiles.push(profile);
  return chromium.launchPersistentContext(profile, {
    executablePath: WRAPPER,
    env: namespaceEnv(CHROMIUM, root),
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      `--host-resolver-rules=MAP * 127.0.0.1:${sites.port}`,
      ...extraArgs,
    ],
  });
}

// What chrome://policy shows: one { name, status, errors } per policy set. The page lists every
// policy Chromium knows and hides those without a value; its rows live in shadow roots.
async function policyPage(page) {
  await page.goto('chrome://policy');
  await page.locator('policy-row.policy-data').first().waitFor({ state: 'attached' });
  return page.evaluate(() => {
    const rows = [];
    const walk = (node) => {
      if (node.matches('policy-row.policy-data') && !node.hidden) rows.push(node);
      for (const child of [...(node.shadowRoot?.children ?? []), ...node.children]) walk(child);
    };
    walk(document.documentElement);
    return rows.map((row) => {
      const scope = row.shadowRoot ?? row;
      const text = (selector) => scope.querySelector(selector)?.textContent.trim() ?? '';
      return {
        name: text('.policy.row .name'),
        status: text('.policy.row .messages'),
        errors: text('.errors.row .value'),
      };
    });
  });
}

// How far a page of its own gets: 'reached', or the network error that stopped it.
async function visit(context, url) {
  const page = await context.newPage();
  try {
    await page.goto(url);
    return (await page.title()) === 'reached' ? 'reached' : `title ${await page.title()}`;
  } catch (err) {
    return /net::(ERR_[A-Z_]+)/.exec(err.message)?.[1] ?? err.message;
  } finally {
    await page.close();
  }
}

test('the pass filled the list to the limit, the user\'s own site first', () => {
  const file = box.file(POLICY_FILE);
  assert.equal(file.URLBlocklist.length, LIMIT);
  assert.equal(file.URLBlocklist[0], MINE);
  assert.ok(file.URLBlocklist.includes(REMOTE[0]));
  assert.ok(!file.URLBlocklist.includes(REMOTE.at(-1)), 'the last remote sites do not fit');
  assert.ok(box.report.listLeftOut > 0);
});

test('chrome://policy knows every value and finds each valid', async () => {
  const context = await launch(box.root);
  try {
    const page = context.pages()[0] ?? (await context.newPage());
    const shown = await policyPage(page);
    const written = Object.keys(box.file(POLICY_FILE)).sort();
    assert.deepEqual(shown.map((p) => p.name).sort(), written, 'every value written is shown');
    for (const p of shown) {
      assert.deepEqual(
        { name: p.name, status: p.status, errors: p.errors },
        { name: p.name, status: 'OK', errors: '' },
        `${p.name} is applied without error`,
      );
    }
    // Headless Chromium opens no Guest window to try; its policy is applied, as shown above.
    assert.ok(written.includes('BrowserGuestModeEnabled'));

    // Blocked: the user's own site (also under its sub-domains), a remote one that fit. The
    // remote sites that did not fit are not blocked by the browser (the hosts file blocks them).
    const results = {};
    for (const host of [MINE, `www.${MINE}`, REMOTE[0], REMOTE.at(-1), 'unlisted.test']) {
      results[host] = await visit(context, `http://${host}/page`);
    }
    assert.deepEqual(results, {
      [MINE]: 'ERR_BLOCKED_BY_ADMINISTRATOR',
      [`www.${MINE}`]: 'ERR_BLOCKED_BY_ADMINISTRATOR',
      [REMOTE[0]]: 'ERR_BLOCKED_BY_ADMINISTRATOR',
      [REMOTE.at(-1)]: 'reached',
      'unlisted.test': 'reached',
    });

    // DNS-over-HTTPS: off, and enforced by policy (the user cannot switch it on).
    await page.goto('chrome://settings/security');
    const toggle = page.locator('settings-secure-dns #secureDnsToggle');
    await toggle.waitFor({ state: 'attached' });
    const pref = await toggle.evaluate((t) => t.pref);
    assert.equal(pref.value, false);
    assert.equal(pref.enforcement, 'ENFORCED');
  } finally {
    await context.close();
  }
});

test('an incognito window cannot be opened', async () => {
  const firstTab = async (root) => {
    const context = await launch(root, ['--incognito']);
    try {
      // The window the switch opened, on its new-tab page, which names itself once loaded.
      const page = context.pages()[0] ?? (await context.waitForEvent('page'));
      await page.goto('chrome://newtab').catch(() => {});
      const settled = async () => {
        const title = await page.title();
        return title && !title.startsWith('Loading') ? title : '';
      };
      for (let i = 0; i < 100 && !(await settled()); ++i) await page.waitForTimeout(100);
      return await page.title();
    } finally {
      await context.close();
    }
  };
  // Without the policies the switch opens an incognito window, so the check can tell.
  const empty = fs.mkdtempSync(path.join(os.tmpdir(), 'keldrin-no-policies-'));
  profiles.push(empty);
  assert.equal(await firstTab(empty), 'New Incognito Tab');
  assert.equal(await firstTab(box.root), 'New Tab');
});
