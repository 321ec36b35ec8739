// keldrin.exe as a real Windows service under Wine, in a prefix made for the run: install, the
// blocking it puts in place (hosts file, browser policies), its API and page reached from Linux,
// a blocked program closed; with a password, uninstall and a stop by hand refused; after the
// password, stopped and uninstalled, everything put back.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import {
  copyFileSync, mkdirSync, readdirSync, readFileSync, symlinkSync, unlinkSync, writeFileSync,
} from 'node:fs';
import { dirname, join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  button, clickFor, eventually, launchBrowser, openPage,
} from '../browser/harness.mjs';
import {
  endPrefix, enforcedPolicies, freshPrefix, policyValues as policiesIn, wine as wineIn,
} from './wine.mjs';

const EXE = process.env.KELDRIN_EXE;
const SLEEPER = process.env.KELDRIN_SLEEPER;
const RENAMED = process.env.KELDRIN_RENAMED;
const WINE_RUN = process.env.KELDRIN_WINE_RUN;
const PREFIX = process.env.KELDRIN_PREFIX;
const PORT = 47123;
const PASSWORD = 'correct horse';
const REFUSED = 'Protection is on with a password. Turn it off in Keldrin first.';
const REFUSED_CAN =
  'Protection is on with a password. Turn it off in Keldrin first (password or the 24-hour wait).';

const driveC = () => join(PREFIX, 'drive_c');
const hostsFile = () => join(driveC(), 'windows/system32/drivers/etc/hosts');
const dataDir = () => join(driveC(), 'ProgramData/Keldrin');
// A folder with a blank, as a real installation has: the service's command line must quote it.
const installed = () => join(driveC(), 'Program Files/Keldrin/keldrin.exe');

const wine = (args, options) => wineIn(PREFIX, args, options);
const keldrin = (...args) => wine([installed(), ...args]);

const policyValues = () => policiesIn(PREFIX);
const stateFile = () => join(dataDir(), 'state.json');
// The state file of the installed service once a password guarded it.
let guarded;

async function api(token, path, body) {
  const res = await fetch(`http://127.0.0.1:${PORT}${path}`, {
    method: body === undefined ? 'GET' : 'POST',
    headers: { 'X-Keldrin-Token': token },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return { status: res.status, body: await res.json() };
}

// Starts the installed program by hand (`keldrin run`), as the service would run it, until the
// test ends; the status its page gives once it answers.
async function runByHand(t) {
  const run = spawn(WINE_RUN, [PREFIX, installed(), 'run'], { stdio: 'ignore' });
  t.after(async () => {
    await wine(['taskkill', '/f', '/im', 'keldrin.exe']);
    run.kill('SIGKILL');
  });
  const tokenFile = join(dataDir(), 'ui-token');
  let reply;
  await eventually(async () => {
    try {
      reply = await api(readFileSync(tokenFile, 'latin1').trim(), '/api/status');
      return reply.status;
    } catch {
      return 0;
    }
  }, 200, 'the page of the program started by hand');
  return reply.body;
}

describe('keldrin.exe under Wine', () => {
  let keeper;
  const userHosts = '127.0.0.1 localhost\r\n::1 localhost\r\n10.0.0.5 my-nas # mine\r\n';
  let policiesBefore;

  before(async () => {
    for (const [name, value] of Object.entries({ EXE, SLEEPER, RENAMED, WINE_RUN, PREFIX })) {
      assert.ok(value, `KELDRIN_${name} must be set`);
    }
    keeper = await freshPrefix(PREFIX);

    mkdirSync(dirname(installed()), { recursive: true });
    copyFileSync(EXE, installed());
    writeFileSync(hostsFile(), userHosts);
    // A policy the user (or another program) had set: it must come back after uninstalling.
    const add = await wine(['reg', 'add', 'HKLM\\SOFTWARE\\Policies\\Google\\Chrome', '/v',
      'IncognitoModeAvailability', '/t', 'REG_DWORD', '/d', '0', '/f']);
    assert.equal(add.code, 0, add.stderr);
    policiesBefore = await policyValues();
  });

  after(() => endPrefix(PREFIX, keeper));

  test('service from a console fails with the dispatcher error', async () => {
    const out = await keldrin('service');
    assert.equal(out.code, 1);
    assert.match(out.stderr, /^Keldrin: start service dispatcher: .+/);
  });

  test('install refuses a data folder that is a link made before it', async () => {
    // A user could make C:\\ProgramData\\Keldrin first, as a link to a folder of theirs. Wine
    // makes no junctions, but shows a Unix symbolic link as a reparse point.
    const theirs = join(driveC(), 'users', 'Public', 'theirs');
    mkdirSync(theirs, { recursive: true });
    symlinkSync(theirs, dataDir());
    try {
      const refused = await keldrin('install');
      assert.equal(refused.code, 1);
      assert.match(refused.stderr, /^Keldrin: data folder: C:\\ProgramData\\Keldrin is a link to another place/);
      assert.deepEqual(readdirSync(theirs), [], 'nothing written where it points');
      assert.equal((await keldrin('status', '--short')).stdout.trim(), 'not installed');
    } finally {
      unlinkSync(dataDir());
    }
  });

  test('install, enforce, serve, close a game, refuse and force uninstall', async (t) => {
    const install = await keldrin('install');
    assert.equal(install.code, 0, install.stderr);
    // The service reports running before its body has written the state file.
    await eventually(async () => (await keldrin('status', '--short')).stdout.trim(),
      'service=true protection=true password=false', 'status after install');

    // The section comes with the first pass, below the user's lines, which are kept.
    await eventually(() => readFileSync(hostsFile(), 'latin1').includes('# <<< Keldrin <<<'), true,
      'the section in the hosts file');
    const hosts = readFileSync(hostsFile(), 'latin1');
    assert.ok(hosts.startsWith(userHosts), 'user lines first, unchanged');
    assert.match(hosts, /^# >>> Keldrin/m);
    assert.match(hosts, /^0\.0\.0\.0 youtube\.com\r?$/m);

    // 51 policy values and seven URL lists, in the 64-bit view that reg.exe reads; among them
    // the proxy settings, machine-wide.
    await eventually(() => enforcedPolicies(PREFIX), { values: 51, lists: 7 },
      'policy values and lists');
    const values = await policyValues();
    for (const value of [
      'HKEY_LOCAL_MACHINE\\SOFTWARE\\Policies\\Google\\Chrome\\ProxySettings | REG_SZ | {"ProxyMode":"system"}',
      'HKEY_LOCAL_MACHINE\\SOFTWARE\\Policies\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\ProxySettingsPerUser | REG_DWORD | 0x0',
      'HKEY_LOCAL_MACHINE\\SOFTWARE\\Policies\\Mozilla\\Firefox\\Proxy\\Mode | REG_SZ | system',
    ]) {
      assert.ok(values.includes(value), `${value} in ${values.filter((v) => v.includes('Proxy'))}`);
    }

    // The API, from Linux, with the token the service left for the page.
    const token = readFileSync(join(dataDir(), 'ui-token'), 'latin1').trim();
    assert.match(token, /^[0-9a-f]{48}$/);
    const status = await api(token, '/api/status');
    assert.equal(status.status, 200);
    assert.equal(status.body.status.protectionOn, true);
    assert.equal((await api('0'.repeat(48), '/api/status')).status, 401);
    const added = await api(token, '/api/sites/add', { site: 'news.example' });
    assert.equal(added.body.ok, true, JSON.stringify(added.body));
    await eventually(() => /^0\.0\.0\.0 news\.example\r?$/m.test(readFileSync(hostsFile(), 'latin1')),
      true, 'custom site in the hosts file');

    // The settings page in a real browser, served by the Windows executable.
    const browser = await launchBrowser();
    t.after(() => browser.close());
    const { page } = await openPage(t, browser, `http://127.0.0.1:${PORT}/#t=${token}`);
    assert.equal(await page.locator('#state-line').textContent(), 'Protection is on');
    await page.locator('#sites li', { hasText: 'news.example' }).waitFor();

    // A game is closed within seconds.
    const gameDir = join(driveC(), 'Games/Steam');
    mkdirSync(gameDir, { recursive: true });
    copyFileSync(SLEEPER, join(gameDir, 'steam.exe'));
    const started = Date.now();
    await wine([join(gameDir, 'steam.exe')], { timeout: 60_000 });
    // It would sleep for two minutes. (Wine's launcher does not pass on the exit code that
    // TerminateProcess gave the program, so the log says who ended it.)
    assert.ok(Date.now() - started < 15_000, `closed after ${Date.now() - started} ms`);
    await eventually(() => / closed steam\.exe\r?$/m.test(readFileSync(join(dataDir(), 'log.txt'), 'utf8')),
      true, 'the log line written after the kill');

    // A blocked program renamed is known by its version resource, and closed as fast.
    const toolDir = join(driveC(), 'Users/Public/Tools');
    mkdirSync(toolDir, { recursive: true });
    copyFileSync(RENAMED, join(toolDir, 'notes.exe'));
    const renamedAt = Date.now();
    await wine([join(toolDir, 'notes.exe')], { timeout: 60_000 });
    const renamedRan = Date.now() - renamedAt;
    assert.ok(renamedRan < 15_000, `closed after ${renamedRan} ms`);
    await eventually(() => / closed notes\.exe \(tor\.exe\)\r?$/m.test(
      readFileSync(join(dataDir(), 'log.txt'), 'utf8')), true, 'the log line of the renamed one');
    t.diagnostic(`renamed stand-in ended ${renamedRan} ms after wine started it`);

    // A password set on the page; then games allowed through the page's password dialog and
    // blocked again.
    await page.getByLabel('New password (6 or more characters)').fill(PASSWORD);
    await page.getByLabel('New password again').fill(PASSWORD);
    await clickFor(page, button(page, 'Save password'), 'Password saved.', 'ok');
    assert.equal(await clickFor(page, button(page, 'Allow games'),
      'Games are allowed. Game web sites stay blocked.', 'ok', PASSWORD),
    'Password to allow games:');
    assert.equal((await api(token, '/api/status')).body.status.appsBlocked, false);
    await clickFor(page, button(page, 'Block games again'), 'Games are blocked again.', 'ok');

    // With a password, nothing switches Keldrin off: uninstalling is refused whatever is added
    // to it, and the service manager refuses to stop the service.
    assert.equal((await api(token, '/api/status')).body.status.hasPassword, true);
    guarded = readFileSync(stateFile(), 'latin1');
    assert.equal(readFileSync(`${stateFile()}.bak`, 'latin1'), guarded, 'the backup of the last save');
    const can = await keldrin('can-uninstall');
    assert.deepEqual([can.code, can.stdout.trim()], [2, REFUSED_CAN]);
    const hostsGuarded = readFileSync(hostsFile(), 'latin1');
    for (const extra of [[], ['--force-for-tests']]) {
      const refused = await keldrin('uninstall', ...extra);
      assert.deepEqual([refused.code, refused.stdout.trim()], [2, REFUSED], extra.join(' '));
    }
    assert.notEqual((await wine(['sc', 'stop', 'Keldrin'])).code, 0, 'sc stop refused');
    assert.equal((await keldrin('status', '--short')).stdout.trim(),
      'service=true protection=true password=true');
    assert.equal(readFileSync(hostsFile(), 'latin1'), hostsGuarded, 'nothing changed');
    // It also runs in Safe Mode.
    for (const mode of ['Minimal', 'Network']) {
      const key = await wine(['reg', 'query',
        `HKLM\\SYSTEM\\CurrentControlSet\\Control\\SafeBoot\\${mode}\\Keldrin`, '/ve']);
      assert.match(key.stdout, /REG_SZ\s+Service/, mode);
    }

    // The password turns protection off; the service accepts a stop by hand again.
    const off = await api(token, '/api/protection/off', { password: PASSWORD });
    assert.equal(off.body.ok, true, JSON.stringify(off.body));
    await eventually(async () => (await wine(['sc', 'stop', 'Keldrin'])).code, 0, 'sc stop');
    // A look at the processes in progress is finished first: under load, with Chromium running
    // beside it under Wine, that can take several seconds.
    await eventually(async () => /STATE\s+:\s+1\s+STOPPED/.test(
      (await wine(['sc', 'query', 'Keldrin'])).stdout), true, 'the service stopped', 30_000);

    // Then uninstalling removes it, and the machine is as it was.
    const uninstalled = await keldrin('uninstall');
    assert.equal(uninstalled.code, 0, uninstalled.stderr);
    assert.notEqual((await wine(['sc', 'query', 'Keldrin'])).code, 0, 'service deleted');
    assert.equal((await keldrin('status', '--short')).stdout.trim(), 'not installed');
    assert.equal(readFileSync(hostsFile(), 'latin1'), userHosts);
    for (const mode of ['Minimal', 'Network']) {
      const key = await wine(['reg', 'query',
        `HKLM\\SYSTEM\\CurrentControlSet\\Control\\SafeBoot\\${mode}\\Keldrin`]);
      assert.notEqual(key.code, 0, `the ${mode} key removed`);
    }
    assert.deepEqual(await policyValues(), policiesBefore);
  });

  test('an emptied state file gives way to its backup, for the commands and the start', async (t) => {
    assert.ok(guarded, 'the test before left a guarded state');
    writeFileSync(stateFile(), '');
    writeFileSync(`${stateFile()}.bak`, guarded);
    const can = await keldrin('can-uninstall');
    assert.deepEqual([can.code, can.stdout.trim()], [2, REFUSED_CAN]);
    assert.equal((await keldrin('status', '--short')).stdout.trim(),
      'service=false protection=true password=true');

    // The program started by hand, as the service would be: the file is set aside and the
    // backup loaded.
    const { status } = await runByHand(t);
    assert.equal(status.hasPassword, true);
    assert.deepEqual(status.customSites, ['news.example']);
    assert.equal(status.health.stateFile.loaded, 'backup');
    const [kept] = status.health.stateFile.keptAs;
    assert.match(kept, /^state\.json\.unreadable-\d{8}T\d{6}Z$/);
    assert.equal(readFileSync(join(dataDir(), kept), 'latin1'), '');
    assert.equal(JSON.parse(readFileSync(stateFile(), 'latin1')).passwordHash,
      JSON.parse(guarded).passwordHash);
  });

  test('a section whose begin marker follows a user line on its line is replaced, not doubled',
    async (t) => {
      // The line end before the marker lost, in a CR LF file: the user's text keeps a line of its
      // own, the old section goes, one section is put in place.
      const begin = '# >>> Keldrin - blocked sites (managed automatically, do not edit) >>>';
      writeFileSync(hostsFile(), `127.0.0.1 localhost\r\n192.168.1.5 nas ${begin}\r\n` +
        '0.0.0.0 old.example\r\n:: old.example\r\n# <<< Keldrin <<<\r\n');
      await runByHand(t);
      await eventually(() => {
        const hosts = readFileSync(hostsFile(), 'latin1');
        return hosts.startsWith(`127.0.0.1 localhost\r\n192.168.1.5 nas \r\n\r\n${begin}\r\n`) &&
          /^0\.0\.0\.0 youtube\.com\r$/m.test(hosts);
      }, true, 'the user line on its own, the section after it');
      const hosts = readFileSync(hostsFile(), 'latin1');
      assert.equal(hosts.split(begin).length, 2, 'one section');
      assert.ok(!hosts.includes('old.example'), 'the old section gone');
      assert.ok(hosts.endsWith('# <<< Keldrin <<<\r\n'));
    });
});
