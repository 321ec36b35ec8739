// Shared pieces of the policy proof tests: a sandbox root holding the policies that one real
// pass of the engine wrote through the Linux System (keldrin_policy_writer, named by
// KELDRIN_POLICY_WRITER), browsers started in a private mount namespace that shows them those
// files at the paths they read (in-namespace.sh), and a local web server that answers for every
// site, so that a page that is not blocked loads and a blocked one shows the browser's refusal.

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const WRAPPER = path.join(path.dirname(fileURLToPath(import.meta.url)), 'in-namespace.sh');

// The user's own site sorts after every other one: a list sorted by name and cut by the browser
// would lose it first.
export const MINE = 'zzz-mine.test';
// More remote sites than the lists can hold, so that the browsers get full lists.
export const REMOTE = Array.from({ length: 1200 }, (_, i) => `r${String(i).padStart(4, '0')}.test`);
export const LIMIT = 1000;

// A fresh root with Keldrin's policies in it: { root, report, file(relative) }. The user's own
// sites are MINE and the remote ones REMOTE unless given.
export function sandboxWithPolicies({ custom = [MINE], remote = REMOTE } = {}) {
  const writer = process.env.KELDRIN_POLICY_WRITER;
  assert.ok(writer, 'KELDRIN_POLICY_WRITER must name the keldrin_policy_writer executable');
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'keldrin-policies-'));
  const args = ['on', ...custom, ...remote.flatMap((site) => ['--remote', site])];
  const r = spawnSync(writer, args, {
    env: { ...process.env, KELDRIN_ROOT: root },
    encoding: 'utf8',
    timeout: 60_000,
  });
  assert.equal(r.status, 0, `the pass failed: ${r.stdout}${r.stderr}`);
  const report = JSON.parse(r.stdout);
  return {
    root,
    report,
    file: (relative) => JSON.parse(fs.readFileSync(path.join(root, relative), 'utf8')),
  };
}

export function removeSandbox(box) {
  if (box) fs.rmSync(box.root, { recursive: true, force: true });
}

// Fails with the reason when a browser cannot be given a private mount namespace here (it needs
// root): the proof would otherwise be skipped without a word.
export function assertNamespaces(root) {
  const r = spawnSync(WRAPPER, [], {
    env: { ...process.env, KELDRIN_BROWSER: '/bin/true', KELDRIN_POLICY_ROOT: root },
    encoding: 'utf8',
  });
  assert.equal(
    r.status,
    0,
    'cannot start a browser in a private mount namespace, which these tests need to show it ' +
      `the policy files at the paths it reads (run them as root): ${r.stderr.trim()}`,
  );
}

// The environment that makes in-namespace.sh start `browser` over the root's policy folders,
// with `hosts` (lines) added to its /etc/hosts, and without the proxy settings of the
// environment (with the proxy policies, the browsers take the system's).
export function namespaceEnv(browser, root, hosts = []) {
  const env = { ...process.env, KELDRIN_BROWSER: browser, KELDRIN_POLICY_ROOT: root };
  for (const name of Object.keys(env)) {
    if (/^(http|https|ftp|all|no)_proxy$/i.test(name)) delete env[name];
  }
  if (hosts.length) env.KELDRIN_HOSTS_LINES = hosts.join('\n');
  return env;
}

// A proxy on a free loopback port that answers every request (and every CONNECT) with 502 and
// notes what it was asked: resolves to { port, requests, close }.
export async function startLoggingProxy() {
  const requests = [];
  const server = http.createServer((req, res) => {
    requests.push(`${req.method} ${req.url}`);
    res.statusCode = 502;
    res.end();
  });
  server.on('connect', (req, socket) => {
    requests.push(`CONNECT ${req.url}`);
    socket.end('HTTP/1.1 502 Bad Gateway\r\n\r\n');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    port: server.address().port,
    requests,
    close: () => new Promise((r) => server.close(r)),
  };
}

// A web server on a free loopback port that answers every request with a small page naming the
// site; resolves to { port, close }.
export async function startSiteServer() {
  const server = http.createServer((req, res) => {
    res.setHeader('Content-Type', 'text/html');
    res.end(`<title>reached</title>${req.headers.host}`);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { port: server.address().port, close: () => new Promise((r) => server.close(r)) };
}
