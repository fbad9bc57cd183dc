'use strict';
// A builder sandbox's proxy: the fake proxy with the commands the image
// builds run emulated. "tar -xzf" really unpacks the uploaded archive (into
// a temporary folder, recorded back into the proxy's files), "/bin/sh -lc"
// answers the diagnostic scripts, and the offline rootfs builder reads
// spec.json and writes metadata.json.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { startProxy } = require('./proxy.js');

const BUILD_DIR = '/var/lib/covalmeric/rootfs-builder/build';
// Taken at load: tests point TMPDIR at folders they check for leftovers.
const TMP_BASE = os.tmpdir();

function walk(dir, prefix, out) {
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) walk(p, `${prefix}${e.name}/`, out);
    else out.push([`${prefix}${e.name}`, fs.readFileSync(p)]);
  }
  return out;
}

// The builder's output stream of `count` numbered lines of `bytes` bytes
// each ("0 xxx..."), written `perWrite` lines at a time, each write only
// once the socket took the one before; sent() counts the lines written.
function streamedLines({ count, bytes, perWrite = 256 }) {
  let sent = 0;
  function* pieces() {
    for (let i = 0; i < count; i += perWrite) {
      let text = '';
      for (let k = i; k < Math.min(count, i + perWrite); k++) {
        const line = `${k} `.padEnd(bytes, 'x');
        text += `data: ${JSON.stringify({ line, timestamp: 't', stream: 'stdout' })}\n\n`;
      }
      yield text;
      sent = Math.min(count, i + perWrite);
    }
  }
  return {
    response: () => ({ status: 200, headers: { 'content-type': 'text/event-stream' }, pieces: pieces(), end: 'close' }),
    sent: () => sent,
  };
}

// options: builderLines, builderExit, metadata(spec) → object, dmesg, df
// (texts), failCommand (a command name that exits 1), builderStream
// ({count, bytes, perWrite}: the builder's output is streamedLines; its
// sent() is the builder's streamedLines()).
async function startBuilder(options = {}) {
  const commands = [];
  const stream = options.builderStream ? streamedLines(options.builderStream) : null;
  let proxy = null;
  const tmp = fs.mkdtempSync(path.join(TMP_BASE, 'fake-builder-'));
  let specSeen = null;
  function onStart(spec, files) {
    const command = spec.command;
    const args = spec.args || [];
    commands.push({ command, args, user: spec.user, env: spec.env, working_dir: spec.working_dir });
    if (options.failCommand === command) return { exitCode: 1, lines: [{ line: `${command} failed`, stream: 'stderr' }] };
    if (command === 'tar' && args[0] === '-xzf') {
      const data = files.get(args[1]);
      if (!data) return { exitCode: 2, lines: [{ line: 'tar: no archive', stream: 'stderr' }] };
      const archive = path.join(tmp, 'context.tar.gz');
      const out = fs.mkdtempSync(path.join(tmp, 'x-'));
      fs.writeFileSync(archive, data);
      try {
        execFileSync('tar', ['-xzf', archive, '-C', out], { stdio: 'pipe' });
      } catch (e) {
        return { exitCode: 2, lines: [{ line: String(e.stderr), stream: 'stderr' }] };
      }
      for (const [rel, bytes] of walk(out, '', [])) files.set(`${args[3]}/${rel}`, bytes);
      return { exitCode: 0, lines: [] };
    }
    if (command === '/bin/sh') {
      const script = args[1] || '';
      const text = script.startsWith('dmesg') ? options.dmesg : script.includes('df -P') ? options.df : '';
      return { exitCode: 0, lines: (text || '').split('\n').filter(Boolean) };
    }
    if (command.endsWith('cv-rootfs-build')) {
      const specPath = args[args.indexOf('--spec') + 1];
      const metaPath = args[args.indexOf('--metadata-out') + 1];
      specSeen = JSON.parse(files.get(specPath).toString());
      const exitCode = options.builderExit ?? 0;
      if (exitCode === 0) {
        const meta = options.metadata ? options.metadata(specSeen) : {
          snapshot_format_version: 'v2',
          snapshot_size_bytes: 12345,
          rootfs_disk_bytes: specSeen.rootfsDiskBytes,
        };
        files.set(metaPath, Buffer.from(JSON.stringify(meta)));
      }
      if (stream) {
        // Every start goes through here: the daemon's pids count from 100.
        const pid = 100 + commands.length - 1;
        proxy.script('GET', `/api/v1/processes/${pid}/output/follow`, stream.response());
        return { exitCode, lines: [] };
      }
      return { exitCode, lines: options.builderLines || ['step 1/2', { line: 'warning: slow', stream: 'stderr' }] };
    }
    return { exitCode: 0, lines: [] };
  }
  proxy = await startProxy({ onStart });
  return {
    proxy,
    streamedLines: stream ? stream.sent : () => 0,
    url: proxy.url,
    files: proxy.files,
    commands,
    spec: () => specSeen,
    buildDir: BUILD_DIR,
    async close() {
      await proxy.close();
      fs.rmSync(tmp, { recursive: true, force: true });
    },
  };
}

module.exports = { startBuilder, BUILD_DIR };
