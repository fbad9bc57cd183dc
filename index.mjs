// ES module face of index.js: the same values under the same names. Named
// exports are static, so a class or function joins this list once built.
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
