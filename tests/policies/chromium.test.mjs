// Debian's Chromium reads the policies Keldrin wrote for it through the Linux System
// (/etc/chromium/policies/managed/keldrin.json): every value is known and valid on
// chrome://policy, blocked sites show the browser's refusal, private windows cannot be opened,
// DNS-over-HTTPS is off and locked, a proxy given on the command line is ignored, and a thousand
// sites of the user's own leave the built-in ones blocked. The names and kinds are the ones the
// Windows registry gets. And `keldrin run` closes a Chromium started past the hosts file.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { chromium } from 'playwright-core';
import { CHROMIUM_FLAGS } from '../chromium_flags.mjs';
import {
  LIMIT,
  MINE,
  REMOTE,
  WRAPPER,
  assertNamespaces,
  namespaceEnv,
  removeSandbox,
  sandboxWithPolicies,
  startLoggingProxy,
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
// `root`, every host name but the loopback address answered by the local site server.
async function launch(root, extraArgs = []) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'keldrin-chromium-'));
  profiles.push(profile);
  return chromium.launchPersistentContext(profile, {
    executablePath: WRAPPER,
    env: namespaceEnv(CHROMIUM, root),
    args: [
      ...CHROMIUM_FLAGS,
      `--host-resolver-rules=MAP * 127.0.0.1:${sites.port}, EXCLUDE 127.0.0.1`,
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

test('the pass filled the list to the limit, the built-in sites first, then the user\'s', () => {
  const file = box.file(POLICY_FILE);
  assert.equal(file.URLBlocklist.length, LIMIT);
  const mine = file.URLBlocklist.indexOf(MINE);
  assert.equal(file.URLBlocklist[mine - 1], 'youtube.com/shorts');
  assert.ok(file.URLBlocklist.slice(0, mine - 1).includes('facebook.com'));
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

test('a proxy given on the command line gets no request', async () => {
  // What the browser sends a proxy it was told to use: with the policies, nothing (it takes the
  // system's settings, here none); without them, every request, which shows the test can tell.
  const visitThrough = async (root) => {
    const proxy = await startLoggingProxy();
    const context = await launch(root, [`--proxy-server=http://127.0.0.1:${proxy.port}`]);
    try {
      const result = await visit(context, 'http://unlisted.test/page');
      return { result, requests: [...proxy.requests] };
    } finally {
      await context.close();
      await proxy.close();
    }
  };
  const empty = fs.mkdtempSync(path.join(os.tmpdir(), 'keldrin-no-policies-'));
  profiles.push(empty);
  const without = await visitThrough(empty);
  assert.ok(without.requests.some((r) => r.includes('unlisted.test')), JSON.stringify(without));
  assert.deepEqual(await visitThrough(box.root), { result: 'reached', requests: [] });
});

test('a thousand sites of the user\'s own leave the built-in sites blocked', async () => {
  const junk = Array.from({ length: 1000 }, (_, i) => `junk${String(i).padStart(4, '0')}.example`);
  const full = sandboxWithPolicies({ custom: junk, remote: [] });
  try {
    const list = full.file(POLICY_FILE).URLBlocklist;
    assert.equal(list.length, LIMIT);
    assert.ok(list.includes('facebook.com') && list.includes('pornhub.com'));
    const context = await launch(full.root);
    try {
      const results = {};
      for (const host of ['facebook.com', 'de.pornhub.com', 'new.reddit.com', junk[0], junk.at(-1)]) {
        results[host] = await visit(context, `http://${host}/page`);
      }
      assert.deepEqual(results, {
        'facebook.com': 'ERR_BLOCKED_BY_ADMINISTRATOR',
        'de.pornhub.com': 'ERR_BLOCKED_BY_ADMINISTRATOR',
        'new.reddit.com': 'ERR_BLOCKED_BY_ADMINISTRATOR',
        [junk[0]]: 'ERR_BLOCKED_BY_ADMINISTRATOR',
        // No room left in the browser's list: the hosts file alone blocks it.
        [junk.at(-1)]: 'reached',
      });
    } finally {
      await context.close();
    }
  } finally {
    removeSandbox(full);
  }
});

test('keldrin run closes a Chromium started with --host-resolver-rules', async (t) => {
  const bin = process.env.KELDRIN_BIN;
  assert.ok(bin, 'KELDRIN_BIN must name the keldrin executable');
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'keldrin-run-'));
  profiles.push(root);
  const profile = path.join(root, 'profile');
  // In a loopback and a process list of their own: this `keldrin run` sees only this browser (and
  // closes no other test's), and its page takes no port of the machine's. The browser starts
  // once the first pass is done; the shell says how long it ran and how it ended.
  const script = `
    ip link set lo up
    "$0" run >/dev/null 2>&1 &
    for i in $(seq 300); do
      grep -qs "blocking updated" "$KELDRIN_ROOT/var/lib/keldrin/log.txt" && break
      sleep 0.1
    done
    start=$(date +%s%N)
    ${CHROMIUM} ${CHROMIUM_FLAGS.join(' ')} --user-data-dir="${profile}" \\
      --host-resolver-rules="MAP facebook.com 127.0.0.1" about:blank >/dev/null 2>&1 &
    browser=$!
    # Ended by this shell after a minute if nothing closed it.
    (sleep 60; kill $browser 2>/dev/null) &
    wait $browser
    code=$?
    echo "ran $(( ($(date +%s%N) - start) / 1000000 )) exit $code"
    grep -o "closed chromium.*" "$KELDRIN_ROOT/var/lib/keldrin/log.txt" | head -1
  `;
  const child = spawn('unshare', ['-n', '-p', '-f', '--mount-proc', '--kill-child', 'sh', '-c', script, bin], {
    env: { ...process.env, KELDRIN_ROOT: root, KELDRIN_BACKEND_URL: 'http://127.0.0.1:9/' },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  await new Promise((resolve) => child.once('exit', resolve));
  const [, ms, code] = /ran (\d+) exit (\d+)/.exec(out) ?? [];
  // Killed (128 + SIGKILL), not ended by itself, and logged with the switch.
  assert.equal(code, '137', out);
  assert.match(out, /closed chromium \(started with --host-resolver-rules\)/);
  t.diagnostic(`the browser ran ${ms} ms before keldrin closed it`);
});
