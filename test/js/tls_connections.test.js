'use strict';
// Connections over TLS as servers really handle them, through nginx in
// front of the platform fake: the trust roots are read once per process,
// a cold burst to an HTTP/2 server shares its connection, and connections
// the server closed at its keep-alive timeout never fail or repeat a call.
// Each case runs in a child process, since the roots are read once there.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startTlsNginx, runNode } = require('../fakes/tls_nginx.js');
const { startPlatform } = require('../fakes/platform.js');

const INDEX = path.resolve(__dirname, '../../index.js');

// Runs `body` (an async function's text, with `Client`, `url` and `ids` in
// scope) in a child; resolves with what it returns.
function inChild(body, { env, url, ids = [] }) {
  return runNode(`
    const { NativeSandboxClient: Client } = require(${JSON.stringify(INDEX)});
    const fs = require('node:fs');
    const url = ${JSON.stringify(url)};
    const ids = ${JSON.stringify(ids)};
    const delay = (ms) => new Promise((ok) => setTimeout(ok, ms));
    const idOf = (r) => JSON.parse(r.json).sandbox_id;
    const errorOf = (e) => { try { return JSON.parse(e.message); } catch { return String(e); } };
    (async () => { ${body} })().then((r) => console.log(JSON.stringify(r)),
      (e) => console.log(JSON.stringify({ failed: errorOf(e) })));`, { env });
}

describe('connections over TLS', () => {
  let platform;
  const servers = {};
  let ids;
  before(async () => {
    platform = await startPlatform();
    ids = Array.from({ length: 64 }, () => platform.addSandbox('default', {}).sandbox_id);
    [servers.plain, servers.oneRequest, servers.shortKeepAlive] = await Promise.all([
      startTlsNginx({ upstream: platform.url }),
      startTlsNginx({ upstream: platform.url, keepaliveRequests: 1 }),
      startTlsNginx({ upstream: platform.url, keepaliveTimeout: 1 }),
    ]);
  });
  after(async () => {
    await Promise.all(Object.values(servers).map((s) => s.stop()));
    await platform?.close();
  });

  test('a new connection reads no certificate file: the roots were read at the first request', async () => {
    const nginx = servers.oneRequest; // every request on a connection of its own
    const dir = fs.mkdtempSync(path.join(nginx.dir, 'trust-'));
    try {
      const ca = path.join(dir, 'ca.pem');
      for (const server of [nginx.http1, nginx.http2]) {
        fs.copyFileSync(nginx.caFile, ca);
        const mark = nginx.mark();
        const got = await inChild(`
          const c = new Client(url, 'key');
          const out = [idOf(await c.getSandbox(ids[0]))];
          fs.unlinkSync(${JSON.stringify(ca)});
          for (let i = 1; i < 6; i++) out.push(await c.getSandbox(ids[i]).then(idOf, errorOf));
          return out;`, { env: { SSL_CERT_FILE: ca }, url: server.url, ids });
        assert.deepEqual(got, ids.slice(0, 6), server.url);
        const { connections } = await nginx.traffic(mark, { atLeast: 6, server });
        assert.equal(connections, 6, `${server.url}: a handshake for each call`);
      }
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });

  test('a cold burst of 64 to an HTTP/2 server opens a few connections, and each call gets its own answer', async () => {
    const nginx = servers.plain;
    const mark = nginx.mark();
    const got = await inChild(`
      const c = new Client(url, 'key');
      return Promise.all(ids.map((id) => c.getSandbox(id).then(idOf, errorOf)));`,
    { env: { NODE_EXTRA_CA_CERTS: nginx.caFile }, url: nginx.http2.url, ids });
    assert.deepEqual(got, ids);
    const { requests, connections } = await nginx.traffic(mark, { atLeast: 64, server: nginx.http2 });
    assert.equal(requests.length, 64);
    assert.ok(requests.every((r) => r.protocol === 'HTTP/2.0'));
    assert.ok(connections <= 4, `${connections} connections`);
  });

  test('after a burst and the server\'s keep-alive timeout, a create goes out once and a get at once', async () => {
    const nginx = servers.shortKeepAlive; // closes idle connections after 1 s, with a TLS close notice
    for (const server of [nginx.http1, nginx.http2]) {
      platform.reset();
      const got = await inChild(`
        const c = new Client(url, 'key');
        await Promise.all(ids.map((id) => c.getSandbox(id)));
        await delay(2500); // well past the timeout, even for a busy nginx
        const created = await c.createSandbox(JSON.stringify({ image: 'img' })).then(idOf, errorOf);
        const got = await c.getSandbox(ids[0]).then(idOf, errorOf);
        return { created, got };`, { env: { NODE_EXTRA_CA_CERTS: nginx.caFile }, url: server.url, ids });
      assert.equal(typeof got.created, 'string', `${server.url}: ${JSON.stringify(got.created)}`);
      assert.equal(got.got, ids[0], server.url);
      assert.equal(platform.calls('POST', 'sandboxes').length, 1, `${server.url}: one create reached the server`);
      // No binding retry: the get after the create was sent once.
      assert.equal(platform.calls('GET', 'sandboxes/:id').filter((r) => r.path.endsWith(`/${ids[0]}`)).length, 2, server.url);
    }
  });
});
