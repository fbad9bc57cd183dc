'use strict';
// The Node-API frame, driven through the probe classes of the test module.
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const modulePath = path.resolve(
  process.env.COVALMERIC_TEST_NATIVE_PATH ||
    path.join(__dirname, '..', '..', 'build', 'release', 'covalmeric_test.node'),
);
const m = require(modulePath);
const { FrameProbe, FrameProbeChild } = m;

// Runs a script in a fresh node process; it gets the module path as argv[2].
// The timeout only guards against a hang; it is not what the tests measure.
function runScript(source) {
  const r = spawnSync(process.execPath, ['-e', source, modulePath], {
    encoding: 'utf8',
    timeout: 120000,
  });
  return { status: r.status, signal: r.signal, stdout: r.stdout, stderr: r.stderr };
}

function expectError(fn, code, message) {
  assert.throws(fn, (e) => {
    assert.ok(e instanceof Error, 'an Error');
    assert.equal(e.code, code);
    if (message instanceof RegExp) assert.match(e.message, message);
    else if (message !== undefined) assert.equal(e.message, message);
    return true;
  });
}

describe('class definition', () => {
  test('methods sit on the prototype in byte order, writable, enumerable, configurable', () => {
    const keys = Object.keys(FrameProbe.prototype);
    assert.ok(keys.length > 20);
    // Default sort compares UTF-16 units: byte order for these ASCII names,
    // upper case before lower case.
    assert.deepEqual(keys, [...keys].sort());
    assert.equal(keys[0], 'Tag');
    assert.ok(!keys.includes('constructor'));
    for (const k of keys) {
      const d = Object.getOwnPropertyDescriptor(FrameProbe.prototype, k);
      assert.equal(typeof d.value, 'function', k);
      assert.deepEqual([d.writable, d.enumerable, d.configurable], [true, true, true], k);
    }
    assert.equal(FrameProbe.prototype.constructor, FrameProbe);
  });

  test('both records of a class recorded twice are merged; nothing is static', () => {
    const p = new FrameProbe('x');
    assert.equal(p.Tag(), 'FrameProbe');
    assert.equal(p.label(), 'x');
    // Only what every (sloppy) function has of its own.
    const own = (f) => Object.getOwnPropertyNames(f).filter((k) => k !== 'arguments' && k !== 'caller').sort();
    assert.deepEqual(own(FrameProbe), ['length', 'name', 'prototype']);
    assert.deepEqual(own(FrameProbeChild), ['length', 'name', 'prototype']);
  });

  test('prototype methods can be overwritten and deleted', () => {
    const original = FrameProbeChild.prototype.label;
    FrameProbeChild.prototype.label = () => 'replaced';
    assert.equal(new FrameProbeChild('c').label(), 'replaced');
    delete FrameProbeChild.prototype.label;
    assert.equal('label' in new FrameProbeChild('c'), false);
    FrameProbeChild.prototype.label = original;
    assert.equal(new FrameProbeChild('c').label(), 'c');
  });

  test('functions and classes are on the exports', () => {
    assert.deepEqual(Object.keys(m).sort(), [
      'FrameProbe',
      'FrameProbeChild',
      'frameProbeBuild',
      'frameProbeDescribe',
      'frameProbeText',
    ]);
    assert.equal(m.frameProbeDescribe('d'), 'described:d');
  });
});

describe('argument converters', () => {
  const p = new FrameProbe('conv');
  const cases = [
    ['str', ['x'], 'x'],
    ['str', ['a', 'extra arguments are ignored'], 'a'],
    ['str', [], { code: 'StringExpected' }],
    ['str', [5], { code: 'StringExpected', message: /number.*5/ }],
    ['str', [null], { code: 'StringExpected', message: /null/ }],
    ['str', [{ a: 1 }], { code: 'StringExpected', message: /\{"a":1\}/ }],
    ['optStr', [undefined], 'absent'],
    ['optStr', [null], 'absent'],
    ['optStr', [''], ''],
    ['optStr', [1], { code: 'StringExpected' }],
    ['bool', [true], 'true'],
    ['bool', [undefined], { code: 'BooleanExpected' }],
    ['bool', [null], { code: 'BooleanExpected' }],
    ['bool', [0], { code: 'BooleanExpected', message: /number.*0/ }],
    ['bool', ['true'], { code: 'BooleanExpected' }],
    ['bool', [function named() {}], { code: 'BooleanExpected', message: /named/ }],
    ['bool', [(() => () => {})()], { code: 'BooleanExpected', message: /anonymous/ }],
    ['optBool', [null], 'absent'],
    ['optBool', [false], 'false'],
    ['optBool', ['x'], { code: 'BooleanExpected' }],
    ['f64', [0.5], '0.5'],
    ['f64', ['1'], { code: 'NumberExpected', message: /string/ }],
    ['optF64', [null], 'absent'],
    ['optF64', [undefined], 'absent'],
    ['u32', [-1], '4294967295'],
    ['u32', [2 ** 32 + 5], '5'],
    ['u32', [7.9], '7'],
    ['u32', [NaN], '0'],
    ['u32', [Infinity], '0'],
    ['u32', ['7'], { code: 'NumberExpected' }],
    ['optU32', [undefined], 'absent'],
    ['optU32', [3], '3'],
    ['i32', [9.7], '9'],
    ['i32', [-9.7], '-9'],
    ['i64', [-1.5], '-1'],
    ['i64', [NaN], '0'],
    ['i64', [2 ** 53], '9007199254740992'],
    ['bytes', [Buffer.from([0, 1, 254])], '0001fe'],
    ['bytes', [Buffer.alloc(0)], ''],
    ['bytes', ['ab'], { code: 'InvalidArg', message: 'Failed to create reference from Buffer' }],
    ['bytes', [{}], { code: 'InvalidArg', message: 'Failed to get Buffer pointer and length' }],
  ];
  for (const [method, args, want] of cases) {
    test(`${method}(${args.map((a) => typeof a).join(', ')}) ${typeof want === 'string' ? `= ${JSON.stringify(want)}` : `throws ${want.code}`}`, () => {
      if (typeof want === 'string') assert.equal(p[method](...args), want);
      else expectError(() => p[method](...args), want.code, want.message);
    });
  }

  test('a Buffer is copied at the call', async () => {
    const buf = Buffer.from('original');
    const pending = p.file('t', buf);
    buf.fill(0x78);
    assert.equal((await pending).data.toString(), 'original');
  });

  test('a failed conversion throws synchronously and starts no call', () => {
    expectError(() => p.text(), 'StringExpected');
    expectError(() => p.json('t'), 'StringExpected');
  });
});

describe('object properties', () => {
  const p = new FrameProbe('props');
  const buf = Buffer.from('xyz');
  const cases = [
    [{ content: buf }, 'InvalidArg', 'Missing field `path`'],
    [{ path: undefined, content: buf }, 'InvalidArg', 'Missing field `path`'],
    [5, 'InvalidArg', 'Missing field `path`'],
    [{ path: 'a' }, 'InvalidArg', 'Missing field `content`'],
    [{ path: null, content: buf }, 'StringExpected', / on FilesystemFileWrite\.path$/],
    [{ path: 'a', content: 'x' }, 'InvalidArg', / on FilesystemFileWrite\.content$/],
  ];
  for (const [value, code, message] of cases) {
    test(`record ${JSON.stringify(value)} throws ${code}`, () => {
      expectError(() => p.record(value), code, message);
    });
  }

  test('other properties are ignored', () => {
    assert.equal(p.record({ path: 'a', content: buf, extra: 1 }), 'a:3');
  });

  test('options read in order; only undefined is absent', () => {
    assert.equal(
      p.options({
        functionServiceUrl: 'u',
        agentId: undefined,
        heartbeatIntervalMs: 1500.7,
        ioTransferTimeoutMs: -1,
        buildArgs: { A: '1', B: undefined, C: '3' },
      }),
      'u|absent|1500|-1|A=1,C=3',
    );
    expectError(() => p.options({ heartbeatIntervalMs: 'x' }), 'InvalidArg', 'Missing field `functionServiceUrl`');
    expectError(() => p.options({ functionServiceUrl: 'u', agentId: null }), 'StringExpected', / on FunctionAgentOptions\.agentId$/);
    expectError(
      () => p.options({ functionServiceUrl: 'u', heartbeatIntervalMs: '1000' }),
      'NumberExpected',
      / on FunctionAgentOptions\.heartbeatIntervalMs$/,
    );
    expectError(() => p.options({ functionServiceUrl: 'u', buildArgs: { A: 1 } }), 'StringExpected', / on FunctionAgentOptions\.buildArgs$/);
  });

  test('a JavaScript exception raised while reading is thrown unchanged', () => {
    for (const v of [undefined, null]) {
      assert.throws(() => p.options(v), (e) => e instanceof TypeError && e.code === undefined);
    }
    const boom = new Error('getter');
    const opts = { functionServiceUrl: 'u' };
    Object.defineProperty(opts, 'agentId', { get() { throw boom; } });
    assert.throws(() => p.options(opts), (e) => e === boom);
  });
});

describe('arrays', () => {
  const p = new FrameProbe('arrays');
  test('elements converted in order; an empty array is valid', () => {
    assert.equal(p.names([]), '');
    assert.equal(p.names(['a', 'b', 'c']), 'a;b;c');
    assert.equal(p.transfers([{ from: 'a', to: 'b' }, { from: 'c', to: 'd' }]), 'a>b;c>d');
  });
  test('failures', () => {
    expectError(() => p.names('x'), 'ArrayExpected', 'Given napi value is not an array');
    expectError(() => p.names({ length: 1, 0: 'a' }), 'ArrayExpected', 'Given napi value is not an array');
    expectError(() => p.names(['a', 1]), 'StringExpected');
    expectError(() => p.transfers([{ from: 'a' }]), 'InvalidArg', 'Missing field `to`');
    expectError(() => p.transfers([{ from: 'a', to: 3 }]), 'StringExpected', / on FilesystemPathTransfer\.to$/);
    const boom = new Error('element');
    const arr = ['a', 'b'];
    Object.defineProperty(arr, 1, { get() { throw boom; } });
    assert.throws(() => p.names(arr), (e) => e === boom);
  });
});

describe('this, unwrap and construction', () => {
  const p = new FrameProbe('owner');
  const unwrapText = 'Failed to unwrap exclusive reference of `FrameProbeChild` type from napi value';

  test('an instance without a native object, or with another class\'s, is refused', () => {
    for (const child of [p.makeBareChild(), p.makeForeignChild()]) {
      assert.ok(child instanceof FrameProbeChild);
      expectError(() => child.label(), 'InvalidArg', unwrapText);
      expectError(() => child.echo('x'), 'InvalidArg', unwrapText);
    }
  });

  test('V8 refuses receivers of another class before the method runs', () => {
    assert.throws(() => FrameProbe.prototype.label.call({}), TypeError);
    assert.throws(() => FrameProbe.prototype.label.call(new FrameProbeChild('c')), TypeError);
  });

  test('constructor conversion, body errors and calls without new', () => {
    expectError(() => new FrameProbe(), 'StringExpected');
    expectError(
      () => new FrameProbe('x', 'refuse'),
      'GenericFailure',
      '{"category":"sdk_usage","message":"refused by the probe","status":null}',
    );
    expectError(() => FrameProbe('x'), 'InvalidArg');
  });

  test('a factory-made instance passes instanceof and works like a constructed one', async () => {
    const made = p.makeChild('kid');
    assert.ok(made instanceof FrameProbeChild);
    assert.equal(Object.getPrototypeOf(made), FrameProbeChild.prototype);
    assert.equal(made.label(), 'kid');
    assert.equal(await made.echo('hi'), 'kid:hi');
    assert.equal(new FrameProbeChild('direct').label(), 'direct');
  });
});

describe('asynchronous results', () => {
  const p = new FrameProbe('async');

  test('JsonResult: traceId then json, text unchanged', async () => {
    const text = '{ "b" : [1,\n2] }';
    const r = await p.json('0123456789abcdef0123456789abcdef', text);
    assert.deepEqual(Object.keys(r), ['traceId', 'json']);
    assert.equal(r.traceId, '0123456789abcdef0123456789abcdef');
    assert.equal(r.json, text);
  });

  test('FileReadResult: order, Buffer, unknown values absent', async () => {
    const big = Buffer.alloc(1 << 20, 7);
    const r1 = await p.file('t1', big, undefined, 2 ** 53 + 2);
    assert.deepEqual(Object.keys(r1), ['traceId', 'data', 'fullSize']);
    assert.ok(Buffer.isBuffer(r1.data));
    assert.ok(r1.data.equals(big));
    assert.equal(r1.fullSize, 2 ** 53 + 2);
    assert.equal('contentId' in r1, false);

    const r2 = await p.file('t2', Buffer.alloc(0), 'cid', null);
    assert.deepEqual(Object.keys(r2), ['traceId', 'data', 'contentId']);
    assert.ok(Buffer.isBuffer(r2.data));
    assert.equal(r2.data.length, 0);
    assert.equal('fullSize' in r2, false);
  });

  test('bare strings and undefined', async () => {
    assert.equal(await p.text('q'), 'async:q');
    assert.equal(await p.undef(), undefined);
    assert.equal(await m.frameProbeText('z'), 'async:z');
  });

  test('an error rejects with the category JSON as a GenericFailure Error', async () => {
    await assert.rejects(p.failWith('remote_api', 'Request failed', 404), (e) => {
      assert.ok(e instanceof Error);
      assert.equal(e.code, 'GenericFailure');
      assert.equal(e.message, '{"category":"remote_api","message":"Request failed","status":404}');
      assert.deepEqual(Object.keys(JSON.parse(e.message)), ['category', 'message', 'status']);
      return true;
    });
    await assert.rejects(p.failWith('internal', 'x'), { code: 'GenericFailure', message: '{"category":"internal","message":"x","status":null}' });
    assert.equal(await p.text('still usable'), 'async:still usable');
  });

  test('a panicking task rejects with its text, or the fixed text', async () => {
    await assert.rejects(p.panic('boom'), { code: 'GenericFailure', message: 'boom' });
    await assert.rejects(p.panic(), { code: 'GenericFailure', message: 'Panic in async function' });
  });

  test('many calls on one object at once each settle with their own value', async () => {
    const n = 500;
    const got = await Promise.all(Array.from({ length: n }, (_, i) => p.text(String(i))));
    assert.deepEqual(got, Array.from({ length: n }, (_, i) => `async:${i}`));
  });
});

describe('streaming', () => {
  const p = new FrameProbe('stream');

  test('every event arrives, in order, before the promise settles', async () => {
    const n = 100000;
    const seen = [];
    const trace = await p.stream(n, (s) => seen.push(s));
    assert.equal(trace, `trace-${n}`);
    assert.equal(seen.length, n);
    for (let i = 0; i < n; i++) {
      if (JSON.parse(seen[i]).seq !== i) assert.fail(`event ${i} is ${seen[i]}`);
    }
  });

  test('a failing stream rejects after its events were delivered', async () => {
    const seen = [];
    await assert.rejects(p.streamFail(1000, (s) => seen.push(s)), (e) => {
      assert.equal(seen.length, 1000);
      assert.equal(e.message, '{"category":"connection","message":"stream broke","status":null}');
      return true;
    });
  });

  test('the callback gets one string argument and undefined as this', async () => {
    const calls = [];
    await p.stream(2, function (...args) {
      calls.push({ self: this, args });
    });
    assert.deepEqual(calls, [
      { self: undefined, args: ['{"seq":0}'] },
      { self: undefined, args: ['{"seq":1}'] },
    ]);
  });

  test('a required callback that is not a function throws synchronously', () => {
    for (const cb of [undefined, 5, {}]) {
      assert.throws(() => p.stream(1, cb), (e) => e.code === 'InvalidArg' && e.message === '');
    }
  });

  test('optional callback: objects with stream only on build_log; none drops events', async () => {
    const events = [];
    assert.equal(await m.frameProbeBuild({ count: 3 }, (e) => events.push(e)), '{"events":3}');
    assert.deepEqual(events, [
      { eventType: 'build_log', stream: 'stdout', message: 'line 0' },
      { eventType: 'status', message: 'step 1' },
      { eventType: 'build_log', stream: 'stdout', message: 'line 2' },
    ]);
    assert.equal(Object.hasOwn(events[1], 'stream'), false);
    assert.equal(await m.frameProbeBuild({ count: 5 }), '{"events":5}');
    assert.equal(await m.frameProbeBuild({ count: 5 }, null), '{"events":5}');
    expectError(() => m.frameProbeBuild({}), 'InvalidArg', 'Missing field `count`');
  });

  test('a throwing callback becomes an uncaught exception and the stream goes on', () => {
    const r = runScript(`
      const m = require(process.argv[1]);
      const p = new m.FrameProbe('x');
      const uncaught = [];
      process.on('uncaughtException', (e) => uncaught.push(e.message));
      let calls = 0;
      p.stream(50, () => { calls++; if (calls === 1 || calls === 50) throw new Error('cb ' + calls); })
        .then((trace) => console.log(JSON.stringify({ trace, calls, uncaught })));
    `);
    assert.equal(r.status, 0, r.stderr);
    assert.deepEqual(JSON.parse(r.stdout), { trace: 'trace-50', calls: 50, uncaught: ['cb 1', 'cb 50'] });
  });
});

describe('lifecycle', () => {
  test('the process exits by itself once the last promise has settled', () => {
    const r = runScript(`
      const m = require(process.argv[1]);
      const p = new m.FrameProbe('x');
      (async () => {
        await Promise.all([p.text('a'), p.json('t', '{}'), p.undef(), p.stream(1000, () => {})]);
        await p.panic('late').catch(() => {});
        await p.streamFail(10, () => {}).catch(() => {});
        console.log('done');
      })();
    `);
    assert.equal(r.signal, null, 'not killed');
    assert.equal(r.status, 0, r.stderr);
    assert.equal(r.stdout.trim(), 'done');
  });

  test('worker threads load the module, run calls and end cleanly, also mid-stream', () => {
    const r = runScript(`
      const { Worker } = require('node:worker_threads');
      const modulePath = process.argv[1];
      const body = \`
        const { parentPort, workerData } = require('node:worker_threads');
        const m = require(workerData.modulePath);
        const p = new m.FrameProbe('w');
        (async () => {
          const seen = [];
          await p.stream(2000, (s) => seen.push(s));
          const t = await p.text(String(workerData.i));
          if (workerData.abandon) {
            p.stream(10000000, () => {});
            parentPort.postMessage('abandoning');
            return;
          }
          parentPort.postMessage(t + '/' + seen.length);
        })();
      \`;
      function run(i, abandon = false) {
        return new Promise((resolve, reject) => {
          const w = new Worker(body, { eval: true, workerData: { modulePath, i, abandon } });
          w.once('message', (msg) => {
            if (abandon) w.terminate().then(() => resolve(msg), reject);
            else w.once('exit', () => resolve(msg));
          });
          w.once('error', reject);
        });
      }
      (async () => {
        const out = [];
        // The main thread has not loaded the module: each worker starts and
        // stops the runtime on its own.
        for (let i = 0; i < 3; i++) out.push(await run(i));
        out.push(...(await Promise.all([3, 4, 5, 6].map((i) => run(i)))));
        out.push(await run(7, true));
        const m = require(modulePath);
        out.push(await new m.FrameProbe('main').text('end'));
        out.push(...(await Promise.all([8, 9].map((i) => run(i)))));
        out.push(await run(10, true));
        console.log(JSON.stringify(out));
      })();
    `);
    assert.equal(r.signal, null, 'not killed');
    assert.equal(r.status, 0, r.stderr);
    assert.deepEqual(JSON.parse(r.stdout), [
      'w:0/2000', 'w:1/2000', 'w:2/2000', 'w:3/2000', 'w:4/2000', 'w:5/2000', 'w:6/2000',
      'abandoning', 'main:end', 'w:8/2000', 'w:9/2000', 'abandoning',
    ]);
  });
});
