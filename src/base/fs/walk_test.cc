// The walker with git's rules. The strongest check: on generated trees
// (nested ".gitignore" files, negations, anchored and directory patterns,
// dot files, links, the repository's exclude file and a global excludes file
// named by core.excludesFile) the files kept are exactly those that
// `git ls-files --others --exclude-standard` lists.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <tuple>

#include "base/fs/fd.h"
#include "base/fs/gitignore.h"
#include "base/fs/test_support.h"
#include "base/fs/walk.h"

namespace cov::fs {
namespace {

using namespace cov::fs::testing;

// Drawn for files, directories and links alike, so a name such as "build" may be any of them.
// "#note", "!bang" and "c d" need the escapes and blanks of the ignore syntax to be read
// correctly.
const std::vector<std::string> kNames = {
    "a",     "b",     "B",   "a.txt",    "x.log", "keep.log", ".hidden",
    "build", "doc",   "c d", "\xc3\xa9", "#note", "!bang",    "node_modules",
    "foo.c", "foo.h", "x1",  ".dot",     "sub",   "y.txt",
};

// Written to hit the names above. The empty line and the comment must have no effect, and the
// blank that ends "a.txt " is to be dropped.
const std::vector<std::string> kPatterns = {
    "*.log",           "!keep.log", "/build",   "build/",  "doc/**/*.txt",
    "**/node_modules", "a/b",       "!a",       "*",       "!*/",
    ".hidden",         "x*",        "[ab]",     "B",       "!.hidden",
    "# comment",       "",          "a.txt ",   "doc/",    "/*.txt",
    "**/b/*",          "!/B",       "c d",      "\\#note", "\\!bang",
    "*.[ch]",          "!foo.c",    "\xc3\xa9", "a/**",    "!doc/",
    "*/a.txt",         "?",         "sub/",     "!sub/x1", ".*",
    "!.gitignore",     "/sub/*.h",  "y.txt",    "!y.txt",  "**/doc",
};

// One generator drives every choice, so a seed stands for one tree as long as the calls come in
// the same order; an added draw changes everything after it. The raw mt19937 output is used, which
// the standard fixes, so a seed means the same with any library.
class TreeGen {
 public:
  explicit TreeGen(unsigned seed) : rng_(seed) {}

  // Gives one to five lines, repeats allowed. Their order counts, because a later negation can
  // undo an earlier pattern.
  std::string ignore_text() {
    std::string text;
    int lines = 1 + pick(5);
    for (int i = 0; i < lines; ++i) text += kPatterns[pick(kPatterns.size())] + "\n";
    return text;
  }

  // Makes up to six entries. Of 100 rolls 50 give a file, 28 a directory and 22 a link; at depth 3
  // the directory share becomes links too, which bounds the recursion.
  void fill(const std::string& dir, int depth) {
    std::filesystem::create_directories(dir);
    int n = pick(7);
    for (int i = 0; i < n; ++i) {
      std::string path = dir + "/" + kNames[pick(kNames.size())];
      // access follows links, so a link that names itself, such as "sub" to "sub", fails with
      // ELOOP rather than ENOENT. Its name is taken all the same and is skipped.
      if (::access(path.c_str(), F_OK) == 0 || errno != ENOENT) continue;
      int roll = pick(100);
      if (roll < 50) {
        write_file(path, "x");
      } else if (roll < 78 && depth < 3) {
        fill(path, depth + 1);
      } else {
        // Covers a sibling that may exist, the parent, an absolute path, a name that is never
        // generated and the directory itself.
        static const char* targets[] = {"a.txt", "..", "/tmp", "missing", "sub", "."};
        (void)!::symlink(targets[pick(6)], path.c_str());
      }
    }
    if (pick(100) < 45) write_file(dir + "/.gitignore", ignore_text());
    // Used only where no ignore file was written, so about 5% of the remaining 55%, or 2.75% of
    // the directories, get a linked one.
    if (pick(100) < 5 && ::access((dir + "/.gitignore").c_str(), F_OK) != 0) {
      // Git does not follow a linked ".gitignore"; neither do we.
      write_file(dir + "/linked-rules", ignore_text());
      (void)!::symlink("linked-rules", (dir + "/.gitignore").c_str());
    }
  }

  // Gives 0 to n - 1; n must not be 0.
  int pick(size_t n) { return static_cast<int>(rng_() % n); }

 private:
  std::mt19937 rng_;
};

// Looks up the global excludes from the environment, so a test that needs its own HOME must set it
// first. A failed walk is recorded and yields an empty list, as the ASSERT macros cannot be used
// in a function that returns a value.
std::vector<WalkEntry> walk_git(const std::string& root) {
  GitIgnoreFilter filter(git_global_excludes_path());
  auto r = walk_tree(root, filter);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  return r ? *r : std::vector<WalkEntry>{};
}

// git ls-files names files and links but not the directories that hold them, so directories are
// dropped before comparing; an empty one shows up on neither side.
std::set<std::string> non_directories(const std::vector<WalkEntry>& entries) {
  std::set<std::string> out;
  for (const auto& e : entries) {
    if (e.kind != EntryKind::Directory) out.insert(e.path);
  }
  return out;
}

TEST(WalkTree, KeepsWhatGitListsAsUntracked) {
  // The seed is printed on a mismatch, and running it alone builds the same tree again.
  for (unsigned seed = 1; seed <= 60; ++seed) {
    ScratchDir scratch;
    const std::string home = scratch.path() + "/home", root = scratch.path() + "/tree";
    HomeEnv env(home);
    TreeGen gen(seed);
    std::filesystem::create_directories(home);
    write_file(home + "/.gitconfig", "[core]\n\texcludesFile = ~/global-ignore\n");
    write_file(home + "/global-ignore", gen.ignore_text());
    gen.fill(root, 0);
    run(git_env(home) + "init -q " + quote(root));
    // Written after git init, which may put its own exclude file there. It is also the last draw,
    // so it does not disturb the tree.
    write_file(root + "/.git/info/exclude", gen.ignore_text());

    std::string listed = run("cd " + quote(root) + " && " + git_env(home) +
                             "ls-files -z --others --exclude-standard");
    // -z gives raw names; without it git would quote one such as "\xc3\xa9" and the sets would
    // differ.
    auto v = split_nul(listed);
    std::set<std::string> expected(v.begin(), v.end());
    EXPECT_EQ(non_directories(walk_git(root)), expected) << "seed " << seed;
  }
}

TEST(WalkTree, DepthFirstInByteOrderOfNames) {
  ScratchDir d;
  for (const char* f : {"a/x", "a/b/y", "a.txt", "B", "b", "a-"})
    write_file(d.path() + "/" + f, "");
  std::vector<std::string> order;
  for (const auto& e : walk_git(d.path())) order.push_back(e.path);
  // Names are compared within a directory, not whole paths. '-' and '.' sort before '/', so
  // sorting paths would put "a-" and "a.txt" ahead of "a/b"; by name, "a" comes first and brings
  // its contents with it.
  EXPECT_EQ(order, (std::vector<std::string>{"B", "a", "a/b", "a/b/y", "a/x", "a-", "a.txt", "b"}));
}

TEST(WalkTree, ReportsLinksWithoutFollowingThem) {
  ScratchDir outside, d;
  write_file(outside.path() + "/secret", "s");
  write_file(d.path() + "/real/f", "");
  ASSERT_EQ(::symlink(outside.path().c_str(), (d.path() + "/out").c_str()), 0);
  ASSERT_EQ(::symlink("real", (d.path() + "/loop-free").c_str()), 0);
  // A walker that followed this one would go round in "real" without end.
  ASSERT_EQ(::symlink(".", (d.path() + "/real/self").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", (d.path() + "/dangling").c_str()), 0);
  std::map<std::string, std::string> links;
  std::set<std::string> all;
  for (const auto& e : walk_git(d.path())) {
    all.insert(e.path);
    if (e.kind == EntryKind::Symlink) links[e.path] = e.link_target;
  }
  // "real/f" appears once and nothing is listed below "loop-free" or "out", so neither link was
  // entered.
  EXPECT_EQ(all,
            (std::set<std::string>{"dangling", "loop-free", "out", "real", "real/f", "real/self"}));
  // Targets are the stored text, unresolved, which is why the dangling one has a value as well.
  EXPECT_EQ(links, (std::map<std::string, std::string>{{"dangling", "nowhere"},
                                                       {"loop-free", "real"},
                                                       {"out", outside.path()},
                                                       {"real/self", "."}}));
}

// Following links inside the start: each entry's kind and the link-free
// path its content is read from; links that leave the start, dangle, loop
// or lead back up the walk stay links.
TEST(WalkTree, FollowsLinksThatStayInside) {
  ScratchDir outside, d;
  const std::string root = d.path();
  write_file(outside.path() + "/secret", "s");
  write_file(root + "/real/f", "F");
  write_file(root + "/real/inner/g", "GG");
  // Both scratch directories share one parent, so "out-rel" leads to a file that exists: it stays
  // a link because it leaves the start, not because it dangles. "chain" needs two links to reach
  // "real/f", and "through-file" treats a file as a directory.
  const std::vector<std::pair<std::string, std::string>> links = {
      {"file-link", "real/f"},
      {"dir-link", "real"},
      {"abs-inside", root + "/real/f"},
      {"chain", "file-link"},
      {"via-dots", "dir-link/inner/../f"},
      {"out-rel", "../" + std::filesystem::path(outside.path()).filename().string() + "/secret"},
      {"out-abs", outside.path() + "/secret"},
      {"parent", ".."},
      {"self-dir", "."},
      {"real/up", ".."},
      {"loop-a", "loop-b"},
      {"loop-b", "loop-a"},
      {"dangling", "nowhere"},
      {"through-file", "real/f/x"},
  };
  for (const auto& [name, target] : links)
    ASSERT_EQ(::symlink(target.c_str(), (root + "/" + name).c_str()), 0) << name;
  // No global excludes file, so the user's own configuration cannot change the result.
  GitIgnoreFilter filter(std::nullopt);
  auto walked = walk_tree(root, filter, LinkMode::FollowInside);
  ASSERT_TRUE(walked.has_value()) << walked.error().message;
  const char* F = "file";
  const char* D = "dir";
  const char* L = "link";
  // Each row is the path, the kind and source(), in walk order, so the comparison checks the order
  // too. "real" is walked under both names because the walk has left it through "dir-link" before
  // reaching it directly. "real/up" names the start, which the walk is inside, and so stays a link
  // both times.
  const std::vector<std::tuple<std::string, std::string, std::string>> expected = {
      {"abs-inside", F, "real/f"},
      {"chain", F, "real/f"},
      {"dangling", L, "dangling"},
      {"dir-link", D, "real"},
      {"dir-link/f", F, "real/f"},
      {"dir-link/inner", D, "real/inner"},
      {"dir-link/inner/g", F, "real/inner/g"},
      {"dir-link/up", L, "dir-link/up"},
      {"file-link", F, "real/f"},
      {"loop-a", L, "loop-a"},
      {"loop-b", L, "loop-b"},
      {"out-abs", L, "out-abs"},
      {"out-rel", L, "out-rel"},
      {"parent", L, "parent"},
      {"real", D, "real"},
      {"real/f", F, "real/f"},
      {"real/inner", D, "real/inner"},
      {"real/inner/g", F, "real/inner/g"},
      {"real/up", L, "real/up"},
      {"self-dir", L, "self-dir"},
      {"through-file", L, "through-file"},
      {"via-dots", F, "real/f"},
  };
  std::vector<std::tuple<std::string, std::string, std::string>> got;
  for (const auto& e : *walked) {
    const char* kind = e.kind == EntryKind::File        ? F
                       : e.kind == EntryKind::Directory ? D
                       : e.kind == EntryKind::Symlink   ? L
                                                        : "other";
    got.emplace_back(e.path, kind, e.source());
    if (e.kind == EntryKind::File) {
      // "real/f" holds one byte and "real/inner/g" two. The size of "file-link" itself would be 6,
      // the length of its target, so this shows that the target's status was taken.
      EXPECT_EQ(e.size, e.source() == "real/f" ? 1u : 2u) << e.path;  // the target's status
      EXPECT_TRUE(S_ISREG(e.mode)) << e.path;
    }
    if (e.kind == EntryKind::Symlink) {
      EXPECT_FALSE(e.link_target.empty()) << e.path;
    }
  }
  EXPECT_EQ(got, expected);
  // Without the mode nothing is followed, as before.
  auto plain = walk_tree(root, filter);
  ASSERT_TRUE(plain.has_value());
  // The same filter serves both walks, which works because each directory entered was also left.
  for (const auto& e : *plain) {
    EXPECT_TRUE(e.real_path.empty()) << e.path;
    EXPECT_FALSE(e.path.starts_with("dir-link/")) << e.path;
  }
}

// open_below follows no link on the way and never leaves its directory.
TEST(OpenBelow, RefusesLinksAndEscapes) {
  ScratchDir d;
  write_file(d.path() + "/dir/f", "x");
  // One link stands for a directory in the middle of a path, the other for the last component;
  // both positions have to be refused.
  ASSERT_EQ(::symlink("dir", (d.path() + "/dl").c_str()), 0);
  ASSERT_EQ(::symlink("f", (d.path() + "/dir/fl").c_str()), 0);
  Fd root(::open(d.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(root.get(), 0);
  for (const char* ok : {"dir/f", "dir"}) {
    Fd fd(open_below(root.get(), ok, O_RDONLY));
    EXPECT_GE(fd.get(), 0) << ok;
  }
  // "dir/../dir/f" would end inside the directory but is refused for its "..". The last two try to
  // leave it, by climbing and by an absolute path.
  for (const char* refused : {"dl/f", "dir/fl", "dir/../dir/f", "../x", "/etc/passwd"}) {
    // Cleared so that a value found afterwards comes from this call. Which value it is depends on
    // the reason for the refusal, so only its presence is checked.
    errno = 0;
    Fd fd(open_below(root.get(), refused, O_RDONLY));
    EXPECT_LT(fd.get(), 0) << refused;
    EXPECT_NE(errno, 0) << refused;
  }
}

TEST(WalkTree, CarriesPermissionBits) {
  ScratchDir d;
  // "user-x" and "other-x" each have a single execute bit, so a walker that reduced the mode to
  // executable or not would be caught.
  const std::vector<std::pair<std::string, mode_t>> files = {
      {"plain", 0644}, {"exec", 0755}, {"user-x", 0744}, {"other-x", 0641}};
  for (const auto& [name, mode] : files) {
    write_file(d.path() + "/" + name, "");
    // Set explicitly, because the mode of a newly created file depends on the umask.
    ASSERT_EQ(::chmod((d.path() + "/" + name).c_str(), mode), 0);
  }
  auto entries = walk_git(d.path());
  // The loops below check only the entries they find, so a missing file has to be caught here.
  ASSERT_EQ(entries.size(), files.size());
  for (const auto& e : entries) {
    EXPECT_EQ(e.kind, EntryKind::File);
    for (const auto& [name, mode] : files) {
      if (name == e.path) {
        // The mask removes the file type bits, which st_mode carries as well.
        EXPECT_EQ(e.mode & 07777, mode) << name;
      }
    }
  }
}

TEST(WalkTree, LeavesOutEveryEntryNamedDotGit) {
  ScratchDir d;
  // ".git" occurs as a directory, as a plain file and at depth. ".gitx", ".githooks" and
  // ".gitignore" only share its beginning and must be kept.
  for (const char* f : {".git/config", "sub/.git", "sub/deep/.git/HEAD", ".gitx/f", ".gitignore",
                        "sub/.githooks/w"}) {
    write_file(d.path() + "/" + f, "");
  }
  EXPECT_EQ(non_directories(walk_git(d.path())),
            (std::set<std::string>{".gitx/f", ".gitignore", "sub/.githooks/w"}));
}

TEST(WalkTree, StartThatIsNotADirectory) {
  ScratchDir d;
  write_file(d.path() + "/file", "x");
  GitIgnoreFilter filter(std::nullopt);
  auto file = walk_tree(d.path() + "/file", filter);
  // A start that is a file is a success without entries; only one that cannot be examined is an
  // error.
  ASSERT_TRUE(file.has_value());
  EXPECT_TRUE(file->empty());
  auto missing = walk_tree(d.path() + "/missing", filter);
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message.find("No such file or directory"), std::string::npos);
}

// Runs `body` in a child process that permissions bind: as root, one that
// drops to nobody first. What `body` returns comes back; a child that cannot
// drop its rights, or dies, returns a text that says so.
std::string as_unprivileged(const std::function<std::string()>& body) {
  // These ids are used when the system has no account of that name.
  uid_t uid = 65534;
  gid_t gid = 65534;
  if (const passwd* pw = ::getpwnam("nobody")) {  // looked up here, not in the child
    uid = pw->pw_uid;
    gid = pw->pw_gid;
  }
  int fds[2];
  if (::pipe(fds) != 0) return "no pipe";
  const pid_t pid = ::fork();
  if (pid < 0) return "no fork";
  // The child reports through the pipe alone and leaves by _exit, so it neither runs the exit
  // handlers nor flushes the output buffers it copied from the parent.
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    // The order matters: once setuid has given up root, the calls that change the groups would
    // fail. The chain stops at the first failure, so errno belongs to that call. A process that is
    // not root runs the body as it is.
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) {
      out = std::string("cannot drop to nobody: ") + std::strerror(errno);
    } else {
      // An exception that got past here would unwind into the child's copy of the test runner,
      // which would go on to run tests a second time.
      try {
        out = body();
      } catch (const std::exception& e) {
        out = std::string("threw: ") + e.what();
      }
    }
    // write may take only part of the text, so what is left is sent again.
    for (std::string_view left = out; !left.empty();) {
      const ssize_t n = ::write(fds[1], left.data(), left.size());
      if (n <= 0) break;
      left.remove_prefix(static_cast<std::size_t>(n));
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  // Reads to the end before waiting: a child with more text than the pipe holds would block in
  // write while the parent blocked in waitpid. The end is only seen because the parent has closed
  // its own write end.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  // A signal may interrupt the wait, which is then begun again.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += " (the child died)";
  return out;
}

TEST(WalkTree, UnreadableIgnoreFileOrDirectoryFailsTheWalk) {
  // Permissions do not bind root, which CI runs as: the walks run in a
  // child that they do bind, each on a tree of its own.
  for (const char* blocked : {"sub/.gitignore", "sub"}) {
    SCOPED_TRACE(blocked);
    // The tree is made inside the child, so the unprivileged user owns it and may change its
    // modes. The outcome comes back as text, because a failed expectation in the child would not
    // reach the parent's runner.
    const std::string shown = as_unprivileged([blocked]() -> std::string {
      ScratchDir d;
      write_file(d.path() + "/sub/.gitignore", "x\n");
      write_file(d.path() + "/sub/f", "");
      // Mode 0 on "sub" makes opening the directory fail; on its ".gitignore" it makes the filter
      // fail when it enters "sub".
      if (::chmod((d.path() + "/" + blocked).c_str(), 0) != 0) return "chmod failed";
      GitIgnoreFilter filter(std::nullopt);
      auto r = walk_tree(d.path(), filter);
      ::chmod((d.path() + "/" + blocked).c_str(), 0755);
      // By now the mode has been put back, so that the scratch directory can be removed when the
      // body returns.
      return r.has_value() ? "walked" : "failed: " + r.error().message;
    });
    // rfind from position 0 finds the text only at the very start, so "walked" or a failed drop to
    // nobody does not pass.
    EXPECT_EQ(shown.rfind("failed: ", 0), 0u) << shown;
    EXPECT_NE(shown.find("Permission denied"), std::string::npos) << shown;
  }
}

TEST(OpenReadNoFollow, RefusesALink) {
  ScratchDir d;
  write_file(d.path() + "/f", "x");
  ASSERT_EQ(::symlink("f", (d.path() + "/l").c_str()), 0);
  int fd = open_read_nofollow(d.path() + "/f");
  EXPECT_GE(fd, 0);
  ::close(fd);
  errno = 0;
  EXPECT_EQ(open_read_nofollow(d.path() + "/l"), -1);
  // ELOOP is what O_NOFOLLOW gives for a link, which tells this refusal from a missing file.
  EXPECT_EQ(errno, ELOOP);
}

}  // namespace
}  // namespace cov::fs
