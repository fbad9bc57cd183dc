// NativeRepositoryClient: repositories and native filesystems of the
// artifact storage (create, fork, archive, restore and delete repositories;
// branches, refs and the operations log; filesystems, their trees, head and
// snapshots; pushes, merges and file reads).
//
// The project is never an argument: every method resolves the client's
// storage project once (from a storage token, or COVALMERIC_GIT_TOKEN) and
// authenticates with a storage credential cached per client while fresh.
// Every asynchronous method rejects with an Error whose code is
// "GenericFailure" and whose message is the JSON text
// {"category":"internal"|"sdk_usage"|"remote_api"|"connection","message":string,"status":number|null}.
// Argument type errors are thrown synchronously. Methods retry 502, 503, 504,
// connection failures and time-outs up to 5 times, except gitRepoUrl,
// forkFilesystem, listFilesystemSnapshots, retainFilesystemSnapshot,
// deleteFilesystemSnapshot and the pushFilesystem methods, whose storage
// requests retry 429 and 5xx answers themselves.

import type {
  FileReadResult,
  FilesystemFilePathWrite,
  FilesystemFileWrite,
  FilesystemPathTransfer,
  JsonResult,
} from '../index';

/** A value that is absent when `undefined` or `null`. */
type Maybe<T> = T | undefined | null;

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
