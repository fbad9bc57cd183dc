'use strict';
// The package front: require() and import give the same named exports.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const NAMES = [
  'NativeSandboxClient',
  'NativeSandboxProxyClient',
  'NativeRepositoryClient',
  'FunctionAgentCore',
  'validateManagedName',
  'buildSandboxImage',
  'importSandboxImage',
];

const nativePath = path.resolve(
  process.env.COVALMERIC_NATIVE_PATH ||
    path.join(__dirname, '..', '..', 'build', 'release', 'covalmeric.node'),
);

test('require() gives every named export, taken from the native module', () => {
  const pkg = require('covalmeric');
  const native = require(nativePath);
  assert.deepEqual(Object.keys(pkg).sort(), [...NAMES].sort());
  for (const name of NAMES) assert.equal(pkg[name], native[name], name);
  // The native module exports nothing the package does not name.
  for (const name of Object.keys(native)) assert.ok(NAMES.includes(name), `unexpected export ${name}`);
});

test('import gives the same values under the same names', async () => {
  const esm = await import('covalmeric');
  const cjs = require('covalmeric');
  for (const name of NAMES) {
    assert.ok(Object.hasOwn(esm, name), name);
    assert.equal(esm[name], cjs[name], name);
  }
  assert.equal(esm.default, cjs);
});
