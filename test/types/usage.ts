// Compiled (never run) by test/js/types.test.js: the declarations must accept
// ordinary use of the API and refuse misuse.
import {
  FileReadResult,
  JsonResult,
  NativeSandboxClient,
  NativeSandboxProxyClient,
  validateManagedName,
} from '../../index';

async function walk(): Promise<string> {
  const client = new NativeSandboxClient('http://127.0.0.1:1', 'token', null, undefined, 'default');
  const created: JsonResult = await client.createSandbox(JSON.stringify({ image: 'python:3.12' }));
  const id: string = JSON.parse(created.json).sandbox_id;
  const proxy: NativeSandboxProxyClient = client.connectProxy('http://localhost:9000', id);
  const file: FileReadResult = await proxy.readFile('/etc/hostname');
  validateManagedName('web');
  // @ts-expect-error ids are strings
  await client.getSandbox(42);
  const trace: string = await client.deleteSandbox(id);
  return file.data.toString('utf8') + trace + proxy.baseUrl();
}
void walk;
