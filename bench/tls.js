'use strict';
// The module against Node's fetch (HTTP/1.1) and undici with allowH2
// (HTTP/2) over TLS, through nginx as users reach the platform; each side
// trusts the test CA through NODE_EXTRA_CA_CERTS, on top of the system's
// roots. nginx answers getSandbox itself with a record naming the asked id
// (every answer is checked to be its own); uploads go through it to a
// counting sink. Per protocol and round, the sides taking turns (the first
// alternating):
//   new     a call on a new connection, a whole handshake (nginx ends each after
//           one request; undici, which fails a request that meets that GOAWAY,
//           gets an Agent per call instead): p50
//   kept    calls on a kept connection, one caller (p50, calls/s) and 64 (calls/s)
//   burst   64 calls at once from a fresh process: time, connections that carried them
//   busy    a caller on a kept connection while another opens 40 new HTTP/1.1
//           connections, 8 at a time: its p50 and max against its idle p50
//   upload  uploadFile of 8 MiB, 8 callers at once (the peers: a file Blob), on
//           connections that carry one request each, as for `new`: MB/s, failed
//           and short uploads (the sink's and nginx's "client prematurely closed")
// Then each figure's min, median and max over the rounds.
//   node bench/tls.js [--rounds R] [--new N] [--kept N] [--uploads U (8 each)] [--only h1|h2]
//                     [--parts new,kept,burst,busy,upload (those to run)]
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const crypto = require('node:crypto');
const { fork, spawn } = require('node:child_process');
const { performance } = require('node:perf_hooks');
const { startTlsNginx } = require('../test/fakes/tls_nginx.js');
const { scratchBase } = require('../test/fakes/nginx.js');

const arg = (name, def) => {
  const i = process.argv.indexOf(name);
  return i > 0 ? process.argv[i + 1] : def;
};
const ROUNDS = Number(arg('--rounds', 5));
const NEW_CALLS = Number(arg('--new', 100));
const KEPT_CALLS = Number(arg('--kept', 2000));
const UPLOAD_ROUNDS = Number(arg('--uploads', 4));
const ONLY = arg('--only', null);
const PARTS = new Set(arg('--parts', 'new,kept,burst,busy,upload').split(','));
const UPLOAD_BYTES = 8 << 20;
const UPLOADERS = 8;
const BURST = 64;
const OPENED = 40;

// The sandbox record nginx answers, naming the id of the path it was asked.
const RECORD = {
  sandbox_id: 'SID', namespace: 'default', status: 'running', image: 'python:3.12-slim',
  resources: { cpus: 2, memory_mb: 4096, ephemeral_disk_mb: 10240 }, timeout_secs: 3600,
  entrypoint: ['/bin/sh', '-c', 'sleep infinity'],
  network: { allow_internet_access: true, allow_out: ['10.0.0.0/8', 'pypi.org'], deny_out: ['169.254.169.254/32'] },
  pool_id: 'pool-bench', outcome: null, termination_reason: null, error_details: null,
  created_at: '2025-01-01T00:00:00Z', terminated_at: null, name: 'benchmark-sandbox',
  routing_hint: 'route-7f3a9c', allow_unauthenticated_access: false, exposed_ports: [8080, 8443],
  ingress_endpoint: null, sandbox_url: null, file_systems: [],
};
const ANSWERS = {
  '~^/v1/namespaces/default/sandboxes/(?<sid>[a-z0-9-]+)$': {
    vars: true, type: 'application/json', body: JSON.stringify(RECORD).replace('"SID"', '"$sid"'),
  },
};

// ---------------------------------------------------------------- parent

// Takes uploads: each body counted, whole or short against its length.
function startSink() {
  const stats = { whole: 0, short: 0 };
  const server = http.createServer((req, res) => {
    const want = req.headers['content-length'] === undefined ? -1 : Number(req.headers['content-length']);
    let got = 0;
    let ended = false;
    req.on('data', (d) => (got += d.length));
    req.on('end', () => {
      ended = true;
      if (want >= 0 && got !== want) stats.short++;
      else stats.whole++;
      res.writeHead(204);
      res.end();
    });
    req.on('close', () => {
      if (!ended) stats.short++;
    });
  });
  return new Promise((ok) => server.listen(0, '127.0.0.1', () => ok({ server, stats, port: server.address().port })));
}

async function parent() {
  const sink = await startSink();
  const common = { upstream: sink.port, answers: ANSWERS, workers: 4 };
  // kept: connections stay; fresh: nginx ends each after one request
  // (HTTP/2: GOAWAY), and gives no session tickets, so that each new
  // connection is a whole handshake (fetch resumes none to an IP address,
  // which it sends no server name for, while libcurl resumes them all).
  const kept = await startTlsNginx({ ...common, keepaliveTimeout: 60, keepaliveRequests: 1000000 });
  const fresh = await startTlsNginx({
    ...common, keepaliveTimeout: 60, keepaliveRequests: 1, certs: kept.certs, serverConfig: 'ssl_session_tickets off;',
  });
  const servers = { kept, fresh };
  const file = path.join(fs.mkdtempSync(path.join(scratchBase(), 'tls-bench-')), 'upload');
  fs.writeFileSync(file, crypto.randomBytes(UPLOAD_BYTES));
  const urls = (n) => ({ h1: n.http1.url, h2: n.http2.url, ports: { h1: n.http1.port, h2: n.http2.port } });
  const child = fork(__filename, ['--client', ...process.argv.slice(2)], {
    env: { ...process.env, NODE_EXTRA_CA_CERTS: kept.caFile },
    stdio: 'inherit',
  });
  // The client asks for the logs' and the sink's counts.
  child.on('message', async ({ id, op, server, args }) => {
    const n = servers[server];
    let value;
    if (op === 'mark') value = n.mark();
    else if (op === 'traffic') {
      const { requests, connections } = await n.traffic(args.since, { atLeast: args.atLeast, server: { port: args.port } });
      value = { requests: requests.length, connections, resumed: requests.filter((r) => r.sessionReused === 'r').length };
    } else if (op === 'premature') value = n.errors(args.since).filter((l) => /prematurely closed/.test(l));
    else if (op === 'sink') value = { ...sink.stats };
    child.send({ id, value });
  });
  child.send({ setup: { kept: urls(kept), fresh: urls(fresh), file } });
  const code = await new Promise((ok) => child.once('exit', ok));
  await fresh.stop();
  await kept.stop();
  sink.server.close();
  fs.rmSync(path.dirname(file), { recursive: true, force: true });
  process.exitCode = code;
}

// ---------------------------------------------------------------- client

let nextAsk = 0;
const waiting = new Map();
function ask(server, op, args = {}) {
  const id = ++nextAsk;
  process.send({ id, op, server, args });
  return new Promise((ok) => waiting.set(id, ok));
}

const sorted = (xs) => [...xs].sort((a, b) => a - b);
const pct = (xs, p) => {
  const s = sorted(xs);
  return s[Math.min(s.length - 1, Math.floor(s.length * p))];
};

// The two sides: how each asks for a sandbox, uploads, and makes a client
// of its own (the module's clients share its transports; fetch's share its
// global agent; undici's Agent keeps its connections).
function sides(h2) {
  const { NativeSandboxClient, NativeSandboxProxyClient } = require('..');
  const undici = require('undici');
  const check = (json, id) => {
    if (JSON.parse(json).sandbox_id !== id) throw new Error(`the answer for ${id} named ${json.slice(0, 60)}`);
  };
  const module = {
    name: 'module',
    // The nginx whose connections carry one request each: the one that
    // ends them (HTTP/2: with a GOAWAY).
    oneRequestServer: 'fresh',
    client(base) {
      const c = new NativeSandboxClient(base, 'bench-token');
      return async (id) => check((await c.getSandbox(id)).json, id);
    },
    uploader(base) {
      const p = new NativeSandboxProxyClient(base, 'sb-bench', 'bench-token');
      return (remote, file) => p.uploadFile(remote, file);
    },
  };
  // undici fails a request whose connection gets nginx's GOAWAY (code 0,
  // admitting the request's stream) before its answer, so its HTTP/2 calls
  // on a new connection each get an Agent of their own on the server that
  // keeps connections.
  const peer = {
    name: h2 ? 'undici' : 'fetch',
    oneRequestServer: h2 ? 'kept' : 'fresh',
    // A request's status and body text; `fresh`: each on a new connection
    // (HTTP/1.1: as the server ends it).
    fetcher({ fresh = false } = {}) {
      const shared = h2 && !fresh ? new undici.Agent({ allowH2: true }) : null;
      return async (url, options) => {
        const dispatcher = h2 ? shared ?? new undici.Agent({ allowH2: true }) : null;
        try {
          const res = await (h2 ? undici.fetch(url, { ...options, dispatcher }) : fetch(url, options));
          return { status: res.status, text: await res.text() };
        } finally {
          if (dispatcher && !shared) dispatcher.close().catch(() => {});
        }
      };
    },
    client(base, options) {
      const get = this.fetcher(options);
      return async (id) => {
        const res = await get(`${base}/v1/namespaces/default/sandboxes/${id}`, { headers: { authorization: 'Bearer bench-token' } });
        if (res.status !== 200) throw new Error(`status ${res.status}`);
        check(res.text, id);
      };
    },
    uploader(base) {
      const put = this.fetcher({ fresh: true });
      return async (remote, file) => {
        const res = await put(`${base}/api/v1/files?path=${encodeURIComponent(remote)}`, {
          method: 'PUT', body: await fs.openAsBlob(file), headers: { authorization: 'Bearer bench-token' },
        });
        if (res.status >= 300) throw new Error(`status ${res.status}`);
      };
    },
  };
  return [module, peer];
}

let seq = 0;
const nextId = () => `sb-${++seq}`;

async function sequential(call, n) {
  const lat = [];
  const t0 = performance.now();
  for (let i = 0; i < n; i++) {
    const t = performance.now();
    await call(nextId());
    lat.push(performance.now() - t);
  }
  return { p50: pct(lat, 0.5), rate: n / ((performance.now() - t0) / 1000) };
}

async function concurrent(call, n, callers) {
  let left = n;
  const t0 = performance.now();
  await Promise.all(Array.from({ length: callers }, async () => {
    while (left-- > 0) await call(nextId());
  }));
  return { rate: n / ((performance.now() - t0) / 1000) };
}

// 64 calls at once from a process of their own: nothing kept, nothing warm.
function burstInChild(side, base, h2) {
  const index = JSON.stringify(path.resolve(__dirname, '..'));
  const code = side === 'module'
    ? `const { NativeSandboxClient } = require(${index});
       const c = new NativeSandboxClient(${JSON.stringify(base)}, 'bench-token');
       const get = async (id) => JSON.parse((await c.getSandbox(id)).json).sandbox_id;`
    : `const undici = require(${JSON.stringify(require.resolve('undici'))});
       const dispatcher = ${h2} ? new undici.Agent({ allowH2: true }) : undefined;
       const f = ${h2} ? (u, o) => undici.fetch(u, { ...o, dispatcher }) : fetch;
       const get = async (id) => JSON.parse(await (await f(${JSON.stringify(base)} + '/v1/namespaces/default/sandboxes/' + id)).text()).sandbox_id;`;
  const script = `${code}
    (async () => {
      const t0 = performance.now();
      const got = await Promise.allSettled(Array.from({ length: ${BURST} }, (_, i) => get('b-' + i)));
      const ms = performance.now() - t0;
      const wrong = got.filter((r, i) => r.status !== 'fulfilled' || r.value !== 'b-' + i).length;
      console.log(JSON.stringify({ ms, wrong }));
      process.exit(0);
    })();`;
  return new Promise((ok, fail) => {
    const p = spawn(process.execPath, ['-e', script], { stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    p.stdout.on('data', (d) => (out += d));
    p.on('close', () => {
      try {
        ok(JSON.parse(out.trim().split('\n').pop()));
      } catch {
        fail(new Error(`burst child gave no result: ${out}`));
      }
    });
  });
}

// One side's figures on one protocol for one round.
async function measure(side, proto, setup) {
  const h2 = proto === 'h2';
  const kept = setup.kept[proto];
  const single = side.oneRequestServer;
  const out = {};

  // A call on a new connection.
  if (PARTS.has('new')) {
    const call = side.client(setup[single][proto], { fresh: true });
    await call(nextId());
    const since = await ask(single, 'mark');
    out.newP50 = (await sequential(call, NEW_CALLS)).p50;
    const t = await ask(single, 'traffic', { since, atLeast: NEW_CALLS, port: setup[single].ports[proto] });
    out.newConnsPerCall = t.connections / t.requests;
    out.newResumed = t.resumed / t.requests;
  }
  // Kept connections.
  if (PARTS.has('kept')) {
    const call = side.client(kept);
    await concurrent(call, 500, 64);
    const seq1 = await sequential(call, KEPT_CALLS);
    out.keptP50 = seq1.p50;
    out.keptRate = seq1.rate;
    out.kept64Rate = (await concurrent(call, KEPT_CALLS * 5, 64)).rate;
  }
  // A cold burst.
  if (PARTS.has('burst')) {
    const since = await ask('kept', 'mark');
    const b = await burstInChild(side.name, kept, h2);
    if (b.wrong) throw new Error(`${side.name} ${proto}: ${b.wrong} of ${BURST} burst answers wrong or failed`);
    const t = await ask('kept', 'traffic', { since, atLeast: BURST, port: setup.kept.ports[proto] });
    out.burstMs = b.ms;
    out.burstConns = t.connections;
  }
  // A kept caller while another opens 40 connections.
  if (PARTS.has('busy')) {
    const caller = side.client(kept);
    await sequential(caller, 200);
    out.busyIdleP50 = (await sequential(caller, 500)).p50;
    const opener = side.client(setup.fresh.h1, { fresh: true });
    await opener(nextId());
    const since = await ask('fresh', 'mark');
    let done = false;
    const lat = [];
    const loop = (async () => {
      while (!done) {
        const t = performance.now();
        await caller(nextId());
        lat.push(performance.now() - t);
      }
    })();
    let left = OPENED;
    await Promise.all(Array.from({ length: 8 }, async () => {
      while (left-- > 0) await opener(nextId());
    }));
    done = true;
    await loop;
    const t = await ask('fresh', 'traffic', { since, atLeast: OPENED, port: setup.fresh.ports.h1 });
    out.busyP50 = pct(lat, 0.5);
    out.busyMax = pct(lat, 1);
    out.busyOverIdle = out.busyP50 / out.busyIdleP50;
    out.busyWithin = out.busyP50 <= 3 * out.busyIdleP50 + 1 ? 1 : 0;
    out.busyOpened = t.connections;
  }
  // Streamed uploads.
  if (PARTS.has('upload')) {
    const up = side.uploader(setup[single][proto]);
    const since = await ask(single, 'mark');
    const sink0 = await ask(single, 'sink');
    let failed = 0;
    const t0 = performance.now();
    for (let r = 0; r < UPLOAD_ROUNDS; r++) {
      const got = await Promise.allSettled(Array.from({ length: UPLOADERS }, (_, i) => up(`/bench/${i}`, setup.file)));
      failed += got.filter((g) => g.status === 'rejected').length;
    }
    const s = performance.now() - t0;
    await ask(single, 'traffic', { since, atLeast: UPLOAD_ROUNDS * UPLOADERS, port: setup[single].ports[proto] });
    const sink1 = await ask(single, 'sink');
    out.uploadMBs = (UPLOAD_ROUNDS * UPLOADERS * UPLOAD_BYTES) / (1 << 20) / (s / 1000);
    out.uploadFailed = failed;
    out.uploadShort = sink1.short - sink0.short;
    const premature = await ask(single, 'premature', { since });
    out.uploadPremature = premature.length;
    if (premature.length) console.log(`   ${side.name}: ${premature[0].replace(/^.*?\*\d+ /, 'nginx: ')}`);
  }
  return out;
}

// Figures whose ratio module/peer is printed, and those summed or listed per side.
const RATIOS = [
  ['newP50', 'new connection p50 ms'], ['keptP50', 'kept, 1 caller p50 ms'], ['keptRate', 'kept, 1 caller calls/s'],
  ['kept64Rate', 'kept, 64 callers calls/s'], ['burstMs', 'cold burst of 64 ms'], ['uploadMBs', 'upload MB/s'],
];
const PER_SIDE = [
  ['newConnsPerCall', 'new: connections per call', 2], ['newResumed', 'new: TLS sessions resumed', 2],
  ['burstConns', 'burst: connections', 0], ['busyIdleP50', 'busy: idle p50 ms', 3], ['busyP50', 'busy: p50 ms', 3],
  ['busyMax', 'busy: max ms', 1], ['busyOverIdle', 'busy: p50 / idle p50', 1], ['busyOpened', 'busy: connections opened', 0],
];
const SUMS = [['busyWithin', 'busy: rounds with p50 <= 3 x idle p50 + 1 ms', 1], ['uploadFailed', 'upload: failed'], ['uploadShort', 'upload: short at the sink'], ['uploadPremature', 'upload: nginx "prematurely closed"']];

// The rows of the parts that run: each figure's part is its name's start.
const measured = (rows) => rows.filter(([k]) => PARTS.has(k.match(/^[a-z]+/)[0]));

async function client(setup) {
  const protos = ONLY ? [ONLY] : ['h1', 'h2'];
  console.log(`node ${process.version}; ${ROUNDS} rounds; new ${NEW_CALLS}, kept ${KEPT_CALLS} (x5 at 64), ` +
    `burst ${BURST}, busy ${OPENED} opened, uploads ${UPLOAD_ROUNDS} x ${UPLOADERS} x ${UPLOAD_BYTES >> 20} MiB`);
  const rounds = { h1: [], h2: [] };
  for (const proto of protos) {
    const [mod, peer] = sides(proto === 'h2');
    for (let r = 0; r < ROUNDS; r++) {
      const order = r % 2 ? [peer, mod] : [mod, peer];
      const got = {};
      for (const side of order) got[side.name] = await measure(side, proto, setup);
      rounds[proto].push({ module: got.module, peer: got[peer.name] });
      const m = got.module;
      const p = got[peer.name];
      console.log(`${proto} round ${r + 1}: ` + measured(RATIOS).map(([k, label]) => `${label} ${m[k].toFixed(2)}/${p[k].toFixed(2)}`).join(', '));
      if (measured(PER_SIDE).length) {
        console.log(`   module: ${measured(PER_SIDE).map(([k, label, d]) => `${label} ${m[k].toFixed(d)}`).join(', ')}`);
        console.log(`   ${peer.name}: ${measured(PER_SIDE).map(([k, label, d]) => `${label} ${p[k].toFixed(d)}`).join(', ')}`);
      }
      if (measured(SUMS).length) console.log(`   ${measured(SUMS).map(([k, label]) => `${label} ${m[k]}/${p[k]}`).join(', ')} (module/${peer.name})`);
    }
  }
  const row = (label, xs, d = 2) => {
    const s = sorted(xs);
    const mid = (s[(s.length - 1) >> 1] + s[s.length >> 1]) / 2;
    console.log(`  ${label.padEnd(44)} ${[s[0], mid, s[s.length - 1]].map((x) => x.toFixed(d).padStart(8)).join(' ')}`);
  };
  for (const proto of protos) {
    const rs = rounds[proto];
    const peer = proto === 'h2' ? 'undici' : 'fetch';
    console.log(`${proto} over ${rs.length} rounds${' '.repeat(28)}     min   median      max`);
    for (const [k, label] of measured(RATIOS)) row(`${label}, module/${peer}`, rs.map((x) => x.module[k] / x.peer[k]));
    for (const [k, label, d] of measured(PER_SIDE)) {
      row(`${label}, module`, rs.map((x) => x.module[k]), d);
      row(`${label}, ${peer}`, rs.map((x) => x.peer[k]), d);
    }
    for (const [k, label, per = UPLOAD_ROUNDS * UPLOADERS] of measured(SUMS)) {
      const total = (who) => rs.reduce((a, x) => a + x[who][k], 0);
      console.log(`  ${label}: module ${total('module')}, ${peer} ${total('peer')} of ${rs.length * per} each`);
    }
  }
}

if (process.argv.includes('--client')) {
  process.on('message', (m) => {
    if (m.setup) {
      client(m.setup).then(() => process.exit(0), (e) => {
        console.error(e);
        process.exit(1);
      });
    } else {
      waiting.get(m.id)(m.value);
      waiting.delete(m.id);
    }
  });
} else {
  parent().catch((e) => {
    console.error(e);
    process.exit(1);
  });
}
