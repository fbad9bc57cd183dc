/*
 * Checks the .dockerignore rules at three levels: the parsed rules alone, the same rules against a
 * real git, and the file selection of a whole context directory. The first two share one table of
 * rule texts and expected choices, so a new row is tested both ways. The git comparison needs a
 * git program and a shell on the machine.
 */
#include "sdk/images/dockerignore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "base/fs/test_support.h"

namespace cov::sdk::images {
namespace {

namespace fs = std::filesystem;

// One question to a rule set: `path` is relative to the context root, and `dir` says whether it is
// asked as a directory, which decides patterns such as "build/".
struct Choice {
  const char* path;
  bool dir;
  bool ignored;
};
struct RuleCase {
  const char* rules;
  std::vector<Choice> choices;
};

// These rows also create real files in the git test, so their paths must be valid file names with
// no single quote, which would end the shell quoting there.
const RuleCase kCases[] = {
    {"*.log\nbuild/\n!keep.log\n",
     {{"x.log", false, true},
      {"keep.log", false, false},
      {"build", true, true},
      {"build", false, false},
      {"src/y.log", false, true},
      {"src/keep.log", false, false}}},
    {"/top.txt\ndocs/*.md\n",
     {{"top.txt", false, true},
      {"sub/top.txt", false, false},
      {"docs/a.md", false, true},
      {"docs/x/a.md", false, false}}},
    {"**/cache\n# comment\n\n  \nnode_modules\n",
     {{"cache", true, true},
      {"a/b/cache", true, true},
      {"node_modules", true, true},
      {"pkg/node_modules", true, true},
      {"# comment", false, false}}},
    {"a/**/z\n!a/keep/z\n*.[oa]\n?.c\n",
     {{"a/z", false, true},
      {"a/b/c/z", false, true},
      {"a/keep/z", false, false},
      {"m.o", false, true},
      {"m.a", false, true},
      {"m.c", false, true},
      {"x.h", false, false},
      {"xy.c", false, false}}},
    {"\xEF\xBB\xBF\xEF\xBB\xBF"
     "first\r\nsecond\r\n",
     {{"first", false, true}, {"second", false, true}}},
};

TEST(DockerIgnore, TableOfChoices) {
  for (const auto& c : kCases) {
    auto rules = DockerIgnoreRules::parse(c.rules);
    ASSERT_TRUE(rules) << rules.error();
    for (const auto& ch : c.choices)
      EXPECT_EQ(rules->ignored(ch.path, ch.dir), ch.ignored) << c.rules << " / " << ch.path;
  }
  // The byte 0xff occurs in no UTF-8 text, and the good first line shows that counting starts at
  // 1.
  EXPECT_EQ(DockerIgnoreRules::parse("ok\n\xff\n").error(), "line 2 is not valid UTF-8");
  EXPECT_EQ(DockerIgnoreRules::parse("[a-\n").error(), "invalid pattern '[a-' on line 1");
}

// git check-ignore decides the same for every entry whose parents are kept.
TEST(DockerIgnore, AgreesWithGit) {
  cov::fs::testing::ScratchDir repo;
  cov::fs::testing::run("git init -q " + repo.path());
  for (const auto& c : kCases) {
    std::string rules = c.rules;
    while (rules.starts_with("\xEF\xBB\xBF")) rules.erase(0, 3);  // git takes one
    std::ofstream(repo.path() + "/.gitignore", std::ios::binary) << rules;
    auto ours = DockerIgnoreRules::parse(c.rules).value();
    for (const auto& ch : c.choices) {
      std::string p = repo.path() + "/" + ch.path;
      fs::create_directories(fs::path(p).parent_path());
      if (ch.dir)
        fs::create_directories(p);
      else
        std::ofstream(p) << "x";
      // The trailing slash tells git that the path is a directory.
      std::string q = std::string(ch.path) + (ch.dir ? "/" : "");
      // With -q git prints nothing, so the output is just the echoed exit status: "0" for ignored,
      // "1" for not ignored.
      std::string out = cov::fs::testing::run(
          "cd " + repo.path() + " && git check-ignore --no-index -q '" + q + "'; echo $?", {0});
      EXPECT_EQ(out == "0\n", ours.ignored(ch.path, ch.dir)) << c.rules << " / " << q;
      // Removes the first path component with all below it, since the next choice may need the
      // same name as another kind: "build" is first a directory, then a file.
      fs::remove_all(repo.path() + "/" +
                     std::string(ch.path).substr(0, std::string(ch.path).find('/')));
    }
  }
}

TEST(DockerIgnore, ContextSelection) {
  cov::fs::testing::ScratchDir d;
  const std::string ctx = d.path();
  for (const char* f :
       {"x.log", "keep.log", "build/out.bin", "build/keep.log", "src/a.c", "Dockerfile"})
    cov::fs::testing::write_file(ctx + "/" + f, "1");
  cov::fs::testing::write_file(ctx + "/.dockerignore", "*.log\nbuild/\n!keep.log\n");
  auto files = select_context_files(ctx);
  ASSERT_TRUE(files) << files.error().text();
  std::vector<std::string> rel;
  for (const auto& f : files->files) rel.push_back(f.rel);
  std::sort(rel.begin(), rel.end());
  // build/keep.log is missing despite "!keep.log", because its parent directory is ignored. The
  // rule file itself stays in the context.
  EXPECT_EQ(rel, (std::vector<std::string>{".dockerignore", "Dockerfile", "keep.log", "src/a.c"}));
  // A directory or a broken link named .dockerignore is no rule file.
  fs::remove(ctx + "/.dockerignore");
  fs::create_directory(ctx + "/.dockerignore");
  // All six files come back, since no rules apply and the empty directory adds no file.
  EXPECT_EQ(select_context_files(ctx)->files.size(), 6u);
  fs::remove(ctx + "/.dockerignore");
  fs::create_symlink("missing", ctx + "/.dockerignore");
  auto dangling = select_context_files(ctx);
  EXPECT_EQ(dangling->files.size(), 6u);
  EXPECT_TRUE(dangling->left_out_links.empty());  // a broken link is left out silently
  fs::remove(ctx + "/.dockerignore");
  cov::fs::testing::write_file(ctx + "/.dockerignore", "a\n\xfe\n");
  EXPECT_EQ(select_context_files(ctx).error().text(),
            "failed to parse " + ctx + "/.dockerignore: line 2 is not valid UTF-8");
}

}  // namespace
}  // namespace cov::sdk::images
