'use strict';
// FunctionAgentCore: option checks in this process; whole attempts, replay,
// deadlines, fences, shutdown and secret resolution with the agent and a
// language runner in a child process (so that its standard output, standard
// error and signals can be observed) against the loopback Function Service,
// object store and HTTPS Secret Service.
const { describe, test, after } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const crypto = require('node:crypto');
const { spawn } = require('node:child_process');
const { FunctionAgentCore } = require('../../index.js');
const { startFunctionService } = require('../fakes/function_service.js');
const { startSecretService } = require('../fakes/secret_service.js');

const RUNNER = path.join(__dirname, 'fixtures', 'agent', 'runner.js');
const b64 = (s) => Buffer.from(s).toString('base64');

function assignment(id, extra = {}) {
  return Object.assign({
    attempt_id: id, fence_token: 5, function_run_id: `run-${id}`, request_id: `req-${id}`,
    namespace: 'ns', application: 'app', application_version: '', function: 'fn',
    timeout_ms: 60000, initialization_timeout_ms: 60000, inputs: [], call_metadata_base64: '',
    application_code_sha256: '',
  }, extra);
}

// The child's lines: stdout as parsed JSON, stderr split into runner reports
// and log lines.
function startRunner(fsvc, mode, options = {}, env = {}) {
  const child = spawn(process.execPath, [RUNNER], {
    env: Object.assign({}, process.env, env, {
      RUNNER_MODE: mode,
      AGENT_OPTIONS: JSON.stringify(Object.assign({
        functionServiceUrl: fsvc.url, registrationToken: 'reg-token', agentId: 'agent 1/x',
        heartbeatIntervalMs: 20, registrationRetryMs: 10,
      }, options)),
    }),
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const r = { child, stdout: [], runner: [], logs: [], context: [], stopped: null, waiters: [] };
  const notify = () => { const ws = r.waiters; r.waiters = []; ws.forEach((w) => w()); };
  const lines = (stream, each) => {
    let buf = '';
    stream.on('data', (d) => {
      buf += d;
      let i;
      while ((i = buf.indexOf('\n')) >= 0) {
        each(buf.slice(0, i));
        buf = buf.slice(i + 1);
      }
      notify();
    });
  };
  lines(child.stdout, (l) => r.stdout.push(JSON.parse(l)));
  lines(child.stderr, (l) => {
    if (l.startsWith('RUNNER ')) r.runner.push(JSON.parse(l.slice(7)));
    else if (l.startsWith('{"data"')) r.context.push(JSON.parse(l));
    else if (l.startsWith('RUNNER-STOPPED ')) r.stopped = l.slice(15);
    else if (l.startsWith('{')) r.logs.push(JSON.parse(l));
  });
  r.exited = new Promise((resolve) => child.on('exit', (code, signal) => { notify(); resolve({ code, signal }); }));
  r.until = (pred, ms = 10000) => new Promise((resolve, reject) => {
    const t = setTimeout(() => reject(new Error(`runner wait timed out; logs: ${JSON.stringify(r.logs)}`)), ms);
    const check = () => { const v = pred(); if (v) { clearTimeout(t); resolve(v); } else r.waiters.push(check); };
    check();
  });
  r.log = (message) => r.logs.find((l) => l.message === message);
  return r;
}

const results = (fsvc) => fsvc.eventsOf('result').map((e) => e.result);
const resultOf = (fsvc, id) => fsvc.until(() => results(fsvc).find((r) => r.attempt_id === id));

describe('constructor options', () => {
  const base = { functionServiceUrl: 'http://127.0.0.1:9', registrationToken: 't' };
  const cases = [
    [{ registrationToken: 't' }, { code: 'InvalidArg', message: 'Missing field `functionServiceUrl`' }],
    [{ functionServiceUrl: 'http://127.0.0.1:9' }, { code: 'InvalidArg', message: 'Missing field `registrationToken`' }],
    [{ ...base, functionServiceUrl: 5 }, { code: 'StringExpected', message: / on FunctionAgentOptions\.functionServiceUrl$/ }],
    [{ ...base, agentId: null }, { code: 'StringExpected', message: / on FunctionAgentOptions\.agentId$/ }],
    [{ ...base, heartbeatIntervalMs: '1000' }, { code: 'NumberExpected', message: / on FunctionAgentOptions\.heartbeatIntervalMs$/ }],
    [{ ...base, credentialRequestTimeoutMs: 'x' }, { code: 'NumberExpected', message: / on FunctionAgentOptions\.credentialRequestTimeoutMs$/ }],
    [{ ...base, heartbeatIntervalMs: 0 }, { code: 'GenericFailure', message: 'function-agent intervals and work bounds must be non-zero' }],
    [{ ...base, ioTransferTimeoutMs: -1 }, { code: 'GenericFailure', message: 'io_transfer_timeout_ms must not be negative' }],
    [{ ...base, ioTransferTimeoutMs: 0 }, { code: 'GenericFailure', message: 'function-agent intervals and work bounds must be non-zero' }],
    [{ ...base, incarnation: '' }, { code: 'GenericFailure', message: 'agent identity and registration token must not be empty' }],
    [{ ...base, functionServiceUrl: 'http://127.0.0.1:9/path' }, { message: 'function-service URL must not contain a path, query, or fragment' }],
    [{ ...base, functionServiceUrl: 'http://127.0.0.1:9/?' }, { message: 'function-service URL must not contain a path, query, or fragment' }],
    [{ ...base, functionServiceUrl: 'http://127.0.0.1:9/#' }, { message: 'function-service URL must not contain a path, query, or fragment' }],
    [{ ...base, maxEventsPerHeartbeat: 10, maxOutboxEvents: 10 }, { message: 'function-agent outbox must exceed one heartbeat event batch' }],
    [{ ...base, secretServiceWorkloadUrl: 'http://127.0.0.1:9/' }, { message: 'Secret Service workload resolution requires HTTPS and a bounded timeout' }],
    [{ ...base, secretServiceWorkloadUrl: 'https://127.0.0.1:9/', credentialRequestTimeoutMs: 0 }, { message: 'Secret Service workload resolution requires HTTPS and a bounded timeout' }],
    [{ ...base, functionServiceUrl: 'not a url' }, { code: 'GenericFailure' }],
    [{ ...base, functionServiceUrl: 'ftp://h/' }, { code: 'GenericFailure', message: 'function-service URL must be an absolute HTTP origin' }],
    [{ ...base, functionServiceUrl: 'mailto:a@b' }, { code: 'GenericFailure', message: 'function-service URL must be an absolute HTTP origin' }],
    [{ ...base, secretServiceWorkloadUrl: 'ftp://h/' }, { code: 'GenericFailure', message: 'Secret Service workload resolution requires HTTPS and a bounded timeout' }],
    // The id is one path segment of every request.
    [{ ...base, agentId: '' }, { code: 'GenericFailure', message: 'agent identity and registration token must not be empty' }],
    [{ ...base, agentId: '.' }, { code: 'GenericFailure', message: 'agent id `.` cannot be used as a path segment' }],
    [{ ...base, agentId: '..' }, { code: 'GenericFailure', message: 'agent id `..` cannot be used as a path segment' }],
    [5, { code: 'InvalidArg', message: 'Missing field `functionServiceUrl`' }],
    // The token goes out as a header value: refused as the other constructors refuse it.
    ...['reg\ntoken', 'reg\rtoken', '\0', '\x01', '\x1f', '\x7f'].map((registrationToken) => [
      { ...base, registrationToken }, { code: 'GenericFailure', message: 'Invalid header value: failed to parse header value' }]),
  ];
  for (const [options, expected] of cases) {
    test(JSON.stringify(options), () => assert.throws(() => new FunctionAgentCore(options), expected));
  }
  // Every number is a whole number in range: nothing wraps, rounds or turns into 0.
  const numeric = ['heartbeatIntervalMs', 'requestTimeoutMs', 'ioTransferTimeoutMs', 'registrationAttempts',
    'registrationRetryMs', 'maxEventsPerHeartbeat', 'maxOutboxEvents', 'shutdownTimeoutMs', 'credentialRequestTimeoutMs'];
  for (const name of numeric) {
    const signed = name === 'ioTransferTimeoutMs';
    const refused = [1.5, NaN, Infinity, -Infinity, signed ? 1e13 : 2 ** 32, ...(signed ? [-1.5] : [-1, -0.5])];
    test(`${name}: ${refused.map(String).join(', ')} are refused`, () => {
      for (const value of refused) {
        assert.throws(() => new FunctionAgentCore({ ...base, [name]: value }), (e) => {
          assert.equal(e.code, 'InvalidArg', `${value}`);
          assert.match(e.message, new RegExp(`^Expected a whole number from .* received ${String(value).replace('+', '\\+')} on FunctionAgentOptions\\.${name}$`));
          return true;
        });
      }
    });
  }
  test('ioTransferTimeoutMs -1 keeps its own text; the largest values are taken', () => {
    assert.throws(() => new FunctionAgentCore({ ...base, ioTransferTimeoutMs: -1 }), { message: 'io_transfer_timeout_ms must not be negative' });
    const agent = new FunctionAgentCore({ ...base, registrationAttempts: 1, heartbeatIntervalMs: 2 ** 32 - 1,
      ioTransferTimeoutMs: 9223372036854, maxOutboxEvents: 2 ** 32 - 1, credentialRequestTimeoutMs: 2 ** 32 - 1 });
    assert.ok(agent);
  });
  test('a registration token with a tab or bytes above 0x7F is taken, as in the other constructors', () => {
    assert.ok(new FunctionAgentCore({ ...base, registrationAttempts: 1, registrationToken: 't\tcaf\u00e9' }));
  });
  test('undefined, null and throwing getters throw the engine\'s exception', () => {
    assert.throws(() => new FunctionAgentCore(), TypeError);
    assert.throws(() => new FunctionAgentCore(null), TypeError);
    const boom = new Error('boom');
    assert.throws(() => new FunctionAgentCore({ ...base, get agentId() { throw boom; } }), (e) => e === boom);
  });
  test('an agent that cannot register: calls reject once it has stopped', async () => {
    const agent = new FunctionAgentCore({ ...base, registrationAttempts: 1, requestTimeoutMs: 2000 });
    assert.throws(() => agent.submitOutput(5), { code: 'StringExpected' });
    await assert.rejects(agent.submitOutput('{"type":"initialized"} x'), { code: 'GenericFailure', message: /^trailing characters/ });
    await assert.rejects(agent.nextInput(), { code: 'GenericFailure', message: 'embedded function-agent core stopped' });
    await assert.rejects(agent.submitOutput('{"type":"initialized"}'), { message: 'embedded function-agent core stopped' });
  });
});

describe('ordering and signals', () => {
  test('outputs submitted at once behind a full channel arrive in call order', async (t) => {
    const fsvc = await startFunctionService();
    t.after(() => fsvc.close());
    // A small outbox fills at once, so most of the outputs wait for room.
    const r = startRunner(fsvc, 'burst', { maxOutboxEvents: 5, maxEventsPerHeartbeat: 3 }, { RUNNER_BURST: '40' });
    t.after(async () => { r.child.kill('SIGTERM'); await r.exited; });
    fsvc.queued.assignments.push(assignment('o1'));
    await fsvc.until(() => fsvc.eventsOf('progress').length === 40, 60000);
    assert.deepEqual(fsvc.eventsOf('progress').map((e) => e.message), Array.from({ length: 40 }, (_, i) => `p${i}`));
  });

  test('a SIGTERM stops the agents running then, not one constructed after it', async (t) => {
    const fsvc = await startFunctionService();
    t.after(() => fsvc.close());
    const r = startRunner(fsvc, 'twice');
    fsvc.queued.assignments.push(assignment('first'));
    await r.until(() => r.runner.some((x) => x.type === 'assignment'));
    r.child.kill('SIGTERM');
    await r.until(() => r.stopped);
    const before = fsvc.heartbeats.length;
    fsvc.queued.assignments.push(assignment('second'));
    const second = await r.until(() => r.runner.find((x) => x.type === 'assignment' && x.assignment.attempt_id === 'second'));
    assert.ok(second, 'the second agent takes work');
    assert.deepEqual(r.runner.map((x) => x.type), ['assignment', 'shutdown', 'assignment']);
    await fsvc.until(() => fsvc.heartbeats.length >= before + 3);
    r.child.kill('SIGTERM');
    assert.deepEqual(await r.exited, { code: 0, signal: null });
    assert.equal(r.runner.at(-1).type, 'shutdown');
    assert.equal(r.logs.filter((l) => l.message === 'function-agent shutdown requested').length, 2);
  });
});

describe('one attempt end to end', () => {
  let fsvc;
  after(() => fsvc && fsvc.close());

  test('registration, heartbeats, a watch, request state, an uploaded output and SIGTERM', async () => {
    fsvc = await startFunctionService({ writePlan: 'single_put', registerScript: [{ status: 503, body: 'busy' }] });
    fsvc.queued.assignments.push(assignment('a1', { inputs: [fsvc.putObject('in-1', Buffer.from('input bytes'))] }));
    const r = startRunner(fsvc, 'whole');
    const watch = await fsvc.until(() => fsvc.eventsOf('function_call')[0]);
    assert.equal(watch.watcher_id, 'a1:1');
    assert.equal(watch.history_sequence, 1);
    assert.equal(watch.updates.output_function_call_id, 'c1');
    assert.equal(fsvc.eventsOf('progress')[0].message, 'working');
    fsvc.queued.function_call_results.push({ watcher_id: 'a1:1', attempt_id: 'a1', fence_token: 5, outcome: 'success',
      output_base64: b64('child out'), metadata_base64: '', content_type: 'text/plain' });
    const get = await fsvc.until(() => fsvc.eventsOf('request_state')[0]);
    assert.deepEqual([get.operation, get.key, get.history_sequence], ['get', 'k', 2]);
    assert.ok(fsvc.eventsOf('function_call_result_ack').some((e) => e.watcher_id === 'a1:1'));
    fsvc.queued.request_state_results.push({ operation_id: 'get-1', attempt_id: 'a1', fence_token: 5, result: 'get' });
    const set = await fsvc.until(() => fsvc.eventsOf('request_state')[1]);
    assert.deepEqual([set.operation, set.value_base64, set.history_sequence], ['set', b64('v'), 3]);
    fsvc.queued.request_state_results.push({ operation_id: 'set-1', attempt_id: 'a1', fence_token: 5, result: 'set' });
    const result = await resultOf(fsvc, 'a1');
    assert.equal(result.outcome, 'success');
    assert.equal(result.result.type, 'uploaded_value');
    assert.equal(result.result.content_type, 'text/plain');
    const write = fsvc.writes.get(result.result.write_id);
    assert.equal(write.sha256, crypto.createHash('sha256').update('hello').digest('hex'));
    assert.equal(fsvc.objects.get(`/objects/${result.result.write_id}`).toString(), 'hello');

    // What the runner saw: the input inline, the call result, a get without a value.
    const seen = r.runner;
    assert.equal(seen[0].type, 'assignment');
    assert.equal(seen[0].assignment.inputs[0].data_base64, b64('input bytes'));
    assert.equal(seen[0].assignment.inputs[0].read, undefined);
    assert.deepEqual(seen[1], { type: 'call_result', attempt_id: 'a1', function_call_id: 'c1', outcome: 'success',
      output_base64: b64('child out'), metadata_base64: '', content_type: 'text/plain' });
    assert.deepEqual(seen[2].result, { operation_id: 'get-1', attempt_id: 'a1', fence_token: 5, result: 'get' });

    // Registration was retried once; the id is one encoded path segment.
    assert.equal(fsvc.registrations.length, 2);
    assert.equal(fsvc.registrations[1].headers.authorization, 'Bearer reg-token');
    assert.equal(fsvc.registrations[1].body.credential_public_key.length, 87);
    assert.equal(fsvc.heartbeatPaths[0], '/internal/v1/agents/agent%201%2Fx/heartbeat');
    assert.equal(r.logs.filter((l) => l.message === 'function-agent registration attempt failed').length, 1);

    // Lifecycle: allocation lines on stdout only, the request context on stderr.
    await r.until(() => r.stdout.length >= 2);
    assert.deepEqual(r.stdout.map((l) => l.data.event), ['allocations_started', 'allocations_finished']);
    assert.deepEqual(Object.keys(r.stdout[0]), ['data', 'id', 'source', 'specversion', 'timestamp', 'type']);
    assert.equal(r.stdout[0].data.allocations[0].allocation_id, 'a1');
    assert.notEqual(r.stdout[0].id, r.stdout[1].id);
    assert.deepEqual(r.context.map((l) => [l.data.event, l.data.request_id, l.source]),
      [['request_context', 'req-a1', '/covalmeric/function_executor/logger']]);
    for (const l of r.logs) assert.deepEqual(Object.keys(l).slice(0, 3), ['timestamp', 'level', 'message']);
    assert.ok(!JSON.stringify(r.logs).includes('reg-token'));

    r.child.kill('SIGTERM');
    const exit = await r.exited;
    assert.deepEqual(exit, { code: 0, signal: null });
    assert.ok(r.log('function-agent shutdown requested'));
    assert.equal(r.runner.at(-1).type, 'shutdown');
    assert.equal(r.stopped, 'embedded function-agent core stopped');
  });
});

describe('deterministic replay', () => {
  let fsvc;
  after(() => fsvc && fsvc.close());
  const watchCmd = (timeout) => ({ type: 'function_call', timeout_ms: timeout, updates: {
    operations: [{ type: 'function_call', call: { function_call_id: 'c1', inputs: [], function_name: 'child', call_metadata: '', parent_function_call_id: 'run-r' } }],
    output_function_call_id: 'c1' } });
  const entry = (i, command) => ({ sequence: i, command, created_at_ms: 0, updated_at_ms: 0 });
  const get = { type: 'request_state', operation: { operation: 'get', key: 'k' } };

  test('a matching history goes on; each kind of mismatch fails only its attempt', async () => {
    fsvc = await startFunctionService();
    const r = startRunner(fsvc, 'whole');
    const cases = [
      { history: [entry(1, watchCmd(null))], failure: null },
      { history: [entry(1, watchCmd(5000))], failure: /^deterministic replay mismatch at execution-history sequence 1: expected FunctionCall .*timeout_ms: Some\(5000\) \}, observed FunctionCall .*timeout_ms: None \}$/ },
      { history: [entry(1, get)], failure: /^deterministic replay mismatch at execution-history sequence 1: expected RequestState \{ operation: Get \{ key: "k" \} \}, observed FunctionCall/ },
    ];
    for (const [i, c] of cases.entries()) {
      const id = `r${i}`;
      const asg = assignment(id, { execution_history: c.history, function_run_id: 'run-r' });
      fsvc.queued.assignments.push(asg);
      if (c.failure === null) {
        const w = await fsvc.until(() => fsvc.eventsOf('function_call').find((e) => e.attempt_id === id));
        assert.equal(w.history_sequence, 1);
        assert.deepEqual(r.runner.find((x) => x.type === 'assignment' && x.assignment.attempt_id === id).assignment.execution_history, c.history);
      } else {
        const res = await resultOf(fsvc, id);
        assert.equal(res.reason, 'replay_event_history_mismatch');
        assert.match(res.message, c.failure);
      }
    }
    // The runtime went on: the first attempt still completes after its history.
    fsvc.queued.function_call_results.push({ watcher_id: 'r0:1', attempt_id: 'r0', fence_token: 5, outcome: 'timed_out' });
    await fsvc.until(() => fsvc.eventsOf('request_state').find((e) => e.attempt_id === 'r0'));
    r.child.kill('SIGTERM');
    await r.exited;
  });

  test('a history longer than the commands fails at the result', async () => {
    const r = startRunner(fsvc, 'whole');
    fsvc.queued.assignments.push(assignment('long', { function_run_id: 'run-r',
      execution_history: [entry(1, watchCmd(null)), entry(2, get), entry(3, { type: 'request_state', operation: { operation: 'set', key: 'k', value_base64: b64('v') } }), entry(4, get)] }));
    await fsvc.until(() => fsvc.eventsOf('function_call').find((e) => e.attempt_id === 'long'));
    fsvc.queued.function_call_results.push({ watcher_id: 'long:1', attempt_id: 'long', fence_token: 5, outcome: 'timed_out' });
    await fsvc.until(() => fsvc.eventsOf('request_state').find((e) => e.attempt_id === 'long'));
    fsvc.queued.request_state_results.push({ operation_id: 'get-1', attempt_id: 'long', fence_token: 5, result: 'get', value_base64: b64('x') });
    await fsvc.until(() => fsvc.eventsOf('request_state').filter((e) => e.attempt_id === 'long').length === 2);
    fsvc.queued.request_state_results.push({ operation_id: 'set-1', attempt_id: 'long', fence_token: 5, result: 'set' });
    const res = await resultOf(fsvc, 'long');
    assert.equal(res.reason, 'replay_event_history_mismatch');
    assert.equal(res.message, 'deterministic replay ended after 3 commands but durable history contains 4');
    r.child.kill('SIGTERM');
    await r.exited;
  });
});

describe('deadlines, fences and stops', () => {
  test('an attempt past its deadline is cancelled and fails', async (t) => {
    const fsvc = await startFunctionService();
    t.after(() => fsvc.close());
    const r = startRunner(fsvc, 'hang');
    fsvc.queued.assignments.push(assignment('slow', { timeout_ms: 150 }));
    const res = await resultOf(fsvc, 'slow');
    assert.deepEqual([res.reason, res.message], ['function_timeout', 'function execution timed out']);
    await r.until(() => r.runner.some((x) => x.type === 'cancel' && x.attempt_id === 'slow'));
    assert.equal(results(fsvc).filter((x) => x.attempt_id === 'slow').length, 1);
    r.child.kill('SIGINT');
    assert.equal((await r.exited).code, 0);
  });

  test('an attempt that ends cancels its running download', async (t) => {
    const fsvc = await startFunctionService();
    t.after(() => fsvc.close());
    const r = startRunner(fsvc, 'whole');
    t.after(async () => { r.child.kill('SIGTERM'); await r.exited; });
    fsvc.objectStatus.set('/objects/never', 'hang');
    const stored = fsvc.putObject('never', Buffer.from('x'));
    fsvc.queued.assignments.push(assignment('dl', { timeout_ms: 3000 }));
    await fsvc.until(() => fsvc.eventsOf('function_call').find((e) => e.attempt_id === 'dl'));
    fsvc.queued.function_call_results.push({ watcher_id: 'dl:1', attempt_id: 'dl', fence_token: 5, outcome: 'success',
      blob: stored.blob, read: stored.read });
    await fsvc.until(() => fsvc.objectRequests.some((q) => q.path === '/objects/never'));
    const res = await resultOf(fsvc, 'dl');
    assert.deepEqual([res.reason, res.message], ['function_timeout', 'function execution timed out']);
    // The download is cancelled with its attempt, long before any transfer timeout.
    const ended = await r.until(() => r.log('function-agent I/O task failed'));
    assert.match(ended.error, /cancel/i);
  });

  test('a runtime that never initializes fails its attempt on the initialization deadline', async (t) => {
    const fsvc = await startFunctionService();
    t.after(() => fsvc.close());
    const r = startRunner(fsvc, 'never-init', {}, { RUNNER_LINGER_MS: '3000' });
    fsvc.queued.assignments.push(assignment('cold', { initialization_timeout_ms: 150 }));
    const res = await resultOf(fsvc, 'cold');
    assert.deepEqual([res.reason, res.message], ['function_timeout', 'function runtime initialization timed out']);
    // The runtime is gone: the runner's next call is told so.
    await r.until(() => r.stopped);
    assert.equal(r.stopped, 'embedded function-agent core stopped');
    r.child.kill('SIGTERM');
    await r.exited;
  });

  test('a 410 heartbeat fences the agent for good', async (t) => {
    const fsvc = await startFunctionService();
    t.after(() => fsvc.close());
    const r = startRunner(fsvc, 'hang', {}, { RUNNER_LINGER_MS: '1000' });
    fsvc.queued.assignments.push(assignment('f1'));
    await r.until(() => r.runner.some((x) => x.type === 'assignment'));
    await fsvc.until(() => fsvc.heartbeats.some((h) => h.body.active_attempts.length === 1));
    fsvc.heartbeatScript.push({ status: 410, body: 'lease lost' });
    const exit = await r.exited;
    assert.equal(exit.code, 0, 'the process ends once the agent has stopped');
    const stopped = await r.until(() => r.log('embedded TypeScript function agent stopped'));
    assert.equal(stopped.error, 'function agent was terminally fenced: 410 Gone: lease lost');
    assert.equal(stopped.target, 'covalmeric_node::function_agent');
    assert.equal(r.log('stopping active function executions').count, 1);
    const count = fsvc.heartbeats.length;
    assert.equal(r.stopped, 'embedded function-agent core stopped');
    assert.equal(fsvc.heartbeats.length, count);
  });

  test('a wrong protocol version ends the agent after registration', async (t) => {
    const fsvc = await startFunctionService({ registerAnswer: { protocol_version: 2 } });
    t.after(() => fsvc.close());
    const r = startRunner(fsvc, 'hang');
    await r.until(() => r.log('embedded TypeScript function agent stopped'));
    assert.equal(r.log('embedded TypeScript function agent stopped').error,
      'Function Service returned protocol version 2; agent requires 3');
    await r.until(() => r.stopped);
    await r.exited;
  });
});

describe('output uploads', () => {
  const md5 = (b) => `"${crypto.createHash('md5').update(b).digest('hex')}"`;
  // Part size 4: the parts each output needs, and what the object store is told.
  const cases = [
    { output: 'hello', parts: ['hell', 'o'] },
    { output: 'hello, world', parts: ['hell', 'o, w', 'orld'] },
    { output: '', parts: [''] },
    { output: 'hello, world', failPart: 2, parts: ['hell', 'o, w'],
      failure: 'persist function output: object store rejected function output part 2 with 500 Internal Server Error' },
    { output: 'hello', commitOverride: { sha256: '0'.repeat(64) }, parts: ['hell', 'o'],
      failure: 'persist function output: Function Service committed a different function output blob' },
    { output: 'hello', commitOverride: { uri: 'blob://elsewhere' }, parts: ['hell', 'o'] },
  ];
  for (const c of cases) {
    test(`multipart ${JSON.stringify(c.output)}${c.failure ? `: ${c.failure}` : ''}`, async (t) => {
      const fsvc = await startFunctionService({ writePlan: 'multipart' });
      t.after(() => fsvc.close());
      if (c.failPart) fsvc.objectStatus.set(`/objects/w-1.${c.failPart}`, 500);
      fsvc.commitOverride = c.commitOverride || null;
      const r = startRunner(fsvc, 'value', {}, { RUNNER_OUTPUT: c.output });
      t.after(async () => { r.child.kill('SIGTERM'); await r.exited; });
      fsvc.queued.assignments.push(assignment('u1'));
      const res = await resultOf(fsvc, 'u1');
      const puts = fsvc.objectRequests.filter((q) => q.method === 'PUT');
      assert.deepEqual(puts.map((q) => q.path), c.parts.map((_, i) => `/objects/w-1.${i + 1}`));
      assert.deepEqual(puts.map((q) => q.size), c.parts.map((p) => p.length));
      const write = fsvc.writes.get('w-1');
      assert.equal(write.size_bytes, c.output.length);
      assert.equal(write.sha256, crypto.createHash('sha256').update(c.output).digest('hex'));
      if (c.failPart) {
        assert.equal(write.commit, undefined, 'nothing is committed after a failed part');
      } else {
        for (const [i, p] of c.parts.entries()) assert.equal(fsvc.objects.get(`/objects/w-1.${i + 1}`).toString(), p);
        // The ETags go back exactly as the store sent them, quotes included.
        assert.deepEqual(write.commit.part_etags, c.parts.map(md5));
      }
      if (c.failure) {
        assert.deepEqual([res.outcome, res.reason, res.message], ['failure', 'internal_error', c.failure]);
      } else {
        assert.equal(res.outcome, 'success');
        assert.deepEqual(res.result, { type: 'uploaded_value', write_id: 'w-1', metadata_base64: '', content_type: 'text/plain' });
      }
    });
  }
});

describe('secret resolution', () => {
  let fsvc, ss, r, identity;
  after(async () => {
    if (r) { r.child.kill('SIGTERM'); await r.exited; }
    if (fsvc) await fsvc.close();
    if (ss) await ss.close();
  });
  const grantId = '6f1c3a52-2b4e-4c6a-9d0e-3f5b7a8c9d01';
  const versionId = '1b2c3d4e-5f60-4718-8a9b-0c1d2e3f4a5b';
  const refs = [{ secret_id: 's1', target: 'API_KEY' }];
  const value = { secret_id: 's1', version_id: versionId, purpose: 'env', target: 'API_KEY', value: 'sekrit' };
  const ok = (extra = {}) => ({ status: 200, headers: { 'cache-control': 'no-store' },
    body: Object.assign({ grant_id: grantId, values: [value] }, extra) });

  test('every outcome of the signed resolution', async () => {
    fsvc = await startFunctionService();
    ss = await startSecretService();
    r = startRunner(fsvc, 'hang', { secretServiceWorkloadUrl: `${ss.url}base/`, credentialRequestTimeoutMs: 400 },
      { SSL_CERT_FILE: ss.caFile });
    await fsvc.until(() => fsvc.registrations.length);
    identity = `function-agent-p256:${fsvc.registrations[0].body.credential_public_key}`;
    const grant = { grant_id: grantId, bearer_token: 'bearer-secret', expires_at_ms: 0 };
    const secretAssignment = (id, extra = {}) => assignment(id, Object.assign({
      secret_references: refs, credential_grant: grant, credential_transport_identity: identity }, extra));
    const cases = [
      { script: ok(), expect: null },
      { script: { status: 503 }, expect: ['credential_unavailable', 'Secret Service credential resolution is temporarily unavailable'] },
      { script: { status: 429 }, expect: ['credential_unavailable', 'Secret Service credential resolution is temporarily unavailable'] },
      { script: { status: 403 }, expect: ['credential_rejected', 'Secret Service rejected the credential grant'] },
      { script: Object.assign(ok(), { headers: { 'cache-control': 'no-store, private' } }), expect: ['credential_unavailable', 'Secret Service credential response did not prohibit caching'] },
      { script: Object.assign(ok(), { headers: {} }), expect: ['credential_unavailable', 'Secret Service credential response did not prohibit caching'] },
      { script: ok({ extra: 1 }), expect: ['credential_unavailable', 'Secret Service returned an invalid credential response'] },
      { script: ok({ values: [] }), expect: ['credential_rejected', 'Secret Service returned a mismatched credential batch'] },
      { script: ok({ values: [Object.assign({}, value, { target: 'NODE_OPTIONS' })] }), refs: [{ secret_id: 's1', target: 'NODE_OPTIONS' }], expect: ['credential_rejected', 'Secret Service returned a mismatched credential reference'] },
      { script: ok({ values: [Object.assign({}, value, { purpose: 'file' })] }), expect: ['credential_rejected', 'Secret Service returned a mismatched credential reference'] },
      { script: { hang: true }, expect: ['credential_unavailable', 'Secret Service credential resolution timed out'] },
      { noRequest: true, extra: { credential_transport_identity: 'function-agent-p256:other' }, expect: ['credential_rejected', 'credential grant is bound to another Function Agent'] },
      { noRequest: true, extra: { secret_references: [] }, expect: ['credential_rejected', 'credential grant was supplied without secret references'] },
      { noRequest: true, extra: { credential_grant: undefined }, expect: ['credential_unavailable', 'secret-bearing assignment has no credential grant'] },
    ];
    for (const [i, c] of cases.entries()) {
      const id = `s${i}`;
      const before = ss.requests.length;
      if (c.script) ss.script.push(c.script);
      const extra = Object.assign({}, c.extra || {}, c.refs ? { secret_references: c.refs } : {});
      const asg = secretAssignment(id, extra);
      for (const [k, v] of Object.entries(extra)) if (v === undefined) delete asg[k];
      fsvc.queued.assignments.push(asg);
      if (c.expect === null) {
        const seen = await r.until(() => r.runner.find((x) => x.type === 'assignment' && x.assignment.attempt_id === id));
        assert.deepEqual(seen.assignment.resolved_environment, [{ target: 'API_KEY', value: 'sekrit' }]);
        assert.equal(seen.assignment.credential_grant, undefined);
      } else {
        const res = await resultOf(fsvc, id);
        assert.deepEqual([res.reason, res.message], c.expect, id);
      }
      assert.equal(ss.requests.length - before, c.noRequest ? 0 : 1, id);
      if (!c.noRequest) {
        const req = ss.requests.at(-1);
        assert.ok(req.verified, 'the signature verifies with crypto.verify');
        assert.equal(req.path, '/base/workload/v1/resolve');
        assert.deepEqual(req.body, { consumer_id: id });
        assert.equal(req.headers['x-covalmeric-workload-kind'], 'function-agent');
        assert.match(req.headers['x-covalmeric-workload-timestamp'], /^[1-9][0-9]*$/);
      }
    }
    assert.ok(!JSON.stringify(r.logs).includes('bearer-secret'));
    assert.ok(!JSON.stringify(fsvc.events).includes('bearer-secret'));
  });
});
