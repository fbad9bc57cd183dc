'use strict';
// The ingest service of the fake repository service: sessions, the
// missing-chunk query, small-file batches, plain and file-form chunk packs,
// staging targets on this origin and staged packs (decoded with the zstd
// command line), commits that rebuild every file from what was received,
// commit jobs read at once or long-polled, workspace checkpoints and
// snapshots, merges and conflict records. Chunks live in one SHA-256 store
// shared by every session and repository. Each upload phase counts its
// requests in flight (`inflight.max`), holding every answer `holdMs`.
// Status faults are scripted through the platform as for any other route.

const crypto = require('node:crypto');
const { execFileSync } = require('node:child_process');

const sha256 = (b) => crypto.createHash('sha256').update(b).digest('hex');
const blobOid = (b) => crypto.createHash('sha1').update(`blob ${b.length}\0`).update(b).digest('hex');
const fail = (status, body) => ({ status, body });
const ok = (json, status = 200) => ({ status, json });

// Records of 32 digest bytes, a 4-byte length and the bytes.
function readChunkRecords(buf, at, end, count) {
  const out = [];
  while (count === undefined ? at < end : out.length < count) {
    if (at + 36 > buf.length) throw new Error('truncated chunk record');
    const hash = buf.subarray(at, at + 32).toString('hex');
    const len = buf.readUInt32BE(at + 32);
    const bytes = buf.subarray(at + 36, at + 36 + len);
    if (bytes.length !== len) throw new Error('truncated chunk bytes');
    out.push({ hash, bytes });
    at += 36 + len;
  }
  return { chunks: out, at };
}

// What a session announces unless a test says otherwise.
const defaults = Object.freeze({
  cdc_min_bytes: 2048, cdc_avg_bytes: 8192, cdc_max_bytes: 65536,
  max_hashes_per_query: 1000, max_chunk_bytes: 16 << 20,
  features: Object.freeze(['batch_files', 'token_commits', 'oid_files']),
  small_file_max_bytes: 1024, max_batch_files: 64,
});

class IngestState {
  constructor(storage) {
    this.storage = storage;
    this.chunks = new Map(); // sha256 hex → Buffer (or length when bytes are not kept)
    this.keepBytes = true;
    this.session = { ...defaults, features: [...defaults.features] };
    this.staging = true; // false: the staging request is answered 404
    this.holdMs = 0;
    this.commitMode = 'async'; // 'sync': 200 with the final job; 'async': 202 and readings
    this.jobReadings = 2; // unfinished readings before a job is final
    this.reset();
  }

  reset() {
    this.sessions = new Map();
    this.tokens = new Map(); // token → Buffer of the file it names
    this.staged = new Map(); // pack id → Buffer
    this.jobs = new Map();
    this.commits = []; // { repo, branch, body, files: Map path → { bytes, mode, oid } }
    this.uploads = { chunks: 0, bytes: 0 };
    this.inflight = { now: {}, max: {} };
    this.merges = []; // scripted merge answers: { status, json | body }
    this.conflicts = new Map(); // commit → record
    this.seq = 0;
  }

  begin(phase) {
    const n = (this.inflight.now[phase] ?? 0) + 1;
    this.inflight.now[phase] = n;
    this.inflight.max[phase] = Math.max(this.inflight.max[phase] ?? 0, n);
    return () => { this.inflight.now[phase] -= 1; };
  }

  // The answer after holdMs, the phase counted in flight meanwhile.
  held(phase, answer) {
    const end = this.begin(phase);
    setTimeout(end, this.holdMs);
    return { ...answer, delayMs: this.holdMs };
  }

  store(hash, bytes) {
    if (sha256(bytes) !== hash) throw new Error(`chunk ${hash} does not match its bytes`);
    this.uploads.chunks += 1;
    this.uploads.bytes += bytes.length;
    if (!this.chunks.has(hash)) this.chunks.set(hash, this.keepBytes ? Buffer.from(bytes) : bytes.length);
  }

  chunk(hash) {
    const c = this.chunks.get(hash);
    if (c === undefined) throw new Error(`chunk ${hash} was never uploaded`);
    if (typeof c === 'number') return null;
    return c;
  }

  // One entry of a commit as the file's bytes.
  rebuild(entry) {
    if (entry.oid !== undefined) return { oid: entry.oid };
    let bytes = null;
    if (entry.chunks?.length) {
      const parts = entry.chunks.map((c) => {
        const b = this.chunk(c.hash);
        if (b && b.length !== c.size) throw new Error(`chunk ${c.hash} has ${b.length} bytes, not ${c.size}`);
        return b;
      });
      bytes = parts.includes(null) ? null : Buffer.concat(parts);
    }
    if (entry.file_token !== undefined) {
      const t = this.tokens.get(entry.file_token);
      if (!t) throw new Error(`file token ${entry.file_token} was never uploaded`);
      if (t.parts) {
        t.parts.sort((a, b) => a.offset - b.offset);
        let at = 0;
        for (const part of t.parts) {
          if (part.offset !== at) throw new Error(`file token ${entry.file_token} has a gap or overlap at ${at}`);
          at += part.length;
        }
        if (at !== t.total) throw new Error(`file token ${entry.file_token} is incomplete`);
        if (!this.keepBytes) return { oid: t.oid ?? null };
      }
      if (!this.keepBytes) return { oid: t.oid };
      const whole = t.parts ? Buffer.concat(t.parts.map((p) => p.bytes)) : t.bytes;
      if (bytes && !bytes.equals(whole)) throw new Error(`file token ${entry.file_token} and chunks disagree`);
      bytes = whole;
    }
    if (entry.content !== undefined) bytes = Buffer.from(entry.content);
    if (bytes === null) return { oid: null };
    return { bytes, oid: blobOid(bytes) };
  }

  commit(repo, body, wsPath) {
    if (!this.sessions.has(body.session_id)) throw new Error('unknown session');
    const files = new Map();
    for (const e of body.files) {
      if (e.delete) { files.set(e.path, { deleted: true }); continue; }
      files.set(e.path, { ...this.rebuild(e), mode: e.mode });
    }
    const oid = crypto.randomBytes(20).toString('hex');
    const record = { repo, branch: body.branch, workspace: wsPath, body, files, oid };
    this.commits.push(record);
    if (body.branch !== undefined) {
      const b = repo.branches.find((x) => x.name === body.branch);
      if (b) b.oid = oid; else repo.branches.push({ name: body.branch, ref_name: `refs/heads/${body.branch}`, oid });
    }
    const job = {
      job_id: `job/${++this.seq} x`, state: 'running', generation: 1, reads: 0,
      final: { commit: oid, tree: crypto.randomBytes(20).toString('hex'), ref_name: body.branch ? `refs/heads/${body.branch}` : `refs/workspaces/${wsPath}`, created: true },
    };
    this.jobs.set(job.job_id, job);
    return job;
  }

  jobView(job) {
    if (job.reads >= this.jobReadings) return { job_id: job.job_id, state: 'committed', generation: job.generation, ...job.final };
    return { job_id: job.job_id, state: 'running', generation: job.generation, phase: 'writing', read_back: { done: job.reads, total: this.jobReadings } };
  }
}

function routes(state, storage) {
  const base = '/project/:project/repos/:repo';
  const withRepo = (fn) => (ctx) => {
    if (!storage.authorized(ctx.headers)) return fail(401, 'bad credentials');
    const repo = storage.repos.get(storage.key(ctx.p.project, ctx.p.repo));
    if (!repo) return fail(404, `repository ${ctx.p.repo} not found`);
    try {
      return fn(repo, ctx);
    } catch (e) {
      return fail(400, e.message);
    }
  };
  const session = (ctx) => {
    const s = state.sessions.get(ctx.p.sid);
    if (!s) throw new Error(`unknown session ${ctx.p.sid}`);
    return s;
  };
  const ingest = `${base}/ingest/sessions`;
  return [
    ['POST', ingest, withRepo((repo, { p }) => {
      const id = `sess/${++state.seq} ${p.repo}`;
      state.sessions.set(id, { repo });
      return ok({ session_id: id, ...state.session });
    })],
    ['POST', `${ingest}/:sid/missing`, withRepo((repo, ctx) => {
      session(ctx);
      return ok({ missing: ctx.body.hashes.filter((h) => !state.chunks.has(h)) });
    })],
    ['PUT', `${ingest}/:sid/files`, withRepo((repo, ctx) => {
      session(ctx);
      const buf = ctx.raw;
      const files = [];
      let at = 0;
      while (at < buf.length) {
        const tlen = buf.readUInt16BE(at);
        const total = Number(buf.readBigUInt64BE(at + 2));
        const count = buf.readUInt32BE(at + 10);
        const token = buf.subarray(at + 14, at + 14 + tlen).toString();
        const read = readChunkRecords(buf, at + 14 + tlen, buf.length, count);
        at = read.at;
        for (const c of read.chunks) state.store(c.hash, c.bytes);
        const bytes = Buffer.concat(read.chunks.map((c) => c.bytes));
        if (bytes.length !== total) throw new Error(`file ${token} has ${bytes.length} bytes, not ${total}`);
        state.tokens.set(token, { bytes: state.keepBytes ? bytes : null, oid: blobOid(bytes) });
        files.push({ token, oid: blobOid(bytes), deduplicated: false });
      }
      return state.held('files', ok({ files }));
    })],
    ['PUT', `${ingest}/:sid/chunks`, withRepo((repo, ctx) => {
      session(ctx);
      const { chunks } = readChunkRecords(ctx.raw, 0, ctx.raw.length);
      for (const c of chunks) state.store(c.hash, c.bytes);
      const token = ctx.query.get('file');
      if (token === null) return state.held('packs', { status: 200, body: 'stored' });
      const t = state.tokens.get(token) ?? { parts: [], total: Number(ctx.query.get('file_total')) };
      const length = chunks.reduce((a, c) => a + c.bytes.length, 0);
      const offset = Number(ctx.query.get('file_offset'));
      t.parts.push({ offset, length, bytes: state.keepBytes ? Buffer.concat(chunks.map((c) => c.bytes)) : null });
      if (!state.keepBytes) {
        // Bytes are not kept: the blob id of the rebuilt file is taken as its
        // parts arrive in order.
        t.hasher ??= crypto.createHash('sha1').update(`blob ${t.total}\0`);
        t.next ??= 0;
        if (offset === t.next) for (const c of chunks) t.hasher.update(c.bytes);
        else t.unordered = true;
        t.next += length;
        if (t.next === t.total && !t.unordered) t.oid = t.hasher.digest('hex');
      }
      state.tokens.set(token, t);
      return state.held('wholeFiles', { status: 200 });
    })],
    ['POST', `${ingest}/:sid/staging`, withRepo((repo, ctx) => {
      session(ctx);
      if (!state.staging) return fail(404, 'no staging here');
      const id = `pack-${++state.seq}`;
      return ok({ pack_id: id, url: `${state.origin}/__staging/${id}?X-Signature=secret-${id}` });
    })],
    ['PUT', '/__staging/:id', (ctx) => {
      if (ctx.headers.authorization !== undefined || ctx.headers.traceparent !== undefined) return fail(400, 'a presigned PUT carries no credential');
      state.staged.set(ctx.p.id, ctx.raw);
      return state.held('staged', { status: 200 });
    }],
    ['POST', `${ingest}/:sid/staged`, withRepo((repo, ctx) => {
      session(ctx);
      const pack = state.staged.get(ctx.body.pack_id);
      if (!pack) throw new Error(`pack ${ctx.body.pack_id} was never put`);
      for (const e of ctx.body.entries) {
        const frame = pack.subarray(e.offset, e.offset + e.length);
        const bytes = execFileSync('zstd', ['-d', '-c', '-q'], { input: frame, maxBuffer: 64 << 20 });
        if (bytes.length !== e.size) throw new Error(`staged chunk ${e.hash} has ${bytes.length} bytes, not ${e.size}`);
        state.store(e.hash, bytes);
      }
      return { status: 204 };
    })],
    ['POST', `${base}/commits`, withRepo((repo, ctx) => {
      const job = state.commit(repo, ctx.body);
      state.commits.at(-1).headers = ctx.headers;
      if (state.commitMode === 'sync') return ok(state.jobView({ ...job, reads: Infinity }));
      return ok({ job_id: job.job_id, state: 'queued', generation: job.generation }, 202);
    })],
    ['POST', `${base}/workspaces/:ws/snapshots`, withRepo((repo, ctx) => {
      const job = state.commit(repo, ctx.body, ctx.p.ws);
      state.commits.at(-1).headers = ctx.headers;
      return ok({ job_id: job.job_id, state: 'queued', generation: job.generation }, 202);
    })],
    ['GET', `${base}/commits/jobs/:id`, withRepo((repo, ctx) => {
      const job = state.jobs.get(ctx.p.id);
      if (!job) return fail(404, 'no such job');
      job.reads += 1;
      job.generation += 1;
      return ok(state.jobView(job));
    })],
    ['PUT', `${base}/workspaces/:ws/checkpoint`, withRepo((repo, ctx) => {
      const b = ctx.body;
      const c = state.commit(repo, b, ctx.p.ws);
      return ok({
        format_ver: 1, workspace_id: ctx.p.ws, ref_name: `refs/workspaces/${ctx.p.ws}`, generation: b.generation,
        checkpoint_id: b.checkpoint_id, base: b.base, snapshot_tip: c.final.commit, tree: c.final.tree,
        created_at_ms: 1_700_000_000_000, updated_at_ms: 1_700_000_000_001,
      });
    })],
    ['POST', `${base}/merge`, withRepo(() => {
      const a = state.merges.length > 1 ? state.merges.shift() : state.merges[0];
      return a ?? ok({ ours: 'o', theirs: 't', clean: true, fast_forward: false, already_merged: false, changed_paths: 0, conflicts: [], stats: { trees_read: 0, entries_compared: 0, blobs_merged: 0, wall_ms: 0 } });
    })],
    ['GET', `${base}/commits/:commit/conflicts`, withRepo((repo, ctx) => {
      const r = state.conflicts.get(ctx.p.commit);
      return r === undefined ? fail(404, 'no conflict record') : ok(r);
    })],
  ];
}

// Adds the ingest service to a storage fake (test/fakes/storage.js).
function attachIngest(storage, platform) {
  const state = new IngestState(storage);
  state.origin = platform.url;
  platform.addRoutes(routes(state, storage));
  return state;
}

module.exports = { attachIngest, defaults };
