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

/** Resolves with compact JSON text describing the built image. */
export declare function buildSandboxImage(
  options: SandboxImageBuildOptionsJs,
  onEvent?: Maybe<(event: BuildEventJs) => void>,
): Promise<string>;

export declare function importSandboxImage(
  options: SandboxImageImportOptionsJs,
  onEvent?: Maybe<(event: BuildEventJs) => void>,
): Promise<string>;
