'use strict';
// Which methods retry, row by row: the first request of every route is
// answered 503, the next ones 200. A method that retries sends its request
// again, with the same body; one that runs once sends it once. A row that
// loses or gains its retry fails here.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { NativeSandboxClient, NativeSandboxProxyClient } = require('../../index.js');
const { startRaw, rawAnswer } = require('../fakes/server.js');

let server;
const seen = new Set();
before(async () => {
  server = await startRaw((req, s) => {
    const key = `${req.method} ${req.target}`;
    if (seen.has(key)) return rawAnswer(s, 200, { 'content-type': 'application/json' }, '{}');
    seen.add(key);
    rawAnswer(s, 503, {}, 'busy');
  });
});
after(() => server.close());

// A row's requests: by its own id in the target, or by method and path.
const matcher = (row) => (r) =>
  row.id ? r.target.includes(row.id) : r.method === row.method && r.target.split('?')[0] === row.path;

async function checkRows(rows) {
  const retrying = rows.filter((r) => r.retries);
  // The retrying rows run together: each waits one retry delay.
  await Promise.all(retrying.map((row) => row.call().catch(() => {})));
  for (const row of retrying) {
    const tries = server.requests.filter(matcher(row));
    assert.equal(tries.length, 2, `${row.name} retries once after a 503`);
    assert.deepEqual(tries[1].body, tries[0].body, `${row.name} sends the same body again`);
  }
  for (const row of rows.filter((r) => !r.retries)) {
    seen.clear();
    server.requests.length = 0;
    await row.call().catch(() => {});
    assert.equal(server.requests.filter(matcher(row)).length, 1, `${row.name} runs once`);
  }
}

const NS = '/v1/namespaces/default';

test('NativeSandboxClient: every row that retries, and the three that run once', async () => {
  seen.clear();
  server.requests.length = 0;
  const c = new NativeSandboxClient(server.url);
  const pool = '{"resources":{"cpus":1,"memory_mb":512},"network":null}';
  await checkRows([
    { name: 'getSandbox', retries: true, id: 'row-sbget', call: () => c.getSandbox('row-sbget') },
    { name: 'listSandboxes', retries: true, method: 'GET', path: `${NS}/sandboxes`, call: () => c.listSandboxes() },
    { name: 'updateSandbox', retries: true, id: 'row-update', call: () => c.updateSandbox('row-update', '{"timeout_secs":5}') },
    { name: 'deleteSandbox', retries: true, id: 'row-delete', call: () => c.deleteSandbox('row-delete') },
    { name: 'suspendSandbox', retries: true, id: 'row-suspend', call: () => c.suspendSandbox('row-suspend') },
    { name: 'resumeSandbox', retries: true, id: 'row-resume', call: () => c.resumeSandbox('row-resume') },
    { name: 'createSnapshot', retries: true, id: 'row-snap', call: () => c.createSnapshot('row-snap', 'memory') },
    { name: 'getSnapshot', retries: true, id: 'row-getsnap', call: () => c.getSnapshot('row-getsnap') },
    { name: 'listSnapshots', retries: true, method: 'GET', path: `${NS}/snapshots`, call: () => c.listSnapshots() },
    { name: 'deleteSnapshot', retries: true, id: 'row-delsnap', call: () => c.deleteSnapshot('row-delsnap') },
    { name: 'createPool', retries: true, method: 'POST', path: `${NS}/sandbox-pools`, call: () => c.createPool(pool) },
    { name: 'getPool', retries: true, id: 'row-getpool', call: () => c.getPool('row-getpool') },
    { name: 'listPools', retries: true, method: 'GET', path: `${NS}/sandbox-pools`, call: () => c.listPools() },
    { name: 'updatePool', retries: true, id: 'row-uppool', call: () => c.updatePool('row-uppool', pool) },
    { name: 'deletePool', retries: true, id: 'row-delpool', call: () => c.deletePool('row-delpool') },
    { name: 'getSandboxLogs', retries: true, id: 'row-logs', call: () => c.getSandboxLogs('{"sandbox_id":"row-logs","levels":["info"],"process_ids":[]}') },
    { name: 'listSandboxLogProcesses', retries: true, id: 'row-logproc', call: () => c.listSandboxLogProcesses('row-logproc') },
    { name: 'listArchivedSandboxes', retries: true, method: 'GET', path: `${NS}/archived-sandboxes`, call: () => c.listArchivedSandboxes(5) },
    { name: 'getArchivedSandbox', retries: true, id: 'row-archived', call: () => c.getArchivedSandbox('row-archived') },
    { name: 'attachFileSystem', retries: true, id: 'row-attach', call: () => c.attachFileSystem('row-attach', 'fs-1', '/data') },
    { name: 'detachFileSystem', retries: true, id: 'row-detach', call: () => c.detachFileSystem('row-detach', '/data') },
    { name: 'createSandbox', retries: false, method: 'POST', path: `${NS}/sandboxes`, call: () => c.createSandbox('{}') },
    { name: 'claimSandbox', retries: false, id: 'row-claim', call: () => c.claimSandbox('row-claim') },
    { name: 'copySandbox', retries: false, id: 'row-copy', call: () => c.copySandbox('row-copy', 2) },
  ]);
});

test('NativeSandboxProxyClient: every row that retries, and the runs, follows and stdin writes that do not', async () => {
  seen.clear();
  server.requests.length = 0;
  const c = new NativeSandboxProxyClient(server.url, 'sb-1');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'retry-table-'));
  const local = path.join(dir, 'up');
  fs.writeFileSync(local, 'upload bytes');
  const P = '/api/v1';
  try {
    await checkRows([
      { name: 'startProcess', retries: true, method: 'POST', path: `${P}/processes`, call: () => c.startProcess('{"command":"sleep","args":["1"]}') },
      { name: 'listProcesses', retries: true, method: 'GET', path: `${P}/processes`, call: () => c.listProcesses() },
      { name: 'getProcess', retries: true, id: '/processes/101', call: () => c.getProcess('101') },
      { name: 'killProcess', retries: true, id: '/processes/102', call: () => c.killProcess('102') },
      { name: 'restartProcess', retries: true, id: '/processes/103', call: () => c.restartProcess('103') },
      { name: 'sendSignal', retries: true, id: '/processes/104', call: () => c.sendSignal('104', 15) },
      { name: 'closeStdin', retries: true, id: '/processes/105', call: () => c.closeStdin('105') },
      { name: 'getStdout', retries: true, id: '/processes/106', call: () => c.getStdout('106') },
      { name: 'getStderr', retries: true, id: '/processes/107', call: () => c.getStderr('107') },
      { name: 'getOutput', retries: true, id: '/processes/108', call: () => c.getOutput('108') },
      { name: 'readFile', retries: true, id: 'rowread', call: () => c.readFile('/rowread') },
      { name: 'writeFile', retries: true, id: 'rowwrite', call: () => c.writeFile('/rowwrite', Buffer.from('file bytes')) },
      { name: 'deleteFile', retries: true, id: 'rowdelete', call: () => c.deleteFile('/rowdelete') },
      { name: 'uploadFile', retries: true, id: 'rowupload', call: () => c.uploadFile('/rowupload', local) },
      { name: 'listDirectory', retries: true, id: 'rowlist', call: () => c.listDirectory('/rowlist') },
      { name: 'createPtySession', retries: true, method: 'POST', path: `${P}/pty`, call: () => c.createPtySession('{"cols":80}') },
      { name: 'deletePtySession', retries: true, id: 'rowpty', call: () => c.deletePtySession('rowpty') },
      { name: 'info', retries: true, method: 'GET', path: `${P}/info`, call: () => c.info() },
      { name: 'health', retries: true, method: 'GET', path: `${P}/health`, call: () => c.health() },
      { name: 'runProcess', retries: false, method: 'POST', path: `${P}/processes/run`, call: () => c.runProcess('{"command":"true"}') },
      { name: 'runProcessStreaming', retries: false, method: 'POST', path: `${P}/processes/run`, call: () => c.runProcessStreaming('{"command":"true"}', () => {}) },
      { name: 'followOutput', retries: false, id: '/processes/201', call: () => c.followOutput('201', () => {}) },
      { name: 'followStderr', retries: false, id: '/processes/202', call: () => c.followStderr('202', () => {}) },
      { name: 'followStdout', retries: false, id: '/processes/203', call: () => c.followStdout('203', () => {}) },
      { name: 'writeStdin', retries: false, id: '/processes/204', call: () => c.writeStdin('204', Buffer.from('once')) },
    ]);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
