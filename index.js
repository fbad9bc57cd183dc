'use strict';
// Loads the native module and re-exports its classes and functions.
// COVALMERIC_NATIVE_PATH points at another build (for example a debug one).
const path = require('node:path');

const nativePath = process.env.COVALMERIC_NATIVE_PATH
  ? path.resolve(process.env.COVALMERIC_NATIVE_PATH)
  : path.join(__dirname, 'build', 'release', 'covalmeric.node');

const native = require(nativePath);

// The package's public names.
module.exports = {
  NativeSandboxClient: native.NativeSandboxClient,
  NativeSandboxProxyClient: native.NativeSandboxProxyClient,
  NativeRepositoryClient: native.NativeRepositoryClient,
  FunctionAgentCore: native.FunctionAgentCore,
  validateManagedName: native.validateManagedName,
  buildSandboxImage: native.buildSandboxImage,
  importSandboxImage: native.importSandboxImage,
};
