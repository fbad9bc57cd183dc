'use strict';
// readFilesystemFile, pushFilesystemFiles and pushFilesystemPaths end to end:
// publications through the storage fake and an object store, read back
// through the read plans the fake makes (inline, raw and zstd parts, several
// pages), the verification rules and their texts, the soft failures that go
// to the proxy, the in-flight limits seen at the store, and the argument
// errors that send nothing. Content ids come from b3sum and sha256.
const { test, before, after, beforeEach } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync, spawn } = require('node:child_process');
const { NativeRepositoryClient } = require('../../index.js');
const { startPlatform, REAL } = require('../fakes/platform.js');
const { attachStorage } = require('../fakes/storage.js');
const { startObjectStore } = require('../fakes/object_store.js');
const { startHold } = require('../fakes/hold.js');

const P = 'proj-1';
const FS = 'files';
const MiB = 1024 * 1024;
const PIECE = 64 * MiB;

let platform;
let storage;
let store;
let client;
let tmp;

before(async () => {
  platform = await startPlatform();
  storage = attachStorage(platform);
  store = await startObjectStore();
  storage.files.useStore(store);
  client = new NativeRepositoryClient(platform.url, 'platform-key', 'org-1', 'prj-1');
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'fs-files-'));
});
after(async () => {
  fs.rmSync(tmp, { recursive: true, force: true });
  await store.close();
  await platform.close();
});
beforeEach(() => {
  platform.reset();
  store.resetStats();
  store.objects.clear();
  storage.repos.clear();
  storage.addRepo(P, FS, { kind: 'filesystem' });
  storage.files.layout = { partSize: 1000, pageParts: 3 };
  storage.files.leaseFields = {};
  storage.files.onTargets = undefined;
  storage.files.published.length = 0;
});

const repo = () => storage.repos.get(`${P}/${FS}`);
const stored = (p) => repo().fs.files.get(p).stored;
const objectKey = (url) => decodeURIComponent(new URL(url).pathname.slice(3));
const calls = (pattern, method = 'GET') => platform.requests.filter((r) => r.method === method && pattern.test(r.path));
const proxyCalls = () => calls(/\/fs\/files\//);
const push = (writes, more = {}) =>
  client.pushFilesystemFiles(FS, writes, more.deletes ?? [], more.moves ?? [], more.copies ?? [], 'msg', more.ref ?? 'main', more.op);
const read = (p, offset, length, snapshot = '') => client.readFilesystemFile(FS, p, snapshot, offset, length);
const b3 = (buf) =>
  execFileSync('b3sum', ['--no-names'], { input: Buffer.concat([Buffer.from('covalmeric.fs.file-content.v1\0'), buf]), maxBuffer: 1 << 20 })
    .toString().trim();

async function jsError(promise) {
  const e = await promise.then(() => assert.fail('expected a rejection'), (x) => x);
  return JSON.parse(e.message);
}
const rule = (text) => `Client error: invalid native filesystem read response: ${text}`;

// A file whose stored form a test writes itself: one object, given parts.
function install(p, content, parts, fields = {}) {
  const key = `custom/${p}`;
  store.objects.set(key, fields.object ?? Buffer.concat(parts.map((x) => x.body)));
  let offset = 0;
  const entries = parts.map((x) => {
    const e = {
      offset, stored_len: x.body.length, logical_len: x.logical_len ?? x.bytes.length, compression: x.compression ?? 'raw',
      content_id: x.content_id ?? crypto.createHash('sha256').update(x.bytes).digest('hex'), hash_algorithm: x.hash_algorithm ?? 'sha256',
      url: store.url(key),
    };
    offset += x.body.length;
    return e;
  });
  repo().fs.files ??= new Map();
  repo().fs.files.set(p, { content, stored: { id: fields.id ?? b3(content), algorithm: 'blake3', parts: entries } });
}

test('round trip: 0 B, 1 B, exactly 64 MiB and 64 MiB + 1 are published in 64 MiB pieces and read back verified', async () => {
  storage.files.layout = { partSize: 8 * MiB, pageParts: 3 };
  const big = crypto.randomBytes(PIECE + 1);
  const exact = big.subarray(0, PIECE);
  const local = path.join(tmp, 'big.bin');
  fs.writeFileSync(local, big);
  const r1 = await push([{ path: 'empty', content: Buffer.alloc(0) }, { path: 'one', content: Buffer.from('x') }, { path: 'd/exact.bin', content: exact }]);
  const first = JSON.parse(r1.json);
  assert.equal(r1.json, `{"previous_version_id":null,"version_id":"${first.version_id}"}`);
  const r2 = await client.pushFilesystemPaths(FS, [{ path: 'd/big.bin', localPath: local }], 'm', 'refs/heads/main');
  assert.equal(JSON.parse(r2.json).previous_version_id, first.version_id);

  const [pub1, pub2] = storage.files.published.map((x) => x.body);
  const sha = (b) => crypto.createHash('sha256').update(b).digest('hex');
  assert.deepEqual(pub1.mutations.map((m) => m.blobs), [
    [{ blob_id: sha(Buffer.alloc(0)), logical_len: 0 }],
    [{ blob_id: sha(Buffer.from('x')), logical_len: 1 }],
    [{ blob_id: sha(exact), logical_len: PIECE }],
  ]);
  assert.equal(pub1.retain_as_snapshot, false);
  assert.equal(pub1.expected_version_id, null);
  assert.deepEqual(pub1.uploads.map((u) => u.logical_len).sort((a, b) => a - b), [1, PIECE]);
  // The first piece of the local file is already stored: only the last byte goes up.
  assert.deepEqual(pub2.mutations[0].blobs, [{ blob_id: sha(exact), logical_len: PIECE }, { blob_id: sha(big.subarray(PIECE)), logical_len: 1 }]);
  assert.deepEqual(pub2.uploads, [{ blob_id: sha(big.subarray(PIECE)), logical_len: 1 }]);
  assert.equal(pub2.expected_version_id, first.version_id);
  for (const put of store.requests.filter((r) => r.method === 'PUT')) {
    assert.equal(put.headers.authorization, undefined);
    assert.equal(put.headers.traceparent, undefined);
  }

  for (const [p, want] of [['empty', Buffer.alloc(0)], ['one', Buffer.from('x')], ['d/exact.bin', exact], ['d/big.bin', big]]) {
    const r = await read(p);
    assert.ok(r.data.equals(want), p);
    assert.equal(r.fullSize, want.length);
    assert.equal(r.contentId, b3(want));
  }
  assert.equal(proxyCalls().length, 0);
  // Several plan pages, the first with after_offset 0 and the page limit.
  const pages = calls(/\/fs\/read-plan\/d\/big\.bin$/);
  assert.ok(pages.length >= 3);
  assert.equal(pages[0].query, 'after_offset=0&limit=4096');
});

test('a Buffer is taken at the call: bytes changed once the call has returned are not the ones published', async () => {
  storage.files.layout = { partSize: 4 * MiB };
  // Large enough to be copied in several steps on several threads, with an
  // uneven tail.
  const original = crypto.randomBytes(9 * MiB + 12345);
  const buf = Buffer.from(original);
  const pending = push([{ path: 'taken.bin', content: buf }]);
  buf.fill(0x55);
  await pending;
  const r = await read('taken.bin');
  assert.ok(r.data.equals(original));
  assert.equal(r.contentId, b3(original));
});

test('byte ranges at part edges come from the parts they cross; the result\'s keys in order, fullSize and traceId the file\'s', async () => {
  const keys = ['data', 'fullSize', 'traceId', 'contentId'];
  const data = crypto.randomBytes(10_000);
  await push([{ path: 'r.bin', content: data }]);
  assert.equal(stored('r.bin').parts.length, 10);
  assert.deepEqual([...new Set(stored('r.bin').parts.map((x) => x.compression))].sort(), ['raw', 'zstd']);
  for (const [o, l] of [[0, 1], [999, 2], [1000, 1000], [5, 25], [999, 1], [1000, 1], [9999, 1], [9000, 5000], [0, 10_000]]) {
    platform.reset();
    const r = await read('r.bin', o, l);
    assert.ok(r.data.equals(data.subarray(o, o + l)), `${o}+${l}`);
    assert.deepEqual(Object.keys(r), keys);
    assert.equal(r.fullSize, 10_000);
    const first = calls(/\/fs\/read-plan\//)[0];
    assert.equal(r.traceId, /^00-([0-9a-f]{32})-/.exec(first.headers.traceparent)[1]);
  }
  assert.equal(proxyCalls().length, 0);
  // A range at the end of the file goes to the proxy, which answers no bytes.
  const end = await read('r.bin', 10_000, 10);
  assert.equal(end.data.length, 0);
  assert.deepEqual(Object.keys(end), keys);
  assert.equal(end.fullSize, 10_000);
  assert.equal(proxyCalls()[0].headers.range, 'bytes=10000-10009');
});

test('inline content and a path that needs encoding', async () => {
  const p = 'dir with space/ü#1.txt';
  await push([{ path: p, content: Buffer.from('hello') }]);
  const r = await read(p, 1, 3);
  assert.equal(r.data.toString(), 'ell');
  assert.equal(calls(/\/fs\/read-plan\//)[0].path.endsWith('/fs/read-plan/dir%20with%20space/%C3%BC%231.txt'), true);
  assert.equal(store.requests.filter((x) => x.method === 'GET').length, 0);
});

test('soft failures of the direct route read through the proxy, checked against the plan', async () => {
  const data = crypto.randomBytes(800);
  for (const faults of [[{ status: 503 }, { status: 503 }, { status: 503 }], [{ status: 404 }], [{ truncate: 5 }], [{ extra: 1 }], Array(10).fill({ reset: true })]) {
    storage.repos.clear();
    storage.addRepo(P, FS, { kind: 'filesystem' });
    await push([{ path: 'f', content: data }]);
    platform.reset();
    store.resetStats();
    store.fault('GET', objectKey(stored('f').parts[0].url), ...faults);
    const r = await read('f');
    assert.ok(r.data.equals(data), JSON.stringify(faults));
    assert.equal(proxyCalls().length, 1, JSON.stringify(faults));
    assert.equal(r.traceId, /^00-([0-9a-f]{32})-/.exec(proxyCalls()[0].headers.traceparent)[1]);
  }
  // Two 503s and then the part: no proxy read.
  platform.reset();
  store.fault('GET', objectKey(stored('f').parts[0].url), { status: 503 }, { status: 503 });
  assert.ok((await read('f')).data.equals(data));
  assert.equal(proxyCalls().length, 0);
  // A 200 with the whole object serves a part at offset 0 only.
  store.fault('GET', objectKey(stored('f').parts[0].url), { whole: true });
  assert.ok((await read('f')).data.equals(data));
  assert.equal(proxyCalls().length, 0);
});

test('verification failures reject with their rule, never retried and never handed to the proxy', async () => {
  const data = crypto.randomBytes(3000);
  await push([{ path: 'v', content: data }]);
  const key = objectKey(stored('v').parts[0].url);
  store.fault('GET', key, { corrupt: true });
  let e = await jsError(read('v'));
  assert.equal(e.category, 'internal');
  assert.equal(e.message, rule('stored filesystem content checksum mismatch'));

  // A part whose bytes do not hash to its content id.
  const bytes = Buffer.from('a'.repeat(2000));
  install('leaf', bytes, [{ bytes, body: bytes, content_id: '0'.repeat(64) }]);
  e = await jsError(read('leaf'));
  assert.equal(e.message, rule('logical filesystem content checksum mismatch'));
  // The whole file's id is checked after its parts.
  install('whole', bytes, [{ bytes, body: bytes }], { id: b3(Buffer.from('other')) });
  e = await jsError(read('whole'));
  assert.equal(e.message, rule('logical filesystem content checksum mismatch'));
  // ...but a proper range is not checked as a whole.
  assert.equal((await read('whole', 10, 5)).data.toString(), 'aaaaa');

  // A zstd bomb stops one byte past its declared length; a cut frame fails.
  const zeros = Buffer.alloc(4 * MiB);
  const bomb = execFileSync('zstd', ['-q', '-c'], { input: zeros });
  install('bomb', zeros.subarray(0, 1000), [{ bytes: zeros.subarray(0, 1000), body: bomb, compression: 'zstd' }]);
  e = await jsError(read('bomb'));
  assert.equal(e.message, rule('zstd filesystem content expands to 1001 bytes, expected 1000'));
  const text = crypto.randomBytes(5000);
  const frame = execFileSync('zstd', ['-q', '-c'], { input: text });
  install('cut', text, [{ bytes: text, body: frame.subarray(0, frame.length - 4), compression: 'zstd' }]);
  e = await jsError(read('cut'));
  assert.match(e.message, /^Client error: invalid native filesystem read response: (failed to decompress filesystem content: |zstd filesystem content expands to \d+ bytes, expected 5000$)/);
  // zstd -d agrees with what the client accepts.
  install('good', text, [{ bytes: text, body: frame, compression: 'zstd' }]);
  assert.ok((await read('good')).data.equals(execFileSync('zstd', ['-d', '-q', '-c'], { input: frame })));
  assert.equal(proxyCalls().length, 0);
  assert.equal(calls(/\/fs\/read-plan\/cut$/).length, 1);
});

test('read-plan pages: identity change, cursor mismatch and coverage fail with their rules', async () => {
  const part = { offset: 0, stored_len: 1, logical_len: 1, compression: 'raw', content_id: 'x', hash_algorithm: 'sha256', url: store.url('k') };
  const page = (fields) => ({ json: { parts: [part], logical_len: 2, content_id: 'c', hash_algorithm: 'sha256', ...fields } });
  const route = '/project/:p/repos/:r/fs/read-plan/:f';
  for (const [pages, want] of [
    [[page({ next_offset: 1 }), page({ logical_len: 3 })], 'read-plan identity changed between immutable pages'],
    [[page({ next_offset: 2 })], 'read-plan pagination cursor did not match its described bytes'],
    [[page({})], 'read-plan parts do not cover the complete file'],
    [[page({ inline_base64: 'AAA' , parts: [] })], 'invalid inline filesystem content: '],
  ]) {
    platform.reset();
    platform.script('GET', route, ...pages);
    const e = await jsError(read('p'));
    assert.ok(e.message.startsWith(rule(want)), `${e.message} / ${want}`);
    assert.equal(store.requests.length, 0);
  }
});

test('proxy answers are checked: identity headers, total size and the exact range asked for', async () => {
  const data = crypto.randomBytes(100);
  await push([{ path: 'x', content: data }]);
  const parts = stored('x').parts;
  for (const p of parts) delete p.url; // the direct route cannot serve it
  const h = { 'x-covalmeric-content-id': stored('x').id, 'x-covalmeric-content-hash-algorithm': 'blake3' };
  const route = '/project/:p/repos/:r/fs/files/:f';
  const cases = [
    [{ headers: { ...h, 'x-covalmeric-content-id': '' }, body: data }, undefined, 'filesystem proxy omitted content identity'],
    [{ headers: { ...h, 'x-covalmeric-content-hash-algorithm': '' }, body: data }, undefined, 'filesystem proxy changed the read-plan hash algorithm'],
    [{ status: 206, headers: { ...h, 'content-range': 'bytes 0-99/*' }, body: data }, undefined, 'filesystem proxy omitted total size'],
    [{ status: 206, headers: { ...h, 'content-range': 'bytes 0-99/120' }, body: data }, undefined, 'filesystem proxy changed the read-plan logical length'],
    [{ headers: h, body: Buffer.alloc(100) }, undefined, 'logical filesystem content checksum mismatch'],
    [{ headers: { ...h, 'content-range': 'bytes 0-99/100' }, body: data.subarray(0, 99) }, undefined, 'filesystem proxy body did not match the requested logical length'],
    [{ status: 206, headers: { ...h, 'content-range': 'bytes 11-20/100' }, body: data.subarray(11, 21) }, [10, 10], 'filesystem proxy answered a different byte range'],
  ];
  for (const [answer, range, want] of cases) {
    platform.reset();
    platform.script('GET', route, answer);
    const e = await jsError(range ? read('x', ...range) : read('x'));
    assert.equal(e.message, rule(want));
  }
  platform.reset();
  platform.script('GET', route, { status: 206, headers: { ...h, 'content-range': 'bytes 10-19/100' }, body: Buffer.alloc(10) });
  assert.ok((await read('x', 10, 10)).data.equals(Buffer.alloc(10)), 'a ranged answer is not verified as a whole');
});

test('at most 8 part fetches and 8 uploads in flight at the store, assembled in plan order', async () => {
  const data = crypto.randomBytes(20_000);
  await push([{ path: 'many', content: data }]);
  const key = objectKey(stored('many').parts[0].url);
  // Later parts answer first.
  store.fault('GET', key, ...Array.from({ length: 20 }, (_, i) => ({ delayMs: 200 - i * 8 })));
  store.resetStats();
  assert.ok((await read('many')).data.equals(data));
  assert.equal(store.stats.maxByMethod.GET, 8);
  assert.equal(store.requests.filter((r) => r.method === 'GET').length, 20);

  const writes = Array.from({ length: 20 }, (_, i) => ({ path: `u/${i}`, content: crypto.randomBytes(100) }));
  for (const w of writes) {
    const id = crypto.createHash('sha256').update(w.content).digest('hex');
    store.fault('PUT', `blobs/${id}`, { delayMs: 60 });
  }
  store.resetStats();
  await push(writes);
  assert.equal(store.stats.maxByMethod.PUT, 8);
  assert.equal(storage.files.published.at(-1).body.uploads.length, 20);
});

test('a local file changed between hashing and upload fails the push; nothing is published', async () => {
  const local = path.join(tmp, 'changing.bin');
  const fifo = (p) => {
    fs.rmSync(p);
    execFileSync('mkfifo', [p]);
  };
  for (const change of [(p) => fs.writeFileSync(p, Buffer.alloc(5000, 1)), (p) => fs.truncateSync(p, 10), fifo]) {
    fs.writeFileSync(local, Buffer.alloc(5000, 0));
    storage.files.onTargets = () => change(local);
    const before = repo().fs.snapshot_id;
    const e = await jsError(client.pushFilesystemPaths(FS, [{ path: 'c', localPath: local }], 'm', 'main'));
    assert.equal(e.category, 'internal');
    assert.equal(e.message, `Client error: native publication source ${local} changed after it was hashed; nothing was published`);
    assert.equal(calls(/\/fs\/publish$/, 'POST').length, 0);
    assert.equal(repo().fs.snapshot_id, before);
    fs.rmSync(local);
  }
});

test('upload and publish failures: texts without the signed URL, the publish request retried by the storage retry only', async () => {
  const content = Buffer.from('payload');
  const id = crypto.createHash('sha256').update(content).digest('hex');
  store.fault('PUT', `blobs/${id}`, { status: 403, body: 'signature expired' });
  let e = await jsError(push([{ path: 'a', content }]));
  assert.deepEqual([e.category, e.status], ['remote_api', 403]);
  assert.match(e.message, /signature expired/);
  // More resets than every try can meet, each sent again on a fresh
  // connection when its kept one dies.
  store.fault('PUT', `blobs/${id}`, ...Array(40).fill({ reset: true }));
  e = await jsError(push([{ path: 'a', content }]));
  assert.ok(!e.message.includes(store.signature) && !e.message.includes('/o/'), e.message);
  assert.equal(calls(/\/fs\/publish$/, 'POST').length, 0);
  store.fault('PUT', `blobs/${id}`);

  platform.script('POST', '/project/:p/repos/:r/fs/publish', { status: 503, body: 'busy' });
  e = await jsError(push([{ path: 'a', content }]));
  assert.deepEqual([e.category, e.status], ['remote_api', 503]);
  assert.equal(calls(/\/fs\/publish$/, 'POST').length, 5);
  assert.equal(calls(/\/fs\/upload-leases$/, 'POST').length, 3);
  assert.equal(repo().fs.files?.get('a'), undefined);
});

test('lease fallback: an answer refused for a request with blobs is asked again with {}', async () => {
  platform.script('POST', '/project/:p/repos/:r/fs/upload-leases', { status: 400, body: 'too many blobs' }, REAL);
  await push([{ path: 'a', content: Buffer.from('1') }]);
  const leases = calls(/\/fs\/upload-leases$/, 'POST');
  assert.equal(leases.length, 2);
  assert.equal(leases[0].text, `{"blobs":[{"blob_id":"${crypto.createHash('sha256').update('1').digest('hex')}","logical_len":1}]}`);
  assert.equal(leases[1].text, '{}');
  // A lease with the checksum in capitals is refused before any target.
  platform.reset();
  storage.files.leaseFields = { checksum_algorithm: 'SHA256' };
  const e = await jsError(push([{ path: 'b', content: Buffer.from('2') }]));
  assert.equal(e.message, 'Client error: server returned unsupported direct upload transport "checksum_presigned_put" with checksum "SHA256"');
  assert.equal(calls(/\/targets$/, 'POST').length, 0);
});

test('a lease id that is not one path segment fails the push before any target, upload or publish', async () => {
  for (const id of ['', '.', '..']) {
    platform.reset();
    store.resetStats();
    storage.files.leaseFields = { lease_id: id };
    const e = await jsError(push([{ path: 'a', content: Buffer.from('lease') }]));
    assert.deepEqual([e.category, e.message], ['internal', `Client error: upload lease id ${JSON.stringify(id)} cannot be used as a path segment`], id);
    assert.deepEqual(platform.requests.filter((r) => /\/fs\/upload-leases\/|\/fs\/publish$/.test(r.path)).map((r) => r.path), [], id);
    assert.equal(store.requests.filter((r) => r.method === 'PUT').length, 0, id);
  }
});

test('a failed head ends the publication: the lease request in flight is abandoned unanswered', { timeout: 20000 }, async () => {
  // The lease request is never answered; the head fails once it is in flight.
  const front = await startHold(platform.url, { hold: (r) => /\/fs\/upload-leases$/.test(r.url), after: (r) => /\/fs\/head(\?|$)/.test(r.url) });
  try {
    platform.script('GET', '/project/:p/repos/:r/fs/head', { status: 403, body: 'no head for you' });
    const c = new NativeRepositoryClient(front.url, 'platform-key', 'org-1', 'prj-1');
    const e = await jsError(c.pushFilesystemFiles(FS, [{ path: 'a', content: Buffer.from('1') }], [], [], [], 'msg', 'main'));
    assert.deepEqual([e.category, e.status, e.message], ['sdk_usage', 403, 'no head for you']);
    assert.equal(front.held.length, 1);
    await front.held[0].closed;
    assert.equal(calls(/\/fs\/(publish|upload-leases)/, 'POST').length, 0);
  } finally {
    await front.close();
  }
});

// A child process pushes one local path and, once it has printed what came
// of it, exits; the parent measures how long the exit takes.
const exitChild = `
'use strict';
const path = require('node:path');
const root = process.argv[1];
const [, , local, waitMs] = process.argv;
const { NativeRepositoryClient } = require(path.join(root, 'index.js'));
const { startPlatform } = require(path.join(root, 'test/fakes/platform.js'));
const { attachStorage } = require(path.join(root, 'test/fakes/storage.js'));
(async () => {
  const platform = await startPlatform();
  attachStorage(platform).addRepo('proj-1', 'files', { kind: 'filesystem' });
  const client = new NativeRepositoryClient(platform.url, 'k', 'o', 'p');
  let outcome = 'pending';
  client.pushFilesystemPaths('files', [{ path: 'a', localPath: local }], 'm', 'main')
    .then(() => { outcome = 'resolved'; }, (e) => { outcome = JSON.parse(e.message).message; });
  await new Promise((r) => setTimeout(r, Number(waitMs)));
  const sent = platform.requests.map((r) => r.method + ' ' + r.path);
  process.stdout.write(JSON.stringify({ outcome, sent }) + '\\n', () => process.exit(0));
})();
`;

function exitAfterPush(local, waitMs) {
  return new Promise((resolve, reject) => {
    const root = path.join(__dirname, '..', '..');
    const p = spawn(process.execPath, ['-e', exitChild, root, local, String(waitMs)], { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    let printed;
    p.stdout.on('data', (d) => {
      out += d;
      if (printed === undefined && out.includes('\n')) printed = performance.now();
    });
    p.stderr.on('data', (d) => { err += d; });
    const guard = setTimeout(() => p.kill('SIGKILL'), 60000);
    p.on('exit', (code, signal) => {
      clearTimeout(guard);
      if (code !== 0 || printed === undefined) return reject(new Error(`child ended ${code} ${signal}: ${err}`));
      resolve({ ...JSON.parse(out), exitMs: performance.now() - printed });
    });
  });
}

test('a local path that is not a regular file is refused unread; exit stays prompt while a source is being read', { timeout: 120000 }, async () => {
  const fifo = path.join(tmp, 'pipe');
  execFileSync('mkfifo', [fifo]);
  const refused = await exitAfterPush(fifo, 1000);
  assert.equal(refused.outcome, `Client error: opening native publication source ${fifo}: not a regular file`);
  assert.deepEqual(refused.sent.filter((r) => /upload-leases|publish/.test(r)), []);
  assert.ok(refused.exitMs < 2000, `exit took ${refused.exitMs} ms`);
  // A large file still being hashed when the process exits.
  const sparse = path.join(tmp, 'sparse.bin');
  fs.closeSync(fs.openSync(sparse, 'w'));
  fs.truncateSync(sparse, 16 * 1024 * MiB);
  const reading = await exitAfterPush(sparse, 300);
  assert.equal(reading.outcome, 'pending');
  assert.ok(reading.exitMs < 2000, `exit took ${reading.exitMs} ms`);
  fs.rmSync(sparse);
  fs.rmSync(fifo);
});

test('metadata-only publications, operation ids and the mutation limit', async () => {
  await push([{ path: 'a', content: Buffer.from('1') }]);
  platform.reset();
  const r = await push([], { moves: [{ from: 'a', to: 'b' }], copies: [{ from: 'b', to: 'c' }], op: '' });
  const [m] = calls(/\/fs\/mutations$/, 'POST');
  assert.equal(m.text, '{"operation_id":"","message":"msg","mutations":[{"type":"move","from":"a","to":"b"},{"type":"copy","from":"b","to":"c"}]}');
  assert.equal(calls(/\/fs\/(head|upload-leases)/).length + calls(/\/fs\/upload-leases/, 'POST').length, 0);
  assert.equal(JSON.parse(r.json).version_id, repo().fs.snapshot_id);
  assert.deepEqual([...repo().fs.files.keys()].sort(), ['b', 'c']);

  await push([], { deletes: ['c'] });
  await push([], { deletes: ['b'] });
  const ids = calls(/\/fs\/mutations$/, 'POST').slice(1).map((x) => x.json.operation_id);
  for (const id of ids) assert.match(id, /^sdk-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.notEqual(ids[0], ids[1]);

  platform.reset();
  assert.ok(await push([], { deletes: Array.from({ length: 128 }, (_, i) => `n${i}`) }).catch((x) => x));
  platform.reset();
  const e = await jsError(push([], { deletes: Array.from({ length: 129 }, (_, i) => `n${i}`) }));
  assert.equal(e.message, 'Client error: metadata-only publication contains 129 mutations; the low-latency limit is 128');
  assert.equal(calls(/\/fs\/mutations$/, 'POST').length, 0);
});

test('argument errors reject before anything is sent', async () => {
  const usage = 'filesystem range requires a non-negative integer offset and positive integer length';
  for (const [o, l] of [[0, undefined], [undefined, 10], [-1, 10], [1.5, 10], [0, 0], [0, NaN], [0, Infinity], [Infinity, 1]]) {
    const e = await jsError(read('a', o, l));
    assert.deepEqual([e.category, e.status, e.message], ['sdk_usage', null, usage], `${o} ${l}`);
  }
  for (const ref of ['refs/heads/dev', 'MAIN', ' main']) {
    const e = await jsError(push([{ path: 'a', content: Buffer.from('x') }], { ref }));
    assert.deepEqual([e.category, e.status, e.message], ['sdk_usage', null, 'native filesystem writes must target the main head']);
    const p = await jsError(client.pushFilesystemPaths(FS, [], 'm', ref));
    assert.equal(p.message, 'native filesystem writes must target the main head');
  }
  assert.deepEqual(platform.requests.map((r) => r.path), []);

  let e = await jsError(read('a', 2 ** 63, 2 ** 63 + 2048));
  assert.deepEqual([e.category, e.message], ['internal', 'Client error: filesystem read range overflow']);
  e = await jsError(read('/a'));
  assert.equal(e.category, 'internal');
  e = await jsError(read('a', undefined, undefined, 'not-a-snapshot'));
  assert.equal(e.category, 'internal');
  e = await jsError(push([]));
  assert.equal(e.message, 'Client error: nothing to publish: no writes, deletions, moves, or copies given');
  e = await jsError(push([{ path: 'ok', content: Buffer.from('x') }], { moves: [{ from: 'a', to: '/b' }] }));
  assert.equal(e.category, 'internal');
  e = await jsError(client.pushFilesystemPaths(FS, [{ path: 'm', localPath: path.join(tmp, 'missing') }], 'm', ''));
  assert.match(e.message, new RegExp(`^Client error: opening native publication source ${path.join(tmp, 'missing')}: No such file or directory \\(os error 2\\)$`));
  assert.equal(platform.requests.filter((r) => /\/fs\/(upload-leases|publish|mutations)/.test(r.path)).length, 0);
});
