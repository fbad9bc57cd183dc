/*
 * Selects the files of a build context and writes them as a tar archive, either gzip-compressed
 * into a temporary file or plain into the caller's descriptor with a SHA-256 of the bytes. Both
 * routes take their list from select_context_files, then open each file relative to a descriptor
 * of the context directory and hand it to a TarWriter. The writer feeds a chain of sinks that ends
 * in FdSink. The chain has to be finished from the writer outwards, since each stage may still
 * hold bytes for the next.
 */
#include "sdk/images/context.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <unordered_map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/fs/fd.h"
#include "base/fs/walk.h"
#include "base/hex.h"
#include "base/random.h"
#include "base/text.h"
#include "sdk/images/tar.h"

namespace cov::sdk::images {

namespace {

// Adds a slash only where one is lacking: "/ctx" and "/ctx/" both give "/ctx/a" for "a".
std::string join_path(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out += name;
  return out;
}

// The ".dockerignore" test as a walk filter: only the entry's own path,
// made valid UTF-8, is tested.
class ContextFilter final : public fs::WalkFilter {
 public:
  // The rules are borrowed and must outlive the filter; null excludes nothing.
  explicit ContextFilter(const ContextRules* rules) : rules_(rules) {}
  cov::expected<void, fs::WalkError> enter_directory(int, std::string_view) override { return {}; }
  void leave_directory() override {}
  bool excluded(std::string_view rel, bool is_dir) const override {
    return rules_ && rules_->ignored(cov::utf8_lossy(rel), is_dir);
  }

 private:
  const ContextRules* rules_;
};

// Collects small writes into a buffer of 1 MiB. Hash and count are updated as bytes arrive, so
// written() includes bytes that are still buffered. The destructor does not flush, so the owner
// has to call flush() and check its result.
class FdSink : public ByteSink {
 public:
  explicit FdSink(int fd, EVP_MD_CTX* sha = nullptr) : fd_(fd), sha_(sha) { buf_.reserve(kBuf); }
  bool write(const char* p, std::size_t n) override {
    if (sha_) EVP_DigestUpdate(sha_, p, n);
    written_ += n;
    // Buffered bytes go out first to keep the order. With 1,048,000 bytes held, another 1,000
    // would pass 1,048,576, so the buffer is flushed and the 1,000 start a new one. A piece of at
    // least the full buffer size is written directly.
    if (buf_.size() + n > kBuf) {
      if (!flush()) return false;
      if (n >= kBuf) return write_all(p, n);
    }
    buf_.append(p, n);
    return true;
  }
  bool flush() {
    // On failure errno is still that of the write, and callers build their error from it.
    bool ok = write_all(buf_.data(), buf_.size());
    buf_.clear();
    return ok;
  }
  std::uint64_t written() const { return written_; }

 private:
  static constexpr std::size_t kBuf = 1 << 20;
  bool write_all(const char* p, std::size_t n) {
    while (n > 0) {
      ssize_t w = ::write(fd_, p, n);
      if (w < 0) {
        // An interrupted call is repeated, and a short write continues with the rest.
        if (errno == EINTR) continue;
        return false;
      }
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }
  int fd_;
  EVP_MD_CTX* sha_;
  std::string buf_;
  std::uint64_t written_ = 0;
};

class GzipSink : public ByteSink {
 public:
  explicit GzipSink(ByteSink& out) : out_(out) {
    // Level 1 favours speed over size. Adding 16 to the window bits of 15 makes zlib write a gzip
    // header and trailer instead of its own format.
    ok_ = deflateInit2(&z_, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    buf_.resize(1 << 18);
  }
  ~GzipSink() override {
    if (ok_) deflateEnd(&z_);
  }
  bool write(const char* p, std::size_t n) override { return run(p, n, Z_NO_FLUSH); }
  bool finish() { return run(nullptr, 0, Z_FINISH); }
  bool ready() const { return ok_; }

 private:
  bool run(const char* p, std::size_t n, int flush) {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(p));
    z_.avail_in = static_cast<uInt>(n);
    for (;;) {
      z_.next_out = reinterpret_cast<Bytef*>(buf_.data());
      z_.avail_out = static_cast<uInt>(buf_.size());
      int rc = deflate(&z_, flush);
      if (rc == Z_STREAM_ERROR) {
        // zlib reports through its return code, while callers of the sinks read errno, so one is
        // set here.
        errno = EIO;
        return false;
      }
      std::size_t have = buf_.size() - z_.avail_out;
      if (have && !out_.write(buf_.data(), have)) return false;
      // A full output buffer may mean that deflate holds more, so the loop runs again until space
      // is left over. If nothing was pending, that extra round yields no bytes and Z_BUF_ERROR,
      // which ends the loop normally. When finishing, only Z_STREAM_END means that the trailer is
      // out.
      if (flush == Z_FINISH ? rc == Z_STREAM_END : z_.avail_in == 0 && z_.avail_out != 0)
        return true;
    }
  }
  ByteSink& out_;
  z_stream z_{};
  bool ok_ = false;
  std::string buf_;
};

// The product is formed in 128 bits so that it cannot wrap. The division rounds down: 199 of 200
// gives 99, so 100 appears only once everything is counted. An empty total counts as complete.
std::uint64_t percent_of(std::uint64_t current, std::uint64_t total) {
  if (total == 0) return 100;
  unsigned __int128 p = static_cast<unsigned __int128>(current) * 100;
  std::uint64_t scaled = p > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(p);
  return scaled / total;
}

std::string progress_line(std::string_view what, std::uint64_t current, std::uint64_t total) {
  std::uint64_t shown = total == 0 ? 0 : std::min(current, total);
  return fmt::format("{}: {}% ({} / {})", what, percent_of(current, total), format_byte_size(shown),
                     format_byte_size(total));
}

// Compares before adding, because the sum itself would already have wrapped.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// A nonzero err is an operating-system error number; otherwise the message carries the reason.
BuildResult<void> tar_failed(const TarError& e) {
  if (e.err) return cov::unexpected(ImageBuildError::io_errno(e.err));
  return cov::unexpected(ImageBuildError::failed(e.message));
}

}  // namespace

std::string archive_progress_line(std::uint64_t current, std::uint64_t total) {
  return progress_line("Creating build context archive", current, total);
}
std::string upload_progress_line(std::uint64_t current, std::uint64_t total) {
  return progress_line("Uploading build context archive", current, total);
}

namespace {

// Why the walk left a link out, when it names a file or directory the
// archive would otherwise carry: a dangling link, or one to a device, stays
// out silently.
std::optional<std::string> left_out_link_warning(const std::string& dir, const std::string& path) {
  struct stat st;
  // stat follows the link, so a dangling one fails here and gives no warning.
  if (::stat(path.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)))
    return std::nullopt;
  std::string shown = cov::utf8_lossy(path);
  char root[PATH_MAX], target[PATH_MAX];
  // Both sides are resolved before comparing. The added slash keeps "/ctx-old" from passing as
  // inside "/ctx", and a root of "/" needs its own test because "//" would match no resolved path.
  // If either path cannot be resolved, the link is reported as leading outside.
  bool inside = ::realpath(dir.c_str(), root) && ::realpath(path.c_str(), target) &&
                (std::string_view(target) == root ||
                 std::string_view(target).starts_with(std::string(root) + "/") ||
                 std::string_view(root) == "/");
  if (inside)
    return "Symbolic link " + shown +
           " leads back into a directory that contains it and was left out of the build context";
  return "Symbolic link " + shown + " leads outside the build context and was left out of it";
}

}  // namespace

BuildResult<ContextSelection> select_context_files(const std::string& dir) {
  auto rules = load_context_rules(dir);
  if (!rules) return cov::unexpected(std::move(rules.error()));
  ContextFilter filter(rules->get());
  auto walked = fs::walk_tree(dir, filter, fs::LinkMode::FollowInside);
  if (!walked) return cov::unexpected(ImageBuildError::io(walked.error().message));
  ContextSelection out;
  std::unordered_map<std::string, std::string> names;  // archive name -> walked path
  for (auto& e : *walked) {
    // A link still listed as a link was not followed by the walk; it adds at most a warning, never
    // a file.
    if (e.kind == fs::EntryKind::Symlink) {
      if (auto w = left_out_link_warning(dir, join_path(dir, e.path)))
        out.left_out_links.push_back(std::move(*w));
      continue;
    }
    if (e.kind != fs::EntryKind::File) continue;
    ContextFile f{join_path(dir, e.path), e.source(), cov::utf8_lossy(e.path), e.size};
    // Making names valid UTF-8 can merge two of them: "a" plus byte 0xFF and "a" plus byte 0xFE
    // both end in the replacement character. The build then fails instead of one file hiding the
    // other. emplace keeps the first entry, so the message can name both paths.
    auto [it, fresh] = names.emplace(f.rel, f.path);
    if (!fresh)
      return cov::unexpected(ImageBuildError::failed(fmt::format(
          "Build context files {} and {} map to one archive name {}", it->second, f.path, f.rel)));
    out.files.push_back(std::move(f));
  }
  return out;
}

BuildResult<TempFile> TempFile::create(std::string_view prefix, std::string_view suffix) {
  std::error_code ec;
  std::string dir = std::filesystem::temp_directory_path(ec).string();
  if (ec) dir = "/tmp";
  static const char alnum[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // Only a name that is already taken is worth another try; other failures, such as a missing
  // directory, return at once.
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char r[6];
    cov::random_bytes(r);
    std::string name(prefix);
    for (unsigned char c : r) name.push_back(alnum[c % 62]);
    name += suffix;
    std::string path = join_path(dir, name);
    // O_EXCL makes the call fail on an existing name, even a symbolic link, so a file of someone
    // else is never opened. Mode 0600 keeps the contents to the owner.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return TempFile(std::move(path), fd);
    if (errno != EEXIST) return cov::unexpected(ImageBuildError::io_errno(errno));
  }
  return cov::unexpected(ImageBuildError::io_errno(EEXIST));
}

// Resetting the descriptor makes a second call, or the destructor's, do nothing. The file itself
// stays until destruction.
void TempFile::close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

TempFile::~TempFile() {
  close();
  // An empty path marks a moved-from object, whose file now belongs to another.
  if (!path_.empty()) ::unlink(path_.c_str());
}

BuildResult<ContextArchive> create_context_archive(const std::string& dir,
                                                   const BuildEventSink& sink) {
  struct stat dst;
  if (::stat(dir.c_str(), &dst) != 0 || !S_ISDIR(dst.st_mode))
    return cov::unexpected(ImageBuildError::failed("Local build context not found: " + dir));
  sink(BuildEvent::status("Creating build context archive from " + dir + "..."));
  // From here on, an early return destroys this object and so removes the partial archive.
  auto file = TempFile::create("covalmeric-build-context-", ".tar.gz");
  if (!file) return cov::unexpected(std::move(file.error()));
  // Each stage keeps a reference to the one before it, so they are declared in this order and
  // destroyed in reverse.
  FdSink raw(file->fd());
  GzipSink gz(raw);
  if (!gz.ready()) return cov::unexpected(ImageBuildError::io("gzip encoder failed to start"));
  TarWriter tar(gz);
  auto selected = select_context_files(dir);
  if (!selected) return cov::unexpected(std::move(selected.error()));
  for (auto& w : selected->left_out_links) sink(BuildEvent::warning(std::move(w)));
  const std::vector<ContextFile>& files = selected->files;
  fs::Fd root(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return cov::unexpected(ImageBuildError::io_errno(errno));
  std::uint64_t total = 0;
  // Sizes come from the walk, so the total is an estimate if files change before they are read.
  for (const auto& f : files) total = sat_add(total, f.size);
  // Starting at 100 for an empty total keeps the closing 100% line from being sent again after the
  // loop.
  std::uint64_t last_percent = total == 0 ? 100 : 0, last_bytes = 0, done = 0;
  sink(BuildEvent::status(archive_progress_line(0, total)));
  for (const auto& f : files) {
    // Below the context, no link followed on the way: one swapped in after
    // the walk is refused.
    fs::Fd in(fs::open_below(root.get(), f.source, O_RDONLY));
    if (in.get() < 0) return cov::unexpected(ImageBuildError::io_errno(errno));
    struct stat st;
    if (::fstat(in.get(), &st) != 0) return cov::unexpected(ImageBuildError::io_errno(errno));
    std::uint64_t from_file = 0;
    auto on_read = [&](std::uint64_t n) {
      from_file += n;
      // Capped at the total, since a file may have grown after the walk.
      std::uint64_t shown = std::min(total, sat_add(done, from_file));
      std::uint64_t pct = percent_of(shown, total);
      // A line is due when the percentage rises or 64 MiB have passed since the last one. With 100
      // GiB in total, one percent is about 1 GiB, so the byte rule reports in between; with 10 MiB
      // the percentage alone decides. The inner min keeps the unsigned subtraction from wrapping.
      if (total == 0 || pct == 100 || pct > last_percent ||
          shown - std::min(shown, last_bytes) >= 64ull * 1024 * 1024) {
        sink(BuildEvent::status(archive_progress_line(shown, total)));
        last_percent = pct;
        last_bytes = shown;
      }
    };
    if (auto r = tar.append_file(in.get(), st, f.rel, f.path, false, on_read); !r) {
      auto e = tar_failed(r.error());
      return cov::unexpected(std::move(e.error()));
    }
    // Advances by the size at opening, which may differ from the walked size in the total.
    done = sat_add(done, static_cast<std::uint64_t>(st.st_size));
  }
  // Files that shrank after the walk can leave the count short of the total, so the closing line
  // is sent here.
  if (last_percent < 100) sink(BuildEvent::status(archive_progress_line(total, total)));
  if (auto r = tar.finish(); !r) return cov::unexpected(ImageBuildError::io_errno(r.error().err));
  // The tar end must reach the encoder before the gzip trailer is made, and the trailer must reach
  // the buffer before the flush. Only then is the compressed size below final.
  if (!gz.finish() || !raw.flush()) return cov::unexpected(ImageBuildError::io_errno(errno));
  std::uint64_t compressed = raw.written();
  // The descriptor is closed here, while the file lives on with the returned archive.
  file->close();
  sink(BuildEvent::status(fmt::format("Build context: {} files, {} uncompressed, {} compressed",
                                      files.size(), format_byte_size(total),
                                      format_byte_size(compressed))));
  return ContextArchive{std::move(*file), files.size(), total, compressed};
}

// The descriptor stays open and belongs to the caller. The result carries the size and hash of
// exactly the bytes sent to it.
BuildResult<ImageContextArchive> write_image_context_archive(
    const std::string& dir, const std::optional<std::string>& dockerfile_text, int fd) {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1)
    return cov::unexpected(ImageBuildError::io("SHA-256 is not available"));
  // Emptying and rewinding lets a used descriptor be passed again without old bytes remaining
  // behind the new archive.
  if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0)
    return cov::unexpected(ImageBuildError::io_errno(errno));
  FdSink out(fd, sha.get());
  TarWriter tar(out);
  std::vector<std::string> left_out;
  struct stat dst;
  // Unlike in the gzip route, a missing context directory is no error: the archive then holds at
  // most the injected Dockerfile.
  if (::stat(dir.c_str(), &dst) == 0 && S_ISDIR(dst.st_mode)) {
    auto selected = select_context_files(dir);
    if (!selected) return cov::unexpected(std::move(selected.error()));
    // There is no event sink here, so the warnings travel back in the result.
    left_out = std::move(selected->left_out_links);
    fs::Fd root(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0) return cov::unexpected(ImageBuildError::io_errno(errno));
    for (const auto& f : selected->files) {
      // The name is reserved only when a Dockerfile is injected, as the archive would then carry
      // two entries for it. Without one, such a file is packed like any other.
      if (dockerfile_text && f.rel == kInjectedDockerfilePath)
        return cov::unexpected(ImageBuildError::invalid_input(
            fmt::format("the build context already contains {}, which is reserved for the "
                        "injected Dockerfile",
                        kInjectedDockerfilePath)));
      // Below the context, no link followed on the way: one swapped in after
      // the walk is refused.
      fs::Fd in(fs::open_below(root.get(), f.source, O_RDONLY));
      if (in.get() < 0) return cov::unexpected(ImageBuildError::io_errno(errno));
      struct stat st;
      if (::fstat(in.get(), &st) != 0) return cov::unexpected(ImageBuildError::io_errno(errno));
      if (auto r = tar.append_file(in.get(), st, f.rel, f.path, true); !r) {
        auto e = tar_failed(r.error());
        return cov::unexpected(std::move(e.error()));
      }
    }
  }
  if (dockerfile_text) {
    if (auto r = tar.append_bytes(kInjectedDockerfilePath, *dockerfile_text); !r)
      return cov::unexpected(ImageBuildError::io_errno(r.error().err));
  }
  if (auto r = tar.finish(); !r) return cov::unexpected(ImageBuildError::io_errno(r.error().err));
  // The hash has already seen the buffered bytes, but the file lacks them until this flush
  // succeeds.
  if (!out.flush()) return cov::unexpected(ImageBuildError::io_errno(errno));
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(sha.get(), md, &len);
  // A SHA-256 digest has 32 bytes, so the text has 64 hex digits.
  return ImageContextArchive{out.written(), cov::hex_lower({md, len}), std::move(left_out)};
}

}  // namespace cov::sdk::images
