'use strict';
// The shared transport under the network's ordinary races, on raw-socket
// fakes: an unasked answer on an idle kept connection is never the next
// call's answer (on the platform, proxy and storage roads alike), and an
// upload whose kept connection dies before any answer is sent again whole.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { NativeSandboxClient, NativeSandboxProxyClient, NativeRepositoryClient } = require('../../index.js');
const { startRaw, rawAnswer } = require('../fakes/server.js');
const { storageCredential } = require('../fakes/platform.js');

const delay = (ms) => new Promise((ok) => setTimeout(ok, ms));
// Polls `done` until it holds, for at most `ms`.
async function until(done, ms = 10000) {
  for (const end = Date.now() + ms; !done() && Date.now() < end;) await delay(5);
  assert.ok(done(), 'still waiting');
}
const JSON_TYPE = { 'content-type': 'application/json' };

// The answer of each road, naming `who` it answers.
function sandbox(who) {
  return {
    sandbox_id: 'sb-1', namespace: 'default', status: 'running', image: 'img',
    resources: { cpus: 1, memory_mb: 512, ephemeral_disk_mb: 0 }, timeout_secs: null, entrypoint: null,
    network: null, pool_id: null, outcome: null, termination_reason: null, error_details: null,
    created_at: '2026-01-01T00:00:00Z', terminated_at: null, name: who, routing_hint: null,
    allow_unauthenticated_access: false, exposed_ports: [], ingress_endpoint: null, sandbox_url: null,
    file_systems: [],
  };
}
function processInfo(who) {
  return { pid: 1, status: 'running', exit_code: null, command: who, args: [], started_at: 't', ended_at: null, stdin_writable: true };
}
function refs(who) {
  return { repo: who, refs: [] };
}

describe('an unasked answer on an idle kept connection', () => {
  // Every answer names the request's target and key; 20 ms later the same
  // connection carries an unasked answer naming "stray".
  let server;
  let strays = 0; // unasked answers still to be written
  before(async () => {
    server = await startRaw((req, s) => {
      if (req.target === '/artifact-storage/v1/token') {
        return rawAnswer(s, 200, JSON_TYPE, JSON.stringify(storageCredential()));
      }
      // Written at once: Nagle's rule would hold the unasked answer back
      // until the client acknowledged the one before (a delayed ACK, up to
      // 40 ms), when the next request may already be on its way.
      s.setNoDelay(true);
      const key = /authorization: (.*)/i.exec(req.head)?.[1] ?? '';
      const body = (who) => {
        if (req.target.startsWith('/v1/')) return sandbox(who);
        if (req.target.startsWith('/api/v1/processes/')) return processInfo(who);
        return refs(who);
      };
      rawAnswer(s, 200, JSON_TYPE, JSON.stringify(body(`${req.target} ${key}`)));
      strays++;
      setTimeout(() => {
        if (!s.destroyed) rawAnswer(s, 200, JSON_TYPE, JSON.stringify(body('stray')));
        strays--;
      }, 20);
    });
  });
  after(() => server.close());

  test('each call gets its own answer, whichever client and road made it', async () => {
    const roads = {
      platform: {
        clients: [new NativeSandboxClient(server.url, 'key-A'), new NativeSandboxClient(server.url, 'key-B')],
        call: (c, i) => c.getSandbox(`s${i}`),
        who: (json) => JSON.parse(json).name,
        expected: (i, key) => `/v1/namespaces/default/sandboxes/s${i} Bearer ${key}`,
      },
      proxy: {
        clients: [new NativeSandboxProxyClient(server.url, 'sb-1', 'key-A'), new NativeSandboxProxyClient(server.url, 'sb-1', 'key-B')],
        call: (c, i) => c.getProcess(`${i}`),
        who: (json) => JSON.parse(json).command,
        expected: (i, key) => `/api/v1/processes/${i} Bearer ${key}`,
      },
      storage: {
        clients: [new NativeRepositoryClient(server.url, 'key-A'), new NativeRepositoryClient(server.url, 'key-B')],
        call: (c, i) => c.listRefs(`r${i}`),
        who: (json) => JSON.parse(json).repo.split(' ')[0],
        expected: (i) => `/project/proj-1/repos/r${i}/refs`,
      },
    };
    for (const [name, road] of Object.entries(roads)) {
      for (let i = 0; i < 6; i++) {
        const key = i % 2 ? 'key-B' : 'key-A';
        const got = road.who((await road.call(road.clients[i % 2], i)).json);
        assert.equal(got, road.expected(i, key), `${name} call ${i}`);
        // The next call comes once the unasked answer is waiting, however
        // late a busy machine writes it.
        await until(() => strays === 0);
        await delay(50);
      }
    }
  });
});

describe('an upload whose kept connection dies before any answer', () => {
  // The first PUT is read whole, then its connection closed unanswered;
  // every other request is answered.
  let server;
  let puts = [];
  before(async () => {
    server = await startRaw((req, s) => {
      if (req.method !== 'PUT') return rawAnswer(s, 200, JSON_TYPE, '{"healthy":true}');
      puts.push(req.body);
      if (puts.length === 1) return s.destroy();
      rawAnswer(s, 204, {});
    });
  });
  after(() => server.close());

  test('is sent again from the file\'s start, once', async () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'transport-upload-'));
    try {
      const file = path.join(dir, 'f');
      const content = Buffer.alloc(3 << 20);
      for (let i = 0; i < content.length; i++) content[i] = (i * 31) & 0xff;
      fs.writeFileSync(file, content);
      for (const call of ['uploadFile', 'writeFile']) {
        const proxy = new NativeSandboxProxyClient(server.url, 'sb-1');
        await proxy.health(); // leaves a kept connection
        puts = [];
        if (call === 'uploadFile') await proxy.uploadFile('/remote', file);
        else await proxy.writeFile('/remote', content);
        assert.equal(puts.length, 2, call);
        for (const body of puts) assert.ok(body.equals(content), call);
      }
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
});

describe('a burst\'s kept connections, each with input waiting', () => {
  // As a server that closes idle connections leaves them (over TLS, its
  // close notice waits in each): 64 connections from a burst, then bytes on
  // every one of them.
  let server;
  const sockets = new Set();
  const held = [];
  before(async () => {
    server = await startRaw((req, s) => {
      sockets.add(s);
      s.on('close', () => sockets.delete(s));
      s.setNoDelay(true); // the later bytes go out at once, not after the client's ACK
      const answer = () => rawAnswer(s, 200, JSON_TYPE, JSON.stringify(sandbox(req.method)));
      if (req.method !== 'GET' || !req.target.endsWith('/burst')) return answer();
      // Held until the whole burst is in, so that all of it is open at once
      // however slowly a busy machine sends it (bounded, to fail rather than hang).
      held.push(answer);
      if (held.length === 64) held.splice(0).forEach((a) => a());
      else if (held.length === 1) setTimeout(() => held.splice(0).forEach((a) => a()), 10000).unref();
    });
  });
  after(() => server.close());

  test('a create goes out once, on a fresh connection, and later calls find one too', async () => {
    const client = new NativeSandboxClient(server.url, 'key');
    await Promise.all(Array.from({ length: 64 }, () => client.getSandbox('burst')));
    assert.ok(sockets.size > 16, `${sockets.size} connections kept`);
    // A TLS close notice's bytes, handed to the kernel before the next call.
    await Promise.all([...sockets].map((s) => new Promise((ok) => s.write('\x15\x03\x03\x00\x02\x01\x00', ok))));
    await delay(50);
    const before = server.requests.length;
    assert.equal(JSON.parse((await client.createSandbox('{}')).json).name, 'POST');
    for (let i = 0; i < 8; i++) assert.equal(JSON.parse((await client.getSandbox('one')).json).name, 'GET');
    const sent = server.requests.slice(before);
    assert.deepEqual(sent.map((r) => r.method), ['POST', ...Array(8).fill('GET')]);
  });
});

describe('a streamed upload answered with a redirect', () => {
  // /from/<status> redirects; /to takes the body.
  let server;
  before(async () => {
    server = await startRaw((req, s) => {
      const m = /^\/api\/v1\/files\?path=%2Ffrom%2F(\d+)/.exec(req.target) ?? /^\/from\/(\d+)/.exec(req.target);
      if (req.method === 'GET' && req.target.startsWith('/health')) return rawAnswer(s, 200, JSON_TYPE, '{"healthy":true}');
      if (m) return rawAnswer(s, Number(m[1]), { location: `${server.url}/to` });
      rawAnswer(s, 204, {});
    });
  });
  after(() => server.close());

  test('settles for every redirect status, and a followed one carries the whole file', async () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'transport-redirect-'));
    try {
      const file = path.join(dir, 'f');
      const content = Buffer.alloc(300000, 7);
      fs.writeFileSync(file, content);
      const proxy = new NativeSandboxProxyClient(server.url, 'sb-1');
      for (const status of [301, 302, 303, 307, 308]) {
        const before = server.requests.length;
        const settled = await Promise.race([
          proxy.uploadFile(`/from/${status}`, file).then(() => 'resolved', () => 'rejected'),
          delay(10000).then(() => 'pending'),
        ]);
        assert.notEqual(settled, 'pending', `${status}`);
        const sent = server.requests.slice(before);
        for (const r of sent) {
          const declared = /\r\ncontent-length:[ \t]*(\d+)/i.exec(r.head);
          assert.equal(r.body.length, declared ? Number(declared[1]) : 0, `${status} ${r.method} ${r.target}`);
        }
        const followed = sent.filter((r) => r.target === '/to');
        assert.equal(followed.length, 1, `${status}`);
        assert.equal(followed[0].method, status === 303 ? 'GET' : 'PUT', `${status}`);
        if (status !== 303) assert.ok(followed[0].body.equals(content), `${status}`);
      }
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
});
