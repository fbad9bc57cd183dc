// Reads and publications of native filesystem files on the storage client:
// a file read through its read plan and signed part URLs, with the checked
// proxy read where the direct route cannot serve it, and the direct
// publication (metadata-only, or pieces uploaded through an upload lease and
// committed by one publish request).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sdk/storage/header_values.h"
#include "sdk/storage/publish_sources.h"
#include "sdk/storage/read_parts.h"
#include "sdk/storage/read_plan.h"
#include "sdk/storage/storage.h"

namespace cov::sdk::storage {

// ---- Reads -------------------------------------------------------------------

struct Materialized {
  std::string trace_id;  // of the first read-plan request
  FileBytes data;
  std::string content_id;
  std::uint64_t logical_len = 0;  // of the whole file, also for a range
};
using FilesystemReadOutcome = std::variant<Materialized, NeedsProxy>;

// Each "/"-separated piece percent-encoded on its own.
std::string encode_native_path(std::string_view path);

// Ranged GETs of signed URLs on `http`: only a Range header, no
// authorization or trace header, and the URL's query never in a text.
PartGet signed_part_get(http::Client http);

// The read plan, the parts the range needs, their fetch and checks; a read
// the direct route cannot serve answers NeedsProxy.
Task<FilesystemReadOutcome> read_filesystem_file(
    const ArtifactStorageClient& c, const GitCredential& cred, const std::string& project,
    const std::string& name, const std::string& encoded_path,
    const std::optional<std::string>& snapshot, std::optional<ByteRange> range);

struct ProxyRead {
  FileBytes data;
  std::uint64_t total = 0;
  std::string trace_id;
};
// The file through the filesystem proxy, checked against the plan's identity
// (content id, algorithm, length; Content-Range must name exactly the range
// asked for); a whole file is verified.
Task<ProxyRead> proxy_read_filesystem_file(const ArtifactStorageClient& c,
                                           const GitCredential& cred, const std::string& project,
                                           const std::string& name, const std::string& encoded_path,
                                           const std::optional<std::string>& snapshot,
                                           std::optional<ByteRange> range,
                                           const CompleteIdentity& identity);

// ---- Publication -------------------------------------------------------------

inline constexpr std::size_t kMetadataOnlyLimit = 128;

// One signed PUT of a piece on StorageSchedule: transport failures, 429 and
// 500-599 are tried again. A file piece is opened and read again from disk
// for each attempt and hashed as it is sent: bytes that no longer match its
// blob id fail the upload before its last byte leaves.
Task<void> upload_piece(http::Client http, const NativeDirectBlobTarget& target,
                        const PieceSource& source);

// The changes of one publication.
struct FilesystemChanges {
  std::vector<MemoryWrite> memory;
  std::vector<FileWrite> files;
  std::vector<std::string> deletes;
  std::vector<PathTransfer> moves, copies;
};

// One publication: the filesystem, the repository credential it is made
// with, the changes, the message and the operation id.
struct FilesystemPublication {
  std::string project, name;
  std::string git_username, token;
  FilesystemChanges changes;
  std::string message, operation_id;
};

// Publishes one set of changes; the trace id is that of the fs/mutations or
// fs/publish request. The publish request is the only step that changes the
// filesystem: nothing is published when any earlier step fails.
Task<Traced<NativeDirectPublishResponse>> publish_filesystem(const ArtifactStorageClient& c,
                                                             FilesystemPublication publication);

}  // namespace cov::sdk::storage
