'use strict';
// Files of native filesystems for the storage fake: direct publication
// (upload leases, blob targets on an object store, fs/publish and
// fs/mutations) into an in-memory model, and reads of what was published
// through read plans the fake makes (inline content, raw and zstd parts in
// one stored object per file, several pages) and the filesystem proxy.
//
//   const files = storage.files;      // attached by attachStorage
//   files.useStore(await startObjectStore());
//   files.layout = { inlineMax: 16, partSize: 1 << 20, pageParts: 3 };
//
// Content ids are BLAKE3 with the content prefix (computed by b3sum) or
// SHA-256, as `layout.algorithm` says; parts alternate raw and zstd (the
// zstd command line) unless `layout.compression` names one.

const crypto = require('node:crypto');
const { execFileSync } = require('node:child_process');

const PREFIX = Buffer.concat([Buffer.from('covalmeric.fs.file-content.v1'), Buffer.alloc(1)]);
const PIECE = 64 * 1024 * 1024;

const sha256 = (b) => crypto.createHash('sha256').update(b).digest('hex');
const blake3 = (b) =>
  execFileSync('b3sum', ['--no-names'], { input: Buffer.concat([PREFIX, b]), maxBuffer: 1 << 20 }).toString().trim();
const contentId = (alg, b) => (alg === 'blake3' ? blake3(b) : sha256(b));
const zstd = (b) => execFileSync('zstd', ['-q', '-c', '-1'], { input: b, maxBuffer: 2 * b.length + (1 << 20) });

const ok = (json, status = 200) => ({ status, json });
const fail = (status, body) => ({ status, body });

class FilesystemFiles {
  constructor(storage) {
    this.storage = storage;
    this.store = null;
    this.layout = {};
    this.leases = new Map();
    this.leaseFields = {}; // merged into every lease answer
    this.seq = 0;
  }

  useStore(store) {
    this.store = store;
  }

  files(repo) {
    repo.fs.files ??= new Map(); // path → { content, stored }
    return repo.fs.files;
  }

  blob(id) {
    return this.store.objects.get(`blobs/${id}`);
  }

  // The stored form of one file: parts of one object, and their plan entries.
  store_file(repo, content) {
    const l = { inlineMax: 16, partSize: 1 << 20, algorithm: 'blake3', ...this.layout };
    const id = contentId(l.algorithm, content);
    if (content.length <= l.inlineMax) return { id, algorithm: l.algorithm, inline: content, parts: [] };
    const key = `files/${++this.seq}`;
    const stored = [];
    const parts = [];
    let offset = 0;
    for (let at = 0, i = 0; at < content.length; at += l.partSize, i++) {
      const bytes = content.subarray(at, Math.min(content.length, at + l.partSize));
      const compression = l.compression ?? (i % 2 ? 'zstd' : 'raw');
      const body = compression === 'zstd' ? zstd(bytes) : bytes;
      const alg = l.partAlgorithm ?? (i % 2 ? 'sha256' : 'blake3');
      parts.push({
        offset, stored_len: body.length, logical_len: bytes.length, compression,
        content_id: contentId(alg, bytes), hash_algorithm: alg, url: this.store.url(key),
        stored_checksum_sha256: sha256(body),
      });
      stored.push(body);
      offset += body.length;
    }
    this.store.objects.set(key, Buffer.concat(stored));
    return { id, algorithm: l.algorithm, parts };
  }

  readPlan(repo, path, query) {
    const f = this.files(repo).get(path);
    if (!f) return fail(404, `no such file ${path}`);
    const { stored } = f;
    const pageParts = this.layout.pageParts ?? 1000;
    const after = Number(query.get('after_offset') ?? 0);
    const limit = Math.min(Number(query.get('limit') ?? 4096), pageParts);
    const page = { parts: [], logical_len: f.content.length, content_id: stored.id, hash_algorithm: stored.algorithm };
    if (stored.inline) {
      page.inline_base64 = stored.inline.toString('base64');
      return ok(page);
    }
    let at = 0;
    let i = 0;
    while (i < stored.parts.length && at < after) at += stored.parts[i++].logical_len;
    for (; i < stored.parts.length && page.parts.length < limit; i++) {
      page.parts.push(stored.parts[i]);
      at += stored.parts[i].logical_len;
    }
    if (i < stored.parts.length) page.next_offset = at;
    return ok(page);
  }

  proxyRead(repo, path, headers) {
    const f = this.files(repo).get(path);
    if (!f) return fail(404, `no such file ${path}`);
    const total = f.content.length;
    const h = { 'x-covalmeric-content-id': f.stored.id, 'x-covalmeric-content-hash-algorithm': f.stored.algorithm };
    const m = /^bytes=(\d+)-(\d+)$/.exec(headers.range ?? '');
    if (!m) return { status: 200, headers: h, body: f.content };
    const from = Number(m[1]);
    const to = Math.min(Number(m[2]), total - 1);
    if (from >= total) return { status: 206, headers: { ...h, 'content-range': `bytes */${total}` }, body: '' };
    return { status: 206, headers: { ...h, 'content-range': `bytes ${from}-${to}/${total}` }, body: f.content.subarray(from, to + 1) };
  }

  lease(body) {
    const id = `lease-${++this.seq}`;
    this.leases.set(id, { blobs: body?.blobs ?? [] });
    return ok({
      lease_id: id, expires_at_ms: Date.now() + 600_000, transport: 'checksum_presigned_put',
      checksum_algorithm: 'sha256', max_blob_bytes: PIECE, max_targets_per_request: 100,
      max_parts_per_file: 10000, ...this.leaseFields,
    });
  }

  targets(leaseId, body) {
    if (!this.leases.has(leaseId)) return fail(404, 'no such lease');
    if (this.onTargets) this.onTargets(body);
    return ok({
      targets: (body?.blobs ?? []).map((b) => {
        if (this.blob(b.blob_id)) return { blob_id: b.blob_id, logical_len: b.logical_len, already_present: true };
        return {
          blob_id: b.blob_id, logical_len: b.logical_len, already_present: false,
          checksum_sha256: Buffer.from(b.blob_id, 'hex').toString('base64'), url: this.store.url(`blobs/${b.blob_id}`),
        };
      }),
    });
  }

  // Applies mutations to a copy of the file map; a failure changes nothing.
  apply(repo, body) {
    if (body.expected_version_id !== undefined && body.expected_version_id !== repo.fs.snapshot_id) {
      return fail(409, 'filesystem version changed');
    }
    const next = new Map(this.files(repo));
    for (const m of body.mutations ?? []) {
      if (m.type === 'put') {
        const pieces = [];
        for (const b of m.blobs) {
          if (b.logical_len === 0) continue;
          const bytes = this.blob(b.blob_id);
          if (!bytes || bytes.length !== b.logical_len) return fail(400, `blob ${b.blob_id} was not uploaded`);
          pieces.push(bytes);
        }
        // layout.readable false keeps only the names (benchmarks of uploads).
        if (this.layout.readable === false) {
          next.set(m.path, { content: null, stored: null });
          continue;
        }
        const content = Buffer.concat(pieces);
        next.set(m.path, { content, stored: this.store_file(repo, content) });
      } else if (m.type === 'delete') {
        if (!next.delete(m.path)) return fail(404, `no such file ${m.path}`);
      } else if (m.type === 'move' || m.type === 'copy') {
        const f = next.get(m.from);
        if (!f) return fail(404, `no such file ${m.from}`);
        next.set(m.to, f);
        if (m.type === 'move') next.delete(m.from);
      } else {
        return fail(400, `unknown mutation ${m.type}`);
      }
    }
    const previous = repo.fs.snapshot_id;
    const version = crypto.createHash('sha256').update(`${repo.full_name}/v${++this.seq}`).digest('hex');
    repo.fs.files = next;
    repo.fs.snapshot_id = version;
    repo.fs.generation++;
    this.published.push({ repo: repo.full_name, body });
    const answer = { version_id: version };
    if (previous) answer.previous_version_id = previous;
    return ok(answer);
  }
}

// Routes for file paths of 1 to 8 segments.
function pathRoutes(prefix, make) {
  const out = [];
  for (let n = 1; n <= 8; n++) {
    const segs = Array.from({ length: n }, (_, i) => `:s${i}`);
    out.push(make(`${prefix}/${segs.join('/')}`, (p) => segs.map((s) => p[s.slice(1)]).join('/')));
  }
  return out;
}

// Adds the file routes to the storage fake's state; returns the model.
function attachFiles(platform, storage) {
  const files = new FilesystemFiles(storage);
  files.published = [];
  const base = '/project/:project/repos/:repo';
  const withRepo = (fn) => (ctx) => {
    if (!storage.authorized(ctx.headers)) return fail(401, 'bad credentials');
    const repo = storage.repos.get(storage.key(ctx.p.project, ctx.p.repo));
    return repo ? fn(repo, ctx) : fail(404, `repository ${ctx.p.repo} not found`);
  };
  platform.addRoutes(fileRoutes(files, base, withRepo));
  return files;
}

function fileRoutes(files, base, withRepo) {
  return [
    ...pathRoutes(`${base}/fs/read-plan`, (pattern, path) => ['GET', pattern, withRepo((repo, { p, query }) => files.readPlan(repo, path(p), query))]),
    ...pathRoutes(`${base}/fs/files`, (pattern, path) => ['GET', pattern, withRepo((repo, { p, headers }) => files.proxyRead(repo, path(p), headers))]),
    ['POST', `${base}/fs/upload-leases`, withRepo((repo, { body }) => files.lease(body))],
    ['POST', `${base}/fs/upload-leases/:lease/targets`, withRepo((repo, { p, body }) => files.targets(p.lease, body))],
    ['POST', `${base}/fs/publish`, withRepo((repo, { body }) => {
      if (!files.leases.has(body?.lease_id)) return fail(400, 'unknown lease');
      return files.apply(repo, body);
    })],
    ['POST', `${base}/fs/mutations`, withRepo((repo, { body }) => files.apply(repo, { ...body, expected_version_id: undefined }))],
  ];
}

module.exports = { attachFiles };
