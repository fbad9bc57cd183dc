/*
 * Turns the content of a push into chunks, digests and git blob ids, and later reads the same
 * bytes back for upload. chunk_and_hash_source picks one of three ways to process a source and
 * returns a ChunkedSource that keeps the content, so that open_push_source can open it again.
 * Since a file may change between the two passes, read_chunk_checked compares what it reads with
 * the digest from the first pass. The remaining functions work on lists of these records, choosing
 * which digests to ask about, which chunks to pack and what to report for each file.
 */
#include "sdk/ingest/sources.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "base/fs/walk.h"
#include "base/hex.h"
#include "base/json/reader.h"
#include "base/json/texts.h"

namespace cov::sdk::ingest {
namespace {

// Serves both places that notice a change: a length that differs from the one at open, and a chunk
// whose digest no longer fits.
SdkError changed_error(std::string_view path) {
  return SdkError::client_error(fmt::format(
      "{} changed while it was being pushed: its bytes no longer match what was hashed; push again",
      json::quoted_form(path)));
}

// Adapts a descriptor to the stream cutter. It does not own the descriptor, so the OpenFile it
// came from must outlive it.
class FileSource final : public ByteSource {
 public:
  explicit FileSource(int fd) : fd_(fd) {}
  long read(std::uint8_t* dst, std::size_t n) override { return ::read(fd_, dst, n); }

 private:
  int fd_;
};

// Closes the descriptor on every way out of a function, early error returns included. The value -1
// means that nothing was opened.
struct OpenFile {
  int fd = -1;
  std::uint64_t length = 0;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

// Fills a caller's OpenFile instead of returning one, so the descriptor has its owner even when
// fstat fails after the open.
Result<void> open_file(const std::string& path, OpenFile& f) {
  f.fd = fs::open_read_nofollow(path);
  if (f.fd < 0) return cov::unexpected(SdkError::io_errno(errno));
  struct stat st;
  if (::fstat(f.fd, &st) != 0) return cov::unexpected(SdkError::io_errno(errno));
  // This is the length at the moment of opening; the file may still grow or shrink while it is
  // read.
  f.length = static_cast<std::uint64_t>(st.st_size);
  return {};
}

// Sizes that cdc_sizes refuses become an error that carries its reason, so no chunker is made from
// them.
Result<FastCdc> chunker(const ChunkingJob& job) {
  std::string why;
  auto sizes = cdc_sizes(job.min_size, job.avg_size, job.max_size, &why);
  if (!sizes) return cov::unexpected(SdkError::client_error("chunking task failed: " + why));
  return FastCdc(*sizes);
}

// The size is narrowed to 32 bits, so a caller must not pass 4 GiB or more; whole_content checks
// this before it calls.
ChunkRef chunk_of(std::span<const std::uint8_t> bytes) {
  return ChunkRef{sha256(bytes), static_cast<std::uint32_t>(bytes.size())};
}

// Finishes the hasher, which cannot be used for more input afterwards. The buffer has room for 32
// bytes, and len picks how many are printed: 20 bytes of SHA-1 give 40 hex digits.
std::string hex_digest(Hasher& h, std::size_t len) {
  std::uint8_t d[32];
  h.finish(d);
  return hex_lower(std::span<const unsigned char>(d, len));
}

// Cuts a stream, hashing each chunk and, when sha1 is given, the whole.
Result<std::uint64_t> cut_stream(const FastCdc& cdc, ByteSource& src, Hasher* sha1,
                                 std::vector<ChunkRef>& chunks) {
  CdcStream stream(cdc);
  std::uint64_t total = 0;
  while (true) {
    auto chunk = stream.next(src);
    if (!chunk) {
      return cov::unexpected(
          SdkError::client_error("chunking failed: " + std::string(std::strerror(chunk.error()))));
    }
    // An empty chunk marks the end of the stream, so an empty input returns 0 and adds no chunk.
    if (chunk->empty()) return total;
    // The chunks follow each other without gaps, so feeding them in turn hashes the whole stream
    // in the same single pass.
    if (sha1) sha1->update(chunk->data(), chunk->size());
    chunks.push_back(chunk_of(*chunk));
    total += chunk->size();
  }
}

Result<void> content_defined(ChunkingJob& job, ChunkedSource& out) {
  Hasher sha1(Hasher::Algo::Sha1);
  if (auto* mem = std::get_if<InMemory>(&job.content)) {
    auto cdc = chunker(job);
    if (!cdc) return cov::unexpected(std::move(cdc.error()));
    // A null pointer stands for empty content. The string is static because a reference to it is
    // kept beyond this line.
    static const std::string kNothing;
    const std::string& s = mem->bytes ? *mem->bytes : kNothing;
    // A git blob id covers a header with the length and then the bytes, so the header has to be
    // hashed before the first chunk.
    const std::string header = git_blob_header(s.size());
    sha1.update(header.data(), header.size());
    std::span<const std::uint8_t> rest(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    // Each round cuts one chunk off the front until nothing is left. This ends only because a cut
    // of non-empty input takes at least one byte.
    while (!rest.empty()) {
      auto chunk = rest.first(cdc->cut(rest.data(), rest.size()));
      sha1.update(chunk.data(), chunk.size());
      out.chunks.push_back(chunk_of(chunk));
      rest = rest.subspan(chunk.size());
    }
  } else {
    const std::string& path = std::get<LocalFile>(job.content).path;
    OpenFile f;
    if (auto r = open_file(path, f); !r) return r;
    auto cdc = chunker(job);
    if (!cdc) return cov::unexpected(std::move(cdc.error()));
    // The file is hashed while it is streamed, so the length for the header must come from fstat,
    // before a single byte has been read.
    const std::string header = git_blob_header(f.length);
    sha1.update(header.data(), header.size());
    FileSource src(f.fd);
    auto total = cut_stream(*cdc, src, &sha1, out.chunks);
    if (!total) return cov::unexpected(std::move(total.error()));
    // The header named the length seen at open: other bytes would give a
    // blob id of no version of the file.
    if (*total != f.length) return cov::unexpected(changed_error(out.path));
  }
  out.blob_id = hex_digest(sha1, 20);
  out.content_defined = true;
  return {};
}

// Reads everything into memory and records it as one chunk. The header uses the number of bytes
// actually read, so this way needs no comparison with the length at open.
Result<void> whole_content(ChunkingJob& job, ChunkedSource& out) {
  std::string owned;
  const std::string* bytes;
  static const std::string kNothing;
  if (auto* mem = std::get_if<InMemory>(&job.content)) {
    bytes = mem->bytes ? mem->bytes.get() : &kNothing;
  } else {
    OpenFile f;
    if (auto r = open_file(std::get<LocalFile>(job.content).path, f); !r) return r;
    owned.resize(f.length);
    std::size_t got = 0;
    while (true) {
      // A full buffer does not prove the end of the file, so it grows and reads again until read
      // returns 0. A 10 byte file fills its 10 bytes, grows to 4096, reads 0 and is cut back to 10
      // below.
      if (got == owned.size()) owned.resize(std::max<std::size_t>(owned.size() * 2, 4096));
      ssize_t n = ::read(f.fd, owned.data() + got, owned.size() - got);
      // A read interrupted by a signal has delivered nothing and is simply repeated.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return cov::unexpected(SdkError::io_errno(errno));
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    owned.resize(got);
    bytes = &owned;
  }
  // A chunk's size is a 32-bit field: 4294967295 bytes still fit, and one more is refused instead
  // of being cut short.
  if (bytes->size() > std::numeric_limits<std::uint32_t>::max()) {
    return cov::unexpected(SdkError::client_error(
        fmt::format("{} is too large to be sent as one chunk", json::quoted_form(out.path))));
  }
  Hasher sha1(Hasher::Algo::Sha1);
  const std::string header = git_blob_header(bytes->size());
  sha1.update(header.data(), header.size());
  sha1.update(bytes->data(), bytes->size());
  out.blob_id = hex_digest(sha1, 20);
  // An empty file gets a blob id but no chunk, the same result as in content_defined.
  if (!bytes->empty()) {
    out.chunks.push_back(chunk_of(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size())));
  }
  out.content_defined = false;
  return {};
}

// Continues a file whose first chunks are already known: they are taken over as given, and only
// the bytes after them are read and cut. The blob id is left empty, because the whole file is not
// hashed here.
Result<void> known_prefix(ChunkingJob& job, ChunkedSource& out) {
  const auto& src = std::get<FileWithKnownPrefix>(job.content);
  OpenFile f;
  if (auto r = open_file(src.path, f); !r) return r;
  std::uint64_t prefix = 0;
  // The prefix sizes add up to the offset where cutting starts: chunks of 100 and 50 bytes put the
  // first read at byte 150.
  for (const ChunkRef& c : src.prefix) prefix += c.size;
  if (::lseek(f.fd, static_cast<off_t>(prefix), SEEK_SET) < 0) {
    return cov::unexpected(SdkError::io_errno(errno));
  }
  out.chunks = src.prefix;
  auto cdc = chunker(job);
  if (!cdc) return cov::unexpected(std::move(cdc.error()));
  FileSource reader(f.fd);
  // No SHA-1 is passed, since one begun in the middle of the file would not give its blob id. The
  // new chunks are appended after the prefix, which keeps the list in file order.
  auto total = cut_stream(*cdc, reader, nullptr, out.chunks);
  if (!total) return cov::unexpected(std::move(total.error()));
  out.content_defined = true;
  return {};
}

}  // namespace

// Accepts only paths with one spelling: no leading or trailing slash, and no component that is
// empty, "." or ".." or that holds a NUL byte. The label names the offending argument in the
// error.
Result<void> check_repo_relative_path(std::string_view path, std::string_view label) {
  bool ok = !path.empty() && path.front() != '/' && path.back() != '/';
  // Checks one component per round. In "a//b" the second round starts at 2 and finds the next
  // slash at 2 as well, so the component is empty and the path is refused.
  for (std::size_t start = 0; ok && start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view c = path.substr(start, end - start);
    ok = !c.empty() && c != "." && c != ".." && c.find('\0') == std::string_view::npos;
    start = end + 1;
  }
  if (ok) return {};
  return cov::unexpected(SdkError::client_error(fmt::format(
      "{} must be a canonical repository-relative path, got {}", label, json::quoted_form(path))));
}

// Returns a record only when the whole source was processed; on failure, chunks collected so far
// are dropped with it.
Result<ChunkedSource> chunk_and_hash_source(ChunkingJob job) {
  ChunkedSource out;
  out.path = job.path;
  out.mode = job.mode;
  Result<void> r;
  // A known oid has no bytes behind it, so it is refused here whichever way of processing was
  // asked for.
  if (std::holds_alternative<KnownOid>(job.content)) {
    return cov::unexpected(SdkError::client_error(
        job.whole_content ? "source kind carries no full byte stream to hash"
                          : "source kind carries no full byte stream to chunk"));
  } else if (std::holds_alternative<FileWithKnownPrefix>(job.content)) {
    // This test comes before the one on whole_content, so a file with a known prefix is cut from
    // that prefix whatever the flag says.
    r = known_prefix(job, out);
  } else if (job.whole_content) {
    r = whole_content(job, out);
  } else {
    r = content_defined(job, out);
  }
  if (!r) return cov::unexpected(std::move(r.error()));
  // The content is moved only now because the helpers above read it from the job.
  out.content = std::move(job.content);
  return out;
}

// The source of the move is left with -1, so its destructor does not close the descriptor that now
// belongs here.
SourceReader::SourceReader(SourceReader&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), mem_(std::move(o.mem_)), pos_(o.pos_) {}

SourceReader::~SourceReader() {
  if (fd_ >= 0) ::close(fd_);
}

// Follows the convention of the system call for both kinds of source: a count of bytes, 0 at the
// end, and a negative value with errno set on failure. Memory reads do not fail.
long SourceReader::read(std::uint8_t* dst, std::size_t n) {
  if (fd_ >= 0) return ::read(fd_, dst, n);
  // The position may lie beyond the end after a skip, which reads as the end of the data; the test
  // also keeps the subtraction below from wrapping.
  if (!mem_ || pos_ >= mem_->size()) return 0;
  std::size_t take = std::min<std::uint64_t>(n, mem_->size() - pos_);
  std::memcpy(dst, mem_->data() + pos_, take);
  pos_ += take;
  return static_cast<long>(take);
}

Result<SourceReader> open_push_source(const SourceContent& content) {
  SourceReader r;
  if (const auto* mem = std::get_if<InMemory>(&content)) {
    // Only the pointer is stored, so the reader does not duplicate the content.
    r.mem_ = mem->bytes;
    return r;
  }
  if (std::holds_alternative<KnownOid>(content)) {
    return cov::unexpected(SdkError::client_error("known-oid sources carry no bytes to upload"));
  }
  // Two kinds are left at this point and both have a path. A file with a known prefix is opened at
  // its start, not after the prefix.
  const std::string& path = std::holds_alternative<LocalFile>(content)
                                ? std::get<LocalFile>(content).path
                                : std::get<FileWithKnownPrefix>(content).path;
  r.fd_ = fs::open_read_nofollow(path);
  if (r.fd_ < 0) return cov::unexpected(SdkError::io_errno(errno));
  return r;
}

// Moves forward from the current position without reading. Going past the end is not an error
// here; it shows up when the next read returns 0.
Result<void> skip_source_bytes(SourceReader& r, std::uint64_t n) {
  if (r.fd_ >= 0) {
    // The count is unsigned but the seek offset is signed, so a larger value would turn into a
    // different offset in the cast.
    if (n > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
      return cov::unexpected(SdkError::io_errno(EINVAL));
    }
    if (::lseek(r.fd_, static_cast<off_t>(n), SEEK_CUR) < 0) {
      return cov::unexpected(SdkError::io_errno(errno));
    }
    return {};
  }
  // An unsigned sum smaller than one of its terms has wrapped around, and the position would then
  // jump backwards.
  if (r.pos_ + n < r.pos_) return cov::unexpected(SdkError::io_errno(EINVAL));
  r.pos_ += n;
  return {};
}

// Reads one chunk from the reader's current position, so chunks must be asked for in file order or
// with the gaps skipped. The buffer at dst needs room for chunk.size bytes, and its content counts
// only when the call succeeds.
Result<void> read_chunk_checked(SourceReader& r, const ChunkRef& chunk, std::string_view path,
                                std::uint8_t* dst) {
  std::size_t got = 0;
  // A read may return fewer bytes than asked for, so the loop goes on until the chunk is full.
  while (got < chunk.size) {
    long n = r.read(dst + got, chunk.size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return cov::unexpected(SdkError::io_errno(errno));
    if (n == 0) {
      return cov::unexpected(SdkError::io_message(
          fmt::format("{} ended early: it changed since it was hashed", json::quoted_form(path))));
    }
    got += static_cast<std::size_t>(n);
  }
  // A change that keeps the length is not seen by the loop above; only the digest shows it.
  if (sha256(std::span<const std::uint8_t>(dst, chunk.size)) != chunk.digest) {
    return cov::unexpected(changed_error(path));
  }
  return {};
}

std::uint64_t chunk_bytes(const ChunkedSource& record) {
  std::uint64_t s = 0;
  for (const ChunkRef& c : record.chunks) s += c.size;
  return s;
}

namespace {
// The sort is needed because unique removes only neighbours that are equal.
std::vector<Sha256Digest> sorted_unique(std::vector<Sha256Digest> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}
}  // namespace

std::vector<Sha256Digest> collect_query_digests(const std::vector<ChunkedSource>& records,
                                                std::uint64_t small_file_limit) {
  std::vector<Sha256Digest> v;
  for (const ChunkedSource& r : records) {
    // Leaves out files below the limit: with 1000, a file of 999 bytes is skipped and one of 1000
    // is asked about. A limit of 0 skips nothing, and deleted and known-oid records are not
    // subject to it.
    if (small_file_limit != 0 && !r.deleted && !r.known_oid && chunk_bytes(r) < small_file_limit) {
      continue;
    }
    for (const ChunkRef& c : r.chunks) v.push_back(c.digest);
  }
  return sorted_unique(std::move(v));
}

// Passes a limit of 0 so that small files are counted too.
std::size_t count_unique_digests(const std::vector<ChunkedSource>& records) {
  return collect_query_digests(records, 0).size();
}

// Repeated chunks count each time: two files made of the same 5 byte chunk add up to 10 here, yet
// to one digest in count_unique_digests.
std::uint64_t total_chunk_bytes(const std::vector<ChunkedSource>& records) {
  std::uint64_t s = 0;
  for (const ChunkedSource& r : records) s += chunk_bytes(r);
  return s;
}

// The flags in tokened belong to the records by index, so both lists must be in the same order.
std::set<Sha256Digest> select_pack_digests(const std::vector<ChunkedSource>& records,
                                           const std::vector<bool>& tokened,
                                           const std::set<Sha256Digest>& missing) {
  std::set<Sha256Digest> out;
  if (missing.empty()) return out;
  const std::size_t n = std::min(records.size(), tokened.size());
  for (std::size_t i = 0; i < n; ++i) {
    const ChunkedSource& r = records[i];
    // Skipping a tokened file does not rule out its digests: one that an untokened file also uses
    // is still selected if it is missing.
    if (tokened[i] || r.deleted || r.known_oid) continue;
    for (const ChunkRef& c : r.chunks) {
      // The result is a set, so a chunk shared by several files is packed once.
      if (missing.count(c.digest)) out.insert(c.digest);
    }
  }
  return out;
}

std::vector<FileSummary> file_summaries(const std::vector<ChunkedSource>& records) {
  std::vector<FileSummary> out;
  out.reserve(records.size());
  for (const ChunkedSource& r : records) {
    FileSummary s{r.path, std::nullopt, r.mode, r.deleted};
    // The oid stays unset for a deletion and for a record without a blob id, such as one from
    // known_prefix, instead of being reported as an empty string.
    if (!r.deleted && !r.blob_id.empty()) s.oid = r.blob_id;
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<std::pair<std::string, std::vector<ChunkRef>>> file_chunk_lists(
    const std::vector<ChunkedSource>& records) {
  std::vector<std::pair<std::string, std::vector<ChunkRef>>> out;
  for (const ChunkedSource& r : records) {
    // Files recorded as one whole chunk are left out, because their content_defined is false.
    if (r.content_defined && !r.deleted && !r.known_oid) out.emplace_back(r.path, r.chunks);
  }
  return out;
}

// Takes the records apart to avoid copying the strings, giving one pair per record in the same
// order. The id is empty where none was computed.
std::vector<std::pair<std::string, std::string>> collect_file_blob_oids(
    std::vector<ChunkedSource>&& records) {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(records.size());
  for (ChunkedSource& r : records) out.emplace_back(std::move(r.path), std::move(r.blob_id));
  // Empties the caller's list, so no record with moved-out strings is left behind to be used by
  // mistake.
  records.clear();
  return out;
}

}  // namespace cov::sdk::ingest
