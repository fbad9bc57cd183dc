'use strict';
// A fake object store behind signed URLs: objects in memory by key, ranged
// GETs (206 with Content-Range, or the whole object when no Range is sent)
// and PUTs that must carry the x-amz-checksum-sha256 of their body. Faults
// are scripted per key and consumed one per request:
//
//   store.fault('GET', key, { status: 503 }, { corrupt: true }, { truncate: 3 },
//               { extra: 2 }, { wrongRange: true }, { delayMs: 50 }, { reset: true },
//               { whole: true } /* 200 with the whole object */)
//
// It counts requests in flight (and the most at once) and records each
// request's method, key, query, Range and headers.

const http = require('node:http');
const crypto = require('node:crypto');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function startObjectStore(options = {}) {
  const objects = new Map(); // key → Buffer
  const faults = new Map(); // "METHOD key" → [fault]
  const requests = [];
  const sockets = new Set();
  const stats = { inFlight: 0, maxInFlight: 0, byMethod: { GET: 0, PUT: 0 }, maxByMethod: { GET: 0, PUT: 0 }, inFlightByMethod: { GET: 0, PUT: 0 } };
  const store = {
    objects,
    requests,
    stats,
    // PUT bodies are hashed and compared with their checksum header unless
    // this is false (benchmarks, whose peer does not verify either).
    verifyChecksums: options.verifyChecksums ?? true,
    // PUT bodies are kept unless this is false (benchmarks of large uploads).
    keepPuts: options.keepPuts ?? true,
    // Every signed URL carries this query; a text that shows it leaks it.
    signature: `X-Sig=${crypto.randomBytes(12).toString('hex')}`,
    url(key) {
      return `http://127.0.0.1:${store.port}/o/${encodeURIComponent(key)}?${store.signature}`;
    },
    fault(method, key, ...list) {
      faults.set(`${method} ${key}`, list);
    },
    resetStats() {
      requests.length = 0;
      for (const m of ['GET', 'PUT']) stats.maxByMethod[m] = 0;
      stats.maxInFlight = 0;
    },
  };
  const nextFault = (method, key) => {
    const list = faults.get(`${method} ${key}`);
    return list && list.length ? list.shift() : null;
  };

  async function handle(req, res, method, key, query) {
    const fault = nextFault(method, key) || {};
    if (fault.delayMs) await sleep(fault.delayMs);
    if (fault.reset) return req.socket.destroy();
    if (fault.status) {
      res.writeHead(fault.status, { 'content-length': String((fault.body ?? '').length) });
      return res.end(fault.body ?? '');
    }
    if (method === 'PUT') {
      const hash = store.verifyChecksums ? crypto.createHash('sha256') : null;
      const chunks = [];
      let length = 0;
      for await (const c of req) {
        if (hash) hash.update(c);
        if (store.keepPuts) chunks.push(c);
        length += c.length;
      }
      if (hash && req.headers['x-amz-checksum-sha256'] !== hash.digest('base64')) {
        res.writeHead(400, { 'content-type': 'text/plain' });
        return res.end('checksum mismatch');
      }
      // Without keepPuts only the length is kept (a sparse stand-in).
      objects.set(key, store.keepPuts ? Buffer.concat(chunks) : { length });
      res.writeHead(200, { 'content-length': '0' });
      return res.end();
    }
    const obj = objects.get(key);
    if (!obj) {
      res.writeHead(404, { 'content-length': '9' });
      return res.end('not found');
    }
    const m = /^bytes=(\d+)-(\d+)$/.exec(req.headers.range ?? '');
    let status = 206;
    let from = 0;
    let to = obj.length - 1;
    if (m && !fault.whole) {
      from = Number(m[1]);
      to = Math.min(Number(m[2]), obj.length - 1);
    } else {
      status = 200;
    }
    let body = Buffer.from(obj.subarray(from, to + 1));
    if (fault.corrupt) body[body.length >> 1] ^= 0x55;
    if (fault.extra) body = Buffer.concat([body, Buffer.alloc(fault.extra, 0x41)]);
    const headers = {};
    if (status === 206) {
      const shift = fault.wrongRange ? 1 : 0;
      headers['content-range'] = `bytes ${from + shift}-${to + shift}/${obj.length}`;
    }
    if (fault.truncate) {
      // The head promises the whole span; the connection ends short of it.
      headers['content-length'] = String(body.length);
      res.writeHead(status, headers);
      res.write(body.subarray(0, Math.max(0, body.length - fault.truncate)));
      return setImmediate(() => req.socket.destroy());
    }
    headers['content-length'] = String(body.length);
    res.writeHead(status, headers);
    res.end(body);
  }

  const server = http.createServer((req, res) => {
    const [p, query] = req.url.split(/\?(.*)/s);
    const key = decodeURIComponent(p.replace(/^\/o\//, ''));
    const method = req.method;
    const record = { method, key, query: query ?? null, range: req.headers.range ?? null, headers: { ...req.headers }, at: Date.now() };
    requests.push(record);
    stats.byMethod[method] = (stats.byMethod[method] ?? 0) + 1;
    stats.inFlight++;
    stats.inFlightByMethod[method] = (stats.inFlightByMethod[method] ?? 0) + 1;
    stats.maxInFlight = Math.max(stats.maxInFlight, stats.inFlight);
    stats.maxByMethod[method] = Math.max(stats.maxByMethod[method] ?? 0, stats.inFlightByMethod[method]);
    let counted = true;
    const done = () => {
      if (!counted) return;
      counted = false;
      stats.inFlight--;
      stats.inFlightByMethod[method]--;
    };
    res.on('close', () => {
      record.endAt = Date.now();
      done();
    });
    handle(req, res, method, key, query).catch(() => req.socket.destroy());
  });
  server.keepAliveTimeout = 30000;
  server.on('connection', (s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  store.port = server.address().port;
  store.close = () => {
    for (const s of sockets) s.destroy();
    return new Promise((r) => server.close(() => r()));
  };
  return store;
}

module.exports = { startObjectStore };
