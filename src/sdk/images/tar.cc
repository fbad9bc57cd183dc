/*
 * Writes archive entries to the sink in 512-byte blocks: an optional long-name entry, a header,
 * the content, then zeros up to the next block boundary. append_file and append_bytes may be
 * called repeatedly, and finish must come last. Every step stops at the first TarError, by which
 * time part of an entry may already be in the sink.
 */
#include "sdk/images/tar.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "sdk/images/build.h"

namespace cov::sdk::images {

std::string TarError::text() const { return err ? std::strerror(err) : message; }

std::string changed_while_archiving(std::string_view path, std::uint64_t expected,
                                    std::uint64_t read) {
  return "Build context file changed while archiving: " + std::string(path) + " (expected " +
         format_byte_size(expected) + ", read " + format_byte_size(read) + ")";
}

namespace {

constexpr std::size_t kCopyBuffer = 256 * 1024;

// Octal with a terminating NUL when it fits, else base-256.
void put_number(char* field, std::size_t width, std::int64_t value) {
  // A field of width 8 holds seven octal digits, so 0644 becomes "0000644" and the largest value
  // is 2097151; width 12 reaches 8 GiB less one byte. The test on bits keeps the shift below 64.
  std::uint64_t v = static_cast<std::uint64_t>(value);
  const std::size_t bits = (width - 1) * 3;
  bool fits = value >= 0 && (bits >= 64 || v < (std::uint64_t{1} << bits));
  if (fits) {
    std::memset(field, '0', width - 1);
    field[width - 1] = '\0';
    for (std::size_t i = width - 1; i > 0 && v; --i) {
      field[i - 1] = static_cast<char>('0' + (v & 7));
      v >>= 3;
    }
    return;
  }
  // Two's complement big-endian, the first byte marking the form.
  for (std::size_t i = width; i > 0; --i) {
    field[i - 1] = static_cast<char>(v & 0xff);
    // v is unsigned, so the shift brings in zeros; a negative value needs its top byte refilled
    // with ones to keep its sign.
    v = value < 0 ? (v >> 8) | (std::uint64_t{0xff} << 56) : v >> 8;
  }
  // Overwrites the top byte: 2097152 in a field of eight is 80 00 00 00 00 20 00 00 in hex.
  field[0] = static_cast<char>(value < 0 ? 0xff : 0x80);
}

void set_checksum(char (&b)[512]) {
  // The checksum is summed with its own field read as spaces, so this must run after every other
  // field is set. The sum is at most 512 * 255 = 130560, which fits in six octal digits.
  std::memset(b + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : b) sum += c;
  put_number(b + 148, 7, sum);  // six digits, NUL, then the space left
  b[155] = ' ';
}

void fill_header(char (&b)[512], std::string_view name, std::uint32_t mode, std::int64_t uid,
                 std::int64_t gid, std::uint64_t size, std::int64_t mtime, char type) {
  // Clears the block first, so unset fields are zero. The checksum is left to the caller because a
  // sparse header still gets more fields.
  std::memset(b, 0, sizeof b);
  // Longer names are cut at 100 bytes; long_name must have written the full one just before. A
  // name of exactly 100 bytes has no NUL.
  std::memcpy(b, name.data(), std::min<std::size_t>(name.size(), 100));
  put_number(b + 100, 8, mode);
  put_number(b + 108, 8, uid);
  put_number(b + 116, 8, gid);
  put_number(b + 124, 12, static_cast<std::int64_t>(size));
  put_number(b + 136, 12, mtime);
  b[156] = type;
  std::memcpy(b + 257, "ustar  ", 8);  // GNU magic and version
}

}  // namespace

void tar_header(char (&block)[512], std::string_view name, const struct stat& st,
                std::uint64_t size, char type) {
  fill_header(block, name, st.st_mode, st.st_uid, st.st_gid, size, st.st_mtim.tv_sec, type);
  set_checksum(block);
}

cov::expected<void, TarError> TarWriter::put(const char* p, std::size_t n) {
  // EIO stands in when the sink left errno at zero, because err 0 would make text() return the
  // empty message.
  if (!out_.write(p, n)) return cov::unexpected(TarError{errno ? errno : EIO, {}});
  return {};
}

cov::expected<void, TarError> TarWriter::pad(std::uint64_t size) {
  static const char zeros[512] = {};
  // A size of 700 leaves 188 bytes in the last block and so gets 324 zeros; a multiple of 512,
  // zero included, gets none.
  std::size_t rem = static_cast<std::size_t>(size % 512);
  if (rem == 0) return {};
  return put(zeros, 512 - rem);
}

cov::expected<void, TarError> TarWriter::long_name(std::string_view name) {
  if (name.size() <= 100) return {};
  char b[512];
  // The size counts the NUL added below: a 150-byte name is 151 bytes of data, padded with 361
  // zeros. The entry applies to the next header, so nothing may come between them.
  fill_header(b, "././@LongLink", 0644, 0, 0, name.size() + 1, 0, 'L');
  set_checksum(b);
  if (auto r = put(b, 512); !r) return r;
  std::string data(name);
  data.push_back('\0');
  if (auto r = put(data.data(), data.size()); !r) return r;
  return pad(data.size());
}

cov::expected<void, TarError> TarWriter::copy_range(int fd, std::uint64_t offset, std::uint64_t n,
                                                    std::string_view shown_path,
                                                    std::uint64_t expected_total,
                                                    std::uint64_t& done, const OnRead& on_read) {
  buf_.resize(kCopyBuffer);
  while (n > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n, buf_.size()));
    // Reads at an explicit offset, so the file position, which the hole search in append_file
    // moves, does not matter. Short reads are fine: the loop goes on until n is used up.
    ssize_t got = ::pread(fd, buf_.data(), want, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      return cov::unexpected(TarError{errno, {}});
    }
    // End of file with bytes still owed: the file shrank after its size was taken. The header is
    // already out, so the entry cannot be corrected.
    if (got == 0)
      return cov::unexpected(
          TarError{0, changed_while_archiving(shown_path, expected_total, done)});
    if (auto r = put(buf_.data(), static_cast<std::size_t>(got)); !r) return r;
    offset += static_cast<std::uint64_t>(got);
    n -= static_cast<std::uint64_t>(got);
    done += static_cast<std::uint64_t>(got);
    if (on_read) on_read(static_cast<std::uint64_t>(got));
  }
  return {};
}

cov::expected<void, TarError> TarWriter::append_file(int fd, const struct stat& st,
                                                     std::string_view name,
                                                     std::string_view shown_path, bool sparse,
                                                     const OnRead& on_read) {
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  // Data regions; one region covering everything for a dense file.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> regions;
  bool holes = false;
  // st_blocks counts units of 512 bytes. Fewer allocated bytes than the size hints at holes, and
  // only then is the file searched for them.
  if (sparse && size > 0 && static_cast<std::uint64_t>(st.st_blocks) * 512 < size) {
    off_t at = 0;
    while (static_cast<std::uint64_t>(at) < size) {
      off_t data = ::lseek(fd, at, SEEK_DATA);
      if (data < 0) {
        // ENXIO means no data from here on: the rest is one hole.
        if (errno == ENXIO) break;
        return cov::unexpected(TarError{errno, {}});
      }
      off_t hole = ::lseek(fd, data, SEEK_HOLE);
      if (hole < 0) return cov::unexpected(TarError{errno, {}});
      // The file may have grown since its status was read, so regions are cut off at the announced
      // size.
      std::uint64_t end = std::min<std::uint64_t>(static_cast<std::uint64_t>(hole), size);
      if (static_cast<std::uint64_t>(data) >= size) break;
      regions.emplace_back(static_cast<std::uint64_t>(data),
                           end - static_cast<std::uint64_t>(data));
      at = hole;
    }
    std::uint64_t stored = 0;
    for (auto& r : regions) stored += r.second;
    // If the regions cover the whole size there is no hole after all, and the dense form is used.
    holes = stored < size;
  }
  std::uint64_t done = 0;
  if (!holes) {
    if (auto r = long_name(name); !r) return r;
    char b[512];
    tar_header(b, name, st, size, '0');
    if (auto r = put(b, 512); !r) return r;
    if (auto r = copy_range(fd, 0, size, shown_path, size, done, on_read); !r) return r;
  } else {
    // The map ends with an empty region at the real size.
    if (regions.empty() || regions.back().first + regions.back().second < size)
      regions.emplace_back(size, 0);
    // For a size of 10000 with data only from 4096 to 8192, the regions are (4096, 4096) and
    // (10000, 0), and stored is 4096. A file that is all hole has just (size, 0).
    std::uint64_t stored = 0;
    for (auto& r : regions) stored += r.second;
    if (auto r = long_name(name); !r) return r;
    char b[512];
    // The header's size is that of the stored data, which tells a reader where the next entry
    // starts; the real size goes in at offset 483.
    fill_header(b, name, st.st_mode, st.st_uid, st.st_gid, stored, st.st_mtim.tv_sec, 'S');
    std::size_t i = 0;
    for (; i < regions.size() && i < 4; ++i) {
      put_number(b + 386 + i * 24, 12, static_cast<std::int64_t>(regions[i].first));
      put_number(b + 386 + i * 24 + 12, 12, static_cast<std::int64_t>(regions[i].second));
    }
    // Four pairs of 24 bytes fill offsets 386 to 481; the flag after them says that extension
    // blocks follow.
    b[482] = i < regions.size() ? 1 : 0;
    put_number(b + 483, 12, static_cast<std::int64_t>(size));
    set_checksum(b);
    if (auto r = put(b, 512); !r) return r;
    // Each extension block holds 21 pairs, 504 bytes, and its own flag. Thirty regions take 4 in
    // the header, then 21, then 5.
    while (i < regions.size()) {
      char ext[512] = {};
      std::size_t k = 0;
      for (; i < regions.size() && k < 21; ++i, ++k) {
        put_number(ext + k * 24, 12, static_cast<std::int64_t>(regions[i].first));
        put_number(ext + k * 24 + 12, 12, static_cast<std::int64_t>(regions[i].second));
      }
      ext[504] = i < regions.size() ? 1 : 0;
      if (auto r = put(ext, 512); !r) return r;
    }
    // Regions are written back to back without padding between them; only their sum is padded at
    // the end.
    for (auto& reg : regions) {
      if (auto r = copy_range(fd, reg.first, reg.second, shown_path, size, done, on_read); !r)
        return r;
    }
    done = stored;
  }
  // A file that grew since its status was read is archived at the size
  // its header announced; only a shorter one fails.
  return pad(holes ? done : size);
}

cov::expected<void, TarError> TarWriter::append_bytes(std::string_view name,
                                                      std::string_view data) {
  if (auto r = long_name(name); !r) return r;
  char b[512];
  fill_header(b, name, 0644, 0, 0, data.size(), 0, '0');
  set_checksum(b);
  if (auto r = put(b, 512); !r) return r;
  if (auto r = put(data.data(), data.size()); !r) return r;
  return pad(data.size());
}

// Readers take these blocks as the end of the archive, so no entry may follow.
cov::expected<void, TarError> TarWriter::finish() {
  static const char zeros[1024] = {};
  return put(zeros, sizeof zeros);
}

}  // namespace cov::sdk::images
