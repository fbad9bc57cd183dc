#include "sdk/storage/publish_sources.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "base/digest/digest.h"
#include "sdk/storage/data_parallel.h"

namespace cov::sdk::storage {

namespace {

std::string os_text(int err) { return SdkError::io_errno(err).text(); }

SdkError source_error(std::string_view what, std::string_view path, std::string_view why) {
  return SdkError::client_error(fmt::format("{} {}: {}", what, path, why));
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads exactly n bytes, repeating reads a signal interrupted.
Result<void> read_exact(int fd, char* into, std::size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t got = ::read(fd, into, n);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      return cov::unexpected(
          source_error("reading native publication source", path, os_text(errno)));
    }
    if (got == 0) {
      return cov::unexpected(
          source_error("reading native publication source", path, "failed to fill whole buffer"));
    }
    into += got;
    n -= static_cast<std::size_t>(got);
  }
  return {};
}

}  // namespace

std::vector<std::string> hash_pieces(const std::vector<std::string_view>& pieces) {
  std::vector<std::string> out(pieces.size());
  parallel_for(pieces.size(), [&](std::size_t i) { out[i] = digest::sha256_hex(pieces[i]); });
  return out;
}

SharedBytes SharedBytes::copy_of(const void* bytes, std::size_t n) {
  auto block = ByteBlock::allocate(n);
  if (!block) throw std::bad_alloc();
  parallel_copy(block->data(), bytes, n);
  auto held = std::make_shared<const ByteBlock>(std::move(*block));
  return {held, held->view()};
}

Result<PublicationPlan> read_publication_sources(std::vector<MemoryWrite> memory,
                                                 std::vector<FileWrite> files,
                                                 std::vector<std::string> deletes,
                                                 std::vector<PathTransfer> moves,
                                                 std::vector<PathTransfer> copies) {
  PublicationPlan plan;
  plan.mutations.reserve(memory.size() + files.size() + deletes.size() + moves.size() +
                         copies.size());
  const std::string empty_id = digest::sha256_hex("");

  for (auto& w : memory) {
    PutMutation put{std::move(w.path), {}};
    const std::string_view content = w.content.bytes;
    if (content.empty()) {
      put.blobs.push_back({empty_id, 0});
    } else {
      std::vector<std::string_view> views;
      for (std::size_t at = 0; at < content.size(); at += kPieceSize) {
        views.push_back(content.substr(at, kPieceSize));
      }
      auto ids = hash_pieces(views);
      for (std::size_t i = 0; i < views.size(); ++i) {
        put.blobs.push_back({ids[i], views[i].size()});
        plan.pieces.try_emplace(std::move(ids[i]),
                                MemoryPiece{w.content, i * kPieceSize, views[i].size()});
      }
    }
    plan.mutations.emplace_back(std::move(put));
  }

  std::string buffer;
  for (auto& w : files) {
    auto local = std::make_shared<const std::string>(std::move(w.local_path));
    // Cut at a NUL byte, the path would name another file.
    if (local->find('\0') != std::string::npos) {
      return cov::unexpected(source_error("opening native publication source", *local,
                                          "file name contained an unexpected NUL byte"));
    }
    fs::RegularFile opened = fs::open_regular_file(*local);
    if (opened.not_regular) {
      return cov::unexpected(
          source_error("opening native publication source", *local, "not a regular file"));
    }
    if (opened.fd < 0) {
      return cov::unexpected(source_error(opened.stat_failed
                                              ? "reading native publication source metadata"
                                              : "opening native publication source",
                                          *local, os_text(opened.error)));
    }
    Fd f;
    f.fd = opened.fd;
    PutMutation put{std::move(w.path), {}};
    const std::uint64_t size = opened.size;
    if (size == 0) {
      put.blobs.push_back({empty_id, 0});
    } else {
      buffer.resize(static_cast<std::size_t>(std::min(size, kPieceSize)));
      for (std::uint64_t offset = 0; offset < size;) {
        const std::size_t n = static_cast<std::size_t>(std::min(size - offset, kPieceSize));
        if (auto ok = read_exact(f.fd, buffer.data(), n, *local); !ok) {
          return cov::unexpected(std::move(ok.error()));
        }
        std::string id = digest::sha256_hex(std::string_view(buffer).substr(0, n));
        put.blobs.push_back({id, n});
        plan.pieces.try_emplace(std::move(id), FilePiece{local, offset, n});
        offset += n;
      }
    }
    plan.mutations.emplace_back(std::move(put));
  }
  std::string().swap(buffer);

  for (auto& d : deletes) plan.mutations.emplace_back(DeleteMutation{std::move(d)});
  for (auto& m : moves)
    plan.mutations.emplace_back(MoveMutation{std::move(m.from), std::move(m.to)});
  for (auto& c : copies)
    plan.mutations.emplace_back(CopyMutation{std::move(c.from), std::move(c.to)});

  if (plan.pieces.size() > kMaxUniquePieces) {
    return cov::unexpected(SdkError::client_error(
        fmt::format("native publication contains {} unique non-empty parts; the maximum is 4096",
                    plan.pieces.size())));
  }
  return plan;
}

}  // namespace cov::sdk::storage
