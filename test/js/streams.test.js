'use strict';
// Streamed methods deliver each event while the stream is still open: the
// fake sends one event and holds the connection, and the callback must see
// it long before the stream ends.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { NativeSandboxProxyClient } = require('../../index.js');
const { startProxy, sse } = require('../fakes/proxy.js');

// Loose, for a busy machine: delivery takes well under a millisecond on
// loopback; a held event waits for the end of the stream, which here never
// comes, so a longer bound only makes a failure slower.
const BOUND_MS = 5000;

let fake;
let client;
async function fresh() {
  fake = await startProxy({ sandboxId: 'sb-1' });
  client = new NativeSandboxProxyClient(fake.url, 'sb-1');
}
before(fresh);
after(() => fake.close());

// Starts the call, waits until its callback has seen `count` events (or
// fails after `bound` ms), checks the stream was still open, then cuts the
// stream (a fresh fake for the next test) so that the call settles.
async function eventsWhileOpen(start, count = 1, bound = BOUND_MS) {
  const seen = [];
  let reached;
  const enough = new Promise((ok) => { reached = ok; });
  const call = start((t) => {
    seen.push(t);
    if (seen.length === count) reached();
  });
  let settled = false;
  call.then(() => { settled = true; }, () => { settled = true; });
  let timer;
  try {
    await Promise.race([
      enough,
      new Promise((_, fail) => {
        timer = setTimeout(() => fail(new Error(`${seen.length} of ${count} events within ${bound} ms of an open stream`)), bound);
      }),
    ]);
    assert.equal(settled, false, 'the stream was still open');
    return seen;
  } finally {
    clearTimeout(timer);
    await fake.close();
    await call.catch(() => {});
    await fresh();
  }
}

describe('events reach the callback while the stream is open', () => {
  const line = { line: 'ready', timestamp: '2025-01-01T00:00:00Z', stream: 'stdout' };
  for (const [method, p] of [['followOutput', 'output'], ['followStdout', 'stdout'], ['followStderr', 'stderr']]) {
    test(`${method}: one event, then a quiet open stream`, async () => {
      fake.script('GET', `/api/v1/processes/3/${p}/follow`, sse([line], { end: 'stall' }));
      const [text] = await eventsWhileOpen((cb) => client[method]('3', cb));
      assert.deepEqual(JSON.parse(text), line);
    });
  }

  test('runProcessStreaming: the exit event while the server keeps the connection', async () => {
    const exit = { exit_code: 3, signal: null, oom_killed: false };
    fake.script('POST', '/api/v1/processes/run', sse([exit], { end: 'stall' }));
    const [text] = await eventsWhileOpen((cb) => client.runProcessStreaming('{"command":"x"}', cb));
    assert.deepEqual(JSON.parse(text), exit);
  });

  test('events sent apart arrive in order, none held for a later one', async () => {
    const events = [];
    for (let i = 0; i < 20; i++) events.push({ line: `l${i}`, timestamp: i, stream: 'stdout' });
    const r = sse(events, { end: 'stall' });
    r.pieces = events.map((e) => ({ data: `data: ${JSON.stringify(e)}

`, delayMs: 5 }));
    fake.script('GET', '/api/v1/processes/4/output/follow', r);
    const seen = await eventsWhileOpen((cb) => client.followOutput('4', cb), events.length, BOUND_MS + 20 * 5);
    assert.deepEqual(seen.map((t) => JSON.parse(t).timestamp), events.map((e) => e.timestamp));
  });
});

test('reads gathered while the callback is busy are delivered together, in order, past throws', () => {
  // Uncaught exceptions end a test process, so this runs in a child.
  const path = require('node:path');
  const { spawnSync } = require('node:child_process');
  const script = `
    const { NativeSandboxProxyClient } = require(${JSON.stringify(path.resolve(__dirname, '../../index.js'))});
    const { startProxy, sse } = require(${JSON.stringify(path.resolve(__dirname, '../fakes/proxy.js'))});
    (async () => {
      const fake = await startProxy({ sandboxId: 'sb-1' });
      // ASCII and non-ASCII reads alternate, so one delivery mixes both.
      const events = [];
      for (let i = 0; i < 30; i++) events.push({ line: i % 2 ? 'é😀' + i : 'x' + i, timestamp: i });
      const r = sse(events);
      r.pieces = events.map((e) => ({ data: 'data: ' + JSON.stringify(e) + '\\n\\n', delayMs: 3 }));
      fake.script('GET', '/api/v1/processes/1/output/follow', r);
      const c = new NativeSandboxProxyClient(fake.url, 'sb-1');
      const uncaught = [];
      process.on('uncaughtException', (e) => uncaught.push(e.message));
      const lines = [];
      await c.followOutput('1', (t) => {
        const e = JSON.parse(t);
        lines.push(e.line);
        // Held while the rest of the stream arrives, read by read.
        if (e.timestamp === 0) {
          const until = Date.now() + 300;
          while (Date.now() < until);
        }
        if (e.timestamp === 7 || e.timestamp === 20) throw new Error('cb ' + e.timestamp);
      });
      await fake.close();
      console.log(JSON.stringify({ lines, uncaught, want: events.map((e) => e.line) }));
    })();
  `;
  const r = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 30000 });
  assert.equal(r.status, 0, r.stderr);
  const out = JSON.parse(r.stdout);
  assert.deepEqual(out.lines, out.want);
  assert.deepEqual(out.uncaught, ['cb 7', 'cb 20']);
});
