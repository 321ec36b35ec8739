// keldrin-setup.exe and its uninstaller under Wine, in a fresh prefix: a silent install puts
// Keldrin into C:\Program Files\Keldrin as a running service, with a Start-menu entry whose
// launcher opens the page and an Apps & features entry; an update over it keeps the password and
// the custom sites; the uninstaller refuses while a password guards protection and otherwise
// leaves nothing behind. Also: keldrin.exe refuses to install the service from anywhere else,
// and a first install that fails is rolled back.
//
// The launcher's browser is a stand-in: Wine's ShellExecute hands http addresses to winebrowser,
// which starts the first program of its "Browsers" list on the Linux side; here that is a script
// that writes down the address it was given.

import assert from 'node:assert/strict';
import {
  chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync,
  writeFileSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { eventually } from '../browser/harness.mjs';
import {
  endPrefix, enforcedPolicies, freshPrefix, policyValues, wine as wineIn,
} from './wine.mjs';

const SETUP = process.env.KELDRIN_SETUP;
const EXE = process.env.KELDRIN_EXE;
const PREFIX = process.env.KELDRIN_PREFIX;
const PORT = 47123;
const PASSWORD = 'correct horse';
const INSTALL_DIR = 'C:\\Program Files\\Keldrin';
const UNINSTALL_KEY = 'HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Keldrin';
const REFUSED_CAN =
  'Protection is on with a password. Turn it off in Keldrin first (password or the 24-hour wait).';

const wine = (args, options) => wineIn(PREFIX, args, options);
const driveC = (...parts) => join(PREFIX, 'drive_c', ...parts);
const installDir = () => driveC('Program Files', 'Keldrin');
const shortcut = () => driveC('ProgramData', 'Microsoft', 'Windows', 'Start Menu', 'Programs',
  'Keldrin.lnk');
const dataDir = () => driveC('ProgramData', 'Keldrin');
const hostsFile = () => driveC('windows', 'system32', 'drivers', 'etc', 'hosts');
const hosts = () => readFileSync(hostsFile(), 'latin1');
const token = () => readFileSync(join(dataDir(), 'ui-token'), 'latin1').trim();
const keldrin = (...args) => wine([`${INSTALL_DIR}\\keldrin.exe`, ...args]);
const status = async () => (await keldrin('status', '--short')).stdout.trim();
const serviceExists = async () => (await wine(['sc', 'query', 'Keldrin'])).code === 0;

// The values of a registry key as { name: [type, data] }; null when the key is missing.
async function registryValues(key) {
  const out = await wine(['reg', 'query', key]);
  if (out.code !== 0) return null;
  const values = {};
  for (const line of out.stdout.split(/\r?\n/)) {
    const m = /^ {4}(\S+) {4}(REG_\w+) {4}(.*)$/.exec(line);
    if (m) values[m[1]] = [m[2], m[3]];
  }
  return values;
}

// The uninstaller as Apps & features runs it, but waited for: NSIS's uninstaller copies itself
// to a temporary folder, starts the copy and ends at once, so its exit code would say nothing.
// A copy started with _?= runs in place. (Through cmd: Wine would quote the argument with the
// blank, and NSIS reads _?= only unquoted.)
async function uninstallSilently() {
  const copy = driveC('keldrin-uninstall');
  mkdirSync(copy, { recursive: true });
  copyFileSync(join(installDir(), 'uninstall.exe'), join(copy, 'uninstall.exe'));
  const out = await wine(['cmd', '/c', `C:\\keldrin-uninstall\\uninstall.exe /S _?=${INSTALL_DIR}`]);
  rmSync(copy, { recursive: true, force: true });
  return out.code;
}

async function api(path, body) {
  const res = await fetch(`http://127.0.0.1:${PORT}${path}`, {
    method: body === undefined ? 'GET' : 'POST',
    headers: { 'X-Keldrin-Token': token() },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return res.json();
}

describe('the installer under Wine', () => {
  let keeper;
  let browserDir;
  const userHosts = '127.0.0.1 localhost\r\n::1 localhost\r\n10.0.0.5 my-nas # mine\r\n';
  let policiesBefore;

  before(async () => {
    for (const [name, value] of Object.entries({ SETUP, EXE, PREFIX })) {
      assert.ok(value, `KELDRIN_${name} must be set`);
    }
    keeper = await freshPrefix(PREFIX);
    writeFileSync(hostsFile(), userHosts);
    const add = await wine(['reg', 'add', 'HKLM\\SOFTWARE\\Policies\\Google\\Chrome', '/v',
      'IncognitoModeAvailability', '/t', 'REG_DWORD', '/d', '0', '/f']);
    assert.equal(add.code, 0, add.stderr);
    policiesBefore = await policyValues(PREFIX);

    browserDir = mkdtempSync(join(tmpdir(), 'keldrin-browser-'));
    const browser = join(browserDir, 'browser.sh');
    writeFileSync(browser, `#!/bin/sh\nprintf '%s' "$1" > '${browserDir}/url.tmp'\n`
      + `mv '${browserDir}/url.tmp' '${browserDir}/url'\n`);
    chmodSync(browser, 0o755);
    const set = await wine(['reg', 'add', 'HKCU\\Software\\Wine\\WineBrowser', '/v', 'Browsers',
      '/d', browser, '/f']);
    assert.equal(set.code, 0, set.stderr);
  });

  after(async () => {
    await endPrefix(PREFIX, keeper);
    if (browserDir) rmSync(browserDir, { recursive: true, force: true });
  });

  test('install refuses a copy outside Program Files; a failed first install is rolled back',
    async (t) => {
      copyFileSync(EXE, driveC('users', 'Public', 'keldrin.exe'));
      const refused = await wine(['C:\\users\\Public\\keldrin.exe', 'install']);
      assert.equal(refused.code, 1);
      assert.equal(refused.stderr.trim(), 'Keldrin: this copy is in C:\\users\\Public, but the '
        + `service runs only from ${INSTALL_DIR}: please install Keldrin with its installer`);
      assert.equal(await serviceExists(), false);
      rmSync(driveC('users', 'Public', 'keldrin.exe'));

      // Another service already has the display name, so creating Keldrin's fails.
      const other = await wine(['sc', 'create', 'KeldrinTestOther', 'binPath=',
        'C:\\windows\\system32\\notepad.exe', 'DisplayName=', 'Keldrin']);
      assert.equal(other.code, 0, other.stderr);
      t.after(() => wine(['sc', 'delete', 'KeldrinTestOther']));
      assert.equal((await wine([SETUP, '/S'])).code, 1);
      assert.equal(existsSync(installDir()), false, 'no files left');
      assert.equal(existsSync(shortcut()), false, 'no Start-menu entry');
      assert.equal(await registryValues(UNINSTALL_KEY), null, 'no Apps & features entry');
      assert.equal(await serviceExists(), false);
    });

  test('install, open from the Start menu, update, refused and complete uninstall', async () => {
    assert.equal((await wine([SETUP, '/S'])).code, 0);
    for (const file of ['keldrin.exe', 'keldrin-open.exe', 'uninstall.exe']) {
      assert.ok(existsSync(join(installDir(), file)), file);
    }
    await eventually(status, 'service=true protection=true password=false', 'status');
    await eventually(() => hosts().includes('# <<< Keldrin <<<'), true, 'the hosts section');
    assert.ok(hosts().startsWith(userHosts));
    await eventually(() => enforcedPolicies(PREFIX), { values: 51, lists: 7 }, 'the policies');

    // Apps & features.
    const version = (await keldrin('version')).stdout.trim();
    const entry = await registryValues(UNINSTALL_KEY);
    const size = Number(entry.EstimatedSize?.[1]);
    assert.ok(size > 1000 && size < 10000, `EstimatedSize ${entry.EstimatedSize} KiB`);
    delete entry.EstimatedSize;
    assert.deepEqual(entry, {
      DisplayName: ['REG_SZ', 'Keldrin'],
      DisplayVersion: ['REG_SZ', version],
      Publisher: ['REG_SZ', 'Keldrin'],
      DisplayIcon: ['REG_SZ', `${INSTALL_DIR}\\keldrin.exe,0`],
      InstallLocation: ['REG_SZ', INSTALL_DIR],
      UninstallString: ['REG_SZ', `"${INSTALL_DIR}\\uninstall.exe"`],
      QuietUninstallString: ['REG_SZ', `"${INSTALL_DIR}\\uninstall.exe" /S`],
      NoModify: ['REG_DWORD', '0x1'],
      NoRepair: ['REG_DWORD', '0x1'],
    });

    // The Start-menu entry starts the launcher, which hands the shell the page's address with
    // the running service's token.
    const link = readFileSync(shortcut());
    const launcher = `${INSTALL_DIR}\\keldrin-open.exe`;
    assert.ok(link.includes(Buffer.from(launcher, 'latin1'))
      || link.includes(Buffer.from(launcher, 'utf16le')), 'the entry points at the launcher');
    const started = await wine(['start', 'C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs'
      + '\\Keldrin.lnk']);
    assert.equal(started.code, 0, started.stderr);
    const url = join(browserDir, 'url');
    await eventually(() => existsSync(url) && readFileSync(url, 'utf8'),
      `http://127.0.0.1:${PORT}/#t=${token()}`, 'the address the launcher opened');

    // An update over the running service keeps its state: the password and a custom site.
    assert.equal((await api('/api/password/set', { old: '', new: PASSWORD })).ok, true);
    assert.equal((await api('/api/sites/add', { site: 'news.example' })).ok, true);
    // The password guards the service against a stop by hand, not against an update: the
    // installer asks for nothing, and the blocking is back at once.
    const tokenBefore = token();
    assert.notEqual((await wine(['sc', 'stop', 'Keldrin'])).code, 0, 'sc stop refused');
    assert.equal((await wine([SETUP, '/S'])).code, 0);
    writeFileSync(hostsFile(), userHosts);
    const cut = Date.now();
    await eventually(() => hosts().includes('0.0.0.0 news.example'), true,
      'the hosts section back', 15_000);
    assert.ok(Date.now() - cut < 15_000, `back after ${Date.now() - cut} ms`);
    await eventually(() => token() !== tokenBefore, true, 'a new token from the restarted service');
    await eventually(status, 'service=true protection=true password=true', 'status after update');
    const kept = (await api('/api/status')).status;
    assert.deepEqual([kept.hasPassword, kept.customSites], [true, ['news.example']]);
    assert.deepEqual(readdirSync(installDir()).sort(),
      ['keldrin-open.exe', 'keldrin.exe', 'uninstall.exe'], 'nothing moved aside is left');

    // With the password, the uninstaller says why it stops, and everything stays.
    assert.equal((await keldrin('can-uninstall')).stdout.trim(), REFUSED_CAN);
    assert.equal(await uninstallSilently(), 2);
    assert.ok(existsSync(join(installDir(), 'keldrin.exe')));
    assert.ok(existsSync(shortcut()));
    assert.notEqual(await registryValues(UNINSTALL_KEY), null);
    assert.equal(await status(), 'service=true protection=true password=true');
    assert.ok(hosts().includes('0.0.0.0 news.example'));
    // Kept among the events the page shows, for whoever keeps the password.
    assert.equal((await api('/api/overview')).events[0].kind, 'uninstall_refused');

    // Without it, nothing is left behind, and the machine is as it was.
    assert.equal((await api('/api/password/remove', { password: PASSWORD })).ok, true);
    assert.equal(await uninstallSilently(), 0);
    assert.equal(existsSync(installDir()), false, 'the install folder');
    assert.equal(existsSync(shortcut()), false, 'the Start-menu entry');
    assert.equal(await registryValues(UNINSTALL_KEY), null, 'the Apps & features entry');
    assert.equal(await serviceExists(), false, 'the service');
    assert.equal(existsSync(dataDir()), false, 'the data folder');
    assert.equal(hosts(), userHosts);
    assert.deepEqual(await policyValues(PREFIX), policiesBefore);
  });
});
