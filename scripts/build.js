#!/usr/bin/env node
'use strict';
// Builds the native module with the CMake "package" preset (Ninja): the
// release build's code, stripped. Skips the work when the module is newer
// than every source file, and names missing system packages before CMake runs.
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

function onPath(cmd) {
  return (process.env.PATH || '').split(path.delimiter).some((dir) => {
    try {
      fs.accessSync(path.join(dir, cmd), fs.constants.X_OK);
      return true;
    } catch {
      return false;
    }
  });
}

// The "build" rows of system-packages.txt that are absent. A row's command on
// PATH stands in for its package; without dpkg only commands can be checked.
function missingPackages() {
  const rows = fs
    .readFileSync(path.join(__dirname, 'system-packages.txt'), 'utf8')
    .split('\n')
    .map((line) => line.trim().split(/\s+/))
    .filter(([need]) => need === 'build');
  const dpkg = onPath('dpkg-query');
  const installed = new Set();
  if (dpkg) {
    const r = spawnSync('dpkg-query', ['-W', '-f=${Package} ${Status}\n', ...rows.map(([, p]) => p)], {
      encoding: 'utf8',
    });
    for (const line of (r.stdout || '').split('\n')) {
      const [name, ...status] = line.split(' ');
      if (status.join(' ') === 'install ok installed') installed.add(name.split(':')[0]);
    }
  }
  return rows
    .filter(([, pkg, cmd]) => !(cmd && onPath(cmd)) && (dpkg ? !installed.has(pkg) : Boolean(cmd)))
    .map(([, pkg]) => pkg);
}

if (!args.has('--force') && fresh()) {
  console.log('covalmeric: native module is up to date');
  process.exit(0);
}

const missing = missingPackages();
if (missing.length > 0) {
  console.error(
    `covalmeric: cannot build the native module, these system packages are missing: ${missing.join(' ')}\n` +
      `  \`bash scripts/setup.sh\` (in ${root}) installs them, or on Debian 12:\n` +
      `  ${process.getuid() === 0 ? '' : 'sudo '}apt-get install ${missing.join(' ')}`,
  );
  process.exit(1);
}

const includeDir = require('node-api-headers').include_dir;
let cache = '';
try {
  cache = fs.readFileSync(path.join(buildDir, 'CMakeCache.txt'), 'utf8');
} catch {}
// The developers' "release" preset shares the folder and keeps debug
// information; configure again when it was the last one used.
const configured =
  fs.existsSync(path.join(buildDir, 'build.ninja')) &&
  cache.includes(`NODE_API_INCLUDE_DIR:PATH=${includeDir}\n`) &&
  cache.includes('CMAKE_MODULE_LINKER_FLAGS_RELWITHDEBINFO:STRING=-s\n');
if (!configured) run('cmake', ['--preset', 'package', `-DNODE_API_INCLUDE_DIR=${includeDir}`]);
run('cmake', ['--build', '--preset', 'package', '--target', ...targets]);

// Installed from the npm package (which ships no test/ folder): keep only the
// modules, not the hundreds of megabytes of objects that built them.
if (!fs.existsSync(path.join(root, 'test'))) {
  const keep = new Set(targets.map((t) => `${t}.node`));
  for (const name of fs.readdirSync(buildDir)) {
    if (!keep.has(name)) fs.rmSync(path.join(buildDir, name), { recursive: true, force: true });
  }
}
