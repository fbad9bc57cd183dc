'use strict';
// The package front: the README, the native module, require(), import and
// index.d.ts agree on which classes and functions exist.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const ts = require('typescript');

const root = path.resolve(__dirname, '..', '..');

// One row per public name and what it is.
const EXPORTS = [
  { name: 'NativeSandboxClient', kind: 'class' },
  { name: 'NativeSandboxProxyClient', kind: 'class' },
  { name: 'NativeRepositoryClient', kind: 'class' },
  { name: 'FunctionAgentCore', kind: 'class' },
  { name: 'validateManagedName', kind: 'function' },
  { name: 'buildSandboxImage', kind: 'function' },
  { name: 'importSandboxImage', kind: 'function' },
];
const NAMES = EXPORTS.map((e) => e.name).sort();

const nativePath = path.resolve(
  process.env.COVALMERIC_NATIVE_PATH || path.join(root, 'build', 'release', 'covalmeric.node'),
);

function ownMethods(obj, skip) {
  return Object.getOwnPropertyNames(obj)
    .filter((k) => !skip.includes(k) && typeof Object.getOwnPropertyDescriptor(obj, k).value === 'function')
    .sort();
}
const prototypeMethods = (cls) => ownMethods(cls.prototype, ['constructor']);
const staticMethods = (cls) => ownMethods(cls, []);

// The README's export table: name -> { kind, text }.
function readmeExports() {
  const rows = new Map();
  const readme = fs.readFileSync(path.join(root, 'README.md'), 'utf8');
  for (const m of readme.matchAll(/^\| `(\w+)` \| (class|function) \| (.*) \|$/gm)) {
    rows.set(m[1], { kind: m[2], text: m[3] });
  }
  return rows;
}

// The value exports of index.d.ts: name -> { kind, members, statics }.
function declaredExports() {
  const file = path.join(root, 'index.d.ts');
  const program = ts.createProgram([file], { strict: true, noEmit: true, types: ['node'] });
  const checker = program.getTypeChecker();
  const out = new Map();
  for (let sym of checker.getExportsOfModule(checker.getSymbolAtLocation(program.getSourceFile(file)))) {
    const name = sym.name;
    if (sym.flags & ts.SymbolFlags.Alias) sym = checker.getAliasedSymbol(sym);
    if (sym.flags & ts.SymbolFlags.Class) {
      const instance = checker.getDeclaredTypeOfSymbol(sym);
      const ctor = checker.getTypeOfSymbolAtLocation(sym, sym.valueDeclaration);
      out.set(name, {
        kind: 'class',
        members: checker.getPropertiesOfType(instance).map((p) => p.name).sort(),
        statics: checker.getPropertiesOfType(ctor).map((p) => p.name).filter((n) => n !== 'prototype').sort(),
      });
    } else if (sym.flags & ts.SymbolFlags.Function) {
      out.set(name, { kind: 'function' });
    } else if (sym.flags & ts.SymbolFlags.Value) {
      out.set(name, { kind: 'value' });
    }
  }
  return out;
}

test('the README lists each export with its kind', () => {
  const rows = readmeExports();
  assert.deepEqual([...rows.keys()].sort(), NAMES, 'README export table');
  for (const { name, kind } of EXPORTS) assert.equal(rows.get(name).kind, kind, name);
});

test('the native module has exactly these exports, each of its kind', () => {
  const native = require(nativePath);
  assert.deepEqual(Object.keys(native).sort(), NAMES, 'native exports');
  for (const { name, kind } of EXPORTS) {
    assert.equal(typeof native[name], 'function', name);
    // A class carries its methods on the prototype; a function has none.
    const methods = native[name].prototype ? prototypeMethods(native[name]) : [];
    assert.equal(methods.length > 0, kind === 'class', `${name} is a ${kind}`);
  }
});

// A class's rows may come from several native files; merged, they keep the
// byte order every class table lists them in.
test('each class has its methods on the prototype in byte order', () => {
  const native = require(nativePath);
  for (const { name, kind } of EXPORTS.filter((e) => e.kind === 'class')) {
    const keys = Object.keys(native[name].prototype);
    // Default sort compares UTF-16 units: byte order for these ASCII names.
    assert.deepEqual(keys, [...keys].sort(), `${name} (${kind})`);
  }
});

test('require() and import give these exports and nothing else', async () => {
  const native = require(nativePath);
  const cjs = require('covalmeric');
  const esm = await import('covalmeric');
  assert.deepEqual(Object.keys(cjs).sort(), NAMES, 'index.js exports');
  assert.deepEqual(Object.keys(esm).filter((k) => k !== 'default').sort(), NAMES, 'index.mjs named exports');
  for (const name of NAMES) {
    assert.equal(cjs[name], native[name], name);
    assert.equal(esm[name], native[name], name);
  }
  assert.equal(esm.default, cjs);
});

test('index.d.ts declares these exports, and each class the methods it has', () => {
  const native = require(nativePath);
  const declared = declaredExports();
  assert.deepEqual([...declared.keys()].sort(), NAMES, 'index.d.ts value exports');
  for (const { name, kind } of EXPORTS) {
    const d = declared.get(name);
    assert.equal(d.kind, kind, name);
    if (kind !== 'class') continue;
    assert.deepEqual(d.members, prototypeMethods(native[name]), `${name} methods`);
    assert.deepEqual(d.statics, staticMethods(native[name]), `${name} static methods`);
  }
});
