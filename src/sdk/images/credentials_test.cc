/*
 * Runs the credential reader against a made-up home directory and shell scripts that act as
 * credential helpers. The fixture redirects HOME and PATH, and the tests write a configuration and
 * compare the rendered JSON or the error text. Real helpers on the old PATH stay reachable, so the
 * names used here must not match an installed one.
 */
#include "sdk/images/credentials.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "base/base64.h"

namespace cov::sdk::images {
namespace {

namespace fs = std::filesystem;

// Tests share one directory per process, which works because they run one after another and SetUp
// clears it.
class CredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("cov-creds-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "home" / ".docker");
    fs::create_directories(root_ / "bin");
    // PATH must be set in the environment. It is kept so that TearDown can put it back; the
    // scripts still need its tools.
    old_path_ = std::getenv("PATH");
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::unsetenv("DOCKER_CONFIG");
    ::setenv("PATH", ((root_ / "bin").string() + ":" + old_path_).c_str(), 1);
    // Answers for reg.helper, records its arguments, fails for anything else.
    helper("fake",
           "read reg\necho \"$@\" > \"$(dirname \"$0\")/args\"\n"
           "[ \"$reg\" = reg.helper ] || exit 1\n"
           "printf '{\"Username\":\"hu\",\"Secret\":\"hp\"}'\n");
    // With exec, sleep takes over the shell's process, so killing the helper kills the sleep
    // itself.
    helper("slow", "exec sleep 30\n");
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    fs::remove_all(root_);
  }
  void helper(const std::string& name, const std::string& body) {
    fs::path p = root_ / "bin" / ("docker-credential-" + name);
    // The stream closes at the end of this statement; a script still open for writing could not be
    // executed.
    std::ofstream(p) << "#!/bin/sh\n" << body;
    fs::permissions(p, fs::perms(0755));
  }
  void config(const std::string& text) {
    std::ofstream(root_ / "home" / ".docker" / "config.json") << text;
  }

  fs::path root_;
  std::string old_path_;
};

TEST_F(CredentialsTest, Cases) {
  const std::string userpass = cov::base64_encode("user:pa:ss");
  // The password in userpass holds a colon, so a split at any but the first would go unnoticed
  // only if joined again. "bad" names a helper with a slash, which is refused although ../fake
  // looks like a path.
  struct Case {
    const char* what;
    std::string config;  // empty: no file
    std::optional<std::string> want;
  } cases[] = {
      {"no configuration", "", std::nullopt},
      {"only credsStore", R"({"credsStore":"fake"})", std::nullopt},
      {"token only", R"({"auths":{"r1":{"identitytoken":"tok"}}})",
       R"({"auths":{"r1":{"identitytoken":"tok"}}})"},
      {"auth only", R"({"auths":{"r1":{"auth":")" + userpass + R"(","email":"e"}}})",
       R"({"auths":{"r1":{"auth":")" + userpass + R"("}}})"},
      {"token wins", R"({"auths":{"r1":{"auth":")" + userpass + R"(","identitytoken":"t"}}})",
       R"({"auths":{"r1":{"identitytoken":"t"}}})"},
      {"helper and missing helper",
       R"({"credHelpers":{"reg.helper":"fake","other":"absent","bad":"../fake"}})",
       R"({"auths":{"reg.helper":{"auth":")" + cov::base64_encode("hu:hp") + R"("}}})"},
      {"credsStore for an entry without auth", R"({"auths":{"reg.helper":{}},"credsStore":"fake"})",
       R"({"auths":{"reg.helper":{"auth":")" + cov::base64_encode("hu:hp") + R"("}}})"},
  };
  for (const auto& c : cases) {
    // Removes the previous case's file, so an empty config really means none.
    fs::remove(root_ / "home" / ".docker" / "config.json");
    if (!c.config.empty()) config(c.config);
    auto got = read_registry_credentials();
    ASSERT_TRUE(got) << c.what << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.what;
  }
  // The script wrote down its arguments: only "get", as the registry name arrives on standard
  // input.
  std::ifstream args(root_ / "bin" / "args");
  std::string line;
  std::getline(args, line);
  EXPECT_EQ(line, "get");
}

TEST_F(CredentialsTest, DockerConfigAndFailures) {
  config(R"({"auths":{"r1":{"identitytoken":"tok"}}})");
  // Listed from the home configuration, resolved from the missing one.
  fs::create_directories(root_ / "dc");
  ::setenv("DOCKER_CONFIG", (root_ / "dc").c_str(), 1);
  auto missing = read_registry_credentials();
  ASSERT_TRUE(missing);
  // A success that holds no value: r1 is listed, but the file it would be resolved from does not
  // exist.
  EXPECT_FALSE(*missing);
  std::ofstream(root_ / "dc" / "config.json") << R"({"auths":{"r2":{"identitytoken":"x"}}})";
  EXPECT_EQ(read_registry_credentials().value(), R"({"auths":{"r2":{"identitytoken":"x"}}})");
  ::unsetenv("DOCKER_CONFIG");

  config("{not json");
  auto bad = read_registry_credentials();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(),
            "Failed to load Docker config: Failed to parse Docker configuration "
            "file '" +
                (root_ / "home" / ".docker" / "config.json").string() + "'");
  // "!!" is not base64, and the error has to surface instead of the entry being dropped.
  config(R"({"auths":{"r1":{"auth":"!!"}}})");
  auto b64 = read_registry_credentials();
  ASSERT_FALSE(b64);
  EXPECT_TRUE(b64.error().text().starts_with(
      "Failed to load Docker config: Invalid base64 in auth field: "));
}

TEST_F(CredentialsTest, HangingHelperIsStopped) {
  config(R"({"credHelpers":{"r1":"slow","reg.helper":"fake"}})");
  // The limit applies per helper: the slow one is stopped after 300 ms and its registry left out,
  // while the other still gets its answer.
  auto got = read_registry_credentials(std::chrono::milliseconds(300));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, R"({"auths":{"reg.helper":{"auth":")" + cov::base64_encode("hu:hp") + R"("}}})");
}

}  // namespace
}  // namespace cov::sdk::images
