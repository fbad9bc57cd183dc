// Type declarations of the native client: the classes and functions the
// module exports (see the README's export table), one re-export each.
// Failures of SDK calls reject (or throw) an Error whose `code` is
// "GenericFailure" and whose `message` is the JSON text
// {"category":…,"message":…,"status":…}; argument conversion failures throw
// synchronously with the Node-API status name as `code`.

/// <reference types="node" />

/** A value that is absent when `undefined` or `null`. */
type Maybe<T> = T | undefined | null;

export interface JsonResult {
  /** Trace id of the request that produced the result (32 hex digits). */
  traceId: string;
  /** The result as JSON text. */
  json: string;
}

export interface FileReadResult {
  traceId: string;
  data: Buffer;
  /** Present only when the reading operation knows it. */
  contentId?: string;
  /** Present only when known; above 2^53 it loses precision. */
  fullSize?: number;
}

export interface FilesystemFileWrite {
  path: string;
  content: Buffer;
}

export interface FilesystemFilePathWrite {
  path: string;
  localPath: string;
}

export interface FilesystemPathTransfer {
  from: string;
  to: string;
}

export interface FunctionAgentOptions {
  functionServiceUrl: string;
  registrationToken: string;
  agentId?: string;
  incarnation?: string;
  heartbeatIntervalMs?: number;
  requestTimeoutMs?: number;
  ioTransferTimeoutMs?: number;
  registrationAttempts?: number;
  registrationRetryMs?: number;
  maxEventsPerHeartbeat?: number;
  maxOutboxEvents?: number;
  shutdownTimeoutMs?: number;
  secretServiceWorkloadUrl?: string;
  credentialRequestTimeoutMs?: number;
}

/** Receives each streamed event as one JSON text. */
export type EventCallback = (eventJson: string) => void;

export { NativeSandboxClient } from './types/sandbox-client';
export { NativeRepositoryClient } from './types/repository-client';
export { NativeSandboxProxyClient, RunProcessResult, validateManagedName } from './types/proxy-client';
export { BuildEventJs, SandboxImageBuildOptionsJs, SandboxImageImportOptionsJs, buildSandboxImage, importSandboxImage } from './types/images';
export { FunctionAgentCore } from './types/function-agent';
