#!/usr/bin/env node
'use strict';
// Runs one fake for a C++ test: prints "PORT <n>" (and "CA <path>" with
// --tls), serves the control API under /__fake/ and exits when stdin closes.
//   POST /__fake/script    {"routes":[{"method","path","responses":[...]}]}
//   GET  /__fake/requests  recorded requests as JSON (body as base64);
//                          ?format=text gives one field per line for C++
//   POST /__fake/reset

const { startFake } = require('./server.js');

function textFormat(requests) {
  let out = '';
  for (const r of requests) {
    // Node hands HTTP/1 targets and header values over as latin1 strings:
    // one character per byte on the wire, so latin1 gives the bytes back.
    const enc = r.httpVersion.startsWith('1.') ? 'latin1' : 'utf8';
    const b64 = (s) => Buffer.from(s, enc).toString('base64');
    out += `REQUEST ${r.method} ${b64(r.target)} ${r.socket} ${r.httpVersion}\n`;
    for (let i = 0; i < r.rawHeaders.length; i += 2)
      out += `HEADER ${b64(r.rawHeaders[i])} ${b64(r.rawHeaders[i + 1])}\n`;
    out += `BODY ${r.body.toString('base64')}\nEND\n`;
  }
  return out;
}

async function main() {
  const fake = await startFake({ tls: process.argv.includes('--tls') });
  fake.setControl((req, res, body) => {
    const [p, q] = req.url.split('?');
    const reply = (status, text, type = 'application/json') => {
      res.writeHead(status, { 'content-type': type, 'content-length': Buffer.byteLength(text) });
      res.end(text);
    };
    try {
      if (req.method === 'POST' && p === '/__fake/script') {
        for (const r of JSON.parse(body.toString()).routes) fake.script(r.method, r.path, ...(r.responses || []));
        return reply(200, '{}');
      }
      if (req.method === 'POST' && p === '/__fake/reset') {
        fake.reset();
        return reply(200, '{}');
      }
      if (req.method === 'GET' && p === '/__fake/requests') {
        if (q === 'format=text') return reply(200, textFormat(fake.requests), 'text/plain');
        return reply(200, JSON.stringify(fake.requests.map((r) => ({ ...r, body: r.body.toString('base64') }))));
      }
      reply(404, '{}');
    } catch (e) {
      reply(400, JSON.stringify({ error: String(e) }));
    }
  });
  process.stdout.write(`PORT ${fake.port}\n`);
  if (fake.caFile) process.stdout.write(`CA ${fake.caFile}\n`);
  process.stdin.resume();
  const stop = () => fake.close().then(() => process.exit(0));
  process.stdin.on('end', stop);
  process.stdin.on('close', stop);
  process.on('SIGTERM', stop);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
