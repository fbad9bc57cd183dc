#include "sdk/storage/publish_sources.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>

#include "base/digest/digest.h"
#include "sdk/storage/data_parallel.h"

namespace cov::sdk::storage {

namespace {

std::string os_text(int err) { return SdkError::io_errno(err).text(); }

SdkError source_error(std::string_view what, std::string_view path, std::string_view why) {
  return SdkError::client_error(fmt::format("{} {}: {}", what, path, why));
}

// Local files are read in steps of this size: each piece is read and
// hashed by one thread, through a buffer of its own that stays in its
// core's cache, so memory holds a step per thread, never a piece.
constexpr std::size_t kReadStep = std::size_t{1} << 20;
// The pieces of consecutive files are hashed together, up to this many
// files open at once.
constexpr std::size_t kFilesAtOnce = 64;

// A local file whose pieces wait to be hashed; closed when dropped.
struct OpenSource {
  std::shared_ptr<const std::string> path;
  std::size_t put = 0;  // index of its put in the mutation list
  int fd = -1;
  explicit OpenSource(std::shared_ptr<const std::string> p, std::size_t at, int f)
      : path(std::move(p)), put(at), fd(f) {}
  OpenSource(OpenSource&& o) noexcept : path(std::move(o.path)), put(o.put), fd(o.fd) { o.fd = -1; }
  OpenSource& operator=(OpenSource&&) = delete;
  ~OpenSource() {
    if (fd >= 0) ::close(fd);
  }
};

struct FileJob {
  std::size_t source = 0;  // into the open sources
  std::uint64_t offset = 0;
  std::size_t length = 0;
  std::string id;     // the blob id once hashed
  std::string error;  // or why it could not be read
};

// Reads exactly the job's bytes at its offset and hashes them. Bytes past
// the length that fixed the piece are never read, and a file that ends
// before them fails.
void hash_file_piece(int fd, FileJob& job) {
  auto buffer = std::make_unique_for_overwrite<char[]>(std::min(job.length, kReadStep));
  digest::Sha256 sha;
  for (std::size_t done = 0; done < job.length;) {
    if (exiting()) {
      job.error = "the process is exiting";
      return;
    }
    const std::size_t want = std::min(job.length - done, kReadStep);
    const ssize_t got = ::pread(fd, buffer.get(), want, static_cast<off_t>(job.offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      job.error = os_text(errno);
      return;
    }
    if (got == 0) {
      job.error = "failed to fill whole buffer";
      return;
    }
    sha.update({buffer.get(), static_cast<std::size_t>(got)});
    done += static_cast<std::size_t>(got);
  }
  job.id = digest::hex(sha.finish());
}

// The pieces of the open local files, hashed on the data-parallel pool and
// entered in file and piece order, so that the plan is the one a reading
// piece after piece would make, its first failure included.
class FileBatch {
 public:
  explicit FileBatch(PublicationPlan& plan) : plan_(plan) {}

  bool full() const { return open_.size() >= kFilesAtOnce; }

  // The file's pieces join the batch; its put's blobs are entered when the
  // batch is hashed.
  void add(OpenSource source, std::uint64_t size) {
    open_.push_back(std::move(source));
    for (std::uint64_t offset = 0; offset < size; offset += kPieceSize) {
      jobs_.push_back({open_.size() - 1, offset,
                       static_cast<std::size_t>(std::min(size - offset, kPieceSize))});
    }
  }

  // Hashes every piece of the batch and closes its files.
  Result<void> hash() {
    parallel_for(jobs_.size(), [this](std::size_t i) {
      FileJob& job = jobs_[i];
      hash_file_piece(open_[job.source].fd, job);
    });
    Result<void> out;
    for (FileJob& job : jobs_) {
      const OpenSource& source = open_[job.source];
      if (job.id.empty() && job.error.empty()) job.error = "the process is exiting";  // never run
      if (!job.error.empty()) {
        out = cov::unexpected(
            source_error("reading native publication source", *source.path, job.error));
        break;
      }
      std::get<PutMutation>(plan_.mutations[source.put]).blobs.push_back({job.id, job.length});
      plan_.pieces.try_emplace(std::move(job.id), FilePiece{source.path, job.offset, job.length});
    }
    jobs_.clear();
    open_.clear();
    return out;
  }

 private:
  PublicationPlan& plan_;
  std::vector<OpenSource> open_;
  std::vector<FileJob> jobs_;
};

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

  FileBatch batch(plan);
  for (auto& w : files) {
    auto local = std::make_shared<const std::string>(std::move(w.local_path));
    // A failure to open comes after those of the files before it.
    auto refused = [&](SdkError e) -> Result<PublicationPlan> {
      if (auto hashed = batch.hash(); !hashed) return cov::unexpected(std::move(hashed.error()));
      return cov::unexpected(std::move(e));
    };
    // Cut at a NUL byte, the path would name another file.
    if (local->find('\0') != std::string::npos) {
      return refused(source_error("opening native publication source", *local,
                                  "file name contained an unexpected NUL byte"));
    }
    fs::RegularFile opened = fs::open_regular_file(*local);
    if (opened.not_regular) {
      return refused(
          source_error("opening native publication source", *local, "not a regular file"));
    }
    if (opened.fd < 0) {
      return refused(source_error(opened.stat_failed ? "reading native publication source metadata"
                                                     : "opening native publication source",
                                  *local, os_text(opened.error)));
    }
    OpenSource source(std::move(local), plan.mutations.size(), opened.fd);
    plan.mutations.emplace_back(PutMutation{std::move(w.path), {}});
    if (opened.size == 0) {
      std::get<PutMutation>(plan.mutations.back()).blobs.push_back({empty_id, 0});
      continue;
    }
    batch.add(std::move(source), opened.size);
    if (batch.full()) {
      if (auto hashed = batch.hash(); !hashed) return cov::unexpected(std::move(hashed.error()));
    }
  }
  if (auto hashed = batch.hash(); !hashed) return cov::unexpected(std::move(hashed.error()));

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
