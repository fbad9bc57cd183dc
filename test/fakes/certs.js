'use strict';
// Throw-away certificates made with the openssl CLI: a test CA and a server
// certificate for 127.0.0.1/localhost, and on request the certificates a
// client must refuse. Every server certificate shares one key.
//   const c = makeCertificates({ refused: true });
//   c.caFile, c.key, c.cert                  // the CA's file, the server's key and certificate (Buffers)
//   c.files.server.{cert,key}, c.files.expired.{cert,key} ...  // paths (one key file for all)
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

const run = (args) => execFileSync('openssl', args, { stdio: 'pipe' });
const newKey = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes'];
const LEAF = 'basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n';
const HERE = 'IP:127.0.0.1,DNS:localhost';

// A CA in its own folder, with what `openssl ca` keeps of the certificates
// it issued; `openssl ca` because it alone sets a validity in the past.
function makeCa(dir, name, subject) {
  const home = path.join(dir, name);
  fs.mkdirSync(home);
  const f = (n) => path.join(home, n);
  run(['req', '-x509', ...newKey, '-keyout', f('key.pem'), '-out', f('cert.pem'), '-days', '2',
    '-subj', `/CN=${subject}`,
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign']);
  fs.writeFileSync(f('index.txt'), '');
  fs.writeFileSync(f('ca.cnf'), `[ca]\ndefault_ca = d\n[d]\ndatabase = ${f('index.txt')}\n` +
    `new_certs_dir = ${home}\nrand_serial = yes\ndefault_md = sha256\npolicy = p\nunique_subject = no\n` +
    '[p]\ncommonName = supplied\n');
  return { home, cert: f('cert.pem'), key: f('key.pem'), config: f('ca.cnf') };
}

// A server certificate for the request `csr`, named `subject` and `names`
// (subjectAltName), valid from now for 2 days or over `dates` [start, end].
function issue(ca, csr, out, { subject = '127.0.0.1', names = HERE, dates = null } = {}) {
  const ext = `${out}.ext`;
  fs.writeFileSync(ext, `subjectAltName=${names}\n${LEAF}`);
  const validity = dates ? ['-startdate', dates[0], '-enddate', dates[1]] : ['-days', '2'];
  run(['ca', '-batch', '-notext', '-config', ca.config, '-cert', ca.cert, '-keyfile', ca.key,
    '-in', csr, '-out', out, '-subj', `/CN=${subject}`, '-extfile', ext, ...validity]);
  return out;
}

// `refused`: also the server certificates that verification must refuse:
// wrongName (for wrong.test only), expired (2020), selfSigned (its own
// issuer) and unknownIssuer (from a CA nobody trusts); and caDir, a
// folder holding the CA under its hash name (for SSL_CERT_DIR).
// `dir`: the folder to write into (its owner removes it); a new temporary
// one by default.
function makeCertificates({ refused = false, dir = fs.mkdtempSync(path.join(os.tmpdir(), 'fake-tls-')) } = {}) {
  const f = (n) => path.join(dir, n);
  const ca = makeCa(dir, 'ca', 'fake test CA');
  run(['req', '-new', ...newKey, '-keyout', f('server.key'), '-out', f('server.csr'), '-subj', '/CN=127.0.0.1']);
  const leaf = (cert) => ({ cert, key: f('server.key') });
  const files = {
    ca: ca.cert,
    key: f('server.key'),
    server: leaf(issue(ca, f('server.csr'), f('server.pem'))),
  };
  if (refused) {
    files.wrongName = leaf(issue(ca, f('server.csr'), f('wrong-name.pem'), { subject: 'wrong.test', names: 'DNS:wrong.test' }));
    files.expired = leaf(issue(ca, f('server.csr'), f('expired.pem'), { dates: ['20200101000000Z', '20200102000000Z'] }));
    run(['req', '-x509', '-key', f('server.key'), '-out', f('self-signed.pem'), '-days', '2', '-subj', '/CN=127.0.0.1',
      '-addext', `subjectAltName=${HERE}`, '-addext', 'basicConstraints=CA:FALSE', '-addext', 'extendedKeyUsage=serverAuth']);
    files.selfSigned = leaf(f('self-signed.pem'));
    const other = makeCa(dir, 'other-ca', 'unknown test CA');
    files.unknownIssuer = leaf(issue(other, f('server.csr'), f('unknown-issuer.pem')));
    files.caDir = f('ca-dir');
    fs.mkdirSync(files.caDir);
    fs.copyFileSync(ca.cert, path.join(files.caDir, 'ca.pem'));
    run(['rehash', files.caDir]);
  }
  return {
    dir,
    caFile: ca.cert,
    key: fs.readFileSync(files.key),
    cert: fs.readFileSync(files.server.cert),
    files,
  };
}

module.exports = { makeCertificates };
