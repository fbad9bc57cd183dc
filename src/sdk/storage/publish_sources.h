// Publication sources: every write cut into pieces of at most 64 MiB named
// by their SHA-256, the mutation list of the publish body and the map of the
// unique non-empty pieces with where each can be read again for upload.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/byte_block.h"
#include "base/fs/regular_file.h"
#include "sdk/client/sdk_error.h"
#include "sdk/storage/publish_records.h"

namespace cov::sdk::storage {

inline constexpr std::uint64_t kPieceSize = 64u << 20;
inline constexpr std::size_t kMaxUniquePieces = 4096;

// Bytes held by whatever owns them (a string, a buffer taken from the
// caller), shared without copying.
struct SharedBytes {
  std::shared_ptr<const void> owner;
  std::string_view bytes;
  static SharedBytes of(std::string s) {
    auto held = std::make_shared<const std::string>(std::move(s));
    return {held, *held};
  }
  template <class Byte>
  static SharedBytes of(std::vector<Byte> v) {
    static_assert(sizeof(Byte) == 1);
    auto held = std::make_shared<const std::vector<Byte>>(std::move(v));
    return {held, {reinterpret_cast<const char*>(held->data()), held->size()}};
  }
  // A copy of n bytes made on every core into memory of its own: a caller's
  // buffer of a gigabyte is taken in tens of milliseconds, not a second of
  // page faults on the caller's thread. Throws std::bad_alloc.
  static SharedBytes copy_of(const void* bytes, std::size_t n);
};

struct MemoryWrite {
  std::string path;
  SharedBytes content;
};
struct FileWrite {
  std::string path;
  std::string local_path;
};
struct PathTransfer {
  std::string from, to;
};

// A view into an in-memory write's content, which it keeps alive.
struct MemoryPiece {
  SharedBytes content;
  std::size_t offset = 0, length = 0;
  std::string_view bytes() const { return content.bytes.substr(offset, length); }
};
// Bytes of a local file, read again at upload time.
struct FilePiece {
  std::shared_ptr<const std::string> local_path;
  std::uint64_t offset = 0, length = 0;
};
using PieceSource = std::variant<MemoryPiece, FilePiece>;

struct PublicationPlan {
  std::vector<FilesystemMutation> mutations;
  std::map<std::string, PieceSource> pieces;  // by blob id, ascending
};

// Blocking: reads local files and hashes. The pieces of one in-memory
// content, and those of up to 64 consecutive local files, are hashed in
// parallel; a local piece is read in 1 MiB steps, never held whole.
Result<PublicationPlan> read_publication_sources(std::vector<MemoryWrite> memory,
                                                 std::vector<FileWrite> files,
                                                 std::vector<std::string> deletes,
                                                 std::vector<PathTransfer> moves,
                                                 std::vector<PathTransfer> copies);

// The lowercase hex SHA-256 of each piece, in piece order; the pieces are
// hashed on the process's data-parallel pool. Blocks its thread.
std::vector<std::string> hash_pieces(const std::vector<std::string_view>& pieces);

}  // namespace cov::sdk::storage
