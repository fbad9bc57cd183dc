'use strict';
// Direct publication of one large file: the storage fake answers the API (in
// a child process) and nginx takes the uploads (PUT through its DAV module).
//   - pushFilesystemFiles with the bytes in a Buffer (its 64 MiB pieces hash
//     in parallel), how long the call takes to return its promise, and the
//     worst gap between the ticks of a 1 ms timer from the call to the
//     promise's settling: the longest the JavaScript thread was held at any
//     point of the call;
//   - pushFilesystemPaths with the bytes in a local file (its pieces read
//     and hashed in parallel in 1 MiB steps, then read and hashed again
//     while uploaded).
// Peers in the same run: what a user would script against the same nginx
// (the 64 MiB pieces as files, 8 at a time each hashed by openssl dgst
// -sha256 and uploaded by curl -T with its checksum header), and the local
// tool alone (openssl dgst -sha256 of the file on one core). Three rounds,
// then each figure's and ratio's min, median and max over them, then our
// peak memory. --paths-only runs the path publication alone, so that the
// peak memory is that of a path publication; --store node takes the uploads
// with the Node object-store fake instead.
// nginx closes each connection after its answer, as the peer's curl do;
// --keep-alive keeps them open (nginx then binds each of our 8 connections
// to the worker that accepted it, and an unlucky share bounds the upload).
//   node bench/publish.js [--mib N] [--rounds R] [--paths-only] [--store nginx|node] [--keep-alive]
const fs = require('node:fs');
const path = require('node:path');
const crypto = require('node:crypto');
const { fork, spawn, spawnSync } = require('node:child_process');
const { performance } = require('node:perf_hooks');
const { startNginx, storeView, scratchBase } = require('./nginx_store.js');

const MiB = 1024 * 1024;
const PIECE = 64 * MiB;
const arg = (name, dflt) => {
  const i = process.argv.indexOf(name);
  return i > 0 ? process.argv[i + 1] : dflt;
};
const spread = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return [s[0], (s[(s.length - 1) >> 1] + s[s.length >> 1]) / 2, s[s.length - 1]];
};

// The fakes keep only the names and lengths of what was uploaded, and do
// not hash it again: the peers do not verify anything either. Before each
// push the uploaded pieces are dropped, so that every push uploads them all.
async function serve(nginx) {
  const { startPlatform } = require('../test/fakes/platform.js');
  const { attachStorage } = require('../test/fakes/storage.js');
  const { startObjectStore } = require('../test/fakes/object_store.js');
  const platform = await startPlatform();
  platform.requests.push = () => 0; // nothing recorded
  const storage = attachStorage(platform);
  let store;
  let clear;
  if (nginx) {
    const view = storeView(nginx);
    store = view;
    clear = () => view.clear('blobs');
  } else {
    store = await startObjectStore({ verifyChecksums: false, keepPuts: false });
    clear = () => {
      for (const k of [...store.objects.keys()]) store.objects.delete(k);
    };
  }
  storage.files.useStore(store);
  storage.files.layout = { readable: false };
  storage.addRepo('proj-1', 'bench', { kind: 'filesystem' });
  process.on('message', () => {
    clear();
    process.send({ cleared: true });
  });
  process.send({ url: platform.url, peerBase: store.url('peer/PIECE') });
}

function peakRssMiB() {
  const m = /VmHWM:\s+(\d+) kB/.exec(fs.readFileSync('/proc/self/status', 'utf8'));
  return Number(m[1]) / 1024;
}

// A file of random bytes written in 4 MiB steps: the benchmark's own
// buffers stay small beside the peak memory it reports.
function writeRandom(file, bytes) {
  const fd = fs.openSync(file, 'w');
  const step = 4 * MiB;
  for (let at = 0; at < bytes; at += step) fs.writeSync(fd, crypto.randomBytes(Math.min(step, bytes - at)));
  fs.closeSync(fd);
}

function opensslOneCore(file) {
  const t = performance.now();
  const r = spawnSync('taskset', ['-c', '0', 'openssl', 'dgst', '-sha256', file], { stdio: ['ignore', 'ignore', 'inherit'] });
  if (r.status !== 0) throw new Error('openssl failed');
  return performance.now() - t;
}

// The script a user would write: each piece hashed, then uploaded with its
// checksum, 8 pieces at a time.
function curlPeer(pieces, base) {
  const lane = 'sum=$(openssl dgst -sha256 -binary "$0" | base64); ' +
    'exec curl -sSf -o /dev/null -T "$0" -H "x-amz-checksum-sha256: $sum" "$1"';
  const jobs = pieces.map((p, i) => `${p} ${base.replace('PIECE', String(i))}`).join('\n');
  return new Promise((resolve, reject) => {
    const t = performance.now();
    const c = spawn('sh', ['-c', `xargs -P 8 -n 2 sh -c '${lane}'`], { stdio: ['pipe', 'inherit', 'inherit'] });
    c.stdin.end(jobs + '\n');
    c.on('error', reject);
    c.on('exit', (code) => (code === 0 ? resolve(performance.now() - t) : reject(new Error(`curl peer exited ${code}`))));
  });
}

async function main() {
  if (process.argv[2] === '--serve') return serve(JSON.parse(process.argv[3]));
  const mib = Number(arg('--mib', 1024));
  const rounds = Number(arg('--rounds', 3));
  const pathsOnly = process.argv.includes('--paths-only');
  const onNginx = arg('--store', 'nginx') === 'nginx';
  const dir = fs.mkdtempSync(path.join(scratchBase(), 'publish-bench-'));
  const nginx = onNginx ? await startNginx({ keepAlive: process.argv.includes('--keep-alive') }) : null;
  const c = fork(__filename, ['--serve', JSON.stringify(nginx && { port: nginx.port, root: nginx.root })], { stdio: 'inherit' });
  const next = () => new Promise((resolve) => c.once('message', resolve));
  const cleared = () => {
    c.send('clear');
    return next();
  };
  try {
    const { url, peerBase } = await next();
    const { NativeRepositoryClient } = require('../index.js');
    const client = new NativeRepositoryClient(url, 'platform-key', 'org-1', 'prj-1');
    await client.pushFilesystemFiles('bench', [{ path: 'warm-up', content: Buffer.from('x') }], [], [], [], 'm', 'main'); // credential, project
    const file = path.join(dir, 'local.bin');
    writeRandom(file, mib * MiB);
    const data = pathsOnly ? null : fs.readFileSync(file);
    const pieces = [];
    if (!pathsOnly) {
      for (let at = 0, i = 0; at < data.length; at += PIECE, i++) {
        pieces.push(path.join(dir, `piece${i}`));
        fs.writeFileSync(pieces[i], data.subarray(at, at + PIECE));
      }
    }
    console.log(`publication of ${mib} MiB, uploads taken by ${onNginx ? 'nginx' : 'the Node object-store fake'}`);
    if (process.env.BENCH_PAUSE_MS) {
      console.error(`pid ${process.pid}`);
      await new Promise((r) => setTimeout(r, Number(process.env.BENCH_PAUSE_MS)));
    }
    const rows = [];
    for (let round = 1; round <= rounds; round++) {
      const row = { localMs: opensslOneCore(file) };
      let text = `  round ${round}: openssl one core ${row.localMs.toFixed(0)} ms`;
      if (!pathsOnly) {
        row.peerMs = await curlPeer(pieces, peerBase);
        await cleared();
        const cpu0 = process.cpuUsage();
        const t = performance.now();
        // A tick that comes late shows the thread held, whatever held it.
        let last = t;
        let worst = 0;
        const timer = setInterval(() => {
          const now = performance.now();
          worst = Math.max(worst, now - last);
          last = now;
        }, 1);
        const pending = client.pushFilesystemFiles('bench', [{ path: 'buffer.bin', content: data }], [], [], [], 'm', 'main');
        row.returnedMs = performance.now() - t;
        try {
          await pending;
        } finally {
          clearInterval(timer);
        }
        const end = performance.now();
        row.filesMs = end - t;
        row.worstGapMs = Math.max(worst, end - last);
        const cpu = process.cpuUsage(cpu0);
        row.filesCpuMs = (cpu.user + cpu.system) / 1000;
        row.peerRatio = row.peerMs / row.filesMs;
        row.localFilesRatio = row.localMs / row.filesMs;
        text += ` | openssl + 8 x curl -T ${row.peerMs.toFixed(0)} ms | pushFilesystemFiles ${row.filesMs.toFixed(0)} ms ` +
          `(returned after ${row.returnedMs.toFixed(0)} ms, worst 1 ms timer gap ${row.worstGapMs.toFixed(0)} ms, ` +
          `CPU ${row.filesCpuMs.toFixed(0)} ms) ratio ${row.peerRatio.toFixed(2)}x`;
      }
      await cleared();
      const t = performance.now();
      await client.pushFilesystemPaths('bench', [{ path: 'local.bin', localPath: file }], 'm', 'main');
      row.pathsMs = performance.now() - t;
      row.localPathsRatio = row.localMs / row.pathsMs;
      text += ` | pushFilesystemPaths ${row.pathsMs.toFixed(0)} ms`;
      rows.push(row);
      console.log(text);
    }
    const line = (name, key, unit) => {
      const [lo, mid, hi] = spread(rows.map((r) => r[key])).map((x) => (unit === 'x' ? x.toFixed(2) : x.toFixed(0)) + unit);
      console.log(`    ${name.padEnd(56)} ${lo.padStart(8)} ${mid.padStart(8)} ${hi.padStart(8)}`);
    };
    console.log(`  over ${rounds} rounds${' '.repeat(46)}${['min', 'median', 'max'].map((h) => h.padStart(8)).join(' ')}`);
    line('openssl on one core', 'localMs', ' ms');
    if (!pathsOnly) {
      line('openssl + 8 x curl -T', 'peerMs', ' ms');
      line('pushFilesystemFiles (Buffer)', 'filesMs', ' ms');
      line('  CPU', 'filesCpuMs', ' ms');
      line('  returned its promise after (aim < 100)', 'returnedMs', ' ms');
      line('  worst 1 ms timer gap, call to settling', 'worstGapMs', ' ms');
      line('  against openssl + 8 x curl -T (aim >= 1.0)', 'peerRatio', 'x');
      line('  against openssl on one core', 'localFilesRatio', 'x');
    }
    line('pushFilesystemPaths (local file)', 'pathsMs', ' ms');
    line('  against openssl on one core (aim >= 1.5)', 'localPathsRatio', 'x');
    console.log(`  our peak RSS ${peakRssMiB().toFixed(0)} MiB${pathsOnly ? ' (aim < 192 MiB)' : ''}`);
  } finally {
    c.kill();
    if (nginx) await nginx.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
