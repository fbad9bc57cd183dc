'use strict';
// nginx run from a temporary folder for tests and benchmarks: the config
// and everything nginx writes live there, and the folder goes with nginx
// on stop(), at the end of the process, or when the process dies without
// running its exit handlers (a watchdog shell sees it gone).
//   const n = await launchNginx({ prefix: 'x-', ports: 2, config: ({ dir, ports }) => `...` });
//   n.dir, n.ports, n.errorLog; await n.stop();
// The config starts with nginxMain(dir, ...) and names tempPaths(dir) in
// its http block.
const fs = require('node:fs');
const os = require('node:os');
const net = require('node:net');
const path = require('node:path');
const { spawn } = require('node:child_process');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Files live on tmpfs where there is one, so that disk writes do not blur
// the figures.
function scratchBase() {
  try {
    fs.accessSync('/dev/shm', fs.constants.W_OK);
    return '/dev/shm';
  } catch {
    return os.tmpdir();
  }
}

// The main context: the pid, the error log (at `errorLevel`), the workers.
function nginxMain(dir, { workers = 1, errorLevel = 'warn', connections = 1024 } = {}) {
  // As root the workers would otherwise drop to a user who cannot write here.
  const user = process.getuid && process.getuid() === 0 ? 'user root;' : '';
  return `${user}
worker_processes ${workers};
daemon off;
pid ${path.join(dir, 'nginx.pid')};
error_log ${path.join(dir, 'error.log')} ${errorLevel};
events { worker_connections ${connections}; }
`;
}

function tempPaths(dir) {
  return ['client_body', 'proxy', 'fastcgi', 'uwsgi', 'scgi']
    .map((name) => `${name}_temp_path ${path.join(dir, `${name}-temp`)};`).join(' ');
}

// Waits until the port accepts; false if nginx ended first. Each probe that
// got through counts in `probes`.
async function accepting(port, child, probes) {
  for (let i = 0; i < 400; i++) {
    if (child.exitCode !== null) return false;
    const up = await new Promise((resolve) => {
      const c = net.connect(port, '127.0.0.1', () => c.end(() => resolve(true)));
      c.once('error', () => resolve(false));
    });
    if (up) {
      probes.count++;
      return true;
    }
    await sleep(25);
  }
  throw new Error('nginx did not start listening');
}

// Every nginx still running, ended together when the process ends.
const running = new Set();
function endAll() {
  for (const stopNow of running) stopNow();
}
function onSignal() {
  endAll();
  process.exit(130);
}

// Starts nginx with config({ dir, ports }) on `ports` free loopback ports;
// the first must accept once nginx is up. A port that another process took
// in the meantime means new ports and another try.
async function launchNginx({ prefix = 'nginx-', ports: count = 1, config }) {
  const dir = fs.mkdtempSync(path.join(scratchBase(), prefix));
  const conf = path.join(dir, 'nginx.conf');
  const errorLog = path.join(dir, 'error.log');
  for (let attempt = 1; ; attempt++) {
    const ports = [];
    while (ports.length < count) {
      const p = await freePort();
      if (!ports.includes(p)) ports.push(p);
    }
    fs.writeFileSync(conf, config({ dir, ports }));
    fs.rmSync(errorLog, { force: true });
    // The shell ends nginx and removes the folder on TERM, or when this
    // process is gone; if nginx ends by itself the folder is left for
    // this process to read and remove.
    const watch = `nginx -p "$1" -c "$2" -e "$3" & n=$!; trap 'kill $n; wait $n; rm -rf "$1"; exit' TERM; ` +
      `while kill -0 ${process.pid} 2>/dev/null && kill -0 $n 2>/dev/null; do sleep 0.2 & wait $!; done; ` +
      `kill $n 2>/dev/null; wait $n; kill -0 ${process.pid} 2>/dev/null || rm -rf "$1"`;
    const child = spawn('sh', ['-c', watch, 'sh', dir, conf, errorLog], { stdio: ['ignore', 'ignore', 'inherit'] });
    const stopNow = () => {
      if (child.exitCode === null) child.kill('SIGTERM');
    };
    if (running.size === 0) {
      process.once('exit', endAll);
      process.once('SIGINT', onSignal);
      process.once('SIGTERM', onSignal);
    }
    running.add(stopNow);
    const forget = () => {
      running.delete(stopNow);
      if (running.size === 0) {
        process.removeListener('exit', endAll);
        process.removeListener('SIGINT', onSignal);
        process.removeListener('SIGTERM', onSignal);
      }
    };
    const probes = { count: 0 };
    let up = false;
    try {
      up = await accepting(ports[0], child, probes);
    } finally {
      if (!up) {
        forget();
        stopNow();
      }
    }
    if (!up) {
      const log = fs.existsSync(errorLog) ? fs.readFileSync(errorLog, 'utf8') : '';
      if (attempt < 5 && /Address already in use/.test(log)) continue;
      fs.rmSync(dir, { recursive: true, force: true });
      throw new Error(`nginx exited: ${log}`);
    }
    return {
      dir,
      ports,
      errorLog,
      // Connections this helper made to see nginx up (each one nginx accepted).
      probes: probes.count,
      async stop() {
        forget();
        if (child.exitCode === null) {
          const ended = new Promise((r) => child.once('exit', r));
          child.kill('SIGTERM');
          await ended;
        }
        fs.rmSync(dir, { recursive: true, force: true });
      },
    };
  }
}

module.exports = { launchNginx, nginxMain, tempPaths, scratchBase, freePort };
