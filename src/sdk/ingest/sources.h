// Push sources and their hashing: where an entry's bytes come from, the
// repository path rule, the chunk-and-hash worker (FastCDC cuts, SHA-256 per
// chunk and the git blob id in one pass) and the operations over the hashed
// records with which a push plans its queries and uploads.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "sdk/client/sdk_error.h"
#include "sdk/ingest/digest.h"
#include "sdk/ingest/fastcdc.h"

namespace cov::sdk::ingest {

// Shared, immutable bytes: a retry or a second reader never copies them.
using Bytes = std::shared_ptr<const std::string>;

struct ChunkRef {
  Sha256Digest digest{};
  std::uint32_t size = 0;
  bool operator==(const ChunkRef&) const = default;
};

struct LocalFile {
  std::string path;
};
struct InMemory {
  Bytes bytes;
};
struct KnownOid {
  std::string oid;
};
struct FileWithKnownPrefix {
  std::string path;
  std::vector<ChunkRef> prefix;
};
using SourceContent = std::variant<LocalFile, InMemory, KnownOid, FileWithKnownPrefix>;

struct ChunkingJob {
  std::string path;
  SourceContent content;
  std::optional<std::uint32_t> mode;
  std::uint64_t min_size = 0, avg_size = 0, max_size = 0;
  bool whole_content = false;
};

struct ChunkedSource {
  std::string path;
  std::vector<ChunkRef> chunks;
  std::string blob_id;  // 40 lowercase hex digits; empty after a known prefix or for a deletion
  SourceContent content;
  std::optional<std::uint32_t> mode;
  bool deleted = false;
  bool known_oid = false;
  bool content_defined = false;
};

struct FileSummary {
  std::string path;
  std::optional<std::string> oid;
  std::optional<std::uint32_t> mode;
  bool deleted = false;
};

// "{label} must be a canonical repository-relative path, got {path}".
Result<void> check_repo_relative_path(std::string_view path, std::string_view label);

// Blocking: run it on the runtime's blocking pool. Local files are opened
// without following a link. A file whose length changes while it is hashed
// fails the job instead of yielding a blob id of neither version.
Result<ChunkedSource> chunk_and_hash_source(ChunkingJob job);

// Reads a source's bytes again for upload.
class SourceReader final : public ByteSource {
 public:
  SourceReader(SourceReader&& o) noexcept;
  SourceReader& operator=(SourceReader&&) = delete;
  ~SourceReader() override;

  long read(std::uint8_t* dst, std::size_t n) override;

 private:
  friend Result<SourceReader> open_push_source(const SourceContent& content);
  friend Result<void> skip_source_bytes(SourceReader& r, std::uint64_t n);
  SourceReader() = default;
  int fd_ = -1;
  Bytes mem_;
  std::uint64_t pos_ = 0;
};

Result<SourceReader> open_push_source(const SourceContent& content);
Result<void> skip_source_bytes(SourceReader& r, std::uint64_t n);
// Reads the next chunk's bytes into dst (chunk.size bytes) and checks them
// against its digest: a file that ended early is Io, one whose bytes changed
// since hashing is a ClientError naming `path`; other bytes are never sent.
Result<void> read_chunk_checked(SourceReader& r, const ChunkRef& chunk, std::string_view path,
                                std::uint8_t* dst);

// Operations over the records, in record order.
std::vector<Sha256Digest> collect_query_digests(const std::vector<ChunkedSource>& records,
                                                std::uint64_t small_file_limit);
std::size_t count_unique_digests(const std::vector<ChunkedSource>& records);
std::uint64_t total_chunk_bytes(const std::vector<ChunkedSource>& records);
std::uint64_t chunk_bytes(const ChunkedSource& record);
std::set<Sha256Digest> select_pack_digests(const std::vector<ChunkedSource>& records,
                                           const std::vector<bool>& tokened,
                                           const std::set<Sha256Digest>& missing);
std::vector<FileSummary> file_summaries(const std::vector<ChunkedSource>& records);
std::vector<std::pair<std::string, std::vector<ChunkRef>>> file_chunk_lists(
    const std::vector<ChunkedSource>& records);
std::vector<std::pair<std::string, std::string>> collect_file_blob_oids(
    std::vector<ChunkedSource>&& records);

}  // namespace cov::sdk::ingest
