// Storage operations against the loopback fake: the storage retry and the
// binding retry on the manual clock, exact-length reads, the credential cache
// and the storage project, and paged listings.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/base64.h"
#include "http/testing/fake_server.h"
#include "sdk/client/method_policy.h"
#include "sdk/client/testing/fake_server_suite.h"
#include "sdk/storage/storage.h"

namespace cov::sdk::storage {
namespace {

using http::testing::FakeResponse;
using std::chrono::milliseconds;

// Makes a token whose payload names the project in "iss", the claim from which the client learns
// its storage project: jwt("proj") resolves to "proj". The signature part is a plain word. The
// project is pasted in without escaping, so it must not contain quotes or backslashes.
std::string jwt(std::string_view project) {
  return "e30." + base64url_encode("{\"iss\":\"" + std::string(project) + "\"}") + ".sig";
}

// One answer of the token endpoint. The expiry decides whether the client may cache it, the
// pattern which repositories it may serve, and the project what resolve_storage_project returns.
// The values are pasted into the JSON unescaped.
std::string credential(std::string_view expires, std::string_view pattern = "*",
                       std::string_view project = "proj") {
  return "{\"token\":\"" + jwt(project) + "\",\"tokenType\":\"bearer\",\"expiresAt\":\"" +
         std::string(expires) + "\",\"gitUsername\":\"git\",\"repoPattern\":\"" +
         std::string(pattern) + "\",\"scopes\":[]}";
}
// Far enough ahead that a credential with this expiry counts as fresh throughout a test run.
const std::string kFar = "2999-01-01T00:00:00Z";

// Runs the storage client against the fake server, which plays both the platform API and the
// storage host. Each test starts with a new client and therefore an empty credential cache.
class StorageOperations : public testing::ManualClockServerSuite {
 protected:
  void SetUp() override {
    ManualClockServerSuite::SetUp();
    // A token left in the environment would replace the token endpoint, and the scripted
    // credentials would never be asked for.
    unsetenv("COVALMERIC_GIT_TOKEN");
    auto c = new_artifact_storage_client(
        client(with_bearer_token(ClientConfig(fake_->url()), "platform-key")), fake_->url());
    ASSERT_TRUE(c);
    client_ = std::make_unique<ArtifactStorageClient>(std::move(*c));
  }

  // Picks the recorded requests of one route, in order. The recorded target includes the query, so
  // a bare route finds all pages of a listing, but also any longer route that starts the same way.
  std::vector<http::testing::RecordedRequest> calls(std::string_view prefix) {
    std::vector<http::testing::RecordedRequest> out;
    for (auto& r : fake_->requests()) {
      if (r.target.starts_with(prefix)) out.push_back(std::move(r));
    }
    return out;
  }
  // Builds a new request with a trace id of its own. Sending the returned object again keeps that
  // id, so a test that wants a new trace calls this again.
  StorageRequest head_request() {
    auto r = build_repo_request(*client_, http::Method::Get, "proj", "fs", "fs/head", "u", "t");
    EXPECT_TRUE(r);
    return std::move(*r);
  }

  std::unique_ptr<ArtifactStorageClient> client_;
};

TEST_F(StorageOperations, StorageRetryBacksOffThenReturnsTheLastAnswer) {
  fake_->script("GET", "/project/proj/repos/fs/fs/head",
                {{.status = 503, .body = "busy"},
                 {.status = 503},
                 {.status = 500},
                 {.status = 429},
                 {.body = R"({"generation":3})"}});
  StorageRequest req = head_request();
  // The decoder takes the result of the send, so a failed send comes out of it as the same error
  // and one check covers both steps.
  auto got = rt::block_on(decode_storage_json<NativeHeadResponse>(
      rt::block_on(send_with_retry(*client_, req)), req.trace_id));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->value.generation, 3u);
  EXPECT_EQ(clock_->sleeps(),
            (std::vector<std::chrono::nanoseconds>{milliseconds(50), milliseconds(100),
                                                   milliseconds(200), milliseconds(400)}));
  auto tries = fake_->requests();
  ASSERT_EQ(tries.size(), 5u);
  // One request sent five times: one trace id throughout.
  EXPECT_EQ(tries[0].header_values("traceparent"), tries[4].header_values("traceparent"));

  fake_->reset();
  // The fake repeats this one answer for all five attempts. When they run out, the last refusal is
  // returned as an error with its status and body, not as a separate "gave up" error.
  fake_->script("GET", "/project/proj/repos/fs/fs/head", {{.status = 503, .body = "down"}});
  StorageRequest again = head_request();
  auto failed = rt::block_on(decode_storage_json<NativeHeadResponse>(
      rt::block_on(send_with_retry(*client_, again)), again.trace_id));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), SdkErrorKind::ServerError);
  EXPECT_EQ(failed.error().status(), 503);
  EXPECT_EQ(failed.error().message(), "down");
  EXPECT_EQ(fake_->requests().size(), 5u);
}

TEST_F(StorageOperations, StorageRetryHonoursRetryAfterWithinTwoSeconds) {
  // Ten seconds are cut to the cap of 2000 ms, and 0 leaves the first backoff of 50 ms. A date and
  // a negative number do not count as seconds, so they too fall back to 50 ms.
  const std::vector<std::pair<std::string, milliseconds>> cases = {
      {"1", milliseconds(1000)},
      {"10", milliseconds(2000)},
      {"0", milliseconds(50)},
      {"Wed, 21 Oct 2015 07:28:00 GMT", milliseconds(50)},
      {"-3", milliseconds(50)}};
  for (const auto& [value, wait] : cases) {
    fake_->reset();
    // Each case needs its own clock, or the waits of earlier cases would show up in its list.
    clock_ = std::make_shared<rt::ManualClock>();
    rt::set_clock(clock_);
    fake_->script("GET", "/project/proj/repos/fs/fs/head",
                  {{.status = 429, .headers = {{"Retry-After", value}}}, {.status = 404}});
    StorageRequest req = head_request();
    auto sent = rt::block_on(send_with_retry(*client_, req));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().status(), 404);  // returned at once, not retried
    EXPECT_EQ(clock_->sleeps(), std::vector<std::chrono::nanoseconds>{wait}) << value;
    EXPECT_EQ(fake_->requests().size(), 2u);
  }
}

TEST_F(StorageOperations, TransportFailuresAreRetriedThenHttp) {
  fake_->script("GET", "/project/proj/repos/fs/fs/head", {{.reset = true}});
  StorageRequest req = head_request();
  auto sent = rt::block_on(send_with_retry(*client_, req));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind(), SdkErrorKind::Http);
  // The waits are exact where the request count below is not: four waits mean five attempts by the
  // storage retry.
  EXPECT_EQ(clock_->sleeps().size(), 4u);
  // libcurl itself may send a GET again once on a connection reused after a reset.
  EXPECT_GE(fake_->requests().size(), 5u);
}

TEST_F(StorageOperations, EmptyErrorBodiesKeepAnEmptyMessage) {
  // Sent through send_storage_request, which makes a single attempt. The empty body must stay an
  // empty message; the kind alone tells that the credential was refused.
  fake_->script("GET", "/project/proj/repos/fs/fs/head", {{.status = 401}});
  StorageRequest req = head_request();
  auto got = rt::block_on(decode_storage_json<NativeHeadResponse>(
      rt::block_on(send_storage_request(*client_, req)), req.trace_id));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), SdkErrorKind::AuthenticationFailed);
  EXPECT_EQ(got.error().message(), "");
}

TEST_F(StorageOperations, ReadBodyLimitedWantsTheExactLength) {
  // An empty want means that the body is refused. That differs from an empty string, which is the
  // right result for an expected length of 0.
  struct Case {
    FakeResponse answer;
    std::uint64_t expected;
    std::optional<std::string> want;
  };
  // Nine and eleven bytes both fail against an expected ten, so a short body is no better than a
  // long one. In chunks, 5 + 6 = 11 bytes fail and 5 + 5 = 10 pass.
  const std::vector<Case> cases = {
      {{.body = "0123456789"}, 10, "0123456789"},
      {{.body = "012345678"}, 10, std::nullopt},
      {{.body = "0123456789a"}, 10, std::nullopt},
      {{.body = ""}, 0, ""},
      // No announced length: the stream itself must stop at the length.
      {{.chunks = std::vector<http::testing::FakeChunk>{{"01234"}, {"567890"}}}, 10, std::nullopt},
      {{.chunks = std::vector<http::testing::FakeChunk>{{"01234"}, {"56789"}}}, 10, "0123456789"},
  };
  for (const Case& c : cases) {
    fake_->reset();
    fake_->script("GET", "/project/proj/repos/fs/fs/head", {c.answer});
    StorageRequest req = head_request();
    auto sent = rt::block_on(send_storage_request(*client_, req));
    ASSERT_TRUE(sent);
    // The response is moved in, since its body can be read only once.
    EXPECT_EQ(rt::block_on(read_body_limited(std::move(*sent), c.expected)), c.want);
  }
}

TEST_F(StorageOperations, CredentialsAreCachedWhileFresh) {
  // Twenty seconds from now, in UTC as the closing Z says. The credential is still valid but too
  // near its end to be cached. It comes from the system clock, not from the manual one.
  const std::string soon = [] {
    auto t = std::chrono::system_clock::now() + std::chrono::seconds(20);
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&tt));
    return std::string(buf);
  }();
  // The answers differ in expiry or pattern, so each check below can tell which fetch its
  // credential came from.
  fake_->script("POST", "/artifact-storage/v1/token",
                {{.body = credential(soon)},
                 {.body = credential(kFar, "*")},
                 {.body = credential(kFar, "one")}});
  // Stale (20 s ahead): used, not kept.
  auto a = rt::block_on(project_credential(*client_, "proj"));
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->expiresAt, soon);
  // Fresh and "*": kept, and it serves every repository of the project.
  auto b = rt::block_on(project_credential(*client_, "proj"));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->expiresAt, kFar);
  EXPECT_TRUE(rt::block_on(project_credential(*client_, "proj")));
  EXPECT_EQ(rt::block_on(repo_credential(*client_, "proj", "any"))->repoPattern, "*");
  // Another project misses the cache.
  EXPECT_EQ(rt::block_on(repo_credential(*client_, "other", "r"))->repoPattern, "one");
  auto tokens = calls("/artifact-storage/v1/token");
  // Five credential calls led to three fetches: the stale one, the fresh one that replaced it, and
  // the one for the other project.
  ASSERT_EQ(tokens.size(), 3u);
  // A project credential is asked for with an empty object; only a repository credential names its
  // repository.
  EXPECT_EQ(tokens[0].body, "{}");
  EXPECT_EQ(tokens[2].body, R"({"repo":"r"})");
  // The token endpoint is called with the client's own platform key, not with a storage
  // credential.
  EXPECT_EQ(tokens[0].header_values("authorization"),
            std::vector<std::string>{"Bearer platform-key"});
  EXPECT_EQ(tokens[0].header_values("content-type"), std::vector<std::string>{"application/json"});
}

TEST_F(StorageOperations, ARepositoryPatternOtherThanStarDoesNotServeOtherRepositories) {
  fake_->script("POST", "/artifact-storage/v1/token",
                {{.body = credential(kFar, "only-a")}, {.body = credential(kFar, "b")}});
  ASSERT_TRUE(rt::block_on(project_credential(*client_, "proj")));
  // The credential fetched above covers only-a, so b needs a fetch of its own although the project
  // is the same. The repeated call below is then served from the cache, which keeps the count at
  // two.
  EXPECT_EQ(rt::block_on(repo_credential(*client_, "proj", "b"))->repoPattern, "b");
  EXPECT_EQ(rt::block_on(repo_credential(*client_, "proj", "b"))->repoPattern, "b");
  EXPECT_EQ(calls("/artifact-storage/v1/token").size(), 2u);
}

TEST_F(StorageOperations, StorageProjectIsResolvedOnceAndFailuresAreNotKept) {
  // Three tries at the same question: a gateway error, a well-formed answer whose token names no
  // project, and a good credential. Each call can reach the next answer only if the failure before
  // it was not remembered.
  fake_->script(
      "POST", "/artifact-storage/v1/token",
      {{.status = 502, .body = "gateway"},
       {.body =
            R"({"token":"opaque","tokenType":"b","expiresAt":"","gitUsername":"g","repoPattern":"*","scopes":[]})"},
       {.body = credential(kFar)}});
  auto first = rt::block_on(resolve_storage_project(*client_));
  ASSERT_FALSE(first);
  // Each failure keeps its kind, status and text for the binding to report.
  EXPECT_EQ(first.error().kind(), SdkErrorKind::ServerError);
  EXPECT_EQ(first.error().status(), 502);
  EXPECT_EQ(first.error().message(), "gateway");
  // The answer decodes, but "opaque" is no token with a readable payload. That is reported as a
  // client error, with no server status behind it.
  auto second = rt::block_on(resolve_storage_project(*client_));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), SdkErrorKind::ClientError);
  EXPECT_EQ(second.error().text(), "Client error: Artifact Storage returned an invalid credential");
  EXPECT_EQ(*rt::block_on(resolve_storage_project(*client_)), "proj");
  // A copy of the client knows the resolved project as well, so the calls below add nothing to the
  // three fetches.
  ArtifactStorageClient clone = *client_;
  EXPECT_EQ(*rt::block_on(resolve_storage_project(clone)), "proj");
  // The resolving credential was fresh: a project credential needs no fetch.
  EXPECT_TRUE(rt::block_on(project_credential(clone, "proj")));
  EXPECT_EQ(calls("/artifact-storage/v1/token").size(), 3u);
}

TEST_F(StorageOperations, EnvironmentTokenReplacesTheTokenEndpoint) {
  // The project is read from the token in the variable in the same way as from a fetched one.
  setenv("COVALMERIC_GIT_TOKEN", jwt("envproj").c_str(), 1);
  EXPECT_EQ(*rt::block_on(resolve_storage_project(*client_)), "envproj");
  // No endpoint supplied this type: the client fills in the credential around the bare token by
  // itself.
  EXPECT_EQ(rt::block_on(repo_credential(*client_, "envproj", "r"))->tokenType, "bearer");
  // A credential from the environment is not cached, so it cannot outlive the variable it came
  // from.
  EXPECT_TRUE(client_->shared->cache.empty());
  EXPECT_TRUE(fake_->requests().empty());
  // The variable belongs to the whole process and would otherwise reach the code that runs after
  // this test.
  unsetenv("COVALMERIC_GIT_TOKEN");
}

TEST_F(StorageOperations, BindingRetryRerunsTheWholeOperation) {
  fake_->script("POST", "/artifact-storage/v1/token", {{.body = credential(kFar)}});
  // Five refusals and then a success, one for each run of the operation: the sixth run is the one
  // that returns.
  fake_->script("POST", "/project/proj/repos/data",
                {{.status = 503},
                 {.status = 503},
                 {.status = 503},
                 {.status = 503},
                 {.status = 503},
                 {.status = 201}});
  // The coroutine reaches its captures through this lambda object, so the lambda must stay alive
  // until the last run has ended. Keeping it in a named local that outlives block_on ensures that.
  // Each call starts the operation afresh, credential lookup included.
  auto attempt = [&]() -> Task<std::string> {
    auto cred = co_await project_credential(*client_, "proj");
    if (!cred) co_return cov::unexpected(std::move(cred.error()));
    co_return co_await create_repo(*client_, "proj", "data", std::nullopt, std::nullopt, *cred);
  };
  auto got = rt::block_on(retry_sdk_call(attempt));
  ASSERT_TRUE(got) << got.error().text();
  // The waits double from 150 ms. None of the storage retry's 50 ms steps appears among them, so
  // create_repo sends once per run and leaves the repeating to retry_sdk_call.
  EXPECT_EQ(clock_->sleeps(), (std::vector<std::chrono::nanoseconds>{
                                  milliseconds(150), milliseconds(300), milliseconds(600),
                                  milliseconds(1200), milliseconds(2400)}));
  auto creates = calls("/project/proj/repos/data");
  ASSERT_EQ(creates.size(), 6u);
  // With both optional arguments left out, the body still names a default branch.
  EXPECT_EQ(creates[0].body, R"({"default_branch":"main"})");
  // A traceparent value is a two-digit version, a dash and then 32 hex digits of trace id, hence
  // substr(3, 32). The id returned is that of the run that succeeded, not of the first.
  EXPECT_EQ(*got, creates[5].header_values("traceparent")[0].substr(3, 32));
  // Six runs asked for a credential, but the first one cached it.
  EXPECT_EQ(calls("/artifact-storage/v1/token").size(), 1u);
}

TEST_F(StorageOperations, RepositoryAnswersAreDecodedWholeTheCredentialUpToItsValue) {
  // Only the user name and the token are filled in: the calls that take this credential do not
  // check its expiry or pattern here.
  GitCredential cred;
  cred.gitUsername = "u";
  cred.token = "t";
  // Each operation's route, a valid answer, the operation's outcome, and
  // whether text after the answer's value fails it.
  struct Case {
    std::string method, route, answer;
    std::function<Result<void>()> run;
    bool whole = true;
  };
  // Drops the value and keeps the error, so that operations with different result types fit the
  // one signature of Case::run.
  auto outcome = [](auto r) -> Result<void> {
    if (!r) return cov::unexpected(std::move(r.error()));
    return {};
  };
  const std::string meta = R"({"name":"r","full_name":"p/r","default_branch":"main","status":"a"})";
  const std::vector<Case> cases = {
      {"GET", "/project/p/repos/r/meta", meta,
       [&] { return outcome(rt::block_on(get_repo_meta(*client_, "p", "r", cred))); }},
      {"GET", "/project/p/repos/r/refs", R"({"repo":"r","refs":[]})",
       [&] { return outcome(rt::block_on(list_refs(*client_, "p", "r", cred))); }},
      {"GET", "/project/p/repos/r/branches", R"({"repo":"r","branches":[]})",
       [&] { return outcome(rt::block_on(list_branches(*client_, "p", "r", cred))); }},
      {"GET", "/project/p/repos", R"({"project":"p","repos":[]})",
       [&] { return outcome(rt::block_on(list_repos(*client_, "p", std::nullopt))); }},
      {"GET", "/project/p/repos/r/admin/operations", R"({"repo":"r","operations":[]})",
       [&] { return outcome(rt::block_on(list_operations(*client_, "p", "r"))); }},
      // The token answer comes from the platform API and is read as its
      // other answers are.
      {"POST", "/artifact-storage/v1/token", credential(kFar),
       [&] { return outcome(rt::block_on(fetch_storage_credential(*client_, std::nullopt))); },
       false},
  };
  for (const Case& c : cases) {
    // Trailing whitespace is part of valid JSON text and must pass everywhere. The other two
    // tails, a stray word and a second complete value, must fail wherever the whole body is
    // decoded.
    for (const std::string& tail : {std::string(" \r\n\t"), std::string(" x"), std::string("{}")}) {
      fake_->reset();
      // The listings of repositories and operations take no credential and fetch one themselves.
      // On the token route the scripted answer under test takes this place, so it must not be
      // preceded by a clean one.
      if (c.route != "/artifact-storage/v1/token") {
        fake_->script("POST", "/artifact-storage/v1/token", {{.body = credential(kFar)}});
      }
      fake_->script(c.method, c.route, {{.body = c.answer + tail}});
      // An entry kept from an earlier pass could save this one its token fetch; clearing the cache
      // makes every pass start alike.
      client_->shared->cache.clear();
      auto r = c.run();
      // Routes that read the whole body pass only with the whitespace tail, while the token route
      // passes with all three.
      if (!c.whole || tail.find_first_not_of(" \r\n\t") == std::string::npos) {
        EXPECT_TRUE(r) << c.route << ": " << r.error().text();
        continue;
      }
      EXPECT_FALSE(r) << c.route << " with " << tail;
      if (r) continue;
      EXPECT_EQ(r.error().kind(), SdkErrorKind::JsonPath) << c.route;
      // Only the start of the text is compared, because the column depends on the length of each
      // answer.
      EXPECT_TRUE(r.error().text().starts_with("trailing characters at line 1 column "))
          << c.route << ": " << r.error().text();
    }
  }
  // A filesystem answer is read up to the end of its value.
  fake_->reset();
  // The same stray word that fails the repository routes is ignored by decode_storage_json.
  fake_->script("GET", "/project/proj/repos/fs/fs/head", {{.body = R"({"generation":3} x)"}});
  StorageRequest req = head_request();
  EXPECT_TRUE(rt::block_on(decode_storage_json<NativeHeadResponse>(
      rt::block_on(send_storage_request(*client_, req)), req.trace_id)));
}

TEST_F(StorageOperations, ListingsFollowCursorsAndStopOnARepeat) {
  fake_->script("POST", "/artifact-storage/v1/token", {{.body = credential(kFar)}});
  const std::string repo =
      R"({"name":"a","full_name":"p/a","default_branch":"main","status":"active"})";
  // The second page is empty yet has a cursor, so the listing must go on: it ends when a page has
  // no next_after, not when a page has no entries. That gives 1 + 0 + 1 = 2 repositories.
  fake_->script("GET", "/project/my%20proj/repos",
                {{.body = R"({"project":"x","repos":[)" + repo + R"(],"next_after":"c 1&"})"},
                 {.body = R"({"project":"x","repos":[],"next_after":"c2"})"},
                 {.body = R"({"project":"x","repos":[)" + repo + "]}"}});
  auto got = rt::block_on(list_repos(*client_, "my proj", "filesystem"));
  ASSERT_TRUE(got) << got.error().text();
  // The project comes from the caller's argument; the server's "x" is not used.
  EXPECT_EQ(got->value.project, "my proj");
  EXPECT_EQ(got->value.repos.size(), 2u);
  auto pages = calls("/project/my%20proj/repos");
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[0].target, "/project/my%20proj/repos?kind=filesystem&fresh=true&limit=1000");
  // The two encodings differ: in the query the cursor "c 1&" becomes c+1%26, while a space in the
  // path becomes %20.
  EXPECT_EQ(pages[1].target,
            "/project/my%20proj/repos?kind=filesystem&fresh=true&after=c+1%26&limit=1000");
  // Each page is a request with its own trace, and the result carries that of the last page.
  EXPECT_EQ(got->trace_id, pages[2].header_values("traceparent")[0].substr(3, 32));
  EXPECT_EQ(write_list_repos_json(got->value).substr(0, 20), R"({"project":"my proj")");

  fake_->reset();
  fake_->script("POST", "/artifact-storage/v1/token", {{.body = credential(kFar)}});
  // The third cursor repeats the first, not the one just before it. Comparing only neighbouring
  // cursors would miss this and page for ever between a/b and b, so the listing has to remember
  // all it has seen.
  fake_->script("GET", "/project/p/repos/r/admin/operations",
                {{.body = R"({"repo":"x","operations":[],"next_after":"a/b"})"},
                 {.body = R"({"repo":"x","operations":[],"next_after":"b"})"},
                 {.body = R"({"repo":"x","operations":[],"next_after":"a/b"})"}});
  auto ops = rt::block_on(list_operations(*client_, "p", "r"));
  ASSERT_FALSE(ops);
  EXPECT_EQ(ops.error().text(),
            "Client error: operation listing returned an empty or repeated pagination cursor");
  auto log = calls("/project/p/repos/r/admin/operations");
  // The repeat is noticed when the third answer arrives, and no fourth request follows. The
  // entries gathered until then are not returned; the caller gets only the error.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].target, "/project/p/repos/r/admin/operations?limit=1000");
  EXPECT_EQ(log[1].target, "/project/p/repos/r/admin/operations?limit=1000&after=a%2Fb");
}

}  // namespace
}  // namespace cov::sdk::storage
