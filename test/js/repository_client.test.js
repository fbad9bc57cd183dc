'use strict';
// NativeRepositoryClient against the fake platform and its repository
// service: each method's request on the wire, its result text, the storage
// credential cache and project, paging, both retry layers and the argument
// errors. Long retry schedules are checked on the manual clock in the C++
// units (src/sdk/storage/operations_test.cc).
const { test, before, after, beforeEach } = require('node:test');
const assert = require('node:assert/strict');
const { NativeRepositoryClient } = require('../../index.js');
const { startPlatform, REAL } = require('../fakes/platform.js');
const { attachStorage } = require('../fakes/storage.js');
const { startHold } = require('../fakes/hold.js');

let platform;
let storage;
let client;
const P = 'proj-1';
const SNAP = 'a'.repeat(64);

before(async () => {
  platform = await startPlatform();
  storage = attachStorage(platform);
  client = fresh();
});
after(() => platform.close());
beforeEach(() => {
  platform.reset();
  storage.repos.clear();
  storage.pageSize = 1000;
  platform.state.storageTokenTtlMs = 3_600_000;
  platform.state.storageProjectPattern = '*';
  platform.state.storageTokenDelayMs = 0;
});

// A client with its own credential cache and storage project.
const fresh = (...rest) => new NativeRepositoryClient(platform.url, 'platform-key', 'org-1', 'prj-1', 'agent/2', ...rest);

const TRACE = /^[0-9a-f]{32}$/;
const traceOf = (req) => /^00-([0-9a-f]{32})-[0-9a-f]{16}-01$/.exec(req.headers.traceparent)[1];
const repoCalls = () => platform.requests.filter((r) => r.path.startsWith('/project/'));
const tokenCalls = () => platform.requests.filter((r) => r.path === '/artifact-storage/v1/token');
const wire = (r) => `${r.method} ${r.target}`;

async function jsError(promise) {
  const e = await promise.then(() => assert.fail('expected a rejection'), (x) => x);
  assert.equal(e.code, 'GenericFailure');
  return JSON.parse(e.message);
}

test('repository requests: Basic credential, own user agent, fresh trace; the token request carries the platform headers', async () => {
  const c = fresh(2.5);
  const r = await c.createRepo('data');
  assert.deepEqual(JSON.parse(r.json), { repo: 'data', url: `${platform.url}/${P}/data` });
  assert.equal(r.json, `{"repo":"data","url":"${platform.url}/${P}/data"}`);
  const [token] = tokenCalls();
  assert.equal(token.text, '{}');
  assert.equal(token.headers.authorization, 'Bearer platform-key');
  assert.equal(token.headers['x-forwarded-organization-id'], 'org-1');
  assert.equal(token.headers['x-forwarded-project-id'], 'prj-1');
  assert.equal(token.headers['user-agent'], 'agent/2');
  assert.equal(token.headers['x-covalmeric-request-timeout-ms'], '2500');
  assert.equal(token.headers['content-type'], 'application/json');
  const [create] = repoCalls();
  assert.equal(wire(create), `POST /project/${P}/repos/data`);
  assert.equal(create.text, '{"default_branch":"main"}');
  assert.equal(create.headers['content-type'], 'application/json');
  const cred = platform.state.storageTokens[0];
  assert.equal(create.headers.authorization, `Basic ${Buffer.from(`git-user:${cred.token}`).toString('base64')}`);
  assert.equal(create.headers['user-agent'], 'covalmeric-sdk-node/0.5.125');
  for (const h of ['x-forwarded-organization-id', 'x-forwarded-project-id', 'x-covalmeric-request-timeout-ms'])
    assert.equal(create.headers[h], undefined, h);
  assert.equal(r.traceId, traceOf(create));
  assert.notEqual(traceOf(token), traceOf(create));
});

test('createRepo: default branch as given, names encoded in the path and kept in the result', async () => {
  for (const [args, body] of [[['a', 'trunk'], '{"default_branch":"trunk"}'], [['b', ''], '{"default_branch":""}'], [['c', null], '{"default_branch":"main"}']]) {
    await client.createRepo(...args);
    assert.equal(platform.last().text, body);
  }
  const r = await client.createRepo('caf\u00e9');
  assert.equal(platform.last().target, `/project/${P}/repos/caf%C3%A9`);
  assert.deepEqual(JSON.parse(r.json), { repo: 'caf\u00e9', url: `${platform.url}/${P}/caf%C3%A9` });
  assert.deepEqual(await jsError(client.createRepo('a')), { category: 'remote_api', message: 'repository a already exists', status: 409 });
  assert.equal(repoCalls().length, 5, 'a 409 is not retried');
});

test('repository names are checked before any repository request', async () => {
  const cases = [
    ['', 'Client error: repository name is empty (the first argument of `cv git push` is the repo, not the branch)'],
    ['a b', 'Client error: repository name "a b" contains a path separator, whitespace, or control character'],
    ['x'.repeat(513), 'Client error: repository name is 513 bytes; the limit is 512'],
    ['..', 'Client error: repository name ".." contains a path separator, whitespace, or control character'],
  ];
  for (const [name, message] of cases) {
    for (const call of [() => client.createRepo(name), () => client.deleteRepo(name), () => client.listRefs(name), () => client.repoInfo(name)]) {
      assert.deepEqual(await jsError(call()), { category: 'internal', message, status: null });
    }
  }
  assert.equal(repoCalls().length, 0);
});

test('delete, archive and restore resolve with the trace id of their request', async () => {
  storage.addRepo(P, 'app');
  const cases = [
    ['archiveRepo', `PUT /project/${P}/repos/app/status?status=readonly`],
    ['restoreRepo', `PUT /project/${P}/repos/app/status?status=active`],
    ['deleteRepo', `DELETE /project/${P}/repos/app`],
  ];
  for (const [method, line] of cases) {
    const trace = await client[method]('app');
    const req = platform.last();
    assert.equal(wire(req), line);
    assert.match(trace, TRACE);
    assert.equal(trace, traceOf(req));
    assert.equal(req.body.length, 0);
    assert.equal(req.headers['content-type'], undefined);
  }
  assert.equal(storage.repos.size, 0);
  assert.deepEqual(await jsError(client.deleteRepo('app')), { category: 'remote_api', message: 'repository app not found', status: 404 });
});

test('forkRepo and deleteBranch put the second name in one encoded segment; empty and dot segments are refused', async () => {
  storage.addRepo(P, 'team/base x');
  const r = await client.forkRepo('app', 'team/base x');
  assert.equal(wire(platform.last()), `POST /project/${P}/repos/app/fork/team%2Fbase%20x`);
  assert.equal(r.json, `{"base_repo":"team/base x","repo":"app","url":"${platform.url}/${P}/app"}`);
  storage.repos.get(`${P}/app`).branches.push({ name: 'feature/x', ref_name: 'refs/heads/feature/x', oid: '1' });
  const trace = await client.deleteBranch('app', 'feature/x');
  assert.equal(wire(platform.last()), `DELETE /project/${P}/repos/app/branches/feature%2Fx`);
  assert.equal(trace, traceOf(platform.last()));
  platform.reset();
  // An empty name would address the collection itself ("branches/", "fork/").
  for (const dots of ['', '.', '..']) {
    assert.deepEqual(await jsError(client.deleteBranch('app', dots)), {
      category: 'internal', message: `Client error: branch name "${dots}" cannot be used as a path segment`, status: null,
    });
    assert.match((await jsError(client.forkRepo('app', dots))).message, /^Client error: fork base repository "\.{0,2}" cannot/);
    assert.match((await jsError(client.forkFilesystem('app', dots))).message, /^Client error: fork base filesystem "\.{0,2}" cannot/);
  }
  assert.equal(repoCalls().length, 0);
});

test('listRefs and listBranches echo the answer; repoInfo the argument, with the refs request trace', async () => {
  storage.addRepo(P, 'app');
  platform.script('GET', '/project/:p/repos/:r/refs', { json: { repo: 'other', refs: [{ name: 'refs/heads/main', oid: 'o1', extra: 1 }] } });
  platform.script('GET', '/project/:p/repos/:r/branches', { json: { repo: 'other', branches: [], more: true } });
  const refs = await client.listRefs('app');
  assert.equal(refs.json, '{"repo":"other","refs":[{"name":"refs/heads/main","oid":"o1"}]}');
  assert.equal((await client.listBranches('app')).json, '{"repo":"other","branches":[]}');
  const info = await client.repoInfo('app');
  assert.equal(info.json, `{"repo":"app","url":"${platform.url}/${P}/app","branches":[],"refs":[{"name":"refs/heads/main","oid":"o1"}]}`);
  const refsReq = platform.calls('GET', '/project/:p/repos/:r/refs').at(-1);
  assert.equal(info.traceId, traceOf(refsReq));
  platform.script('GET', '/project/:p/repos/:r/refs', { json: { repo: 'r', refs: [{ name: 'x' }] } });
  assert.match((await jsError(client.listRefs('app'))).message, /^refs\[0\]: missing field `oid`/);
});

test('repoInfo: the first failure cancels the other listing, whose request is abandoned unanswered', { timeout: 20000 }, async () => {
  storage.addRepo(P, 'app');
  // The refs listing is never answered; the branches listing fails once it is in flight.
  const front = await startHold(platform.url, { hold: (r) => /\/refs(\?|$)/.test(r.url), after: (r) => /\/branches(\?|$)/.test(r.url) });
  try {
    platform.script('GET', '/project/:p/repos/:r/branches', { status: 404, body: 'gone' });
    const c = new NativeRepositoryClient(front.url, 'platform-key', 'org-1', 'prj-1');
    assert.deepEqual(await jsError(c.repoInfo('app')), { category: 'remote_api', message: 'gone', status: 404 });
    assert.equal(front.held.length, 1);
    await front.held[0].closed;
  } finally {
    await front.close();
  }
});

test('listRepos and listFilesystems read every page; the cursor rule ends a listing that does not move', async () => {
  for (let i = 0; i < 5; i++) storage.addRepo(P, `r${i}`, i === 4 ? { kind: 'filesystem' } : {});
  storage.pageSize = 2;
  const r = await client.listRepos('ignored');
  const pages = platform.calls('GET', '/project/:p/repos');
  assert.deepEqual(pages.map((x) => x.target), [
    `/project/${P}/repos?limit=1000`, `/project/${P}/repos?after=2&limit=1000`, `/project/${P}/repos?after=4&limit=1000`,
  ]);
  const listing = JSON.parse(r.json);
  assert.deepEqual(listing.repos.map((x) => x.name), ['r0', 'r1', 'r2', 'r3', 'r4']);
  assert.deepEqual(Object.keys(listing), ['project', 'repos', 'next_after']);
  assert.equal(listing.next_after, null);
  assert.equal(listing.repos[0].kind, 'repository');
  assert.equal(r.traceId, traceOf(pages[2]));
  platform.reset();
  const fs = JSON.parse((await client.listFilesystems('ignored')).json);
  assert.deepEqual(fs.repos.map((x) => x.name), ['r4']);
  assert.equal(platform.last().target, `/project/${P}/repos?kind=filesystem&fresh=true&limit=1000`);
  for (const cursor of ['', 'c']) {
    platform.script('GET', '/project/:p/repos', { json: { project: P, repos: [], next_after: 'c' } }, { json: { project: P, repos: [], next_after: cursor } });
    assert.deepEqual(await jsError(fresh().listRepos()), {
      category: 'internal', message: 'Client error: repository listing returned an empty or repeated pagination cursor', status: null,
    });
  }
});

test('listOperations joins the pages under "project/name" and writes every field', async () => {
  const repo = storage.addRepo(P, 'app');
  repo.operations.push({ ...repo.operations[0], op_id: 'op-b', conflicted: true, network: 'n', refs: [{ name: 'x', old: 'a' }] });
  storage.pageSize = 1;
  const r = await client.listOperations('app');
  const pages = platform.calls('GET', '/project/:p/repos/:r/admin/operations');
  assert.deepEqual(pages.map((x) => x.target.split('/repos/app/')[1]), ['admin/operations?limit=1000', 'admin/operations?limit=1000&after=1']);
  const log = JSON.parse(r.json);
  assert.equal(log.repo, `${P}/app`);
  assert.equal(log.next_after, null);
  assert.deepEqual(Object.keys(log.operations[0]), [
    'op_id', 'repo', 'network', 'parent_op_id', 'actor', 'at_secs', 'kind', 'result', 'refs', 'pack_ids', 'old_pack_ids',
    'related_repo', 'status', 'old_pack_count', 'object_count', 'pack_bytes', 'conflicted', 'native_snapshot',
  ]);
  assert.equal(log.operations[0].conflicted, false);
  assert.deepEqual(log.operations[1].refs, [{ name: 'x', old: 'a', new: null }]);
  assert.equal(r.traceId, traceOf(pages[1]));
});

test('gitRepoUrl and gitCredential', async () => {
  assert.equal(await client.gitRepoUrl('a b'), `${platform.url}/${P}/a%20b`);
  assert.equal(await client.gitRepoUrl(''), `${platform.url}/${P}/`);
  assert.equal(repoCalls().length, 0);
  platform.state.storageProjectPattern = 'only-one';
  const c = fresh();
  const project = JSON.parse(await c.gitCredential());
  assert.deepEqual(Object.keys(project), ['token', 'tokenType', 'expiresAt', 'gitUsername', 'repoPattern', 'scopes']);
  assert.equal(project.repoPattern, 'only-one');
  assert.equal(JSON.parse(await c.gitCredential(null)).token, project.token, 'the project credential is cached');
  assert.equal(JSON.parse(await c.gitCredential('')).repoPattern, '');
  assert.equal(JSON.parse(await c.gitCredential('app')).repoPattern, 'app');
  assert.deepEqual(tokenCalls().map((t) => t.text), ['{}', '{"repo":""}', '{"repo":"app"}']);
});

test('credential cache: the storage project once, fresh credentials reused, stale ones fetched again', async () => {
  storage.addRepo(P, 'app');
  const c = fresh();
  await Promise.all(Array.from({ length: 8 }, () => c.listRefs('app')));
  assert.equal(tokenCalls().length, 1, 'one token for the project; its "*" pattern serves the repository');
  platform.reset();
  platform.state.storageTokenTtlMs = 20_000;  // 30 s or less ahead: not fresh
  const s = fresh();
  await s.listRefs('app');
  await s.listRefs('app');
  // The project credential of the resolution is stale too, so each call asks for a repository credential.
  assert.deepEqual(tokenCalls().map((t) => t.text), ['{}', '{"repo":"app"}', '{"repo":"app"}']);
  platform.reset();
  platform.state.storageTokenTtlMs = 3_600_000;
  platform.state.storageProjectPattern = 'app-only';
  const n = fresh();
  await n.listRefs('app');
  await n.listRefs('app');
  assert.deepEqual(tokenCalls().map((t) => t.text), ['{}', '{"repo":"app"}'], 'a narrower pattern does not serve; the repository credential is cached');
});

test('credential cache: calls that miss together each fetch; later calls find the stored one', async () => {
  storage.addRepo(P, 'app');
  platform.state.storageProjectPattern = 'app-only';
  const c = fresh();
  await c.gitRepoUrl('app');
  platform.reset();
  platform.state.storageTokenDelayMs = 100;
  await Promise.all(Array.from({ length: 4 }, () => c.listRefs('app')));
  assert.deepEqual(tokenCalls().map((t) => t.text), Array(4).fill('{"repo":"app"}'));
  await c.listBranches('app');
  assert.equal(tokenCalls().length, 4);
});

test('the storage project: resolution failures reject at once and are tried again later', async () => {
  platform.script('POST', '/artifact-storage/v1/token', { status: 503, body: 'token service down' },
    { json: { token: 'opaque', tokenType: 'b', expiresAt: '', gitUsername: 'g', repoPattern: '*', scopes: [] } },
    { json: { token: 'a.e30.b', tokenType: 'b', expiresAt: '', gitUsername: 'g', repoPattern: '*', scopes: [] } },
    { json: { token: 'a.b', tokenType: 'b', expiresAt: '', gitUsername: 'g', repoPattern: '*' } },
    REAL);
  const c = fresh();
  assert.deepEqual(await jsError(c.listRepos()), { category: 'remote_api', message: 'token service down', status: 503 });
  assert.equal(tokenCalls().length, 1, 'no retry of the resolution');
  assert.deepEqual(await jsError(c.gitRepoUrl('x')), { category: 'internal', message: 'Client error: Artifact Storage returned an invalid credential', status: null });
  assert.deepEqual(await jsError(c.deleteRepo('x')), {
    category: 'internal', message: 'Client error: Artifact Storage credential did not contain an authorized project', status: null,
  });
  assert.match((await jsError(c.listRepos())).message, /missing field `scopes`/);
  assert.equal(await c.gitRepoUrl('x'), `${platform.url}/${P}/x`);
  assert.equal(repoCalls().length, 0);
});

test('the token answer is read up to the end of its value; a repository answer is read whole', async () => {
  storage.addRepo(P, 'app');
  const cred = platform.state.issueStorageToken();
  platform.script('POST', '/artifact-storage/v1/token', { body: `${JSON.stringify(cred)} x` });
  const c = fresh();
  assert.equal(JSON.parse((await c.listRepos()).json).repos.length, 1);
  assert.deepEqual(JSON.parse(await c.gitCredential('app')), cred);
  platform.script('GET', '/project/:p/repos/:r/refs', { body: `${JSON.stringify({ repo: `${P}/app`, refs: [] })} x` });
  assert.match((await jsError(c.listRefs('app'))).message, /^trailing characters at line 1 column /);
});

test('COVALMERIC_GIT_TOKEN replaces the token endpoint', async () => {
  storage.acceptToken = platform.state.issueStorageToken().token.replace(/\.[^.]*\./, `.${Buffer.from('{"iss":"env proj"}').toString('base64url')}.`);
  process.env.COVALMERIC_GIT_TOKEN = storage.acceptToken;
  try {
    const c = fresh();
    const cred = JSON.parse(await c.gitCredential('whatever'));
    assert.deepEqual(cred, { token: storage.acceptToken, tokenType: 'bearer', expiresAt: '', gitUsername: cred.gitUsername, repoPattern: '*', scopes: [] });
    assert.equal(cred.gitUsername.length, 1);
    process.env.COVALMERIC_GIT_USERNAME = 'me';
    await jsError(c.listRefs('app'));
    assert.equal(platform.last().target, '/project/env%20proj/repos/app/refs');
    assert.equal(platform.last().headers.authorization, `Basic ${Buffer.from(`me:${storage.acceptToken}`).toString('base64')}`);
    process.env.COVALMERIC_GIT_TOKEN = 'not-a-jwt';
    assert.match((await jsError(fresh().listRepos())).message, /invalid credential/);
    assert.equal(tokenCalls().length, 0);
  } finally {
    delete process.env.COVALMERIC_GIT_TOKEN;
    delete process.env.COVALMERIC_GIT_USERNAME;
    delete storage.acceptToken;
  }
});

test('binding retry: 502/503/504 rerun the whole try with fresh traces; 500 and 409 do not', async () => {
  storage.addRepo(P, 'app');
  platform.script('GET', '/project/:p/repos/:r/branches', { status: 503 }, { status: 504 }, REAL);
  const r = await client.listBranches('app');
  const tries = platform.calls('GET', '/project/:p/repos/:r/branches');
  assert.equal(tries.length, 3);
  assert.equal(new Set(tries.map(traceOf)).size, 3);
  assert.equal(r.traceId, traceOf(tries[2]));
  platform.reset();
  platform.script('GET', '/project/:p/repos/:r/branches', { status: 500, body: 'boom' });
  assert.deepEqual(await jsError(client.listBranches('app')), { category: 'remote_api', message: 'boom', status: 500 });
  assert.equal(repoCalls().length, 1);
});

test('binding retry: a connection closed under a sent request reruns the whole try', async () => {
  const c = fresh();
  await c.gitRepoUrl('app'); // the project and its credential: later calls send only their own request
  const cases = [
    ['listRepos', 'GET', '/project/:p/repos', () => c.listRepos()],
    ['listRefs', 'GET', '/project/:p/repos/:r/refs', () => c.listRefs('app')],
    ['listBranches', 'GET', '/project/:p/repos/:r/branches', () => c.listBranches('app')],
    ['deleteRepo', 'DELETE', '/project/:p/repos/:r', () => c.deleteRepo('app')],
  ];
  for (const [name, method, route, call] of cases) {
    storage.addRepo(P, 'app');
    platform.reset();
    platform.script(method, route, { reset: true }, REAL);
    // On a fresh connection: one that libcurl reused would be sent again by
    // libcurl itself, with the same trace.
    platform.dropConnections();
    const r = await call();
    const tries = platform.calls(method, route);
    assert.equal(tries.length, 2, name);
    assert.equal(new Set(tries.map(traceOf)).size, 2, `${name}: a second try, not the same request again`);
    assert.equal(typeof r === 'string' ? r : r.traceId, traceOf(tries[1]), name);
    assert.equal(tokenCalls().length, 0, name);
  }
  assert.equal(storage.repos.has(`${P}/app`), false);
});

test('storage retry: filesystem requests retry 429 and 5xx themselves; methods without binding retry run once', async () => {
  const repo = storage.addRepo(P, 'fs', { kind: 'filesystem' });
  repo.fs.generation = 7;
  platform.script('GET', '/project/:p/repos/:r/fs/head', { status: 429, headers: { 'retry-after': '0' } }, { status: 503 }, REAL);
  const r = await client.filesystemRefStatus('fs', 'refs/heads/main');
  assert.equal(r.json, '{"generation":7,"resolved_commit":null}');
  const tries = platform.calls('GET', '/project/:p/repos/:r/fs/head');
  assert.equal(tries.length, 3);
  assert.equal(new Set(tries.map(traceOf)).size, 1, 'one request sent again');
  assert.equal(r.traceId, traceOf(tries[0]));
  platform.reset();
  platform.script('GET', '/project/:p/repos/:r/fs/snapshots/:id', { status: 502, body: 'bad gateway' });
  assert.deepEqual(await jsError(client.deleteFilesystemSnapshot('fs', SNAP)), { category: 'remote_api', message: 'bad gateway', status: 502 });
  assert.equal(repoCalls().length, 5, 'five storage attempts, no binding retry around them');
});

test('createFilesystem and deleteFilesystem accept a 409 or 404 only after an attempt that may have applied', async () => {
  assert.equal(await client.createFilesystem('fs1').then((t) => JSON.parse(t).default_branch), 'main');
  const made = platform.last();
  assert.equal(made.text, '{"default_branch":"main","kind":"filesystem"}');
  assert.equal(await client.createFilesystem('x').then(() => platform.last().text), '{"default_branch":"main","kind":"filesystem"}');
  assert.deepEqual(await jsError(client.createFilesystem('fs1')), { category: 'remote_api', message: 'repository fs1 already exists', status: 409 });
  // A 503 whose create went through: the retry finds the filesystem.
  storage.addRepo(P, 'fs2', { kind: 'filesystem', default_branch: 'trunk' });
  platform.script('POST', `/project/:p/repos/fs2`, { status: 503 }, REAL);
  assert.equal(await client.createFilesystem('fs2'), '{"default_branch":"trunk","trace_id":""}');
  assert.equal(wire(platform.last()), `GET /project/${P}/repos/fs2/meta`);
  storage.addRepo(P, 'plain');
  platform.script('POST', `/project/:p/repos/plain`, { status: 504 }, REAL);
  assert.deepEqual(await jsError(client.createFilesystem('plain')), {
    category: 'internal', message: 'Client error: a non-filesystem repo named plain already exists', status: null,
  });
  platform.script('DELETE', '/project/:p/repos/fs2', { status: 503 }, { status: 404 });
  assert.equal(await client.deleteFilesystem('fs2'), '');
  // A connection closed under the sent request leaves it as open.
  storage.addRepo(P, 'fs3', { kind: 'filesystem' });
  platform.script('POST', '/project/:p/repos/fs3', { reset: true }, REAL);
  assert.equal(await client.createFilesystem('fs3'), '{"default_branch":"main","trace_id":""}');
  platform.script('DELETE', '/project/:p/repos/fs3', { reset: true }, { status: 404 });
  platform.dropConnections(); // libcurl sends a DELETE again itself on a reused connection
  assert.equal(await client.deleteFilesystem('fs3'), '');
  // On a kept connection libcurl does send it again, and the 404 answers a
  // copy of a DELETE that may have gone through.
  storage.addRepo(P, 'fs4', { kind: 'filesystem' });
  await client.filesystemMeta('fs4'); // leaves a kept connection
  platform.script('DELETE', '/project/:p/repos/fs4', { reset: true }, { status: 404 });
  assert.equal(await client.deleteFilesystem('fs4'), '');
  assert.equal(platform.calls('DELETE', '/project/:p/repos/fs4').length, 2, 'sent again by the HTTP layer');
  assert.deepEqual(await jsError(client.deleteFilesystem('gone')), { category: 'remote_api', message: 'repository gone not found', status: 404 });
  const trace = await client.deleteFilesystem('fs1');
  assert.equal(trace, traceOf(platform.last()));
});

test('filesystemMeta and filesystemRefStatus', async () => {
  storage.addRepo(P, 'plain');
  const meta = await client.filesystemMeta('plain');
  assert.equal(meta.json, `{"name":"plain","full_name":"${P}/plain","default_branch":"main","status":"active","kind":"repository"}`);
  assert.equal(wire(platform.last()), `GET /project/${P}/repos/plain/meta`);
  platform.script('GET', '/project/:p/repos/:r/fs/head', { json: { snapshot_id: SNAP, x: 1, generation: 18446744073709551615n.toString() } });
  assert.match((await jsError(client.filesystemRefStatus('plain', ''))).message, /^generation: invalid type: string/);
  platform.script('GET', '/project/:p/repos/:r/fs/head', { body: `{"snapshot_id":"${SNAP}","generation":18446744073709551615}` });
  assert.equal((await client.filesystemRefStatus('plain', 'main')).json, `{"generation":18446744073709551615,"resolved_commit":"${SNAP}"}`);
  platform.reset();
  for (const ref of ['refs/heads/dev', 'MAIN', 'HEAD']) {
    assert.deepEqual(await jsError(client.filesystemRefStatus('plain', ref)), {
      category: 'sdk_usage', message: 'native filesystem status must target the main head', status: null,
    });
  }
  assert.equal(platform.requests.length, 0);
});

test('listFilesystemTree: query pairs, pages until not truncated, entries with sorted keys', async () => {
  const repo = storage.addRepo(P, 'fs', { kind: 'filesystem' });
  repo.fs.tree.set('dir a/b', [{ name: 'x', oid: 'o1', mode: 33188, size: 3 }, { name: 'y', oid: 'o2', mode: 16384 }]);
  storage.pageSize = 1;
  const r = await client.listFilesystemTree('fs', 'dir a/b', SNAP.toUpperCase());
  const pages = platform.calls('GET', '/project/:p/repos/:r/fs/entries');
  assert.deepEqual(pages.map((p) => p.query), [
    `snapshot=${SNAP.toUpperCase()}&path=dir+a%2Fb&limit=1000`, `snapshot=${SNAP.toUpperCase()}&path=dir+a%2Fb&after=1&limit=1000`,
  ]);
  assert.equal(r.json, '{"entries":[{"mode":33188,"name":"x","oid":"o1","size":3},{"mode":16384,"name":"y","oid":"o2","size":null}]}');
  assert.equal(r.traceId, traceOf(pages[1]));
  platform.reset();
  storage.pageSize = 1000;
  for (const head of ['', 'main', 'refs/heads/main']) await client.listFilesystemTree('fs', '', head);
  assert.deepEqual(platform.requests.map((p) => p.query), Array(3).fill('path=&limit=1000'));
  platform.reset();
  platform.script('GET', '/project/:p/repos/:r/fs/entries', { json: { entries: [], truncated: true, next_after: 'c' } }, { json: { entries: [], truncated: true, next_after: 'c' } });
  assert.equal((await jsError(client.listFilesystemTree('fs', '', ''))).message, 'Client error: directory listing truncated without a fresh pagination cursor');
  platform.reset();
  assert.equal((await jsError(client.listFilesystemTree('fs', 'a//b', ''))).message, 'Client error: invalid native filesystem path "a//b"');
  assert.equal((await jsError(client.listFilesystemTree('fs', '', 'dev'))).message,
    'Client error: native filesystems support the current head or a 64-character snapshot id, not "dev"');
  assert.equal(platform.requests.length, 0);
});

test('snapshots: permanent ones listed with sorted keys, retained, deleted with their epoch', async () => {
  const repo = storage.addRepo(P, 'fs', { kind: 'filesystem' });
  const kept = await client.retainFilesystemSnapshot('fs', '', '');
  assert.equal(platform.last().text, '{"message":"","request_id":""}');
  const answer = JSON.parse(kept.json);
  assert.deepEqual(Object.keys(answer), ['snapshot_id', 'snapshot_class', 'message']);
  assert.equal(answer.message, null);
  await client.retainFilesystemSnapshot('fs', 'second', 'req-2');
  repo.fs.snapshots.push({ snapshot_id: 'b'.repeat(64), created_at_ms: 5, message: 'm', snapshot_class: 'rolling' });
  storage.pageSize = 2;
  platform.reset();
  const listed = await client.listFilesystemSnapshots('fs');
  assert.deepEqual(platform.requests.map((r) => r.target.split('/repos/fs/')[1]), ['fs/snapshots?limit=1000', 'fs/snapshots?limit=1000&after=2']);
  const snaps = JSON.parse(listed.json).snapshots;
  assert.equal(snaps.length, 2);
  assert.deepEqual(Object.keys(snaps[0]), ['created_at_ms', 'message', 'permanence_epoch', 'snapshot_class', 'snapshot_id']);
  assert.equal(listed.traceId, traceOf(platform.last()));
  platform.reset();
  const id = snaps[1].snapshot_id;
  const trace = await client.deleteFilesystemSnapshot('fs', id);
  assert.deepEqual(platform.requests.map(wire), [
    `GET /project/${P}/repos/fs/fs/snapshots/${id}`, `DELETE /project/${P}/repos/fs/fs/snapshots/${id}?expected_permanence_epoch=1`,
  ]);
  assert.equal(trace, traceOf(platform.last()));
  platform.reset();
  for (const [snapshot, message] of [['main', 'Client error: filesystem snapshot must be a 64-character snapshot id'], ['a'.repeat(63), `Client error: native filesystems support the current head or a 64-character snapshot id, not "${'a'.repeat(63)}"`]]) {
    assert.equal((await jsError(client.deleteFilesystemSnapshot('fs', snapshot))).message, message);
  }
  platform.script('GET', '/project/:p/repos/:r/fs/snapshots', { json: { snapshots: [], next_after: 'a' } }, { json: { snapshots: [], next_after: '' } });
  assert.equal((await jsError(client.listFilesystemSnapshots('fs'))).message, 'Client error: native snapshot history returned a repeated or empty cursor');
  assert.equal(repoCalls().length, 2);
});

test('forkFilesystem: base in one segment, optional snapshot pin, result keys sorted', async () => {
  storage.addRepo(P, 'src x', { kind: 'filesystem' });
  const plain = await client.forkFilesystem('dst', 'src x', undefined);
  assert.equal(wire(platform.last()), `POST /project/${P}/repos/dst/fork/src%20x`);
  assert.equal(plain.json, '{"base":"src x","default_branch":"main","name":"dst","snapshot":null}');
  assert.equal(plain.traceId, traceOf(platform.last()));
  const pinned = await client.forkFilesystem('dst2', 'src x', SNAP.toUpperCase());
  assert.equal(platform.last().target, `/project/${P}/repos/dst2/fork/src%20x?snapshot=${SNAP.toUpperCase()}`);
  assert.equal(JSON.parse(pinned.json).snapshot, SNAP.toUpperCase());
  platform.reset();
  assert.equal((await jsError(client.forkFilesystem('d', 'src x', ''))).message, 'Client error: filesystem fork snapshot must be a 64-character snapshot id');
  assert.match((await jsError(client.forkFilesystem('d', '..', null))).message, /^Client error: fork base filesystem "\.\." cannot/);
  assert.equal(repoCalls().length, 0);
});

test('argument errors are thrown before anything is sent', async () => {
  assert.throws(() => client.createRepo(), { code: 'StringExpected' });
  assert.throws(() => client.createRepo('a', 5), { code: 'StringExpected' });
  assert.throws(() => client.gitCredential(1), { code: 'StringExpected' });
  assert.throws(() => client.forkFilesystem('a', 'b', 3), { code: 'StringExpected' });
  assert.throws(() => client.readFilesystemFile('a', 'p', '', '1'), { code: 'NumberExpected' });
  assert.throws(() => client.mergeRepo('a', 'o', 't', 'yes', false, false), { code: 'BooleanExpected' });
  const push = (writes, deletes = []) => client.pushFilesystemFiles('fs', writes, deletes, [], [], 'm', 'main');
  assert.throws(() => push([{ path: 'a' }]), { message: 'Missing field `content`' });
  assert.throws(() => push([{ path: 'a', content: null }]), /on FilesystemFileWrite\.content$/);
  assert.throws(() => push([], 'a'), { message: 'Given napi value is not an array' });
  assert.throws(() => client.pushFilesystemPaths('fs', [{ path: 'a', localPath: 1 }], 'm', 'main'), /on FilesystemFilePathWrite\.localPath$/);
  assert.throws(() => client.pushFilesystemFiles('fs', [], [], [{ from: 'a' }], [], 'm', 'main'), { message: 'Missing field `to`' });
  assert.throws(() => NativeRepositoryClient.prototype.listRepos.call({}), TypeError);
  assert.equal(platform.requests.length, 0);
});

test('constructor: timeout, header and URL checks; 30 methods, all writable, enumerable and configurable', () => {
  for (const t of [0, -1, NaN, Infinity]) {
    assert.throws(() => new NativeRepositoryClient(platform.url, null, null, null, null, t), (e) => {
      assert.deepEqual(JSON.parse(e.message), { category: 'sdk_usage', message: 'request_timeout_sec must be a positive finite number', status: null });
      return true;
    });
  }
  assert.throws(() => new NativeRepositoryClient(platform.url, 'bad\nkey'), (e) => JSON.parse(e.message).message.startsWith('Invalid header value: '));
  assert.throws(() => new NativeRepositoryClient(), { code: 'StringExpected' });
  assert.throws(() => new NativeRepositoryClient(`${platform.url}/?a=1`), /must not carry a query or a fragment/);
  new NativeRepositoryClient('not a url', undefined, null);
  const names = Object.getOwnPropertyNames(NativeRepositoryClient.prototype);
  assert.equal(names.length, 31);
  for (const name of names.filter((n) => n !== 'constructor')) {
    const d = Object.getOwnPropertyDescriptor(NativeRepositoryClient.prototype, name);
    assert.deepEqual([d.writable, d.enumerable, d.configurable], [true, true, true], name);
  }
});

test('a local API URL with a path and trailing slashes is the repository base without them', async () => {
  const c = new NativeRepositoryClient(`http://localhost:${platform.port}/`, 'k');
  assert.equal(await c.gitRepoUrl('r'), `http://localhost:${platform.port}/${P}/r`);
});
