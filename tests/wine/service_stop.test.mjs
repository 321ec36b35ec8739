// keldrin.exe as a Windows service under Wine, stopped while it downloads a remote list that takes
// 20 seconds: the service manager gives a service 10 seconds to stop, and the download must not
// keep it.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { copyFileSync, mkdirSync, readFileSync } from 'node:fs';
import http from 'node:http';
import { dirname, join } from 'node:path';
import { after, before, test } from 'node:test';
import { eventually } from '../browser/harness.mjs';
import { endPrefix, freshPrefix, wine as wineIn } from './wine.mjs';

const EXE = process.env.KELDRIN_EXE;
const WINE_RUN = process.env.KELDRIN_WINE_RUN;
const PREFIX = process.env.KELDRIN_STOP_PREFIX;

const wine = (args, options) => wineIn(PREFIX, args, options);
const installed = () => join(PREFIX, 'drive_c/Program Files/Keldrin/keldrin.exe');
const log = () => readFileSync(join(PREFIX, 'drive_c/ProgramData/Keldrin/log.txt'), 'utf8');

let keeper;
let slow;
let asked = false;

before(async () => {
  for (const [name, value] of Object.entries({ EXE, WINE_RUN, PREFIX })) {
    assert.ok(value, `${name} must be set`);
  }
  slow = http.createServer((req, res) => {
    asked = true;
    setTimeout(() => res.end('{"ok":true,"sites":[]}'), 20000).unref();
  });
  await new Promise((resolve) => slow.listen(0, '127.0.0.1', resolve));

  // Services take their environment from the machine's when the prefix starts: set it, then
  // start the prefix again.
  keeper = await freshPrefix(PREFIX);
  const set = await wine(['reg', 'add',
    'HKLM\\System\\CurrentControlSet\\Control\\Session Manager\\Environment', '/v',
    'KELDRIN_BACKEND_URL', '/t', 'REG_SZ', '/d', `http://127.0.0.1:${slow.address().port}/api`,
    '/f']);
  assert.equal(set.code, 0, set.stderr);
  await endPrefix(PREFIX, keeper);
  keeper = spawn(WINE_RUN, [PREFIX, 'cmd'], { stdio: ['pipe', 'ignore', 'ignore'] });

  mkdirSync(dirname(installed()), { recursive: true });
  copyFileSync(EXE, installed());
});

after(async () => {
  await endPrefix(PREFIX, keeper);
  slow?.closeAllConnections();
  slow?.close();
});

test('a stop during a slow download ends within the service manager\'s limit', async () => {
  const install = await wine([installed(), 'install']);
  assert.equal(install.code, 0, install.stderr);
  await eventually(() => asked, true, 'the download under way');

  const started = Date.now();
  const stop = await wine(['sc', 'stop', 'Keldrin']);
  assert.equal(stop.code, 0, stop.stdout);
  await eventually(async () => /STATE\s+:\s+1\s+STOPPED/.test((await wine(['sc', 'query', 'Keldrin'])).stdout),
    true, 'the service stopped', 15000);
  const took = Date.now() - started;
  assert.ok(took < 10000, `stopped after ${took} ms`);
  assert.match(log(), / service stopped \(blocking stays in place\)\r\n$/);
  assert.doesNotMatch(log(), /remote list:/, 'the given-up download is no failure to log');
});
