'use strict';
// getSandbox through the native module against Node's own fetch (undici) plus
// JSON.parse, both asking the same local server for the same ~900-byte
// sandbox record, at concurrency 1 and 64. Prints throughput, median latency
// and the module/fetch ratios.
//   node bench/get_sandbox.js [--requests N]
const http = require('node:http');
const { fork } = require('node:child_process');
const { performance } = require('node:perf_hooks');

const RECORD = {
  sandbox_id: 'sb-bench-0001', namespace: 'default', status: 'running', image: 'python:3.12-slim',
  resources: { cpus: 2, memory_mb: 4096, ephemeral_disk_mb: 10240 }, timeout_secs: 3600,
  entrypoint: ['/bin/sh', '-c', 'sleep infinity'],
  network: { allow_internet_access: true, allow_out: ['10.0.0.0/8', 'pypi.org'], deny_out: ['169.254.169.254/32'] },
  pool_id: 'pool-bench', outcome: null, termination_reason: null, error_details: null,
  created_at: '2025-01-01T00:00:00Z', terminated_at: null, name: 'benchmark-sandbox',
  routing_hint: 'route-7f3a9c', allow_unauthenticated_access: false, exposed_ports: [8080, 8443],
  ingress_endpoint: 'https://sb-bench-0001.ingress.example.com', sandbox_url: 'https://sb-bench-0001.sandbox.example.com',
  file_systems: [{ file_system_id: 'fs-data', mount_path: '/data', read_only: true, snapshot_id: 'snap-1' },
    { file_system_id: 'fs-cache', mount_path: '/cache', owner: '1000:1000' }],
};

// The server runs in its own process so that it never competes with the
// client under test for the JavaScript thread.
function serve() {
  const body = Buffer.from(JSON.stringify(RECORD));
  const server = http.createServer((req, res) => {
    req.resume();
    req.on('end', () => {
      res.writeHead(200, { 'content-type': 'application/json', 'content-length': body.length });
      res.end(body);
    });
  });
  server.keepAliveTimeout = 60000;
  server.listen(0, '127.0.0.1', () => process.send({ port: server.address().port, bytes: body.length }));
}

async function run(concurrency, total, once) {
  const latencies = new Float64Array(total);
  let next = 0;
  const start = performance.now();
  async function worker() {
    for (;;) {
      const i = next++;
      if (i >= total) return;
      const t0 = performance.now();
      await once();
      latencies[i] = performance.now() - t0;
    }
  }
  await Promise.all(Array.from({ length: concurrency }, worker));
  const elapsed = (performance.now() - start) / 1000;
  latencies.sort();
  return { rps: total / elapsed, median: latencies[Math.floor(total / 2)] };
}

async function main() {
  const arg = process.argv.indexOf('--requests');
  const base = arg > 0 ? Number(process.argv[arg + 1]) : 4000;
  const child = fork(__filename, ['--serve'], { stdio: 'inherit' });
  const { port, bytes } = await new Promise((res) => child.once('message', res));
  const url = `http://127.0.0.1:${port}`;
  const { NativeSandboxClient } = require('..');
  const client = new NativeSandboxClient(url, 'bench-token');
  const id = RECORD.sandbox_id;
  const target = `${url}/v1/namespaces/default/sandboxes/${id}`;
  const viaModule = async () => {
    const r = await client.getSandbox(id);
    if (r.json.length < 100) throw new Error('short record');
  };
  const viaFetch = async () => {
    const res = await fetch(target, { headers: { authorization: 'Bearer bench-token' } });
    const v = JSON.parse(await res.text());
    if (!v.sandbox_id) throw new Error('bad record');
  };

  console.log(`record: ${bytes} bytes; node ${process.version}`);
  const rows = [];
  for (const concurrency of [1, 64]) {
    const total = concurrency === 1 ? base : base * 5;
    // Warm both up (connections, JIT) before measuring; alternate the order.
    await run(concurrency, Math.min(total, 2000), viaModule);
    await run(concurrency, Math.min(total, 2000), viaFetch);
    const m = await run(concurrency, total, viaModule);
    const f = await run(concurrency, total, viaFetch);
    rows.push({ concurrency, m, f });
  }
  const fmt = (x, d = 0) => x.toFixed(d).padStart(9);
  console.log('concurrency   module req/s   fetch req/s   ratio   module p50 ms   fetch p50 ms   ratio');
  for (const { concurrency, m, f } of rows) {
    console.log(`${String(concurrency).padStart(11)}   ${fmt(m.rps)}      ${fmt(f.rps)}   ${fmt(m.rps / f.rps, 2).trim().padStart(5)}` +
      `   ${fmt(m.median, 3)}       ${fmt(f.median, 3)}    ${fmt(f.median / m.median, 2).trim().padStart(5)}`);
  }
  child.kill();
}

if (process.argv.includes('--serve')) serve();
else main().catch((e) => {
  console.error(e);
  process.exit(1);
});
