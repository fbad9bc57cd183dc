'use strict';
// A loopback HTTPS Secret Service (the fakes' test CA). Every resolution
// request is checked the way the real service would: the signed text is
// rebuilt from the request and verified with crypto.verify against the
// workload public key it names. Answers come from a script (status,
// headers, body) or, by default, resolve the values a test registered.

const https = require('node:https');
const crypto = require('node:crypto');
const { makeCertificates } = require('./server');

function verifySignature(req, body) {
  const token = (req.headers.authorization || '').replace(/^Bearer /, '');
  const text = ['covalmeric-secret-resolve-v1', 'POST', '/workload/v1/resolve',
    req.headers['x-covalmeric-workload-timestamp'], req.headers['x-covalmeric-workload-kind'],
    body.consumer_id, token].join('\n');
  const point = Buffer.from(req.headers['x-covalmeric-workload-public-key'] || '', 'base64url');
  if (point.length !== 65) return false;
  const key = crypto.createPublicKey({
    key: { kty: 'EC', crv: 'P-256', x: point.subarray(1, 33).toString('base64url'), y: point.subarray(33).toString('base64url') },
    format: 'jwk',
  });
  const sig = Buffer.from(req.headers['x-covalmeric-workload-signature'] || '', 'base64url');
  return crypto.verify('sha256', Buffer.from(text), { key, dsaEncoding: 'ieee-p1363' }, sig);
}

async function startSecretService() {
  const certs = makeCertificates();
  const state = { requests: [], script: [], values: [], caFile: certs.caFile };
  const server = https.createServer({ key: certs.key, cert: certs.cert }, (req, res) => {
    const parts = [];
    req.on('data', (c) => parts.push(c));
    req.on('end', () => {
      const raw = Buffer.concat(parts).toString();
      let body = {};
      try { body = JSON.parse(raw); } catch { /* recorded as is */ }
      const verified = verifySignature(req, body);
      state.requests.push({ path: req.url, headers: req.headers, body, verified });
      const s = state.script.shift();
      if (s && s.hang) return; // never answers
      if (s) {
        const data = Buffer.from(s.body === undefined ? '' : (typeof s.body === 'string' ? s.body : JSON.stringify(s.body)));
        res.writeHead(s.status || 200, Object.assign({ 'content-length': data.length }, s.headers || {}));
        return res.end(data);
      }
      if (!verified) {
        res.writeHead(401, { 'content-length': 0 });
        return res.end();
      }
      const data = Buffer.from(JSON.stringify({ grant_id: state.grantId, values: state.values }));
      res.writeHead(200, { 'cache-control': 'no-store', 'content-type': 'application/json', 'content-length': data.length });
      res.end(data);
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  state.url = `https://127.0.0.1:${server.address().port}/`;
  state.close = () => new Promise((r) => { server.closeAllConnections(); server.close(r); });
  return state;
}

module.exports = { startSecretService };
