'use strict';
// Direct publication of one large file to the local fakes (storage service
// and object store, in a child process), against `openssl dgst -sha256` of
// the same bytes on one core:
//   - pushFilesystemFiles with the bytes in a Buffer (its 64 MiB pieces hash
//     in parallel);
//   - pushFilesystemPaths with the bytes in a local file (read and hashed
//     piece after piece, then read and hashed again while uploaded).
// Prints both times, the ratios and our peak memory. --paths-only runs the
// second alone, so that the peak memory is that of a path publication.
//   node bench/publish.js [--mib N] [--paths-only]      (default 1024)
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const crypto = require('node:crypto');
const { fork, spawnSync } = require('node:child_process');
const { performance } = require('node:perf_hooks');

const MiB = 1024 * 1024;
const arg = (name, dflt) => {
  const i = process.argv.indexOf(name);
  return i > 0 ? Number(process.argv[i + 1]) : dflt;
};

// The fakes keep only the names and lengths of what was uploaded, and do
// not hash it again: the peer does not verify anything either.
async function serve() {
  const { startPlatform } = require('../test/fakes/platform.js');
  const { attachStorage } = require('../test/fakes/storage.js');
  const { startObjectStore } = require('../test/fakes/object_store.js');
  const platform = await startPlatform();
  const storage = attachStorage(platform);
  const store = await startObjectStore({ verifyChecksums: false, keepPuts: false });
  storage.files.useStore(store);
  storage.files.layout = { readable: false };
  storage.addRepo('proj-1', 'bench', { kind: 'filesystem' });
  process.on('message', () => process.send({ puts: store.requests.map((r) => [r.at, r.endAt]) }));
  process.send({ url: platform.url });
}

function peakRssMiB() {
  const m = /VmHWM:\s+(\d+) kB/.exec(fs.readFileSync('/proc/self/status', 'utf8'));
  return Number(m[1]) / 1024;
}

// A file of random bytes written in 64 MiB steps (never all in memory).
function writeRandom(file, bytes) {
  const fd = fs.openSync(file, 'w');
  for (let at = 0; at < bytes; at += 64 * MiB) fs.writeSync(fd, crypto.randomBytes(Math.min(64 * MiB, bytes - at)));
  fs.closeSync(fd);
}

function openssl(file) {
  const t = performance.now();
  const r = spawnSync('taskset', ['-c', '0', 'openssl', 'dgst', '-sha256', file], { stdio: ['ignore', 'ignore', 'inherit'] });
  if (r.status !== 0) throw new Error('openssl failed');
  return performance.now() - t;
}

async function main() {
  if (process.argv.includes('--serve')) return serve();
  const mib = arg('--mib', 1024);
  const pathsOnly = process.argv.includes('--paths-only');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'publish-bench-'));
  const child = fork(__filename, ['--serve'], { stdio: 'inherit' });
  const { url } = await new Promise((res) => child.once('message', res));
  const { NativeRepositoryClient } = require('../index.js');
  const client = new NativeRepositoryClient(url, 'platform-key', 'org-1', 'prj-1');
  await client.pushFilesystemFiles('bench', [{ path: 'warm-up', content: Buffer.from('x') }], [], [], [], 'm', 'main'); // credential, project
  console.log(`publication of ${mib} MiB`);

  if (!pathsOnly) {
    const file = path.join(dir, 'buffer.bin');
    writeRandom(file, mib * MiB);
    const peerMs = openssl(file);
    const data = fs.readFileSync(file);
    fs.rmSync(file);
    if (process.env.BENCH_PAUSE_MS) {
      console.error(`pid ${process.pid}`);
      await new Promise((r) => setTimeout(r, Number(process.env.BENCH_PAUSE_MS)));
    }
    const t = performance.now();
    await client.pushFilesystemFiles('bench', [{ path: 'buffer.bin', content: data }], [], [], [], 'm', 'main');
    const oursMs = performance.now() - t;
    if (process.env.BENCH_DETAIL) {
      child.send('stats');
      const { puts } = await new Promise((res) => child.once('message', res));
      const t0 = Date.now() - (performance.now() - t);
      console.log('  PUT spans (ms from start):', puts.slice(-8).map(([a, b]) => `${a - t0 | 0}-${b - t0 | 0}`).join(' '));
    }
    console.log(`  openssl dgst -sha256, one core (peer)   ${peerMs.toFixed(0)} ms`);
    console.log(`  pushFilesystemFiles (Buffer)            ${oursMs.toFixed(0)} ms   ratio ${(peerMs / oursMs).toFixed(2)}x (aim >= 3)`);
  }

  const file = path.join(dir, 'local.bin');
  writeRandom(file, mib * MiB);
  const peerMs = openssl(file);
  const t = performance.now();
  await client.pushFilesystemPaths('bench', [{ path: 'local.bin', localPath: file }], 'm', 'main');
  const oursMs = performance.now() - t;
  console.log(`  openssl dgst -sha256, one core (peer)   ${peerMs.toFixed(0)} ms`);
  console.log(`  pushFilesystemPaths (local file)        ${oursMs.toFixed(0)} ms   ratio ${(peerMs / oursMs).toFixed(2)}x (aim >= 0.9)`);
  console.log(`  our peak RSS                            ${peakRssMiB().toFixed(0)} MiB${pathsOnly ? ' (aim < 192 MiB)' : ''}`);
  child.kill();
  fs.rmSync(dir, { recursive: true, force: true });
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
