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
const path = require('node:path');
const { launchNginx, nginxMain, tempPaths, scratchBase } = require('../test/fakes/nginx.js');

function config(dir, root, port, workers, accessLog, keepAlive) {
  return `${nginxMain(dir, { workers })}
http {
  ${accessLog ? `log_format t '$msec $request_time $request_method $uri $status'; access_log ${accessLog} t;` : 'access_log off;'}
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000;
  keepalive_timeout ${keepAlive ? '60s' : '0'};
  ${tempPaths(dir)}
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

// Starts nginx; call it in the process that outlives the benchmark's
// children, which reach the files through storeView().
// Without keepAlive every request comes on a connection of its own, as each
// curl of the peers does: nginx binds a connection to the worker that took
// it, so a client's few long-lived connections may all share one or two
// workers, which then bound the upload whatever the client does.
async function startNginx({ workers = 8, accessLog = null, keepAlive = false } = {}) {
  let root;
  const nginx = await launchNginx({
    prefix: 'bench-nginx-',
    config: ({ dir, ports: [port] }) => {
      root = path.join(dir, 'root');
      fs.mkdirSync(path.join(root, 'o'), { recursive: true });
      return config(dir, root, port, workers, accessLog, keepAlive);
    },
  });
  return { port: nginx.ports[0], root, stop: () => nginx.stop() };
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
