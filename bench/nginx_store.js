'use strict';
// An object store for the benchmarks: nginx on a loopback port serving one
// folder (static files with Range for GETs, PUT uploads through its DAV
// module), with the interface the storage fake expects of a store (`url`,
// `objects`). The folder and the config live in a temporary folder; stop()
// ends nginx and removes both, and so does the end of the process.
//   const nginx = await startNginx();                    // { port, root, stop }
//   storage.files.useStore(storeView(nginx));            // where the fakes run
//   ... await nginx.stop();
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

async function accepting(port, child, log) {
  for (let i = 0; i < 200; i++) {
    if (child.exitCode !== null) throw new Error(`nginx exited: ${fs.readFileSync(log, 'utf8')}`);
    const up = await new Promise((resolve) => {
      const c = net.connect(port, '127.0.0.1', () => c.end(() => resolve(true)));
      c.once('error', () => resolve(false));
    });
    if (up) return;
    await sleep(25);
  }
  throw new Error('nginx did not start listening');
}

function config(dir, root, port, workers, accessLog, keepAlive) {
  // As root the workers would otherwise drop to a user who cannot write here.
  const user = process.getuid && process.getuid() === 0 ? 'user root;' : '';
  const temp = (name) => `${name}_temp_path ${path.join(dir, `${name}-temp`)};`;
  return `${user}
worker_processes ${workers};
daemon off;
pid ${path.join(dir, 'nginx.pid')};
error_log ${path.join(dir, 'error.log')} warn;
events { worker_connections 1024; }
http {
  ${accessLog ? `log_format t '$msec $request_time $request_method $uri $status'; access_log ${accessLog} t;` : 'access_log off;'}
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000;
  keepalive_timeout ${keepAlive ? '60s' : '0'};
  ${temp('client_body')} ${temp('proxy')} ${temp('fastcgi')} ${temp('uwsgi')} ${temp('scgi')}
  server {
    listen 127.0.0.1:${port};
    root ${root};
    location /o/ {
      dav_methods PUT;
      create_full_put_path on;
      client_max_body_size 0;
    }
  }
}
`;
}

// Files live on tmpfs where there is one, so that disk writes do not blur
// the figures (nginx and the peers read and write the same files).
function scratchBase() {
  try {
    fs.accessSync('/dev/shm', fs.constants.W_OK);
    return '/dev/shm';
  } catch {
    return os.tmpdir();
  }
}

// Starts nginx; call it in the process that outlives the benchmark's
// children, which reach the files through storeView().
// Without keepAlive every request comes on a connection of its own, as each
// curl of the peers does: nginx binds a connection to the worker that took
// it, so a client's few long-lived connections may all share one or two
// workers, which then bound the upload whatever the client does.
async function startNginx({ workers = 8, accessLog = null, keepAlive = false } = {}) {
  const dir = fs.mkdtempSync(path.join(scratchBase(), 'bench-nginx-'));
  const root = path.join(dir, 'root');
  fs.mkdirSync(path.join(root, 'o'), { recursive: true });
  const port = await freePort();
  const conf = path.join(dir, 'nginx.conf');
  const log = path.join(dir, 'error.log');
  fs.writeFileSync(conf, config(dir, root, port, workers, accessLog, keepAlive));
  // A watchdog shell ends nginx and removes the folder when this process
  // is gone, even when it dies without running its exit handlers.
  const watch = `nginx -p "$1" -c "$2" -e "$3" & n=$!; trap 'kill $n; exit' TERM; ` +
    `while kill -0 ${process.pid} 2>/dev/null && kill -0 $n 2>/dev/null; do sleep 0.2; done; ` +
    'kill $n 2>/dev/null; wait $n; rm -rf "$1"';
  const child = spawn('sh', ['-c', watch, 'sh', dir, conf, log], { stdio: ['ignore', 'ignore', 'inherit'] });
  const stopNow = () => {
    if (child.exitCode === null) child.kill('SIGTERM');
  };
  const onSignal = () => {
    stopNow();
    process.exit(130);
  };
  process.once('exit', stopNow);
  process.once('SIGINT', onSignal);
  process.once('SIGTERM', onSignal);
  await accepting(port, child, log);
  return {
    port,
    root,
    async stop() {
      process.removeListener('exit', stopNow);
      process.removeListener('SIGINT', onSignal);
      process.removeListener('SIGTERM', onSignal);
      if (child.exitCode === null) {
        const ended = new Promise((r) => child.once('exit', r));
        child.kill('SIGTERM');
        await ended;
      }
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// The store as the storage fake uses it (`url`, `objects`), over the folder
// nginx serves: objects set for reads are written there, and an object read
// back is its length (what the fake checks of an upload).
function storeView({ port, root }) {
  const file = (key) => path.join(root, 'o', key);
  const objects = {
    set(key, bytes) {
      fs.mkdirSync(path.dirname(file(key)), { recursive: true });
      fs.writeFileSync(file(key), bytes);
      return objects;
    },
    get(key) {
      try {
        return { length: fs.statSync(file(key)).size };
      } catch {
        return undefined;
      }
    },
  };
  return {
    objects,
    file,
    url(key) {
      return `http://127.0.0.1:${port}/o/${key.split('/').map(encodeURIComponent).join('/')}?X-Sig=bench`;
    },
    // Removes the objects under `prefix`, so that the next push uploads again.
    clear(prefix) {
      fs.rmSync(file(prefix), { recursive: true, force: true });
    },
  };
}

module.exports = { startNginx, storeView, scratchBase };
