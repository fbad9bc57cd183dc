'use strict';
// A minimal language runner: one FunctionAgentCore, the nextInput /
// submitOutput loop, and one function call served by the local fake
// Function Service. Run: node examples/language_runner.js
const { FunctionAgentCore } = require('..');
const { startFunctionService } = require('../test/fakes/function_service.js');

const functions = {
  // The user function: bytes in, bytes out.
  greet: (input) => Buffer.from(`hello, ${input.toString() || 'world'}`),
};

async function main() {
  const service = await startFunctionService();
  service.queued.assignments.push({
    attempt_id: 'attempt-1', fence_token: 1, function_run_id: 'run-1', request_id: 'req-1',
    namespace: 'demo', application: 'app', application_version: '1', function: 'greet',
    timeout_ms: 30000, initialization_timeout_ms: 30000, call_metadata_base64: '',
    application_code_sha256: '', inputs: [{ data_base64: Buffer.from('runner').toString('base64') }],
  });

  const agent = new FunctionAgentCore({
    functionServiceUrl: service.url, registrationToken: 'demo-token', heartbeatIntervalMs: 50,
  });
  await agent.submitOutput(JSON.stringify({ type: 'initialized' }));

  service.until(() => service.eventsOf('result').length).then((events) => {
    console.error('Function Service received:', JSON.stringify(service.eventsOf('result')[0].result));
    process.kill(process.pid, 'SIGTERM'); // the agent stops; nextInput then rejects
  });

  for (;;) {
    let input;
    try {
      input = JSON.parse(await agent.nextInput());
    } catch (e) {
      console.error('runner stops:', e.message);
      break;
    }
    if (input.type !== 'assignment') continue;
    const a = input.assignment;
    const data = Buffer.from(a.inputs[0]?.data_base64 || '', 'base64');
    const out = functions[a.function](data);
    await agent.submitOutput(JSON.stringify({
      type: 'success', attempt_id: a.attempt_id,
      result: { type: 'value', output_base64: out.toString('base64'), metadata_base64: '', content_type: 'text/plain' },
    }));
  }
  await service.close();
}

main();
