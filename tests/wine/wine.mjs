// Windows programs in a Wine prefix of the build tree, for the end-to-end tests: run one and wait
// for it, read the browser policies back, make a fresh prefix that stays alive, end it.
//
// Wine ends a prefix's services when the last ordinary program in it ends, so a console that
// waits for input keeps the prefix alive while a test runs.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { rmSync } from 'node:fs';

const WINE_RUN = process.env.KELDRIN_WINE_RUN;

// Runs a program in the prefix and waits for it: { code, stdout, stderr }.
export function wine(prefix, args, { timeout = 120_000 } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(WINE_RUN, [prefix, ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => { stderr += d; });
    const timer = setTimeout(() => child.kill('SIGKILL'), timeout);
    child.once('error', reject);
    child.once('exit', (code, signal) => {
      clearTimeout(timer);
      resolve({ code: signal ? signal : code, stdout, stderr });
    });
  });
}

// Every value below HKLM\SOFTWARE\Policies as "key\name | type | data" lines, sorted; empty keys
// are left out (uninstalling removes values, and may leave a key it made behind).
export async function policyValues(prefix) {
  const out = await wine(prefix, ['reg', 'query', 'HKLM\\SOFTWARE\\Policies', '/s']);
  const values = [];
  let key = '';
  for (const line of out.stdout.split(/\r?\n/)) {
    if (line.startsWith('HKEY_')) key = line.trim();
    else if (line.startsWith('    ')) values.push(`${key}\\${line.trim().replace(/\s{4,}/g, ' | ')}`);
  }
  return values.sort();
}

// How many policy values Keldrin enforces, and in how many URL block lists.
export async function enforcedPolicies(prefix) {
  const values = await policyValues(prefix);
  const listKey = /\\(URLBlocklist|WebsiteFilter\\Block)\\/;
  return {
    values: values.filter((v) => !listKey.test(v)).length,
    lists: new Set(values.filter((v) => listKey.test(v)).map((v) => v.split(/\\[^\\]+ \| /)[0]))
      .size,
  };
}

// A new prefix at `prefix` with one console kept running in it; returns that console.
export async function freshPrefix(prefix) {
  assert.ok(WINE_RUN, 'KELDRIN_WINE_RUN must be set');
  rmSync(prefix, { recursive: true, force: true });
  rmSync(`${prefix}.lock`, { force: true });
  const first = await wine(prefix, ['cmd', '/c', 'exit 0'], { timeout: 300_000 });
  assert.equal(first.code, 0, `prefix made: ${first.stderr}`);
  return spawn(WINE_RUN, [prefix, 'cmd'], { stdio: ['pipe', 'ignore', 'ignore'] });
}

// Ends the console and every process of the prefix.
export async function endPrefix(prefix, keeper) {
  keeper?.stdin.end();
  keeper?.kill('SIGKILL');
  await new Promise((resolve) => {
    const kill = spawn('wineserver', ['-k'], { env: { ...process.env, WINEPREFIX: prefix } });
    kill.once('exit', resolve);
    kill.once('error', resolve);
  });
}
