// What ships to Windows users, checked on the built files: keldrin.exe and keldrin-open.exe carry
// the version resource, the manifest and the icon, the launcher is a GUI program, both are
// stripped with their debug information beside them; the installer is a 64-bit program that asks
// for administrator rights; and the signing hook leaves files unsigned without a certificate and
// signs them, verifiably, with one (a throw-away certificate made here).

import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';

const {
  KELDRIN_EXE: EXE, KELDRIN_OPEN_EXE: OPEN, KELDRIN_SETUP: SETUP, KELDRIN_OBJDUMP: OBJDUMP,
  KELDRIN_SIGN: SIGN, KELDRIN_VERSION: VERSION,
} = process.env;

const objdump = (...args) => execFileSync(OBJDUMP, args, { encoding: 'utf8', maxBuffer: 1 << 28 });

// The numbers of VS_FIXEDFILEINFO, found by its signature: [file version, product version].
function fixedVersions(bytes) {
  const at = bytes.indexOf(Buffer.from([0xbd, 0x04, 0xef, 0xfe]));
  assert.ok(at >= 0, 'a version resource');
  const version = (offset) => {
    const ms = bytes.readUInt32LE(at + offset);
    const ls = bytes.readUInt32LE(at + offset + 4);
    return [ms >>> 16, ms & 0xffff, ls >>> 16, ls & 0xffff].join('.');
  };
  return [version(8), version(16)];
}

test('the executables carry version, manifest and icon, and are stripped', () => {
  for (const [file, name, subsystem] of [[EXE, 'keldrin', 'CUI'], [OPEN, 'keldrin-open', 'GUI']]) {
    const headers = objdump('-p', file);
    // Resource types: 3 icon, 14 icon group, 16 version, 24 manifest.
    for (const type of ['0x000003', '0x00000e', '0x000010', '0x000018']) {
      assert.match(headers, new RegExp(`^[0-9a-f]{3}   Entry: ID: ${type},`, 'm'), `${name} ${type}`);
    }
    assert.match(headers, new RegExp(`Subsystem\\s+\\d+\\s+\\(Windows ${subsystem}\\)`), name);
    // ASLR with 64-bit entropy, a base that moves, and no code run from data.
    const flags = headers.match(/^DllCharacteristics\s+[0-9a-f]+\n((?:\t+\w+\n)*)/m);
    assert.ok(flags, `${name}: DllCharacteristics`);
    for (const flag of ['HIGH_ENTROPY_VA', 'DYNAMIC_BASE', 'NX_COMPAT']) {
      assert.match(flags[1], new RegExp(`\\b${flag}\\b`), `${name}: ${flag}`);
    }

    const bytes = readFileSync(file);
    assert.deepEqual(fixedVersions(bytes), [`${VERSION}.0`, `${VERSION}.0`], name);
    for (const text of ['Keldrin', VERSION, `${name}.exe`]) {
      assert.ok(bytes.includes(Buffer.from(`${text}\0`, 'utf16le')), `${name}: "${text}"`);
    }
    const manifest = bytes.toString('latin1');
    for (const part of ['level="asInvoker"', '<supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"/>',
      '>true</longPathAware>']) {
      assert.ok(manifest.includes(part), `${name}: ${part}`);
    }

    assert.match(headers, /symbols stripped/, name);
    const sections = objdump('-h', file);
    assert.doesNotMatch(sections, /\.debug_/, `${name} has no debug sections`);
    assert.match(sections, /\.gnu_debuglink/, `${name} names its debug file`);
    assert.match(objdump('-h', `${file}.debug`), /\.debug_info/, `${name}.exe.debug`);
  }

  assert.match(objdump('-f', SETUP), /file format pei-x86-64/);
  const setup = readFileSync(SETUP);
  assert.ok(setup.toString('latin1').includes('level="requireAdministrator"'), 'asks for admin');
  assert.deepEqual(fixedVersions(setup), [`${VERSION}.0`, `${VERSION}.0`], 'installer version');
});

test('signing: none without a certificate, a verifiable signature with one', (t) => {
  const dir = mkdtempSync(join(tmpdir(), 'keldrin-sign-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const cert = join(dir, 'cert.pem');
  const key = join(dir, 'key.pem');
  const pfx = join(dir, 'cert.pfx');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', key,
    '-out', cert, '-days', '1', '-subj', '/CN=Keldrin test signing',
    '-addext', 'extendedKeyUsage=codeSigning'], { stdio: 'ignore' });
  execFileSync('openssl', ['pkcs12', '-export', '-in', cert, '-inkey', key, '-out', pfx,
    '-passout', 'pass:throw away'], { stdio: 'ignore' });

  // Only the variables of each case: none of the caller's.
  const base = Object.fromEntries(
    Object.entries(process.env).filter(([k]) => !k.startsWith('KELDRIN_SIGN_')));
  const sign = (file, vars) => spawnSync(SIGN, [file], { env: { ...base, ...vars },
    encoding: 'utf8' });
  const verify = (file) => spawnSync('osslsigncode', ['verify', '-CAfile', cert, '-in', file],
    { encoding: 'utf8' });

  const cases = [
    { row: 'no certificate', vars: {}, signed: false },
    { row: 'PEM certificate and key', vars: { KELDRIN_SIGN_CERT: cert, KELDRIN_SIGN_KEY: key },
      signed: true },
    { row: '.pfx with a password',
      vars: { KELDRIN_SIGN_PKCS12: pfx, KELDRIN_SIGN_PASSWORD: 'throw away' }, signed: true },
    { row: 'a certificate without its key', vars: { KELDRIN_SIGN_CERT: cert }, code: 1 },
  ];
  for (const c of cases) {
    const file = join(dir, 'keldrin.exe');
    copyFileSync(EXE, file);
    const out = sign(file, c.vars);
    assert.equal(out.status, c.code ?? 0, `${c.row}: ${out.stderr}`);
    if (c.code) continue;
    assert.equal(readFileSync(file).equals(readFileSync(EXE)), !c.signed, `${c.row}: changed`);
    const check = verify(file);
    assert.equal(check.status === 0, c.signed, `${c.row}: ${check.stdout}${check.stderr}`);
    assert.ok(!existsSync(`${file}.signed`), `${c.row}: no file left over`);
  }
});
