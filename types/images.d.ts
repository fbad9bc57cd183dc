// Image builds: buildSandboxImage and importSandboxImage with their option
// objects and progress events. Failures reject with an Error whose `code` is
// "GenericFailure" and whose `message` is the build error's plain text.

/** A value that is absent when `undefined` or `null`. */
type Maybe<T> = T | undefined | null;

export interface BuildEventJs {
  eventType: string;
  /** Only for "build_log" events. */
  stream?: string;
  message: string;
}

/** The properties a build and an import share. */
export interface SandboxImageCommonOptionsJs {
  apiUrl: string;
  bearerToken: string;
  registeredName?: string;
  /** Whole numbers from 0 to 2^32 - 1. */
  diskMb?: number;
  builderDiskMb?: number;
  /** The builder's CPU count; a build rejects one that is not finite. */
  cpus?: number;
  /** A whole number, 0 or more. */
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

export interface SandboxImageBuildOptionsJs extends SandboxImageCommonOptionsJs {
  dockerfilePath: string;
  dockerfileText?: string;
  contextDir?: string;
  buildArgs?: Record<string, string | undefined>;
}

export interface SandboxImageImportOptionsJs extends SandboxImageCommonOptionsJs {
  imageReference: string;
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
