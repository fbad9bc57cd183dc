// NativeSandboxProxyClient: work inside one sandbox through its proxy
// (processes and their output, files, PTY sessions, daemon information and
// health), and validateManagedName.
//
// Every asynchronous method rejects with an Error whose code is
// "GenericFailure" and whose message is the JSON text
// {"category":"internal"|"sdk_usage"|"remote_api"|"connection","message":string,"status":number|null}.
// Argument type errors are thrown synchronously. Methods retry retryable
// failures (502, 503, 504, connection failures, time-outs) up to 5 times,
// except runs and follows (tried once) and writeStdin (retried only when the
// request never reached the proxy).
//
// A process reference is a string: non-empty ASCII digits address a PID,
// anything else a managed process by name; "", "." and ".." are refused.

import type { FileReadResult, JsonResult } from '../index';

/** The result of runProcess. */
export interface RunProcessResult {
  traceId: string;
  /** One JSON text per run event, in arrival order: {"pid","started_at"}, an output event, or {"exit_code","signal","oom_killed"}. */
  events: string[];
}

export declare class NativeSandboxProxyClient {
  /**
   * @param proxyUrl the sandbox's proxy URL; a local one (localhost, 127.0.0.1) is used as given and routed by Host, and must carry no query or fragment
   * @param sandboxId the sandbox id
   * @param apiKey bearer token
   * @param organizationId scope, sent only together with projectId
   * @param projectId scope, sent only together with organizationId
   * @param routingHint sent as X-Covalmeric-Route-Hint on every request
   * @param userAgent user-agent override
   * @param requestTimeoutSec request timeout in seconds (positive, finite); bounds streams too
   */
  constructor(
    proxyUrl: string,
    sandboxId: string,
    apiKey?: string | null,
    organizationId?: string | null,
    projectId?: string | null,
    routingHint?: string | null,
    userAgent?: string | null,
    requestTimeoutSec?: number | null,
  );

  /** The proxy base URL requests go to. */
  baseUrl(): string;

  // Processes.
  /** `requestJson`: the daemon's start request (any JSON; a string "name" must pass validateManagedName). */
  startProcess(requestJson: string): Promise<JsonResult>;
  /** {"processes":[…]} with the keys of every object sorted. */
  listProcesses(): Promise<JsonResult>;
  getProcess(processRef: string): Promise<JsonResult>;
  /** Resolves with the trace id. */
  killProcess(processRef: string): Promise<string>;
  restartProcess(processRef: string): Promise<JsonResult>;
  /** `signal`: a 32-bit integer (fractions dropped). json: {"success":boolean}. */
  sendSignal(processRef: string, signal: number): Promise<JsonResult>;
  /** Resolves with the trace id. */
  writeStdin(processRef: string, data: Buffer): Promise<string>;
  /** Resolves with the trace id. */
  closeStdin(processRef: string): Promise<string>;

  // Output. json: {"pid","lines","line_count"}.
  getStdout(processRef: string): Promise<JsonResult>;
  getStderr(processRef: string): Promise<JsonResult>;
  getOutput(processRef: string): Promise<JsonResult>;
  /**
   * Follows the output: `callback` gets each line as the JSON text
   * {"line","timestamp","stream"}, in order; the promise resolves with the
   * trace id after the last one was delivered. Tried once.
   */
  followOutput(processRef: string, callback: (eventJson: string) => void): Promise<string>;
  followStdout(processRef: string, callback: (eventJson: string) => void): Promise<string>;
  followStderr(processRef: string, callback: (eventJson: string) => void): Promise<string>;

  // Runs (tried once).
  /** Runs a command to its end and collects its events. */
  runProcess(requestJson: string): Promise<RunProcessResult>;
  /** Runs a command; `callback` gets each event's JSON text as it arrives; resolves with the trace id after the last. */
  runProcessStreaming(requestJson: string, callback: (eventJson: string) => void): Promise<string>;

  // Files.
  /** `data` holds the file's bytes. */
  readFile(path: string): Promise<FileReadResult>;
  /** Resolves with the trace id. */
  writeFile(path: string, data: Buffer): Promise<string>;
  /** Resolves with the trace id. */
  deleteFile(path: string): Promise<string>;
  /** Streams the local file; fails if it changes size meanwhile. Resolves with the trace id. */
  uploadFile(remotePath: string, localPath: string): Promise<string>;
  /** json: {"path","entries":[{"name","is_dir","size","modified_at"}]}. */
  listDirectory(path: string): Promise<JsonResult>;

  // PTY sessions and the daemon.
  /** `requestJson` is passed through; json is the answer with sorted keys. */
  createPtySession(requestJson: string): Promise<JsonResult>;
  /** Resolves with the trace id. */
  deletePtySession(sessionId: string): Promise<string>;
  /** json: {"version","uptime_secs","running_processes","total_processes"}. */
  info(): Promise<JsonResult>;
  /** json: {"healthy":boolean}; false is a result, not an error. */
  health(): Promise<JsonResult>;
}

/**
 * Throws the binding's Error (category "internal", message "Client error: …")
 * when `name` is empty, contains "/", or is all ASCII digits.
 */
export declare function validateManagedName(name: string): undefined;
