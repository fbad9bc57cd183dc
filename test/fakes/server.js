'use strict';
// Scriptable loopback HTTP(S) server for tests. Routes answer scripted
// responses in sequence (the last one repeats); every other request is
// recorded raw; unscripted routes answer 404. A response may set status,
// headers, body / json / bodyBase64, delayMs (before the head), chunks
// ([{data or dataBase64, delayMs}]), stallAfterBytes, resetAfterBytes, reset.

const http = require('node:http');
const net = require('node:net');
const http2 = require('node:http2');
const fs = require('node:fs');
const { makeCertificates } = require('./certs');

function bodyBytes(r) {
  if (r.bodyBase64 !== undefined) return Buffer.from(r.bodyBase64, 'base64');
  if (r.json !== undefined) return Buffer.from(JSON.stringify(r.json));
  if (r.body === undefined || r.body === null) return Buffer.alloc(0);
  if (Buffer.isBuffer(r.body)) return r.body;
  if (typeof r.body === 'string') return Buffer.from(r.body);
  return Buffer.from(JSON.stringify(r.body));
}

const sleep = (ms) => new Promise((res) => setTimeout(res, ms));

async function startFake(options = {}) {
  const tls = !!options.tls;
  const routes = new Map(); // "METHOD path" -> { responses, next }
  const requests = [];
  const sockets = new Set();
  let socketCount = 0;
  let control = null;
  let certs = null;

  const key = (method, p) => `${method.toUpperCase()} ${p}`;

  function destroy(req, res) {
    if (res.stream) res.stream.close(http2.constants.NGHTTP2_INTERNAL_ERROR);
    else req.socket.destroy();
  }

  async function answer(req, res, r) {
    if (r.delayMs) await sleep(r.delayMs);
    if (r.reset) return destroy(req, res);
    const body = bodyBytes(r);
    const headers = Object.assign({}, r.headers || {});
    if (r.json !== undefined && !Object.keys(headers).some((h) => h.toLowerCase() === 'content-type'))
      headers['content-type'] = 'application/json';
    const chunked = r.chunks !== undefined;
    if (!chunked && !Object.keys(headers).some((h) => h.toLowerCase() === 'content-length'))
      headers['content-length'] = String(body.length);
    res.writeHead(r.status || 200, headers);
    res.flushHeaders && res.flushHeaders();
    if (chunked) {
      for (const c of r.chunks) {
        const piece = typeof c === 'string' ? { data: c } : c;
        if (piece.delayMs) await sleep(piece.delayMs);
        const data = piece.dataBase64 !== undefined ? Buffer.from(piece.dataBase64, 'base64') : Buffer.from(piece.data || '');
        if (data.length) res.write(data);
      }
      if (r.stallAfterBytes === undefined && r.resetAfterBytes === undefined) res.end();
      else if (r.resetAfterBytes !== undefined) setTimeout(() => destroy(req, res), 20);
      return;
    }
    if (r.stallAfterBytes !== undefined) {
      res.write(body.subarray(0, r.stallAfterBytes));
      return; // never ends; the socket stays open
    }
    if (r.resetAfterBytes !== undefined) {
      res.write(body.subarray(0, r.resetAfterBytes), () => setTimeout(() => destroy(req, res), 20));
      return;
    }
    res.end(body);
  }

  function handler(req, res) {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const body = Buffer.concat(chunks);
      if (control && req.url.startsWith('/__fake/')) return control(req, res, body);
      requests.push({
        method: req.method,
        target: req.url,
        rawHeaders: req.rawHeaders.slice(),
        body,
        socket: req.socket.__fakeId,
        httpVersion: req.httpVersion,
      });
      const route = routes.get(key(req.method, req.url.split('?')[0])) || routes.get(key(req.method, req.url));
      if (!route) {
        res.writeHead(404, { 'content-length': '0' });
        return res.end();
      }
      const r = route.responses[Math.min(route.next, route.responses.length - 1)];
      route.next++;
      answer(req, res, r).catch(() => destroy(req, res));
    });
  }

  let server;
  if (tls) {
    certs = makeCertificates();
    server = http2.createSecureServer({ key: certs.key, cert: certs.cert, allowHTTP1: true }, handler);
  } else {
    server = http.createServer(handler);
    server.keepAliveTimeout = 30000;
  }
  const onSocket = (s) => {
    s.__fakeId = ++socketCount;
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
  };
  server.on(tls ? 'secureConnection' : 'connection', onSocket);
  if (tls) server.on('connection', (s) => sockets.add(s));

  await new Promise((res) => server.listen(0, '127.0.0.1', res));
  const port = server.address().port;
  const host = '127.0.0.1';
  const fake = {
    url: `${tls ? 'https' : 'http'}://${host}:${port}`,
    port,
    host,
    caFile: certs ? certs.caFile : undefined,
    requests,
    // script(method, path, ...responses): answers in sequence, the last repeats.
    script(method, p, ...responses) {
      routes.set(key(method, p), { responses: responses.length ? responses : [{}], next: 0 });
    },
    reset() {
      routes.clear();
      requests.length = 0;
    },
    // Sockets that carried at least one recorded request.
    socketsUsed() {
      return new Set(requests.map((r) => r.socket)).size;
    },
    setControl(fn) {
      control = fn;
    },
    close() {
      for (const s of sockets) s.destroy();
      return new Promise((res) => server.close(() => {
        if (certs) fs.rmSync(certs.dir, { recursive: true, force: true });
        res();
      }));
    },
  };
  return fake;
}

// A raw HTTP/1.1 server for answers node:http refuses to write (broken
// framing, endless bodies, resets after the request was read). Each request,
// head and Content-Length body, is recorded and handed to answer(req, socket),
// which writes whatever bytes it likes.
async function startRaw(answer) {
  const requests = [];
  const sockets = new Set();
  const server = net.createServer((s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
    s.on('error', () => {});
    let buf = Buffer.alloc(0);
    s.on('data', (d) => {
      buf = Buffer.concat([buf, d]);
      for (;;) {
        const end = buf.indexOf('\r\n\r\n');
        if (end < 0) return;
        const head = buf.subarray(0, end).toString('latin1');
        const m = /\r\ncontent-length:[ \t]*(\d+)/i.exec(head);
        const len = m ? Number(m[1]) : 0;
        if (buf.length < end + 4 + len) return;
        const [method, target] = head.split(' ');
        const req = { method, target, head, body: buf.subarray(end + 4, end + 4 + len) };
        buf = buf.subarray(end + 4 + len);
        requests.push(req);
        answer(req, s);
      }
    });
  });
  await new Promise((res) => server.listen(0, '127.0.0.1', res));
  const port = server.address().port;
  return {
    url: `http://127.0.0.1:${port}`,
    port,
    requests,
    close() {
      for (const s of sockets) s.destroy();
      return new Promise((res) => server.close(res));
    },
  };
}

// A complete answer with its Content-Length, kept alive.
function rawAnswer(socket, status, headers, body = '') {
  const b = Buffer.from(body);
  let head = `HTTP/1.1 ${status} X\r\ncontent-length: ${b.length}\r\n`;
  for (const [k, v] of Object.entries(headers)) head += `${k}: ${v}\r\n`;
  socket.write(Buffer.concat([Buffer.from(head + '\r\n'), b]));
}

// Writes `piece` for ever (as fast as the peer reads) until the socket
// closes. The returned object counts the bytes handed to the socket.
function endless(socket, piece) {
  const p = Buffer.from(piece);
  const pumped = { bytes: 0 };
  const pump = () => {
    while (!socket.destroyed) {
      pumped.bytes += p.length;
      if (!socket.write(p)) break;
    }
  };
  socket.on('drain', pump);
  pump();
  return pumped;
}

module.exports = { startFake, makeCertificates, startRaw, rawAnswer, endless };
