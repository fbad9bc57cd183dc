'use strict';
// Builds a sandbox image from a small Dockerfile against the local fakes and
// prints every progress event: the rootfs route in a builder sandbox, then
// the same context through the Image Service.
//   node examples/build_image.js
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { buildSandboxImage } = require('..');
const { startPlatform } = require('../test/fakes/platform.js');
const { startBuilder } = require('../test/fakes/builder.js');
const { startImageService } = require('../test/fakes/images.js');

function show(event) {
  const stream = event.stream ? `[${event.stream}] ` : '';
  console.log(`  ${event.eventType.padEnd(9)} ${stream}${event.message}`);
}

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'build-image-example-'));
  const ctx = path.join(dir, 'hello');
  fs.mkdirSync(ctx);
  fs.writeFileSync(path.join(ctx, 'Dockerfile'), 'FROM python:3.12-slim\nCOPY app.py /app/app.py\nEXPOSE 8000\n');
  fs.writeFileSync(path.join(ctx, 'app.py'), 'print("hello")\n');

  const builder = await startBuilder();
  const platform = await startPlatform({ sandboxUrl: builder.url });
  const service = await startImageService();
  process.env.COVALMERIC_IMAGE_SERVICE_URL = `${service.url}/images/v4`;
  try {
    console.log('rootfs route:');
    const image = JSON.parse(await buildSandboxImage(
      { apiUrl: platform.url, bearerToken: 'example-token', dockerfilePath: path.join(ctx, 'Dockerfile') }, show));
    console.log(`registered image ${image.id} (${image.name})`);

    console.log('Image Service route:');
    const published = JSON.parse(await buildSandboxImage(
      { apiUrl: platform.url, bearerToken: 'example-token', dockerfilePath: path.join(ctx, 'Dockerfile'), cas: true }, show));
    console.log(`published image ${published.image_id}`);
  } finally {
    await service.close();
    await platform.close();
    await builder.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(e.message);
  process.exit(1);
});
