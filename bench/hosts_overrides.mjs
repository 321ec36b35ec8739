#!/usr/bin/env node
// Tries lines that map a blocked site elsewhere against the real program: each is put in the
// hosts file of a sandbox where `keldrin run` blocks, a change forces a pass, and then glibc is
// asked for the name (getent with the sandbox's hosts file bound over /etc/hosts in a mount
// namespace of its own, "hosts: files" the only source). Counts the lines that still get through.
//
// Usage: node bench/hosts_overrides.mjs [--bin build/linux/keldrin]   (root: a mount namespace)
// Uses port 47123: run it under `flock /tmp/keldrin-port47123.lock`.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { parseArgs } from 'node:util';

const here = path.dirname(new URL(import.meta.url).pathname);
const { values: opts } = parseArgs({
  options: { bin: { type: 'string', default: path.join(here, '..', 'build', 'linux', 'keldrin') } },
});
const BIN = path.resolve(opts.bin);
const PORT = 47123;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// facebook.com is on the built-in list.
const LINES = [
  '1.2.3.4 facebook.com#x',
  '1.2.3.4 facebook.com\0',
  '1.2.3.4 facebook.com\0trailing',
  '1.2.3.4\tFaceBook.COM\r',
  '1.2.3.4 ok.example\rfacebook.com',
  '1.2.3.4 ok.example facebook.com',
  '1.2.3.4 facebook.com',
];

function glibcAnswer(hostsFile, name) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'keldrin-ns-'));
  const nsswitch = path.join(dir, 'nsswitch.conf');
  fs.writeFileSync(nsswitch, 'hosts: files\n');
  const r = spawnSync('unshare', ['-m', '--propagation', 'private', 'sh', '-c',
    'mount --bind "$1" /etc/hosts && mount --bind "$2" /etc/nsswitch.conf && getent ahostsv4 "$3"',
    'sh', hostsFile, nsswitch, name], { encoding: 'utf8' });
  fs.rmSync(dir, { recursive: true, force: true });
  return (r.stdout.split(/\s/)[0] || '').trim();
}

async function api(root, route, body) {
  const token = fs.readFileSync(path.join(root, 'var/lib/keldrin/ui-token'), 'utf8');
  const res = await fetch(`http://127.0.0.1:${PORT}${route}`, {
    method: 'POST',
    headers: { 'X-Keldrin-Token': token, 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
  if (!res.ok) throw new Error(`${route}: ${res.status}`);
  return res.json();
}

let through = 0;
for (const [i, line] of LINES.entries()) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'keldrin-override-'));
  fs.mkdirSync(path.join(root, 'etc'));
  const hosts = path.join(root, 'etc', 'hosts');
  fs.writeFileSync(hosts, '127.0.0.1 localhost\r\n');
  const child = spawn(BIN, ['run'], {
    env: { ...process.env, KELDRIN_ROOT: root, KELDRIN_BACKEND_URL: 'http://127.0.0.1:9/' },
    stdio: 'ignore',
  });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  for (let t = 0; t < 300 && !fs.readFileSync(hosts, 'latin1').includes('# <<< Keldrin'); t++) {
    await sleep(20);
  }
  fs.appendFileSync(hosts, line + '\r\n', 'latin1');
  // A change runs a pass at once.
  for (let t = 0; ; t++) {
    try {
      await api(root, '/api/sites/add', { site: `override-${i}.example` });
      break;
    } catch (err) {
      if (t > 200) throw err;
      await sleep(20);
    }
  }
  const kept = fs.readFileSync(hosts, 'latin1').includes(line);
  const answer = glibcAnswer(hosts, 'facebook.com');
  const gets = answer === '1.2.3.4';
  if (gets) through++;
  console.log(`${JSON.stringify(line).padEnd(36)} ${kept ? 'left in place' : 'taken out   '}  `
    + `facebook.com -> ${answer || '(nothing)'}${gets ? '  GETS THROUGH' : ''}`);
  child.kill('SIGKILL');
  await exited;
  fs.rmSync(root, { recursive: true, force: true });
}
console.log(`${through} of ${LINES.length} override lines get through to glibc`);
process.exitCode = through > 0 ? 1 : 0;
