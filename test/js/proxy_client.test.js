'use strict';
// NativeSandboxProxyClient and validateManagedName against the fake sandbox
// proxy: each method on the wire and its result, local and remote routing,
// event delivery, stream failures, uploads and the retry rules.
const { describe, test, before, after, beforeEach } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { createParser } = require('eventsource-parser');
const { NativeSandboxProxyClient, NativeSandboxClient, validateManagedName } = require('../../index.js');
const { startProxy, sse, cut } = require('../fakes/proxy.js');

const TRACE = /^[0-9a-f]{32}$/;
let local; // routed by Host
let remote; // routed by the sandbox-id header, on another loopback address
let client;

before(async () => {
  local = await startProxy({ sandboxId: 'sb-1' });
  remote = await startProxy({ sandboxId: 'sb-1', host: '127.0.0.2' });
  client = new NativeSandboxProxyClient(`${local.url}/`, 'sb-1', 'tok', 'org', 'prj', 'hint-1', 'agent/2');
});
after(async () => {
  await local.close();
  await remote.close();
});
beforeEach(() => {
  local.reset();
  remote.reset();
});

async function jsError(promise) {
  const e = await promise.then(() => assert.fail('expected a rejection'), (x) => x);
  assert.equal(e.code, 'GenericFailure');
  return JSON.parse(e.message);
}
const last = (fake) => fake.requests[fake.requests.length - 1];
const process42 = { pid: 42, status: 'running', command: 'sh', started_at: 't' };

describe('construction and routing', () => {
  test('a local proxy is routed by Host, a remote one by the sandbox-id header', async () => {
    assert.equal(client.baseUrl(), local.url);
    JSON.parse((await client.health()).json);
    const l = last(local);
    assert.equal(l.headers.host, 'sb-1.local');
    assert.equal(l.headers['x-covalmeric-sandbox-id'], undefined);
    assert.equal(l.headers['x-covalmeric-route-hint'], 'hint-1');
    assert.equal(l.headers.authorization, 'Bearer tok');
    assert.equal(l.headers['x-forwarded-organization-id'], 'org');
    assert.equal(l.headers['user-agent'], 'agent/2');

    const r = new NativeSandboxProxyClient(`${remote.url}/some/path?x=1`, 'sb-1');
    assert.equal(r.baseUrl(), remote.url);
    assert.equal((await r.health()).json, '{"healthy":true}');
    const rr = last(remote);
    assert.equal(rr.headers['x-covalmeric-sandbox-id'], 'sb-1');
    assert.equal(rr.headers.host, `127.0.0.2:${remote.port}`);
    assert.equal(rr.headers.authorization, undefined);
    assert.equal(rr.headers['x-covalmeric-route-hint'], undefined);
  });

  test('connectProxy carries the sandbox client identity, and only its own timeout', async () => {
    const sc = new NativeSandboxClient('http://127.0.0.1:9', 'tok-9', 'o', 'p', 'ns', 'ua/9', 30);
    const p = sc.connectProxy(local.url, 'sb-1', 'h', null);
    assert.ok(p instanceof NativeSandboxProxyClient);
    await p.info();
    const h = last(local).headers;
    assert.equal(h.authorization, 'Bearer tok-9');
    assert.equal(h['x-forwarded-project-id'], 'p');
    assert.equal(h['user-agent'], 'ua/9');
    assert.equal(h['x-covalmeric-request-timeout-ms'], undefined);
    await sc.connectProxy(local.url, 'sb-1', null, 2.5).info();
    assert.equal(last(local).headers['x-covalmeric-request-timeout-ms'], '2500');
  });

  test('bad proxy URLs and arguments throw at once', () => {
    const thrown = (fn) => {
      try {
        fn();
      } catch (e) {
        return e;
      }
      assert.fail('expected a throw');
    };
    const msg = (fn) => JSON.parse(thrown(fn).message);
    assert.match(msg(() => new NativeSandboxProxyClient('nope', 'sb')).message, /^Client error: invalid proxy url `nope`: /);
    assert.equal(msg(() => new NativeSandboxProxyClient('http://localhost:1/?q', 'sb')).message,
      'Client error: proxy url `http://localhost:1/?q` must not carry a query or a fragment');
    assert.equal(msg(() => new NativeSandboxProxyClient('http://localhost:1', 'sb', null, null, null, null, null, 0)).category, 'sdk_usage');
    assert.equal(thrown(() => new NativeSandboxProxyClient(1, 'sb')).code, 'StringExpected');
    assert.equal(thrown(() => client.getProcess(42)).code, 'StringExpected');
    assert.equal(thrown(() => client.writeStdin('1', 'text')).code, 'InvalidArg');
    assert.equal(thrown(() => client.sendSignal('1', 'x')).code, 'NumberExpected');
    assert.equal(thrown(() => client.followOutput('1')).code, 'InvalidArg');
    assert.ok(thrown(() => NativeSandboxProxyClient.prototype.info.call({})) instanceof Error);
    assert.equal(local.requests.length, 0);
  });
});

describe('processes', () => {
  test('start, list, get, kill, restart, signal, stdin on the wire', async () => {
    local.script('POST', '/api/v1/processes', { json: process42 });
    local.script('GET', '/api/v1/processes', {
      json: { processes: [{ ...process42, managed: { id: 'm', status: 'running', restart: {}, restart_count: 0, health_status: 'disabled', consecutive_health_failures: 0 } }] },
    });
    local.script('POST', '/api/v1/processes/7/signal', { json: { success: false } });
    local.script('POST', '/api/v1/processes/7/stdin', { status: 204 });
    const started = await client.startProcess('{ "z": 1,  "name": "web", "args": ["a"] }');
    assert.match(started.traceId, TRACE);
    assert.equal(started.json, '{"handle":null,"pid":42,"status":"running","exit_code":null,"signal":null,"oom_killed":false,"stdin_writable":false,"command":"sh","args":[],"started_at":"t","ended_at":null,"managed":null}');
    assert.equal(last(local).body.toString(), '{"args":["a"],"name":"web","z":1}');
    assert.equal(last(local).headers['content-type'], 'application/json');

    const listed = JSON.parse((await client.listProcesses('ignored')).json);
    assert.deepEqual(Object.keys(listed.processes[0]), [...Object.keys(listed.processes[0])].sort());
    assert.equal(Object.keys(listed.processes[0])[0], 'args');
    assert.deepEqual(Object.keys(listed.processes[0].managed.restart), ['initial_backoff_ms', 'max_backoff_ms', 'max_restarts', 'policy']);
    assert.equal(listed.processes[0].managed.health_check, null);

    assert.equal((await client.sendSignal('007', 9)).json, '{"success":false}');
    assert.equal(last(local).body.toString(), '{"signal":9}');
    assert.equal(last(local).path, '/api/v1/processes/7/signal');

    assert.match(await client.writeStdin('7', Buffer.from('abc')), TRACE);
    assert.equal(last(local).body.toString(), 'abc');
    assert.equal(last(local).headers['content-length'], '3');
    assert.equal(last(local).headers['content-type'], undefined);

    // The daemon behind the fake: real answers for the rest.
    local.reset();
    const pid = String(JSON.parse((await client.startProcess('{"command":"echo","args":["x"],"name":"svc 1"}')).json).pid);
    local.reset();
    assert.equal(JSON.parse((await client.getProcess('svc 1')).json).pid, Number(pid));
    assert.equal(last(local).target, '/api/v1/processes/svc%201');
    assert.equal(JSON.parse((await client.restartProcess(pid)).json).pid, Number(pid));
    assert.equal(last(local).headers['content-length'], '0');
    assert.match(await client.closeStdin(pid), TRACE);
    assert.match(await client.killProcess(pid), TRACE);
    assert.equal(last(local).method, 'DELETE');
  });

  test('names and references refused before any request', async () => {
    for (const [text, message] of [
      ['{"name":""}', 'managed process name must not be empty'],
      ['{"name":"a/b"}', "managed process name must not contain '/'"],
      ['{"name":"42"}', 'managed process name must not be all digits; numeric strings are reserved for PID addressing'],
    ]) {
      assert.deepEqual(await jsError(client.startProcess(text)), { category: 'internal', message: `Client error: ${message}`, status: null });
    }
    const bad = await jsError(client.startProcess('{'));
    assert.equal(bad.category, 'sdk_usage');
    assert.match(bad.message, /^invalid JSON payload: /);
    for (const ref of ['', '.', '..']) {
      assert.equal((await jsError(client.getProcess(ref))).message, 'Client error: process reference must not be empty, "." or ".."');
      assert.equal((await jsError(client.deletePtySession(ref))).message, 'Client error: PTY session id must not be empty, "." or ".."');
    }
    assert.equal(local.requests.length, 0);
  });

  test('buffered output', async () => {
    local.script('GET', '/api/v1/processes/42/stderr', { json: { line_count: 5, extra: 1, lines: ['a', 'b'], pid: 42 } });
    local.script('GET', '/api/v1/processes/42/stdout', { json: { pid: 42, lines: [null], line_count: 1 } });
    assert.equal((await client.getStderr('42')).json, '{"pid":42,"lines":["a","b"],"line_count":5}');
    const e = await jsError(client.getStdout('42'));
    assert.equal(e.category, 'internal');
    assert.match(e.message, /lines\[0\]/);
  });
});

describe('runs and followed output', () => {
  const runEvents = [
    { pid: 5, started_at: 't0' },
    { line: 'a', timestamp: 1, stream: 'stdout' },
    { oom_killed: true },
    'not json',
    { line: 'b', timestamp: { z: 1, a: 2 } },
    { exit_code: 0 },
  ];
  const runTexts = [
    '{"pid":5,"started_at":"t0"}',
    '{"line":"a","timestamp":1,"stream":"stdout"}',
    '{"line":"b","timestamp":{"a":2,"z":1},"stream":null}',
    '{"exit_code":0,"signal":null,"oom_killed":false}',
  ];

  test('runProcess collects the kept events in order; runProcessStreaming delivers them first', async () => {
    local.script('POST', '/api/v1/processes/run', sse(runEvents, { sizes: [3, 1, 7] }));
    const r = await client.runProcess('{"command":"x"}');
    assert.deepEqual(Object.keys(r), ['traceId', 'events']);
    assert.deepEqual(r.events, runTexts);
    assert.equal(last(local).headers.accept, 'text/event-stream');

    const seen = [];
    const trace = await client.runProcessStreaming('{"command":"x"}', (t) => seen.push(t));
    assert.match(trace, TRACE);
    assert.deepEqual(seen, runTexts); // all delivered before the promise settles
  });

  test('follow methods deliver every event, in order, whatever the TCP cuts', async () => {
    const events = [];
    for (let i = 0; i < 2000; i++) events.push({ line: `line ${i} \u00e9\u20ac`, timestamp: i, stream: i % 2 ? 'stderr' : 'stdout' });
    const frames = sse(events, { sizes: [1, 2, 5, 13, 64, 511], eol: '\r\n', prefix: '\uFEFF: hello\n\n' });
    for (const [method, p] of [['followOutput', 'output'], ['followStdout', 'stdout'], ['followStderr', 'stderr']]) {
      local.script('GET', `/api/v1/processes/web%20server/${p}/follow`, frames);
      const seen = [];
      const trace = await client[method]('web server', (t) => seen.push(t));
      assert.match(trace, TRACE);
      assert.equal(seen.length, events.length, method);
      assert.deepEqual(seen.map((t) => JSON.parse(t)), events);
    }
  });

  test('a callback slower than the stream still gets every event in order, before settlement', async () => {
    const n = 30000;
    const events = [];
    for (let i = 0; i < n; i++) events.push({ line: `l${i}`, timestamp: i, stream: 'stdout' });
    local.script('GET', '/api/v1/processes/7/output/follow', sse(events, { sizes: [65536] }));
    let next = 0;
    let settledEarly = false;
    const done = client.followOutput('7', (t) => {
      assert.equal(JSON.parse(t).timestamp, next++);
      // Hold the JavaScript thread now and then so the producer has to wait.
      if (next % 5000 === 0) {
        const until = Date.now() + 20;
        while (Date.now() < until);
      }
    });
    done.then(() => { settledEarly = next < n; });
    await done;
    assert.equal(next, n);
    assert.equal(settledEarly, false);
  });

  test('a throwing callback is reported as uncaught and delivery goes on with the next event', () => {
    // Uncaught exceptions end a test process, so this runs in a child.
    const { spawnSync } = require('node:child_process');
    const script = `
      const { NativeSandboxProxyClient } = require(${JSON.stringify(path.resolve(__dirname, '../../index.js'))});
      const { startProxy, sse } = require(${JSON.stringify(path.resolve(__dirname, '../fakes/proxy.js'))});
      (async () => {
        const fake = await startProxy({ sandboxId: 'sb-1' });
        const events = [];
        for (let i = 0; i < 40; i++) events.push({ line: i % 3 ? 'x' + i : '\u00e9\u{1F600}' + i, timestamp: i });
        // Events larger than one string of a delivered batch: the events
        // after them in the same batch are cut from a string of their own.
        events[10].line = '\u00e9'.repeat(40000);
        events[25].line = 'a\u{1F600}'.repeat(15000);
        fake.script('GET', '/api/v1/processes/1/output/follow', sse(events, { sizes: [4096] }));
        const c = new NativeSandboxProxyClient(fake.url, 'sb-1');
        const uncaught = [];
        process.on('uncaughtException', (e) => uncaught.push(e.message));
        const lines = [];
        await c.followOutput('1', (t) => {
          const e = JSON.parse(t);
          lines.push(e.line);
          if ([0, 11, 17, 39].includes(e.timestamp)) throw new Error('cb ' + e.timestamp);
        });
        await fake.close();
        console.log(JSON.stringify({ lines, uncaught, want: events.map((e) => e.line) }));
      })();
    `;
    const r = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 30000 });
    assert.equal(r.status, 0, r.stderr);
    const out = JSON.parse(r.stdout);
    assert.deepEqual(out.lines, out.want);
    assert.deepEqual(out.uncaught, ['cb 0', 'cb 11', 'cb 17', 'cb 39']);
  });

  test('stream failures', async () => {
    const cases = [
      [{ json: {} }, 'Client error: expected text/event-stream response from /api/v1/processes/1/stdout/follow, got content-type: application/json'],
      [{ headers: { 'Content-Type': 'TEXT/HTML; x=1' }, body: '' }, 'Client error: expected text/event-stream response from /api/v1/processes/1/stdout/follow, got content-type: text/html; x=1'],
      [{ body: 'x' }, 'Client error: expected text/event-stream response from /api/v1/processes/1/stdout/follow, got content-type: '],
    ];
    for (const [response, message] of cases) {
      local.script('GET', '/api/v1/processes/1/stdout/follow', response);
      const calls = [];
      assert.deepEqual(await jsError(client.followStdout('1', (t) => calls.push(t))), { category: 'internal', message, status: null });
      assert.equal(calls.length, 0);
    }
    // Invalid UTF-8 after one good event; a connection cut after one.
    const good = Buffer.from('data: ["a",1]\n\n');
    local.script('GET', '/api/v1/processes/1/stdout/follow', {
      headers: { 'content-type': 'text/event-stream' }, pieces: [good, Buffer.from([0x64, 0x61, 0x74, 0x61, 0x3a, 0xc3, 0x28, 0x0a, 0x0a])],
    });
    let seen = [];
    let e = await jsError(client.followStdout('1', (t) => seen.push(t)));
    assert.deepEqual(seen, ['{"line":"a","timestamp":1,"stream":null}']);
    assert.match(e.message, /^EventSource error: UTF8 error: /);
    local.script('GET', '/api/v1/processes/1/stdout/follow', { ...sse([['a', 1]]), end: 'reset' });
    seen = [];
    e = await jsError(client.followStdout('1', (t) => seen.push(t)));
    assert.equal(seen.length, 1);
    assert.match(e.message, /^EventSource error: Transport error: /);
    assert.equal(e.category, 'internal');
    // A stall ends with the client's request timeout.
    const slow = new NativeSandboxProxyClient(local.url, 'sb-1', null, null, null, null, null, 0.3);
    local.script('GET', '/api/v1/processes/1/stdout/follow', { ...sse([['a', 1]]), end: 'stall' });
    seen = [];
    e = await jsError(slow.followStdout('1', (t) => seen.push(t)));
    assert.equal(seen.length, 1);
    assert.match(e.message, /^EventSource error: Transport error: /);
  });

  test('the reader agrees with eventsource-parser on hostile byte sequences', async () => {
    // Each event's data is an output event, possibly split over data lines
    // (joined with "\n", which JSON allows); the framing is what varies.
    const streams = [
      '\uFEFF: hi\r\ndata: {"line":"a",\r\ndata: "timestamp":1}\r\n\r\ndata:{"line":"b","timestamp":2}\r\r' +
        'data: {"line":"\u00e9\u{1F600}\u20ac",\ndata:"timestamp":3}\n\n',
      'event: x\nid: 7\nretry: 10\nfoo\ndata: {"line":"c","timestamp":4}\n\n\n\ndata: not json\n\n' +
        'data: {"line":"d","timestamp":5}\n\ndata: {"line":"unfinished","timestamp":6}',
      'data\n\ndata: {"line":"e",\rdata: "timestamp":7,"stream":"x"}\r\n\r\n: c\r\n\uFEFFdata: {"line":"f","timestamp":8}\n\n',
    ];
    const decodable = (data) => {
      try {
        const v = JSON.parse(data);
        return v && typeof v.line === 'string' && 'timestamp' in v ? [v.line] : [];
      } catch {
        return [];
      }
    };
    for (const text of streams) {
      const bytes = Buffer.from(text);
      for (const sizes of [[1], [2, 3], [5, 1, 7], [bytes.length]]) {
        const pieces = cut(bytes, sizes);
        const want = [];
        const parser = createParser({ onEvent: (ev) => want.push(...decodable(ev.data)) });
        const dec = new TextDecoder();
        for (const p of pieces) parser.feed(dec.decode(p, { stream: true }));
        parser.feed(dec.decode());
        local.script('GET', '/api/v1/processes/1/output/follow', { headers: { 'content-type': 'text/event-stream' }, pieces });
        const got = [];
        await client.followOutput('1', (t) => got.push(JSON.parse(t).line));
        assert.ok(want.length > 0);
        assert.deepEqual(got, want, JSON.stringify({ text, sizes }));
      }
    }
  });
});

describe('files, PTY and daemon', () => {
  test('write, read back, list and delete through the daemon', async () => {
    const content = Buffer.from([0, 1, 2, 255, 10]);
    assert.match(await client.writeFile('/tmp/a b&c=d', content), TRACE);
    assert.equal(last(local).target, '/api/v1/files?path=%2Ftmp%2Fa+b%26c%3Dd');
    assert.equal(last(local).headers['content-type'], undefined);
    const read = await client.readFile('/tmp/a b&c=d');
    assert.deepEqual(Object.keys(read), ['traceId', 'data']);
    assert.deepEqual(read.data, content);
    assert.deepEqual(JSON.parse((await client.listDirectory('/tmp')).json), {
      path: '/tmp', entries: [{ name: 'a b&c=d', is_dir: false, size: 5, modified_at: null }],
    });
    assert.match(await client.deleteFile('/tmp/a b&c=d'), TRACE);
    assert.equal((await jsError(client.readFile('/tmp/a b&c=d'))).status, 404);
    await client.writeFile('/tmp/empty', Buffer.alloc(0));
    assert.equal((await client.readFile('/tmp/empty')).data.length, 0);
  });

  test('uploads send exactly the file: empty and large', async () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'proxy-up-'));
    try {
      const big = Buffer.alloc(3 * 1024 * 1024 + 17);
      for (let i = 0; i < big.length; i++) big[i] = (i * 31) & 0xff;
      fs.writeFileSync(path.join(dir, 'big'), big);
      fs.writeFileSync(path.join(dir, 'empty'), '');
      assert.match(await client.uploadFile('/r/big', path.join(dir, 'big')), TRACE);
      assert.equal(last(local).headers['content-length'], String(big.length));
      assert.ok(local.files.get('/r/big').equals(big));
      await client.uploadFile('/r/empty', path.join(dir, 'empty'));
      assert.equal(last(local).headers['content-length'], '0');
      assert.equal(local.files.get('/r/empty').length, 0);
      local.reset();
      const e = await jsError(client.uploadFile('/r/x', path.join(dir, 'missing')));
      assert.equal(e.category, 'internal');
      assert.equal(local.requests.length, 0);
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });

  test('PTY sessions, info and health', async () => {
    local.script('POST', '/api/v1/pty', { json: { z: [1, { y: 2, b: 1 }], a: null } });
    const pty = await client.createPtySession('[3, {"b":1,"a":2}]');
    assert.equal(pty.json, '{"a":null,"z":[1,{"b":1,"y":2}]}');
    assert.equal(last(local).body.toString(), '[3,{"a":2,"b":1}]');
    assert.match(await client.deletePtySession('a/b?c d'), TRACE);
    assert.equal(last(local).target, '/api/v1/pty/a%2Fb%3Fc%20d');
    assert.equal((await jsError(client.createPtySession('nope'))).category, 'sdk_usage');
    local.script('GET', '/api/v1/info', { json: { x: 1, total_processes: -3, running_processes: 0, uptime_secs: 9, version: 'v' } });
    assert.equal((await client.info(1, 2)).json, '{"version":"v","uptime_secs":9,"running_processes":0,"total_processes":-3}');
    local.script('GET', '/api/v1/health', { json: [false] });
    assert.equal((await client.health()).json, '{"healthy":false}');
  });
});

describe('retry rules', () => {
  test('request-response methods retry 503, then succeed; 404 is final', async () => {
    local.script('GET', '/api/v1/health', { status: 503 }, { status: 503 }, { json: { healthy: true } });
    const r = await client.health();
    assert.equal(r.json, '{"healthy":true}');
    assert.equal(local.requests.length, 3);
    assert.equal(r.traceId, /^00-([0-9a-f]{32})-/.exec(last(local).headers.traceparent)[1]);
    local.reset();
    local.script('GET', '/api/v1/info', { status: 404, body: 'nope' });
    assert.deepEqual(await jsError(client.info()), { category: 'remote_api', message: 'nope', status: 404 });
    assert.equal(local.requests.length, 1);
  });

  test('runs, follows and writeStdin are not retried after the request reached the proxy', async () => {
    local.script('POST', '/api/v1/processes/run', { status: 503 });
    local.script('GET', '/api/v1/processes/1/output/follow', { status: 503 });
    local.script('POST', '/api/v1/processes/1/stdin', { status: 503 });
    assert.equal((await jsError(client.runProcess('{}'))).status, 503);
    assert.equal((await jsError(client.runProcessStreaming('{}', () => {}))).status, 503);
    assert.equal((await jsError(client.followOutput('1', () => {}))).status, 503);
    assert.equal((await jsError(client.writeStdin('1', Buffer.from('x')))).status, 503);
    assert.equal(local.requests.length, 4);
  });
});

test('validateManagedName', () => {
  for (const ok of ['web-server', 'x', 'a b', '42a', '\u0664\u0662']) assert.equal(validateManagedName(ok), undefined);
  for (const [name, message] of [
    ['', 'managed process name must not be empty'],
    ['4/2', "managed process name must not contain '/'"],
    ['0042', 'managed process name must not be all digits; numeric strings are reserved for PID addressing'],
  ]) {
    assert.throws(() => validateManagedName(name), (e) => {
      assert.equal(e.code, 'GenericFailure');
      assert.deepEqual(JSON.parse(e.message), { category: 'internal', message: `Client error: ${message}`, status: null });
      return true;
    });
  }
  assert.throws(() => validateManagedName(42), (e) => e.code === 'StringExpected');
  assert.throws(() => validateManagedName(), (e) => e.code === 'StringExpected');
});
