'use strict';
// A loopback fake of the platform's sandbox API: sandboxes, pools, snapshots,
// archived sandboxes, logs and template lookups, served both under
// "/v1/namespaces/{ns}/" and directly under "/", kept in memory so that a
// program can run a whole life cycle against it. Every request is recorded
// raw. A route can be scripted with answers in the response format of
// server.js (status, headers, body / json, delayMs, reset, stallAfterBytes);
// the answers are used in sequence, the last repeats, and `REAL` hands the
// request to the in-memory platform:
//
//   platform.script('GET', 'sandboxes/:id', { status: 503 }, platform.REAL);

const http = require('node:http');
const crypto = require('node:crypto');

const REAL = Object.freeze({ real: true });
const sleep = (ms) => new Promise((res) => setTimeout(res, ms));

function bodyBytes(r) {
  if (r.json !== undefined) return Buffer.from(JSON.stringify(r.json));
  if (r.body === undefined || r.body === null) return Buffer.alloc(0);
  if (Buffer.isBuffer(r.body)) return r.body;
  if (typeof r.body === 'string') return Buffer.from(r.body);
  return Buffer.from(JSON.stringify(r.body));
}

// "/v1/namespaces/{ns}/rest" or "/rest" → { namespace, resource }.
function splitPath(p) {
  const m = /^\/v1\/namespaces\/([^/]*)\/(.*)$/.exec(p);
  if (m) return { namespaced: true, namespace: decodeURIComponent(m[1]), resource: m[2] };
  return { namespaced: false, namespace: 'default', resource: p.slice(1) };
}

// Route patterns are resource paths with ":name" segments; a pattern that
// starts with "/" is matched against the whole path instead.
function matchRoute(pattern, fullPath, resource) {
  const subject = pattern.startsWith('/') ? fullPath : resource;
  const ps = pattern.replace(/^\//, '').split('/');
  const ss = subject.replace(/^\//, '').split('/');
  if (ps.length !== ss.length) return null;
  const params = {};
  for (let i = 0; i < ps.length; i++) {
    if (ps[i].startsWith(':')) params[ps[i].slice(1)] = decodeURIComponent(ss[i]);
    else if (ps[i] !== ss[i]) return null;
  }
  return params;
}

const hex = (n) => crypto.randomBytes(n).toString('hex');

// A storage credential as the token endpoint answers it: a JWT whose "iss"
// names the storage project. Raw servers in tests answer with it too.
function storageCredential({ project = 'proj-1', n = 1, ttlMs = 3_600_000, repoPattern = '*' } = {}) {
  const b64 = (o) => Buffer.from(JSON.stringify(o)).toString('base64url');
  return {
    token: `${b64({ alg: 'none' })}.${b64({ iss: project, n })}.sig`,
    tokenType: 'bearer',
    expiresAt: new Date(Date.now() + ttlMs).toISOString(),
    gitUsername: 'git-user',
    repoPattern,
    scopes: ['repo:read', 'repo:write'],
  };
}

class PlatformState {
  constructor(options) {
    this.options = options;
    this.sandboxes = new Map(); // "ns/id" → SandboxInfo
    this.archived = []; // ArchivedSandboxInfo, oldest first
    this.snapshots = new Map();
    this.pools = new Map();
    this.logs = new Map(); // sandbox id → { logs, processes }
    this.templates = new Map(); // name → SandboxTemplate
    this.templateBuilds = new Map(); // build id → { request, answer, completion }
    this.seq = 0;
    this.clock = 1_700_000_000;
    // Storage tokens: a JWT whose "iss" names the storage project.
    this.storageProject = options.storageProject ?? 'proj-1';
    this.storageTokens = []; // every credential issued, newest last
    this.storageTokenTtlMs = 3_600_000;
    this.storageProjectPattern = '*';
    this.storageTokenDelayMs = 0;
  }

  issueStorageToken(repo) {
    const cred = storageCredential({
      project: this.storageProject, n: ++this.seq, ttlMs: this.storageTokenTtlMs,
      repoPattern: repo ?? this.storageProjectPattern,
    });
    this.storageTokens.push(cred);
    return cred;
  }

  newSandbox(ns, fields) {
    const id = `sb-${++this.seq}-${hex(3)}`;
    const info = {
      sandbox_id: id,
      namespace: ns,
      status: 'running',
      image: fields.image ?? 'ubuntu:24.04',
      resources: {
        cpus: fields.resources?.cpus ?? 1.0,
        memory_mb: fields.resources?.memory_mb ?? 1024,
        ephemeral_disk_mb: fields.resources?.disk_mb ?? 0,
      },
      timeout_secs: fields.timeout_secs ?? null,
      entrypoint: fields.entrypoint ?? null,
      network: fields.network ?? null,
      pool_id: fields.pool_id ?? null,
      outcome: null,
      termination_reason: null,
      error_details: null,
      created_at: new Date(++this.clock * 1000).toISOString(),
      terminated_at: null,
      name: fields.name ?? null,
      routing_hint: `route-${id}`,
      allow_unauthenticated_access: false,
      exposed_ports: [],
      ingress_endpoint: null,
      sandbox_url: this.options.sandboxUrl ?? `https://${id}.sandbox.test`,
      file_systems: fields.file_systems ?? [],
    };
    this.sandboxes.set(`${ns}/${id}`, info);
    return info;
  }

  static createResponse(info) {
    const out = { sandbox_id: info.sandbox_id, status: info.status };
    for (const k of ['routing_hint', 'sandbox_url', 'name']) if (info[k] != null) out[k] = info[k];
    return out;
  }
}

const notFound = (what) => ({ status: 404, body: `${what} not found` });
const ok = (json) => ({ status: 200, json });
const empty = () => ({ status: 200 });

// The in-memory platform: one handler per route. Each returns a response
// description.
function realRoutes(state) {
  const sb = (ns, id) => state.sandboxes.get(`${ns}/${id}`);
  return [
    ['POST', 'sandboxes', ({ ns, body }) => ok(PlatformState.createResponse(state.newSandbox(ns, body || {})))],
    ['GET', 'sandboxes', ({ ns }) => ok({ sandboxes: [...state.sandboxes.values()].filter((s) => s.namespace === ns) })],
    ['GET', 'sandboxes/:id', ({ ns, p }) => (sb(ns, p.id) ? ok(sb(ns, p.id)) : notFound('sandbox'))],
    ['PATCH', 'sandboxes/:id', ({ ns, p, body }) => {
      const s = sb(ns, p.id);
      if (!s) return notFound('sandbox');
      for (const k of ['name', 'allow_unauthenticated_access', 'exposed_ports', 'network']) if (k in body) s[k] = body[k];
      return ok(s);
    }],
    ['DELETE', 'sandboxes/:id', ({ ns, p }) => {
      const s = sb(ns, p.id);
      if (!s) return notFound('sandbox');
      state.sandboxes.delete(`${ns}/${p.id}`);
      state.archived.push({ ...s, status: 'terminated', outcome: 'success', archived_at: ++state.clock });
      return empty();
    }],
    ['POST', 'sandboxes/:id/suspend', ({ ns, p }) => (sb(ns, p.id) ? ((sb(ns, p.id).status = 'suspended'), empty()) : notFound('sandbox'))],
    ['POST', 'sandboxes/:id/resume', ({ ns, p }) => (sb(ns, p.id) ? ((sb(ns, p.id).status = 'running'), empty()) : notFound('sandbox'))],
    ['POST', 'sandboxes/:id/copy', ({ ns, p, query }) => {
      const s = sb(ns, p.id);
      if (!s) return notFound('sandbox');
      const times = Number(query.get('times') ?? '1');
      const copies = [];
      for (let i = 0; i < times; i++) copies.push(PlatformState.createResponse(state.newSandbox(ns, s)));
      return ok({ source_sandbox_id: s.sandbox_id, sandboxes: copies });
    }],
    ['POST', 'sandboxes/:id/file_systems', ({ ns, p, body }) => {
      const s = sb(ns, p.id);
      if (!s) return notFound('sandbox');
      s.file_systems = s.file_systems.filter((m) => m.mount_path !== body.mount_path).concat([body]);
      return ok(s);
    }],
    ['DELETE', 'sandboxes/:id/file_systems', ({ ns, p, body }) => {
      const s = sb(ns, p.id);
      if (!s) return notFound('sandbox');
      s.file_systems = s.file_systems.filter((m) => m.mount_path !== body.mount_path);
      return ok(s);
    }],
    ['POST', 'sandboxes/:id/snapshot', ({ ns, p, body }) => {
      const s = sb(ns, p.id);
      if (!s) return notFound('sandbox');
      const id = `snap-${++state.seq}`;
      state.snapshots.set(`${ns}/${id}`, {
        snapshot_id: id, namespace: ns, sandbox_id: s.sandbox_id, base_image: s.image, status: 'completed',
        error: null, snapshot_uri: `blob://snapshots/${id}`, snapshot_format_version: '2', size_bytes: 4096,
        rootfs_disk_bytes: 8192, snapshot_type: body?.snapshot_type ?? null, created_at: ++state.clock,
      });
      return ok({ snapshot_id: id, status: 'in_progress' });
    }],
    ['GET', 'snapshots', ({ ns }) => ok({ snapshots: [...state.snapshots.values()].filter((s) => s.namespace === ns) })],
    ['GET', 'snapshots/:id', ({ ns, p }) => state.snapshots.get(`${ns}/${p.id}`) ? ok(state.snapshots.get(`${ns}/${p.id}`)) : notFound('snapshot')],
    ['DELETE', 'snapshots/:id', ({ ns, p }) => (state.snapshots.delete(`${ns}/${p.id}`) ? empty() : notFound('snapshot'))],
    ['POST', 'sandbox-pools', ({ ns, body }) => {
      const id = `pool-${++state.seq}`;
      state.pools.set(`${ns}/${id}`, {
        pool_id: id, namespace: ns, image: body.image ?? 'ubuntu:24.04', resources: body.resources,
        timeout_secs: body.timeout_secs ?? 0, entrypoint: body.entrypoint ?? null,
        max_containers: body.max_containers ?? null, warm_containers: body.warm_containers ?? null,
        network_policy: body.network ?? null, containers: [], created_at: ++state.clock, updated_at: null,
      });
      return ok({ pool_id: id, namespace: ns });
    }],
    ['GET', 'sandbox-pools', ({ ns }) => ok({ pools: [...state.pools.values()].filter((x) => x.namespace === ns) })],
    ['GET', 'sandbox-pools/:id', ({ ns, p }) => state.pools.get(`${ns}/${p.id}`) ? ok(state.pools.get(`${ns}/${p.id}`)) : notFound('pool')],
    ['PUT', 'sandbox-pools/:id', ({ ns, p, body }) => {
      const pool = state.pools.get(`${ns}/${p.id}`);
      if (!pool) return notFound('pool');
      Object.assign(pool, {
        image: body.image ?? pool.image, resources: body.resources, timeout_secs: body.timeout_secs,
        entrypoint: body.entrypoint ?? null, max_containers: body.max_containers ?? null,
        warm_containers: body.warm_containers ?? null, network_policy: body.network ?? null, updated_at: ++state.clock,
      });
      return ok(pool);
    }],
    ['DELETE', 'sandbox-pools/:id', ({ ns, p }) => (state.pools.delete(`${ns}/${p.id}`) ? empty() : notFound('pool'))],
    ['POST', 'sandbox-pools/:id/sandboxes', ({ ns, p, body, raw }) => {
      const pool = state.pools.get(`${ns}/${p.id}`);
      if (!pool) return notFound('pool');
      const s = state.newSandbox(ns, { image: pool.image, pool_id: pool.pool_id, file_systems: body?.file_systems });
      const reply = PlatformState.createResponse(s);
      if (raw.length && state.options.acknowledgeClaims !== false) reply.claim_configuration_applied = true;
      return ok(reply);
    }],
    ['GET', 'archived-sandboxes', ({ ns, query }) => {
      const all = state.archived.filter((a) => a.namespace === ns);
      const limit = query.has('limit') ? Number(query.get('limit')) : 50;
      let start = query.has('cursor') ? Number(query.get('cursor')) : 0;
      if (query.get('direction') === 'backward') start = Math.max(0, start - limit);
      const page = all.slice(start, start + limit);
      return ok({
        sandboxes: page,
        prev_cursor: start > 0 ? String(start) : null,
        next_cursor: start + limit < all.length ? String(start + limit) : null,
      });
    }],
    ['GET', 'archived-sandboxes/:id', ({ ns, p }) => {
      const a = state.archived.find((x) => x.namespace === ns && x.sandbox_id === p.id);
      return a ? ok(a) : notFound('archived sandbox');
    }],
    ['GET', 'sandboxes/:id/logs', ({ p }) => ok(state.logs.get(p.id)?.page ?? { logs: [] })],
    ['GET', 'sandboxes/:id/processes', ({ p }) => ok({ processes: state.logs.get(p.id)?.processes ?? [] })],
    ['POST', '/artifact-storage/v1/token', ({ body }) => ({ ...ok(state.issueStorageToken(body?.repo)), delayMs: state.storageTokenDelayMs })],
    ['GET', '/platform/v1/sandbox-templates/by-name/:name', ({ p }) => templateAnswer(state, p.name)],
    ['GET', '/platform/v1/organizations/:org/projects/:project/sandbox-templates/by-name/:name', ({ p }) => templateAnswer(state, p.name)],
    // Template builds: the prepared answer is options.prepareBuild(body) (or a
    // plain base build); the completion registers {id, name, ...completion}.
    ['POST', '/platform/v1/sandbox-template-builds', ({ body }) => prepareBuild(state, body)],
    ['POST', '/platform/v1/organizations/:org/projects/:project/sandbox-template-builds', ({ body }) => prepareBuild(state, body)],
    ['POST', '/platform/v1/sandbox-template-builds/:id/complete', ({ p, body }) => completeBuild(state, p.id, body)],
    ['POST', '/platform/v1/organizations/:org/projects/:project/sandbox-template-builds/:id/complete', ({ p, body }) => completeBuild(state, p.id, body)],
  ];
}

function prepareBuild(state, body) {
  const id = `tb-${++state.seq}`;
  const answer = state.options.prepareBuild ? state.options.prepareBuild(body, id) : {
    buildId: id,
    snapshotId: `snap-${id}`,
    snapshotUri: `blob://snapshots/${id}`,
    rootfsNodeKind: body.rootfsNodeKind,
    builder: { image: 'covalmeric/rootfs-builder:1', command: 'cv-rootfs-build --fast', cpus: 2, memoryMb: 4096, diskMb: 20480 },
    parent: null,
  };
  state.templateBuilds.set(answer.buildId, { request: body, answer });
  return ok(answer);
}

function completeBuild(state, id, body) {
  const b = state.templateBuilds.get(id);
  if (!b) return notFound('template build');
  b.completion = body;
  return ok({ id: `tpl-${id}`, name: b.request.name, ...body });
}

function templateAnswer(state, name) {
  const t = state.templates.get(name);
  return t ? ok(t) : notFound('template');
}

async function writeAnswer(req, res, r) {
  if (r.delayMs) await sleep(r.delayMs);
  if (r.reset) return req.socket.destroy();
  const body = bodyBytes(r);
  const headers = Object.assign({}, r.headers || {});
  const has = (h) => Object.keys(headers).some((k) => k.toLowerCase() === h);
  if (r.json !== undefined && !has('content-type')) headers['content-type'] = 'application/json';
  if (!has('content-length')) headers['content-length'] = String(body.length);
  res.writeHead(r.status || 200, headers);
  if (r.stallAfterBytes !== undefined) return res.write(body.subarray(0, r.stallAfterBytes));
  res.end(body);
}

// options.acknowledgeClaims (default true): claims with a body answer
// claim_configuration_applied true.
async function startPlatform(options = {}) {
  const state = new PlatformState(options);
  const routes = realRoutes(state);
  const scripts = []; // { method, pattern, responses, next }
  const requests = [];
  const sockets = new Set();
  let socketCount = 0;

  function handle(req, res, raw) {
    const [fullPath, queryText] = req.url.split(/\?(.*)/s);
    const query = new URLSearchParams(queryText || '');
    const { namespaced, namespace, resource } = splitPath(fullPath);
    let json;
    try {
      json = raw.length ? JSON.parse(raw.toString()) : undefined;
    } catch {
      json = undefined;
    }
    const headers = {};
    for (let i = 0; i < req.rawHeaders.length; i += 2) {
      const k = req.rawHeaders[i].toLowerCase();
      headers[k] = k in headers ? `${headers[k]}, ${req.rawHeaders[i + 1]}` : req.rawHeaders[i + 1];
    }
    requests.push({
      method: req.method, target: req.url, path: fullPath, query: queryText ?? null,
      namespaced, namespace, resource, host: req.headers.host,
      rawHeaders: req.rawHeaders.slice(), headers, body: raw, text: raw.toString(), json,
      socket: req.socket.__platformId,
    });
    for (const s of scripts) {
      if (s.method !== req.method || !matchRoute(s.pattern, fullPath, resource)) continue;
      const r = s.responses[Math.min(s.next++, s.responses.length - 1)];
      if (!r.real) return writeAnswer(req, res, r);
      break;
    }
    for (const [method, pattern, fn] of routes) {
      if (method !== req.method) continue;
      const p = matchRoute(pattern, fullPath, resource);
      if (!p) continue;
      let answer;
      try {
        answer = fn({ ns: namespace, p, body: json, raw, query, headers });
      } catch (e) {
        answer = { status: 500, body: `fake platform failed: ${e.message}` };
      }
      return writeAnswer(req, res, answer);
    }
    return writeAnswer(req, res, { status: 404, body: 'no such route' });
  }

  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => handle(req, res, Buffer.concat(chunks)).catch(() => req.socket.destroy()));
  });
  server.keepAliveTimeout = 30000;
  server.on('connection', (s) => {
    s.__platformId = ++socketCount;
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
  });
  await new Promise((res) => server.listen(0, '127.0.0.1', res));
  const port = server.address().port;

  return {
    REAL,
    port,
    // Namespaced paths (the host is 127.0.0.1).
    url: `http://127.0.0.1:${port}`,
    state,
    requests,
    // script(method, route, ...responses): in sequence, the last repeats;
    // REAL lets the in-memory platform answer.
    script(method, pattern, ...responses) {
      scripts.unshift({ method: method.toUpperCase(), pattern, responses: responses.length ? responses : [{}], next: 0 });
    },
    // Recorded requests other than those matching `filter` (method, resource).
    calls(method, pattern) {
      return requests.filter((r) => (!method || r.method === method) && (!pattern || matchRoute(pattern, r.path, r.resource)));
    },
    last() {
      return requests[requests.length - 1];
    },
    reset() {
      scripts.length = 0;
      requests.length = 0;
    },
    addSandbox(ns, fields = {}) {
      return state.newSandbox(ns, fields);
    },
    setLogs(sandboxId, page, processes = []) {
      state.logs.set(sandboxId, { page, processes });
    },
    addTemplate(name, record) {
      state.templates.set(name, record);
    },
    // More in-memory routes (other services on the same origin), tried after
    // the platform's own.
    addRoutes(more) {
      routes.push(...more);
    },
    // Closes every open connection: the client's next request goes out on a
    // fresh one, which libcurl never sends again by itself.
    dropConnections() {
      for (const s of sockets) s.destroy();
    },
    close() {
      for (const s of sockets) s.destroy();
      return new Promise((res) => server.close(() => res()));
    },
  };
}

module.exports = { startPlatform, REAL, storageCredential };
