// Type declarations of the native client: the classes and functions the
// module exports today (see the README's export table), one re-export each.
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

export interface BuildEventJs {
  eventType: string;
  /** Only for "build_log" events. */
  stream?: string;
  message: string;
}

export interface SandboxImageBuildOptionsJs {
  apiUrl: string;
  bearerToken: string;
  dockerfilePath: string;
  registeredName?: string;
  diskMb?: number;
  builderDiskMb?: number;
  cpus?: number;
  memoryMb?: number;
  isPublic?: boolean;
  organizationId?: string;
  projectId?: string;
  namespace?: string;
  useScopeHeaders?: boolean;
  userAgent?: string;
  dockerCompat?: boolean;
  dockerfileText?: string;
  contextDir?: string;
  cas?: boolean;
  buildArgs?: Record<string, string | undefined>;
}

export interface SandboxImageImportOptionsJs {
  apiUrl: string;
  bearerToken: string;
  imageReference: string;
  registeredName?: string;
  diskMb?: number;
  builderDiskMb?: number;
  cpus?: number;
  memoryMb?: number;
  isPublic?: boolean;
  organizationId?: string;
  projectId?: string;
  namespace?: string;
  useScopeHeaders?: boolean;
  userAgent?: string;
  dockerCompat?: boolean;
  cas?: boolean;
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
export { NativeSandboxProxyClient, RunProcessResult, validateManagedName } from './types/proxy-client';
