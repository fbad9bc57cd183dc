/*
 * These tests build real directory trees under a private temporary root, turn them into tar
 * archives and check the result mostly with outside readers: gzip, tar, sha256sum and python3,
 * which must be on the PATH. The fixture lays out the root and points TMPDIR into it, so the
 * archive's temporary file can be found there and its removal observed. Warnings and progress are
 * gathered through the event callback and compared by position as well as by text. Two tests go
 * below the archive functions and drive the tar writer and the header encoder directly.
 */
#include "sdk/images/context.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sdk/images/tar.h"

namespace cov::sdk::images {
namespace {

namespace fs = std::filesystem;

// The command goes through a shell with paths pasted in unquoted, so the temporary root must not
// hold spaces or shell characters. Only standard output is returned; a caller that wants the error
// text adds 2>&1. The status is the raw wait status: 0 is a clean exit, while an exit code of 1
// arrives as 256.
std::string run(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  std::array<char, 4096> buf;
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  // Closing waits for the command to end, so files it extracts are complete when this returns.
  int rc = ::pclose(p);
  if (status) *status = rc;
  return out;
}

// Missing parent directories are made first, and an existing file is replaced. The stream is a
// temporary, so it is flushed and closed before the function returns.
void write_file(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// A file that cannot be opened reads as an empty string, so a missing file shows up only through
// the expected text.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What lies in ctx_ is the build context; what lies directly in root_ is outside it, which is how
// the link tests get targets the walk must refuse.
class ContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep parallel runs apart. This must be worked out before
    // TMPDIR is changed below, since temp_directory_path() reads that variable.
    root_ = fs::temp_directory_path() /
            ("cov-images-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    // TMPDIR must name a directory that exists, so this comes before it is set.
    fs::create_directories(root_ / "tmp");
    ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
    ctx_ = root_ / "ctx";
    fs::create_directories(ctx_);
  }
  void TearDown() override {
    ::unsetenv("TMPDIR");
    fs::remove_all(root_);
  }
  // Tells whether an archive's temporary file is still on disk.
  bool temp_dir_empty() const { return fs::is_empty(root_ / "tmp"); }
  fs::path root_, ctx_;
};

// 5 + 60 + 1 + 70 + 4 = 140 bytes, more than the 100 that the name field of a tar header holds, so
// the writer has to carry the name in some other way.
std::string long_name() {
  return "deep/" + std::string(60, 'd') + "/" + std::string(70, 'n') + ".txt";
}

TEST_F(ContextTest, GzipArchiveReadsBackWithTarAndPython) {
  // The fixed seed gives the same bytes on each run, and random bytes hardly compress, so the gzip
  // stream stays large.
  std::mt19937 rng(7);
  std::string big(300000, '\0');
  for (auto& c : big) c = static_cast<char>(rng());
  write_file(ctx_ / "a.txt", "hello\n");
  write_file(ctx_ / "sub" / "b.bin", big);
  write_file(ctx_ / long_name(), "long\n");
  write_file(ctx_ / "tool.sh", "#!/bin/sh\n");
  fs::permissions(ctx_ / "tool.sh", fs::perms(0755));
  write_file(root_ / "outside.txt", "secret\n");
  fs::create_directories(ctx_ / "empty");
  fs::create_symlink("a.txt", ctx_ / "link.txt");
  fs::create_symlink("../outside.txt", ctx_ / "escape.txt");
  // A link to a directory inside the context is followed, so b.bin is archived a second time as
  // sublink/b.bin.
  fs::create_symlink("sub", ctx_ / "sublink");
  // Points at sub itself. Following it would never end, and it is met twice, under sub and under
  // sublink.
  fs::create_symlink(".", ctx_ / "sub" / "loop");
  fs::create_symlink("missing", ctx_ / "broken");
  // Opening a FIFO for reading blocks until a writer comes, so an archiver that tried to read this
  // one would hang the test.
  ASSERT_EQ(::mkfifo((ctx_ / "fifo").c_str(), 0644), 0);

  std::vector<BuildEvent> events;
  auto a = create_context_archive(ctx_.string(), [&](BuildEvent e) { events.push_back(e); });
  ASSERT_TRUE(a) << a.error().text();
  const std::string path = a->file.path();
  EXPECT_EQ(fs::path(path).parent_path(), root_ / "tmp");
  EXPECT_TRUE(fs::path(path).filename().string().starts_with("covalmeric-build-context-"));
  EXPECT_EQ(a->files, 6u);  // a, b, long, tool, link, sublink/b.bin, nothing else
  int status = 0;
  run("gzip -t " + path + " 2>&1", &status);
  EXPECT_EQ(status, 0);
  // Sorting makes the check independent of the archive's order. Directories have no entries of
  // their own, so "empty" leaves no trace.
  std::string listed = run("tar -tzf " + path + " | sort");
  EXPECT_EQ(listed, "a.txt\n" + long_name() + "\nlink.txt\nsub/b.bin\nsublink/b.bin\ntool.sh\n");
  fs::create_directories(root_ / "out");
  run("tar -xzf " + path + " -C " + (root_ / "out").string());
  for (const char* rel : {"a.txt", "sub/b.bin", "tool.sh", "sublink/b.bin"})
    EXPECT_EQ(read_file(root_ / "out" / rel), read_file(ctx_ / rel)) << rel;
  EXPECT_EQ(read_file(root_ / "out" / long_name()), "long\n");
  EXPECT_EQ(read_file(root_ / "out" / "link.txt"), "hello\n");
  std::string py =
      run("python3 -c \"import tarfile,sys\n"
          "t=tarfile.open(sys.argv[1])\n"
          "for m in sorted(t.getmembers(), key=lambda m: m.name):\n"
          "  print(m.name, m.type.decode(), oct(m.mode), m.size, len(t.extractfile(m).read()))\" " +
          path);
  // The fields are name, type, mode, size and the count of bytes actually read. The mode is
  // 0100755: the regular-file bit 0100000 plus 0755.
  EXPECT_NE(py.find("tool.sh 0 0o100755 10 10"), std::string::npos) << py;
  // Mode 0644 is what a new file gets under a umask of 022, which this check relies on.
  EXPECT_NE(py.find("sub/b.bin 0 0o100644 300000 300000"), std::string::npos) << py;
  EXPECT_NE(py.find(long_name() + " 0 0o100644 5 5"), std::string::npos) << py;
  // Whole mode with the file-type bits, as the status gives it.
  std::string raw = run("gzip -dc " + path + " | head -c 512 | cut -b 101-107");
  // The mode field starts at byte offset 100 of the header; cut counts from 1, hence 101. A
  // regular file's digits begin 0100, as in 0100644.
  EXPECT_TRUE(raw.starts_with("0100")) << raw;

  ASSERT_GE(events.size(), 6u);
  EXPECT_EQ(events.front().message, "Creating build context archive from " + ctx_.string() + "...");
  // The escaping link and the loop (seen on both its paths) are named; the
  // broken link is not.
  const char* named[] = {"/escape.txt leads outside", "/sub/loop leads back",
                         "/sublink/loop leads back"};
  // Index 0 is the opening message, so the three warnings sit at 1 to 3 and progress starts at 4.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(events[i + 1].kind, BuildEvent::Kind::Warning);
    EXPECT_NE(events[i + 1].message.find(named[i]), std::string::npos) << events[i + 1].message;
  }
  EXPECT_TRUE(events[4].message.starts_with("Creating build context archive: 0% (0 B / "));
  // The final progress line must come once, not once more when the archive is closed off.
  int hundred = 0;
  for (const auto& e : events)
    hundred += e.message.starts_with("Creating build context archive: 100%");
  EXPECT_EQ(hundred, 1);
  // Links count with their target's content: 2 × 300000 for b.bin, 6 + 6 for a.txt and its link, 5
  // and 10 make 600027 bytes, or 585.96 KiB.
  EXPECT_TRUE(events.back().message.starts_with("Build context: 6 files, 586 KiB uncompressed, "))
      << events.back().message;
  a->file.close();
}

// Links the walk may not follow are named, one warning each, on both
// routes; a dangling link, a link to a FIFO and an ignored link stay out
// silently, as non-links of those kinds would.
TEST_F(ContextTest, LeftOutLinksAreNamed) {
  write_file(root_ / "outside.txt", "secret\n");
  fs::create_directories(root_ / "outside-dir");
  ASSERT_EQ(::mkfifo((root_ / "outside.fifo").c_str(), 0644), 0);
  write_file(ctx_ / "a.txt", "a\n");
  write_file(ctx_ / ".dockerignore", "ignored-link\n");
  // Pairs of link name and target. The empty target stands for the absolute path of outside.txt,
  // which is known only at run time and is filled in below.
  const std::pair<const char*, const char*> links[] = {
      {"b-file", "../outside.txt"},
      {"c-dir", "../outside-dir"},
      {"d-abs", ""},
      {"e-fifo", "../outside.fifo"},
      {"f-dangling", "missing"},
      {"ignored-link", "../outside.txt"},
      {"sub/loop", ".."},
      {"sub/ok", "../a.txt"},
  };
  fs::create_directories(ctx_ / "sub");
  for (auto [name, target] : links)
    fs::create_symlink(*target ? fs::path(target) : root_ / "outside.txt", ctx_ / name);
  const std::string c = ctx_.string();
  // The order is part of the check: warnings come sorted by path, whatever order the directory is
  // read in.
  const std::vector<std::string> want = {
      "Symbolic link " + c + "/b-file leads outside the build context and was left out of it",
      "Symbolic link " + c + "/c-dir leads outside the build context and was left out of it",
      "Symbolic link " + c + "/d-abs leads outside the build context and was left out of it",
      "Symbolic link " + c +
          "/sub/loop leads back into a directory that contains it and was left out of the build "
          "context",
  };
  auto selected = select_context_files(c);
  ASSERT_TRUE(selected) << selected.error().text();
  EXPECT_EQ(selected->left_out_links, want);
  std::vector<std::string> rel;
  for (const auto& f : selected->files) rel.push_back(f.rel);
  // The ignore file is itself selected, and sub/ok is kept because its target lies within the
  // context.
  EXPECT_EQ(rel, (std::vector<std::string>{".dockerignore", "a.txt", "sub/ok"}));

  std::vector<BuildEvent> events;
  auto a = create_context_archive(c, [&](BuildEvent e) { events.push_back(e); });
  ASSERT_TRUE(a) << a.error().text();
  std::vector<std::string> warned;
  for (const auto& e : events)
    if (e.kind == BuildEvent::Kind::Warning) warned.push_back(e.message);
  EXPECT_EQ(warned, want);
  EXPECT_EQ(events.at(1).message, want.front());  // named before the archive's progress
  auto tmp = TempFile::create("covalmeric-image-context-", ".tar");
  ASSERT_TRUE(tmp);
  // No Dockerfile text is injected here; only the list of left-out links matters.
  auto image = write_image_context_archive(c, std::nullopt, tmp->fd());
  ASSERT_TRUE(image) << image.error().text();
  EXPECT_EQ(image->left_out_links, want);
}

TEST_F(ContextTest, EmptyContextAndCleanup) {
  std::vector<std::string> lines;
  auto sink = [&](BuildEvent e) { lines.push_back(e.message); };
  {
    auto a = create_context_archive(ctx_.string(), sink);
    ASSERT_TRUE(a);
    // With nothing to read there is no 0% line: just the opening, 100% and the summary.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "Creating build context archive: 100% (0 B / 0 B)");
    EXPECT_TRUE(lines[2].starts_with("Build context: 0 files, 0 B uncompressed, ")) << lines[2];
    EXPECT_EQ(run("tar -tzf " + a->file.path()), "");
    // The temporary file lives as long as the archive object, so it is there now and gone once the
    // scope closes.
    EXPECT_FALSE(temp_dir_empty());
  }
  EXPECT_TRUE(temp_dir_empty());
  // Two names that read the same once made valid UTF-8 cannot share one entry.
  write_file(ctx_ / "a\xff", "1");
  // Neither 0xFF nor 0xFE is valid UTF-8, so each becomes U+FFFD (EF BF BD) and both names turn
  // into the same "a" plus that character.
  write_file(ctx_ / "a\xfe", "2");
  auto dup = create_context_archive(ctx_.string(), sink);
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().text().find("map to one archive name a\xEF\xBF\xBD"), std::string::npos);
  // A failed archive must not leave its temporary file behind either.
  EXPECT_TRUE(temp_dir_empty());
  auto missing = create_context_archive((root_ / "nope").string(), sink);
  EXPECT_EQ(missing.error().text(), "Local build context not found: " + (root_ / "nope").string());
}

// A file is archived at the size its status announced: one that shrank
// meanwhile fails, one that grew is cut there.
TEST_F(ContextTest, FileThatChangesSize) {
  // Keeps the output in memory; returning true tells the writer to go on.
  struct Collect : ByteSink {
    std::string bytes;
    bool write(const char* p, std::size_t n) override {
      bytes.append(p, n);
      return true;
    }
  };
  // 3000 is the shrunken case and 7000 the grown one, against an announced size of 5000.
  for (std::uint64_t now : {3000u, 7000u}) {
    write_file(ctx_ / "f", std::string(5000, 'x'));
    int fd = ::open((ctx_ / "f").c_str(), O_RDWR);
    struct stat st;
    // The status is taken before the truncation, so st still says 5000 when append_file reads the
    // file.
    ASSERT_EQ(::fstat(fd, &st), 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(now)), 0);
    Collect out;
    TarWriter tar(out);
    auto r = tar.append_file(fd, st, "f", "/ctx/f", false);
    ::close(fd);
    if (now < 5000) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), changed_while_archiving("/ctx/f", 5000, now));
    } else {
      ASSERT_TRUE(r) << r.error().text();
      // One 512-byte header, then 5000 bytes padded to ten blocks, 5120. The archive is not
      // finished here, so no end blocks follow.
      ASSERT_EQ(out.bytes.size(), 512u + 5120u);
      EXPECT_EQ(out.bytes.substr(512, 5000), std::string(5000, 'x'));
      // 512 + 5000 = 5512 is where the content ends; the 120 bytes after it are zero padding.
      EXPECT_EQ(out.bytes.substr(5512), std::string(120, '\0'));
    }
  }
  EXPECT_EQ(
      changed_while_archiving("/ctx/f", 5000, 3000),
      "Build context file changed while archiving: /ctx/f (expected 4.88 KiB, read 2.93 KiB)");

  // Growing while the archive is written (from the progress callback, after
  // its bytes were read): the archive holds what was announced.
  write_file(ctx_ / "f", std::string(5000, 'x'));
  std::vector<std::string> lines;
  auto a = create_context_archive(ctx_.string(), [&](BuildEvent e) {
    if (e.message.starts_with("Creating build context archive: 100%"))
      std::ofstream(ctx_ / "f", std::ios::binary | std::ios::app) << std::string(1 << 20, 'y');
    lines.push_back(e.message);
  });
  ASSERT_TRUE(a) << a.error().text();
  // Proves the append in the callback really took place; without it the checks below would pass
  // for an unchanged file.
  EXPECT_EQ(fs::file_size(ctx_ / "f"), 5000u + (1u << 20));
  EXPECT_TRUE(lines.back().starts_with("Build context: 1 files, 4.88 KiB uncompressed, "))
      << lines.back();
  fs::create_directories(root_ / "out");
  run("tar -xzf " + a->file.path() + " -C " + (root_ / "out").string());
  EXPECT_EQ(read_file(root_ / "out" / "f"), std::string(5000, 'x'));
}

// Python recomputes the checksum when it parses the block, so a bad header prints nothing and
// fails the comparison. The buffer starts uninitialized, so tar_header has to fill all 512 bytes.
TEST(TarHeader, LargeNumbersUseBase256) {
  struct stat st {};
  st.st_mode = S_IFREG | 0600;
  st.st_uid = 3000000;  // above seven octal digits
  st.st_gid = 5;
  st.st_mtim.tv_sec = 1700000000;
  char b[512];
  // Eleven octal digits reach 8589934591, which is 2^33 - 1, so this size of 8589934597 is just
  // past them.
  tar_header(b, "big.bin", st, (1ull << 33) + 5, '0');
  std::string path =
      (fs::temp_directory_path() / ("cov-hdr-" + std::to_string(::getpid()))).string();
  std::ofstream(path, std::ios::binary).write(b, 512);
  std::string py =
      run("python3 -c \"import tarfile,sys\n"
          "t=tarfile.TarInfo.frombuf(open(sys.argv[1],'rb').read(), 'utf-8', 'strict')\n"
          "print(t.name, t.size, t.uid, t.gid, t.mtime, oct(t.mode))\" " +
          path);
  fs::remove(path);
  EXPECT_EQ(py, "big.bin 8589934597 3000000 5 1700000000 0o100600\n");
}

TEST_F(ContextTest, ImageContextArchiveKeepsHolesAndInjectsDockerfile) {
  write_file(ctx_ / "small.txt", "abc");
  {
    int fd = ::open((ctx_ / "sparse.img").c_str(), O_CREAT | O_WRONLY, 0644);
    std::string block(4096, 'S');
    // The only data block sits at 1 GiB; what comes before it and, after the truncation below,
    // behind it is a hole.
    ASSERT_EQ(::pwrite(fd, block.data(), block.size(), 1ll << 30), 4096);
    ASSERT_EQ(::ftruncate(fd, (9ll << 30) + 7), 0);  // real size needs base-256
    ::close(fd);
  }
  auto tmp = TempFile::create("covalmeric-image-context-", ".tar");
  ASSERT_TRUE(tmp);
  auto a = write_image_context_archive(ctx_.string(), std::string("FROM a\n"), tmp->fd());
  ASSERT_TRUE(a) << a.error().text();
  // Less than 1 MiB for a file of 9 GiB can only come out if the holes are not stored.
  EXPECT_LT(a->size, 1u << 20);
  EXPECT_EQ(a->size % 512, 0u);
  EXPECT_EQ(a->size, fs::file_size(tmp->path()));
  // The reported digest must cover the whole file, end blocks included.
  EXPECT_EQ(run("sha256sum " + tmp->path() + " | cut -c1-64"), a->sha256 + "\n");
  std::string py =
      run("python3 -c \"import tarfile,sys\n"
          "t=tarfile.open(sys.argv[1])\n"
          "for m in t.getmembers():\n"
          "  d=t.extractfile(m)\n"
          "  d.seek(1<<30) if m.size>4096 else None\n"
          "  print(m.name, m.issparse(), m.size, m.sparse, d.read(4096)[:3] if m.size>4096 else "
          "d.read(),"
          " oct(m.mode), m.uid, m.mtime if m.name.startswith('.') else '-')\" " +
          tmp->path());
  EXPECT_NE(py.find("sparse.img True 9663676423"), std::string::npos) << py;
  EXPECT_NE(py.find("b'SSS'"), std::string::npos) << py;
  EXPECT_NE(py.find("small.txt False 3 None b'abc'"), std::string::npos) << py;
  // The injected entry has fixed mode, owner and time, so it depends on its text alone.
  EXPECT_NE(py.find(".covalmeric/Dockerfile False 7 None b'FROM a\\n' 0o644 0 0"),
            std::string::npos)
      << py;
  // Exactly one line: the sparse entry's extra header data must not show up as another member.
  EXPECT_EQ(run("tar -tvf " + tmp->path() + " | grep -c sparse.img"), "1\n");

  // A context that is no directory contributes nothing.
  auto only =
      write_image_context_archive((root_ / "nope").string(), std::string("FROM a\n"), tmp->fd());
  ASSERT_TRUE(only);
  // A header, 7 bytes of text padded to one block, and two zero blocks to end the archive: 2048
  // bytes.
  EXPECT_EQ(only->size, 512u + 512u + 1024u);
  // The reserved path may not come from the context when a text is injected.
  write_file(ctx_ / ".covalmeric" / "Dockerfile", "FROM b\n");
  auto clash = write_image_context_archive(ctx_.string(), std::string("FROM a\n"), tmp->fd());
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().text(),
            "the build context already contains .covalmeric/Dockerfile, which is reserved for the "
            "injected Dockerfile");
  // With no text to inject the path is not reserved, so the same context is accepted.
  EXPECT_TRUE(write_image_context_archive(ctx_.string(), std::nullopt, tmp->fd()));
}

}  // namespace
}  // namespace cov::sdk::images
