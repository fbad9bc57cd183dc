'use strict';
// NativeSandboxClient against the fake platform: what each method puts on the
// wire, what it resolves with, how failures reach JavaScript and which
// methods retry.
const { test, before, after, beforeEach } = require('node:test');
const assert = require('node:assert/strict');
const { NativeSandboxClient } = require('../../index.js');
const { startPlatform, REAL } = require('../fakes/platform.js');

let platform;
let client;

before(async () => {
  platform = await startPlatform();
  client = new NativeSandboxClient(platform.url, 'tok-1', 'org-1', 'prj-1', 'team', 'agent/1', null);
});
after(() => platform.close());
beforeEach(() => platform.reset());

const TRACE = /^[0-9a-f]{32}$/;
const sandboxRecord = (id, extra = {}) => ({
  id, namespace: 'team', status: 'running', resources: { cpus: 2, memory_mb: 4096 }, ...extra,
});

// The JSON error of a rejected promise or a thrown call.
async function jsError(promise) {
  const e = await promise.then(() => assert.fail('expected a rejection'), (x) => x);
  assert.equal(e.code, 'GenericFailure');
  return JSON.parse(e.message);
}

function traceOf(req) {
  const m = /^00-([0-9a-f]{32})-[0-9a-f]{16}-01$/.exec(req.headers.traceparent);
  assert.ok(m, `traceparent ${req.headers.traceparent}`);
  return m[1];
}

test('default headers and trace ids: the JsonResult names the trace of its request', async () => {
  platform.script('GET', 'sandboxes/:id', { json: sandboxRecord('sb-1') });
  const r = await client.getSandbox('sb-1');
  assert.deepEqual(Object.keys(r), ['traceId', 'json']);
  const req = platform.last();
  assert.equal(r.traceId, traceOf(req));
  assert.equal(req.headers.authorization, 'Bearer tok-1');
  assert.equal(req.headers['x-forwarded-organization-id'], 'org-1');
  assert.equal(req.headers['x-forwarded-project-id'], 'prj-1');
  assert.equal(req.headers['user-agent'], 'agent/1');
  assert.equal(req.headers['x-covalmeric-request-timeout-ms'], undefined);
});

test('request timeout header and scope only with both ids', async () => {
  const c = new NativeSandboxClient(platform.url, undefined, 'org-only', undefined, undefined, undefined, 0.5);
  platform.script('GET', 'sandboxes', { json: { sandboxes: [] } });
  await c.listSandboxes();
  const req = platform.last();
  assert.equal(req.path, '/v1/namespaces/default/sandboxes');
  assert.equal(req.headers['x-covalmeric-request-timeout-ms'], '500');
  assert.equal(req.headers.authorization, undefined);
  assert.equal(req.headers['x-forwarded-organization-id'], undefined);
  // A local API URL keeps its trailing "/", and the join does not double it.
  await new NativeSandboxClient(`${platform.url}/`).listSandboxes();
  assert.equal(platform.last().target, '/v1/namespaces/default/sandboxes');
});

test('constructor argument errors are thrown', () => {
  for (const t of [0, -1, NaN, Infinity]) {
    assert.throws(() => new NativeSandboxClient(platform.url, null, null, null, null, null, t), (e) => {
      assert.equal(e.code, 'GenericFailure');
      assert.deepEqual(JSON.parse(e.message), {
        category: 'sdk_usage', message: 'request_timeout_sec must be a positive finite number', status: null,
      });
      return true;
    });
  }
  assert.throws(() => new NativeSandboxClient(), { code: 'StringExpected' });
  assert.throws(() => new NativeSandboxClient(platform.url, 5), { code: 'StringExpected' });
  assert.throws(() => new NativeSandboxClient(platform.url, 'bad\ntoken'), (e) => {
    const j = JSON.parse(e.message);
    assert.equal(j.category, 'internal');
    assert.match(j.message, /^Invalid header value: /);
    return true;
  });
});

test('sandbox records: getSandbox keeps declared order, listSandboxes sorts every object', async () => {
  const rec = sandboxRecord('sb-1', {
    error_details: { b: 1, a: [true] }, network: { deny_out: ['x'] }, file_systems: [{ mount_path: '/m', file_system_id: 'fs' }],
    unknown: { deep: 1 },
  });
  platform.script('GET', 'sandboxes/:id', { json: rec });
  platform.script('GET', 'sandboxes', { json: { sandboxes: [rec] } });
  const one = JSON.parse((await client.getSandbox('sb-1')).json);
  const listed = JSON.parse((await client.listSandboxes()).json).sandboxes[0];
  assert.equal(Object.keys(one)[0], 'sandbox_id');
  assert.equal(Object.keys(one).length, 21);
  assert.deepEqual(Object.keys(listed), Object.keys(one).sort());
  assert.deepEqual(listed, one);
  assert.deepEqual(Object.keys(listed.resources), ['cpus', 'ephemeral_disk_mb', 'memory_mb']);
  assert.deepEqual(one.network, { allow_internet_access: true, allow_out: [], deny_out: ['x'] });
  assert.equal((await client.getSandbox('sb-1')).json.includes('"error_details":{"a":[true],"b":1}'), true);
  assert.equal(platform.calls('GET', 'sandboxes')[0].query, null);
});

test('ids are sent as one path segment; empty and dot ids are refused before any request', async () => {
  platform.script('GET', 'sandboxes/:id', { json: sandboxRecord('x') });
  await client.getSandbox('a/b?c#d é');
  assert.equal(platform.last().target, '/v1/namespaces/team/sandboxes/a%2Fb%3Fc%23d%20%C3%A9');
  platform.reset();
  for (const id of ['', '.', '..']) {
    const e = await jsError(client.deleteSandbox(id));
    assert.equal(e.category, 'internal');
    assert.equal(e.status, null);
    assert.match(e.message, /^Client error: sandbox id ".*" cannot be used in a request path/);
    await jsError(client.getPool(id));
    await jsError(client.getSnapshot(id));
  }
  const c = new NativeSandboxClient(platform.url, null, null, null, '', null, null);
  assert.match((await jsError(c.listSandboxes())).message, /namespace ""/);
  assert.equal(platform.requests.length, 0);
});

test('lifecycle actions without a reply record resolve with the bare trace id', async () => {
  const cases = [
    ['deleteSandbox', 'DELETE', '/v1/namespaces/team/sandboxes/sb-1'],
    ['suspendSandbox', 'POST', '/v1/namespaces/team/sandboxes/sb-1/suspend'],
    ['resumeSandbox', 'POST', '/v1/namespaces/team/sandboxes/sb-1/resume'],
    ['deleteSnapshot', 'DELETE', '/v1/namespaces/team/snapshots/sb-1'],
    ['deletePool', 'DELETE', '/v1/namespaces/team/sandbox-pools/sb-1'],
  ];
  for (const [method, verb, target] of cases) {
    platform.reset();
    platform.script(verb, target, { status: 204, body: 'not json' });
    const trace = await client[method]('sb-1');
    const req = platform.last();
    assert.equal(typeof trace, 'string', method);
    assert.equal(trace, traceOf(req));
    assert.equal(`${req.method} ${req.target}`, `${verb} ${target}`);
    assert.equal(req.body.length, 0);
    assert.equal(req.headers['content-type'], undefined);
    assert.equal(req.headers['content-length'], verb === 'POST' ? '0' : undefined, method);
  }
});

test('createSandbox sends only the keys that are set', async () => {
  const cases = [
    ['{}', '{}'],
    ['{"resources":{"cpus":-1,"memory_mb":-1},"file_systems":[],"image":null,"extra":1}', '{}'],
    ['{"name":"","entrypoint":[],"resources":{"memory_mb":4096},"image":"img"}',
      '{"image":"img","resources":{"memory_mb":4096},"entrypoint":[],"name":""}'],
    ['{"resources":{"gpus":[]},"timeout_secs":-5,"network":{}}',
      '{"resources":{"gpus":[]},"timeout_secs":-5,"network":{"allow_internet_access":true,"allow_out":[],"deny_out":[]}}'],
    ['{"file_systems":[{"file_system_id":"fs","mount_path":"/d","read_only":true,"snapshot_id":"s"}],"image":"i"}',
      '{"image":"i","file_systems":[{"file_system_id":"fs","mount_path":"/d","read_only":true,"snapshot_id":"s"}]}'],
  ];
  for (const [input, sent] of cases) {
    platform.reset();
    platform.script('POST', 'sandboxes', { json: { sandbox_id: 'sb-9', status: 'pending', unknown: 1, error_details: null } });
    const r = await client.createSandbox(input);
    assert.equal(platform.last().text, sent, input);
    assert.equal(platform.last().headers['content-type'], 'application/json');
    assert.equal(r.json, '{"sandbox_id":"sb-9","status":"pending"}');
  }
});

test('createSandbox: 504 with a record succeeds, 503 fails at once, bad payloads send nothing', async () => {
  platform.script('POST', 'sandboxes', { status: 504, json: { sandbox_id: 'sb-5', status: 'pending', reason: 'slow' } });
  assert.equal((await client.createSandbox('{}')).json, '{"sandbox_id":"sb-5","status":"pending","reason":"slow"}');
  platform.reset();
  platform.script('POST', 'sandboxes', { status: 504, body: 'gateway' });
  assert.equal((await jsError(client.createSandbox('{}'))).category, 'internal'); // JsonPath
  platform.reset();
  platform.script('POST', 'sandboxes', { status: 503, body: 'busy' });
  assert.deepEqual(await jsError(client.createSandbox('{}')), { category: 'remote_api', message: 'busy', status: 503 });
  assert.equal(platform.requests.length, 1);
  platform.reset();
  for (const bad of ['{', '{} x', '{"resources":null}', '{"file_systems":null}', '{"timeout_secs":1.5}', '{"image":1}', '[]', '"x"']) {
    const e = await jsError(client.createSandbox(bad));
    assert.equal(e.category, 'sdk_usage', bad);
    assert.equal(e.status, null);
    assert.match(e.message, /^invalid JSON payload: .* at line \d+ column \d+$/, bad);
  }
  const mount = await jsError(client.createSandbox(
    '{"file_systems":[{"file_system_id":"a","mount_path":"/a","owner":"bad owner"},{"file_system_id":"b","mount_path":"/b","snapshot_id":"s"}]}'));
  assert.deepEqual(mount, {
    category: 'internal', status: null,
    message: 'Client error: file system mount "b" at "/b" sets snapshot_id without read_only: snapshot-pinned mounts are read-only',
  });
  assert.equal(platform.requests.length, 0);
});

test('claimSandbox: bodiless claim, acknowledged claim, and both clean-up paths', async () => {
  const claim = '/v1/namespaces/team/sandbox-pools/pool-1/sandboxes';
  platform.script('POST', claim, { json: { sandbox_id: 'sb-c', status: 'running' } });
  assert.equal((await client.claimSandbox('pool-1', null)).json, '{"sandbox_id":"sb-c","status":"running"}');
  assert.equal(platform.last().headers['content-length'], '0');
  assert.equal(platform.last().headers['content-type'], undefined);

  platform.reset();
  platform.script('POST', claim, { json: { sandbox_id: 'sb-c', status: 'running', claim_configuration_applied: true } });
  const fs = '{"file_systems":[{"file_system_id":"fs","mount_path":"/m","prefetch":true}]}';
  assert.equal((await client.claimSandbox('pool-1', fs)).json, '{"sandbox_id":"sb-c","status":"running"}');
  assert.equal(platform.last().text, '{"file_systems":[{"file_system_id":"fs","mount_path":"/m","prefetch":true}]}');

  for (const applied of [false, null, undefined]) {
    platform.reset();
    platform.script('POST', claim, { json: { sandbox_id: 'sb-c', status: 'running', claim_configuration_applied: applied } });
    platform.script('DELETE', 'sandboxes/sb-c', { status: 200 });
    const e = await jsError(client.claimSandbox('pool-1', '{}'));
    assert.equal(platform.requests[0].text, '{}');
    assert.equal(platform.requests[1].method, 'DELETE');
    assert.equal(platform.requests[1].target, '/v1/namespaces/team/sandboxes/sb-c');
    assert.deepEqual(e, {
      category: 'internal', status: null,
      message: 'Client error: server did not acknowledge sandbox pool claim configuration for pool "pool-1"; ' +
        'upgrade the compute-engine server before requesting claim-time file systems; termination was requested for sandbox "sb-c"',
    });
  }

  platform.reset();
  platform.script('POST', claim, { json: { sandbox_id: 'sb-c', status: 'running' } });
  platform.script('DELETE', 'sandboxes/sb-c', { status: 503, body: 'down' });
  const e = await jsError(client.claimSandbox('pool-1', '{}'));
  assert.match(e.message, /; cleanup of sandbox "sb-c" also failed: Server error: 503 Service Unavailable - down$/);
  assert.equal(platform.requests.length, 2, 'one claim, one delete, no retry');

  platform.reset();
  platform.script('POST', claim, { json: { sandbox_id: 'sb-c', status: 'running', claim_configuration_applied: 'true' } });
  await jsError(client.claimSandbox('pool-1', '{}'));
  assert.equal(platform.requests.length, 1, 'an undecodable claim deletes nothing');
  platform.reset();
  platform.script('POST', claim, { status: 502 });
  assert.equal((await jsError(client.claimSandbox('pool-1'))).status, 502);
  assert.equal(platform.requests.length, 1);
});

test('copySandbox sends times as its query and takes whole u32 counts only', async () => {
  platform.script('POST', 'sandboxes/:id/copy', { status: 422, json: { source_sandbox_id: 'sb-1', sandboxes: [] } });
  const r = await client.copySandbox('sb-1', 0);
  assert.equal(platform.last().target, '/v1/namespaces/team/sandboxes/sb-1/copy?times=0');
  assert.equal(platform.last().headers['content-length'], '0');
  assert.equal(r.json, '{"source_sandbox_id":"sb-1","sandboxes":[]}');
  await client.copySandbox('sb-1', 4294967295);
  assert.equal(platform.last().query, 'times=4294967295');
  platform.reset();
  for (const bad of [-1, 2.5, NaN, 4294967296, Infinity]) {
    assert.deepEqual(await jsError(client.copySandbox('sb-1', bad)), {
      category: 'sdk_usage', message: 'times must be an integer from 0 to 4294967295', status: null,
    });
  }
  assert.throws(() => client.copySandbox('sb-1', '3'), { code: 'NumberExpected' });
  platform.script('POST', 'sandboxes/:id/copy', { status: 409, body: 'conflict' });
  assert.equal((await jsError(client.copySandbox('sb-1', 1))).status, 409);
  platform.script('POST', 'sandboxes/:id/copy', { status: 503 });
  assert.deepEqual(await jsError(client.copySandbox('sb-1', 1)), { category: 'remote_api', message: 'Server error', status: 503 });
  assert.equal(platform.requests.length, 2);
});

test('updateSandbox writes the request in declared order and keeps a null network', async () => {
  const cases = [
    ['{}', '{}'],
    ['{"name":null}', '{}'],
    ['{"network":null,"name":"a"}', '{"name":"a","network":null}'],
    ['{"network":{}}', '{"network":{"allow_internet_access":true,"allow_out":[],"deny_out":[]}}'],
    ['{"exposed_ports":[],"allow_unauthenticated_access":true}', '{"allow_unauthenticated_access":true,"exposed_ports":[]}'],
    ['["n",true,[8080]]', '{"name":"n","allow_unauthenticated_access":true,"exposed_ports":[8080]}'],
  ];
  for (const [input, sent] of cases) {
    platform.reset();
    platform.script('PATCH', 'sandboxes/:id', { json: sandboxRecord('sb-1') });
    const r = await client.updateSandbox('sb-1', input);
    assert.equal(platform.last().text, sent, input);
    assert.equal(JSON.parse(r.json).sandbox_id, 'sb-1');
  }
  for (const bad of ['{"exposed_ports":[65536]}', '{"exposed_ports":[-1]}', '{"name":"a","name":"b"}', '["n"]', '5']) {
    assert.equal((await jsError(client.updateSandbox('sb-1', bad))).category, 'sdk_usage', bad);
  }
  assert.match((await jsError(client.updateSandbox('sb-1', '{"name":"a","name":"b"}'))).message,
    /^invalid JSON payload: duplicate field `name` at line 1 column \d+$/);
});

test('snapshots: kinds, bodies and the two result orders', async () => {
  platform.script('POST', 'sandboxes/:id/snapshot', { json: { snapshot_id: 'snap-1', status: 'pending', extra: 1 } });
  assert.equal((await client.createSnapshot('sb-1')).json, '{"snapshot_id":"snap-1","status":"pending"}');
  assert.equal(platform.last().headers['content-length'], '0');
  assert.equal(platform.last().body.length, 0);
  await client.createSnapshot('sb-1', 'filesystem');
  assert.equal(platform.last().text, '{"snapshot_type":"filesystem"}');
  assert.equal(platform.last().headers['content-type'], 'application/json');
  platform.reset();
  for (const kind of ['Memory', ' memory', '']) {
    assert.deepEqual(await jsError(client.createSnapshot('sb-1', kind)), {
      category: 'sdk_usage', message: `invalid snapshot_type '${kind}': expected 'memory' or 'filesystem'`, status: null,
    });
  }
  assert.equal(platform.requests.length, 0);
  const snap = { id: 'snap-1', namespace: 'team', sandbox_id: 'sb-1', status: 'ready', snapshot_type: { filesystem: null }, created_at: 7, size_bytes: -3 };
  platform.script('GET', 'snapshots/:id', { json: snap });
  platform.script('GET', 'snapshots', { json: { snapshots: [snap] } });
  const one = (await client.getSnapshot('snap-1')).json;
  assert.equal(one, '{"snapshot_id":"snap-1","namespace":"team","sandbox_id":"sb-1","base_image":null,"status":"ready",' +
    '"error":null,"snapshot_uri":null,"snapshot_format_version":null,"size_bytes":-3,"rootfs_disk_bytes":null,' +
    '"snapshot_type":"filesystem","created_at":7}');
  const listed = JSON.parse((await client.listSnapshots()).json).snapshots[0];
  assert.equal(Object.keys(listed)[0], 'base_image');
  assert.deepEqual(listed, JSON.parse(one));
});

test('pools: bodies, record texts and update carrying the network policy over', async () => {
  const pool = {
    pool_id: 'pool-1', namespace: 'team', image: 'img', resources: { cpus: 1, memory_mb: 512 },
    network_policy: { allow_internet_access: false, allow_out: ['10.0.0.0/8'] },
    containers: [{ id: 'c1', state: 'warm', executor_id: 'e1' }], created_at: 'yesterday',
  };
  platform.script('POST', 'sandbox-pools', { json: { namespace: 'team', pool_id: 'pool-1', x: 1 } });
  const created = await client.createPool('{"resources":{"cpus":1,"memory_mb":512},"network":null,"max_containers":null,"name":"x"}');
  assert.equal(platform.last().text, '{"resources":{"cpus":1.0,"memory_mb":512,"ephemeral_disk_mb":0},"timeout_secs":0}');
  assert.equal(created.json, '{"pool_id":"pool-1","namespace":"team"}');

  platform.script('GET', 'sandbox-pools/:id', { json: pool });
  platform.script('GET', 'sandbox-pools', { json: { pools: [pool] } });
  const one = (await client.getPool('pool-1')).json;
  assert.equal(one, '{"pool_id":"pool-1","namespace":"team","image":"img","resources":{"cpus":1.0,"memory_mb":512,' +
    '"ephemeral_disk_mb":0},"timeout_secs":0,"entrypoint":null,"max_containers":null,"warm_containers":null,' +
    '"network_policy":{"allow_internet_access":false,"allow_out":["10.0.0.0/8"],"deny_out":[]},' +
    '"containers":[{"id":"c1","state":"warm","sandbox_id":null,"executor_id":"e1"}],"created_at":"yesterday","updated_at":null}');
  const listed = JSON.parse((await client.listPools()).json).pools[0];
  assert.deepEqual(Object.keys(listed)[0], 'containers');
  assert.deepEqual(Object.keys(listed.containers[0]), ['executor_id', 'id', 'sandbox_id', 'state']);
  assert.deepEqual(listed, JSON.parse(one));

  platform.reset();
  platform.script('GET', 'sandbox-pools/:id', { json: pool });
  platform.script('PUT', 'sandbox-pools/:id', { json: pool });
  const updated = await client.updatePool('pool-1', '{"resources":{"cpus":2,"memory_mb":1}}');
  assert.deepEqual(platform.requests.map((r) => r.method), ['GET', 'PUT']);
  assert.equal(platform.requests[1].text,
    '{"resources":{"cpus":2.0,"memory_mb":1,"ephemeral_disk_mb":0},"timeout_secs":0,' +
    '"network":{"allow_internet_access":false,"allow_out":["10.0.0.0/8"],"deny_out":[]}}');
  assert.equal(updated.traceId, traceOf(platform.requests[1]));

  platform.reset();
  platform.script('PUT', 'sandbox-pools/:id', { json: pool });
  await client.updatePool('pool-1', '{"resources":{"cpus":2,"memory_mb":1},"network":null}');
  assert.deepEqual(platform.requests.map((r) => r.method), ['PUT']);
  assert.match(platform.last().text, /"network":null}$/);

  platform.reset();
  platform.script('GET', 'sandbox-pools/:id', { status: 404, body: 'no pool' });
  assert.deepEqual(await jsError(client.updatePool('nope', '{"resources":{"cpus":1,"memory_mb":1}}')),
    { category: 'remote_api', message: 'no pool', status: 404 });
  assert.equal(platform.calls('PUT').length, 0);
  for (const bad of ['{}', '{"resources":{"cpus":1,"memory_mb":1},"timeout_secs":null}', '{"resources":{"cpus":1,"memory_mb":1},"max_containers":1.5}']) {
    const e = await jsError(client.createPool(bad));
    assert.equal(e.category, 'sdk_usage');
    assert.match(e.message, /^invalid JSON payload: /);
  }
  assert.match((await jsError(client.createPool('{}'))).message, /missing field `resources`/);
});

test('logs: namespaced path on the API URL, query pairs in their fixed order', async () => {
  platform.script('GET', 'sandboxes/:id/logs', {
    json: {
      logs: [{
        timestamp: 5, uuid: '67E55044-10B1-426F-9247-BB680E5FE0C8', namespace: 'team', application: 'app',
        body: 'hello', logAttributes: '{}', level: 127,
      }],
    },
  });
  const r = await client.getSandboxLogs(JSON.stringify({
    sandbox_id: 'sb-1', levels: ['warn', 'error', 'warn'], process_ids: ['p 7', 'p/1'], tail: 100, head: 0,
    body: 'a b&c', next_token: '',
  }));
  assert.equal(platform.last().target,
    '/v1/namespaces/team/sandboxes/sb-1/logs?level=4&level=5&level=4&processId=p+7&processId=p%2F1&nextToken=&head=0&tail=100&body=a+b%26c');
  assert.equal(r.json, '{"logs":[{"timestamp":5,"uuid":"67e55044-10b1-426f-9247-bb680e5fe0c8","namespace":"team",' +
    '"application":"app","sandboxId":null,"resourceAttributes":[],"body":"hello","logAttributes":"{}","allocations":[],' +
    '"functionRuns":[],"level":127,"retention":null}]}');
  await client.getSandboxLogs('{"sandbox_id":"sb-1","levels":[],"process_ids":[],"head":null}');
  assert.equal(platform.last().target, '/v1/namespaces/team/sandboxes/sb-1/logs');
  platform.reset();
  for (const bad of ['{"sandbox_id":"s","levels":["ERROR"],"process_ids":[]}', '{"sandbox_id":"s","levels":[]}', '{"sandbox_id":"s","levels":[],"process_ids":[],"head":-1}']) {
    assert.equal((await jsError(client.getSandboxLogs(bad))).category, 'sdk_usage', bad);
  }
  assert.equal(platform.requests.length, 0);
  platform.script('GET', 'sandboxes/:id/processes', {
    json: { processes: [{ processId: 'p', processPid: '42', processCommand: 'sh', processManagedId: 'm', processManagedName: 'n', firstSeen: -1, lastSeen: 2, logCount: 3 }] },
  });
  const p = await client.listSandboxLogProcesses('sb-1');
  assert.equal(platform.last().target, '/v1/namespaces/team/sandboxes/sb-1/processes');
  assert.equal(p.json, '{"processes":[{"processId":"p","processPid":"42","processCommand":"sh","processManagedId":"m",' +
    '"processManagedName":"n","firstSeen":-1,"lastSeen":2,"logCount":3}]}');
  platform.script('GET', 'sandboxes/:id/logs', { json: { logs: [], nextToken: 't2' } });
  assert.equal((await client.getSandboxLogs('{"sandbox_id":"s","levels":[],"process_ids":[]}')).json, '{"logs":[],"nextToken":"t2"}');
});

test('archived sandboxes: query order, direction check and record text', async () => {
  platform.script('GET', 'archived-sandboxes', { json: { sandboxes: [] } });
  assert.equal((await client.listArchivedSandboxes()).json, '{"sandboxes":[],"prev_cursor":null,"next_cursor":null}');
  assert.equal(platform.last().target, '/v1/namespaces/team/archived-sandboxes');
  await client.listArchivedSandboxes(10, 'a b&c/d', 'backward');
  assert.equal(platform.last().query, 'limit=10&cursor=a+b%26c%2Fd&direction=backward');
  await client.listArchivedSandboxes(null, '', 'forward');
  assert.equal(platform.last().query, 'cursor=&direction=forward');
  await client.listArchivedSandboxes(0);
  assert.equal(platform.last().query, 'limit=0');
  platform.reset();
  assert.deepEqual(await jsError(client.listArchivedSandboxes(undefined, undefined, 'Forward')), {
    category: 'sdk_usage', message: "invalid direction 'Forward': expected 'forward' or 'backward'", status: null,
  });
  assert.equal((await jsError(client.listArchivedSandboxes(-1))).message, 'limit must be an integer from 0 to 4294967295');
  assert.equal(platform.requests.length, 0);
  platform.script('GET', 'archived-sandboxes/:id', { json: { ...sandboxRecord('sb-a'), archived_at: 99, region: { x: 1 } } });
  const a = JSON.parse((await client.getArchivedSandbox('sb-a')).json);
  assert.equal(Object.keys(a)[0], 'sandbox_id');
  assert.equal(Object.keys(a).at(-1), 'archived_at');
  assert.equal(a.archived_at, 99);
  assert.equal('region' in a, false);
  platform.script('GET', 'archived-sandboxes/:id', { json: sandboxRecord('sb-a') });
  assert.match((await jsError(client.getArchivedSandbox('sb-a'))).message, /missing field `archived_at`/);
});

test('file systems: attach assembles the mount, detach sends its path', async () => {
  platform.script('POST', 'sandboxes/:id/file_systems', { json: sandboxRecord('sb-1') });
  platform.script('DELETE', 'sandboxes/:id/file_systems', { json: sandboxRecord('sb-1') });
  const r = await client.attachFileSystem('sb-1', 'fs-1', '/data');
  assert.equal(platform.last().text, '{"file_system_id":"fs-1","mount_path":"/data"}');
  assert.equal(JSON.parse(r.json).sandbox_id, 'sb-1');
  await client.attachFileSystem('sb-1', 'fs-1', '/data', true, null, 'snap', '1000:1000');
  assert.equal(platform.last().text, '{"file_system_id":"fs-1","mount_path":"/data","read_only":true,"snapshot_id":"snap","owner":"1000:1000"}');
  const d = await client.detachFileSystem('sb-1', '/data');
  assert.equal(platform.last().method, 'DELETE');
  assert.equal(platform.last().target, '/v1/namespaces/team/sandboxes/sb-1/file_systems');
  assert.equal(platform.last().text, '{"mount_path":"/data"}');
  assert.equal(JSON.parse(d.json).sandbox_id, 'sb-1');
  platform.reset();
  assert.match((await jsError(client.attachFileSystem('sb-1', 'fs', '/d', false, false, 'snap'))).message, /sets snapshot_id without read_only/);
  assert.equal((await jsError(client.attachFileSystem('sb-1', 'fs', '/d', null, null, null, 'a b'))).message,
    'Client error: file system mount "fs" at "/d" has an invalid owner "a b": owner must contain only non-whitespace printable ASCII characters');
  assert.equal(platform.requests.length, 0);
});

test('HTTP failures become the category JSON', async () => {
  const cases = [
    [{ status: 401 }, { category: 'sdk_usage', message: 'Unauthorized', status: 401 }],
    [{ status: 403, body: 'nope' }, { category: 'sdk_usage', message: 'nope', status: 403 }],
    [{ status: 404 }, { category: 'remote_api', message: 'Request failed', status: 404 }],
    [{ status: 500, body: 'boom' }, { category: 'remote_api', message: 'boom', status: 500 }],
  ];
  for (const [answer, expected] of cases) {
    platform.reset();
    platform.script('GET', 'sandbox-pools/:id', answer);
    assert.deepEqual(await jsError(client.getPool('p')), expected);
    assert.equal(platform.requests.length, 1, 'not retried');
  }
  platform.script('GET', 'sandboxes/:id', { json: { id: 'x', namespace: 'n', status: 's' } });
  const e = await jsError(client.getSandbox('x'));
  assert.equal(e.category, 'internal');
  assert.match(e.message, /missing field `resources`/);
});

test('retry: a retrying method goes on until success, every try with a fresh trace', async () => {
  const id = platform.addSandbox('team').sandbox_id;
  for (const statuses of [[502, 504], [503]]) {
    platform.reset();
    platform.script('GET', `sandboxes/${id}`, ...statuses.map((status) => ({ status })), REAL);
    const r = await client.getSandbox(id);
    const tries = platform.calls('GET', `sandboxes/${id}`);
    assert.equal(tries.length, statuses.length + 1, `statuses ${statuses}`);
    assert.equal(new Set(tries.map(traceOf)).size, tries.length);
    assert.equal(r.traceId, traceOf(tries.at(-1)));
    assert.equal(JSON.parse(r.json).sandbox_id, id);
  }
});

test('concurrent calls on one object settle independently', async () => {
  platform.script('GET', 'sandboxes/:id', { json: sandboxRecord('sb-1'), delayMs: 20 });
  const results = await Promise.all(Array.from({ length: 16 }, () => client.getSandbox('sb-1')));
  assert.equal(new Set(results.map((r) => r.traceId)).size, 16);
});

test('synchronous argument and receiver errors', () => {
  assert.throws(() => client.getSandbox(), { code: 'StringExpected' });
  assert.throws(() => client.getSandbox(5), { code: 'StringExpected' });
  assert.throws(() => client.claimSandbox('p', 5), { code: 'StringExpected' });
  assert.throws(() => client.attachFileSystem('s', 'f', '/m', 'yes'), { code: 'BooleanExpected' });
  assert.throws(() => client.listArchivedSandboxes('10'), { code: 'NumberExpected' });
  assert.throws(() => NativeSandboxClient.prototype.getSandbox.call({}, 'x'), TypeError);
  const d = Object.getOwnPropertyDescriptor(NativeSandboxClient.prototype, 'getSandbox');
  assert.deepEqual([d.writable, d.enumerable, d.configurable], [true, true, true]);
});

test('selectSandboxProxyUrl prefers the trimmed sandbox URL, then the override', () => {
  assert.equal(client.selectSandboxProxyUrl('x', '  https://a.test/ ', null, 'https://b.test'), 'https://a.test/');
  assert.equal(client.selectSandboxProxyUrl('x', '  ', 'y', ' https://b.test '), 'https://b.test');
  assert.throws(() => client.selectSandboxProxyUrl('x', null, null, null), (e) => {
    assert.deepEqual(JSON.parse(e.message), {
      category: 'internal', status: null,
      message: 'Client error: server response did not include sandbox_url; refusing to derive a proxy URL',
    });
    return true;
  });
  assert.throws(() => client.selectSandboxProxyUrl(1, 'https://a.test'), { code: 'StringExpected' });
});
