'use strict';
// A verified read of one file stored as zstd parts (8 MiB each) in an object
// store served by nginx, through readFilesystemFile (read plan from the
// storage fake, 8 parts in flight, stored checksum, bounded decompression,
// BLAKE3 of every part and of the whole file). Peers in the same run:
//   - what a user would script against the same nginx: 8 curl in parallel
//     fetching the parts, then zstd -d of them piped into b3sum;
//   - the local tool alone: zstd -d of the same frames from a local file.
// Three rounds: each side's wall time and CPU seconds (ours: this process,
// all its threads; the peers': their processes, from the rusage of the
// children this process reaped), the wall ratios, each as min, median and
// max over the rounds; nginx's own CPU is on neither side. Then the peak
// memory of one read on each road (the signed parts, and the storage
// service's proxy), each in a fresh process: its peak resident memory against
// the bytes it read. nginx closes each connection after its answer, as the
// peer's curl do; --keep-alive keeps them open.
//   node bench/verified_read.js [--mib N] [--rounds R] [--keep-alive]     (defaults 1024, 3)
const fs = require('node:fs');
const path = require('node:path');
const { fork, spawn, spawnSync } = require('node:child_process');
const { performance } = require('node:perf_hooks');
const { startNginx, storeView, scratchBase } = require('./nginx_store.js');

const MiB = 1024 * 1024;
const PREFIX = 'covalmeric.fs.file-content.v1\\0';
const arg = (name, dflt) => {
  const i = process.argv.indexOf(name);
  return i > 0 ? Number(process.argv[i + 1]) : dflt;
};
const spread = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return [s[0], (s[(s.length - 1) >> 1] + s[s.length >> 1]) / 2, s[s.length - 1]];
};

// CPU seconds of the children this process has reaped so far (user and
// system, with theirs in turn): /proc counts them in USER_HZ, 100 on Linux.
function childCpuS() {
  const stat = fs.readFileSync('/proc/self/stat', 'utf8');
  const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(f[13]) + Number(f[14])) / 100;
}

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

// The fakes (platform and storage service) run in a child so that serving
// the API never competes with the reader; the parts are nginx's files.
// big.bin is read through signed parts, proxy.bin (the same bytes, its
// parts without URLs) through the storage service's proxy.
async function serve(mib, nginx) {
  const { startPlatform } = require('../test/fakes/platform.js');
  const { attachStorage } = require('../test/fakes/storage.js');
  const platform = await startPlatform();
  platform.requests.push = () => 0; // nothing recorded
  const storage = attachStorage(platform);
  const store = storeView(nginx);
  storage.files.useStore(store);
  const repo = storage.addRepo('proj-1', 'bench', { kind: 'filesystem' });
  storage.files.layout = { partSize: 8 * MiB, compression: 'zstd', partAlgorithm: 'blake3' };
  const data = content(mib * MiB);
  const stored = storage.files.store_file(repo, data);
  const unsigned = { ...stored, parts: stored.parts.map(({ url, ...p }) => p) };
  repo.fs.files = new Map([
    ['big.bin', { content: data, stored }],
    ['proxy.bin', { content: data, stored: unsigned }],
  ]);
  process.send({
    url: platform.url,
    contentId: stored.id,
    frames: store.file(decodeURIComponent(new URL(stored.parts[0].url).pathname.slice(3))),
    parts: stored.parts.map((p) => ({ url: p.url, range: `${p.offset}-${p.offset + p.stored_len - 1}` })),
  });
}

function peakRssMiB() {
  const m = /VmHWM:\s+(\d+) kB/.exec(fs.readFileSync('/proc/self/status', 'utf8'));
  return Number(m[1]) / 1024;
}
function rssMiB() {
  const m = /VmRSS:\s+(\d+) kB/.exec(fs.readFileSync('/proc/self/status', 'utf8'));
  return Number(m[1]) / 1024;
}

// One read in a process of its own: the process's peak memory, and its
// resident memory just before the read.
async function measure(url, file) {
  const { NativeRepositoryClient } = require('../index.js');
  const client = new NativeRepositoryClient(url, 'platform-key', 'org-1', 'prj-1');
  await client.readFilesystemFile('bench', file, '', 0, 1); // credential and project
  const before = rssMiB();
  const r = await client.readFilesystemFile('bench', file, '');
  process.send({ bytes: r.data.length, beforeMiB: before, peakMiB: peakRssMiB() }, () => process.disconnect());
}

function run(cmd, args, opts = {}) {
  return new Promise((resolve, reject) => {
    const c = spawn(cmd, args, { stdio: ['ignore', 'pipe', 'inherit'], ...opts });
    let out = '';
    c.stdout.on('data', (d) => (out += d));
    c.on('error', reject);
    c.on('exit', (code) => (code === 0 ? resolve(out) : reject(new Error(`${cmd} exited ${code}`))));
  });
}

// The script a user would write: the parts fetched by 8 curl at a time, then
// the frames decompressed in order into b3sum (with the content prefix, so
// the digest is the file's content id).
async function curlPeer(parts, scratch) {
  const dir = fs.mkdtempSync(path.join(scratch, 'curl-peer-'));
  const jobs = path.join(dir, 'jobs');
  fs.writeFileSync(jobs, parts.map((p, i) => `${p.range} ${path.join(dir, `p${i}`)} ${p.url}\n`).join(''));
  const list = path.join(dir, 'list');
  fs.writeFileSync(list, parts.map((_, i) => path.join(dir, `p${i}`)).join('\n') + '\n');
  const t = performance.now();
  await run('sh', ['-c', `xargs -P 8 -n 3 sh -c 'exec curl -sSf -r "$0" -o "$1" "$2"' < ${jobs}`]);
  const fetched = performance.now() - t;
  const out = await run('sh', ['-c', `{ printf '${PREFIX}'; xargs cat < ${list} | zstd -dq; } | b3sum --no-names`]);
  const ms = performance.now() - t;
  fs.rmSync(dir, { recursive: true, force: true });
  return { ms, fetchedMs: fetched, digest: out.trim() };
}

function child(args) {
  const c = fork(__filename, args, { stdio: 'inherit' });
  const message = new Promise((resolve, reject) => {
    c.once('message', resolve);
    c.once('exit', (code) => code && reject(new Error(`child exited ${code}`)));
  });
  return { c, message };
}

async function main() {
  if (process.argv[2] === '--serve') return serve(arg('--mib', 1024), JSON.parse(process.argv[3]));
  if (process.argv[2] === '--measure') return measure(process.argv[3], process.argv[4]);
  const mib = arg('--mib', 1024);
  const rounds = arg('--rounds', 3);
  const nginx = await startNginx({ keepAlive: process.argv.includes('--keep-alive') });
  const server = child(['--serve', JSON.stringify({ port: nginx.port, root: nginx.root }), '--mib', String(mib)]);
  try {
    const info = await server.message;
    const storedMiB = fs.statSync(info.frames).size / MiB;
    const { NativeRepositoryClient } = require('../index.js');
    const client = new NativeRepositoryClient(info.url, 'platform-key', 'org-1', 'prj-1');
    await client.readFilesystemFile('bench', 'big.bin', '', 0, 1); // credential and project
    if (process.env.BENCH_PAUSE_MS) {
      console.error(`pid ${process.pid}`);
      await new Promise((r) => setTimeout(r, Number(process.env.BENCH_PAUSE_MS)));
    }
    console.log(`verified read of ${mib} MiB in ${info.parts.length} zstd parts (${storedMiB.toFixed(0)} MiB stored), parts served by nginx`);
    const rows = [];
    for (let round = 1; round <= rounds; round++) {
      let c0 = childCpuS();
      const t0 = performance.now();
      const local = spawnSync('zstd', ['-d', '-q', '-c', info.frames], { stdio: ['ignore', 'ignore', 'inherit'] });
      const localMs = performance.now() - t0;
      const localCpuS = childCpuS() - c0;
      if (local.status !== 0) throw new Error('zstd -d failed');
      c0 = childCpuS();
      const peer = await curlPeer(info.parts, scratchBase());
      const peerCpuS = childCpuS() - c0;
      if (peer.digest !== info.contentId) throw new Error('the curl pipeline read other bytes');

      const cpu0 = process.cpuUsage();
      const t1 = performance.now();
      const r = await client.readFilesystemFile('bench', 'big.bin', '');
      const oursMs = performance.now() - t1;
      const cpu = process.cpuUsage(cpu0);
      if (r.data.length !== mib * MiB || r.contentId !== info.contentId) throw new Error('short read');
      const row = {
        localMs, localCpuS, peerMs: peer.ms, peerCpuS, fetchMs: peer.fetchedMs, oursMs,
        oursCpuS: (cpu.user + cpu.system) / 1e6,
      };
      row.peerRatio = row.peerMs / row.oursMs;
      row.localRatio = row.localMs / row.oursMs;
      rows.push(row);
      console.log(`  round ${round}: zstd -d (local file) ${localMs.toFixed(0)} ms, CPU ${localCpuS.toFixed(2)} s | ` +
        `8 x curl + zstd -d + b3sum ${peer.ms.toFixed(0)} ms (fetch ${peer.fetchedMs.toFixed(0)}), CPU ${peerCpuS.toFixed(2)} s | ` +
        `readFilesystemFile ${oursMs.toFixed(0)} ms, CPU ${row.oursCpuS.toFixed(2)} s | wall ratio ${row.peerRatio.toFixed(2)}x`);
    }
    const line = (name, key, digits, unit = '') =>
      console.log(`    ${name.padEnd(44)} ${spread(rows.map((r) => r[key])).map((x) => (x.toFixed(digits) + unit).padStart(8)).join(' ')}`);
    console.log(`  over ${rounds} rounds${' '.repeat(34)}${['min', 'median', 'max'].map((h) => h.padStart(8)).join(' ')}`);
    line('zstd -d (local file), wall ms', 'localMs', 0);
    line('zstd -d (local file), CPU s', 'localCpuS', 2);
    line('8 x curl + zstd -d + b3sum, wall ms', 'peerMs', 0);
    line('8 x curl + zstd -d + b3sum, CPU s', 'peerCpuS', 2);
    line('readFilesystemFile, wall ms', 'oursMs', 0);
    line('readFilesystemFile, CPU s', 'oursCpuS', 2);
    line('wall ratio curl pipeline / ours (aim >= 1.5)', 'peerRatio', 2, 'x');
    line('wall ratio zstd -d / ours', 'localRatio', 2, 'x');

    for (const [road, file] of [['signed parts', 'big.bin'], ['proxy', 'proxy.bin']]) {
      const one = child(['--measure', info.url, file]);
      const got = await one.message;
      console.log(`  peak memory, ${road} road: ${got.peakMiB.toFixed(0)} MiB = ${(got.peakMiB * MiB / got.bytes).toFixed(2)}x the payload ` +
        `(${((got.peakMiB - got.beforeMiB) * MiB / got.bytes).toFixed(2)}x over the ${got.beforeMiB.toFixed(0)} MiB before the read; aim <= 1.3)`);
    }
  } finally {
    server.c.kill();
    await nginx.stop();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
