// Compiled (never run) by test/js/types.test.js: the declarations must accept
// ordinary use of the API and refuse misuse.
import {
  FileReadResult,
  JsonResult,
  NativeRepositoryClient,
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

async function repositories(): Promise<string> {
  const repos = new NativeRepositoryClient('http://127.0.0.1:1', 'token', null, null, null, 30);
  const created: JsonResult = await repos.createRepo('data', null);
  const url: string = await repos.gitRepoUrl('data');
  await repos.pushFilesystemFiles('fs', [{ path: 'a', content: Buffer.from('x') }], [], [], [], 'm', 'main');
  // @ts-expect-error a write needs its content
  await repos.pushFilesystemFiles('fs', [{ path: 'a' }], [], [], [], 'm', 'main');
  return created.json + url + (await repos.gitCredential());
}
void repositories;
