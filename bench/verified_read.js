'use strict';
// A verified read of one file stored as zstd parts (8 MiB each) on the local
// object-store fake, through readFilesystemFile (read plan, 8 parts in
// flight, stored checksum, bounded decompression, BLAKE3 of every part and of
// the whole file), against the zstd command line decompressing the same
// frames from a local file. Prints both times, the ratio and our peak memory.
//   node bench/verified_read.js [--mib N]     (default 1024)
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { fork, spawnSync } = require('node:child_process');
const { performance } = require('node:perf_hooks');

const MiB = 1024 * 1024;
const arg = (name, dflt) => {
  const i = process.argv.indexOf(name);
  return i > 0 ? Number(process.argv[i + 1]) : dflt;
};

// Compressible bytes (about 4 bits of entropy per byte), made quickly.
function content(bytes) {
  const out = Buffer.allocUnsafe(bytes);
  const block = require('node:crypto').randomBytes(MiB);
  for (let i = 0; i < block.length; i++) block[i] = 0x61 + (block[i] & 15);
  for (let at = 0; at < bytes; at += MiB) {
    block.copy(out, at);
    block[at / MiB % block.length] ^= 1; // no two blocks alike
  }
  return out;
}

// The fakes run in a child so that serving never competes with the reader.
async function serve(mib, frames) {
  const { startPlatform } = require('../test/fakes/platform.js');
  const { attachStorage } = require('../test/fakes/storage.js');
  const { startObjectStore } = require('../test/fakes/object_store.js');
  const platform = await startPlatform();
  const storage = attachStorage(platform);
  const store = await startObjectStore();
  storage.files.useStore(store);
  const repo = storage.addRepo('proj-1', 'bench', { kind: 'filesystem' });
  storage.files.layout = { partSize: 8 * MiB, compression: 'zstd', partAlgorithm: 'blake3' };
  const data = content(mib * MiB);
  const stored = storage.files.store_file(repo, data);
  repo.fs.files = new Map([['big.bin', { content: data, stored }]]);
  fs.writeFileSync(frames, store.objects.get(objectKey(stored.parts[0].url)));
  process.send({ url: platform.url, storedBytes: stored.parts.reduce((n, p) => n + p.stored_len, 0) });
}

const objectKey = (url) => decodeURIComponent(new URL(url).pathname.slice(3));

function peakRssMiB() {
  const m = /VmHWM:\s+(\d+) kB/.exec(fs.readFileSync('/proc/self/status', 'utf8'));
  return Number(m[1]) / 1024;
}

async function main() {
  const mib = arg('--mib', 1024);
  if (process.argv.includes('--serve')) return serve(mib, process.argv[process.argv.indexOf('--serve') + 1]);
  const frames = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'verified-read-')), 'frames.zst');
  const child = fork(__filename, ['--serve', frames, '--mib', String(mib)], { stdio: 'inherit' });
  const info = await new Promise((res) => child.once('message', res));
  const { NativeRepositoryClient } = require('../index.js');
  const client = new NativeRepositoryClient(info.url, 'platform-key', 'org-1', 'prj-1');

  // The peer: zstd -d of the same frames, written nowhere.
  const t0 = performance.now();
  const peer = spawnSync('zstd', ['-d', '-q', '-c', frames], { stdio: ['ignore', 'ignore', 'inherit'] });
  const peerMs = performance.now() - t0;
  if (peer.status !== 0) throw new Error('zstd -d failed');

  await client.readFilesystemFile('bench', 'big.bin', '', 0, 1); // credential and project
  if (process.env.BENCH_PAUSE_MS) {
    console.error(`pid ${process.pid}`);
    await new Promise((r) => setTimeout(r, Number(process.env.BENCH_PAUSE_MS)));
  }
  const t1 = performance.now();
  const r = await client.readFilesystemFile('bench', 'big.bin', '');
  const oursMs = performance.now() - t1;
  if (r.data.length !== mib * MiB) throw new Error('short read');

  if (process.env.BENCH_DETAIL) {
    const t2 = performance.now();
    await client.readFilesystemFile('bench', 'big.bin', '', 0, mib * MiB - 1);
    console.log(`  (range without whole-file check ${(performance.now() - t2).toFixed(0)} ms)`);
  }
  const ratio = peerMs / oursMs;
  console.log(`verified read of ${mib} MiB in ${info.storedBytes / MiB | 0} MiB of zstd parts`);
  console.log(`  zstd -d (peer)       ${peerMs.toFixed(0)} ms`);
  console.log(`  readFilesystemFile   ${oursMs.toFixed(0)} ms`);
  console.log(`  ratio peer/ours      ${ratio.toFixed(2)}x (aim >= 1.0)`);
  console.log(`  our peak RSS         ${peakRssMiB().toFixed(0)} MiB`);
  child.kill();
  fs.rmSync(path.dirname(frames), { recursive: true, force: true });
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
