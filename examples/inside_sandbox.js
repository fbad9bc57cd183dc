'use strict';
// Working inside a sandbox through its proxy: run a command with its output
// shown as it arrives, then write a file and read it back.
//   node examples/inside_sandbox.js          (against the local fake proxy)
// or from another script:
//   await insideSandbox(proxyClient)  /  await insideSandbox(proxyUrl, { sandboxId })
const { NativeSandboxProxyClient } = require('..');

const { describeError } = require('./describe_error.js');

async function insideSandbox(proxy, options = {}) {
  const log = options.log || console.log;
  const client = typeof proxy === 'string'
    ? new NativeSandboxProxyClient(proxy, options.sandboxId || 'sb-example', options.apiKey ?? null)
    : proxy;
  log(`inside the sandbox through ${client.baseUrl()}`);

  const health = JSON.parse((await client.health()).json);
  log(`  daemon healthy: ${health.healthy}`);

  // Each event reaches the callback as it arrives; the promise settles after the last.
  const run = { command: 'echo', args: ['hello from', 'the sandbox'] };
  log(`$ ${run.command} ${run.args.join(' ')}`);
  const trace = await client.runProcessStreaming(JSON.stringify(run), (text) => {
    const ev = JSON.parse(text);
    if ('pid' in ev) log(`  [started pid ${ev.pid}]`);
    else if ('line' in ev) log(`  ${ev.stream ?? 'stdout'}> ${ev.line}`);
    else log(`  [exited ${ev.exit_code ?? `by signal ${ev.signal}`}${ev.oom_killed ? ', out of memory' : ''}]`);
  });
  log(`  run trace ${trace}`);

  const path = '/tmp/inside-sandbox.txt';
  const content = Buffer.from(`written at ${new Date().toISOString()}\n`);
  await client.writeFile(path, content);
  const back = await client.readFile(path);
  log(`wrote ${content.length} bytes to ${path}, read back ${back.data.length}: ${back.data.equals(content) ? 'same bytes' : 'DIFFERENT'}`);
  log(`  ${back.data.toString().trimEnd()}`);
  return { runTrace: trace, file: back.data };
}

module.exports = { insideSandbox };

if (require.main === module) {
  const { startProxy } = require('../test/fakes/proxy.js');
  (async () => {
    const fake = await startProxy({ sandboxId: 'sb-example' });
    try {
      await insideSandbox(fake.url, { sandboxId: 'sb-example' });
    } finally {
      await fake.close();
    }
  })().catch((e) => {
    console.error(`inside_sandbox failed: ${describeError(e)}`);
    process.exit(1);
  });
}
