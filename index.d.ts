// Type declarations of the native client: four classes and three functions.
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



export declare class NativeRepositoryClient {
  constructor(
    apiUrl: string,
    apiKey?: Maybe<string>,
    organizationId?: Maybe<string>,
    projectId?: Maybe<string>,
    userAgent?: Maybe<string>,
    requestTimeoutSec?: Maybe<number>,
  );
  /** Resolves with the trace id. */
  archiveRepo(name: string): Promise<string>;
  commitConflicts(name: string, commit: string): Promise<JsonResult>;
  commitStatus(name: string, jobId: string): Promise<JsonResult>;
  /** Resolves with JSON text. */
  createFilesystem(name: string): Promise<string>;
  createRepo(name: string, defaultBranch?: Maybe<string>): Promise<JsonResult>;
  deleteBranch(name: string, branch: string): Promise<string>;
  /** Resolves with the trace id, or the empty text. */
  deleteFilesystem(name: string): Promise<string>;
  deleteFilesystemSnapshot(name: string, snapshotId: string): Promise<string>;
  deleteRepo(name: string): Promise<string>;
  filesystemMeta(name: string): Promise<JsonResult>;
  filesystemRefStatus(name: string, ref: string): Promise<JsonResult>;
  forkFilesystem(name: string, base: string, snapshot?: Maybe<string>): Promise<JsonResult>;
  forkRepo(name: string, base: string): Promise<JsonResult>;
  /** Resolves with JSON text. */
  gitCredential(name?: Maybe<string>): Promise<string>;
  /** Resolves with a URL. */
  gitRepoUrl(name: string): Promise<string>;
  listBranches(name: string): Promise<JsonResult>;
  listFilesystemSnapshots(name: string): Promise<JsonResult>;
  listFilesystemTree(name: string, path: string, snapshot: string): Promise<JsonResult>;
  listFilesystems(): Promise<JsonResult>;
  listOperations(name: string): Promise<JsonResult>;
  listRefs(name: string): Promise<JsonResult>;
  listRepos(): Promise<JsonResult>;
  mergeRepo(
    name: string,
    ours: string,
    theirs: string,
    noCommit: boolean,
    deep: boolean,
    materialize: boolean,
    message?: Maybe<string>,
    base?: Maybe<string>,
  ): Promise<JsonResult>;
  pushFilesystemFiles(
    name: string,
    writes: FilesystemFileWrite[],
    deletes: string[],
    moves: FilesystemPathTransfer[],
    copies: FilesystemPathTransfer[],
    message: string,
    ref: string,
    operationId?: Maybe<string>,
  ): Promise<JsonResult>;
  pushFilesystemPaths(
    name: string,
    writes: FilesystemFilePathWrite[],
    message: string,
    ref: string,
    operationId?: Maybe<string>,
  ): Promise<JsonResult>;
  pushWorktree(
    name: string,
    worktreePath: string,
    branch: string,
    message: string,
    expectOid?: Maybe<string>,
  ): Promise<JsonResult>;
  readFilesystemFile(
    name: string,
    path: string,
    snapshot: string,
    offset?: Maybe<number>,
    length?: Maybe<number>,
  ): Promise<FileReadResult>;
  repoInfo(name: string): Promise<JsonResult>;
  restoreRepo(name: string): Promise<string>;
  retainFilesystemSnapshot(name: string, message: string, requestId: string): Promise<JsonResult>;
}



/** Resolves with compact JSON text describing the built image. */
export declare function buildSandboxImage(
  options: SandboxImageBuildOptionsJs,
  onEvent?: Maybe<(event: BuildEventJs) => void>,
): Promise<string>;

export declare function importSandboxImage(
  options: SandboxImageImportOptionsJs,
  onEvent?: Maybe<(event: BuildEventJs) => void>,
): Promise<string>;

export { NativeSandboxClient } from './types/sandbox-client';
export { NativeSandboxProxyClient, RunProcessResult, validateManagedName } from './types/proxy-client';
export { FunctionAgentCore } from './types/function-agent';
