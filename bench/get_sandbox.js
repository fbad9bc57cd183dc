'use strict';
// getSandbox through the native module against Node's own fetch (undici),
// both asking the same local server for the same ~900-byte sandbox record and
// both ending in JSON.parse of the text they got (the module hands back JSON
// text, as fetch does), at concurrency 1 and 64; wrk against the same server and
// path shows the server's own limit, and libcurl alone on one thread
// (bench/curl_loop.c, compiled here) the ceiling of a client built on it.
// A getSandbox that the worker rejects before any request (an empty id)
// measures a call's fixed cost: the promise, the hop to the worker and back.
// Three rounds; each prints throughput, median latency and the client's CPU
// per call, then each ratio's min, median and max over the rounds.
//   node bench/get_sandbox.js [--requests N] [--rounds R] [--wrk-seconds S]
const http = require('node:http');
const { fork, execFile, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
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
  const cpu0 = process.cpuUsage();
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
  const cpu = process.cpuUsage(cpu0);
  latencies.sort();
  return {
    rps: total / elapsed,
    median: latencies[Math.floor(total / 2)],
    // Every thread of this process (the module's runtime included), per call.
    cpuUs: (cpu.user + cpu.system) / total,
  };
}

// wrk's figures for the same server and path: requests/s and p50 in ms.
function wrk(target, concurrency, seconds) {
  const args = ['-t', String(Math.min(concurrency, 2)), '-c', String(concurrency), '-d', `${seconds}s`,
    '--latency', '-H', 'authorization: Bearer bench-token', target];
  return new Promise((resolve, reject) => {
    execFile('wrk', args, (err, out) => {
      if (err) return reject(new Error(`wrk failed (is it installed?): ${err.message}`));
      const rps = /Requests\/sec:\s+([\d.]+)/.exec(out);
      const p50 = /50%\s+([\d.]+)(us|ms|s)\b/.exec(out);
      const errors = /Non-2xx or 3xx responses|Socket errors/.exec(out);
      if (!rps || !p50 || errors) return reject(new Error(`unexpected wrk output:\n${out}`));
      const scale = { us: 1e-3, ms: 1, s: 1e3 }[p50[2]];
      resolve({ rps: Number(rps[1]), median: Number(p50[1]) * scale });
    });
  });
}

// libcurl's loop, built from bench/curl_loop.c; null (and why) when no C
// compiler or curl headers are at hand.
function buildCurlLoop(dir) {
  const exe = path.join(dir, 'curl_loop');
  try {
    execFileSync('cc', ['-O2', path.join(__dirname, 'curl_loop.c'), '-lcurl', '-o', exe], { stdio: 'pipe' });
    return exe;
  } catch (e) {
    console.log(`libcurl loop not built (${String(e.stderr || e.message).trim().split('\n')[0]}): its rows are left out`);
    return null;
  }
}

function curlLoop(exe, target, concurrency, seconds) {
  return new Promise((resolve, reject) => {
    execFile(exe, [target, String(concurrency), String(seconds)], (err, out) => {
      if (err) return reject(new Error(`curl_loop failed: ${err.message}`));
      const m = /requests\/s (\d+) p50_us ([\d.]+)/.exec(out);
      if (!m) return reject(new Error(`unexpected curl_loop output:\n${out}`));
      resolve({ rps: Number(m[1]), median: Number(m[2]) / 1000 });
    });
  });
}

const sorted = (xs) => [...xs].sort((a, b) => a - b);

async function main() {
  const opt = (name, def) => {
    const i = process.argv.indexOf(name);
    return i > 0 ? Number(process.argv[i + 1]) : def;
  };
  const base = opt('--requests', 4000);
  const rounds = opt('--rounds', 3);
  const wrkSeconds = opt('--wrk-seconds', 2);
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'get-sandbox-'));
  const curlExe = buildCurlLoop(tmp);
  const child = fork(__filename, ['--serve'], { stdio: 'inherit' });
  const { port, bytes } = await new Promise((res) => child.once('message', res));
  const url = `http://127.0.0.1:${port}`;
  const { NativeSandboxClient } = require('..');
  const client = new NativeSandboxClient(url, 'bench-token');
  const id = RECORD.sandbox_id;
  const target = `${url}/v1/namespaces/default/sandboxes/${id}`;
  const viaModule = async () => {
    const v = JSON.parse((await client.getSandbox(id)).json);
    if (!v.sandbox_id) throw new Error('bad record');
  };
  const viaFetch = async () => {
    const res = await fetch(target, { headers: { authorization: 'Bearer bench-token' } });
    const v = JSON.parse(await res.text());
    if (!v.sandbox_id) throw new Error('bad record');
  };

  const viaNothing = async () => {
    try {
      await client.getSandbox('');
    } catch {
      return;
    }
    throw new Error('an empty id was accepted');
  };

  console.log(`record: ${bytes} bytes; node ${process.version}; ${rounds} rounds`);
  const fmt = (x, d = 0) => x.toFixed(d).padStart(9);
  const ratios = new Map();
  const keep = (key, v) => ratios.set(key, [...(ratios.get(key) || []), v]);
  try {
    // Warm both up (connections, JIT) before measuring.
    await run(1, 2000, viaNothing);
    for (const concurrency of [1, 64]) {
      await run(concurrency, 2000, viaModule);
      await run(concurrency, 2000, viaFetch);
    }
    for (let round = 1; round <= rounds; round++) {
      console.log(`round ${round}`);
      console.log('concurrency   client   req/s       p50 ms   CPU us/call   req/s vs wrk   vs fetch');
      const floor = await run(1, base, viaNothing);
      const floorUs = 1e6 / floor.rps;
      console.log(`call floor (rejected on the worker, no request): ${floorUs.toFixed(1)} us per call`);
      for (const concurrency of [1, 64]) {
        const total = concurrency === 1 ? base : base * 5;
        const m = await run(concurrency, total, viaModule);
        const f = await run(concurrency, total, viaFetch);
        const w = await wrk(target, concurrency, wrkSeconds);
        const c = curlExe && await curlLoop(curlExe, target, concurrency, wrkSeconds);
        keep(`${concurrency} module/wrk`, m.rps / w.rps);
        if (c) keep(`${concurrency} module/libcurl`, m.rps / c.rps);
        if (c) keep(`${concurrency} libcurl/wrk`, c.rps / w.rps);
        if (c && concurrency === 1) keep('1 (libcurl + call floor)/wrk', 1 / (1 / c.rps + floorUs / 1e6) / w.rps);
        keep(`${concurrency} module/fetch`, m.rps / f.rps);
        keep(`${concurrency} fetch/wrk`, f.rps / w.rps);
        keep(`${concurrency} module/fetch CPU per call`, m.cpuUs / f.cpuUs);
        const row = (name, r, extra) =>
          console.log(`${String(concurrency).padStart(11)}   ${name.padEnd(7)}${fmt(r.rps)}   ${fmt(r.median, 3)}` +
            `   ${r.cpuUs === undefined ? '        -' : fmt(r.cpuUs, 1)}     ${fmt(r.rps / w.rps, 2)}   ${extra}`);
        row('module', m, fmt(m.rps / f.rps, 2));
        row('fetch', f, '');
        row('wrk', w, '');
        if (c) row('libcurl', c, '');
      }
    }
    const cols = (name, a, b, c) => console.log(`  ${name.padEnd(30)} ${a.padStart(7)} ${b.padStart(7)} ${c.padStart(7)}`);
    cols(`ratios over ${rounds} rounds`, 'min', 'median', 'max');
    for (const [key, xs] of ratios) {
      const s = sorted(xs);
      const mid = (s[(s.length - 1) >> 1] + s[s.length >> 1]) / 2;
      cols(key, ...[s[0], mid, s[s.length - 1]].map((x) => x.toFixed(2)));
    }
  } finally {
    child.kill();
    fs.rmSync(tmp, { recursive: true, force: true });
  }
}

if (process.argv.includes('--serve')) serve();
else main().catch((e) => {
  console.error(e);
  process.exit(1);
});
