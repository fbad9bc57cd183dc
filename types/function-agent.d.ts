// FunctionAgentCore: the function agent behind a JavaScript language runner.
// The runner loops on nextInput (one SdkInput as compact JSON text) and
// submitOutput (the JSON text of one SdkOutput). Both reject with an Error
// whose code is "GenericFailure" and whose message is the plain failure
// text; once the agent's runtime has stopped they reject with
// "embedded function-agent core stopped". Option conversion errors throw
// synchronously with the Node-API status name as code; a numeric option
// that is not a whole number in its range (0 to 4294967295, or up to
// 9223372036854 for ioTransferTimeoutMs) throws with code "InvalidArg".

import type { FunctionAgentOptions } from '../index';

export declare class FunctionAgentCore {
  constructor(options: FunctionAgentOptions);
  /** The next SdkInput as compact JSON text. */
  nextInput(): Promise<string>;
  /**
   * Hands the JSON text of one SdkOutput to the embedded runtime. Calls not
   * awaiting each other reach it in the order they were made.
   */
  submitOutput(outputJson: string): Promise<void>;
}
