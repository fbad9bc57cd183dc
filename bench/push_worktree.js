'use strict';
// pushWorktree of a tree of small files and of one large file to the local
// fakes, against `git add -A` of the same tree into a fresh git repository
// (git too hashes every file and writes it compressed). The fake runs in a
// process of its own and keeps only chunk digests; each push runs in a fresh
// child process whose peak resident memory is reported.
//   node bench/push_worktree.js [--files N] [--large-gib G] [--only small|large] [--no-git]
// (--no-git: the peak-memory check alone, for files too large to wait for git)
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const crypto = require('node:crypto');
const { fork, execFileSync } = require('node:child_process');
const { performance } = require('node:perf_hooks');

function option(name, fallback) {
  const i = process.argv.indexOf(name);
  return i > 0 ? process.argv[i + 1] : fallback;
}

// The fakes: platform, repository service and ingest, bytes not kept.
async function serve() {
  const { startPlatform } = require('../test/fakes/platform.js');
  const { attachStorage } = require('../test/fakes/storage.js');
  // The fake platform keeps a text view of every body; for packs of tens of
  // MiB that decoding would cost more than the push itself. Binary bodies
  // (anything large that is not a JSON object) get an empty view here.
  const toString = Buffer.prototype.toString;
  Buffer.prototype.toString = function text(...args) {
    if (args.length === 0 && this.length > (1 << 20) && this[0] !== 0x7b) return '';
    return toString.apply(this, args);
  };
  const platform = await startPlatform({ storageProject: 'bench' });
  platform.requests.push = () => 0; // nothing recorded: bodies would pile up
  const storage = attachStorage(platform);
  storage.ingest.keepBytes = false;
  // The commit is accepted as a job whose first reading (a long poll) finds
  // it committed: the server's own pace is not part of the comparison.
  storage.ingest.jobReadings = 1;
  storage.ingest.session = {
    ...storage.ingest.session, cdc_min_bytes: 256 << 10, cdc_avg_bytes: 1 << 20, cdc_max_bytes: 4 << 20,
    small_file_max_bytes: 1 << 20, max_batch_files: 1000,
  };
  process.on('message', (m) => {
    if (m.oids) {
      const last = storage.ingest.commits.at(-1);
      process.send({ oids: [...last.files].map(([p, f]) => [p, f.oid]) });
    }
    if (m.repo) {
      storage.addRepo('bench', m.repo);
      storage.ingest.chunks.clear();
      process.send({ ready: m.repo });
    }
  });
  process.send({ url: platform.url });
}

// One push in a process of its own: its time and its peak memory.
async function pushOnce(url, repo, root) {
  const { NativeRepositoryClient } = require('../index.js');
  const client = new NativeRepositoryClient(url, 'bench-key', 'org', 'bench');
  const t0 = performance.now();
  const r = await client.pushWorktree(repo, root, 'main', 'bench');
  const seconds = (performance.now() - t0) / 1000;
  const report = JSON.parse(r.json);
  process.send({ seconds, maxRssKiB: process.resourceUsage().maxRSS, bytes: report.bytes_uploaded, files: report.files });
}

function child(args, onMessage) {
  return new Promise((resolve, reject) => {
    const c = fork(__filename, args, { stdio: ['inherit', 'inherit', 'inherit', 'ipc'] });
    c.on('message', (m) => onMessage(m, c, resolve));
    c.on('error', reject);
    c.on('exit', (code) => code && reject(new Error(`child exited ${code}`)));
  });
}

function smallTree(root, n) {
  for (let i = 0; i < n; i++) {
    const dir = path.join(root, `d${i % 100}`);
    if (i < 100) fs.mkdirSync(dir, { recursive: true });
    fs.writeFileSync(path.join(dir, `f${i}.txt`), crypto.randomBytes(200 + (i * 37) % 3800));
  }
}

function largeTree(root, bytes) {
  fs.mkdirSync(root, { recursive: true });
  const fd = fs.openSync(path.join(root, 'large.bin'), 'w');
  const block = Buffer.alloc(8 << 20);
  for (let at = 0; at < bytes; at += block.length) {
    crypto.randomFillSync(block);
    fs.writeSync(fd, block, 0, Math.min(block.length, bytes - at));
  }
  fs.closeSync(fd);
}

function gitAdd(root, scratch) {
  const gitDir = path.join(scratch, `git-${crypto.randomBytes(4).toString('hex')}`);
  execFileSync('git', ['init', '-q', '--bare', gitDir]);
  const t0 = performance.now();
  execFileSync('git', [`--git-dir=${gitDir}`, `--work-tree=${root}`, 'add', '-A'], { stdio: 'inherit' });
  const seconds = (performance.now() - t0) / 1000;
  fs.rmSync(gitDir, { recursive: true, force: true });
  return seconds;
}

async function main() {
  if (process.argv[2] === '--serve') return serve();
  if (process.argv[2] === '--push') return pushOnce(process.argv[3], process.argv[4], process.argv[5]);

  const only = option('--only', null);
  const files = Number(option('--files', 10000));
  const largeGiB = Number(option('--large-gib', 1));
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'push-bench-'));
  let server;
  const url = await child(['--serve'], (m, c, resolve) => {
    if (m.url) {
      server = c;
      resolve(m.url);
    }
  });
  const fresh = (repo) => new Promise((resolve) => {
    server.once('message', (m) => m.ready === repo && resolve());
    server.send({ repo });
  });
  const cases = [];
  if (only !== 'large') cases.push({ name: `${files} small files`, root: path.join(scratch, 'small'), make: (r) => smallTree(r, files) });
  if (only !== 'small') cases.push({ name: `one ${largeGiB} GiB file`, root: path.join(scratch, 'large'), make: (r) => largeTree(r, largeGiB * (1 << 30)) });
  try {
    for (const c of cases) {
      c.make(c.root);
      execFileSync('sync');
      const peer = process.argv.includes('--no-git') ? NaN : gitAdd(c.root, scratch);
      const repo = `r-${crypto.randomBytes(4).toString('hex')}`;
      await fresh(repo);
      const ours = await child(['--push', url, repo, c.root], (m, _c, resolve) => resolve(m));
      // The fake's blob ids of the files it rebuilt from what it received.
      const rebuilt = await new Promise((resolve) => {
        server.once('message', (m) => resolve(new Map(m.oids)));
        server.send({ oids: true });
      });
      const sample = [...rebuilt.keys()].filter((_, i) => i % 1000 === 0);
      const local = execFileSync('git', ['hash-object', '--no-filters', ...sample.map((p) => path.join(c.root, p))]).toString().trim().split('\n');
      const same = sample.every((p, i) => rebuilt.get(p) === local[i]);
      if (!same || rebuilt.size !== ours.files) throw new Error(`${c.name}: the rebuilt files differ from the local ones`);
      console.log(`${c.name}: git add -A ${peer.toFixed(2)} s, pushWorktree ${ours.seconds.toFixed(2)} s, ` +
        `ratio ${(peer / ours.seconds).toFixed(2)}x (git time / ours; aim >= 1.0), ` +
        `peak RSS ${(ours.maxRssKiB / 1024).toFixed(0)} MiB, ${ours.files} files, ${(ours.bytes / (1 << 20)).toFixed(0)} MiB uploaded, ` +
        `${sample.length} rebuilt files match git hash-object`);
      fs.rmSync(c.root, { recursive: true, force: true });
    }
  } finally {
    server.kill();
    fs.rmSync(scratch, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
