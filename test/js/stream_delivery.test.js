'use strict';
// A streamed callback slower than its stream holds back that stream alone:
// while it works through its events, a 10 ms timer keeps firing, a second,
// quick follow delivers and settles, and a plain call settles, each long
// before the slow stream ends. Each case runs in a child process and only
// there, so that the fake server (in this process) never waits for the
// thread under test.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { execFile } = require('node:child_process');
const { startProxy, sse } = require('../fakes/proxy.js');

const SLOW = 50000; // events of the slow stream
const WORK_US = 30; // its callback's work per event: 1.5 s in all
const QUICK = 1000; // events of the quick follow, answered after ANSWER_MS
const ANSWER_MS = 100;
// Loose, for a busy machine: a held loop waits the whole slow stream (over
// 1.5 s); a free one turns every few milliseconds.
const GAP_MS = 400;
const SETTLE_MS = ANSWER_MS + 400;
// The slow callback throws now and then: each throw is reported once and the
// stream goes on with the next event, wherever a delivery paused.
const THROW_EVERY = 997;

const index = path.resolve(__dirname, '../../index.js');
const testModule = path.resolve(
  process.env.COVALMERIC_TEST_NATIVE_PATH ||
    path.join(__dirname, '..', '..', 'build', 'release', 'covalmeric_test.node'),
);

// Runs `body` in a child with `measure` (below) in scope; resolves to what
// it prints as JSON.
function child(body, ...args) {
  const source = `
    const { performance } = require('node:perf_hooks');
    const THROW_EVERY = ${THROW_EVERY};
    ${measure.toString()}
    (async () => { console.log(JSON.stringify(await (${body})(...process.argv.slice(1)))); })()
      .catch((e) => { console.error(e); process.exit(1); });
  `;
  return new Promise((resolve, reject) => {
    execFile(process.execPath, ['-e', source, ...args], { timeout: 60000 }, (err, stdout, stderr) => {
      if (err) return reject(new Error(`${err.message}\n${stderr}`));
      resolve(JSON.parse(stdout));
    });
  });
}

// In the child: runs `slow(onEvent)` with a callback that takes workUs per
// event, checks their order and throws at every THROW_EVERY-th, while a 10 ms
// interval ticks and `others()` (promises started at once) settle. Returns
// the interval's longest gap, the slow stream's count, order, uncaught
// exceptions and time, and for each other promise its settling time and
// whether the slow stream was still running then.
async function measure(slow, others, workUs) {
  let uncaught = 0;
  process.on('uncaughtException', () => uncaught++);
  let last = performance.now();
  let gap = 0;
  const tick = () => {
    const now = performance.now();
    gap = Math.max(gap, now - last);
    last = now;
  };
  const timer = setInterval(tick, 10);
  const t0 = performance.now();
  let running = true;
  const settled = others().map((p) => p.then((value) => ({ value, ms: performance.now() - t0, during: running })));
  let count = 0;
  let ordered = true;
  await slow((seq) => {
    if (seq !== count++) ordered = false;
    const until = performance.now() + workUs / 1000;
    while (performance.now() < until);
    if (seq % THROW_EVERY === 0) throw new Error(`event ${seq}`);
  });
  running = false;
  tick();
  clearInterval(timer);
  return { gap, count, ordered, uncaught, slowMs: performance.now() - t0, others: await Promise.all(settled) };
}

let fake;
before(async () => {
  fake = await startProxy({ sandboxId: 'sb-1' });
  const event = (i) => ({ line: String(i), timestamp: '2025-01-01T00:00:00Z', stream: 'stdout' });
  const slow = sse(Array.from({ length: SLOW }, (_, i) => event(i)));
  for (const p of ['output', 'stdout', 'stderr']) fake.script('GET', `/api/v1/processes/1/${p}/follow`, slow);
  fake.script('POST', '/api/v1/processes/run', slow);
  fake.script('GET', '/api/v1/processes/2/output/follow',
    { ...sse(Array.from({ length: QUICK }, (_, i) => event(i))), delayMs: ANSWER_MS });
  fake.script('GET', '/api/v1/health', { json: { healthy: true }, delayMs: ANSWER_MS });
});
after(() => fake.close());

// The slow stream whole, in order, each throw reported; its neighbours
// settled with `want` while it still ran.
function check(out, want) {
  assert.equal(out.count, SLOW);
  assert.ok(out.ordered, 'the slow stream\'s events in order');
  assert.equal(out.uncaught, Math.ceil(SLOW / THROW_EVERY));
  // A busy machine stretches the slow stream and its neighbours alike: the
  // bounds grow with it, still a quarter of what a held loop would take.
  const bound = (ms) => Math.max(ms, out.slowMs / 4);
  assert.ok(out.gap < bound(GAP_MS), `the longest timer gap was ${out.gap.toFixed(0)} ms of ${out.slowMs.toFixed(0)}`);
  assert.equal(out.others.length, want.length);
  out.others.forEach((o, i) => {
    assert.deepEqual(o.value, want[i], `neighbour ${i}'s result`);
    assert.ok(o.during && o.ms < bound(SETTLE_MS),
      `neighbour ${i} settled after ${o.ms.toFixed(0)} ms, ${o.during ? 'during' : 'after'} the slow stream of ${out.slowMs.toFixed(0)} ms`);
  });
}

describe('a slow callback slows only its own stream', () => {
  // Every streamed text method of the proxy client, each with the same
  // neighbours: a quick follow and a health call, answered 100 ms in.
  for (const method of ['followOutput', 'followStdout', 'followStderr', 'runProcessStreaming']) {
    test(`${method}: timers, a quick follow and a call go on meanwhile`, async () => {
      const out = await child(`async (index, url, method, workUs) => {
        const { NativeSandboxProxyClient } = require(index);
        const c = new NativeSandboxProxyClient(url, 'sb-1');
        const seqs = (cb) => (t) => cb(Number(JSON.parse(t).line));
        return measure(
          (cb) => method === 'runProcessStreaming'
            ? c.runProcessStreaming('{"command":"x"}', seqs(cb))
            : c[method]('1', seqs(cb)),
          () => {
            let n = 0;
            let ordered = true;
            const quick = c.followOutput('2', seqs((s) => { if (s !== n++) ordered = false; }))
              .then(() => ({ n, ordered }));
            return [quick, c.health().then((r) => JSON.parse(r.json))];
          },
          Number(workUs));
      }`, index, fake.url, method, String(WORK_US));
      check(out, [{ n: QUICK, ordered: true }, { healthy: true }]);
    });
  }

  // The road of one event per queued item (image build events): all of a
  // build's events queue at once, and one delivery must not take them all.
  test('build events queued at once: timers and another call go on meanwhile', async () => {
    const out = await child(`async (modulePath, count, workUs) => {
      const m = require(modulePath);
      const p = new m.FrameProbe('x');
      return measure(
        (cb) => {
          let i = 0;
          return m.frameProbeBuild({ count: Number(count) }, (e) => {
            const seq = i++;
            cb(Number(e.message.split(' ')[1]) === seq ? seq : -1);
          });
        },
        () => [new Promise((ok) => setTimeout(ok, 50)).then(() => p.text('a'))],
        Number(workUs));
    }`, testModule, String(SLOW), String(WORK_US));
    check(out, ['x:a']);
  });
});
