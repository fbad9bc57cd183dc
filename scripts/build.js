#!/usr/bin/env node
'use strict';
// Builds the native module with the CMake "release" preset (Ninja). Skips the
// work when the module is newer than every source file.
//   --force       build even when up to date
//   --with-tests  also build the frame's test module (covalmeric_test.node)
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const buildDir = path.join(root, 'build', 'release');
const args = new Set(process.argv.slice(2));
const targets = ['covalmeric'];
if (args.has('--with-tests')) targets.push('covalmeric_test');

function newestInput() {
  let newest = 0;
  const visit = (p) => {
    let st;
    try {
      st = fs.statSync(p);
    } catch {
      return;
    }
    if (st.isDirectory()) {
      for (const name of fs.readdirSync(p)) visit(path.join(p, name));
    } else {
      newest = Math.max(newest, st.mtimeMs);
    }
  };
  visit(path.join(root, 'src'));
  visit(path.join(root, 'CMakeLists.txt'));
  visit(path.join(root, 'CMakePresets.json'));
  return newest;
}

function fresh() {
  const newest = newestInput();
  return targets.every((t) => {
    try {
      return fs.statSync(path.join(buildDir, `${t}.node`)).mtimeMs >= newest;
    } catch {
      return false;
    }
  });
}

function run(cmd, argv) {
  const r = spawnSync(cmd, argv, { cwd: root, stdio: 'inherit' });
  if (r.error) throw r.error;
  if (r.status !== 0) process.exit(r.status ?? 1);
}

if (!args.has('--force') && fresh()) {
  console.log('covalmeric: native module is up to date');
  process.exit(0);
}

const includeDir = require('node-api-headers').include_dir;
let cache = '';
try {
  cache = fs.readFileSync(path.join(buildDir, 'CMakeCache.txt'), 'utf8');
} catch {}
const configured =
  fs.existsSync(path.join(buildDir, 'build.ninja')) &&
  cache.includes(`NODE_API_INCLUDE_DIR:PATH=${includeDir}\n`);
if (!configured) run('cmake', ['--preset', 'release', `-DNODE_API_INCLUDE_DIR=${includeDir}`]);
run('cmake', ['--build', '--preset', 'release', '--target', ...targets]);
