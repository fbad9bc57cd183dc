'use strict';
// A streamed upload over HTTP/2 whose stream the server refuses goes out
// again on a new connection, and arrives whole there. The server here makes
// the refusal land where libcurl 7.88 loses bytes: the stream has no
// flow-control window, so curl takes the body's start from the module and
// can send none of it; refused then (as nginx's GOAWAY refuses the streams
// after its last one), curl sends the request again without starting the
// body over, and a stream of the rest alone, ended as if whole, reached the
// server.
const { test } = require('node:test');
const assert = require('node:assert');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http2 = require('node:http2');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { makeCertificates } = require('../fakes/server');

const INDEX = path.resolve(__dirname, '../../index.js');

// Long enough for the module to hand curl the body's first bytes.
const REFUSE_AFTER_MS = 500;

// Each connection's first stream is read whole and answered 204 (400 when
// it is shorter than it declared, as nginx answers). Its later streams get
// no window to send in, and are refused a while after they start.
async function startRefusingServer(certs) {
  const streams = [];
  const server = http2.createSecureServer({ key: certs.key, cert: certs.cert });
  const sessions = new Set();
  server.on('session', (s) => {
    sessions.add(s);
    s.on('close', () => sessions.delete(s));
    s.streamsSeen = 0;
  });
  server.on('stream', (stream, headers) => {
    const session = stream.session;
    const seen = { path: headers[':path'], length: Number(headers['content-length']), bytes: 0 };
    streams.push(seen);
    stream.on('error', (e) => {
      seen.error = e.code;
    });
    if (++session.streamsSeen > 1) {
      seen.refused = true;
      setTimeout(() => stream.close(http2.constants.NGHTTP2_REFUSED_STREAM), REFUSE_AFTER_MS);
      return;
    }
    const hash = crypto.createHash('sha256');
    stream.on('data', (d) => {
      hash.update(d);
      seen.bytes += d.length;
    });
    stream.on('end', () => {
      seen.sha256 = hash.digest('hex');
      session.settings({ initialWindowSize: 0 });
      stream.respond({ ':status': seen.bytes === seen.length ? 204 : 400 });
      stream.end();
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    url: `https://localhost:${server.address().port}`,
    streams,
    close() {
      for (const s of sessions) s.destroy();
      return new Promise((r) => server.close(r));
    },
  };
}

// The uploads run in a child: the trust roots are read once per process.
function uploadInChild(url, caFile, uploads) {
  const code = `
    const { NativeSandboxProxyClient } = require(${JSON.stringify(INDEX)});
    (async () => {
      const client = new NativeSandboxProxyClient(${JSON.stringify(url)}, 'sb-1');
      const out = [];
      for (const [remote, local] of ${JSON.stringify(uploads)}) {
        out.push(await client.uploadFile(remote, local).then(() => 'ok', (e) => e.message));
      }
      console.log(JSON.stringify(out));
    })();`;
  return new Promise((resolve, reject) => {
    const p = spawn(process.execPath, ['-e', code], {
      env: { ...process.env, SSL_CERT_FILE: caFile },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let out = '';
    let err = '';
    p.stdout.on('data', (d) => (out += d));
    p.stderr.on('data', (d) => (err += d));
    p.on('close', (status) => {
      if (status !== 0) return reject(new Error(`child exited ${status}: ${err}`));
      resolve(JSON.parse(out));
    });
  });
}

test('a streamed upload refused by an HTTP/2 server after curl took its start arrives whole on the next connection', async () => {
  const certs = makeCertificates();
  const server = await startRefusingServer(certs);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'h2-upload-'));
  try {
    // Smaller than what curl takes at once, and larger.
    const files = { small: 10 * 1024, large: 2 * 1024 * 1024 };
    const sha256 = {};
    for (const [name, size] of Object.entries(files)) {
      const bytes = crypto.randomBytes(size);
      fs.writeFileSync(path.join(dir, name), bytes);
      sha256[name] = crypto.createHash('sha256').update(bytes).digest('hex');
    }
    // The first upload opens the connection that the next ones are refused on.
    const uploads = [['/warm', 'small'], ['/small', 'small'], ['/large', 'large'], ['/small-2', 'small']]
      .map(([remote, name]) => [remote, path.join(dir, name)]);
    const results = await uploadInChild(server.url, certs.caFile, uploads);
    assert.deepEqual(results, uploads.map(() => 'ok'));

    const read = server.streams.filter((s) => !s.refused);
    const expected = uploads.map(([remote, local]) => {
      const name = path.basename(local);
      return { path: `/api/v1/files?path=${encodeURIComponent(remote)}`, length: files[name], bytes: files[name], sha256: sha256[name] };
    });
    assert.deepEqual(read, expected, 'every stream the server read carried the whole file, once');
    const refused = server.streams.filter((s) => s.refused).length;
    assert.equal(refused, uploads.length - 1, 'each upload after the first met a refusal');
  } finally {
    await server.close();
    fs.rmSync(dir, { recursive: true, force: true });
    fs.rmSync(certs.dir, { recursive: true, force: true });
  }
});
