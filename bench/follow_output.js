'use strict';
// followOutput of the native module against a pure JavaScript client (Node's
// fetch plus the npm eventsource-parser) reading the same local event stream
// of N output events; both callbacks receive each event's text, once without
// and once with JSON.parse in the callback. The sides take turns round by
// round, the one that goes first alternating, so that a slow spell of a
// shared machine falls on both; each side's events per second and the ratio
// of each round are printed as min, median and max over the rounds. Then
// latency: events written 5 ms apart on an open stream, each carrying the
// server's monotonic clock at its write; the callback's clock minus that is
// the delay, reported as p50 and p99. Last, a follow whose callback is behind
// (--slow-us µs of work per event over --slow-events events) must slow only
// itself: while it runs, a 10 ms interval's longest gap, a second, quick follow
// whose server answers 100 ms after the slow one started (from its first write
// to its settling) and a getSandbox answered 200 ms in (from the write of its
// answer to its resolution), on both sides in turn for --slow-runs rounds.
//   node bench/follow_output.js [--events N] [--runs R (rounds)] [--spaced M]
//                               [--slow-events N] [--slow-us U] [--slow-runs R (0: none)]
const http = require('node:http');
const { fork } = require('node:child_process');
const { performance } = require('node:perf_hooks');
const { createParser } = require('eventsource-parser');
const { NativeSandboxProxyClient, NativeSandboxClient } = require('..');

const arg = (name, def) => {
  const i = process.argv.indexOf(name);
  return i > 0 ? Number(process.argv[i + 1]) : def;
};
const EVENTS = arg('--events', 100000);
const RUNS = arg('--runs', 5);
const SPACED = arg('--spaced', 400);
const GAP_MS = 5;
const SLOW_EVENTS = arg('--slow-events', 100000);
const SLOW_US = arg('--slow-us', 30);
const SLOW_RUNS = arg('--slow-runs', 3);
const QUICK_EVENTS = 1000;
const QUICK_AFTER_MS = 100;
const SANDBOX_AFTER_MS = 200;
const TICK_MS = 10;
// The sandbox record the server answers (its name replaced by a clock).
const SANDBOX = {
  sandbox_id: 'sb-bench', namespace: 'default', status: 'running', image: 'python:3.12-slim',
  resources: { cpus: 2, memory_mb: 4096, ephemeral_disk_mb: 10240 }, timeout_secs: 3600,
  entrypoint: ['/bin/sh', '-c', 'sleep infinity'], pool_id: null, outcome: null, termination_reason: null,
  error_details: null, created_at: '2025-01-01T00:00:00Z', terminated_at: null, name: 'benchmark-sandbox',
};

// The server runs in its own process so that it never competes with the
// client under test for the JavaScript thread. Each stream is built once and
// written in 64 KiB pieces: process 1 has N events, 3 the slow follow's, 4 the
// quick follow's (held QUICK_AFTER_MS, its first event carrying the server's
// clock at the write); process 2 is the spaced stream; /sandboxes/ answers a
// sandbox record after SANDBOX_AFTER_MS, its name the clock at the write.
function serve(n, slow) {
  const stream = (count) => {
    const parts = [];
    for (let i = 0; i < count; i++) {
      parts.push(`data: {"line":"output line number ${i} of the benchmark run","timestamp":"2025-01-01T00:00:00.${String(i % 1000).padStart(3, '0')}Z","stream":"${i % 2 ? 'stderr' : 'stdout'}"}\n\n`);
    }
    return Buffer.from(parts.join(''));
  };
  const bodies = { 1: stream(n), 3: slow === n ? null : stream(slow), 4: stream(QUICK_EVENTS - 1) };
  bodies[3] = bodies[3] || bodies[1];
  const server = http.createServer((req, res) => {
    req.resume();
    const clock = () => process.hrtime.bigint().toString();
    if (req.url.includes('/sandboxes/')) {
      return setTimeout(() => {
        const body = JSON.stringify({ ...SANDBOX, name: clock() });
        res.writeHead(200, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body) });
        res.end(body);
      }, SANDBOX_AFTER_MS);
    }
    res.writeHead(200, { 'content-type': 'text/event-stream' });
    if (req.url.startsWith('/api/v1/processes/2/')) {
      // Spaced events: each carries process.hrtime (CLOCK_MONOTONIC, shared
      // by both processes) taken right before its write.
      res.flushHeaders();
      let i = 0;
      const next = () => {
        if (i++ === SPACED) return res.end();
        const at = process.hrtime.bigint().toString();
        res.write(`data: {"line":"${at}","timestamp":"2025-01-01T00:00:00Z","stream":"stdout"}\n\n`);
        setTimeout(next, GAP_MS);
      };
      return setTimeout(next, GAP_MS);
    }
    const ref = req.url.split('/')[4];
    const body = bodies[ref] || bodies[1];
    let off = 0;
    const pump = () => {
      while (off < body.length) {
        const piece = body.subarray(off, off + 65536);
        off += piece.length;
        if (!res.write(piece)) return res.once('drain', pump);
      }
      res.end();
    };
    if (ref !== '4') return pump();
    res.flushHeaders();
    setTimeout(() => {
      res.write(`data: {"line":"${clock()}","timestamp":"2025-01-01T00:00:00Z","stream":"stdout"}\n\n`);
      pump();
    }, QUICK_AFTER_MS);
  });
  server.keepAliveTimeout = 60000;
  server.listen(0, '127.0.0.1', () => process.send({ port: server.address().port, bytes: bodies[1].length }));
}

async function pureJs(url, onText) {
  let count = 0;
  const parser = createParser({
    onEvent: (ev) => {
      count++;
      onText(ev.data);
    },
  });
  const res = await fetch(url, { headers: { accept: 'text/event-stream' } });
  const decoder = new TextDecoder();
  for await (const chunk of res.body) parser.feed(decoder.decode(chunk, { stream: true }));
  parser.feed(decoder.decode());
  return count;
}

async function native(client, onText, ref = '1') {
  let count = 0;
  await client.followOutput(ref, (text) => {
    count++;
    onText(text);
  });
  return count;
}

// A short count names the side that counted it and the stage it was in.
function checkCount(side, stage, n, want) {
  if (n !== want) throw new Error(`${side} (${stage}): expected ${want} events, got ${n}`);
}

// Delays in ms of the spaced stream, read by `follow(onText)`.
async function delays(side, follow) {
  const out = [];
  const n = await follow((t) => {
    out.push(Number(process.hrtime.bigint() - BigInt(JSON.parse(t).line)) / 1e6);
  });
  checkCount(side, 'latency', n, SPACED);
  out.sort((a, b) => a - b);
  const at = (q) => out[Math.min(out.length - 1, Math.floor(q * out.length))];
  return { p50: at(0.5), p99: at(0.99) };
}

// Events per second of one read of the whole stream.
async function rate(side, stage, fn) {
  const t0 = performance.now();
  const n = await fn();
  const secs = (performance.now() - t0) / 1000;
  checkCount(side, stage, n, EVENTS);
  return n / secs;
}

// RUNS rounds of one read on each side, the first side alternating: each
// side's rates and the ratio of each round.
async function rounds(stage, nativeRun, peerRun) {
  const out = { native: [], peer: [], ratio: [] };
  for (let r = 0; r < RUNS; r++) {
    const at = `${stage}, round ${r + 1}`;
    const nativeFirst = r % 2 === 0;
    if (nativeFirst) out.native[r] = await rate('native', at, nativeRun);
    out.peer[r] = await rate('fetch+eventsource-parser', at, peerRun);
    if (!nativeFirst) out.native[r] = await rate('native', at, nativeRun);
    out.ratio[r] = out.native[r] / out.peer[r];
  }
  return out;
}

// min, median and max of xs, each formatted by f.
function spread(xs, f) {
  const s = [...xs].sort((a, b) => a - b);
  return [s[0], (s[(s.length - 1) >> 1] + s[s.length >> 1]) / 2, s[s.length - 1]].map((x) => f(x).padStart(7)).join(' ');
}

// Milliseconds from the server's clock text `at` to now.
const since = (at) => Number(process.hrtime.bigint() - BigInt(at)) / 1e6;

// Busy for SLOW_US µs: a callback slower than the stream.
function busy() {
  const until = performance.now() + SLOW_US / 1000;
  while (performance.now() < until);
}

// One slow follow with its neighbours, on one side: `follow(ref, onText)`
// resolves to the count of events, `sandbox()` to the record's text. Returns
// the interval's longest gap, the quick follow's time from its first write to
// its settling, the getSandbox's from its answer's write to its resolution,
// and the slow follow's own time, all in ms.
async function slowRound(side, follow, sandbox) {
  let last = performance.now();
  let gap = 0;
  const tick = () => {
    const now = performance.now();
    gap = Math.max(gap, now - last);
    last = now;
  };
  const timer = setInterval(tick, TICK_MS);
  const t0 = performance.now();
  let firstWrite = null;
  const quick = follow('4', (t) => {
    if (firstWrite === null) firstWrite = JSON.parse(t).line;
  }).then((n) => {
    checkCount(side, 'quick follow', n, QUICK_EVENTS);
    return since(firstWrite);
  });
  const answered = sandbox().then((text) => since(JSON.parse(text).name));
  const n = await follow('3', busy);
  tick();
  clearInterval(timer);
  const ms = performance.now() - t0;
  checkCount(side, 'slow follow', n, SLOW_EVENTS);
  return { gap, quick: await quick, sandbox: await answered, ms };
}

// The slow follow's rounds on both sides, the first side alternating.
async function slowPart(client, sandboxes, base) {
  const nativeSide = () => slowRound('native', (ref, cb) => native(client, cb, ref),
    async () => (await sandboxes.getSandbox('sb-bench')).json);
  const peerSide = () => slowRound('fetch+eventsource-parser',
    (ref, cb) => pureJs(`${base}/api/v1/processes/${ref}/output/follow`, cb),
    async () => (await fetch(`${base}/v1/namespaces/default/sandboxes/sb-bench`)).text());
  const out = { native: [], peer: [] };
  for (let r = 0; r < SLOW_RUNS; r++) {
    if (r % 2 === 0) out.native.push(await nativeSide());
    out.peer.push(await peerSide());
    if (r % 2 === 1) out.native.push(await nativeSide());
  }
  const ms = (x) => `${x.toFixed(1)}`;
  console.log(`slow follow: ${SLOW_EVENTS} events, ${SLOW_US} µs of work each; ${SLOW_RUNS} rounds (ms: min median max)`);
  for (const [key, label] of [['gap', `longest ${TICK_MS} ms timer gap`], ['quick', `quick follow (${QUICK_EVENTS} events), write to settle`],
    ['sandbox', 'getSandbox, answer to resolve'], ['ms', 'slow follow itself']]) {
    console.log(`  ${label}`);
    for (const side of ['native', 'peer']) {
      console.log(`    ${(side === 'peer' ? 'fetch+eventsource-parser' : side).padEnd(26)} ${spread(out[side].map((x) => x[key]), ms)}`);
    }
  }
}

async function main() {
  // The server writes as many spaced events as this side expects.
  const child = fork(__filename, ['--serve', String(EVENTS), String(SLOW_EVENTS), '--spaced', String(SPACED)]);
  const { port, bytes } = await new Promise((res) => child.once('message', res));
  const base = `http://127.0.0.1:${port}`;
  const url = `${base}/api/v1/processes/1/output/follow`;
  const client = new NativeSandboxProxyClient(base, 'sb-bench');
  const sandboxes = new NativeSandboxClient(base, 'bench-token');
  let sink = 0;
  const plain = (t) => {
    sink += t.length;
  };
  const parsed = (t) => {
    sink += JSON.parse(t).line.length;
  };
  console.log(`stream: ${EVENTS} events, ${(bytes / 1048576).toFixed(1)} MiB; ${RUNS} rounds, the sides taking turns`);
  try {
    // Warm both paths once.
    checkCount('native', 'warm-up', await native(client, plain), EVENTS);
    checkCount('fetch+eventsource-parser', 'warm-up', await pureJs(url, plain), EVENTS);
    const mev = (x) => (x / 1e6).toFixed(2);
    const times = (x) => `${x.toFixed(2)}x`;
    console.log(`${''.padEnd(16)} ${'M events/s'.padEnd(26)} ${['min', 'median', 'max'].map((h) => h.padStart(7)).join(' ')}`);
    for (const [label, cb] of [['text only', plain], ['with JSON.parse', parsed]]) {
      const r = await rounds(label, () => native(client, cb), () => pureJs(url, cb));
      console.log(`${label.padEnd(16)} ${'native'.padEnd(26)} ${spread(r.native, mev)}`);
      console.log(`${''.padEnd(16)} ${'fetch+eventsource-parser'.padEnd(26)} ${spread(r.peer, mev)}`);
      console.log(`${''.padEnd(16)} ${'ratio in each round'.padEnd(26)} ${spread(r.ratio, times)}`);
    }
    const spacedUrl = `${base}/api/v1/processes/2/output/follow`;
    const dn = await delays('native', (cb) => native(client, cb, '2'));
    const dj = await delays('fetch+eventsource-parser', (cb) => pureJs(spacedUrl, cb));
    const ms = (v) => `${v.toFixed(3)} ms`;
    console.log(`latency (${SPACED} events ${GAP_MS} ms apart, server write to callback)`);
    console.log(`  native                   p50 ${ms(dn.p50)}  p99 ${ms(dn.p99)}`);
    console.log(`  fetch+eventsource-parser p50 ${ms(dj.p50)}  p99 ${ms(dj.p99)}`);
    console.log(`  ratio native/peer        p50 ${(dn.p50 / dj.p50).toFixed(2)}x  p99 ${(dn.p99 / dj.p99).toFixed(2)}x`);
    if (SLOW_RUNS > 0) await slowPart(client, sandboxes, base);
  } finally {
    child.kill();
  }
  if (sink < 0) console.log(sink);
}

if (process.argv[2] === '--serve') serve(Number(process.argv[3]), Number(process.argv[4]));
else main().catch((e) => {
  console.error(e);
  process.exit(1);
});
