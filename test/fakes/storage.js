'use strict';
// A fake of the artifact-storage repository service, served by the fake
// platform on the same origin (a local API URL is also the repository base
// URL): repositories with branches, refs and an operations log, filesystems
// with trees, a head and snapshots, all in memory. Requests must carry the
// Basic authentication of a storage token the platform issued; answers are
// paged by `pageSize` (the client always asks for 1000). Faults are scripted
// through the platform (`platform.script('GET', '/project/:p/repos/:r/refs',
// { status: 503 }, platform.REAL)`), and the raw wire is in platform.requests.

const crypto = require('node:crypto');
const { attachFiles } = require('./storage_fs.js');
const { attachIngest } = require('./ingest.js');

const oid = () => crypto.randomBytes(20).toString('hex');
const ok = (json, status = 200) => ({ status, json });
const empty = (status = 204) => ({ status });
const fail = (status, body) => ({ status, body });

function page(items, query, pageSize) {
  const start = query.has('after') ? Number(query.get('after')) : 0;
  const size = Math.min(pageSize, Number(query.get('limit') ?? 1000));
  const slice = items.slice(start, start + size);
  const next = start + size < items.length ? String(start + size) : null;
  return { slice, next };
}

class StorageState {
  constructor(platform) {
    this.platform = platform;
    this.repos = new Map(); // "project/name" → repo
    this.pageSize = 1000;
    this.seq = 0;
  }

  key(project, name) {
    return `${project}/${name}`;
  }

  addRepo(project, name, fields = {}) {
    const head = oid();
    const kind = fields.kind ?? 'repository';
    const repo = {
      name,
      full_name: `${project}/${name}`,
      default_branch: fields.default_branch ?? 'main',
      status: 'active',
      kind,
      branches: [{ name: fields.default_branch ?? 'main', ref_name: `refs/heads/${fields.default_branch ?? 'main'}`, oid: head }],
      operations: [],
      fs: { generation: 1, snapshot_id: null, tree: new Map([['', []]]), snapshots: [] },
    };
    // Listings leave `kind` out for plain repositories, as the service may.
    repo.listed = () => {
      const r = { name: repo.name, full_name: repo.full_name, default_branch: repo.default_branch, status: repo.status };
      if (repo.kind !== 'repository') r.kind = repo.kind;
      return r;
    };
    repo.operations.push({
      op_id: `op-${++this.seq}`, repo: repo.full_name, actor: 'git-user', at_secs: 1_700_000_000 + this.seq,
      kind: 'create', result: 'ok', refs: [{ name: `refs/heads/${repo.default_branch}`, new: head }],
      pack_ids: [], old_pack_ids: [], old_pack_count: 0, object_count: 0, pack_bytes: 0,
    });
    this.repos.set(this.key(project, name), repo);
    return repo;
  }

  refs(repo) {
    return repo.branches.map((b) => ({ name: b.ref_name, oid: b.oid }));
  }

  // Basic authentication with a token the platform issued.
  authorized(headers) {
    const m = /^Basic (.+)$/.exec(headers.authorization ?? '');
    if (!m) return false;
    const [user, ...rest] = Buffer.from(m[1], 'base64').toString().split(':');
    const token = rest.join(':');
    return this.platform.state.storageTokens.some((t) => t.gitUsername === user && t.token === token) ||
      (this.acceptToken !== undefined && token === this.acceptToken);
  }
}

function routes(state) {
  const base = '/project/:project/repos/:repo';
  const guard = (fn) => (ctx) => {
    if (!state.authorized(ctx.headers)) return fail(401, 'bad credentials');
    return fn(ctx);
  };
  const withRepo = (fn) => guard((ctx) => {
    const repo = state.repos.get(state.key(ctx.p.project, ctx.p.repo));
    return repo ? fn(repo, ctx) : fail(404, `repository ${ctx.p.repo} not found`);
  });
  return [
    ['GET', '/project/:project/repos', guard(({ p, query }) => {
      let all = [...state.repos.values()].filter((r) => r.full_name.startsWith(`${p.project}/`));
      if (query.has('kind')) all = all.filter((r) => r.kind === query.get('kind'));
      const { slice, next } = page(all, query, state.pageSize);
      return ok({ project: p.project, repos: slice.map((r) => r.listed()), next_after: next });
    })],
    ['POST', base, guard(({ p, body }) => {
      if (state.repos.has(state.key(p.project, p.repo))) return fail(409, `repository ${p.repo} already exists`);
      state.addRepo(p.project, p.repo, { default_branch: body?.default_branch, kind: body?.kind });
      return empty(201);
    })],
    ['DELETE', base, withRepo((repo, { p }) => {
      state.repos.delete(state.key(p.project, p.repo));
      return empty();
    })],
    ['PUT', `${base}/status`, withRepo((repo, { query }) => {
      repo.status = query.get('status');
      return empty(200);
    })],
    ['POST', `${base}/fork/:base`, guard(({ p, query }) => {
      const from = state.repos.get(state.key(p.project, p.base));
      if (!from) return fail(404, `repository ${p.base} not found`);
      if (state.repos.has(state.key(p.project, p.repo))) return fail(409, `repository ${p.repo} already exists`);
      const copy = state.addRepo(p.project, p.repo, { default_branch: from.default_branch, kind: from.kind });
      copy.branches = from.branches.map((b) => ({ ...b }));
      copy.fs.tree = new Map(from.fs.tree);
      copy.fs.snapshot_id = query.get('snapshot') ?? from.fs.snapshot_id;
      return empty(201);
    })],
    ['GET', `${base}/meta`, withRepo((repo) => {
      const { name, full_name, default_branch, status } = repo;
      return ok(repo.kind === 'repository' ? { name, full_name, default_branch, status } : { name, full_name, default_branch, status, kind: repo.kind });
    })],
    ['GET', `${base}/refs`, withRepo((repo) => ok({ repo: repo.full_name, refs: state.refs(repo) }))],
    ['GET', `${base}/branches`, withRepo((repo) => ok({ repo: repo.full_name, branches: repo.branches }))],
    ['DELETE', `${base}/branches/:branch`, withRepo((repo, { p }) => {
      const before = repo.branches.length;
      repo.branches = repo.branches.filter((b) => b.name !== p.branch);
      return before === repo.branches.length ? fail(404, `branch ${p.branch} not found`) : empty();
    })],
    ['GET', `${base}/admin/operations`, withRepo((repo, { query }) => {
      const { slice, next } = page(repo.operations, query, state.pageSize);
      return ok({ repo: repo.full_name, operations: slice, next_after: next });
    })],
    ['GET', `${base}/fs/head`, withRepo((repo) => {
      const h = { generation: repo.fs.generation };
      if (repo.fs.snapshot_id) h.snapshot_id = repo.fs.snapshot_id;
      return ok(h);
    })],
    ['GET', `${base}/fs/entries`, withRepo((repo, { query }) => {
      const entries = repo.fs.tree.get(query.get('path') ?? '');
      if (!entries) return fail(404, 'no such directory');
      const { slice, next } = page(entries, query, state.pageSize);
      return ok({ entries: slice, truncated: next !== null, next_after: next });
    })],
    ['GET', `${base}/fs/snapshots`, withRepo((repo, { query }) => {
      const { slice, next } = page(repo.fs.snapshots, query, state.pageSize);
      const answer = { snapshots: slice };
      if (next !== null) answer.next_after = next;
      return ok(answer);
    })],
    ['POST', `${base}/fs/snapshots`, withRepo((repo, { body }) => {
      const id = crypto.createHash('sha256').update(`${repo.full_name}/${++state.seq}`).digest('hex');
      const snap = { snapshot_id: id, created_at_ms: 1_700_000_000_000 + state.seq, message: body.message, snapshot_class: 'permanent_snapshot', permanence_epoch: 1 };
      repo.fs.snapshots.push(snap);
      repo.fs.snapshot_id = id;
      return ok({ snapshot_id: id, snapshot_class: snap.snapshot_class, message: body.message || undefined });
    })],
    ['GET', `${base}/fs/snapshots/:id`, withRepo((repo, { p }) => {
      const s = repo.fs.snapshots.find((x) => x.snapshot_id === p.id);
      return s ? ok(s) : fail(404, 'no such snapshot');
    })],
    ['DELETE', `${base}/fs/snapshots/:id`, withRepo((repo, { p, query }) => {
      const s = repo.fs.snapshots.find((x) => x.snapshot_id === p.id);
      if (!s) return fail(404, 'no such snapshot');
      if (String(s.permanence_epoch) !== query.get('expected_permanence_epoch')) return fail(409, 'permanence epoch changed');
      repo.fs.snapshots = repo.fs.snapshots.filter((x) => x !== s);
      return empty();
    })],
  ];
}

// Adds the repository service to a fake platform; returns its state.
function attachStorage(platform) {
  const state = new StorageState(platform);
  platform.addRoutes(routes(state));
  state.files = attachFiles(platform, state);
  state.ingest = attachIngest(state, platform);
  return state;
}

module.exports = { attachStorage };
