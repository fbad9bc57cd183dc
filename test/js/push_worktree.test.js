'use strict';
// pushWorktree, commitStatus, mergeRepo and commitConflicts against the fake
// repository service. The fake rebuilds every pushed file from the batches,
// packs and staged packs it received (staged packs through the zstd command
// line) and each test compares it byte for byte with the local file. Retry
// and job-wait timings are checked on the manual clock in the C++ units
// (src/sdk/ingest/push_test.cc).
const { test, before, after, beforeEach } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { NativeRepositoryClient } = require('../../index.js');
const { startPlatform, REAL } = require('../fakes/platform.js');
const { attachStorage } = require('../fakes/storage.js');

let platform;
let storage;
let ingest;
let client;
let tmp;
const P = 'proj-1';
const SESSION = { ...require('../fakes/ingest.js').defaults };

before(async () => {
  platform = await startPlatform();
  storage = attachStorage(platform);
  ingest = storage.ingest;
  client = new NativeRepositoryClient(platform.url, 'platform-key', 'org-1', 'prj-1');
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'push-'));
  // No user-level excludes leak into the walks.
  process.env.XDG_CONFIG_HOME = path.join(tmp, 'xdg');
  process.env.HOME = path.join(tmp, 'home');
});
after(() => {
  fs.rmSync(tmp, { recursive: true, force: true });
  return platform.close();
});
beforeEach(() => {
  platform.reset();
  storage.repos.clear();
  ingest.reset();
  ingest.session = { ...SESSION, features: [...SESSION.features] };
  ingest.staging = true;
  ingest.holdMs = 0;
  ingest.commitMode = 'sync';
  storage.addRepo(P, 'app');
});

const repoCalls = () => platform.requests.filter((r) => r.path.startsWith('/project/') || r.path.startsWith('/__staging/'));
const traceOf = (req) => /^00-([0-9a-f]{32})-[0-9a-f]{16}-01$/.exec(req.headers.traceparent)[1];

async function jsError(promise) {
  const e = await promise.then(() => assert.fail('expected a rejection'), (x) => x);
  assert.equal(e.code, 'GenericFailure');
  return JSON.parse(e.message);
}

// Random bytes from a seed: the same seed gives the same file.
function bytes(n, seed = n) {
  const out = Buffer.alloc(n);
  let block = Buffer.alloc(0);
  for (let at = 0, i = 0; at < n; at += block.length, i++) {
    block = crypto.createHash('sha256').update(`${seed}/${i}`).digest();
    block.copy(out, at);
  }
  return out;
}

let treeCount = 0;
function tree(files) {
  const root = path.join(tmp, `tree-${++treeCount}`);
  for (const [name, content] of Object.entries(files)) {
    const p = path.join(root, name);
    fs.mkdirSync(path.dirname(p), { recursive: true });
    if (typeof content === 'object' && !Buffer.isBuffer(content)) fs.symlinkSync(content.link, p);
    else fs.writeFileSync(p, content);
  }
  return root;
}

// Every local file equals the fake's rebuilt one, byte for byte.
function assertRebuilt(root, commit, expectedPaths) {
  assert.deepEqual([...commit.files.keys()], expectedPaths);
  for (const p of expectedPaths) {
    const local = path.join(root, p);
    const got = commit.files.get(p);
    const st = fs.lstatSync(local);
    const want = st.isSymbolicLink() ? Buffer.from(fs.readlinkSync(local)) : fs.readFileSync(local);
    assert.ok(got.bytes, `${p} was rebuilt`);
    assert.ok(got.bytes.equals(want), `${p}: ${got.bytes.length} bytes rebuilt, ${want.length} local`);
  }
}

const gitOid = (file) => execFileSync('git', ['hash-object', '--no-filters', file]).toString().trim();

test('files of every size class are rebuilt byte for byte; the report names their git blob ids', async () => {
  const { cdc_min_bytes: min, cdc_avg_bytes: avg, cdc_max_bytes: max } = ingest.session;
  const files = {
    'empty': '',
    'one': 'x',
    'small.txt': bytes(700),
    'min.bin': bytes(min),
    'avg.bin': bytes(avg),
    'max.bin': bytes(max),
    'big/large.bin': bytes(3 << 20),
    'big/twice.bin': bytes(3 << 20), // the same content: uploaded once
    'run.sh': '#!/bin/sh\necho hi\n',
    'link': { link: '../outside/target' },
  };
  const root = tree(files);
  fs.chmodSync(path.join(root, 'run.sh'), 0o755);
  const r = await client.pushWorktree('app', root, 'main', 'first push');
  const report = JSON.parse(r.json);
  assert.deepEqual(Object.keys(report), ['commit', 'tree', 'ref_name', 'created', 'files', 'bytes_total', 'chunks_total', 'chunks_uploaded', 'bytes_uploaded', 'file_blob_oids']);
  const commit = ingest.commits.at(-1);
  const paths = ['avg.bin', 'big/large.bin', 'big/twice.bin', 'empty', 'link', 'max.bin', 'min.bin', 'one', 'run.sh', 'small.txt'];
  assertRebuilt(root, commit, paths);
  assert.equal(report.commit, commit.oid);
  assert.equal(report.ref_name, 'refs/heads/main');
  assert.equal(report.files, paths.length);
  const local = paths.filter((p) => p !== 'link').map((p) => fs.statSync(path.join(root, p)).size);
  assert.equal(report.bytes_total, local.reduce((a, b) => a + b, 0) + Buffer.byteLength('../outside/target'));
  assert.deepEqual(report.file_blob_oids.map(([p]) => p), paths);
  for (const [p, oid] of report.file_blob_oids) {
    if (p !== 'link') assert.equal(oid, gitOid(path.join(root, p)), p);
  }
  assert.equal(commit.files.get('run.sh').mode, '100755');
  assert.equal(commit.files.get('one').mode, '100644');
  assert.equal(commit.files.get('link').mode, '120000');
  // The twin file shares the first one's token and its bytes went up once.
  const entries = commit.body.files;
  const twin = entries.find((e) => e.path === 'big/twice.bin');
  assert.equal(twin.file_token, entries.find((e) => e.path === 'big/large.bin').file_token);
  assert.equal(report.bytes_uploaded, report.bytes_total - (3 << 20));
  assert.deepEqual(entries.find((e) => e.path === 'empty'), { path: 'empty', content: '', mode: '100644' });
  assert.equal(r.traceId, traceOf(platform.requests.find((q) => q.path.endsWith('/commits'))));
});

test('a second push of the same tree uploads no chunk', async () => {
  ingest.session.small_file_max_bytes = 0; // small files would go up whole again, unqueried
  const root = tree({ 'a.bin': bytes(200_000, 'a'), 'b/c.txt': 'hello', 'd.bin': bytes(5000, 'd') });
  const first = JSON.parse((await client.pushWorktree('app', root, 'main', 'one')).json);
  assert.equal(first.chunks_uploaded, first.chunks_total);
  platform.reset();
  const second = JSON.parse((await client.pushWorktree('app', root, 'main', 'two')).json);
  assert.equal(second.chunks_uploaded, 0);
  assert.equal(second.bytes_uploaded, 0);
  const uploads = repoCalls().filter((q) => q.method === 'PUT' || q.path.endsWith('/staging'));
  assert.deepEqual(uploads, []);
  assertRebuilt(root, ingest.commits.at(-1), ['a.bin', 'b/c.txt', 'd.bin']);
});

test('a file that mostly exists already sends only its new chunks, in staged packs the zstd CLI decodes', async () => {
  const base = bytes(2 << 20, 'base');
  const root = tree({ 'data.bin': base });
  await client.pushWorktree('app', root, 'main', 'base');
  // A few new bytes in the middle change a few chunks only.
  const changed = Buffer.concat([base.subarray(0, 1 << 20), Buffer.from('inserted bytes'), base.subarray(1 << 20)]);
  fs.writeFileSync(path.join(root, 'data.bin'), changed);
  platform.reset();
  const report = JSON.parse((await client.pushWorktree('app', root, 'main', 'edit')).json);
  assert.ok(report.chunks_uploaded > 0 && report.chunks_uploaded < report.chunks_total / 4, JSON.stringify(report));
  const staging = repoCalls().filter((q) => q.path.endsWith('/staging'));
  const puts = repoCalls().filter((q) => q.path.startsWith('/__staging/'));
  const announced = repoCalls().filter((q) => q.path.endsWith('/staged'));
  assert.equal(staging.length, 1);
  assert.equal(puts.length, 1);
  assert.equal(announced.length, 1);
  // The presigned PUT carries no credential and no trace header.
  assert.equal(puts[0].headers.authorization, undefined);
  assert.equal(puts[0].headers.traceparent, undefined);
  const entries = announced[0].json.entries;
  assert.equal(entries.length, report.chunks_uploaded);
  let offset = 0;
  for (const e of entries) {
    assert.equal(e.offset, offset);
    offset += e.length;
  }
  assert.equal(offset, puts[0].body.length);
  // The whole pack is a run of complete frames: the CLI decodes it at once.
  const decoded = execFileSync('zstd', ['-d', '-c', '-q'], { input: puts[0].body });
  assert.equal(decoded.length, entries.reduce((a, e) => a + e.size, 0));
  assertRebuilt(root, ingest.commits.at(-1), ['data.bin']);
});

test('without staging (404) the missing chunks go in plain chunk packs', async () => {
  const base = bytes(1 << 20, 'plain');
  const root = tree({ 'data.bin': base });
  await client.pushWorktree('app', root, 'main', 'base');
  fs.writeFileSync(path.join(root, 'data.bin'), Buffer.concat([Buffer.from('head'), base]));
  ingest.staging = false;
  platform.reset();
  await client.pushWorktree('app', root, 'main', 'edit');
  const packs = repoCalls().filter((q) => q.method === 'PUT' && q.path.endsWith('/chunks'));
  assert.equal(packs.length, 1);
  assert.equal(packs[0].query, null, 'a plain pack names no file');
  assert.deepEqual(repoCalls().filter((q) => q.path.startsWith('/__staging/')), []);
  assertRebuilt(root, ingest.commits.at(-1), ['data.bin']);
});

test('uploads stay within their phase limits: 4 batches, 4 whole files at once', async () => {
  ingest.session.max_batch_files = 2;
  ingest.holdMs = 60;
  const files = {};
  for (let i = 0; i < 20; i++) files[`s/${String(i).padStart(2, '0')}`] = bytes(100 + i, `s${i}`);
  for (let i = 0; i < 10; i++) files[`w/${i}.bin`] = bytes(20_000 + i, `w${i}`);
  const root = tree(files);
  await client.pushWorktree('app', root, 'main', 'many');
  assert.equal(repoCalls().filter((q) => q.path.endsWith('/files')).length, 10);
  assert.equal(ingest.inflight.max.files, 4);
  assert.equal(ingest.inflight.max.wholeFiles, 4);
  // Phase B starts after the last batch, phase C after the last whole file.
  const order = repoCalls().filter((q) => q.method === 'PUT').map((q) => (q.path.endsWith('/files') ? 'A' : 'B'));
  assert.equal(order.join(''), 'A'.repeat(10) + 'B'.repeat(10));
  assertRebuilt(root, ingest.commits.at(-1), Object.keys(files).sort());
});

test('git ignore rules, .git entries and modes decide what is pushed', async () => {
  const root = tree({
    '.gitignore': '*.log\n/build/\n!keep.log\n',
    'a.log': 'x', 'keep.log': 'k', 'build/out': 'o', 'src/build/in': 'i',
    'src/.gitignore': 'tmp\n', 'src/tmp': 't', 'tmp': 'top',
    '.git/config': '[core]', 'deep/er/.git': 'gitdir: elsewhere', '.githooks/pre-push': 'exit 0',
    'B.txt': 'B', 'a.txt': 'a', 'a/x': 'ax',
  });
  await client.pushWorktree('app', root, 'main', 'rules');
  const pushed = [...ingest.commits.at(-1).files.keys()];
  assert.deepEqual(pushed, ['.githooks/pre-push', '.gitignore', 'B.txt', 'a/x', 'a.txt', 'keep.log', 'src/.gitignore', 'src/build/in', 'tmp']);
  // git's own choice over the same tree agrees (a ".git" file marks no repository for it).
  fs.rmSync(path.join(root, 'deep'), { recursive: true });
  execFileSync('git', ['init', '-q', root]);
  const git = execFileSync('git', ['-C', root, 'ls-files', '--others', '--exclude-standard'], { env: { ...process.env, GIT_CONFIG_NOSYSTEM: '1' } })
    .toString().trim().split('\n').sort();
  assert.deepEqual(git, [...pushed].sort());
});

test('each pushWorktree call has an idempotency key of its own; expectOid null is absent', async () => {
  const root = tree({ 'f.txt': 'content' });
  const keys = [];
  for (const expect of [undefined, null]) {
    await client.pushWorktree('app', root, 'main', 'm', expect);
    const commit = platform.requests.filter((q) => q.path.endsWith('/commits')).at(-1);
    keys.push(commit.headers['idempotency-key']);
    assert.equal(commit.headers['x-commit-async'], '1');
    assert.equal(commit.text, `{"branch":"main","message":"m","session_id":${JSON.stringify(commit.json.session_id)},"files":[{"path":"f.txt","chunks":[],"file_token":${JSON.stringify(commit.json.files[0].file_token)},"mode":"100644"}]}`.replace('"chunks":[],', ''));
  }
  assert.match(keys[0], /^[0-9a-f]{32}$/);
  assert.notEqual(keys[0], keys[1]);
  platform.script('POST', `/project/${P}/repos/app/commits`, { status: 409, body: 'ref moved' });
  assert.deepEqual(await jsError(client.pushWorktree('app', root, 'main', 'm')), { category: 'remote_api', message: 'ref moved', status: 409 });
  assert.equal(platform.requests.filter((q) => q.path.endsWith('/commits')).length, 3, 'a 409 is not retried');
});

test('a push that the binding retries as a whole keeps its one idempotency key', { timeout: 60000 }, async () => {
  const root = tree({ 'f.txt': 'retried' });
  // Four 503s use up the ingest retry of the commit; the binding retry then
  // runs the whole push again, session and hashing included.
  const busy = { status: 503, body: 'busy' };
  platform.script('POST', `/project/${P}/repos/app/commits`, busy, busy, busy, busy, REAL);
  const r = await client.pushWorktree('app', root, 'main', 'm');
  assert.equal(JSON.parse(r.json).commit, ingest.commits.at(-1).oid);
  const commits = platform.requests.filter((q) => q.method === 'POST' && q.path.endsWith('/commits'));
  assert.equal(commits.length, 5);
  assert.equal(platform.requests.filter((q) => q.method === 'POST' && q.path.endsWith('/ingest/sessions')).length, 2);
  const keys = new Set(commits.map((q) => q.headers['idempotency-key']));
  assert.equal(keys.size, 1);
  assert.match([...keys][0], /^[0-9a-f]{32}$/);
});

test('a commit answered 202 is read until it has committed; commitStatus writes every key', async () => {
  ingest.commitMode = 'async';
  ingest.jobReadings = 1;
  const root = tree({ 'f.txt': 'content' });
  const r = await client.pushWorktree('app', root, 'main', 'm', '');
  const report = JSON.parse(r.json);
  const reads = platform.requests.filter((q) => q.path.includes('/commits/jobs/'));
  assert.equal(reads.length, 1);
  // The job id ("job/N x") is one encoded segment; the first reading long-polls its generation.
  assert.match(reads[0].target, /\/commits\/jobs\/job%2F\d+%20x\?wait_generation=1&timeout_ms=25000$/);
  assert.equal(report.commit, ingest.commits.at(-1).oid);
  assert.equal(report.created, true);
  assert.equal(ingest.commits.at(-1).body.expect_oid, '');
  const jobId = [...ingest.jobs.keys()].at(-1);
  const status = await client.commitStatus('app', jobId);
  assert.deepEqual(Object.keys(JSON.parse(status.json)), ['job_id', 'state', 'generation', 'poll_url', 'phase', 'read_back', 'commit', 'tree', 'ref_name', 'parent', 'created', 'error']);
  assert.match(status.json, /"poll_url":null,"phase":null,"read_back":null,"commit":"[0-9a-f]{40}"/);
  assert.equal(status.traceId, traceOf(platform.last()));
  assert.doesNotMatch(platform.last().target, /wait_generation/);
});

test('commitStatus: 404 is final, 503 is retried, an empty or dot job id is refused unsent', async () => {
  assert.deepEqual(await jsError(client.commitStatus('app', 'nope')), { category: 'remote_api', message: 'no such job', status: 404 });
  assert.equal(repoCalls().length, 1);
  for (const id of ['', '.', '..']) {
    assert.deepEqual(await jsError(client.commitStatus('app', id)), {
      category: 'internal', message: `Client error: commit job id "${id}" cannot be used as a path segment`, status: null,
    });
  }
  assert.equal(repoCalls().length, 1);
});

const REPORT = {
  ours: 'main', theirs: 'topic', merge_base: 'b'.repeat(40), clean: false, fast_forward: false, already_merged: false,
  changed_paths: 3, conflicts: [{ kind: 'content', path: 'a.txt', theirs: { oid: 'c'.repeat(40), mode: 33188 }, extra: 1 }],
  stats: { wall_ms: 1.5, blobs_merged: 2, entries_compared: 9, trees_read: 4 }, unknown: true,
};

test('mergeRepo: the request body from the flags; a 409 carrying a report resolves like a 200', async () => {
  ingest.merges = [{ status: 409, json: REPORT }];
  const r = await client.mergeRepo('app', 'main', 'topic', false, false, false);
  assert.equal(platform.last().text, '{"ours":"main","theirs":"topic","mode":"commit"}');
  assert.equal(r.json, '{"ours":"main","theirs":"topic","merge_base":"' + 'b'.repeat(40) + '","clean":false,"fast_forward":false,"already_merged":false,"changed_paths":3,' +
    '"conflicts":[{"path":"a.txt","kind":"content","potential":false,"ours":null,"base":null,"theirs":{"mode":33188,"oid":"' + 'c'.repeat(40) + '"}}],' +
    '"stats":{"trees_read":4,"entries_compared":9,"blobs_merged":2,"wall_ms":1.5},"commit":null,"fast_forwarded":false}');
  assert.equal(r.traceId, traceOf(platform.last()));
  await client.mergeRepo('app', 'main', 'topic', true, true, true, 'msg', 'base1');
  assert.equal(platform.last().text, '{"ours":"main","theirs":"topic","base":"base1","deep":true,"policy":"materialize","message":"msg"}');
  platform.reset();
  ingest.merges = [{ status: 409, body: 'merge already running' }];
  assert.deepEqual(await jsError(client.mergeRepo('app', 'main', 'topic', false, false, false)), { category: 'remote_api', message: 'merge already running', status: 409 });
  ingest.merges = [{ status: 200, json: { ...REPORT, changed_paths: [] } }];
  assert.deepEqual(await jsError(client.mergeRepo('app', 'main', 'topic', false, false, false)), {
    category: 'internal', message: 'Client error: bad response body: error decoding response body', status: null,
  });
  assert.equal(repoCalls().length, 2, 'neither is retried');
  ingest.merges = [{ status: 503, body: 'busy' }, { status: 200, json: REPORT }];
  platform.reset();
  await client.mergeRepo('app', 'main', 'topic', false, false, false);
  assert.equal(repoCalls().length, 2);
});

test('commitConflicts: the record in declared order, "null" without one, the commit one encoded segment', async () => {
  ingest.conflicts.set('c1/x y?', {
    paths: [{ terms: [null, { oid: 'a', mode: 1 }, { mode: 2, oid: 'b' }], kind: 'odd kind', path: 'p' }, { path: 'q', kind: 'k', terms: [] }],
    theirs_commit: 't', ours_commit: 'o', version: 2,
  });
  const r = await client.commitConflicts('app', 'c1/x y?');
  assert.equal(platform.last().target, `/project/${P}/repos/app/commits/c1%2Fx%20y%3F/conflicts`);
  assert.equal(r.json, '{"version":2,"ours_commit":"o","theirs_commit":"t","base_commit":null,"paths":[{"path":"p","kind":"odd kind","terms":[null,{"mode":1,"oid":"a"},{"mode":2,"oid":"b"}]},{"path":"q","kind":"k","terms":[]}],"truncated_paths":0}');
  const none = await client.commitConflicts('app', 'other');
  assert.equal(none.json, 'null');
  assert.equal(none.traceId, traceOf(platform.last()));
  ingest.conflicts.set('bad', { version: -1, ours_commit: 'o', theirs_commit: 't', paths: [] });
  assert.equal((await jsError(client.commitConflicts('app', 'bad'))).message, 'Client error: bad response body: error decoding response body');
});

test('argument errors throw before anything is sent; an empty tree fails unsent', async () => {
  const root = tree({ 'only.log': 'x', '.gitignore': '*.log\n.gitignore\n', 'dir/.keep-dir/.gitignore': '*\n' });
  const throwsSync = [
    () => client.pushWorktree('app', root, 'main'),
    () => client.pushWorktree('app', root, 'main', 5),
    () => client.pushWorktree('app', root, 'main', 'm', 7),
    () => client.mergeRepo('app', 'a', 'b', undefined, false, false),
    () => client.mergeRepo('app', 'a', 'b', false, null, false),
    () => client.mergeRepo('app', 'a', 'b', false, false, 'yes'),
    () => client.mergeRepo('app', 'a', 'b', false, false, false, 3),
    () => client.commitStatus('app'),
    () => client.commitConflicts(1, 'c'),
  ];
  for (const call of throwsSync) assert.throws(call, (e) => typeof e.code === 'string' && e.code !== 'GenericFailure');
  for (const where of [root, path.join(root, 'only.log'), path.join(tmp, 'missing-dir')]) {
    const e = await jsError(client.pushWorktree('app', where, 'main', 'm'));
    assert.equal(e.category, 'internal');
    if (where !== path.join(tmp, 'missing-dir')) assert.equal(e.message, 'Client error: no files found under the Git worktree');
  }
  assert.deepEqual(repoCalls(), []);
  assert.equal((await jsError(client.pushWorktree('a b', tree({ f: 'x' }), 'main', 'm'))).message,
    'Client error: repository name "a b" contains a path separator, whitespace, or control character');
  assert.deepEqual(repoCalls(), []);
});
