'use strict';
// The client over TLS as users reach the platform: nginx in front of the
// platform fake, speaking HTTP/1.1 on one server and HTTP/2 on another,
// with certificates made at start. Calls run in child processes, each
// given the test CA the way a user would (NODE_EXTRA_CA_CERTS, SSL_CERT_FILE,
// SSL_CERT_DIR), since the module reads them once per process.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { startTlsNginx, runNode } = require('../fakes/tls_nginx.js');
const { startPlatform } = require('../fakes/platform.js');

const INDEX = path.resolve(__dirname, '../../index.js');

// `call` (a NativeSandboxClient method and its arguments) against each URL
// in turn: the sandbox id it answered or its error's fields.
function callEach(urls, [method, ...args], env) {
  return runNode(`
    const { NativeSandboxClient } = require(${JSON.stringify(INDEX)});
    (async () => {
      const out = [];
      for (const url of ${JSON.stringify(urls)}) {
        try {
          const { json } = await new NativeSandboxClient(url, 'key')[${JSON.stringify(method)}](...${JSON.stringify(args)});
          out.push({ id: JSON.parse(json).sandbox_id });
        } catch (e) {
          out.push(JSON.parse(e.message));
        }
      }
      console.log(JSON.stringify(out));
    })();`, { env });
}

describe('over TLS through nginx', () => {
  let platform;
  let nginx;
  let sandboxId;
  let trust; // each way of naming the test CA, as a child's environment
  before(async () => {
    platform = await startPlatform();
    sandboxId = platform.addSandbox('default', {}).sandbox_id;
    nginx = await startTlsNginx({ upstream: platform.url });
    trust = {
      NODE_EXTRA_CA_CERTS: { NODE_EXTRA_CA_CERTS: nginx.caFile },
      SSL_CERT_FILE: { SSL_CERT_FILE: nginx.caFile },
      SSL_CERT_DIR: { SSL_CERT_DIR: nginx.certs.files.caDir },
    };
  });
  after(async () => {
    await nginx?.stop();
    await platform?.close();
  });

  test('getSandbox resolves over HTTP/1.1 and HTTP/2, whichever way the CA is given', async () => {
    for (const [how, env] of Object.entries(trust)) {
      const mark = nginx.mark();
      const got = await callEach([nginx.http1.url, nginx.http2.url], ['getSandbox', sandboxId], env);
      assert.deepEqual(got, [{ id: sandboxId }, { id: sandboxId }], how);
      const { requests } = await nginx.traffic(mark, { atLeast: 2 });
      assert.deepEqual(requests.map((r) => [r.port, r.protocol, r.status]),
        [[nginx.http1.port, 'HTTP/1.1', 200], [nginx.http2.port, 'HTTP/2.0', 200]], how);
    }
  });

  test('a certificate of the wrong name, expired, self-signed or of an unknown issuer is refused', async () => {
    // createSandbox is tried once: getSandbox would try each refusal again for seconds.
    const create = ['createSandbox', JSON.stringify({ image: 'img' })];
    const causes = {
      wrongName: /no alternative certificate subject name matches target host name '127\.0\.0\.1'/,
      expired: /certificate verify failed: certificate has expired/,
      selfSigned: /certificate verify failed: self-signed certificate/,
      unknownIssuer: /certificate verify failed: unable to get local issuer certificate/,
    };
    const cases = Object.keys(causes);
    const accepted = await nginx.accepted();
    const mark = nginx.mark();
    for (const [how, env] of Object.entries(trust)) {
      const got = await callEach(cases.map((c) => nginx.refused[c].url), create, env);
      cases.forEach((c, i) => {
        assert.equal(got[i].category, 'connection', `${c} with ${how}: ${JSON.stringify(got[i])}`);
        assert.match(got[i].message, causes[c], `${c} with ${how}`);
      });
    }
    // Without the CA even the good certificate is refused.
    const untrusted = await callEach([nginx.http1.url, nginx.http2.url], create, {});
    for (const e of untrusted) {
      assert.equal(e.category, 'connection');
      assert.match(e.message, causes.unknownIssuer);
    }
    // Each refusal was a handshake that reached nginx, and no request went through.
    assert.equal(await nginx.accepted() - accepted, cases.length * Object.keys(trust).length + untrusted.length);
    assert.deepEqual((await nginx.traffic(mark, { waitMs: 0 })).requests, []);
    assert.deepEqual(platform.calls('POST'), []);
  });
});
