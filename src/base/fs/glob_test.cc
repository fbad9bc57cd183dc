// The pattern engine and git's ignore-file syntax, checked against git
// itself: every case's ignore file and paths go through `git check-ignore`,
// whose verdicts (a path is ignored when it or a directory above it is) must
// be ours.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "base/fs/gitignore.h"
#include "base/fs/glob.h"
#include "base/fs/test_support.h"

namespace cov::fs {
namespace {

using namespace cov::fs::testing;

// A path's last component is judged as a file and each prefix before a slash as a directory. So
// under "build/" the path "build" is not ignored, while "build/x" is, through its directory.
struct Case {
  std::string ignore_file;
  std::vector<std::string> paths;
};

const std::vector<Case> kCases = {
    {"*.log", {"a.log", "a/b.log", "a.log/x", "alog", "a/b/c.log.x", ".log"}},
    {"/*.txt", {"a.txt", "d/a.txt", "d/e/a.txt"}},
    {"doc/*.txt", {"doc/a.txt", "doc/x/a.txt", "x/doc/a.txt"}},
    {"**/foo", {"foo", "a/foo", "a/b/foo", "afoo", "foo/x", "a/foox"}},
    {"a/**/b", {"a/b", "a/x/b", "a/x/y/b", "ab", "a/xb", "x/a/b"}},
    {"abc/**", {"abc/x", "abc/x/y", "abc", "xabc/y"}},
    {"a**b", {"ab", "axxb", "a/b", "ax/yb", "q/axb"}},
    {"***/z", {"z", "q/z", "q/r/z", "qz"}},
    {"x/**z", {"x/z", "x/az", "x/a/z", "x/a/bz"}},
    {"[a-c]x", {"ax", "bx", "dx", "-x", "]x", "q/cx"}},
    {"[!a-c]x", {"ax", "dx", "-x", "a/x"}},
    {"[^a-c]x", {"ax", "dx", "!x"}},
    {"[]a]x", {"]x", "ax", "bx"}},
    {"[a-]x", {"ax", "-x", "bx"}},
    {"[a-c-e]x", {"ax", "bx", "-x", "ex", "dx"}},
    {"[\\]]x", {"]x", "\\x", "x"}},
    {"[[:digit:]]*", {"1a", "a1", "9", "d/7z"}},
    {"[[:alpha:][:digit:]]q", {"aq", "5q", "-q", "Zq"}},
    {"[[:space:]]x", {" x", "\tx", "ax"}},
    {"[[:punct:]]y", {"!y", "~y", "ay", "_y"}},
    {"[[:foo:]]", {"f", "[[:foo:]]", "o"}},
    {"[[:x]y", {"[y", ":y", "xy", "]y"}},
    {"a[", {"a[", "a", "ab"}},
    {"a[/]b", {"a/b", "a[/]b"}},
    {"\\*x", {"*x", "ax", "x"}},
    {"foo\\", {"foo", "foo\\"}},
    {"x?y", {"xay", "x/y", "xy", "xaay"}},
    {"build/", {"build", "build/x", "a/build/y", "rebuild/x"}},
    {"a/**/", {"a/x/y", "a/x", "a/y/z/w"}},
    {"*/", {"a/b", "a", "a/b/c"}},
    {"**", {"a", "a/b", ".x"}},
    {"a/b", {"a/b", "x/a/b", "a/b/c", "a/bc"}},
    {"a/*/c", {"a/b/c", "a/b/d/c", "a/c"}},
    {"\xc3\xa9*",
     {"\xc3\xa9"
      "a",
      "e", "d/\xc3\xa9"}},
    {"!", {"!", "a"}},
    {"#c\n\\#c", {"#c", "c"}},
    {"\\!bang", {"!bang", "bang"}},
    {"a  \n b\\ ", {"a", "a  ", " b ", " b"}},
    {"x.tmp\r\ny.tmp\r", {"x.tmp", "y.tmp", "x.tmp\r"}},
    {"*.log\n!keep.log", {"a.log", "keep.log", "d/keep.log", "d/a.log"}},
    {"dir/\n!dir/keep", {"dir/keep", "dir/x", "dir"}},
    {"*\n!*/\n!*.c", {"a.c", "a.h", "d/a.c", "d/a.h", "d/e/f.c"}},
    {"/a\n!/a/b\na/c", {"a", "a/b", "a/c", "x/a", "x/a/c"}},
    {"\xEF\xBB\xBF"
     "bom",
     {"bom"}},
};

// Judges the directories above a path from the top down and stops at the first ignored one, as no
// later rule can rescue what lies below it. For "dir/\n!dir/keep" the path "dir/keep" is settled
// at "dir", and the negated line is never asked about it.
std::set<std::string> ours(const Case& c) {
  GitIgnoreFile rules = GitIgnoreFile::parse(c.ignore_file, "");
  std::set<std::string> out;
  for (const std::string& path : c.paths) {
    bool ignored = false;
    for (size_t slash = path.find('/'); slash != std::string::npos && !ignored;
         slash = path.find('/', slash + 1)) {
      // A component that no rule decides counts as kept.
      ignored = rules.decide(path.substr(0, slash), true).value_or(false);
    }
    if (!ignored) ignored = rules.decide(path, false).value_or(false);
    if (ignored) out.insert(path);
  }
  return out;
}

// The listed paths are never created: check-ignore judges names, and --no-index keeps the index
// out of the answer. Only the ignore file has to exist in the repository.
std::set<std::string> gits(const Case& c) {
  ScratchDir dir;
  run(git_env(dir.path()) + "init -q " + quote(dir.path() + "/repo"));
  write_file(dir.path() + "/repo/.gitignore", c.ignore_file);
  std::string list;
  // With -z each path ends in NUL in both directions, so names holding a tab, '\r' or a backslash
  // come back unquoted and compare byte for byte.
  for (const std::string& p : c.paths) list += p + '\0';
  write_file(dir.path() + "/paths", list);
  // Exit status 1 means that no path was ignored, a valid answer here; a fatal git error has
  // another status and makes run() throw.
  std::string out = run("cd " + quote(dir.path() + "/repo") + " && " + git_env(dir.path()) +
                            "check-ignore --no-index -z --stdin < ../paths",
                        {0, 1});
  auto v = split_nul(out);
  return {v.begin(), v.end()};
}

TEST(GitIgnoreFile, AgreesWithGitCheckIgnore) {
  for (const Case& c : kCases) {
    EXPECT_EQ(ours(c), gits(c)) << "ignore file: " << c.ignore_file;
  }
}

TEST(Glob, PatternsThatCannotMatchAreInvalid) {
  // Such a pattern must not match even its own text, so each one is also tried as the path.
  for (const char* p : {"a[", "[[:foo:]]", "x\\", "[\\"}) {
    Glob g = Glob::compile(p);
    EXPECT_FALSE(g.valid()) << p;
    EXPECT_FALSE(g.matches(p)) << p;
  }
  // The empty pattern is not one of these: it compiles to a glob that matches the empty path.
  EXPECT_TRUE(Glob::compile("").matches(""));
  EXPECT_FALSE(Glob::compile("").matches("a"));
}

TEST(Glob, LongRunsOfStarsStayLinear) {
  // A backtracking matcher takes exponential time here.
  std::string pattern, path(4000, 'a');
  for (int i = 0; i < 200; ++i) pattern += "*a";
  pattern += "b";
  // The path holds no 'b', so the matcher has to rule out every split among 200 stars. Pattern
  // times path is 401 x 4000, about 1.6 million steps.
  EXPECT_FALSE(Glob::compile(pattern).matches(path));
  // The 200 literal 'a's use 200 bytes of the path and the stars share the other 3800.
  EXPECT_TRUE(Glob::compile(pattern).matches(path + "b"));
}

// core.excludesFile as git itself reads it from the same configuration.
TEST(GitGlobalExcludes, ReadsTheUserConfigurationAsGitDoes) {
  // An empty string means that the file is not written at all.
  struct ConfigCase {
    std::string xdg_config;  // $HOME/.config/git/config
    std::string gitconfig;   // $HOME/.gitconfig
  };
  // When both files set the key, the one in the home directory wins, and within a file the last
  // value does. Escapes are undone on reading: the file's /a\\b\"c means /a\b"c, and a backslash
  // at the line's end joins the lines into /tail-joined.
  const std::vector<ConfigCase> cases = {
      {"", "[core]\n\texcludesFile = ~/global-ignore\n"},
      {"", "[Core]\n  ExcludesFile = \"/a b/c\" # note\n"},
      {"", "[core] excludesfile = /same-line ; comment\n"},
      {"[core]\nexcludesfile = /from-xdg\n", "[core]\nexcludesfile = /from-home\n"},
      {"[core]\nexcludesfile = /from-xdg\n", "[user]\nname = x\n"},
      {"", "[core]\nexcludesfile = /first\n[core]\nexcludesFile = /second\n"},
      {"", "[core]\nexcludesfile = /a\\\\b\\\"c\n"},
      {"", "[core]\nexcludesfile = /tail\\\n-joined\n"},
      {"", "[core]\n\texcludesfile = relative/path  \n"},
  };
  const char* saved_home = std::getenv("HOME");
  // Copied at once, since the setenv calls below may invalidate the pointer that getenv returned.
  std::string old_home = saved_home ? saved_home : "";
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("GIT_CONFIG_GLOBAL");
  for (const ConfigCase& c : cases) {
    ScratchDir home;
    if (!c.xdg_config.empty()) write_file(home.path() + "/.config/git/config", c.xdg_config);
    if (!c.gitconfig.empty()) write_file(home.path() + "/.gitconfig", c.gitconfig);
    // --path makes git expand a leading "~/" with the HOME given to it, which is the same scratch
    // directory that our own lookup gets below.
    std::string expected = run("cd " + quote(home.path()) + " && " + git_env(home.path()) +
                                   "config --path --get core.excludesfile",
                               {0, 1});
    // Removes just the newline git adds, so blanks wrongly kept at the end of a value would still
    // show as a difference.
    if (!expected.empty() && expected.back() == '\n') expected.pop_back();
    ::setenv("HOME", home.path().c_str(), 1);
    auto got = git_global_excludes_path();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, expected) << c.xdg_config << "|" << c.gitconfig;
  }
  {
    // With no configuration the default path is returned, although no file exists there;
    // XDG_CONFIG_HOME then takes the place of $HOME/.config.
    ScratchDir home;
    ::setenv("HOME", home.path().c_str(), 1);
    EXPECT_EQ(git_global_excludes_path(), home.path() + "/.config/git/ignore");
    ::setenv("XDG_CONFIG_HOME", "/xdg", 1);
    EXPECT_EQ(git_global_excludes_path(), "/xdg/git/ignore");
    ::unsetenv("XDG_CONFIG_HOME");
  }
  ::setenv("HOME", old_home.c_str(), 1);
}

}  // namespace
}  // namespace cov::fs
