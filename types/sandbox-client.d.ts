// NativeSandboxClient: the platform's sandbox API (sandboxes, pools,
// snapshots, archived sandboxes, logs and file-system mounts).
//
// Every asynchronous method rejects with an Error whose code is
// "GenericFailure" and whose message is the JSON text
// {"category":"internal"|"sdk_usage"|"remote_api"|"connection","message":string,"status":number|null}.
// Argument type errors are thrown synchronously.

import type { JsonResult, NativeSandboxProxyClient } from '../index';

export declare class NativeSandboxClient {
  /**
   * @param apiUrl platform API URL; a local URL (localhost, 127.0.0.1) takes namespaced paths
   * @param apiKey bearer token
   * @param organizationId scope, sent only together with projectId
   * @param projectId scope, sent only together with organizationId
   * @param namespace namespace of the paths; "default" when absent
   * @param userAgent user-agent override
   * @param requestTimeoutSec request timeout in seconds (positive, finite)
   */
  constructor(
    apiUrl: string,
    apiKey?: string | null,
    organizationId?: string | null,
    projectId?: string | null,
    namespace?: string | null,
    userAgent?: string | null,
    requestTimeoutSec?: number | null,
  );

  /** `requestJson`: a CreateSandboxRequest as JSON text. Tried once. */
  createSandbox(requestJson: string): Promise<JsonResult>;
  /** Claims a warm sandbox; with `requestJson` ({"file_systems":[…]}) the server must acknowledge it. Tried once. */
  claimSandbox(poolId: string, requestJson?: string | null): Promise<JsonResult>;
  getSandbox(sandboxId: string): Promise<JsonResult>;
  /** {"sandboxes":[…]} with the keys of every object sorted. */
  listSandboxes(): Promise<JsonResult>;
  /** `requestJson`: {"name"?, "allow_unauthenticated_access"?, "exposed_ports"?, "network"?: object | null}. */
  updateSandbox(sandboxId: string, requestJson: string): Promise<JsonResult>;
  /** Resolves with the trace id. */
  deleteSandbox(sandboxId: string): Promise<string>;
  /** Resolves with the trace id. */
  suspendSandbox(sandboxId: string): Promise<string>;
  /** Resolves with the trace id. */
  resumeSandbox(sandboxId: string): Promise<string>;
  /** `times`: an integer from 0 to 4294967295. Tried once. */
  copySandbox(sandboxId: string, times: number): Promise<JsonResult>;

  createSnapshot(sandboxId: string, snapshotType?: 'memory' | 'filesystem' | null): Promise<JsonResult>;
  getSnapshot(snapshotId: string): Promise<JsonResult>;
  /** {"snapshots":[…]} with the keys of every object sorted. */
  listSnapshots(): Promise<JsonResult>;
  /** Resolves with the trace id. */
  deleteSnapshot(snapshotId: string): Promise<string>;

  /** `requestJson`: the pool settings ({"resources":{…}, "image"?, "timeout_secs"?, …}). */
  createPool(requestJson: string): Promise<JsonResult>;
  getPool(poolId: string): Promise<JsonResult>;
  /** {"pools":[…]} with the keys of every object sorted. */
  listPools(): Promise<JsonResult>;
  /** Without "network" in the settings, the pool's current network policy is kept. */
  updatePool(poolId: string, requestJson: string): Promise<JsonResult>;
  /** Resolves with the trace id. */
  deletePool(poolId: string): Promise<string>;

  /** `requestJson`: {"sandbox_id", "levels": [...], "process_ids": [...], "head"?, "tail"?, "body"?, "next_token"?}. */
  getSandboxLogs(requestJson: string): Promise<JsonResult>;
  listSandboxLogProcesses(sandboxId: string): Promise<JsonResult>;
  /** `limit`: an integer from 0 to 4294967295. */
  listArchivedSandboxes(
    limit?: number | null,
    cursor?: string | null,
    direction?: 'forward' | 'backward' | null,
  ): Promise<JsonResult>;
  getArchivedSandbox(sandboxId: string): Promise<JsonResult>;

  attachFileSystem(
    sandboxId: string,
    fileSystemId: string,
    mountPath: string,
    readOnly?: boolean | null,
    prefetch?: boolean | null,
    snapshotId?: string | null,
    owner?: string | null,
  ): Promise<JsonResult>;
  detachFileSystem(sandboxId: string, mountPath: string): Promise<JsonResult>;

  /** A proxy client with this client's token, scope and user agent. */
  connectProxy(
    proxyUrl: string,
    sandboxId: string,
    routingHint?: string | null,
    requestTimeoutSec?: number | null,
  ): NativeSandboxProxyClient;
  /** The trimmed sandbox URL, else the trimmed override; throws when both are blank. */
  selectSandboxProxyUrl(
    sandboxId: string,
    sandboxUrl?: string | null,
    routingHint?: string | null,
    overrideUrl?: string | null,
  ): string;
}
