// Firefox ESR reads the policies Keldrin merged into /etc/firefox/policies/policies.json: the
// policy engine is active with every one of them and reports no error, a blocked site and its
// bare domain (one "*://*.site/*" pattern covers both) are refused, private windows are off,
// DNS-over-HTTPS is off and locked, and the proxy is the system's, locked.
//
// Driven by puppeteer-core over WebDriver BiDi. about:policies itself cannot be opened in a tab
// that BiDi drives (it refuses privileged pages), so the test asks, in the browser's own
// privileged scope (--remote-allow-system-access), the same sources that page shows: the policy
// service's state and active policies, and the errors that the policy modules log and record.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import puppeteer from 'puppeteer-core';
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

const FIREFOX = '/usr/lib/firefox-esr/firefox-esr';

let box;
let sites;
let browser;

// The sites the tests visit, found at the loopback address through the browser's /etc/hosts
// (a proxy would not do: the policies make the proxy the system's, locked).
const VISITED = [MINE, `www.${MINE}`, REMOTE[0], REMOTE.at(-1), 'unlisted.test'];

before(async () => {
  box = sandboxWithPolicies();
  assertNamespaces(box.root);
  sites = await startSiteServer();
  browser = await puppeteer.launch({
    browser: 'firefox',
    executablePath: WRAPPER,
    env: namespaceEnv(FIREFOX, box.root, VISITED.map((host) => `127.0.0.1 ${host}`)),
    headless: true,
    args: ['--remote-allow-system-access'],
    extraPrefsFirefox: {
      // What a user would set: every plain-HTTP site through a proxy of their own. The policy
      // overrides it.
      'network.proxy.type': 1,
      'network.proxy.http': '127.0.0.1',
      'network.proxy.http_port': 9,
      'dom.security.https_first': false,
    },
  });
});

after(async () => {
  await browser?.close();
  await sites?.close();
  removeSandbox(box);
});

// Evaluates `expression` in the browser's privileged scope (its main window) and returns the
// value it gives as JSON text, parsed.
async function privileged(expression) {
  const tree = await browser.connection.send('browsingContext.getTree', { 'moz:scope': 'chrome' });
  const context = tree.result.contexts[0].context;
  const reply = await browser.connection.send('script.evaluate', {
    expression: `JSON.stringify(${expression})`,
    target: { context },
    awaitPromise: true,
  });
  assert.equal(reply.result.type, 'success', JSON.stringify(reply.result));
  return JSON.parse(reply.result.result.value);
}

test('the policy engine is active with every policy and reports no error', async () => {
  const state = await privileged(`(() => {
    // The console prefixes under which about:policies lists errors, as that page lists them.
    const prefixes = ['Enterprise Policies', 'PolicySchemaValidator', 'Policies',
      'WindowsGPOParser', 'Enterprise Policies Child', 'BookmarksPolicies', 'ProxyPolicies',
      'WebsiteFilter Policy', 'macOSPoliciesParser'];
    const storage = Cc['@mozilla.org/consoleAPI-storage;1'].getService(Ci.nsIConsoleAPIStorage);
    let failures = {};
    try {
      failures = ChromeUtils.importESModule('resource://gre/modules/PoliciesHelpers.sys.mjs')
        .PolicyFailures.getAll();
    } catch (e) {}
    return {
      active: Services.policies.status === Services.policies.ACTIVE,
      policies: Services.policies.getActivePolicies(),
      errors: storage.getEvents().filter((e) => prefixes.includes(e.prefix))
        .map((e) => String(e.arguments[0])),
      failures,
      privateWindows: PrivateBrowsingUtils.enabled,
      trrMode: Services.prefs.getIntPref('network.trr.mode'),
      trrLocked: Services.prefs.prefIsLocked('network.trr.mode'),
      proxyType: Services.prefs.getIntPref('network.proxy.type'),
      proxyLocked: Services.prefs.prefIsLocked('network.proxy.type'),
    };
  })()`);

  assert.equal(state.active, true);
  assert.deepEqual(state.errors, []);
  assert.deepEqual(state.failures, {});
  const written = box.file('etc/firefox/policies/policies.json').policies;
  assert.deepEqual(state.policies, written, 'every policy written is active as written');
  assert.deepEqual(state.policies.DNSOverHTTPS, { Enabled: false, Locked: true });
  assert.equal(state.policies.DisablePrivateBrowsing, true);
  assert.equal(state.policies.PrivateBrowsingModeAvailability, 1);
  assert.equal(state.policies.WebsiteFilter.Block.length, LIMIT);
  assert.ok(state.policies.WebsiteFilter.Block.includes(`*://*.${MINE}/*`));
  assert.equal(state.policies.WebsiteFilter.Block[0], `*://*.${box.file(
    'etc/chromium/policies/managed/keldrin.json').URLBlocklist[0]}/*`, 'the built-in sites first');
  assert.deepEqual(state.policies.Proxy, { Mode: 'system', Locked: true });

  // What they do: no private windows; DNS-over-HTTPS off (mode 5, off by choice) and locked.
  assert.equal(state.privateWindows, false);
  assert.equal(state.trrMode, 5);
  assert.equal(state.trrLocked, true);
  // The proxy: the system's (5), and the user's own setting (1) cannot take its place.
  assert.equal(state.proxyType, 5);
  assert.equal(state.proxyLocked, true);
});

test('blocked sites, bare and under sub-domains, are refused', async () => {
  const visit = async (host) => {
    const page = await browser.newPage();
    try {
      await page.goto(`http://${host}:${sites.port}/page`);
      return (await page.title()) === 'reached' ? 'reached' : `title ${await page.title()}`;
    } catch (err) {
      return /NS_ERROR_[A-Z_]+/.exec(err.message)?.[0] ?? err.message;
    } finally {
      await page.close();
    }
  };
  const results = {};
  for (const host of VISITED) results[host] = await visit(host);
  assert.deepEqual(results, {
    [MINE]: 'NS_ERROR_BLOCKED_BY_POLICY',
    [`www.${MINE}`]: 'NS_ERROR_BLOCKED_BY_POLICY',
    [REMOTE[0]]: 'NS_ERROR_BLOCKED_BY_POLICY',
    // Did not fit the list: the hosts file blocks it, the browser does not.
    [REMOTE.at(-1)]: 'reached',
    'unlisted.test': 'reached',
  });
});
