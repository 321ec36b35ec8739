// The real keldrin binary on a sandbox root (KELDRIN_ROOT in a temporary folder), driven through
// its command line and its HTTP API on 127.0.0.1:47123. The tests share the port, so they run
// one after another.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const BIN = process.env.KELDRIN_BIN;
// The project version, as CMake passes it.
const VERSION = process.env.KELDRIN_VERSION;
if (!BIN) throw new Error('KELDRIN_BIN must name the keldrin binary');
if (!VERSION) throw new Error('KELDRIN_VERSION must hold the project version');
const PORT = 47123;
const BEGIN = '# >>> Keldrin - blocked sites (managed automatically, do not edit) >>>';
const USER_LINES = '127.0.0.1 localhost\r\n# my own line\r\n10.0.0.5   nas.lan nas\r\n';

// What a test started ends with it, also when it fails: a keldrin left running would hold the
// port and answer the next test with the wrong token.
const children = new Set();
afterEach(async () => {
  await Promise.all([...children].map(stop));
});

// A root with the user's hosts file in etc/; with `bare`, an empty one, where the program makes
// every folder it needs itself.
function sandbox({ bare = false } = {}) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'keldrin-it-'));
  if (!bare) {
    fs.mkdirSync(path.join(root, 'etc'), { recursive: true });
    fs.writeFileSync(path.join(root, 'etc', 'hosts'), USER_LINES);
  }
  const data = path.join(root, 'var', 'lib', 'keldrin');
  return {
    root,
    hosts: () => fs.readFileSync(path.join(root, 'etc', 'hosts'), 'utf8'),
    data,
    file: (name) => path.join(data, name),
    env: {
      ...process.env,
      KELDRIN_ROOT: root,
      // A closed port: the remote list fails at once instead of reaching for the network.
      KELDRIN_BACKEND_URL: 'http://127.0.0.1:9/',
    },
  };
}

function cli(box, ...args) {
  const r = spawnSync(BIN, args, { env: box.env, encoding: 'utf8', timeout: 30000 });
  return { code: r.status, out: r.stdout, err: r.stderr };
}

function start(box, ...args) {
  return track(spawn(BIN, args.length ? args : ['run'], { env: box.env, stdio: 'ignore' }));
}

// `keldrin run` under the umask given as octal text; the shell execs it, so the child is keldrin.
function startUnderUmask(box, mask) {
  const script = `umask ${mask} && exec "$0" run`;
  return track(spawn('/bin/sh', ['-c', script, BIN], { env: box.env, stdio: 'ignore' }));
}

function track(child) {
  children.add(child);
  child.on('exit', () => children.delete(child));
  return child;
}

async function stop(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const done = new Promise((resolve) => child.once('exit', resolve));
  child.kill('SIGKILL');
  await done;
}

async function waitFor(what, fn, ms = 8000, explain = () => '') {
  const deadline = Date.now() + ms;
  for (;;) {
    let v;
    try {
      v = await fn();
    } catch {
      v = undefined;
    }
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}${explain()}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

function token(box) {
  return fs.readFileSync(box.file('ui-token'), 'utf8');
}

async function api(box, route, body) {
  const res = await fetch(`http://127.0.0.1:${PORT}${route}`, {
    method: body ? 'POST' : 'GET',
    headers: { 'X-Keldrin-Token': token(box), 'Content-Type': 'application/json' },
    body: body ? JSON.stringify(body) : undefined,
  });
  return res.json();
}

function logText(box) {
  try {
    return fs.readFileSync(box.file('log.txt'), 'utf8');
  } catch {
    return '';
  }
}

// The status from this run's page, with this run's token; when it does not come, what the log
// says (a taken port, say).
function pageUp(box, ms = 8000) {
  return waitFor('the API', async () => {
    const reply = await api(box, '/api/status');
    return reply.ok && reply;
  }, ms, () => `; the log:\n${logText(box).slice(-1000)}`);
}

test('run blocks at once, serves the API, applies custom sites and closes blocked programs', async () => {
  const box = sandbox();
  const started = Date.now();
  const child = start(box);
  const hosts = await waitFor('the section', () => box.hosts().includes(BEGIN) && box.hosts());
  assert.ok(Date.now() - started < 5000, 'the first pass runs at once, not after 10 seconds');
  assert.ok(hosts.startsWith(USER_LINES + '\r\n'), 'the user lines stay, first');
  assert.match(hosts, /\r\n0\.0\.0\.0 reddit\.com\r\n:: reddit\.com\r\n/);

  // The API answers with the token from the token file, and only with it.
  assert.match(token(box), /^[0-9a-f]{48}$/);
  const status = await pageUp(box);
  assert.equal(status.ok, true);
  assert.equal(status.status.protectionOn, true);
  assert.equal(status.status.browserListLeftOut, 0);
  // The browsers' own policy files, below the sandbox root.
  const chromium = await waitFor('the policy file', () =>
    JSON.parse(fs.readFileSync(path.join(box.root, 'etc/chromium/policies/managed/keldrin.json'))),
  );
  assert.equal(chromium.IncognitoModeAvailability, 1);
  const wrong = await fetch(`http://127.0.0.1:${PORT}/api/status`, {
    headers: { 'X-Keldrin-Token': '0'.repeat(48) },
  });
  assert.equal(wrong.status, 401);

  const added = await api(box, '/api/sites/add', { site: 'https://www.Example.org/page' });
  assert.equal(added.ok, true);
  assert.deepEqual(added.status.customSites, ['example.org']);
  assert.match(box.hosts(), /\r\n0\.0\.0\.0 example\.org\r\n/);

  // Copies of a small program, named as Steam and Discord are named on Windows and on Linux, are
  // closed within a few seconds.
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'keldrin-games-'));
  const games = ['steam.exe', 'steam', 'Discord'].map((name) => {
    const exe = path.join(dir, name);
    fs.copyFileSync('/bin/sleep', exe);
    fs.chmodSync(exe, 0o755);
    const child = spawn(exe, ['60'], { stdio: 'ignore' });
    children.add(child);
    return Promise.race([
      new Promise((resolve) => child.once('exit', (code, signal) => resolve(signal))),
      new Promise((resolve) => setTimeout(() => resolve('still running'), 6000)),
    ]).then((signal) => [name, signal]);
  });
  assert.deepEqual(Object.fromEntries(await Promise.all(games)), {
    'steam.exe': 'SIGKILL',
    steam: 'SIGKILL',
    Discord: 'SIGKILL',
  });
  for (const name of ['steam.exe', 'steam', 'Discord']) {
    await waitFor(`the log line for ${name}`, () => logText(box).includes(` closed ${name}\r\n`));
  }
  fs.rmSync(dir, { recursive: true, force: true });
  const firstLine = logText(box).match(/^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d service started, version (\S+)\r\n/);
  assert.equal(firstLine?.[1], VERSION);
  await stop(child);
});

test('command line: status, version, can-uninstall and uninstall', async () => {
  const box = sandbox();
  assert.deepEqual(cli(box, 'status'), { code: 0, out: 'Keldrin is not installed.\n', err: '' });
  assert.deepEqual(cli(box, 'status', '--short'), { code: 0, out: 'not installed\n', err: '' });
  assert.deepEqual(cli(box, 'can-uninstall'), { code: 0, out: '', err: '' });
  assert.deepEqual(cli(box, 'version'), { code: 0, out: `${VERSION}\n`, err: '' });
  // Not root-owned here, but a sandbox has no service manager: the service is never running.
  const child = start(box);
  await pageUp(box);
  assert.equal((await api(box, '/api/password/set', { old: '', new: 'friend-knows' })).ok, true);
  // A sandbox has no service, but `run` is Keldrin running all the same.
  assert.deepEqual(cli(box, 'status'), {
    code: 0, out: 'Keldrin is running. Protection is on. A password is set.\n', err: '',
  });
  assert.deepEqual(cli(box, 'status', '--short'), {
    code: 0,
    out: 'service=false protection=true password=true\n',
    err: '',
  });
  await stop(child);
  assert.equal(cli(box, 'status').out, 'Keldrin is not running. Protection is on. A password is set.\n');

  const refusal = 'Protection is on with a password. Turn it off in Keldrin first.';
  assert.deepEqual(cli(box, 'can-uninstall'), {
    code: 2,
    out: `${refusal.slice(0, -1)} (password or the 24-hour wait).\n`,
    err: '',
  });
  // No word or flag gets past the password: each is refused the same way and changes nothing.
  const before = box.hosts();
  const stateBefore = fs.readFileSync(box.file('state.json'), 'utf8');
  for (const extra of [[], ['--force-for-tests'], ['--force'], ['now', 'please']]) {
    assert.deepEqual(cli(box, 'uninstall', ...extra), { code: 2, out: `${refusal}\n`, err: '' },
      extra.join(' '));
  }
  assert.equal(box.hosts(), before, 'a refused uninstall changes nothing');
  assert.equal(fs.readFileSync(box.file('state.json'), 'utf8'), stateBefore);

  // The way out: the password turns protection off, then uninstall undoes everything.
  const again = start(box);
  await pageUp(box);
  assert.equal((await api(box, '/api/protection/off', { password: 'friend-knows' })).ok, true);
  await stop(again);
  assert.deepEqual(cli(box, 'can-uninstall'), { code: 0, out: '', err: '' });
  const uninstalled = cli(box, 'uninstall');
  assert.deepEqual(uninstalled, {
    code: 0,
    // Turning protection off undid the blocking already.
    out: 'No Keldrin service is left installed.\n'
      + `The state file, the events and the page's key are deleted; the log stays in ${box.data}.\n`
      + 'Keldrin is uninstalled.\n',
    err: '',
  });
  assert.equal(box.hosts(), USER_LINES, 'the user lines come back byte for byte');
  assert.ok(!fs.existsSync(box.file('state.json')));
  assert.ok(!fs.existsSync(box.file('ui-token')));
  assert.match(logText(box), / uninstalled\r\n$/);
  assert.deepEqual(cli(box, 'status'), { code: 0, out: 'Keldrin is not installed.\n', err: '' });
  // A state file left unreadable is no uninstalled Keldrin: the next start begins afresh.
  fs.writeFileSync(box.file('state.json'), '{');
  assert.deepEqual(cli(box, 'status'), {
    code: 0,
    out: 'Keldrin is not running, and its state file cannot be read: its next start begins '
      + 'afresh, with protection on and no password.\n',
    err: '',
  });
  assert.deepEqual(cli(box, 'status', '--short'), { code: 0, out: 'not installed\n', err: '' });

  // Uninstalling while protection is on says what it undid. A policy folder that was there
  // before Keldrin (a package's empty one) is kept.
  fs.rmSync(box.file('state.json'));
  fs.rmSync(path.join(box.root, 'etc'), { recursive: true, force: true });
  fs.mkdirSync(path.join(box.root, 'etc', 'chromium'), { recursive: true });
  fs.writeFileSync(path.join(box.root, 'etc', 'hosts'), USER_LINES);
  const third = start(box);
  await firstPassDone(box);
  await waitFor('the pass saved', () => {
    try { return JSON.parse(fs.readFileSync(box.file('state.json'), 'utf8')).listsHash; } catch { return false; }
  });
  await stop(third);
  const undone = cli(box, 'uninstall');
  assert.equal(undone.code, 0, undone.err);
  assert.match(undone.out, new RegExp('^No Keldrin service is left installed\\.\n'
    + 'Keldrin\'s section is out of the hosts file\\.\n'
    + 'The \\d+ browser policy values Keldrin set are as they were before it\\.\n'
    + 'The browsers\' lists of blocked addresses are deleted\\.\n'
    + 'The state file, the events .+\n'
    + 'Keldrin is uninstalled\\.\n$'));
  assert.equal(box.hosts(), USER_LINES);
  // The policy folders it made are gone with their files; one that was there before stays.
  const left = [];
  const walk = (dir) => {
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
      const p = path.join(dir, entry.name);
      if (entry.isDirectory()) walk(p);
      left.push(path.relative(box.root, p));
    }
  };
  walk(path.join(box.root, 'etc'));
  assert.deepEqual(left.sort(), ['etc/chromium', 'etc/hosts'].sort());
});

test('command line: help, open, and what run and install say before they start', async (t) => {
  const box = sandbox();
  const help = cli(box, 'help');
  assert.equal(help.code, 0);
  assert.match(help.out, /^Usage: keldrin \[command\]$/m);
  for (const command of ['open', 'status', 'run', 'install', 'uninstall', 'can-uninstall']) {
    assert.match(help.out, new RegExp(`^  ${command} +\\S`, 'm'), command);
  }
  for (const word of ['--help', '-h']) assert.deepEqual(cli(box, word), help, word);
  // A word that is no command is not taken for one: nothing runs, and the usage says what would.
  for (const word of ['statuss', 'Status', 'uninstal', '--force']) {
    assert.deepEqual(cli(box, word, 'extra'),
      { code: 2, out: '', err: `Unknown command '${word}'.\n\n${help.out}` }, word);
  }
  assert.ok(!fs.existsSync(box.data), 'an unknown command touches nothing');

  // No browser to start: the address is printed all the same, with the reason.
  const child = start(box);
  await firstPassDone(box);
  const noBrowser = spawnSync(BIN, ['open'], {
    env: { ...box.env, PATH: '/nonexistent' }, encoding: 'utf8', timeout: 30000,
  });
  assert.equal(noBrowser.status, 1);
  assert.equal(noBrowser.stdout, `http://127.0.0.1:${PORT}/#t=${token(box)}\n`);
  assert.match(noBrowser.stderr, /^Keldrin: no browser could be started \(.+\): open the address above in your browser\n$/);
  await stop(child);

  // The key goes only to Keldrin. Nothing listening: the address without it, and what to do.
  const openNow = () => spawnSync(BIN, ['open'], {
    env: { ...box.env, PATH: '/nonexistent' }, encoding: 'utf8', timeout: 30000,
  });
  const nobody = openNow();
  assert.deepEqual([nobody.status, nobody.stdout], [1, `http://127.0.0.1:${PORT}/\n`]);
  assert.match(nobody.stderr, /^Keldrin: Keldrin is not running, so its settings page cannot open: .+\n$/);
  // No word at all (a double click) opens the page the same way, after the version.
  const bare = spawnSync(BIN, [], {
    env: { ...box.env, PATH: '/nonexistent' }, encoding: 'utf8', timeout: 30000,
  });
  assert.deepEqual([bare.status, bare.stdout, bare.stderr],
    [1, `Keldrin 1.1.1.\n${nobody.stdout}`, nobody.stderr]);
  // Another program on the port (one that took it while Keldrin restarted): no address at all,
  // and the program named.
  const stranger = net.createServer();
  await new Promise((resolve) => stranger.listen(PORT, '127.0.0.1', resolve));
  t.after(() => stranger.close());
  const taken = openNow();
  assert.deepEqual([taken.status, taken.stdout], [1, '']);
  assert.match(taken.stderr, new RegExp(`^Keldrin: another program, .+ \\(process ${process.pid}\\), `
    + 'listens on Keldrin\'s port 47123, so the settings page\'s address and its key are not '
    + 'handed out: .+\n$'));
  assert.ok(!taken.stderr.includes(token(box)), 'no token');
  // status does not send it there either: it reads the state file.
  assert.equal(cli(box, 'status').out, 'Keldrin is not running. Protection is on. No password is set.\n');
  await new Promise((resolve) => stranger.close(resolve));

  // run says what it does and where the page is, at once.
  const running = track(spawn(BIN, ['run'], { env: box.env, stdio: ['ignore', 'pipe', 'ignore'] }));
  let first = '';
  running.stdout.on('data', (d) => { first += d; });
  await waitFor('the first line of run', () => first.includes('\n'));
  const sandboxLine = `Keldrin 1.1.1, sandbox: only ${box.root} is changed; the program watch is real `;
  assert.ok(first.startsWith(sandboxLine), first);
  assert.match(first, /\. Settings page: http:\/\/127\.0\.0\.1:47123\/ \(keldrin open\)\. [^\n]+\n$/);
  await stop(running);

  if (process.getuid() !== 0) {
    t.skip('the rest needs root: another user, and the real root without systemd');
    return;
  }
  // A user who may not change the hosts file is told so, and nothing starts. (A copy that user
  // may run, wherever the build tree is.)
  const binDir = fs.mkdtempSync(path.join(os.tmpdir(), 'keldrin-bin-'));
  fs.chmodSync(binDir, 0o755);
  const bin = path.join(binDir, 'keldrin');
  fs.copyFileSync(BIN, bin);
  fs.chmodSync(bin, 0o755);
  const asNobody = spawnSync('setpriv', ['--reuid=65534', '--regid=65534', '--clear-groups', bin, 'run'],
    { env: { ...process.env, KELDRIN_ROOT: '/' }, encoding: 'utf8', timeout: 30000 });
  fs.rmSync(binDir, { recursive: true, force: true });
  assert.equal(asNobody.status, 1);
  assert.match(asNobody.stdout, /^Keldrin cannot change \/etc\/hosts as this user: run it as root \(sudo keldrin run\).+\.\n$/);
  // On the machine itself, and only where it runs no systemd (where it does, this would install).
  if (!fs.existsSync('/run/systemd/system')) {
    const env = { ...process.env };
    delete env.KELDRIN_ROOT;
    const install = spawnSync(BIN, ['install'], { env, encoding: 'utf8', timeout: 30000 });
    assert.deepEqual({ code: install.status, err: install.stderr }, {
      code: 1,
      err: 'Keldrin: this system does not run systemd, so Keldrin cannot be installed as a service '
        + 'here: start it with `keldrin run` instead (as root), and keep it running\n',
    });
  }
});

test('what happened survives a restart, in a file only the owner reads', async () => {
  const box = sandbox();
  let child = start(box);
  await firstPassDone(box);
  assert.equal((await api(box, '/api/password/set', { old: '', new: 'friend-knows' })).ok, true);
  assert.equal((await api(box, '/api/protection/off', { password: 'not it' })).error, 'wrong_password');
  assert.equal((await api(box, '/api/wait/start', {})).ok, true);
  const kinds = async () => (await api(box, '/api/overview')).events.map((e) => e.kind);
  // A refused uninstall is kept too: told to the running service, or written to the file when
  // none runs.
  assert.equal(cli(box, 'uninstall').code, 2);
  const before = await kinds();
  assert.deepEqual(before.slice(0, 3), ['uninstall_refused', 'wait_started', 'wrong_password']);
  await stop(child);
  assert.equal(cli(box, 'uninstall').code, 2);

  child = start(box);
  await firstPassDone(box);
  assert.deepEqual((await kinds()).slice(0, before.length + 1), ['uninstall_refused', ...before]);
  assert.match(logText(box), / uninstall refused: protection is on with a password\r\n/);
  assert.equal(fs.statSync(box.file('events.json')).mode & 0o777, 0o600);
  await stop(child);

  // A file that cannot be read costs nothing else: the service starts, says so in the log, and
  // the next event writes a good file.
  fs.writeFileSync(box.file('events.json'), '{not json');
  child = start(box);
  await firstPassDone(box);
  assert.match(logText(box), / events unreadable, starting with none: events file .+\r\n/);
  assert.equal((await api(box, '/api/wait/cancel', {})).ok, true);
  assert.equal((await api(box, '/api/wait/start', {})).ok, true);
  assert.deepEqual(JSON.parse(fs.readFileSync(box.file('events.json'), 'utf8')).map((e) => e.kind),
    ['wait_started']);
  await stop(child);
});

test('an override appended to the hosts file is gone at once, every time', async (t) => {
  const box = sandbox();
  const child = start(box);
  await firstPassDone(box);
  const file = path.join(box.root, 'etc', 'hosts');
  // As an administrator would undo the block: a line of their own for a blocked name. The timed
  // pass comes every 10 seconds; the watch of the file repairs it at once.
  const took = [];
  for (let i = 1; i <= 20; i++) {
    const line = `203.0.113.${i} reddit.com\r\n`;
    fs.appendFileSync(file, line);
    const appended = Date.now();
    await waitFor(`override ${i} gone`, () => !box.hosts().includes(line), 10000);
    took.push(Date.now() - appended);
  }
  // The figures are the measure (about 0.2-0.4 s here, a second at worst under a sanitizer);
  // what is asserted is only that no override waited for the timed pass: twenty in a row at
  // random moments of a 10-second pass would not all be gone within half of it.
  t.diagnostic(`gone after ${took.join(', ')} ms`);
  assert.ok(took.every((ms) => ms < 5000), `gone after ${took.join(', ')} ms`);
  assert.ok(box.hosts().startsWith(USER_LINES), 'the user lines stay');
  await stop(child);
});

test('a taken port is logged and the page comes up once it is free', async () => {
  const box = sandbox();
  const blocker = net.createServer();
  await new Promise((resolve) => blocker.listen(PORT, '127.0.0.1', resolve));
  const child = start(box);
  await waitFor('the section', () => box.hosts().includes(BEGIN));
  await waitFor('the log line', () => /\d settings page: .+\r\n/.test(logText(box)));
  await new Promise((resolve) => blocker.close(resolve));
  const status = await pageUp(box, 15000);
  assert.equal(status.ok, true);
  await stop(child);
});

test('the log turns over past 1 MiB', async () => {
  const box = sandbox();
  fs.mkdirSync(box.data, { recursive: true });
  fs.writeFileSync(box.file('log.txt'), 'x'.repeat(1048577));
  cli(box, 'uninstall');
  assert.equal(fs.statSync(box.file('log.txt.old')).size, 1048577);
  assert.match(fs.readFileSync(box.file('log.txt'), 'utf8'), /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d /);
});

test('the service body stops cleanly on SIGTERM, also in a download, and leaves the blocking', async (t) => {
  const box = sandbox();
  // A remote list that takes 20 seconds to come: the stop must not wait for it.
  let asked = false;
  const slow = http.createServer((req, res) => {
    asked = true;
    setTimeout(() => res.end('{"ok":true,"sites":[]}'), 20000).unref();
  });
  await new Promise((resolve) => slow.listen(0, '127.0.0.1', resolve));
  t.after(() => slow.closeAllConnections() || slow.close());
  // The service manager's start: INVOCATION_ID set and the parent is process 1. A shell that
  // starts keldrin in the background and exits leaves it to process 1.
  const r = spawnSync('/bin/sh', ['-c', `"$0" service >/dev/null 2>&1 & echo $!`, BIN], {
    env: {
      ...box.env,
      INVOCATION_ID: 'test',
      KELDRIN_BACKEND_URL: `http://127.0.0.1:${slow.address().port}/api`,
    },
    encoding: 'utf8',
  });
  const pid = Number(r.stdout.trim());
  const ppid = () => Number(/PPid:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
  await waitFor('the section', () => box.hosts().includes(BEGIN));
  await waitFor('the download', () => asked);
  if (ppid() !== 1) {
    process.kill(pid, 'SIGKILL');
    t.skip('a subreaper adopted the process, so it cannot look like a service here');
    return;
  }
  const started = Date.now();
  process.kill(pid, 'SIGTERM');
  const gone = () => {
    try {
      return /State:\s+Z/.test(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
    } catch {
      return true;
    }
  };
  await waitFor('the exit', gone, 8000);
  assert.ok(Date.now() - started < 5000);
  assert.match(logText(box), / service stopped \(blocking stays in place\)\r\n$/);
  assert.ok(box.hosts().includes(BEGIN), 'the blocking stays');
});

test('install accepts only a copy that root alone can change', async (t) => {
  if (process.getuid() !== 0) {
    t.skip('without root, install stops at the administrator check');
    return;
  }
  const box = sandbox();
  const unit = path.join(box.root, 'etc', 'systemd', 'system', 'keldrin.service');
  const copyInto = (folderMode) => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'keldrin-bin-'));
    fs.chmodSync(dir, folderMode);
    const bin = path.join(dir, 'keldrin');
    fs.copyFileSync(BIN, bin);
    fs.chmodSync(bin, 0o755);
    return bin;
  };
  const install = (bin) => {
    const r = spawnSync(bin, ['install'], { env: box.env, encoding: 'utf8', timeout: 30000 });
    fs.rmSync(path.dirname(bin), { recursive: true, force: true });
    return { code: r.status, err: r.stderr };
  };

  // Anyone could swap the program that the service would run as root.
  const open = copyInto(0o777);
  assert.deepEqual(install(open), {
    code: 1,
    err: `Keldrin: ${path.dirname(open)} can be changed by users other than root: install Keldrin `
      + 'as root into a folder that only root can change (cmake --install, see the README)\n',
  });
  assert.ok(!fs.existsSync(unit), 'no service written for it');

  // The same program where only root can change it.
  const safe = copyInto(0o755);
  assert.deepEqual(install(safe), { code: 0, err: '' });
  // systemd refuses to stop it by hand and brings it back after any end it did not ask for.
  assert.equal(fs.readFileSync(unit, 'utf8'), '[Unit]\n'
    + 'Description=Blocks distracting and adult websites in every browser (Keldrin).\n'
    + 'RefuseManualStop=yes\nStartLimitIntervalSec=0\n\n'
    + `[Service]\nType=simple\nExecStart=${safe} service\nRestart=always\nRestartSec=5\n`
    + 'TimeoutStopSec=15\n\n[Install]\nWantedBy=multi-user.target\n');
  // With a password guarding protection the unit stays as it is; once the password turned
  // protection off, uninstall removes it.
  await withRun(box, () => api(box, '/api/password/set', { old: '', new: 'friend-knows' }));
  assert.equal(cli(box, 'uninstall', '--force-for-tests').code, 2);
  assert.ok(fs.existsSync(unit), 'the unit stays while guarded');
  await withRun(box, () => api(box, '/api/protection/off', { password: 'friend-knows' }));
  const uninstalled = cli(box, 'uninstall');
  assert.deepEqual([uninstalled.code, uninstalled.err], [0, '']);
  assert.match(uninstalled.out, /^No Keldrin service is left installed\.\n(.+\n)*Keldrin is uninstalled\.\n$/);
  assert.ok(!fs.existsSync(unit), 'the unit is gone');
});

// Runs `keldrin run` on the box while `action` talks to its API; the run ends afterwards.
async function withRun(box, action) {
  const child = start(box);
  try {
    await pageUp(box);
    const reply = await action();
    assert.equal(reply.ok, true, JSON.stringify(reply));
  } finally {
    await stop(child);
  }
}

function modeOf(p) {
  return (fs.lstatSync(p).mode & 0o7777).toString(8);
}

// After the first pass: the page token, the state, the log and the policies all written.
async function firstPassDone(box) {
  const policies = path.join(box.root, 'etc/chromium/policies/managed/keldrin.json');
  await waitFor('the first pass', () =>
    fs.existsSync(box.file('ui-token')) && fs.existsSync(policies) &&
    logText(box).includes(` service started, version ${VERSION}\r\n`));
  await pageUp(box);
}

test('files and folders get their own modes whatever the umask', async () => {
  for (const mask of ['000', '022']) {
    const box = sandbox({ bare: true });
    const child = startUnderUmask(box, mask);
    await firstPassDone(box);
    await stop(child);
    const want = {
      'etc': '755',
      'etc/chromium': '755',
      'etc/chromium/policies': '755',
      'etc/chromium/policies/managed': '755',
      // Browsers read their policies as the user who runs them.
      'etc/chromium/policies/managed/keldrin.json': '644',
      'var': '755',
      'var/lib': '755',
      'var/lib/keldrin': '755',
      // The password's hash and salt, and what the user did: the service and root only.
      'var/lib/keldrin/state.json': '600',
      'var/lib/keldrin/state.json.bak': '600',
      'var/lib/keldrin/log.txt': '600',
      // Local users may read the page token; they still need the password to loosen anything.
      'var/lib/keldrin/ui-token': '644',
    };
    const got = Object.fromEntries(Object.keys(want).map((f) => [f, modeOf(path.join(box.root, f))]));
    assert.deepEqual(got, want, `umask ${mask}`);
  }
});

test('links planted where the program writes are never written through', async () => {
  const box = sandbox();
  const policies = path.join(box.root, 'etc/chromium/policies');
  fs.mkdirSync(box.data, { recursive: true });
  fs.mkdirSync(policies, { recursive: true });
  // A file that only root may change, as the planted links' target.
  const victim = path.join(box.root, 'victim');
  fs.writeFileSync(victim, 'precious');
  fs.chmodSync(victim, 0o600);
  // Every temporary name this or an older version used, and the files written in place or
  // appended to. (A rotated log lands at log.txt.old by a rename, which replaces a link.)
  const planted = [
    box.file('state.json.tmp'),
    box.file('ui-token.tmp'),
    path.join(policies, '.keldrin.json.tmp'),
    box.file('state.json'),
    box.file('state.json.bak'),
    box.file('ui-token'),
    box.file('log.txt'),
    box.file('log.txt.old'),
  ];
  for (const link of planted) fs.symlinkSync(victim, link);

  const child = start(box);
  await firstPassDone(box);
  await stop(child);

  assert.equal(fs.readFileSync(victim, 'utf8'), 'precious');
  assert.equal(modeOf(victim), '600');
  for (const written of ['state.json', 'state.json.bak', 'ui-token', 'log.txt']) {
    assert.ok(fs.lstatSync(box.file(written)).isFile(), `${written} is a file of its own now`);
  }
  assert.match(token(box), /^[0-9a-f]{48}$/);
  assert.ok(logText(box).includes(` service started, version ${VERSION}\r\n`));
});

test('status for a user who may not read the state file', async (t) => {
  if (process.getuid() !== 0) {
    t.skip('only root can run the command as another user');
    return;
  }
  const box = sandbox();
  fs.chmodSync(box.root, 0o755);  // mkdtemp makes it private; a real root is open to all
  // A copy of the program that user may run, wherever the build tree is.
  const binDir = fs.mkdtempSync(path.join(os.tmpdir(), 'keldrin-bin-'));
  fs.chmodSync(binDir, 0o755);
  const bin = path.join(binDir, 'keldrin');
  fs.copyFileSync(BIN, bin);
  fs.chmodSync(bin, 0o755);
  const asNobody = (...args) => {
    const r = spawnSync('setpriv', ['--reuid=65534', '--regid=65534', '--clear-groups', ...args],
      { env: box.env, encoding: 'utf8', timeout: 30000 });
    return { code: r.status, out: r.stdout, err: r.stderr };
  };

  const child = start(box);
  await firstPassDone(box);
  assert.equal((await api(box, '/api/password/set', { old: '', new: 'friend-knows' })).ok, true);
  const line = 'Keldrin is running. Protection is on. A password is set.\n';
  assert.notEqual(asNobody('cat', box.file('state.json')).code, 0, 'the state file is closed to them');
  assert.deepEqual(asNobody(bin, 'status'), { code: 0, out: line, err: '' });

  // Without the service only the file could tell, and only an administrator may read it.
  await stop(child);
  assert.deepEqual(asNobody(bin, 'status'), {
    code: 1,
    out: '',
    err: 'Keldrin: the status can only be read with administrator rights while the Keldrin '
      + 'service is not running: run the command again as administrator\n',
  });
  assert.deepEqual(cli(box, 'status'),
    { code: 0, out: line.replace('is running', 'is not running'), err: '' });
  fs.rmSync(binDir, { recursive: true, force: true });
});

test('a thousand sites added without a password leave every built-in site in the browsers\' lists', async () => {
  const box = sandbox();
  const child = start(box);
  await firstPassDone(box);
  const overview = await api(box, '/api/overview');
  const builtIn = overview.builtIn.flatMap((c) => c.sites);
  assert.ok(builtIn.includes('translate.goog'), 'the ways around the block are built in');

  // As an attacker would, through the page's own API, a few at a time.
  const junk = Array.from({ length: 1000 }, (_, i) => `junk${String(i).padStart(4, '0')}.example`);
  for (let i = 0; i < junk.length; i += 25) {
    const replies = await Promise.all(junk.slice(i, i + 25).map((site) => api(box, '/api/sites/add', { site })));
    for (const r of replies) assert.equal(r.ok, true, JSON.stringify(r.error));
  }
  const chromium = JSON.parse(
    fs.readFileSync(path.join(box.root, 'etc/chromium/policies/managed/keldrin.json'), 'utf8'));
  const firefox = JSON.parse(
    fs.readFileSync(path.join(box.root, 'etc/firefox/policies/policies.json'), 'utf8'));
  const block = firefox.policies.WebsiteFilter.Block;
  assert.equal(chromium.URLBlocklist.length, 1000);
  assert.equal(block.length, 1000);
  for (const site of builtIn) {
    assert.ok(chromium.URLBlocklist.includes(site), `${site} in Chromium's list`);
    assert.ok(block.includes(`*://*.${site}/*`), `${site} in Firefox's list`);
  }
  // The user's sites take the room that is left; the page names those the hosts file alone
  // blocks.
  const hostsOnly = (await api(box, '/api/overview')).hostsOnly;
  const fitted = 1000 - builtIn.length - 1;
  assert.deepEqual(hostsOnly, junk.slice(fitted));
  assert.ok(chromium.URLBlocklist.includes(junk[fitted - 1]));
  assert.match(box.hosts(), new RegExp(`\r\n0\\.0\\.0\\.0 ${junk.at(-1).replace('.', '\\.')}\r\n`));
  await stop(child);
});

// Starts a stand-in of a blocked program; resolves to how it ended ('SIGKILL' when the watch
// closed it) and how long it ran once a process whose kernel short name matches `seen` was
// there, in ms.
function standIn(command, args, seen, env = process.env) {
  const child = track(spawn(command, args, { stdio: 'ignore', env }));
  let running = 0;
  const look = setInterval(() => {
    if (running || child.exitCode !== null || child.signalCode !== null) return;
    for (const pid of fs.readdirSync('/proc').filter((e) => /^\d+$/.test(e))) {
      try {
        if (seen.test(fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim())) running = Date.now();
      } catch {
        // It ended while it was looked at.
      }
    }
  }, 20);
  return Promise.race([
    new Promise((resolve) => child.once('exit', (code, signal) => resolve(signal ?? `exit ${code}`))),
    new Promise((resolve) => setTimeout(() => resolve('still running'), 100000)),
  ]).then((end) => {
    clearInterval(look);
    return { end, ran: running ? Date.now() - running : null };
  });
}

test('a blocked program is closed when a loader, an interpreter, a memory file or Wine runs it', async (t) => {
  const box = sandbox();
  const child = start(box);
  await firstPassDone(box);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'keldrin-launchers-'));
  fs.copyFileSync('/bin/sleep', path.join(dir, 'discord'));
  fs.writeFileSync(path.join(dir, 'retroarch'), 'import time\ntime.sleep(60)\n');
  const memfd = 'import os\nfd = os.memfd_create("steam", 0)\n' +
    'os.write(fd, open("/bin/sleep", "rb").read())\n' +
    'os.execv(f"/proc/self/fd/{fd}", ["sleep", "60"])\n';
  const python = '/usr/bin/python3';
  const cases = {
    loader: standIn('/lib64/ld-linux-x86-64.so.2', [path.join(dir, 'discord'), '60'],
      /^ld-linux/),
    interpreter: standIn(python, [path.join(dir, 'retroarch')], /^python3/),
    // Run from a memory file, the kernel names it after its descriptor's number.
    'memory file': standIn(python, ['-c', memfd], /^\d+$/),
  };
  const windows = process.env.KELDRIN_WINDOWS_STANDIN;
  if (windows) {
    // A Windows game under Wine: Wine's own process, whose command line names the game.
    const exe = path.join(dir, 'steam.exe');
    fs.copyFileSync(windows, exe);
    const prefix = process.env.KELDRIN_WINEPREFIX ?? path.join(dir, 'prefix');
    cases.wine = standIn('wine', [exe], /^steam\.exe$/, {
      ...process.env, WINEPREFIX: prefix, WINEDEBUG: '-all', WINEDLLOVERRIDES: 'mscoree,mshtml=',
    });
  }
  const results = Object.fromEntries(await Promise.all(
    Object.entries(cases).map(async ([name, p]) => [name, await p])));
  for (const [name, r] of Object.entries(results)) {
    assert.equal(r.end, 'SIGKILL', `${name}: ${JSON.stringify(r)}`);
    t.diagnostic(`${name}: closed ${r.ran} ms after it was seen running`);
  }
  const lines = [/ closed ld-linux-x86-64\.so\.2 \(discord\)\r\n/, / closed python3[.\d]* \(retroarch\)\r\n/,
    / closed memfd:steam \(steam\)\r\n/];
  if (windows) lines.push(/ closed wine64(-preloader)? \(steam\.exe\)\r\n/);
  for (const line of lines) {
    await waitFor(String(line), () => line.test(logText(box)), 8000,
      () => `; the log:\n${logText(box).slice(-800)}`);
  }
  fs.rmSync(dir, { recursive: true, force: true });
  await stop(child);
  if (!windows) t.skip('KELDRIN_WINDOWS_STANDIN names no Windows stand-in: Wine was not tried');
});

test('a Chromium-family browser started past the hosts file is closed', async () => {
  const box = sandbox();
  const child = start(box);
  await firstPassDone(box);
  // A shell named as the browser, which takes the switches a browser would get as its
  // arguments and keeps running.
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'keldrin-browser-'));
  const chromium = path.join(dir, 'chromium');
  fs.copyFileSync('/bin/sh', chromium);
  const plain = track(spawn(chromium, ['-c', 'sleep 60; :', '--proxy-bypass-list=<-loopback>'],
    { stdio: 'ignore' }));
  const r = await standIn(chromium,
    ['-c', 'sleep 60; :', '--host-resolver-rules=MAP facebook.com 127.0.0.1'], /^chromium$/);
  assert.equal(r.end, 'SIGKILL');
  await waitFor('the log line', () =>
    logText(box).includes(' closed chromium (started with --host-resolver-rules)\r\n'));
  assert.equal(plain.exitCode, null, 'a browser without such switches runs on');
  await stop(plain);
  fs.rmSync(dir, { recursive: true, force: true });
  await stop(child);
});
test('a hosts line that sends the safe-search host elsewhere leaves the fallback address', async () => {
  const box = sandbox();
  // The administrator's line, in the hosts file that the system's resolver reads too: the
  // sandbox's file is the machine's /etc/hosts for this run.
  fs.writeFileSync(path.join(box.root, 'etc', 'hosts'),
    USER_LINES + '9.9.9.9 forcesafesearch.google.com\r\n');
  const script = 'mount --bind "$0" /etc/hosts && exec "$1" run';
  const child = track(spawn('unshare', ['-m', 'sh', '-c', script, path.join(box.root, 'etc', 'hosts'), BIN],
    { env: box.env, stdio: 'ignore' }));
  await firstPassDone(box);
  // The status tells of the last pass: once there has been one.
  const health = await waitFor('a pass', async () => {
    const h = (await api(box, '/api/status')).status.health;
    return h.lastPass > 0 && h;
  });
  assert.deepEqual(health.messages, ['safe search: forcesafesearch.google.com answered 9.9.9.9, ' +
    'not an address of Google; 216.239.38.120 is used instead']);
  const hosts = box.hosts();
  assert.match(hosts, /\r\n216\.239\.38\.120 google\.com\r\n/);
  assert.doesNotMatch(hosts, /^9\.9\.9\.9 google/m);
  assert.ok(hosts.includes('9.9.9.9 forcesafesearch.google.com\r\n'), "the administrator's line stays");
  assert.equal(JSON.parse(fs.readFileSync(box.file('state.json'), 'utf8')).safeIps, undefined);
  assert.match(logText(box), / safe search: forcesafesearch\.google\.com answered 9\.9\.9\.9/);
  await stop(child);
});

test('a state file that cannot be read costs nothing: its backup stands in', async () => {
  const box = sandbox();
  let child = start(box);
  await pageUp(box);
  assert.equal((await api(box, '/api/password/set', { old: '', new: 'friend-knows' })).ok, true);
  assert.equal((await api(box, '/api/sites/add', { site: 'news.example' })).ok, true);
  await stop(child);
  const saved = fs.readFileSync(box.file('state.json'), 'utf8');
  assert.equal(fs.readFileSync(box.file('state.json.bak'), 'utf8'), saved);

  // Whatever made the file unreadable, the command line reads what the service would start from.
  const forms = {
    'emptied': '',
    'cut short': saved.slice(0, saved.length / 2),
    'garbage': '\u0000\u0001 not JSON',
    'a member of the wrong type': saved.replace('"protectionOn": true', '"protectionOn": "yes"'),
    'over the size limit': saved + ' '.repeat(16 * 1024 * 1024),
    'a FIFO': null,
  };
  const setForm = (name) => {
    fs.rmSync(box.file('state.json'), { force: true });
    if (forms[name] === null) assert.equal(spawnSync('mkfifo', [box.file('state.json')]).status, 0);
    else fs.writeFileSync(box.file('state.json'), forms[name]);
  };
  for (const name of Object.keys(forms)) {
    setForm(name);
    assert.deepEqual(cli(box, 'can-uninstall'), {
      code: 2,
      out: 'Protection is on with a password. Turn it off in Keldrin first (password or the '
        + '24-hour wait).\n',
      err: '',
    }, name);
    assert.deepEqual(cli(box, 'status', '--short'),
      { code: 0, out: 'service=false protection=true password=true\n', err: '' }, name);
  }

  // The service sets the file aside, loads the backup, writes it back and says so.
  for (const name of ['a FIFO', 'emptied']) {
    setForm(name);
    child = start(box);
    const { status } = await pageUp(box);
    assert.equal(status.hasPassword, true, name);
    assert.deepEqual(status.customSites, ['news.example'], name);
    const note = status.health.stateFile;
    assert.deepEqual({ ...note, keptAs: undefined, error: undefined },
      { file: 'unreadable', loaded: 'backup', backupError: '', keptAs: undefined, error: undefined },
      name);
    assert.match(note.keptAs[0], /^state\.json\.unreadable-\d{8}T\d{6}Z(-\d+)?$/, name);
    const kept = fs.lstatSync(box.file(note.keptAs[0]));
    assert.ok(name === 'a FIFO' ? kept.isFIFO() : kept.size === 0, name);
    fs.rmSync(box.file(note.keptAs[0]));
    assert.match(logText(box), / state unreadable, the last good copy was loaded: .+\r\n/, name);
    assert.equal(JSON.parse(fs.readFileSync(box.file('state.json'), 'utf8')).passwordHash,
      JSON.parse(saved).passwordHash, name);
    await stop(child);
  }

  // Neither readable: a fresh start with protection on, both files kept, and the news in health.
  fs.writeFileSync(box.file('state.json'), '{');
  fs.writeFileSync(box.file('state.json.bak'), '[');
  child = start(box);
  const { status } = await pageUp(box);
  assert.equal(status.protectionOn, true);
  assert.equal(status.hasPassword, false);
  assert.equal(status.health.stateFile.loaded, 'fresh');
  assert.deepEqual(status.health.stateFile.keptAs.map((name) => fs.readFileSync(box.file(name), 'utf8')),
    ['{', '[']);
  assert.match(logText(box), / state unreadable, starting fresh: .+\r\n/);
  assert.ok(box.hosts().includes(BEGIN));
  await stop(child);
});

test('a change that cannot be saved on a full disk is not made, and nothing is lost', async (t) => {
  if (process.getuid() !== 0) {
    t.skip('a file system of its own needs a mount namespace, which needs root');
    return;
  }
  const box = sandbox();
  fs.mkdirSync(box.data, { recursive: true });
  // A small file system for the data folder, in a mount namespace that the holder keeps alive and
  // keldrin joins; the test reaches the folder through the holder's root.
  const holder = track(spawn('unshare', ['-m', '--propagation', 'private', 'sh', '-c',
    'mount -t tmpfs -o size=256k,mode=0755 keldrin-data "$0" && echo ready && exec sleep 1000000',
    box.data], { stdio: ['ignore', 'pipe', 'inherit'] }));
  await new Promise((resolve) => holder.stdout.once('data', resolve));
  const data = `/proc/${holder.pid}/root${box.data}`;
  const inside = { ...box, data, file: (name) => path.join(data, name) };
  const run = () => track(spawn('nsenter', ['-t', String(holder.pid), '-m', '--', BIN, 'run'],
    { env: box.env, stdio: 'ignore' }));
  const onDisk = () => JSON.parse(fs.readFileSync(inside.file('state.json'), 'utf8'));

  let child = run();
  await pageUp(inside);
  assert.equal((await api(inside, '/api/sites/add', { site: 'before.example' })).ok, true);

  // Fill the file system to the last block.
  const fd = fs.openSync(inside.file('filler'), 'w');
  const chunk = Buffer.alloc(4096, 120);
  try {
    for (;;) fs.writeSync(fd, chunk);
  } catch (err) {
    assert.equal(err.code, 'ENOSPC');
  } finally {
    fs.closeSync(fd);
  }

  const set = await api(inside, '/api/password/set', { old: '', new: 'friend-knows' });
  assert.equal(set.ok, false);
  assert.match(set.error, /No space left on device/);
  assert.equal(set.status.hasPassword, false, 'the page shows what the file holds');
  assert.equal(set.status.health.unsaved, set.error);
  const add = await api(inside, '/api/sites/add', { site: 'during.example' });
  assert.equal(add.ok, false);
  assert.deepEqual(add.status.customSites, ['before.example']);
  assert.equal(onDisk().passwordHash, undefined);
  assert.deepEqual(onDisk().customSites, ['before.example']);

  // Room again: the next pass writes, health clears, and the password can be set.
  fs.rmSync(inside.file('filler'));
  await waitFor('a save that worked', async () =>
    (await api(inside, '/api/status')).status.health.unsaved === '', 15000);
  assert.equal((await api(inside, '/api/password/set', { old: '', new: 'friend-knows' })).ok, true);
  await stop(child);
  child = run();
  const { status } = await pageUp(inside);
  assert.equal(status.hasPassword, true);
  assert.deepEqual(status.customSites, ['before.example']);
  assert.equal(fs.readFileSync(inside.file('state.json.bak'), 'utf8'),
    fs.readFileSync(inside.file('state.json'), 'utf8'));
  await stop(child);
});

test('a hosts file written in place on a full disk stays whole, and health says why', async (t) => {
  if (process.getuid() !== 0) {
    t.skip('a file system of its own needs a mount namespace, which needs root');
    return;
  }
  const box = sandbox();
  const hosts = path.join(box.root, 'etc', 'hosts');
  const small = path.join(box.root, 'small');
  fs.mkdirSync(small);
  // The hosts file on a small file system of its own, bound over etc/hosts in a mount namespace:
  // no rename can replace it, so it is written in place.
  const holder = track(spawn('unshare', ['-m', '--propagation', 'private', 'sh', '-c',
    'mount -t tmpfs -o size=1m keldrin-hosts "$0" && cp "$1" "$0/hosts" && ' +
    'mount --bind "$0/hosts" "$1" && echo ready && exec sleep 1000000', small, hosts],
  { stdio: ['ignore', 'pipe', 'inherit'] }));
  await new Promise((resolve) => holder.stdout.once('data', resolve));
  const inside = (p) => `/proc/${holder.pid}/root${p}`;
  const filler = inside(path.join(small, 'filler'));
  const fd = fs.openSync(filler, 'w');
  try {
    for (;;) fs.writeSync(fd, Buffer.alloc(4096, 120));
  } catch (err) {
    assert.equal(err.code, 'ENOSPC');
  } finally {
    fs.closeSync(fd);
  }

  const child = track(spawn('nsenter', ['-t', String(holder.pid), '-m', '--', BIN, 'run'],
    { env: box.env, stdio: 'ignore' }));
  await pageUp(box);
  await waitFor('health saying why the hosts file was not written', async () =>
    (await api(box, '/api/status')).status.health.messages.some(
      (m) => /^write hosts: make room in .+: No space left on device$/.test(m)), 15000);
  assert.equal(fs.readFileSync(inside(hosts), 'utf8'), USER_LINES, 'the old file whole');

  // Room again: the next pass writes the section.
  fs.rmSync(filler);
  await waitFor('the section once there is room',
    () => fs.readFileSync(inside(hosts), 'utf8').includes(BEGIN), 30000);
  assert.ok(fs.readFileSync(inside(hosts), 'utf8').startsWith(USER_LINES));
  await stop(child);
});

// Debian's libfaketime, preloaded: the wall clock reads what the timestamp file says ("+2d"), read
// again at every call; the clocks since boot are left alone, as they are for a user who sets the
// date and time.
const FAKETIME = '/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1';

test('a wall clock set days forward does not end the wait', async (t) => {
  // A sanitizer's runtime must come first among the libraries; a preloaded one would not.
  if (process.env.KELDRIN_SANITIZE) return t.skip('libfaketime and a sanitizer do not mix');
  assert.ok(fs.existsSync(FAKETIME), `${FAKETIME} is missing: bash scripts/setup installs faketime`);
  const box = sandbox();
  let child = start(box);
  await pageUp(box);
  assert.equal((await api(box, '/api/password/set', { old: '', new: 'friend-knows' })).ok, true);
  assert.equal((await api(box, '/api/wait/start', {})).ok, true);
  await stop(child);

  const stamp = path.join(box.root, 'faketime');
  fs.writeFileSync(stamp, '+2d\n');
  const faked = {
    ...box.env,
    LD_PRELOAD: FAKETIME,
    FAKETIME_TIMESTAMP_FILE: stamp,
    FAKETIME_NO_CACHE: '1',
    FAKETIME_DONT_FAKE_MONOTONIC: '1',
  };
  const fakedBox = { ...box, env: faked };
  child = track(spawn(BIN, ['run'], { env: faked, stdio: 'ignore' }));
  // Still running, protection stays on without the password, and uninstalling is refused.
  const guarded = async (when) => {
    const { status } = await pageUp(box);
    assert.equal(status.waiting, true, when);
    assert.equal(status.waitDone, false, when);
    assert.ok(status.waitMinutes >= 1439, `${when}: ${status.waitMinutes} minutes left`);
    const off = await api(box, '/api/protection/off', {});
    assert.equal(off.error, 'need_password', when);
    assert.equal(off.status.protectionOn, true, when);
    assert.equal(cli(fakedBox, 'can-uninstall').code, 2, when);
    return status;
  };
  const first = await guarded('started two days later');
  assert.ok(first.waitEnds > Date.now() + 2 * 86400000, 'the end is estimated on the moved clock');

  // Two more days while it runs: the next pass says what happened, and nothing else changes.
  fs.writeFileSync(stamp, '+4d\n');
  const moved = await waitFor('the clock move in What happened', async () => {
    const reply = await api(box, '/api/overview');
    return reply.events.find((e) => e.kind === 'clock_moved');
  }, 30000);
  assert.ok(Math.abs(Number(moved.detail) - 2 * 86400000) < 60000, moved.detail);
  assert.match(logText(box), /the clock was moved forward by 2 days; the wait does not count it/);
  await guarded('two more days while running');
  await stop(child);
});
