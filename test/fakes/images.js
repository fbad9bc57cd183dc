'use strict';
// A loopback fake of the Image Service: build creation with its context
// upload capability (the upload target is served here too), seal, build
// status polls from a script, name lookups and published images. Every
// request is recorded. Also the builder sandbox that log followers reach.

const http = require('node:http');
const crypto = require('node:crypto');

// Listens on a loopback port; close() also ends open connections.
async function listen(server) {
  const sockets = new Set();
  server.on('connection', (s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    close() {
      for (const s of sockets) s.destroy();
      return new Promise((ok) => server.close(() => ok()));
    },
  };
}

// options: statuses (status bodies answered in sequence, the last repeats;
// "{id}" is not needed: the build id is b-1, b-2, ...), names ({name: id}),
// capability(url) → the context_upload object, builderResources.
async function startImageService(options = {}) {
  const requests = [];
  const builds = new Map();
  let seq = 0;
  let url = '';

  const send = (res, status, body) => {
    const buf = Buffer.from(typeof body === 'string' ? body : JSON.stringify(body));
    res.writeHead(status, { 'content-length': String(buf.length), ...(typeof body === 'string' ? {} : { 'content-type': 'application/json' }) });
    res.end(buf);
  };

  function handle(req, res, body) {
    const u = new URL(req.url, 'http://fake.invalid');
    const p = u.pathname;
    const rec = { method: req.method, target: req.url, path: p, headers: req.headers, body, json: undefined };
    try { rec.json = body.length ? JSON.parse(body.toString()) : undefined; } catch { /* raw upload */ }
    requests.push(rec);
    const base = options.prefix || '/images/v4';
    if (req.method === 'POST' && p === `${base}/builds`) {
      const id = `b-${++seq}`;
      const b = { id, request: rec.json, polls: 0, uploaded: null, digest: null };
      builds.set(id, b);
      const answer = { build_id: id };
      if (options.builderResources) answer.builder_resources = options.builderResources;
      if (rec.json.kind === 'dockerfile') {
        answer.context_upload = options.capability ? options.capability(`${url}/upload/${id}`) : { url: `${url}/upload/${id}?sig=secret` };
      }
      return send(res, 200, answer);
    }
    let m = /^\/upload\/([^/]+)$/.exec(p);
    if (m) {
      const b = builds.get(m[1]);
      if (!b) return send(res, 404, 'no build');
      if (options.uploadStatus) return send(res, options.uploadStatus, 'upload refused');
      b.uploaded = body;
      b.uploadMethod = req.method;
      return send(res, 200, '');
    }
    m = new RegExp(`^${base}/builds/([^/]+)/context/seal$`).exec(p);
    if (m && req.method === 'POST') {
      const b = builds.get(decodeURIComponent(m[1]));
      if (!b) return send(res, 404, 'no build');
      const digest = crypto.createHash('sha256').update(b.uploaded || Buffer.alloc(0)).digest('hex');
      if (rec.json.digest !== digest) return send(res, 400, 'digest mismatch');
      b.digest = digest;
      return send(res, 200, {});
    }
    m = new RegExp(`^${base}/builds/([^/]+)$`).exec(p);
    if (m && req.method === 'GET') {
      const b = builds.get(decodeURIComponent(m[1]));
      if (!b) return send(res, 404, 'no build');
      const list = options.statuses || [{ status: 'succeeded', image_id: 'f'.repeat(64) }];
      const s = list[Math.min(b.polls++, list.length - 1)];
      if (s.httpStatus) return send(res, s.httpStatus, s.body || '');
      return send(res, 200, s);
    }
    m = new RegExp(`^${base}/names/(.+)$`).exec(p);
    if (m && req.method === 'GET') {
      const name = m[1].split('/').map(decodeURIComponent).join('/');
      const id = (options.names || {})[name];
      return id ? send(res, 200, { image_id: id }) : send(res, 404, 'unknown name');
    }
    m = new RegExp(`^${base}/images/([^/]+)$`).exec(p);
    if (m && req.method === 'GET') return send(res, 200, { image_id: decodeURIComponent(m[1]), published: true });
    return send(res, 404, 'no such route');
  }

  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => handle(req, res, Buffer.concat(chunks)));
  });
  const listening = await listen(server);
  url = listening.url;
  return { url, requests, builds, close: listening.close };
}

// An Image Service builder sandbox as its log followers see it, platform
// side and proxy side in one server (use its url as apiUrl): the sandbox
// record points back here, one "cv-image-builder" process runs, and its
// output stream sends `lines` then stays open. follows[i].closed resolves
// when the i-th follow connection is closed.
async function startLogSandbox(options = {}) {
  const lines = options.lines || ['layer 1', 'layer 2'];
  const requests = [];
  const follows = [];
  let url = '';
  const json = (res, status, v) => {
    const buf = Buffer.from(JSON.stringify(v));
    res.writeHead(status, { 'content-type': 'application/json', 'content-length': String(buf.length) });
    res.end(buf);
  };
  const proc = { pid: 7, status: 'running', command: '/usr/local/bin/cv-image-builder', args: [], started_at: 't' };
  const server = http.createServer((req, res) => {
    const p = new URL(req.url, 'http://fake.invalid').pathname;
    requests.push({ method: req.method, path: p });
    let m = /^\/v1\/namespaces\/[^/]+\/sandboxes\/([^/]+)$/.exec(p);
    if (m && req.method === 'GET') {
      return json(res, 200, { sandbox_id: decodeURIComponent(m[1]), namespace: 'default', status: 'running', resources: { cpus: 1, memory_mb: 1 }, sandbox_url: url });
    }
    if (p === '/api/v1/processes' && req.method === 'GET') return json(res, 200, { processes: [proc] });
    if (p === '/api/v1/processes/7' && req.method === 'GET') return json(res, 200, proc);
    if (p === '/api/v1/processes/7/output/follow' && req.method === 'GET') {
      let closed;
      follows.push({ closed: new Promise((ok) => { closed = ok; }) });
      res.on('close', () => closed());
      res.writeHead(200, { 'content-type': 'text/event-stream' });
      for (const line of lines) res.write(`data: ${JSON.stringify({ line, timestamp: 't' })}\n\n`);
      return undefined; // never ends by itself
    }
    return json(res, 404, { error: 'no such route' });
  });
  const listening = await listen(server);
  url = listening.url;
  return { url, requests, follows, close: listening.close };
}

module.exports = { startImageService, startLogSandbox };
