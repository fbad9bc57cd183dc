'use strict';
// buildSandboxImage and importSandboxImage against the fakes: the option
// objects, both routes end to end with their progress events in order, the
// clean-up of the builder sandbox and of temporary archives on failure, and
// registry credentials from a fake helper.
const { describe, test, before, after, beforeEach, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const crypto = require('node:crypto');
const { execFileSync } = require('node:child_process');
const { buildSandboxImage, importSandboxImage } = require('../../index.js');
const { startPlatform } = require('../fakes/platform.js');
const { startBuilder, BUILD_DIR } = require('../fakes/builder.js');
const { startImageService, startLogSandbox } = require('../fakes/images.js');

let work;
let tmp;
let ctx;
beforeEach(() => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'images-test-'));
  tmp = path.join(work, 'tmp');
  fs.mkdirSync(tmp);
  process.env.TMPDIR = tmp; // where the native side puts its archives
  process.env.HOME = path.join(work, 'home'); // no Docker configuration
  delete process.env.DOCKER_CONFIG;
  ctx = path.join(work, 'app');
  fs.mkdirSync(path.join(ctx, 'src'), { recursive: true });
  fs.writeFileSync(path.join(ctx, 'Dockerfile'), 'FROM node:20\nEXPOSE 3000\nCOPY . /app\n');
  fs.writeFileSync(path.join(ctx, 'src', 'index.js'), 'console.log(1)\n');
  fs.writeFileSync(path.join(ctx, 'big.bin'), crypto.randomBytes(200000));
});

async function collect(run) {
  const events = [];
  const result = await run((e) => events.push(e)).then((r) => ({ ok: JSON.parse(r) }), (e) => ({ err: e }));
  return { ...result, events, messages: events.map((e) => e.message) };
}

// Each expected text appears, in this order, among the messages.
function inOrder(messages, expected) {
  let at = 0;
  for (const want of expected) {
    const i = messages.findIndex((m, k) => k >= at && (want instanceof RegExp ? want.test(m) : m === want));
    assert.ok(i >= 0, `missing ${want} after position ${at} in:\n${messages.join('\n')}`);
    at = i + 1;
  }
}

describe('option objects', () => {
  const base = { apiUrl: 'http://127.0.0.1:9', bearerToken: 't', dockerfilePath: '/nope/Dockerfile' };
  test('conversion failures throw synchronously with the property named', () => {
    const cases = [
      [{ apiUrl: 'a', bearerToken: 'b' }, undefined, 'InvalidArg', 'Missing field `dockerfilePath`'],
      [{ ...base, diskMb: '10' }, undefined, null, / on SandboxImageBuildOptionsJs\.diskMb$/],
      [{ ...base, registeredName: null }, undefined, null, / on SandboxImageBuildOptionsJs\.registeredName$/],
      [{ ...base, buildArgs: { A: 1 } }, undefined, null, / on SandboxImageBuildOptionsJs\.buildArgs$/],
      // An object of strings: a string's characters are no build arguments.
      [{ ...base, cas: true, buildArgs: 'x' }, undefined, 'ObjectExpected', /^Expected object, received string on SandboxImageBuildOptionsJs\.buildArgs$/],
      [{ ...base, cas: true, buildArgs: 5 }, undefined, 'ObjectExpected', / on SandboxImageBuildOptionsJs\.buildArgs$/],
      [{ ...base, cas: true, buildArgs: null }, undefined, 'ObjectExpected', / on SandboxImageBuildOptionsJs\.buildArgs$/],
      [{ ...base, cas: true, buildArgs: () => 'A' }, undefined, 'ObjectExpected', / on SandboxImageBuildOptionsJs\.buildArgs$/],
      [{ ...base, cas: 1 }, 5, null, / on SandboxImageBuildOptionsJs\.cas$/],
      // Whole numbers in range only: no silent wrapping of sizes.
      [{ ...base, diskMb: -1 }, undefined, 'InvalidArg', / on SandboxImageBuildOptionsJs\.diskMb$/],
      [{ ...base, builderDiskMb: 1.5 }, undefined, 'InvalidArg', / on SandboxImageBuildOptionsJs\.builderDiskMb$/],
      [{ ...base, diskMb: 2 ** 32 }, undefined, 'InvalidArg', / on SandboxImageBuildOptionsJs\.diskMb$/],
      [{ ...base, memoryMb: -5 }, undefined, 'InvalidArg', / on SandboxImageBuildOptionsJs\.memoryMb$/],
    ];
    for (const [options, onEvent, code, message] of cases) {
      let thrown;
      try {
        buildSandboxImage(options, onEvent);
      } catch (e) {
        thrown = e;
      }
      assert.ok(thrown, JSON.stringify(options));
      if (code) assert.equal(thrown.code, code);
      if (message instanceof RegExp) assert.match(thrown.message, message);
      else assert.equal(thrown.message, message);
    }
    assert.throws(() => importSandboxImage({ apiUrl: 'a', bearerToken: 'b' }), { message: 'Missing field `imageReference`' });
    // Node-API leaves a TypeError pending for undefined: that one is thrown.
    assert.throws(() => buildSandboxImage(undefined), TypeError);
    assert.throws(() => buildSandboxImage(base, 5));
  });

  test('rejections carry the plain error text', async () => {
    const r = await collect((cb) => importSandboxImage({ apiUrl: 'http://127.0.0.1:9', bearerToken: 't', imageReference: ' \t' }, cb));
    assert.equal(r.err.code, 'GenericFailure');
    assert.equal(r.err.message, 'image reference to import must not be empty');
    assert.deepEqual(r.events, [{ eventType: 'status', message: 'Importing registry image  \t...' }]);
    assert.ok(!Object.hasOwn(r.events[0], 'stream'));
    const args = await collect((cb) => buildSandboxImage({ ...base, dockerfileText: 'FROM a\n', buildArgs: { B: '2', A: '1', C: undefined } }, cb));
    assert.equal(args.err.message, 'build args are only supported for CAS image builds; the platform rootfs builder has no build-arg channel');
    assert.deepEqual(args.messages, ['Loading Dockerfile...']);
    const missing = await collect((cb) => buildSandboxImage({ ...base, dockerfilePath: 'no/such/Dockerfile' }, null));
    assert.equal(missing.err.message, 'Dockerfile not found: no/such/Dockerfile');
    const ws = await collect((cb) => importSandboxImage({ apiUrl: 'http://127.0.0.1:9', bearerToken: 't', imageReference: 'alpine latest' }, cb));
    assert.match(ws.err.message, /must not contain white space or control characters/);
    // A user agent the headers cannot carry is named as such, on both routes.
    for (const cas of [false, true]) {
      const ua = await collect((cb) => importSandboxImage({ apiUrl: 'http://127.0.0.1:9', bearerToken: 't', imageReference: 'alpine', userAgent: 'ua\x01', cas }, cb));
      assert.equal(ua.err && ua.err.message, 'Invalid header value: failed to parse header value', `cas ${cas}`);
    }
  });
});

describe('rootfs route', () => {
  let platform;
  let builder;
  async function restart(builderOptions = {}) {
    if (platform) await platform.close();
    if (builder) await builder.close();
    builder = await startBuilder(builderOptions);
    platform = await startPlatform({ sandboxUrl: builder.url });
  }
  after(async () => {
    await builder.close();
    await platform.close();
  });
  beforeEach(() => restart());
  const options = () => ({ apiUrl: platform.url, bearerToken: 'tok-secret', dockerfilePath: path.join(ctx, 'Dockerfile'), cpus: 1.5 });

  test('a build runs in a builder sandbox that is deleted afterwards', async () => {
    const r = await collect((cb) => buildSandboxImage(options(), cb));
    assert.ok(r.ok, r.err && r.err.message);
    inOrder(r.messages, [
      'Loading Dockerfile...',
      'Selected image name: app',
      /^Dockerfile instruction 'EXPOSE' is applied during the image build/,
      'Preparing rootfs build...',
      'Build mode: RootfsBase',
      'Builder resources: 1.50 CPU, 4.00 GiB, 20.0 GiB disk',
      'Target rootfs size: 10.0 GiB',
      'Creating rootfs builder sandbox from covalmeric/rootfs-builder:1...',
      /^Rootfs builder sandbox sb-\S+ is running$/,
      'Uploading build context...',
      `Creating build context archive from ${ctx}...`,
      /^Creating build context archive: 0% \(0 B \/ /,
      /^Creating build context archive: 100% /,
      /^Build context: 3 files, /,
      /^Uploading build context archive: 0% /,
      /^Uploading build context archive: 100% /,
      'Untarring build context archive in builder sandbox...',
      'Build context extracted; removed remote archive',
      'Running offline rootfs builder...',
      'step 1/2',
      'warning: slow',
      'Completing image registration...',
      /^Image 'app' registered \(tpl-tb-\d+\)$/,
    ]);
    const log = r.events.find((e) => e.message === 'warning: slow');
    assert.deepEqual(Object.keys(log), ['eventType', 'stream', 'message']);
    assert.equal(log.stream, 'stderr');
    assert.equal(r.events.find((e) => e.message === 'EXPOSE' || e.message.startsWith('Dockerfile')).eventType, 'warning');
    // The context reached the sandbox byte for byte; the remote archive is gone.
    for (const rel of ['Dockerfile', 'src/index.js', 'big.bin'])
      assert.ok(builder.files.get(`${BUILD_DIR}/context/${rel}`).equals(fs.readFileSync(path.join(ctx, rel))), rel);
    assert.ok(!builder.files.has(`${BUILD_DIR}/context.tar.gz`));
    // The builder command line and its spec.
    const run = builder.commands.find((c) => c.command.endsWith('cv-rootfs-build'));
    assert.equal(run.command, '/usr/local/bin/cv-rootfs-build');
    assert.deepEqual(run.args, ['--fast', '--spec', `${BUILD_DIR}/spec.json`, '--metadata-out', `${BUILD_DIR}/metadata.json`]);
    assert.equal(run.user, 'root');
    assert.deepEqual(run.env, { PATH: '/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin' });
    const spec = builder.spec();
    assert.equal(spec.baseImage, 'node:20');
    assert.equal(spec.contextDir, `${BUILD_DIR}/context`);
    assert.equal(spec.rootfsDiskBytes, 10737418240);
    assert.ok(!('dockerCompat' in spec) && !('dockerConfigJson' in spec));
    assert.deepEqual(builder.commands.slice(0, 4).map((c) => [c.command, ...c.args]), [
      ['/bin/true'], ['mkdir', '-p', BUILD_DIR], ['chmod', '0777', BUILD_DIR], ['mkdir', '-p', BUILD_DIR]]);
    // Registered, sandbox deleted, nothing left in the temporary folder.
    assert.deepEqual(r.ok.snapshotFormatVersion, 'v2');
    assert.equal(platform.state.sandboxes.size, 0);
    assert.deepEqual(fs.readdirSync(tmp), []);
    const created = platform.calls('POST', 'sandboxes')[0].json;
    assert.deepEqual(created, { image: 'covalmeric/rootfs-builder:1', resources: { cpus: 1.5, memory_mb: 4096, disk_mb: 20480 }, timeout_secs: 300 });
    const prepare = platform.calls('POST', '/platform/v1/sandbox-template-builds')[0];
    assert.equal(prepare.headers.authorization, 'Bearer tok-secret');
    assert.equal(prepare.json.rootfsNodeKind, 'base');
    assert.equal(prepare.json.parentTemplate, null);
  });

  test('links the context cannot follow are named in warnings, on both routes', async () => {
    fs.writeFileSync(path.join(work, 'secret.txt'), 'secret\n');
    fs.symlinkSync('../secret.txt', path.join(ctx, 'escape'));
    fs.symlinkSync('..', path.join(ctx, 'src', 'up'));
    fs.symlinkSync('missing', path.join(ctx, 'dangling'));
    const want = [
      `Symbolic link ${ctx}/escape leads outside the build context and was left out of it`,
      `Symbolic link ${ctx}/src/up leads back into a directory that contains it and was left out of the build context`,
    ];
    const r = await collect((cb) => buildSandboxImage(options(), cb));
    assert.ok(r.ok, r.err && r.err.message);
    assert.deepEqual(r.events.filter((e) => e.message.startsWith('Symbolic link')), want.map((message) => ({ eventType: 'warning', message })));
    assert.ok(!builder.files.has(`${BUILD_DIR}/context/escape`));
    const service = await startImageService();
    process.env.COVALMERIC_IMAGE_SERVICE_URL = `${service.url}/images/v4`;
    try {
      const cas = await collect((cb) => buildSandboxImage({ ...options(), cas: true }, cb));
      assert.ok(cas.ok, cas.err && cas.err.message);
      inOrder(cas.messages, ['Creating build context archive...', ...want, /^Uploading build context \(\d+ bytes\)\.\.\.$/]);
      assert.equal(cas.events.find((e) => e.message === want[0]).eventType, 'warning');
    } finally {
      delete process.env.COVALMERIC_IMAGE_SERVICE_URL;
      await service.close();
    }
  });

  test('a failed build is diagnosed, wrapped and cleaned up', async () => {
    await restart({ builderExit: 1, df: 'Filesystem 1024-blocks Used Available Capacity Mounted on\n/dev/vda 100 96 4 96% /\n' });
    const r = await collect((cb) => buildSandboxImage(options(), cb));
    assert.ok(r.err);
    assert.match(r.err.message, new RegExp(
      "^Command '/usr/local/bin/cv-rootfs-build' failed with exit code 1\\n" +
      'The builder sandbox ran out of disk space\\. Retry with a larger `builder_disk_mb` / `builderDiskMb` / `--builder_disk_mb` value\\.' +
      ' \\(builder sandbox: sb-\\S+, build: tb-\\d+\\)$'));
    assert.equal(platform.state.sandboxes.size, 0);
    assert.equal(platform.calls('DELETE', 'sandboxes/:id').length, 1);
    assert.deepEqual(fs.readdirSync(tmp), []);
    assert.ok(!r.messages.includes('Completing image registration...'));
  });

  test('a failed extraction leaves the remote archive and no local one', async () => {
    await restart({ failCommand: 'tar' });
    const r = await collect((cb) => buildSandboxImage(options(), cb));
    assert.match(r.err.message, /^Command 'tar' failed with exit code 1 \(builder sandbox: /);
    assert.ok(builder.files.has(`${BUILD_DIR}/context.tar.gz`));
    assert.ok(!r.messages.includes('Build context extracted; removed remote archive'));
    assert.deepEqual(fs.readdirSync(tmp), []);
    assert.equal(platform.state.sandboxes.size, 0);
  });

  test('the platform\'s build id is one path segment of its completion, never a dot segment', async () => {
    const answering = (buildId) => (body, id) => ({
      buildId, snapshotId: `snap-${id}`, snapshotUri: `blob://snapshots/${id}`, rootfsNodeKind: body.rootfsNodeKind,
      builder: { image: 'covalmeric/rootfs-builder:1', command: 'cv-rootfs-build --fast', cpus: 2, memoryMb: 4096, diskMb: 20480 },
      parent: null,
    });
    await platform.close();
    platform = await startPlatform({ sandboxUrl: builder.url, prepareBuild: answering('tb/../x') });
    const r = await collect((cb) => buildSandboxImage(options(), cb));
    assert.ok(r.ok, r.err && r.err.message);
    assert.deepEqual(platform.requests.filter((q) => q.path.endsWith('/complete')).map((q) => q.path),
      ['/platform/v1/sandbox-template-builds/tb%2F..%2Fx/complete']);

    await platform.close();
    platform = await startPlatform({ sandboxUrl: builder.url, prepareBuild: answering('..') });
    const dots = await collect((cb) => buildSandboxImage(options(), cb));
    assert.match(dots.err.message, /^build id "\.\." cannot be used in a request path/);
    assert.equal(platform.requests.filter((q) => q.path.endsWith('/complete')).length, 0);
    assert.equal(platform.state.sandboxes.size, 0);
  });

  test('an import uploads nothing and names the image from the reference', async () => {
    const r = await collect((cb) => importSandboxImage({ apiUrl: platform.url, bearerToken: 't', imageReference: 'registry.example.test/acme/app@sha256:abc', dockerCompat: true }, cb));
    assert.ok(r.ok, r.err && r.err.message);
    assert.ok(!r.messages.includes('Uploading build context...'));
    inOrder(r.messages, ['Importing registry image registry.example.test/acme/app@sha256:abc...', 'Selected image name: app',
      /^Docker compatibility mode is enabled/, 'Preparing rootfs build...']);
    const spec = builder.spec();
    assert.equal(spec.importImageReference, 'registry.example.test/acme/app@sha256:abc');
    assert.equal(spec.dockerfile, 'FROM registry.example.test/acme/app@sha256:abc\n');
    assert.equal(spec.dockerCompat, true);
  });

  test('local registry credentials reach the build spec and never an event', async () => {
    const bin = path.join(work, 'bin');
    fs.mkdirSync(bin);
    fs.writeFileSync(path.join(bin, 'docker-credential-jsfake'), '#!/bin/sh\nread r\nprintf \'{"Username":"u","Secret":"hunter2"}\'\n', { mode: 0o755 });
    const dc = path.join(work, 'dc');
    fs.mkdirSync(dc);
    fs.writeFileSync(path.join(dc, 'config.json'), JSON.stringify({ credHelpers: { 'registry.example.test': 'jsfake' } }));
    const oldPath = process.env.PATH;
    process.env.PATH = `${bin}:${oldPath}`;
    process.env.DOCKER_CONFIG = dc;
    try {
      const r = await collect((cb) => buildSandboxImage(options(), cb));
      assert.ok(r.ok, r.err && r.err.message);
      const auth = Buffer.from('u:hunter2').toString('base64');
      assert.equal(builder.spec().dockerConfigJson, `{"auths":{"registry.example.test":{"auth":"${auth}"}}}`);
      assert.ok(!r.messages.some((m) => m.includes('hunter2') || m.includes(auth)));
    } finally {
      process.env.PATH = oldPath;
      delete process.env.DOCKER_CONFIG;
    }
  });
  // A builder log far larger than what sockets buffer, and a callback slower
  // than the log: the builder's stream is read only as fast as the callback
  // takes its lines, so the fake gets to send only a bounded amount more
  // than the callback has seen (the kernel's buffers on both sides), however
  // long the callback stays behind. Once it catches up, every line arrives,
  // in order, before the promise settles.
  test('a builder log is read only as fast as a slow callback takes it', async () => {
    const count = 16384;
    const bytes = 4096; // 64 MiB in all
    await restart({ builderStream: { count, bytes } });
    let seen = 0;
    let ahead = 0;
    let slow = true;
    let outOfOrder = null;
    const started = Date.now();
    const cb = (e) => {
      if (e.eventType !== 'build_log') return;
      if (outOfOrder === null && !e.message.startsWith(`${seen} `)) outOfOrder = `line ${seen}: ${e.message.slice(0, 20)}`;
      seen += 1;
      if (!slow) return;
      ahead = Math.max(ahead, builder.streamedLines() - seen);
      // Behind until the fake has sent everything (no back-pressure) or for
      // two seconds, each line costing the callback a millisecond.
      if (builder.streamedLines() === count || Date.now() - started > 2000) slow = false;
      const until = performance.now() + 1;
      while (performance.now() < until);
    };
    const out = await buildSandboxImage(options(), cb).then((v) => ({ ok: JSON.parse(v) }), (e) => ({ err: e }));
    assert.ok(out.ok, out.err && out.err.message);
    assert.equal(outOfOrder, null);
    assert.equal(seen, count);
    // 24 MiB: far above what loopback sockets hold while the reader pauses,
    // far below the whole log.
    assert.ok(ahead * bytes < 24 * 2 ** 20, `the fake sent ${(ahead * bytes / 2 ** 20).toFixed(1)} MiB ahead of the callback`);
  });
});

describe('Image Service route', () => {
  let service;
  after(async () => service && service.close());
  beforeEach(async () => {
    if (service) await service.close();
    service = await startImageService({ names: { 'node:20': 'a'.repeat(64) }, builderResources: { cpus: 2, memory_mb: 4096 } });
    process.env.COVALMERIC_IMAGE_SERVICE_URL = `  ${service.url}/images/v4//  `;
  });
  after(() => delete process.env.COVALMERIC_IMAGE_SERVICE_URL);

  test('a build uploads its context through the capability, seals it and waits', async () => {
    const r = await collect((cb) => buildSandboxImage({
      apiUrl: 'http://127.0.0.1:9', bearerToken: 'tok-secret', dockerfilePath: path.join(ctx, 'Dockerfile'),
      cas: true, builderDiskMb: 5, cpus: 2, memoryMb: 4096, buildArgs: { B: '2', A: '1' }, isPublic: true,
    }, cb));
    assert.ok(r.ok, r.err && r.err.message);
    inOrder(r.messages, [
      'Loading Dockerfile...',
      'Image Service builds ignore: builder_disk_mb.',
      `Resolved 'node:20' to registered image cas-v1:${'a'.repeat(64)}`,
      'Creating Image Service build...',
      'Build b-1 accepted (builder: 2 CPU, 4096 MiB)',
      'Creating build context archive...',
      /^Uploading build context \(\d+ bytes\)\.\.\.$/,
      'Sealing build context...',
      'Build b-1: succeeded (attempt 0)',
      `Image 'app' published (cas-v1:${'f'.repeat(64)})`,
    ]);
    assert.deepEqual(r.ok, { image_id: 'f'.repeat(64), published: true });
    const create = service.requests.find((q) => q.path === '/images/v4/builds');
    assert.equal(create.body.toString(), JSON.stringify({
      build_args: { A: '1', B: '2' }, builder_resources: { cpus: 2.0, memory_mb: 4096 }, disk_mb: 10240,
      dockerfile_path: 'Dockerfile', image_scope: 'global', kind: 'dockerfile', name: 'app',
      parents: [{ image_id: 'a'.repeat(64), reference: 'node:20' }],
    }).replace('"cpus":2,', '"cpus":2.0,'));
    assert.equal(create.headers.authorization, 'Bearer tok-secret');
    const upload = service.requests.find((q) => q.path.startsWith('/upload/'));
    assert.equal(upload.method, 'PUT');
    assert.ok(!('authorization' in upload.headers) && !('traceparent' in upload.headers));
    const b = service.builds.get('b-1');
    assert.equal(b.digest, crypto.createHash('sha256').update(b.uploaded).digest('hex'));
    const tarFile = path.join(work, 'up.tar');
    fs.writeFileSync(tarFile, b.uploaded);
    assert.deepEqual(execFileSync('tar', ['-tf', tarFile]).toString().split('\n').filter(Boolean).sort(), ['Dockerfile', 'big.bin', 'src/index.js']);
    assert.deepEqual(fs.readdirSync(tmp), []);
  });

  test('any CPU count reaches the build: one that is not finite is refused there, before any request', async () => {
    const build = (cpus) => collect((cb) => importSandboxImage({ apiUrl: 'http://127.0.0.1:9', bearerToken: 't', imageReference: 'alpine', cpus, cas: true }, cb));
    for (const cpus of [NaN, Infinity, -Infinity]) {
      const r = await build(cpus);
      assert.equal(r.err && r.err.message, 'builder CPUs must be a finite number', String(cpus));
    }
    assert.equal(service.requests.length, 0);
    const negative = await build(-1);
    assert.ok(negative.ok, negative.err && negative.err.message);
    assert.match(service.requests.find((q) => q.path === '/images/v4/builds').body.toString(), /"builder_resources":\{"cpus":-1\.0\}/);
  });

  test('an import submits without any archive; failures reject with their text', async () => {
    const r = await collect((cb) => importSandboxImage({ apiUrl: 'http://127.0.0.1:9', bearerToken: 't', imageReference: 'alpine:3.19', cas: true, dockerCompat: true }, cb));
    assert.ok(r.ok, r.err && r.err.message);
    const create = service.requests.find((q) => q.path === '/images/v4/builds');
    assert.equal(create.body.toString(), '{"disk_mb":10240,"image_ref":"alpine:3.19","kind":"import","name":"alpine"}');
    assert.ok(!service.requests.some((q) => q.path.startsWith('/upload/')));
    await service.close();
    service = await startImageService({ statuses: [{ status: 'failed', error: 'out of luck' }] });
    process.env.COVALMERIC_IMAGE_SERVICE_URL = `${service.url}/images/v4`;
    const f = await collect((cb) => importSandboxImage({ apiUrl: 'http://127.0.0.1:9', bearerToken: 't', imageReference: 'alpine', cas: true, diskMb: 0 }, cb));
    assert.equal(f.err.message, '--disk_mb must be greater than zero for CAS image builds');
    const g = await collect((cb) => importSandboxImage({ apiUrl: 'http://127.0.0.1:9', bearerToken: 't', imageReference: 'alpine', cas: true }, cb));
    assert.equal(g.err.message, 'build b-1 failed: out of luck');
  });

  test('the context goes up with any method token the capability names; others are refused', async () => {
    let method;
    await service.close();
    service = await startImageService({ capability: (url) => ({ url, ...(method === undefined ? {} : { method }) }) });
    process.env.COVALMERIC_IMAGE_SERVICE_URL = `${service.url}/images/v4`;
    const build = () => collect((cb) => buildSandboxImage({ apiUrl: 'http://127.0.0.1:9', bearerToken: 't', dockerfilePath: path.join(ctx, 'Dockerfile'), cas: true }, cb));
    const uploads = () => service.requests.filter((q) => q.path.startsWith('/upload/'));
    for (const [given, sent] of [[undefined, 'PUT'], ['POST', 'POST'], ['PATCH', 'PATCH'], ['PROPPATCH', 'PROPPATCH'], ['MKCOL', 'MKCOL'], ['PURGE', 'PURGE']]) {
      method = given;
      const before = uploads().length;
      const r = await build();
      assert.ok(r.ok, `${given}: ${r.err && r.err.message}`);
      const up = uploads().slice(before);
      assert.deepEqual(up.map((q) => q.method), [sent]);
      assert.ok(up[0].body.length > 0 && up[0].headers['content-length'] === String(up[0].body.length), given);
    }
    for (const bad of ['', 'PU T', 'PUT\r\n', '(PUT)', 'PUT/1', 'P\u00dcT']) {
      method = bad;
      const before = service.requests.length;
      const r = await build();
      assert.equal(r.err && r.err.message, 'context upload capability method is invalid', JSON.stringify(bad));
      assert.ok(!service.requests.slice(before).some((q) => q.path.startsWith('/upload/')));
    }
    assert.deepEqual(fs.readdirSync(tmp), []);
  });

  test('a refused upload fails and leaves no archive', async () => {
    await service.close();
    service = await startImageService({ uploadStatus: 403 });
    process.env.COVALMERIC_IMAGE_SERVICE_URL = `${service.url}/images/v4`;
    const r = await collect((cb) => buildSandboxImage({ apiUrl: 'http://127.0.0.1:9', bearerToken: 't', dockerfilePath: path.join(ctx, 'Dockerfile'), cas: true }, cb));
    assert.equal(r.err.message, 'context upload failed (HTTP 403 Forbidden): upload refused');
    assert.deepEqual(fs.readdirSync(tmp), []);
  });
});

// The followers of the builder's log end with the wait: their connections
// close, and nothing reaches the callback once the promise has settled.
describe('builder-log followers', () => {
  let service;
  let logs;
  const running = { status: 'running', attempt_no: 1, builder_sandbox_id: 'sb-log' };
  async function start(statuses) {
    logs = await startLogSandbox();
    service = await startImageService({ statuses });
    process.env.COVALMERIC_IMAGE_SERVICE_URL = `${service.url}/images/v4`;
  }
  afterEach(async () => {
    await service.close();
    await logs.close();
    delete process.env.COVALMERIC_IMAGE_SERVICE_URL;
  });
  const options = () => ({ apiUrl: logs.url, bearerToken: 't', imageReference: 'alpine:3.19', cas: true });

  // A follower left running keeps its stream open for good: fail clearly.
  const closedSoon = (follow) => Promise.race([follow.closed,
    new Promise((_, no) => setTimeout(() => no(new Error('the follow connection stayed open')), 10000).unref())]);

  async function settleThenWatch(run) {
    const events = [];
    const outcome = run((e) => events.push(e.message)).then((v) => ({ ok: v }), (e) => ({ err: e }));
    const r = await outcome;
    const settled = events.length;
    assert.equal(logs.follows.length, 1, 'one follower for the one running attempt');
    await closedSoon(logs.follows[0]);
    await new Promise((ok) => setTimeout(ok, 50));
    assert.equal(events.length, settled, `events after settling: ${events.slice(settled).join(', ')}`);
    return { ...r, events };
  }

  test('a build that ends stops its followers after the drain', async () => {
    await start([running, { status: 'succeeded', attempt_no: 1, image_id: 'f'.repeat(64) }]);
    const r = await settleThenWatch((cb) => importSandboxImage(options(), cb));
    assert.ok(r.ok, r.err && r.err.message);
    inOrder(r.events, ['Build b-1: running (attempt 1)', 'Following Image Service builder logs for attempt 1...',
      'layer 1', 'layer 2', 'Build b-1: succeeded (attempt 1)', `Image 'alpine' published (cas-v1:${'f'.repeat(64)})`]);
  });

  test('a failed poll aborts the followers', async () => {
    await start([running, { httpStatus: 503, body: 'busy' }]);
    const r = await settleThenWatch((cb) => importSandboxImage(options(), cb));
    assert.equal(r.err.message, 'build status poll failed (HTTP 503 Service Unavailable): busy');
  });

  test('a process that exits mid-build leaves cleanly', async () => {
    await start([running]);
    const { spawn } = require('node:child_process');
    const script = `
      const { importSandboxImage } = require(${JSON.stringify(path.join(__dirname, '..', '..', 'index.js'))});
      importSandboxImage(${JSON.stringify(options())}, (e) => { if (e.message === 'layer 1') process.exit(0); })
        .then(() => process.exit(3), () => process.exit(4));`;
    const child = spawn(process.execPath, ['-e', script], { env: { ...process.env }, stdio: ['ignore', 'pipe', 'pipe'] });
    let output = '';
    child.stdout.on('data', (d) => { output += d; });
    child.stderr.on('data', (d) => { output += d; });
    const [code, signal] = await new Promise((ok) => child.on('exit', (c, s) => ok([c, s])));
    assert.equal(signal, null, output);
    assert.equal(code, 0, output);
    assert.equal(logs.follows.length, 1);
    await closedSoon(logs.follows[0]);
  });
});

// The organization and project scope: with useScopeHeaders both ids must be
// given (an empty text counts), and they then travel as headers and in the
// template paths; without it, given ids are left out. Checked on both routes
// before any request.
describe('scope headers', () => {
  const REQUIRED = 'Organization ID and project ID are required for sandbox image builds with PAT authentication';
  let builder;
  let platform;
  let service;
  before(async () => {
    builder = await startBuilder();
    platform = await startPlatform({ sandboxUrl: builder.url });
    service = await startImageService({ names: { 'node:20': 'a'.repeat(64) } });
    process.env.COVALMERIC_IMAGE_SERVICE_URL = `${service.url}/images/v4`;
  });
  after(async () => {
    delete process.env.COVALMERIC_IMAGE_SERVICE_URL;
    await service.close();
    await platform.close();
    await builder.close();
  });

  test('one table of the check\'s cases, on both routes', async () => {
    // scope: the ids the requests carry (null: no scope header at all);
    // rootfsError: that route fails past the check, on the ids themselves.
    const cases = [
      { name: 'both ids', options: { useScopeHeaders: true, organizationId: 'org-1', projectId: 'prj-2' }, scope: ['org-1', 'prj-2'] },
      { name: 'only the organization', options: { useScopeHeaders: true, organizationId: 'org-1' }, error: REQUIRED },
      { name: 'only the project', options: { useScopeHeaders: true, projectId: 'prj-2' }, error: REQUIRED },
      { name: 'neither', options: { useScopeHeaders: true }, error: REQUIRED },
      { name: 'empty texts are present', options: { useScopeHeaders: true, organizationId: '', projectId: '' }, scope: ['', ''],
        rootfsError: /^Client error: organization id "" cannot be used in a request path/ },
      { name: 'ids without the flag', options: { organizationId: 'org-1', projectId: 'prj-2' }, scope: null },
      { name: 'ids with the flag off', options: { useScopeHeaders: false, organizationId: 'org-1', projectId: 'prj-2' }, scope: null },
    ];
    const scopeOf = (q) => [q.headers['x-forwarded-organization-id'], q.headers['x-forwarded-project-id']];
    for (const c of cases) {
      for (const cas of [false, true]) {
        const what = `${c.name}, ${cas ? 'Image Service' : 'rootfs'} route`;
        const seenBefore = (cas ? service : platform).requests.length;
        const r = await collect((cb) => buildSandboxImage({
          apiUrl: platform.url, bearerToken: 't', dockerfilePath: path.join(ctx, 'Dockerfile'), cas, ...c.options,
        }, cb));
        const seen = (cas ? service : platform).requests.slice(seenBefore).filter((q) => !q.path.startsWith('/upload/'));
        if (c.error) {
          assert.equal(r.err && r.err.message, c.error, what);
          assert.deepEqual(seen, [], what);
          continue;
        }
        if (!cas && c.rootfsError) {
          assert.match(r.err && r.err.message, c.rootfsError, what);
          assert.ok(r.messages.includes('Preparing rootfs build...'), what);
          continue;
        }
        assert.ok(r.ok, `${what}: ${r.err && r.err.message}`);
        assert.ok(seen.length > 0, what);
        for (const q of seen) assert.deepEqual(scopeOf(q), c.scope ?? [undefined, undefined], `${what}: ${q.method} ${q.path}`);
        if (cas) continue;
        const templates = c.scope ? `/platform/v1/organizations/${c.scope[0]}/projects/${c.scope[1]}` : '/platform/v1';
        assert.deepEqual(seen.filter((q) => q.path.includes('sandbox-template')).map((q) => `${q.method} ${q.path.replace(/\/tb-\d+\//, '/tb-N/')}`), [
          `GET ${templates}/sandbox-templates/by-name/node%3A20`,
          `POST ${templates}/sandbox-template-builds`,
          `POST ${templates}/sandbox-template-builds/tb-N/complete`,
        ], what);
      }
    }
  });
});

test('examples/build_image.js completes on both routes', () => {
  const { spawnSync } = require('node:child_process');
  const env = { ...process.env };
  delete env.TMPDIR;
  const r = spawnSync(process.execPath, [path.join(__dirname, '..', '..', 'examples', 'build_image.js')],
    { encoding: 'utf8', timeout: 60000, env });
  assert.equal(r.status, 0, r.stdout + r.stderr);
  assert.match(r.stdout, /registered image tpl-tb-\d+ \(hello\)/);
  assert.match(r.stdout, /published image f{64}/);
});
