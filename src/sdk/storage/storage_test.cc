// The text rules of the storage client: repository names, segments, URLs,
// native paths, selectors, Retry-After, timestamps and token claims.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.h"
#include "base/json/texts.h"
#include "sdk/storage/storage.h"

namespace cov::sdk::storage {
namespace {

// Pins the text rules of the storage client with tables of inputs and the exact results or error
// messages they must give. Refusals are read through client_error_text, which also checks that the
// error kind is ClientError. Just the request URL test needs a real client: client_for holds the
// runtime while it builds the platform client and then the storage client on top of it, and the
// other tests call free functions directly. The environment test changes process-wide variables
// and the paging test shares one set of seen cursors between calls, so the order of statements
// inside those two matters.
ArtifactStorageClient client_for(const std::string& api_url) {
  rt::Runtime::acquire();
  auto platform = build_sdk_client(ClientConfig(api_url));
  EXPECT_TRUE(platform);
  auto c = new_artifact_storage_client(std::move(*platform), api_url);
  EXPECT_TRUE(c);
  rt::Runtime::release();
  return std::move(*c);
}

// The kind is checked with EXPECT, so a wrong kind is reported and the message is still returned
// for the caller to compare.
std::string client_error_text(const SdkError& e) {
  EXPECT_EQ(e.kind(), SdkErrorKind::ClientError);
  return e.message();
}

TEST(RepoName, Rules) {
  const std::string kSeparator = " contains a path separator, whitespace, or control character";
  struct Case {
    std::string name;
    std::string error;  // "" accepted
  };
  // The limit counts bytes, not characters: 171 characters of 3 bytes are 513 bytes, one too many,
  // and dropping the first leaves 510, which passes. With a space appended the name breaks two
  // rules at 514 bytes, and the length error is the one expected.
  std::string three_byte;
  for (int i = 0; i < 171; ++i) three_byte += "\xe2\x82\xac";  // 513 bytes
  // Control characters and non-ASCII whitespace must show up escaped in the message, while a
  // printable accented letter is accepted. Only the exact names "." and ".." are refused for their
  // dots, so "..." passes.
  const std::vector<Case> cases = {
      {"",
       "repository name is empty (the first argument of `cv git push` is the repo, not the "
       "branch)"},
      {std::string(512, 'a'), ""},
      {std::string(513, 'a'), "repository name is 513 bytes; the limit is 512"},
      {three_byte + " ", "repository name is 514 bytes; the limit is 512"},
      {three_byte.substr(3), ""},
      {"a b", "repository name \"a b\"" + kSeparator},
      {"a/b", "repository name \"a/b\"" + kSeparator},
      {"a\\b", "repository name \"a\\\\b\"" + kSeparator},
      {"a\tb", "repository name \"a\\tb\"" + kSeparator},
      {"ab\xc2\xa0", "repository name \"ab\\u{a0}\"" + kSeparator},
      {"a\xe3\x80\x80", "repository name \"a\\u{3000}\"" + kSeparator},
      {"a\xc2\x85", "repository name \"a\\u{85}\"" + kSeparator},
      {"x\x7f", "repository name \"x\\u{7f}\"" + kSeparator},
      {".", "repository name \".\"" + kSeparator},
      {"..", "repository name \"..\"" + kSeparator},
      {"...", ""},
      {"a:b?c#d%e", ""},
      {"caf\xc3\xa9", ""},
  };
  for (const Case& c : cases) {
    auto r = check_repo_name(c.name);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name;
    } else {
      // ASSERT leaves the test here if the name was accepted, because the next line reads an error
      // that would not exist.
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(client_error_text(r.error()), c.error);
    }
  }
}

TEST(RepoRequest, UrlAuthorizationAndTrace) {
  // The trailing slash of the API URL must be dropped, otherwise the joined paths below would
  // contain a double slash.
  ArtifactStorageClient c = client_for("http://127.0.0.1:9/api/");
  EXPECT_EQ(c.repo_base_url, "http://127.0.0.1:9/api");
  // Project and repository are percent-encoded byte by byte, so the two bytes of the accented
  // letter become %C3%AF, while "-._~" stay as they are. The slash in "fs/head" survives because
  // that argument is a path of several segments.
  auto a = build_repo_request(c, http::Method::Get, "my proj", "d\xc3\xafr-._~", "fs/head", "git",
                              "s3cret");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->builder.url_text(),
            "http://127.0.0.1:9/api/project/my%20proj/repos/d%C3%AFr-._~/fs/head");
  // Without a sub-path the URL ends at the repository name, with no trailing slash.
  auto b = build_repo_request(c, http::Method::Get, "p", "data", std::nullopt, "git", "s3cret");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->builder.url_text(), "http://127.0.0.1:9/api/project/p/repos/data");
  // Two requests from the same client must not share a trace id.
  EXPECT_NE(a->trace_id, b->trace_id);
  EXPECT_EQ(a->trace_id.size(), 32u);
  auto built = b->builder.build();
  ASSERT_TRUE(built);
  EXPECT_EQ(built->headers.get("Authorization"), "Basic " + base64_encode("git:s3cret"));
  // In the traceparent header a two-digit version and a dash come first, so the 32 hex digits of
  // the trace id start at offset 3.
  std::string traceparent(*built->headers.get("traceparent"));
  EXPECT_EQ(traceparent.substr(3, 32), b->trace_id);
  // An empty repository name fails the request builder, whereas git_repo_url below accepts it and
  // yields a URL ending in a slash.
  EXPECT_FALSE(build_repo_request(c, http::Method::Get, "p", "", std::nullopt, "u", "t"));
  EXPECT_EQ(git_repo_url(c, "p", "a b"), "http://127.0.0.1:9/api/p/a%20b");
  EXPECT_EQ(git_repo_url(c, "p", ""), "http://127.0.0.1:9/api/p/");
}

TEST(RepoRequest, SegmentsRefuseEmptyAndDotTexts) {
  // The slash is encoded too, so a branch name with slashes stays a single path segment.
  EXPECT_EQ(*segment("branch name", "feature/x y"), "feature%2Fx%20y");
  EXPECT_EQ(*segment("branch name", "..x"), "..x");
  // URL parsers resolve "." and ".." away and an empty text leaves no segment, so these three are
  // refused instead of encoded. A longer text that merely starts with dots, such as "..x", passes.
  for (const char* dots : {"", ".", ".."}) {
    auto r = segment("branch name", dots);
    ASSERT_FALSE(r);
    EXPECT_EQ(client_error_text(r.error()),
              std::string("branch name \"") + dots + "\" cannot be used as a path segment");
  }
}

TEST(RepositoryBaseUrl, Rules) {
  // Three outcomes are covered. Localhost and 127.x hosts keep their own text minus trailing
  // slashes; a host starting with "api." becomes "git." with the scheme kept and the port and path
  // dropped; the rest, including the IPv6 loopback and unparsable text, falls back to the default.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://localhost:8080/base//", "http://localhost:8080/base"},
      {"http://127.0.0.1:1/x/", "http://127.0.0.1:1/x"},
      {"http://127.1:1/x", "http://127.1:1/x"},  // parsed host is 127.0.0.1; the text is kept
      {"https://api.example.com:444/v1", "https://git.example.com"},
      {"http://API.Example.com", "http://git.example.com"},
      {"http://[::1]:3000", std::string(kDefaultRepositoryUrl)},
      {"https://example.com", std::string(kDefaultRepositoryUrl)},
      {"not a url", std::string(kDefaultRepositoryUrl)},
      {"https://api.", "https://git."},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(repository_base_url(in), out) << in;
}

TEST(NativePath, Rules) {
  // Dots are harmless inside a longer component, and a tab is allowed here although
  // check_repo_name refuses it.
  for (const char* ok : {"a", "a/b.c", "dir/.hidden", "a..b/...", "with space/\xc3\xbc", "a\tb"}) {
    EXPECT_TRUE(check_native_path(ok)) << ok;
  }
  // Empty, "." and ".." components are refused wherever they stand, as are colon, backslash and
  // NUL. The NUL case passes its length explicitly, since a plain literal would end at "a".
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"", "\"\""},           {"/a", "\"/a\""},
      {"a/", "\"a/\""},       {"/", "\"/\""},
      {"a//b", "\"a//b\""},   {".", "\".\""},
      {"..", "\"..\""},       {"./a", "\"./a\""},
      {"a/./b", "\"a/./b\""}, {"a/../b", "\"a/../b\""},
      {"a:b", "\"a:b\""},     {"c:/x", "\"c:/x\""},
      {"a\\b", "\"a\\\\b\""}, {std::string("a\0b", 3), "\"a\\0b\""},
  };
  for (const auto& [path, shown] : bad) {
    auto r = check_native_path(path);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(client_error_text(r.error()), "invalid native filesystem path " + shown);
  }
}

TEST(SnapshotSelector, Rules) {
  // Both ids are 64 characters long; the upper one is 16 mixed hex digits plus 48 more.
  const std::string lower(64, 'a'), upper = "ABCDEF0123456789" + std::string(48, 'F');
  for (const char* head : {"", "main", "refs/heads/main"}) {
    auto r = parse_snapshot_selector(head);
    ASSERT_TRUE(r) << head;
    // Success with an empty optional means the current head, as opposed to an error.
    EXPECT_FALSE(*r);
  }
  // The first dereference opens the Result, the second the optional. The id comes back in the case
  // it was given.
  for (const std::string& id : {lower, upper}) EXPECT_EQ(**parse_snapshot_selector(id), id);
  // Head names match exactly, with no trimming or case folding. The last three entries miss the id
  // form by one character: too short, too long, or not a hex digit.
  for (const std::string& bad :
       {std::string("Main"), std::string(" main"), std::string("refs/heads/main/"),
        std::string("HEAD"), std::string(63, 'a'), std::string(65, 'a'),
        std::string(63, 'a') + "g"}) {
    auto r = parse_snapshot_selector(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(client_error_text(r.error()),
              "native filesystems support the current head or a 64-character snapshot id, not " +
                  json::quoted_form(bad));
  }
}

TEST(StorageRetry, RetryAfterAndDelays) {
  // Surrounding blanks and one plus sign are tolerated. The largest 64-bit value parses and the
  // next one yields nothing instead of wrapping; the date form of the header is not read either.
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"1", 1},
      {" +10\t", 10},
      {"0", 0},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"-1", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"1.5", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
      {"1\x01", std::nullopt},
  };
  for (const auto& [value, want] : cases) {
    http::Headers h;
    h.set("Retry-After", value);
    EXPECT_EQ(retry_after(h), want) << value;
  }
  EXPECT_EQ(retry_after(http::Headers{}), std::nullopt);
  using std::chrono::milliseconds;
  // The wait starts at 50 ms and doubles per attempt, so attempt 3 gives 50 * 8 = 400 ms.
  EXPECT_EQ(storage_retry_delay(0, std::nullopt), milliseconds(50));
  EXPECT_EQ(storage_retry_delay(3, std::nullopt), milliseconds(400));
  EXPECT_EQ(storage_retry_delay(0, 1), milliseconds(1000));
  // Ten seconds are cut to the 2000 ms ceiling. The next line checks that the largest value hits
  // the same ceiling and does not overflow when turned into milliseconds.
  EXPECT_EQ(storage_retry_delay(0, 10), milliseconds(2000));
  EXPECT_EQ(storage_retry_delay(0, UINT64_MAX), milliseconds(2000));
  // A Retry-After of 0 does not shorten the backoff, which is 50 * 4 = 200 ms at attempt 2.
  EXPECT_EQ(storage_retry_delay(2, 0), milliseconds(200));
}

TEST(Credential, TimestampsAndFreshness) {
  // Fractions are truncated, so 1.9999 s gives 1999 ms. Offsets are subtracted: midnight at -00:30
  // is 00:30 UTC, 1800000 ms after 951782400000. 2000 is a leap year and 2001 is not, so only the
  // first February 29 parses.
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"1970-01-01T00:00:00Z", 0},
      {"1970-01-01t00:00:01.9999z", 1999},
      {"1970-01-01 01:00:00+01:00", 0},
      {"2000-02-29T00:00:00-00:30", 951784200000},
      {"2001-02-29T00:00:00Z", std::nullopt},
      {"1970-01-01T00:00:00", std::nullopt},
      {"1970-01-01T00:00Z", std::nullopt},
      {"70-01-01T00:00:00Z", std::nullopt},
      {"", std::nullopt},
      {"1970-01-01T00:00:00.Z", std::nullopt},
      {"1970-01-01T24:00:00Z", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_rfc3339_millis(text), want) << text;
  // More than 30 seconds must remain: 30001 ms is fresh, exactly 30000 ms is not. An expiry that
  // cannot be parsed counts as stale.
  EXPECT_TRUE(credential_is_fresh("1970-01-01T00:00:30.001Z", 0));
  EXPECT_FALSE(credential_is_fresh("1970-01-01T00:00:30Z", 0));
  EXPECT_FALSE(credential_is_fresh("not a time", 0));
  EXPECT_FALSE(credential_is_fresh("", 0));
}

// Wraps a payload between two constant parts, so the cases differ only in the claims.
std::string jwt(std::string_view payload) {
  return "eyJhbGciOiJub25lIn0." + base64url_encode(payload) + ".sig";
}

TEST(Credential, ProjectFromToken) {
  const std::string kInvalid = "Artifact Storage returned an invalid credential";
  const std::string kNoProject =
      "Artifact Storage credential did not contain an authorized project";
  // The project is returned untrimmed, yet a value of nothing but whitespace, U+3000 included,
  // counts as no project. Payloads that cannot be decoded or parsed, and projects that are dot
  // segments, are reported as an invalid credential instead.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {jwt(R"({"iss":"proj-1"})"), "proj-1"},
      {jwt(R"( {"iss":" spaced "} )"), " spaced "},
      {"a." + base64url_encode(R"({"iss":"p"})"), "p"},
      {jwt(R"({"iss":" \u3000"})"), kNoProject},
      {jwt(R"({"iss":7})"), kNoProject},
      {jwt(R"({"sub":"x"})"), kNoProject},
      {jwt(R"(["iss"])"), kNoProject},
      {jwt(R"({"iss":".."})"), kInvalid},
      {jwt(R"({"iss":"."})"), kInvalid},
      {"no-dots", kInvalid},
      {"a..c", kInvalid},
      {"a." + base64_encode(R"({"iss":"p"})") + "=.c", kInvalid},
      {"a.e30*.c", kInvalid},
      {jwt("{not json"), kInvalid},
  };
  for (const auto& [token, want] : cases) {
    auto r = project_from_token(token);
    // The expected text doubles as the selector: either of the two messages means a refusal,
    // anything else is the project name.
    if (want == kInvalid || want == kNoProject) {
      ASSERT_FALSE(r) << token;
      EXPECT_EQ(client_error_text(r.error()), want) << token;
    } else {
      ASSERT_TRUE(r) << token;
      EXPECT_EQ(*r, want);
    }
  }
}

TEST(Credential, EnvironmentCredential) {
  // The variables may be set in the shell that runs the tests, so they are cleared before the
  // first check.
  unsetenv("COVALMERIC_GIT_TOKEN");
  unsetenv("COVALMERIC_GIT_USERNAME");
  EXPECT_FALSE(env_git_credential());
  // A token that is set but empty still produces a credential; only an unset one means there is
  // none.
  setenv("COVALMERIC_GIT_TOKEN", "", 1);
  auto e = env_git_credential();
  ASSERT_TRUE(e);
  EXPECT_EQ(
      json::write(*e),
      R"({"token":"","tokenType":"bearer","expiresAt":"","gitUsername":"x","repoPattern":"*","scopes":[]})");
  // The default user name "x" replaces an unset variable, not an empty one.
  setenv("COVALMERIC_GIT_USERNAME", "", 1);
  EXPECT_EQ(env_git_credential()->gitUsername, "");
  // The byte 0xff cannot occur in UTF-8, and such a token is treated as no credential.
  setenv("COVALMERIC_GIT_TOKEN", "\xff", 1);
  EXPECT_FALSE(env_git_credential());
  // The environment belongs to the whole process, so later tests would otherwise see these values.
  unsetenv("COVALMERIC_GIT_TOKEN");
  unsetenv("COVALMERIC_GIT_USERNAME");
}

TEST(Paging, CursorRule) {
  // Accepted cursors are remembered in this set across calls. "a" is refused below although "b"
  // came in between, so a listing that cycles over several pages is caught, not just an immediate
  // repeat.
  std::set<std::string> seen;
  EXPECT_EQ(*check_page_cursor(seen, "a", "repository listing"), "a");
  EXPECT_EQ(*check_page_cursor(seen, "b", "repository listing"), "b");
  for (const char* bad : {"a", ""}) {
    auto r = check_page_cursor(seen, bad, "operation listing");
    ASSERT_FALSE(r);
    EXPECT_EQ(client_error_text(r.error()),
              "operation listing returned an empty or repeated pagination cursor");
  }
}

}  // namespace
}  // namespace cov::sdk::storage
