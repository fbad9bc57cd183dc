'use strict';
// Streamed methods deliver each event while the stream is still open: the
// fake sends one event and holds the connection, and the callback must see
// it long before the stream ends.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { NativeSandboxProxyClient } = require('../../index.js');
const { startProxy, sse } = require('../fakes/proxy.js');

// Loose: delivery takes well under a millisecond on loopback; a held event
// waits for the end of the stream, which here never comes.
const BOUND_MS = 500;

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
