'use strict';
// A walk through the SDK against the local fakes: create a sandbox, read it
// back, work inside it through its proxy, list the namespace's sandboxes and
// delete it; then a repository and a filesystem.
//   node examples/walkthrough.js
const { NativeSandboxClient } = require('..');
const { startPlatform } = require('../test/fakes/platform.js');
const { startProxy } = require('../test/fakes/proxy.js');
const { insideSandbox } = require('./inside_sandbox.js');
const { attachStorage } = require('../test/fakes/storage.js');
const { repositories } = require('./repositories.js');

const { describeError } = require('./describe_error.js');

async function main() {
  const platform = await startPlatform();
  console.log(`fake platform listening at ${platform.url}`);
  const client = new NativeSandboxClient(platform.url, 'example-token', null, null, 'examples', null, 30);
  try {
    const created = await client.createSandbox(JSON.stringify({
      image: 'python:3.12-slim',
      name: 'walkthrough',
      resources: { cpus: 2, memory_mb: 2048 },
      timeout_secs: 600,
    }));
    const { sandbox_id: id, status } = JSON.parse(created.json);
    console.log(`created sandbox ${id} (${status}), trace ${created.traceId}`);

    const info = JSON.parse((await client.getSandbox(id)).json);
    console.log(`  image      ${info.image}`);
    console.log(`  resources  ${info.resources.cpus} cpus, ${info.resources.memory_mb} MB`);
    console.log(`  namespace  ${info.namespace}`);
    console.log(`  proxy      ${client.selectSandboxProxyUrl(id, info.sandbox_url, info.routing_hint, null)}`);

    // The fake platform's sandbox_url points nowhere; a local fake proxy
    // stands in for the sandbox's own.
    const proxy = await startProxy({ sandboxId: id });
    try {
      await insideSandbox(client.connectProxy(proxy.url, id, info.routing_hint ?? null));
    } finally {
      await proxy.close();
    }

    const { sandboxes } = JSON.parse((await client.listSandboxes()).json);
    console.log(`${sandboxes.length} sandbox(es) in namespace "examples":`);
    for (const s of sandboxes) console.log(`  ${s.sandbox_id}  ${s.status}  ${s.name ?? ''}`);

    const trace = await client.deleteSandbox(id);
    console.log(`deleted sandbox ${id}, trace ${trace}`);

    try {
      await client.getSandbox(id);
    } catch (e) {
      console.log(`getting it again fails as expected: ${describeError(e)}`);
    }

    // The fake platform also serves the repository service on its origin.
    attachStorage(platform);
    await repositories(platform.url);
  } finally {
    await platform.close();
  }
}

main().catch((e) => {
  console.error(`walkthrough failed: ${describeError(e)}`);
  process.exit(1);
});
