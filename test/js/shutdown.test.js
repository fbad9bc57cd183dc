'use strict';
// Ending a worker, an environment or the whole process while streams are
// busy, and local files that would never become readable. Each case runs in a
// child process with a time limit, so that a crash or a hang fails the test
// instead of ending or stalling the suite.
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawn } = require('node:child_process');

const child = path.join(__dirname, 'fixtures', 'shutdown_child.js');

function run(args, limitMs) {
  return new Promise((ok) => {
    const p = spawn(process.execPath, [child, ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    p.stdout.on('data', (d) => { out += d; });
    p.stderr.on('data', (d) => { err += d; });
    let timedOut = false;
    const timer = setTimeout(() => {
      timedOut = true;
      p.kill('SIGKILL');
    }, limitMs);
    p.on('exit', (code, signal) => {
      clearTimeout(timer);
      ok({ code, signal, timedOut, out, err });
    });
  });
}

// The child's one JSON line, after checking it ended by itself and cleanly.
async function outcome(args, limitMs) {
  const r = await run(args, limitMs);
  const what = `${args.join(' ')}: ${r.err.slice(-2000)}`;
  assert.equal(r.timedOut, false, `hung (${limitMs} ms): ${what}`);
  assert.equal(r.signal, null, `crashed: ${what}`);
  assert.equal(r.code, 0, what);
  return JSON.parse(r.out.trim().split('\n').pop());
}

describe('shutdown while streams are busy', () => {
  test('a worker that alone loads the module is terminated mid-stream, round after round', async () => {
    for (let i = 0; i < 2; i++) assert.deepEqual(await outcome(['worker-alone', '6'], 20000), { rounds: 6 });
  });

  test("a terminated worker's stream and call are aborted while the main thread holds the module", async () => {
    for (const what of ['stream', 'call']) assert.deepEqual(await outcome(['worker-abort', what], 20000), { socket: 'closed' }, what);
  });

  test('process.exit(0) with about 200 busy streams, and with a worker streaming too', async () => {
    for (let i = 0; i < 4; i++) {
      assert.deepEqual(await outcome(['exit-busy', '200'], 20000), { events: true });
      assert.deepEqual(await outcome(['exit-mixed', '50'], 20000), { events: true });
    }
  });
});

describe('a local file that would never become readable', () => {
  test('four uploads from a FIFO are refused unread while streams and other uploads go on; exit stays prompt', async () => {
    const r = await outcome(['fifo', 'exit'], 20000);
    assert.equal(r.failures.length, 4);
    for (const f of r.failures) {
      const e = JSON.parse(f);
      assert.match(e.message, /^opening the local file `.*stuck`: not a regular file$/);
    }
    assert.equal(r.other, 'string'); // a trace id: the plain upload went through meanwhile
    assert.equal(r.streamed, true);
  });

  test('a worker with uploads stuck on a FIFO is terminated at once', async () => {
    assert.deepEqual(await outcome(['fifo', 'terminate'], 20000), { terminated: true });
  });
});
