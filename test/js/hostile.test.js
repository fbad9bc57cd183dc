'use strict';
// Broken and hostile servers: calls that must run once, broken framing,
// endless answers (memory stays bounded), errors too long for a string,
// API URLs that would swallow paths, signal numbers, TLS trust and the
// causes a user needs in the error text.
const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const {
  NativeSandboxClient, NativeSandboxProxyClient, NativeRepositoryClient, FunctionAgentCore, buildSandboxImage,
} = require('../../index.js');
const { startFake, startRaw, rawAnswer, endless } = require('../fakes/server.js');
const { storageCredential } = require('../fakes/platform.js');
const { startImageService } = require('../fakes/images.js');

const INDEX = path.resolve(__dirname, '../../index.js');

async function jsError(promise) {
  const e = await promise.then(() => assert.fail('expected a rejection'), (x) => x);
  assert.ok(e instanceof Error, `rejected with ${e}`);
  assert.equal(e.code, 'GenericFailure');
  return JSON.parse(e.message);
}

function thrown(fn) {
  try {
    fn();
  } catch (e) {
    assert.ok(e instanceof Error);
    return JSON.parse(e.message);
  }
  return assert.fail('expected a throw');
}

// Runs `code` in a fresh node (with `env` added); resolves with the JSON
// line it prints last (and its standard error as `stderr`). A crash or a
// hang fails the test instead of the run.
function child(code, env = {}, timeoutMs = 30000) {
  return new Promise((resolve, reject) => {
    const p = spawn(process.execPath, ['-e', code], {
      env: { ...process.env, ...env },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let out = '';
    let err = '';
    p.stdout.on('data', (d) => (out += d));
    p.stderr.on('data', (d) => (err += d));
    const timer = setTimeout(() => p.kill('SIGKILL'), timeoutMs);
    p.on('close', (status, signal) => {
      clearTimeout(timer);
      const lines = out.trim().split('\n');
      try {
        resolve({ status, signal, stderr: err, ...JSON.parse(lines[lines.length - 1]) });
      } catch {
        reject(new Error(`child ended (${status}, ${signal}) without a result: ${out} ${err}`));
      }
    });
  });
}

describe('calls that must run once', () => {
  let server;
  before(async () => {
    // GETs are answered and the connection kept; a POST is read in full,
    // then its connection is reset without an answer.
    server = await startRaw((req, s) => {
      if (req.method === 'GET') return rawAnswer(s, 200, { 'content-type': 'application/json' }, '{"healthy":true}');
      s.destroy();
    });
  });
  after(() => server.close());

  test('a POST whose reused connection dies reaches the server once', async () => {
    const sandbox = new NativeSandboxClient(server.url);
    const proxy = new NativeSandboxProxyClient(server.url, 'sb-1');
    const cases = [
      ['createSandbox', () => sandbox.createSandbox('{}')],
      ['claimSandbox', () => sandbox.claimSandbox('pool-1')],
      ['copySandbox', () => sandbox.copySandbox('sb-1', 1)],
      ['runProcess', () => proxy.runProcess('{"command":"true"}')],
      ['writeStdin', () => proxy.writeStdin('7', Buffer.from('input'))],
    ];
    for (const [name, call] of cases) {
      await proxy.health(); // leaves a kept-alive connection in the shared pool
      server.requests.length = 0;
      const e = await jsError(call());
      assert.equal(server.requests.filter((r) => r.method === 'POST').length, 1, name);
      assert.equal(e.category, 'connection', name);
    }
  });
});

describe('a connection that ends under a sent POST', () => {
  // The first POST of each call is read in full, then its connection is
  // closed (FIN) or reset (RST) without an answer; a later one is answered
  // 404. Every answer closes its connection, so every POST goes out on a
  // fresh one.
  let server;
  let end;
  let ended;
  before(async () => {
    server = await startRaw((req, s) => {
      if (req.target === '/artifact-storage/v1/token') {
        return rawAnswer(s, 200, { 'content-type': 'application/json', connection: 'close' },
          JSON.stringify(storageCredential()));
      }
      if (ended) return rawAnswer(s, 404, { connection: 'close' }, 'no such repository');
      ended = true;
      end(s);
    });
  });
  after(() => server.close());

  test('is a connection error of that try, sent once; the binding retry reruns it where the method has one', async () => {
    const sandbox = new NativeSandboxClient(server.url);
    const proxy = new NativeSandboxProxyClient(server.url, 'sb-1');
    const repo = new NativeRepositoryClient(server.url, 'key');
    const calls = [
      ['createSandbox', false, () => sandbox.createSandbox('{}')],
      ['runProcess', false, () => proxy.runProcess('{"command":"true"}')],
      ['writeStdin', false, () => proxy.writeStdin('7', Buffer.from('input'))],
      ['createRepo', true, () => repo.createRepo('r')],
      ['mergeRepo', true, () => repo.mergeRepo('r', 'main', 'topic', false, false, false)],
    ];
    const traceOf = (r) => /\r\ntraceparent: 00-([0-9a-f]{32})-/i.exec(r.head)[1];
    for (const [how, fn] of [['closed', (s) => s.destroy()], ['reset', (s) => s.resetAndDestroy()]]) {
      end = fn;
      for (const [name, retried, call] of calls) {
        server.requests.length = 0;
        ended = false;
        const e = await jsError(call());
        const posts = server.requests.filter((r) => r.method === 'POST' && r.target !== '/artifact-storage/v1/token');
        if (!retried) {
          assert.equal(posts.length, 1, `${how} ${name}`);
          assert.deepEqual([e.category, e.status], ['connection', null], `${how} ${name}: ${e.message}`);
          continue;
        }
        // One POST per try: the second is the binding retry's, with its own trace.
        assert.equal(posts.length, 2, `${how} ${name}`);
        assert.equal(new Set(posts.map(traceOf)).size, 2, `${how} ${name}`);
        assert.deepEqual(e, { category: 'remote_api', message: 'no such repository', status: 404 }, `${how} ${name}`);
      }
    }
  });
});

describe('framing', () => {
  let server;
  let answer;
  before(async () => {
    server = await startRaw((req, s) => answer(s));
  });
  after(() => server.close());

  test('duplicate, conflicting or invalid Content-Length and short bodies fail readFile', async () => {
    const proxy = new NativeSandboxProxyClient(server.url, 'sb-1');
    const cases = [
      ['conflicting', 'content-length: 16\r\ncontent-length: 2\r\n', 'ab'],
      ['duplicate', 'content-length: 2\r\ncontent-length: 2\r\n', 'ab'],
      ['2^63', 'content-length: 9223372036854775808\r\n', 'abc'],
      ['2^64-1', 'content-length: 18446744073709551615\r\n', 'abc'],
      ['blank inside', 'content-length: 1 6\r\n', 'abcdefghijklmnop'],
      ['sign', 'content-length: +2\r\n', 'ab'],
      ['short body', 'content-length: 16\r\n', 'ab'],
      // Two framings: which one a peer in between reads is anyone's guess.
      ['length, then chunked', 'content-length: 2\r\ntransfer-encoding: chunked\r\n', '2\r\nab\r\n0\r\n\r\n'],
      ['chunked, then length', 'transfer-encoding: chunked\r\ncontent-length: 2\r\n', '2\r\nab\r\n0\r\n\r\n'],
    ];
    for (const [name, headers, body] of cases) {
      answer = (s) => s.end(`HTTP/1.1 200 OK\r\n${headers}\r\n${body}`);
      const e = await jsError(proxy.readFile('/f'));
      assert.equal(e.category, 'internal', name);
      assert.match(e.message, /Content-Length|remaining to read/, name);
    }
    answer = (s) => s.end('HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nab');
    assert.equal((await proxy.readFile('/f')).data.toString(), 'ab');
    answer = (s) => s.end('HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n');
    assert.equal((await proxy.readFile('/f')).data.toString(), 'ab');
  });
});

describe('endless answers keep memory bounded', () => {
  let server;
  const answers = new Map();
  before(async () => {
    server = await startRaw((req, s) => answers.get(req.target.split('?')[0])(s));
    const chunk = (text) => `${Buffer.byteLength(text).toString(16)}\r\n${text}\r\n`;
    const chunked = (status, type) => `HTTP/1.1 ${status} X\r\ncontent-type: ${type}\r\ntransfer-encoding: chunked\r\n\r\n`;
    answers.set('/api/v1/health', (s) => {
      s.write(chunked(200, 'application/json') + chunk('"'));
      endless(s, chunk('a'.repeat(65536)));
    });
    answers.set('/api/v1/info', (s) => {
      s.write(chunked(500, 'text/plain'));
      endless(s, chunk('\x01'.repeat(65536)));
    });
    // One line that never ends.
    answers.set('/api/v1/processes/1/output/follow', (s) => {
      s.write(chunked(200, 'text/event-stream') + chunk('data: '));
      endless(s, chunk('x'.repeat(65536)));
    });
    // One event whose data lines never end with a blank line.
    answers.set('/api/v1/processes/2/output/follow', (s) => {
      s.write(chunked(200, 'text/event-stream'));
      const line = 'data: ' + 'y'.repeat(1000) + '\n';
      endless(s, chunk(line.repeat(64)));
    });
  });
  after(() => server.close());

  // The call runs in a child that watches its own memory and gives up past
  // the bound, so an unbounded read fails fast instead of eating the machine.
  const run = (call) => child(`
    const { NativeSandboxProxyClient } = require(${JSON.stringify(INDEX)});
    const c = new NativeSandboxProxyClient(${JSON.stringify(server.url)}, 'sb-1');
    let peak = 0;
    const watch = setInterval(() => {
      peak = Math.max(peak, process.memoryUsage().rss);
      if (peak > 512 * 2 ** 20) { console.log(JSON.stringify({ peak, over: true })); process.exit(3); }
    }, 10);
    c.${call}.then(() => ({ resolved: true }), (e) => ({ error: JSON.parse(e.message) })).then((r) => {
      clearInterval(watch);
      peak = Math.max(peak, process.memoryUsage().rss);
      console.log(JSON.stringify({ ...r, peak }));
      process.exit(0);
    });`);

  test('a JSON reply, an error body and an event each stop at their cap', async () => {
    const [reply, errorBody, line, event] = await Promise.all([
      run('health()'),
      run('info()'),
      run("followOutput('1', () => {})"),
      run("followOutput('2', () => {})"),
    ]);
    for (const r of [reply, errorBody, line, event]) {
      assert.equal(r.over, undefined, `peak ${r.peak}`);
      assert.ok(r.error, JSON.stringify(r));
    }
    assert.equal(reply.error.category, 'internal');
    assert.match(reply.error.message, /: the answer is longer than the limit of 67108864 bytes$/);
    assert.equal(errorBody.error.category, 'remote_api');
    assert.equal(errorBody.error.status, 500);
    assert.equal(errorBody.error.message, '\x01'.repeat(4096) + ' \u2026 (cut: the body is longer than 4096 bytes)');
    for (const r of [line, event]) {
      assert.match(r.error.message, /event longer than the limit of 16777216 bytes/);
    }
  });
});

describe('an endless error body', () => {
  // Every failed answer's body never ends; each client must read the start
  // of it, show the same short prefix, drop the connection and settle.
  let server;
  const pumped = new Map(); // request target → bytes the server wrote
  before(async () => {
    const chunk = (text) => `${Buffer.byteLength(text).toString(16)}\r\n${text}\r\n`;
    server = await startRaw((req, s) => {
      if (req.target === '/artifact-storage/v1/token') {
        return rawAnswer(s, 200, { 'content-type': 'application/json' }, JSON.stringify(storageCredential()));
      }
      const status = /\/r409\//.test(req.target) ? 409 : /^\/(api|images|internal)\//.test(req.target) ? 500 : 404;
      s.write(`HTTP/1.1 ${status} X\r\ncontent-type: text/plain\r\ntransfer-encoding: chunked\r\n\r\n`);
      pumped.set(req.target, endless(s, chunk('E'.repeat(65536))));
    });
  });
  after(() => server.close());

  const SHOWN = 'E'.repeat(4096) + ' \u2026 (cut: the body is longer than 4096 bytes)';
  const url = () => JSON.stringify(server.url);
  const run = (call, env = {}) => child(`
    const m = require(${JSON.stringify(INDEX)});
    let peak = 0;
    const watch = setInterval(() => {
      peak = Math.max(peak, process.memoryUsage().rss);
      if (peak > 512 * 2 ** 20) { console.log(JSON.stringify({ peak, over: true })); process.exit(3); }
    }, 10);
    (${call})().then(() => ({ resolved: true }), (e) => ({ error: e.message })).then((r) => {
      clearInterval(watch);
      console.log(JSON.stringify({ ...r, peak: Math.max(peak, process.memoryUsage().rss) }));
      process.exit(0);
    });`, env, 20000);
  // The binding's JSON error, or the plain text of the image functions, or
  // the agent's logged registration failure.
  const binding = (status) => (r) => {
    const e = JSON.parse(r.error);
    assert.deepEqual([e.category, e.status], ['remote_api', status]);
    return e.message;
  };
  const shownPart = (text) => text.slice(text.indexOf(': EEEE') + 2);
  const plain = (r) => shownPart(r.error);
  const logged = (r) => {
    const line = r.stderr.split('\n').find((l) => l.includes('registration attempt failed'));
    return shownPart(JSON.parse(line).error);
  };
  test('is read only as far as it is shown, on every client, and the call settles', async () => {
    const rows = [
      ['platform', '/v1/namespaces/default/sandboxes/sb-1', `() => new m.NativeSandboxClient(${url()}).getSandbox('sb-1')`, binding(404)],
      ['proxy', '/api/v1/info', `() => new m.NativeSandboxProxyClient(${url()}, 'sb-1').info()`, binding(500)],
      ['repository', '/project/proj-1/repos/r/refs', `() => new m.NativeRepositoryClient(${url()}, 'k').listRefs('r')`, binding(404)],
      ['ingest', '/project/proj-1/repos/r/merge', `() => new m.NativeRepositoryClient(${url()}, 'k').mergeRepo('r', 'a', 'b', false, false, false)`, binding(404)],
      // A conflict report is read like a reply, under the reply cap.
      ['merge conflict', '/project/proj-1/repos/r409/merge', `() => new m.NativeRepositoryClient(${url()}, 'k').mergeRepo('r409', 'a', 'b', false, false, false)`, binding(409), 96 << 20],
      ['images', '/images/v4/builds', `() => m.importSandboxImage({ apiUrl: 'http://127.0.0.1:9', bearerToken: 't', imageReference: 'alpine', cas: true })`, plain],
      ['agent', '/internal/v1/agents/register', `() => new m.FunctionAgentCore({ functionServiceUrl: ${url()}, registrationToken: 't', registrationAttempts: 1 }).nextInput()`, logged],
    ];
    const results = await Promise.all(rows.map(([, , call]) => run(call, { COVALMERIC_IMAGE_SERVICE_URL: `${server.url}/images/v4` })));
    rows.forEach(([name, target, , message, bound = 32 << 20], i) => {
      const r = results[i];
      assert.equal(r.over, undefined, `${name}: peak ${r.peak}`);
      assert.ok(r.error, `${name}: ${JSON.stringify(r)}`);
      assert.equal(message(r), SHOWN, name);
      assert.ok(pumped.get(target).bytes < bound, `${name}: ${pumped.get(target).bytes} bytes`);
    });
  });
});

describe('headers on the wire', () => {
  // Each client road sends the headers its caller names and those HTTP
  // itself needs (Host, the body's length), nothing its library adds on its
  // own (curl's "Accept: */*") and no User-Agent where none is configured.
  let server;
  let images;
  let dir;
  before(async () => {
    server = await startRaw((req, s) => {
      if (req.target === '/artifact-storage/v1/token') {
        return rawAnswer(s, 200, { 'content-type': 'application/json' }, JSON.stringify(storageCredential()));
      }
      rawAnswer(s, 404, {}, 'no');
    });
    images = await startImageService({
      names: { 'node:20': 'a'.repeat(64) },
      capability: () => ({ url: `${server.url}/upload/b-1?sig=secret`, method: 'PUT' }),
    });
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'hostile-headers-'));
    fs.writeFileSync(path.join(dir, 'Dockerfile'), 'FROM node:20\nCOPY . /app\n');
  });
  after(async () => {
    await server.close();
    await images.close();
    fs.rmSync(dir, { recursive: true, force: true });
  });

  // The head's header names (lower case, sorted) and its User-Agent values.
  const heads = (match) => server.requests.filter((r) => match.test(`${r.method} ${r.target}`)).map((r) => {
    const fields = r.head.split('\r\n').slice(1).map((l) => [l.slice(0, l.indexOf(':')).toLowerCase(), l.slice(l.indexOf(':') + 1).trim()]);
    return { names: fields.map(([n]) => n).sort(), agents: fields.filter(([n]) => n === 'user-agent').map(([, v]) => v) };
  });
  const SDK = 'covalmeric-sdk-node/0.5.125';
  const TRACED = ['host', 'traceparent', 'user-agent'];
  const withEnv = async (env, fn) => {
    const old = {};
    for (const k of Object.keys(env)) { old[k] = process.env[k]; process.env[k] = env[k]; }
    try { return await fn(); } finally { for (const k of Object.keys(env)) if (old[k] === undefined) delete process.env[k]; else process.env[k] = old[k]; }
  };

  test('every client road sends only the headers it names', async () => {
    const rows = [
      ['platform, configured', () => new NativeSandboxClient(server.url, 'key', 'org', 'prj', undefined, 'ua/1', 2).getSandbox('sb-1'),
        /^GET \/v1\/namespaces\/default\/sandboxes\/sb-1$/,
        [...TRACED, 'authorization', 'x-covalmeric-request-timeout-ms', 'x-forwarded-organization-id', 'x-forwarded-project-id'], ['ua/1']],
      ['platform, a POST with the default user agent', () => new NativeSandboxClient(server.url).createSandbox('{}'),
        /^POST \/v1\/namespaces\/default\/sandboxes$/, [...TRACED, 'content-length', 'content-type'], [SDK]],
      ['platform, an empty user agent', () => new NativeSandboxClient(server.url, null, null, null, null, '').getSandbox('sb-2'),
        /^GET .*\/sb-2$/, TRACED, ['']],
      ['proxy', () => new NativeSandboxProxyClient(server.url, 'sb-1').info(),
        /^GET \/api\/v1\/info$/, TRACED, [SDK]],
      ['proxy, an event stream', () => new NativeSandboxProxyClient(server.url, 'sb-1').followOutput('1', () => {}),
        /^GET \/api\/v1\/processes\/1\/output\/follow$/, [...TRACED, 'accept'], [SDK]],
      ['storage token', () => new NativeRepositoryClient(server.url, 'key', 'org', 'prj', 'ua/2').listRefs('r'),
        /^POST \/artifact-storage\/v1\/token$/,
        [...TRACED, 'authorization', 'content-length', 'content-type', 'x-forwarded-organization-id', 'x-forwarded-project-id'], ['ua/2']],
      ['repository', () => new NativeRepositoryClient(server.url, 'key', 'org', 'prj', 'ua/2').listRefs('r'),
        /^GET \/project\/proj-1\/repos\/r\/refs$/, [...TRACED, 'authorization'], [SDK]],
      ['image context upload', () => withEnv({ COVALMERIC_IMAGE_SERVICE_URL: `${images.url}/images/v4`, DOCKER_CONFIG: dir },
        () => buildSandboxImage({ apiUrl: 'http://127.0.0.1:9', bearerToken: 't', dockerfilePath: path.join(dir, 'Dockerfile'), cas: true })),
      /^PUT \/upload\/b-1\?sig=secret$/, ['content-length', 'host'], []],
      ['function agent', () => new FunctionAgentCore({ functionServiceUrl: server.url, registrationToken: 't', registrationAttempts: 1 }).nextInput(),
        /^POST \/internal\/v1\/agents\/register$/, ['authorization', 'content-length', 'content-type', 'host'], []],
    ];
    for (const [name, call, match, names, agents] of rows) {
      server.requests.length = 0;
      await call().catch(() => {});
      const seen = heads(match);
      assert.ok(seen.length > 0, `${name}: nothing sent`);
      assert.deepEqual(seen[0], { names: [...names].sort(), agents }, name);
    }
  });
});

describe('errors that must reach JavaScript', () => {
  test('a huge argument still gives an Error with its JSON text, cut', async () => {
    const huge = '\x01'.repeat(1e8);
    const e = thrown(() => new NativeSandboxProxyClient(huge, 'sb'));
    assert.equal(e.category, 'internal');
    assert.match(e.message, /^Client error: invalid proxy url `\x01+ \u2026 \(cut: the message is 100000063 bytes long\)$/);
    const client = new NativeSandboxClient('http://127.0.0.1:9');
    const calls = [
      () => client.createSnapshot('sb', huge),
      () => client.listArchivedSandboxes(1, null, huge),
      () => client.attachFileSystem('sb', 'fs', '/m', true, null, 'snap', huge),
    ];
    for (const call of calls) {
      const r = await jsError(call());
      assert.match(r.message, /\(cut: the message is \d+ bytes long\)$/, String(call));
    }
  });

  test('an API URL with a query or a fragment is refused at construction', async () => {
    const server = await startRaw((req, s) => rawAnswer(s, 200, {}, '{}'));
    try {
      for (const suffix of ['#frag', '/#', '?q=1', '?', '/base?x=1#f']) {
        const e = thrown(() => new NativeSandboxClient(server.url + suffix));
        assert.match(e.message, /must not carry a query or a fragment/, suffix);
        assert.ok(!e.message.includes('#frag') && !e.message.includes('q=1'), e.message);
      }
      assert.equal(server.requests.length, 0);
    } finally {
      await server.close();
    }
  });

  test('signal numbers: cut toward zero within the signed 32-bit range, else sdk_usage and nothing sent', async () => {
    const server = await startRaw((req, s) => rawAnswer(s, 200, { 'content-type': 'application/json' }, '{"success":true}'));
    try {
      const proxy = new NativeSandboxProxyClient(server.url, 'sb-1');
      for (const bad of [2 ** 32 + 9, NaN, Infinity, -Infinity, 2 ** 31, -(2 ** 31) - 1]) {
        const e = await jsError(proxy.sendSignal('7', bad));
        assert.equal(e.category, 'sdk_usage', String(bad));
      }
      assert.equal(server.requests.length, 0);
      for (const [given, sent] of [[9, 9], [9.7, 9], [-9.7, -9], [-0.5, 0], [-(2 ** 31), -(2 ** 31)],
        [2 ** 31 - 1, 2 ** 31 - 1], [2 ** 31 - 0.5, 2 ** 31 - 1]]) {
        server.requests.length = 0;
        await proxy.sendSignal('7', given).catch(() => {});
        assert.equal(JSON.parse(server.requests[0].body).signal, sent, String(given));
      }
    } finally {
      await server.close();
    }
  });
});

test('a local file that shrinks or grows during uploadFile: the cause reaches the message', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'hostile-upload-'));
  const file = path.join(dir, 'f');
  let change;
  // Reading stops when the request head arrives; the file changes while the
  // upload waits for room, then reading resumes.
  const server = net.createServer((s) => {
    s.on('error', () => {});
    s.once('data', () => {
      s.pause();
      change();
      setTimeout(() => s.resume(), 50);
    });
  });
  await new Promise((res) => server.listen(0, '127.0.0.1', res));
  try {
    const proxy = new NativeSandboxProxyClient(`http://127.0.0.1:${server.address().port}`, 'sb-1');
    const cases = [
      ['shrank', () => fs.truncateSync(file, 1)],
      ['grew', () => fs.appendFileSync(file, 'more')],
    ];
    for (const [what, fn] of cases) {
      fs.writeFileSync(file, Buffer.alloc(32 << 20, 'z'));
      change = fn;
      const e = await jsError(proxy.uploadFile('/remote', file));
      assert.match(e.message, new RegExp(`^request or response body error for url \\(.*\\): the local file ${what} while it was uploaded$`));
    }
  } finally {
    server.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

describe('TLS and redirects', () => {
  let fake;
  before(async () => {
    fake = await startFake({ tls: true });
    fake.script('GET', '/api/v1/health', { json: { healthy: true } });
    fake.script('GET', '/api/v1/info', { status: 302, headers: { location: '/api/v1/info' } });
  });
  after(() => fake.close());

  test('an unknown CA fails with the cause; NODE_EXTRA_CA_CERTS adds it to the roots', async () => {
    const e = await jsError(new NativeSandboxProxyClient(fake.url, 'sb-1').health());
    assert.match(e.message, /^error sending request for url \(https:\/\/127\.0\.0\.1:\d+\/api\/v1\/health\): certificate verify failed: /);
    const r = await child(`
      const { NativeSandboxProxyClient } = require(${JSON.stringify(INDEX)});
      new NativeSandboxProxyClient(${JSON.stringify(fake.url)}, 'sb-1').health()
        .then((r) => console.log(JSON.stringify({ json: r.json })), (e) => console.log(JSON.stringify({ error: e.message })));`,
    { NODE_EXTRA_CA_CERTS: fake.caFile });
    assert.deepEqual([r.json, r.error], ['{"healthy":true}', undefined]);
  });

  test('a URL reached by a redirect is shown without its query or user-info', async () => {
    // The repository service sends the client on to a signed URL, whose
    // server then drops the connection.
    const target = await startRaw((req, s) => s.destroy());
    const signed = `http://u:p@127.0.0.1:${target.port}/x?signature=secret`;
    const service = await startRaw((req, s) => {
      if (req.target === '/artifact-storage/v1/token') {
        return rawAnswer(s, 200, { 'content-type': 'application/json' }, JSON.stringify(storageCredential()));
      }
      rawAnswer(s, 302, { location: signed });
    });
    try {
      const e = await jsError(new NativeRepositoryClient(service.url, 'key').listRefs('r'));
      assert.equal(e.message, `error sending request for url (http://127.0.0.1:${target.port}/x)`);
      assert.equal(target.requests[0].target, '/x?signature=secret');
    } finally {
      await target.close();
      await service.close();
    }
  });

  test('a redirect loop names its cause', async () => {
    const r = await child(`
      const { NativeSandboxProxyClient } = require(${JSON.stringify(INDEX)});
      new NativeSandboxProxyClient(${JSON.stringify(fake.url)}, 'sb-1').info()
        .then(() => console.log('{}'), (e) => console.log(JSON.stringify(JSON.parse(e.message))));`,
    { NODE_EXTRA_CA_CERTS: fake.caFile });
    assert.match(r.message, /^error following redirect for url \(.*\): too many redirects$/);
  });
});
