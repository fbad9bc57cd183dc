'use strict';
// Loads the native module and re-exports its classes and functions.
// COVALMERIC_NATIVE_PATH points at another build (for example a debug one).
const path = require('node:path');

const nativePath = process.env.COVALMERIC_NATIVE_PATH
  ? path.resolve(process.env.COVALMERIC_NATIVE_PATH)
  : path.join(__dirname, 'build', 'release', 'covalmeric.node');

const native = require(nativePath);

// The package's public names. One the module does not provide yet is left
// out rather than exported as undefined.
const NAMES = [
  'NativeSandboxClient',
  'NativeSandboxProxyClient',
  'NativeRepositoryClient',
  'FunctionAgentCore',
  'validateManagedName',
  'buildSandboxImage',
  'importSandboxImage',
];

for (const name of NAMES) {
  if (native[name] !== undefined) module.exports[name] = native[name];
}
