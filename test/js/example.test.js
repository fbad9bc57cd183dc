'use strict';
// The README's walk-through runs end to end against the fakes.
const { test } = require('node:test');
const assert = require('node:assert');
const { spawnSync } = require('node:child_process');
const path = require('node:path');

test('examples/walkthrough.js completes', () => {
  const r = spawnSync(process.execPath, [path.join(__dirname, '..', '..', 'examples', 'walkthrough.js')],
    { encoding: 'utf8', timeout: 60000 });
  assert.strictEqual(r.status, 0, r.stdout + r.stderr);
  assert.match(r.stdout, /created sandbox \S+ \(running\)/);
  assert.match(r.stdout, /read back \d+: same bytes/);
  assert.match(r.stdout, /getting it again fails as expected: remote_api 404/);
  assert.match(r.stdout, /head generation \d+, snapshot/);
});
