'use strict';
// A loopback Function Service for the function agent, with an object store
// beside it. Registration answers can be scripted; heartbeats acknowledge
// every event they carry, record it, and hand out what a test queued
// (assignments, function-call results, request-state results) once each;
// a test can make the next heartbeats fail or fence the agent (410). Output
// writes are planned as "committed", "single_put" or "multipart" against
// the object store, and commits answer the announced blob. A test can make
// an object path answer a status of its own (objectStatus) and a commit
// answer other blob members (commitOverride).

const http = require('node:http');
const crypto = require('node:crypto');

function readBody(req) {
  return new Promise((resolve, reject) => {
    const parts = [];
    req.on('data', (c) => parts.push(c));
    req.on('end', () => resolve(Buffer.concat(parts)));
    req.on('error', reject);
  });
}

async function startFunctionService(options = {}) {
  const state = {
    registrations: [],
    registerScript: options.registerScript || [],
    registerAnswer: Object.assign({
      protocol_version: 3, agent_id: 'ignored', lease_expires_at_ms: 0, next_event_sequence: 1,
      sandbox_id: 'sb-1', application: 'app', application_version: 'v1', function: 'fn',
      namespace: 'ns', max_concurrency: 4,
    }, options.registerAnswer || {}),
    heartbeats: [],
    heartbeatPaths: [],
    events: [],
    acknowledged: 0,
    queued: { assignments: [], function_call_results: [], request_state_results: [] },
    heartbeatScript: [], // statuses to answer before the normal answer, one per heartbeat
    writePlan: options.writePlan || 'committed',
    writes: new Map(),
    objects: new Map(),
    objectRequests: [],
    objectStatus: new Map(), // path -> status answered instead of serving it, or 'hang'
    commitOverride: null,
    waiters: [],
  };
  let base = '';

  function notify() {
    const ws = state.waiters;
    state.waiters = [];
    for (const w of ws) w();
  }
  // Resolves once pred() holds, re-checked after every request.
  state.until = (pred, timeoutMs = 10000) => new Promise((resolve, reject) => {
    const t = setTimeout(() => reject(new Error('timed out waiting on the fake Function Service')), timeoutMs);
    const check = () => {
      let v;
      try { v = pred(); } catch (e) { clearTimeout(t); return reject(e); }
      if (v) { clearTimeout(t); resolve(v); } else state.waiters.push(check);
    };
    check();
  });
  state.eventsOf = (type) => state.events.filter((e) => e.type === type);

  const send = (res, status, body, headers = {}) => {
    const data = Buffer.from(typeof body === 'string' ? body : JSON.stringify(body));
    res.writeHead(status, Object.assign({ 'content-type': 'application/json', 'content-length': data.length }, headers));
    res.end(data);
  };

  const server = http.createServer(async (req, res) => {
    const body = await readBody(req);
    const url = new URL(req.url, 'http://x');
    const p = url.pathname;
    try {
      if (p.startsWith('/objects/')) {
        state.objectRequests.push({ method: req.method, path: p, headers: req.headers, size: body.length });
        const status = state.objectStatus.get(p);
        if (status === 'hang') return undefined; // never answered; close() drops it
        if (status) return send(res, status, 'object store says no');
        if (req.method === 'PUT') {
          state.objects.set(p, body);
          res.writeHead(200, { etag: `"${crypto.createHash('md5').update(body).digest('hex')}"`, 'content-length': 0 });
          return res.end();
        }
        const obj = state.objects.get(p);
        if (!obj) return send(res, 404, '');
        res.writeHead(200, { 'content-length': obj.length });
        return res.end(obj);
      }
      const auth = req.headers.authorization;
      const json = body.length ? JSON.parse(body.toString()) : null;
      if (p === '/internal/v1/agents/register') {
        state.registrations.push({ headers: req.headers, body: json });
        const scripted = state.registerScript.shift();
        if (scripted) return send(res, scripted.status, scripted.body === undefined ? '' : scripted.body);
        // A new incarnation numbers its events after what was acknowledged.
        const seq = options.registerAnswer && options.registerAnswer.next_event_sequence;
        return send(res, 200, Object.assign({}, state.registerAnswer, { next_event_sequence: seq || state.acknowledged + 1 }));
      }
      let m = p.match(/^\/internal\/v1\/agents\/([^/]+)\/heartbeat$/);
      if (m) {
        state.heartbeatPaths.push(req.url);
        state.heartbeats.push({ auth, body: json });
        const scripted = state.heartbeatScript.shift();
        if (scripted) return send(res, scripted.status, scripted.body || '');
        for (const e of json.events) {
          if (e.sequence > state.acknowledged) {
            state.events.push(e);
            state.acknowledged = e.sequence;
          }
        }
        const q = state.queued;
        const answer = {
          lease_expires_at_ms: Date.now() + 60000,
          acknowledged_event_sequence: state.acknowledged,
          expected_event_sequence: state.acknowledged + 1,
          assignments: q.assignments.splice(0),
          function_call_results: q.function_call_results.splice(0),
          request_state_results: q.request_state_results.splice(0),
          rejected_events: [],
        };
        return send(res, 200, answer);
      }
      m = p.match(/^\/internal\/v1\/agents\/([^/]+)\/attempts\/([^/]+)\/io\/writes$/);
      if (m) {
        const writeId = `w-${state.writes.size + 1}`;
        state.writes.set(writeId, json);
        const objectPath = `/objects/${writeId}`;
        let upload;
        if (state.writePlan === 'single_put') {
          upload = { kind: 'single_put', url: base + objectPath + '?sig=secret', method: 'PUT', headers: { 'x-upload-meta': 'm' }, expires_at_ms: 0 };
        } else if (state.writePlan === 'multipart') {
          const partSize = 4;
          const n = Math.max(1, Math.ceil(json.size_bytes / partSize));
          upload = { kind: 'multipart', part_size_bytes: partSize, expires_at_ms: 0,
            parts: Array.from({ length: n }, (_, i) => ({ part_number: i + 1, url: `${base}${objectPath}.${i + 1}` })) };
        } else {
          upload = { kind: 'committed' };
        }
        return send(res, 200, { write_id: writeId, blob: { uri: `blob://${writeId}`, size_bytes: json.size_bytes, sha256: json.sha256 }, upload });
      }
      m = p.match(/^\/internal\/v1\/agents\/([^/]+)\/attempts\/([^/]+)\/io\/writes\/([^/]+)\/commit$/);
      if (m) {
        const prepared = state.writes.get(m[3]);
        prepared.commit = json;
        return send(res, 200, Object.assign({ uri: `blob://${m[3]}`, size_bytes: prepared.size_bytes, sha256: prepared.sha256 },
          state.commitOverride || {}));
      }
      send(res, 404, '');
    } finally {
      notify();
    }
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  base = `http://127.0.0.1:${server.address().port}`;
  state.url = base;
  // A stored object with its blob reference and read plan.
  state.putObject = (name, bytes) => {
    const p = `/objects/${name}`;
    state.objects.set(p, bytes);
    return {
      blob: { uri: `blob://${name}`, size_bytes: bytes.length, sha256: crypto.createHash('sha256').update(bytes).digest('hex') },
      read: { url: base + p, method: 'GET', headers: { 'x-read': '1' }, expires_at_ms: 0 },
    };
  };
  state.close = () => new Promise((r) => { server.closeAllConnections(); server.close(r); });
  return state;
}

module.exports = { startFunctionService };
