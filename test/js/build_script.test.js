'use strict';
// scripts/build.js names the missing system packages before CMake runs.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..', '..');
const buildPackages = fs
  .readFileSync(path.join(root, 'scripts', 'system-packages.txt'), 'utf8')
  .split('\n')
  .map((line) => line.trim().split(/\s+/))
  .filter(([need]) => need === 'build')
  .map(([, pkg]) => pkg);

// Runs build.js with PATH holding only a fake dpkg-query (which reports
// `installed` as installed) and the given stand-in commands.
function runBuild(installed, commands) {
  const bin = fs.mkdtempSync(path.join(os.tmpdir(), 'cov-build-'));
  try {
    fs.writeFileSync(
      path.join(bin, 'dpkg-query'),
      '#!/bin/sh\nshift 2\nfor p in "$@"; do case " $INSTALLED " in *" $p "*) echo "$p install ok installed";; ' +
        '*) echo "$p deinstall ok config-files";; esac; done\n',
      { mode: 0o755 },
    );
    for (const cmd of commands) fs.writeFileSync(path.join(bin, cmd), '#!/bin/sh\nexit 0\n', { mode: 0o755 });
    return spawnSync(process.execPath, [path.join(root, 'scripts', 'build.js'), '--force'], {
      env: { PATH: bin, INSTALLED: installed.join(' ') },
      encoding: 'utf8',
    });
  } finally {
    fs.rmSync(bin, { recursive: true, force: true });
  }
}

test('build.js lists exactly the missing packages and how to install them', () => {
  const without = (...pkgs) => buildPackages.filter((p) => !pkgs.includes(p));
  const cases = [
    { installed: without('libboost1.81-dev', 'libfmt-dev'), commands: [], missing: ['libboost1.81-dev', 'libfmt-dev'] },
    // A command on PATH stands in for its package (a cmake of one's own).
    { installed: without('cmake', 'libcurl4-openssl-dev'), commands: ['cmake'], missing: ['libcurl4-openssl-dev'] },
    { installed: [], commands: ['cmake', 'ninja', 'c++', 'pkg-config'], missing: without('build-essential', 'cmake', 'ninja-build', 'pkg-config') },
  ];
  for (const { installed, commands, missing } of cases) {
    const r = runBuild(installed, commands);
    assert.equal(r.status, 1, r.stderr);
    const listed = r.stderr.match(/packages are missing: (.*)\n/);
    assert.ok(listed, r.stderr);
    assert.deepEqual(listed[1].split(' ').sort(), [...missing].sort());
    assert.match(r.stderr, /`bash scripts\/setup\.sh`/);
    assert.match(r.stderr, new RegExp(`apt-get install ${missing.join(' ').replace(/[.+]/g, '\\$&')}\\n?$`));
  }
});
