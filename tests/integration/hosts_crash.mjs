#!/usr/bin/env node
// Kills the real program with SIGKILL while it rewrites the hosts file, again and again, and
// counts what the user would lose: their own lines, lines they append meanwhile, and what a
// program reading the file in parallel sees (an empty or cut file leaves localhost unresolvable).
//
// Each round starts `keldrin run` on a sandbox root, waits for its page, asks for a change that
// forces a rewrite (a custom site added or removed) and kills it at a random moment before the
// change's reply is due (within 1.2 times the time such a change took unkilled). Right after each
// kill the file is checked; the next round's start must mend whatever a kill left. Each kill is a
// trial of its own: what one lost is counted, then put back.
//
// Usage: node tests/integration/hosts_crash.mjs [--bin build/linux/keldrin] [--kills 220]
//          [--sizes small,large] [--append] [--aim] [--bind] [--strict]
//   --append  user lines are appended all the while (one every 10 ms, as `echo >> hosts` does)
//   --aim     each kill lands the moment the rewrite shows (the file, or the names beside it,
//             change), not at a random moment
//   --bind    the hosts file is a bind mount, as in containers, which no rename can replace: the
//             program writes it in place (root only; a mount namespace of its own)
//   --strict  exit 1 when a user line was lost for good, a reader saw a cut file, or more than
//             1 in 100 appended lines was lost (CI)
// Uses port 47123: run it under `flock /tmp/keldrin-port47123.lock`.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { parseArgs } from 'node:util';

const here = path.dirname(new URL(import.meta.url).pathname);
const { values: opts } = parseArgs({
  options: {
    bin: { type: 'string', default: path.join(here, '..', '..', 'build', 'linux', 'keldrin') },
    kills: { type: 'string', default: '220' },
    sizes: { type: 'string', default: 'small,large' },
    append: { type: 'boolean', default: false },
    aim: { type: 'boolean', default: false },
    bind: { type: 'boolean', default: false },
    strict: { type: 'boolean', default: false },
  },
});
const BIN = path.resolve(opts.bin);
const KILLS = Number(opts.kills);
const PORT = 47123;
const BEGIN = '# >>> Keldrin - blocked sites (managed automatically, do not edit) >>>';
const END = '# <<< Keldrin <<<';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function userLines(size) {
  const lines = ['127.0.0.1 localhost', '::1 localhost ip6-localhost', '# my own line'];
  const count = size === 'large' ? 100000 : 5;
  for (let i = 0; i < count; i++) {
    lines.push(`10.${(i >> 16) & 255}.${(i >> 8) & 255}.${i & 255} host-${i}.lan`);
  }
  return lines;
}

// An empty file, one without localhost, or a section begun and not ended: what a reader must
// never see.
function cut(text, first, last) {
  if (text.length === 0 || !text.startsWith(first) || !text.includes(last)) return true;
  const begin = text.indexOf(BEGIN);
  return begin >= 0 && text.indexOf(END, begin) < 0;
}

// Reads the file as fast as it can in a process of its own until told to stop; prints its counts.
const READER = `
const fs = require('fs');
const [file, first, last, BEGIN, END] = process.argv.slice(1);
let reads = 0, bad = 0, stop = false;
process.on('SIGTERM', () => { stop = true; });
${cut.toString()}
function round() {
  for (let i = 0; i < 20 && !stop; i++) {
    let text = '';
    try { text = fs.readFileSync(file, 'latin1'); } catch { text = ''; }
    reads++;
    if (cut(text, first, last)) bad++;
  }
  if (stop) { process.stdout.write(JSON.stringify({ reads, bad })); return; }
  setImmediate(round);
}
round();
`;

function box(size) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'keldrin-crash-'));
  fs.mkdirSync(path.join(root, 'etc'), { recursive: true });
  const lines = userLines(size);
  const hosts = path.join(root, 'etc', 'hosts');
  // With --bind the program sees this file through a mount over etc/hosts.
  const file = opts.bind ? path.join(root, 'container-hosts') : hosts;
  fs.writeFileSync(file, lines.join('\r\n') + '\r\n');
  if (opts.bind) fs.writeFileSync(hosts, '');
  return {
    root,
    hosts,
    file,
    lines,
    block: lines.join('\r\n') + '\r\n',
    data: path.join(root, 'var', 'lib', 'keldrin'),
    env: { ...process.env, KELDRIN_ROOT: root, KELDRIN_BACKEND_URL: 'http://127.0.0.1:9/' },
  };
}

// Whatever ends this script (an error included) ends what it started: a reader or a keldrin left
// running would hold the caller's output open and spin.
const started = new Set();
process.on('exit', () => {
  for (const c of started) c.kill('SIGKILL');
});
function track(child) {
  started.add(child);
  child.once('exit', () => started.delete(child));
  return child;
}

function start(b) {
  const args = opts.bind
    ? ['-m', '--propagation', 'private', 'sh', '-c', 'mount --bind "$1" "$2" && exec "$3" run',
      'sh', b.file, b.hosts, BIN]
    : ['run'];
  const child = track(spawn(opts.bind ? 'unshare' : BIN, args, { env: b.env, stdio: 'ignore' }));
  child.exited = new Promise((resolve) => child.once('exit', resolve));
  return child;
}

async function api(b, route, body) {
  const token = fs.readFileSync(path.join(b.data, 'ui-token'), 'utf8');
  const res = await fetch(`http://127.0.0.1:${PORT}${route}`, {
    method: body ? 'POST' : 'GET',
    headers: { 'X-Keldrin-Token': token, 'Content-Type': 'application/json' },
    body: body ? JSON.stringify(body) : undefined,
  });
  if (!res.ok) throw new Error(`${route}: ${res.status}`);
  return res.json();
}

// Ready when the page answers with this run's token and the file holds a whole section (so the
// first pass, which mends what a kill left if it can, has run).
async function ready(b, child) {
  // A sanitizer's build on a busy machine takes a while over 100,000 lines.
  for (const deadline = Date.now() + 120000; Date.now() < deadline;) {
    if (child.exitCode !== null) throw new Error(`keldrin ended with ${child.exitCode}`);
    try {
      await api(b, '/api/status');
      const text = fs.readFileSync(b.file, 'latin1');
      const begin = text.indexOf(BEGIN);
      if (begin >= 0 && text.indexOf(END, begin) >= 0) return;
    } catch {
      // not yet
    }
    await sleep(20);
  }
  throw new Error('keldrin did not come up');
}

// How many of the user's lines, and of the lines appended so far, the file lacks. The user's
// lines stay first and in order, so one comparison usually settles it.
function lost(b, appendedCount) {
  const text = fs.readFileSync(b.file, 'latin1');
  let user = 0;
  if (!text.startsWith(b.block)) {
    const present = new Set(text.split(/\r?\n/));
    user = b.lines.filter((line) => !present.has(line)).length;
  }
  const seen = new Set();
  for (const m of text.matchAll(/ appended-(\d+)\.lan\r?\n/g)) seen.add(Number(m[1]));
  let appended = 0;
  for (let k = 0; k < appendedCount; k++) if (!seen.has(k)) appended++;
  return { text, user, appended };
}

// What changes in the hosts file's folder when a rewrite starts: the file's identity, size and
// time, and the names beside it (a new file being written).
function footprint(b) {
  try {
    const st = fs.statSync(b.file, { bigint: true });
    return `${st.ino}:${st.size}:${st.mtimeNs}:${fs.readdirSync(path.dirname(b.hosts)).join('/')}`;
  } catch {
    return 'gone';
  }
}

async function scenario(size) {
  const b = box(size);
  const reader = track(spawn(process.execPath,
    ['-e', READER, b.file, b.lines[0], b.lines.at(-1), BEGIN, END], { stdio: ['ignore', 'pipe', 'inherit'] }));
  let readerOut = '';
  reader.stdout.on('data', (d) => { readerOut += d; });

  const appended = [];
  let appender;
  if (opts.append) {
    let k = 0;
    appender = setInterval(() => {
      const line = `10.200.${(k >> 8) & 255}.${k & 255} appended-${k}.lan`;
      fs.appendFileSync(b.file, line + '\r\n');
      appended.push(line);
      k++;
    }, 10);
  }

  // Each kill is a trial of its own: what one lost is counted and put back by hand, as the user
  // would, before the next.
  const figures = {
    size, kills: 0, killsBeforeReply: 0, cutAfterKill: 0, lossRounds: 0, linesLost: 0,
    appendedLossRounds: 0, appended: 0, appendedLost: 0, readerReads: 0, readerBad: 0,
  };
  // Counts what the file lacks now (after a start and its first pass) and puts it back, through
  // a rename as the program writes it, so that the reader never sees this script's own write.
  const settle = () => {
    const now = lost(b, appended.length);
    if (now.user + now.appended === 0) return;
    if (now.user > 0) figures.lossRounds++;
    if (now.appended > 0) figures.appendedLossRounds++;
    figures.linesLost += now.user;
    figures.appendedLost += now.appended;
    const temp = `${b.file}.restore`;
    fs.writeFileSync(temp, b.lines.concat(appended).join('\r\n') + '\r\n');
    fs.renameSync(temp, b.file);
  };
  let took = 0; // ms an unkilled change took, the mean so far
  let measured = 0;
  let site = 0;
  while (figures.kills < KILLS) {
    const t0 = performance.now();
    const child = start(b);
    await ready(b, child);
    const t1 = performance.now();
    settle();
    if (process.env.KELDRIN_CRASH_DEBUG) console.error(`ready ${Math.round(t1 - t0)} ms, settle ${Math.round(performance.now() - t1)} ms`);

    // A change that forces a rewrite: a site added, then removed again.
    const change = () => (site % 2 === 0
      ? api(b, '/api/sites/add', { site: `crash-${site}.example` })
      : api(b, '/api/sites/remove', { site: `crash-${site - 1}.example` }));
    if (measured < 3) {
      const t0 = performance.now();
      await change();
      site++;
      took = (took * measured + (performance.now() - t0)) / (measured + 1);
      measured++;
    }
    let replied = false;
    const pending = change().then(() => { replied = true; }, () => {});
    if (opts.aim) {
      // Watched without a pause (this blocks the event loop, and so the reply, which can wait).
      const before = footprint(b);
      const until = performance.now() + took * 2 + 50;
      while (performance.now() < until && footprint(b) === before) { /* watch */ }
    } else {
      await sleep(Math.random() * took * 1.2);
    }
    child.kill('SIGKILL');
    await child.exited;
    await pending;
    site++;
    figures.kills++;
    if (!replied) figures.killsBeforeReply++;

    // What a program reading the file right now would get.
    const now = lost(b, appended.length);
    if (now.user > 0 || cut(now.text, b.lines[0], b.lines.at(-1))) figures.cutAfterKill++;
  }

  // One last start and pass.
  if (appender) clearInterval(appender);
  const child = start(b);
  await ready(b, child);
  settle();
  child.kill('SIGKILL');
  await child.exited;
  figures.appended = appended.length;

  reader.kill('SIGTERM');
  await new Promise((resolve) => reader.once('exit', resolve));
  const r = JSON.parse(readerOut || '{"reads":0,"bad":0}');
  figures.readerReads = r.reads;
  figures.readerBad = r.bad;
  figures.changeMs = Math.round(took);
  fs.rmSync(b.root, { recursive: true, force: true });
  return figures;
}

const results = [];
for (const size of opts.sizes.split(',')) {
  const f = await scenario(size);
  results.push(f);
  console.log(`${size === 'large' ? '100,000' : 'a few'} user lines${opts.append ? ', appending' : ''}`
    + `${opts.bind ? ', bind-mounted (written in place)' : ''}: ${f.kills} kills `
    + `(${f.killsBeforeReply} before the change's reply; a change took ${f.changeMs} ms); `
    + `right after a kill the file was cut or lacked user lines ${f.cutAfterKill} times; `
    + `after the next start user lines were still gone ${f.lossRounds} times `
    + `(${f.linesLost} lines in all); appended ${f.appended}, lost ${f.appendedLost} `
    + `(in ${f.appendedLossRounds} rounds); `
    + `a parallel reader saw a cut or empty file in ${f.readerBad} of ${f.readerReads} reads`);
}
// An `echo >>` that opened the old file before the replacement and writes only after the program
// has carried the old file's late lines over writes to a file no longer there: on a loaded
// machine that can happen now and then, which is what the allowance is for. Lines the file held
// when the change began are never lost.
if (opts.strict) {
  const bad = results.filter((f) => f.lossRounds > 0 || f.appendedLost * 100 > f.appended
    || (!opts.bind && (f.readerBad > 0 || f.cutAfterKill > 0)));
  if (bad.length > 0) process.exit(1);
}
