'use strict';
// A loopback forwarder in front of another fake: every request is passed on,
// except those `hold(req)` picks, which are read and never answered; those
// `after(req)` picks are passed on only once a held request has arrived.
// Each held request tells when its connection closes, so a test can see that
// the client abandoned a request it no longer needed.
//
//   const front = await startHold(platform.url, { hold: (r) => ..., after: (r) => ... });
//   ... a client on front.url ...
//   await front.held[0].closed;

const http = require('node:http');

async function startHold(target, { hold, after = () => false }) {
  const held = []; // { method, url, closed }
  const sockets = new Set();
  let arrived;
  const firstHeld = new Promise((res) => (arrived = res));

  const forward = (req, res, body) => {
    const up = http.request(`${target}${req.url}`, { method: req.method, headers: req.headers }, (answer) => {
      res.writeHead(answer.statusCode, answer.headers);
      answer.pipe(res);
    });
    up.on('error', () => req.socket.destroy());
    up.end(body);
  };

  const server = http.createServer((req, res) => {
    const holding = hold(req);
    // Listened for before the body is read: the client may give up at once.
    const closed = holding ? new Promise((res) => req.socket.once('close', res)) : null;
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', async () => {
      if (holding) {
        held.push({ method: req.method, url: req.url, closed });
        return arrived();
      }
      if (after(req)) await firstHeld;
      forward(req, res, Buffer.concat(chunks));
    });
  });
  server.on('connection', (s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
  });
  await new Promise((res) => server.listen(0, '127.0.0.1', res));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    held,
    close() {
      for (const s of sockets) s.destroy();
      return new Promise((res) => server.close(() => res()));
    },
  };
}

module.exports = { startHold };
