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

#include "sdk/client/sdk_error.h"
#include "sdk/storage/publish_records.h"

namespace cov::sdk::storage {

inline constexpr std::uint64_t kPieceSize = 64u << 20;
inline constexpr std::size_t kMaxUniquePieces = 4096;

struct MemoryWrite {
  std::string path;
  std::shared_ptr<const std::string> content;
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
  std::shared_ptr<const std::string> content;
  std::size_t offset = 0, length = 0;
  std::string_view bytes() const { return std::string_view(*content).substr(offset, length); }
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

// Blocking: reads local files and hashes. In-memory pieces of one content are
// hashed in parallel; local files piece after piece through one buffer.
Result<PublicationPlan> read_publication_sources(std::vector<MemoryWrite> memory,
                                                 std::vector<FileWrite> files,
                                                 std::vector<std::string> deletes,
                                                 std::vector<PathTransfer> moves,
                                                 std::vector<PathTransfer> copies);

// The lowercase hex SHA-256 of each piece, hashed on up to `threads` threads.
std::vector<std::string> hash_pieces(const std::vector<std::string_view>& pieces, unsigned threads);

}  // namespace cov::sdk::storage
