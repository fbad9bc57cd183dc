#!/usr/bin/env node
'use strict';
// Builds the native module with the CMake "package" preset (Ninja): the
// release build's code, stripped. Skips the work when the module is newer
// than every source file, and names missing system packages before CMake runs.
//   --force       build even when up to date
//   --with-tests  also build the frame's test module (covalmeric_test.node)
//   --jobs        only print how many compile jobs this machine takes
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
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

// One compile job per core, but no more than the available memory holds at
// the measured peak of one job (bench/build_cost.sh measures it), and at least
// one; CMAKE_BUILD_PARALLEL_LEVEL, when set, as it is. The reason goes to
// standard error.
const JOB_MB = 1000;
function buildJobs() {
  const env = process.env.CMAKE_BUILD_PARALLEL_LEVEL;
  if (env) {
    console.error(`covalmeric: ${env} build jobs (CMAKE_BUILD_PARALLEL_LEVEL)`);
    return env;
  }
  const cores = os.availableParallelism();
  let availMb = Math.floor(os.freemem() / 2 ** 20);
  try {
    const m = /^MemAvailable:\s+(\d+) kB/m.exec(fs.readFileSync('/proc/meminfo', 'utf8'));
    if (m) availMb = Math.floor(Number(m[1]) / 1024);
  } catch {}
  const jobs = Math.max(1, Math.min(cores, Math.floor(availMb / JOB_MB)));
  console.error(`covalmeric: ${jobs} build jobs (${cores} cores, ${availMb} MB available, ${JOB_MB} MB a job)`);
  return jobs;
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

if (args.has('--jobs')) {
  console.log(buildJobs());
  process.exit(0);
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
// information; configure again when it was the last one used. The test
// command's "check" preset has the package's flags and may stay.
const configured =
  fs.existsSync(path.join(buildDir, 'build.ninja')) &&
  cache.includes(`NODE_API_INCLUDE_DIR:PATH=${includeDir}\n`) &&
  cache.includes('CMAKE_BUILD_TYPE:STRING=Release\n') &&
  cache.includes('CMAKE_MODULE_LINKER_FLAGS_RELEASE:STRING=-s\n');
if (!configured) run('cmake', ['--preset', 'package', `-DNODE_API_INCLUDE_DIR=${includeDir}`]);
run('cmake', ['--build', '--preset', 'package', '-j', String(buildJobs()), '--target', ...targets]);

// Installed from the npm package (which ships no test/ folder): keep only the
// modules, not the hundreds of megabytes of objects that built them.
if (!fs.existsSync(path.join(root, 'test'))) {
  const keep = new Set(targets.map((t) => `${t}.node`));
  for (const name of fs.readdirSync(buildDir)) {
    if (!keep.has(name)) fs.rmSync(path.join(buildDir, name), { recursive: true, force: true });
  }
}
