// The binary carriers of chunk bytes: small-file batch bodies, chunk packs
// (plain and file form) and staged packs (one zstd frame per chunk). Bytes
// are read from the sources straight into the body being built and checked
// against their digests on the way.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "sdk/ingest/records.h"
#include "sdk/ingest/sources.h"

namespace cov::sdk::ingest {

// Records of 32 digest bytes, a big-endian 32-bit length and the bytes.
class ChunkPack {
 public:
  explicit ChunkPack(std::uint64_t target);
  // Appends a record for `chunk` and returns where its chunk.size bytes go.
  std::uint8_t* add(const ChunkRef& chunk);
  bool full() const { return bytes_.size() >= target_; }
  bool empty() const { return bytes_.empty(); }
  std::uint64_t size() const { return bytes_.size(); }
  // Sum of the chunk lengths (not record lengths): a file form's offset step.
  std::uint64_t chunk_bytes() const { return chunk_bytes_; }
  // The finished pack; this pack starts over, empty.
  Bytes take();

 private:
  std::uint64_t target_;
  std::string bytes_;
  std::uint64_t chunk_bytes_ = 0;
};

// One complete zstd frame per chunk (level 3, no dictionary) and its index.
class StagedPack {
 public:
  explicit StagedPack(std::uint64_t target);
  // Fails with "zstd encode: {}".
  Result<void> add(const ChunkRef& chunk, std::span<const std::uint8_t> bytes);
  bool full() const { return bytes_.size() >= target_; }
  bool empty() const { return bytes_.empty(); }
  std::pair<Bytes, std::vector<StagedEntryWire>> take();

 private:
  std::uint64_t target_;
  std::string bytes_;
  std::vector<StagedEntryWire> entries_;
};

// The body of one small-file batch and what the server must answer.
struct FileBatch {
  Bytes body;
  std::vector<std::pair<std::string, std::string>> expected;  // (token, blob id)
  std::uint64_t chunks = 0, bytes = 0;
};

// Reads the batch's files (blocking) into one body. A file that cannot be
// read in full is Io; one whose bytes no longer match their digests fails
// before anything is sent.
Result<FileBatch> build_file_batch(const std::vector<ChunkedSource>& records,
                                   const std::vector<std::optional<std::string>>& tokens,
                                   const std::vector<std::size_t>& batch);

// Every token of the batch must be answered with the client's blob id.
Result<void> check_batch_answer(const FileBatch& batch, const BatchUploadRespWire& answer);

// The sub-path of a chunk pack upload; the file part names the file's token,
// its total length and the pack's offset in it.
struct FilePart {
  std::string token;
  std::uint64_t total = 0, offset = 0;
};
std::string chunk_pack_sub_path(std::string_view session_id, const std::optional<FilePart>& part);

}  // namespace cov::sdk::ingest
