// ES module face of index.js: the same values under the same names.
import native from './index.js';

export const {
  NativeSandboxClient,
  NativeSandboxProxyClient,
  NativeRepositoryClient,
  FunctionAgentCore,
  validateManagedName,
  buildSandboxImage,
  importSandboxImage,
} = native;

export default native;
