'use strict';
// A fake sandbox proxy with a small daemon behind it. It is reached as a
// local proxy (127.0.0.1, routed by the Host header "{id}.local") or as a
// remote one (another loopback address such as 127.0.0.2, routed by the
// X-Covalmeric-Sandbox-Id header). Every request is recorded raw.
//
// Scripted routes win over the daemon: script(method, path, ...responses)
// answers in sequence (the last one repeats). A response may set status,
// headers, body / json, delayMs (before the head), and for streamed bodies
// pieces: [string | Buffer | {data, delayMs}] written one by one (each its
// own TCP write), then `end`: 'close' (default), 'reset' (socket destroyed)
// or 'stall' (never ends). sse(...) builds such a response from events.
//
// The daemon keeps files in memory (/api/v1/files, /api/v1/files/list),
// runs "processes" whose output is their arguments, one line each
// (/api/v1/processes..., /api/v1/processes/run as an event stream), and
// answers /api/v1/info, /api/v1/health, /api/v1/pty and /api/v1/blob/sign.

const http = require('node:http');

const sleep = (ms) => new Promise((res) => setTimeout(res, ms));
const tick = () => new Promise((res) => setImmediate(res));

// Cuts `bytes` into pieces whose sizes cycle through `sizes`.
function cut(bytes, sizes) {
  const buf = Buffer.isBuffer(bytes) ? bytes : Buffer.from(bytes);
  const out = [];
  let i = 0;
  let k = 0;
  while (i < buf.length) {
    const n = Math.max(1, sizes[k++ % sizes.length]);
    out.push(buf.subarray(i, i + n));
    i += n;
  }
  return out;
}

// One event-stream frame per event: a string is sent as its data, an object
// as JSON; multi-line texts become several data lines.
function frame(ev, eol = '\n') {
  const text = typeof ev === 'string' ? ev : JSON.stringify(ev);
  return text.split('\n').map((l) => `data: ${l}${eol}`).join('') + eol;
}

// A streamed event-stream response. options: sizes (piece sizes, cycled;
// default: the whole body in one write), eol, prefix/suffix (raw text around
// the frames), end, headers, status.
function sse(events, options = {}) {
  const body = Buffer.concat([
    Buffer.from(options.prefix || ''),
    ...events.map((e) => Buffer.from(frame(e, options.eol))),
    Buffer.from(options.suffix || ''),
  ]);
  return {
    status: options.status || 200,
    headers: { 'content-type': 'text/event-stream', ...(options.headers || {}) },
    pieces: options.sizes ? cut(body, options.sizes) : [body],
    end: options.end || 'close',
  };
}

function nowText() {
  return new Date().toISOString();
}

async function startProxy(options = {}) {
  const host = options.host || '127.0.0.1';
  const sandboxId = options.sandboxId || null;
  const routes = new Map();
  const requests = [];
  const sockets = new Set();
  const files = new Map();
  const processes = new Map();
  let nextPid = 100;

  const key = (m, p) => `${m.toUpperCase()} ${p}`;

  function send(res, status, body, type) {
    const buf = Buffer.isBuffer(body) ? body : Buffer.from(body === undefined ? '' : body);
    const headers = { 'content-length': String(buf.length) };
    if (type) headers['content-type'] = type;
    res.writeHead(status, headers);
    res.end(buf);
  }
  const json = (res, status, v) => send(res, status, JSON.stringify(v), 'application/json');

  async function answer(req, res, r) {
    if (r.delayMs) await sleep(r.delayMs);
    if (r.reset) return req.socket.destroy();
    const headers = { ...(r.headers || {}) };
    const has = (h) => Object.keys(headers).some((k) => k.toLowerCase() === h);
    if (r.pieces) {
      res.writeHead(r.status || 200, headers);
      res.flushHeaders();
      for (const p of r.pieces) {
        const piece = Buffer.isBuffer(p) || typeof p === 'string' ? { data: p } : p;
        if (piece.delayMs) await sleep(piece.delayMs);
        const data = Buffer.from(piece.data);
        if (data.length) await new Promise((ok) => res.write(data, ok));
        await tick();
      }
      if (r.end === 'reset') return setTimeout(() => req.socket.destroy(), 20);
      if (r.end === 'stall') return;
      return res.end();
    }
    let body = r.body;
    if (r.json !== undefined) {
      body = JSON.stringify(r.json);
      if (!has('content-type')) headers['content-type'] = 'application/json';
    }
    const buf = Buffer.isBuffer(body) ? body : Buffer.from(body === undefined || body === null ? '' : body);
    if (!has('content-length')) headers['content-length'] = String(buf.length);
    res.writeHead(r.status || 200, headers);
    res.end(buf);
  }

  function routed(req) {
    if (!sandboxId) return true;
    if (req.headers['x-covalmeric-sandbox-id'] === sandboxId) return true;
    return req.headers.host === `${sandboxId}.local`;
  }

  function findProcess(ref) {
    const name = decodeURIComponent(ref);
    if (/^[0-9]+$/.test(name)) return processes.get(Number(name));
    for (const p of processes.values()) if (p.name === name) return p;
    return undefined;
  }

  function processInfo(p) {
    return {
      pid: p.pid,
      status: p.status,
      exit_code: p.exitCode,
      ...(p.signal != null ? { signal: p.signal } : {}),
      ...(p.oomKilled ? { oom_killed: true } : {}),
      command: p.command,
      args: p.args,
      started_at: p.startedAt,
      ended_at: p.endedAt,
      stdin_writable: p.status === 'running',
    };
  }

  function startDaemonProcess(spec) {
    const pid = nextPid++;
    const args = Array.isArray(spec && spec.args) ? spec.args.map(String) : [];
    const p = {
      pid,
      name: spec && typeof spec.name === 'string' ? spec.name : undefined,
      command: spec && typeof spec.command === 'string' ? spec.command : '',
      args,
      lines: args.slice(),
      status: 'exited',
      exitCode: 0,
      startedAt: nowText(),
      endedAt: nowText(),
      stdin: Buffer.alloc(0),
    };
    // options.onStart(spec, files) emulates a command: { lines (texts or
    // {line, stream}), exitCode, status, signal, oomKilled }.
    if (options.onStart) Object.assign(p, options.onStart(spec || {}, files) || {});
    processes.set(pid, p);
    return p;
  }
  const outputEvent = (l) => (typeof l === 'string'
    ? { line: l, timestamp: nowText(), stream: 'stdout' }
    : { line: l.line, timestamp: nowText(), ...(l.stream ? { stream: l.stream } : {}) });
  const lineText = (l) => (typeof l === 'string' ? l : l.line);

  // The daemon behind the proxy, for requests no script answers.
  async function daemon(req, res, url, body) {
    const p = url.pathname;
    const m = req.method;
    if (p === '/api/v1/health' && m === 'GET') return json(res, 200, { healthy: true });
    if (p === '/api/v1/info' && m === 'GET') {
      const running = [...processes.values()].filter((x) => x.status === 'running').length;
      return json(res, 200, { version: 'fake-1.0', uptime_secs: 1, running_processes: running, total_processes: processes.size });
    }
    if (p === '/api/v1/files') {
      const path = url.searchParams.get('path');
      if (m === 'GET') return files.has(path) ? send(res, 200, files.get(path)) : send(res, 404, 'file not found');
      if (m === 'PUT') {
        files.set(path, body);
        return send(res, 204, '');
      }
      if (m === 'DELETE') return files.delete(path) ? send(res, 204, '') : send(res, 404, 'file not found');
    }
    if (p === '/api/v1/files/list' && m === 'GET') {
      const dir = url.searchParams.get('path').replace(/\/+$/, '');
      const entries = [];
      for (const [f, data] of files) {
        if (f.startsWith(`${dir}/`) && !f.slice(dir.length + 1).includes('/'))
          entries.push({ name: f.slice(dir.length + 1), is_dir: false, size: data.length, modified_at: null });
      }
      return json(res, 200, { path: dir || '/', entries });
    }
    if (p === '/api/v1/processes/run' && m === 'POST') {
      const spec = JSON.parse(body.toString() || '{}');
      const proc = startDaemonProcess(spec);
      const events = [{ pid: proc.pid, started_at: proc.startedAt }];
      for (const line of proc.lines) events.push(outputEvent(line));
      events.push({ exit_code: proc.exitCode ?? 0, signal: null, oom_killed: false });
      // Lines arrive one by one, as a real run's output would.
      const r = sse(events);
      r.pieces = events.map((e) => ({ data: frame(e), delayMs: 5 }));
      return answer(req, res, r);
    }
    if (p === '/api/v1/processes' && m === 'POST') {
      const spec = JSON.parse(body.toString() || 'null');
      return json(res, 200, processInfo(startDaemonProcess(spec)));
    }
    if (p === '/api/v1/processes' && m === 'GET')
      return json(res, 200, { processes: [...processes.values()].map(processInfo) });
    const pm = /^\/api\/v1\/processes\/([^/]*)(\/.*)?$/.exec(p);
    if (pm) {
      const proc = findProcess(pm[1]);
      if (!proc) return send(res, 404, 'process not found');
      const rest = pm[2] || '';
      if (rest === '' && m === 'GET') return json(res, 200, processInfo(proc));
      if (rest === '' && m === 'DELETE') {
        processes.delete(proc.pid);
        return send(res, 204, '');
      }
      if (rest === '/stdin' && m === 'POST') {
        proc.stdin = Buffer.concat([proc.stdin, body]);
        return send(res, 204, '');
      }
      if (rest === '/stdin/close' && m === 'POST') return send(res, 204, '');
      if (rest === '/signal' && m === 'POST') return json(res, 200, { success: true });
      if (rest === '/restart' && m === 'POST') return json(res, 200, processInfo(proc));
      if (/^\/(stdout|stderr|output)$/.test(rest) && m === 'GET') {
        const lines = rest === '/stderr' ? [] : proc.lines.map(lineText);
        return json(res, 200, { pid: proc.pid, lines, line_count: lines.length });
      }
      if (/^\/(stdout|stderr|output)\/follow$/.test(rest) && m === 'GET') {
        const lines = rest.startsWith('/stderr') ? [] : proc.lines;
        return answer(req, res, sse(lines.map(outputEvent)));
      }
    }
    if (p === '/api/v1/pty' && m === 'POST') return json(res, 200, { session_id: 'pty-1', request: JSON.parse(body.toString()) });
    if (p.startsWith('/api/v1/pty/') && m === 'DELETE') return send(res, 204, '');
    if (p === '/api/v1/blob/sign' && m === 'POST') return json(res, 200, { uri: 'https://blobs.example/signed', request: JSON.parse(body.toString()) });
    return send(res, 404, 'no such route');
  }

  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const body = Buffer.concat(chunks);
      const url = new URL(req.url, 'http://fake.invalid');
      const record = {
        method: req.method,
        target: req.url,
        path: url.pathname,
        query: url.searchParams,
        rawHeaders: req.rawHeaders.slice(),
        headers: req.headers,
        body,
      };
      requests.push(record);
      const route = routes.get(key(req.method, url.pathname)) || routes.get(key(req.method, req.url));
      const go = route
        ? answer(req, res, route.responses[Math.min(route.next++, route.responses.length - 1)])
        : routed(req)
          ? daemon(req, res, url, body)
          : Promise.resolve(send(res, 404, 'unknown sandbox'));
      go.catch(() => req.socket.destroy());
    });
  });
  server.keepAliveTimeout = 30000;
  server.on('connection', (s) => {
    s.setNoDelay(true);
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
  });
  await new Promise((ok, fail) => {
    server.once('error', fail);
    server.listen(0, host, ok);
  });
  const port = server.address().port;
  return {
    host,
    port,
    url: `http://${host}:${port}`,
    requests,
    files,
    processes,
    script(method, p, ...responses) {
      routes.set(key(method, p), { responses: responses.length ? responses : [{}], next: 0 });
    },
    reset() {
      routes.clear();
      requests.length = 0;
    },
    close() {
      for (const s of sockets) s.destroy();
      return new Promise((ok) => server.close(() => ok()));
    },
  };
}

module.exports = { startProxy, sse, cut };
