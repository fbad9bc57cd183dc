'use strict';
// nginx in front of the loopback fakes over TLS, as users reach the
// platform: one server speaking HTTP/1.1 only, one offering HTTP/2, and one
// per certificate a client must refuse, all with a test CA made at start.
// Paths in `answers` nginx answers itself; every other one goes to the
// plain-HTTP `upstream` (a fake of test/fakes/), streamed both ways.
//
//   const nginx = await startTlsNginx({ upstream: platform.url, keepaliveTimeout: 1 });
//   nginx.http1.url, nginx.http2.url          // https://127.0.0.1:<port>
//   nginx.refused.expired.url ...             // wrongName, expired, selfSigned, unknownIssuer
//   const r = await runNode(code, { env: { NODE_EXTRA_CA_CERTS: nginx.caFile } });
//   const mark = nginx.mark();
//   ... calls ...
//   const { requests, connections } = await nginx.traffic(mark, { atLeast: 64, server: nginx.http2 });
//   nginx.errors(mark)                         // error-log lines since the mark
//   await nginx.stop();
//
// The access log has one JSON line per request (see `traffic`); nginx's
// $connection numbers every connection it accepts, so the distinct numbers
// are the connections that carried requests. `accepted()` counts every
// connection accepted, requests or none (a refused handshake included).
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { launchNginx, nginxMain, tempPaths } = require('./nginx.js');
const { makeCertificates } = require('./certs.js');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const REFUSED = ['wrongName', 'expired', 'selfSigned', 'unknownIssuer'];

// Fields of an access-log line, as traffic() hands them back.
const LOG_FORMAT = [
  ['time', '$msec'], ['port', '$server_port'], ['connection', '$connection'],
  ['connectionRequests', '$connection_requests'], ['protocol', '"$server_protocol"'],
  ['tls', '"$ssl_protocol"'], ['sessionReused', '"$ssl_session_reused"'], ['method', '"$request_method"'],
  ['uri', '"$request_uri"'], ['status', '$status'], ['requestLength', '$request_length'],
  ['bytesSent', '$bytes_sent'], ['requestTime', '$request_time'], ['upstreamStatus', '"$upstream_status"'],
].map(([k, v]) => `"${k}":${v}`).join(',');

// nginx's quoted strings take \\ and \' as escapes; a "$" names a variable,
// which only an answer marked `vars` may use.
function quoted(text, vars) {
  if (!vars && text.includes('$')) throw new Error(`an nginx answer without vars cannot hold "$": ${text}`);
  return `'${text.replace(/\\/g, '\\\\').replace(/'/g, "\\'")}'`;
}

// One location per answer: { status, json | body, type, vars } or, for a
// redirect, { status, location }. A path starting with "~" is a regular
// expression, whose named captures an answer with `vars: true` may use, as
// any nginx variable ($uri, $request_id).
function answerLocations(answers) {
  return Object.entries(answers).map(([where, a]) => {
    const status = a.status ?? 200;
    const match = where.startsWith('~') ? where : `= ${where}`;
    if (a.location !== undefined) return `location ${match} { return ${status} ${a.location}; }`;
    const body = a.json !== undefined ? JSON.stringify(a.json) : String(a.body ?? '');
    const type = a.type ?? (a.json !== undefined ? 'application/json' : 'text/plain');
    return `location ${match} { default_type ${type}; return ${status} ${quoted(body, a.vars)}; }`;
  }).join('\n    ');
}

function config({ dir, ports, certs, upstream, answers, keepaliveTimeout, keepaliveRequests, workers, serverConfig }) {
  const [statusPort, http1Port, http2Port, ...refusedPorts] = ports;
  const time = (t) => (typeof t === 'number' ? `${t}s` : t);
  const upstreamHost = upstream && new URL(typeof upstream === 'number' ? `http://127.0.0.1:${upstream}` : upstream).host;
  // Kept upstream connections end before Node's servers end theirs (5 s by
  // default), so that nginx never sends a request on one the fake is
  // closing: it would not try a POST again.
  const rest = upstreamHost
    ? `location / {
      proxy_pass http://fake;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host $http_host;
      proxy_request_buffering off;
      proxy_buffering off;
      proxy_read_timeout 300s;
      proxy_send_timeout 300s;
    }`
    : `location / { default_type application/json; return 404 '{"message":"no such route"}'; }`;
  const tlsServer = (port, name, files, h2) => `
  server {
    listen 127.0.0.1:${port} ssl${h2 ? ' http2' : ''};
    server_name ${name};
    ssl_certificate ${files.cert};
    ssl_certificate_key ${files.key};
    ${serverConfig}
    ${answerLocations(answers)}
    ${rest}
  }`;
  return `${nginxMain(dir, { workers, errorLevel: 'info', connections: 4096 })}
http {
  log_format tls escape=json '{${LOG_FORMAT}}';
  access_log ${path.join(dir, 'access.log')} tls;
  ${tempPaths(dir)}
  ssl_protocols TLSv1.2 TLSv1.3;
  keepalive_timeout ${time(keepaliveTimeout)};
  keepalive_requests ${keepaliveRequests};
  client_max_body_size 0;
  ${upstreamHost ? `upstream fake { server ${upstreamHost}; keepalive 32; keepalive_timeout 2s; }` : ''}
  server {
    listen 127.0.0.1:${statusPort};
    access_log off;
    location = /status { stub_status; }
  }
  ${tlsServer(http1Port, 'http1', certs.files.server, false)}
  ${tlsServer(http2Port, 'http2', certs.files.server, true)}
  ${REFUSED.map((name, i) => tlsServer(refusedPorts[i], name, certs.files[name], false)).join('\n')}
}
`;
}

function readFrom(file, offset) {
  try {
    const fd = fs.openSync(file, 'r');
    try {
      const size = fs.fstatSync(fd).size;
      if (size <= offset) return '';
      const buf = Buffer.alloc(size - offset);
      fs.readSync(fd, buf, 0, buf.length, offset);
      return buf.toString('utf8');
    } finally {
      fs.closeSync(fd);
    }
  } catch (e) {
    if (e.code === 'ENOENT') return '';
    throw e;
  }
}

const sizeOf = (file) => {
  try {
    return fs.statSync(file).size;
  } catch {
    return 0;
  }
};

// Options:
//   upstream           a plain-HTTP fake's URL (or port) that gets every path not in `answers`;
//                      without one, those paths answer 404
//   answers            { '/exact/path' or '~regex': { status, json | body, type, vars } or { status, location } }
//   keepaliveTimeout   seconds, or an nginx time such as '500ms' (default 60)
//   keepaliveRequests  requests a connection carries before nginx closes it (HTTP/2: GOAWAY) (default 1000)
//   workers            nginx worker processes (default 1)
//   serverConfig       more directives for every TLS server block
//   certs              another instance's `certs` (or makeCertificates({ refused: true })), so that
//                      one CA serves both; by default new ones, removed with this instance
async function startTlsNginx({
  upstream = null, answers = {}, keepaliveTimeout = 60, keepaliveRequests = 1000, workers = 1, serverConfig = '',
  certs = null,
} = {}) {
  const nginx = await launchNginx({
    prefix: 'tls-nginx-',
    ports: 3 + REFUSED.length,
    config: ({ dir, ports }) => {
      certs ??= makeCertificates({ refused: true, dir: fs.mkdtempSync(path.join(dir, 'certs-')) });
      return config({ dir, ports, certs, upstream, answers, keepaliveTimeout, keepaliveRequests, workers, serverConfig });
    },
  });
  const accessLog = path.join(nginx.dir, 'access.log');
  const server = (port) => ({ port, url: `https://127.0.0.1:${port}` });
  const [statusPort, http1Port, http2Port, ...refusedPorts] = nginx.ports;
  let ownConnections = nginx.probes;

  function entries(since) {
    return readFrom(accessLog, since.access).split('\n').filter(Boolean).map((line) => JSON.parse(line));
  }

  return {
    caFile: certs.caFile,
    // makeCertificates()'s answer: files.{server,wrongName,...}.{cert,key}, files.caDir (hashed, for SSL_CERT_DIR).
    certs,
    http1: server(http1Port),
    http2: server(http2Port),
    refused: Object.fromEntries(REFUSED.map((name, i) => [name, server(refusedPorts[i])])),
    dir: nginx.dir,
    // Where the logs stand now; traffic() and errors() read what came after.
    mark() {
      return { access: sizeOf(accessLog), error: sizeOf(nginx.errorLog) };
    },
    // Requests logged since `since` (on `server` alone if given), waiting up
    // to `waitMs` for at least `atLeast` of them (nginx writes a line once
    // its answer is sent, so a client may be a moment ahead). Each request:
    // { time, port, connection, connectionRequests, protocol ('HTTP/1.1',
    // 'HTTP/2.0'), tls, sessionReused ('r' or '.'), method, uri, status,
    // requestLength, bytesSent, requestTime, upstreamStatus }.
    // `connections`: how many distinct connections carried them.
    async traffic(since = { access: 0 }, { atLeast = 0, server: only = null, waitMs = 5000 } = {}) {
      const deadline = Date.now() + waitMs;
      for (;;) {
        const requests = entries(since).filter((r) => !only || r.port === only.port);
        if (requests.length >= atLeast || Date.now() >= deadline) {
          return { requests, connections: new Set(requests.map((r) => r.connection)).size };
        }
        await sleep(10);
      }
    },
    // Error-log lines (level info and up) since `since`.
    errors(since = { error: 0 }) {
      return readFrom(nginx.errorLog, since.error).split('\n').filter(Boolean);
    },
    // Connections nginx accepted on its TLS servers since it started
    // (stub_status' "accepts", less this helper's own).
    async accepted() {
      const text = await new Promise((resolve, reject) => {
        http.get({ host: '127.0.0.1', port: statusPort, path: '/status', agent: false }, (res) => {
          let t = '';
          res.on('data', (d) => (t += d));
          res.on('end', () => resolve(t));
        }).once('error', reject);
      });
      ownConnections++;
      const m = /server accepts handled requests\s+(\d+)/.exec(text);
      if (!m) throw new Error(`unexpected stub_status answer: ${text}`);
      return Number(m[1]) - ownConnections;
    },
    stop: () => nginx.stop(),
  };
}

// Runs `code` in a new Node process with the environment's trust settings
// (SSL_CERT_FILE, SSL_CERT_DIR, NODE_EXTRA_CA_CERTS) replaced by those of
// `env`. The code prints a JSON value as its last line, which is returned;
// a process that prints none rejects, with what it wrote.
function runNode(code, { env = {}, timeoutMs = 60000 } = {}) {
  const base = { ...process.env };
  for (const k of ['SSL_CERT_FILE', 'SSL_CERT_DIR', 'NODE_EXTRA_CA_CERTS']) delete base[k];
  return new Promise((resolve, reject) => {
    const p = spawn(process.execPath, ['-e', code], { env: { ...base, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    p.stdout.on('data', (d) => (out += d));
    p.stderr.on('data', (d) => (err += d));
    const timer = setTimeout(() => p.kill('SIGKILL'), timeoutMs);
    p.on('close', (status, signal) => {
      clearTimeout(timer);
      const lines = out.trim().split('\n');
      try {
        resolve(JSON.parse(lines[lines.length - 1]));
      } catch {
        reject(new Error(`child ended (${status}, ${signal}) without a result: ${out} ${err}`));
      }
    });
  });
}

module.exports = { startTlsNginx, runNode, REFUSED };
