#!/usr/bin/env node
'use strict';
// Fails when a file of src/ includes a layer it may not use: each folder may
// include only itself and the folders its row names (see README, Layout);
// and when a file outside src/runtime reaches into the runtime's internals
// (its public pieces are the channels, windows, slots and rt::suspend).
const fs = require('node:fs');
const path = require('node:path');

const src = path.join(__dirname, '..', 'src');
const base = ['base'];
const runtime = [...base, 'runtime'];
const http = [...runtime, 'http'];
const client = [...http, 'sdk/client'];
const ALLOWED = {
  base,
  runtime,
  http,
  'sdk/client': client,
  'sdk/sandboxes': client,
  'sdk/proxy': client,
  'sdk/storage': client,
  'sdk/ingest': [...client, 'sdk/storage'],
  'sdk/images': [...client, 'sdk/sandboxes', 'sdk/proxy'],
  'agent/messages': base,
  agent: [...http, 'agent/messages'],
  // The JavaScript-facing values and conversions, on the SDK core alone.
  binding: client,
  node: [...client, 'sdk/sandboxes', 'sdk/proxy', 'sdk/storage', 'sdk/ingest', 'sdk/images', 'agent', 'binding'],
};
// The layer a path under src/ belongs to: its longest matching row.
const layerOf = (rel) =>
  Object.keys(ALLOWED)
    .filter((l) => rel === l || rel.startsWith(`${l}/`))
    .sort((a, b) => b.length - a.length)[0];

// rt::detail by any spelling, or its pieces named through a nearer namespace.
const RUNTIME_INTERNALS = /\brt::detail\b|\bdetail::(suspend|Waker|WakeState|BlockingSlot|run_into)\b/;

const faults = [];
const visit = (dir) => {
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) visit(p);
    else if (/\.(cc|h)$/.test(e.name)) check(p);
  }
};
function check(file) {
  const rel = path.relative(src, file);
  const layer = layerOf(rel);
  if (!layer) return;
  // A folder's tests may use its fakes and test helpers of the layers it uses.
  const allowed = new Set([layer, ...ALLOWED[layer], ...ALLOWED[layer].map((l) => `${l}/testing`)]);
  const lines = fs.readFileSync(file, 'utf8').split('\n');
  lines.forEach((line, i) => {
    if (layer !== 'runtime' && RUNTIME_INTERNALS.test(line)) {
      faults.push(`${rel}:${i + 1}: only src/runtime may use the runtime's internals (rt::detail)`);
    }
    const m = /^#include "([^"]+)"/.exec(line);
    if (!m) return;
    const target = layerOf(m[1]);
    if (!target || allowed.has(target)) return;
    if (/_test\.cc$/.test(file) && m[1].includes('/testing/')) return;
    faults.push(`${rel}:${i + 1}: ${layer} may not include "${m[1]}" (${target})`);
  });
}
visit(src);
if (faults.length) {
  console.error(`layering: ${faults.length} line(s) against the layers\n${faults.join('\n')}`);
  process.exit(1);
}
console.log('layering: every include keeps to its layer, and rt::detail to src/runtime');
