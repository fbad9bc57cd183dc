// The sources of a worktree push: kinds, modes, link texts, order, names
// that are not UTF-8, and two names that would share one repository path.
#include "sdk/ingest/worktree.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/fs/test_support.h"

namespace cov::sdk::ingest {
namespace {

using namespace cov::fs::testing;

TEST(WorktreeSources, FilesAndLinksInWalkOrder) {
  ScratchDir d, home;
  HomeEnv env(home.path());
  write_file(d.path() + "/a/x.txt", "x");
  write_file(d.path() + "/a.txt", "y");
  write_file(d.path() + "/run.sh", "#!/bin/sh\n");
  write_file(d.path() + "/.gitignore", "*.log\n");
  write_file(d.path() + "/skip.log", "");
  write_file(d.path() + "/.git/HEAD", "ref: refs/heads/main\n");
  // The byte 0xFF cannot occur in valid UTF-8, so the repository path needs a replacement while
  // the file on disk keeps this name.
  write_file(d.path() + "/bad\xff", "z");
  ::mkdir((d.path() + "/empty").c_str(), 0755);
  ::chmod((d.path() + "/run.sh").c_str(), 0744);
  // The target points out of the tree and is not created here; only its text matters.
  ASSERT_EQ(::symlink("../../outside", (d.path() + "/link").c_str()), 0);

  auto r = collect_worktree_sources(d.path());
  ASSERT_TRUE(r.has_value()) << r.error().text();
  std::vector<std::string> paths;
  for (const PushSource& s : *r) paths.push_back(s.path);
  // "a/x.txt" comes before "a.txt" although '.' sorts before '/': the order is not that of whole
  // paths compared byte by byte.
  EXPECT_EQ(paths, (std::vector<std::string>{".gitignore", "a/x.txt", "a.txt", "bad\xEF\xBF\xBD",
                                             "link", "run.sh"}));
  const PushSource& link = (*r)[4];
  EXPECT_EQ(link.mode, kModeLink);
  EXPECT_EQ(*std::get<InMemory>(link.content).bytes, "../../outside");
  // The file was set to 0744, yet the source carries 0100755: the permission bits are reduced to
  // one of two file modes.
  EXPECT_EQ((*r)[5].mode, kModeExecutable);
  EXPECT_EQ((*r)[2].mode, kModeFile);
  // The local path keeps the raw byte, since the replaced name would not open the file.
  EXPECT_EQ(std::get<LocalFile>((*r)[3].content).path, d.path() + "/bad\xff");
}

TEST(WorktreeSources, TwoNamesForOnePathFailShowingTheirBytes) {
  // Both names of a pair become the same text once their invalid bytes are
  // replaced; the message shows those bytes as \xNN.
  struct Case {
    // In the second pair 0xC3 lacks its one continuation byte and 0xE2 0x82 lacks its third byte;
    // each broken sequence becomes a single U+FFFD, so the names meet.
    std::string first, second, message;
  } cases[] = {
      {"n\xfe", "n\xff",
       R"(local names "n\xFE" and "n\xFF" both map to the repository path )"
       "\"n\uFFFD\""},
      {"\"q\t\xc3", "\"q\t\xe2\x82",
       R"(local names "\"q\t\xC3" and "\"q\t\xE2\x82" both map to the repository path )"
       "\"\\\"q\\t\uFFFD\""},
  };
  for (const Case& c : cases) {
    // A new directory for each case keeps the names of one pair from meeting those of the other.
    ScratchDir d, home;
    HomeEnv env(home.path());
    write_file(d.path() + "/" + c.first, "1");
    write_file(d.path() + "/" + c.second, "2");
    auto r = collect_worktree_sources(d.path());
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().kind(), SdkErrorKind::ClientError);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(WorktreeSources, NothingToPushAndMissingStart) {
  ScratchDir d;
  write_file(d.path() + "/file", "x");
  // A start that is a plain file succeeds with an empty list, whereas a start that does not exist
  // is an error.
  auto file = collect_worktree_sources(d.path() + "/file");
  ASSERT_TRUE(file.has_value());
  EXPECT_TRUE(file->empty());
  auto missing = collect_worktree_sources(d.path() + "/none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), SdkErrorKind::ClientError);
}

}  // namespace
}  // namespace cov::sdk::ingest
