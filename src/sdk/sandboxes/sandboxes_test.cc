/*
 * Runs the sandbox, pool, snapshot and template calls against a fake HTTP server and checks the
 * requests that reach it as well as the decoded results. The tests build a client on the fake's
 * address, script answers by method and path, block on the coroutine and then read back the
 * recorded requests. The request totals cover a whole test, so a retry or an unexpected extra call
 * shows up as a wrong count.
 */
#include "sdk/sandboxes/sandboxes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "http/testing/fake_server.h"
#include "sdk/client/method_policy.h"
#include "sdk/client/testing/fake_server_suite.h"

namespace cov::sdk::sandboxes {
namespace {

using http::testing::FakeResponse;
using http::testing::FakeServer;
using http::testing::RecordedRequest;

constexpr const char* kSandbox =
    R"({"sandbox_id":"sb-1","namespace":"default","status":"running","resources":{"cpus":1,"memory_mb":1}})";

// The fake server is static and so shared by the tests that use this fixture; TemplateLookup
// derives from it to reuse client() and the clock reset.
class SandboxOperations : public testing::FakeServerSuite {
 protected:
  // The injected clock is global. Without this reset the manual clock of the retry test would
  // still be in place for the tests that run after it.
  void TearDown() override { rt::set_clock(nullptr); }

  static SdkClient client(const std::string& base) {
    return FakeServerSuite::client(ClientConfig(base));
  }
  // Built the way the JavaScript constructor builds it from `api_url`.
  static SandboxApiClient api_client(const std::string& api_url, std::string ns = "default") {
    // The first client gets the host derived from the API URL, the second the API URL itself; the
    // last field decides whether resource paths carry the namespace.
    return SandboxApiClient{client(sandbox_api_url(api_url)), client(api_url), std::move(ns),
                            is_local_api_url(api_url)};
  }
  static std::string port() { return std::to_string(fake_->port()); }
};

// Non-local API URLs: an "api." host is turned into "sandbox." and resource
// paths hang directly under "/", while the logs keep the namespace and go to
// the API URL as given. *.localhost resolves to loopback, so both hosts reach
// the fake.
TEST_F(SandboxOperations, ApiHostBecomesSandboxHostWithoutNamespace) {
  SandboxApiClient c = api_client("http://api.localhost:" + port() + "/", "team");
  EXPECT_FALSE(c.namespaced);
  EXPECT_EQ(c.sandbox_client.base_url(), "http://sandbox.localhost:" + port());
  fake_->script("GET", "/sandboxes/sb-1", {FakeResponse{.body = kSandbox}});
  fake_->script("GET", "/v1/namespaces/team/sandboxes/sb-1/processes",
                {FakeResponse{.body = R"({"processes":[]})"}});
  auto got = rt::block_on(get_sandbox(c, "sb-1"));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->value.sandbox_id, "sb-1");
  auto procs = rt::block_on(list_sandbox_log_processes(c, "sb-1"));
  ASSERT_TRUE(procs) << procs.error().text();
  auto reqs = fake_->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/sandboxes/sb-1");
  // Both names resolve to the same fake, so the Host header is what shows which of the two base
  // URLs a request used.
  EXPECT_EQ(header(reqs[0], "host"), "sandbox.localhost:" + port());
  // The API URL keeps its trailing "/"; the join does not double it.
  EXPECT_EQ(reqs[1].target, "/v1/namespaces/team/sandboxes/sb-1/processes");
  EXPECT_EQ(header(reqs[1], "host"), "api.localhost:" + port());
}

TEST_F(SandboxOperations, PlainPathsForEveryResource) {
  SandboxApiClient c = api_client("http://api.localhost:" + port());
  fake_->script("DELETE", "/sandbox-pools/p-1", {FakeResponse{.status = 204}});
  fake_->script("GET", "/archived-sandboxes", {FakeResponse{.body = R"({"sandboxes":[]})"}});
  fake_->script("POST", "/sandboxes/sb-1/suspend", {FakeResponse{}});
  ASSERT_TRUE(rt::block_on(delete_pool(c, "p-1")));
  ASSERT_TRUE(rt::block_on(list_archived_sandboxes(c, "c", ListDirection::kForward, 5)));
  ASSERT_TRUE(rt::block_on(suspend_sandbox(c, "sb-1")));
  auto reqs = fake_->requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].target, "/sandbox-pools/p-1");
  EXPECT_EQ(reqs[1].target, "/archived-sandboxes?limit=5&cursor=c&direction=forward");
  EXPECT_EQ(reqs[2].target, "/sandboxes/sb-1/suspend");
  // A POST without a body still states its length, and the header is sent exactly once.
  EXPECT_EQ(reqs[2].header_values("content-length"), std::vector<std::string>{"0"});
}

TEST_F(SandboxOperations, NamespacedLocalClient) {
  // The fake's own URL counts as local, so resource paths go under the namespace, where the space
  // in "a b" has to be escaped as %20.
  SandboxApiClient c = api_client(fake_->url(), "a b");
  EXPECT_TRUE(c.namespaced);
  fake_->script("GET", "/v1/namespaces/a%20b/snapshots",
                {FakeResponse{.body = R"({"snapshots":[]})"}});
  auto r = rt::block_on(list_snapshots(c));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(fake_->requests().at(0).target, "/v1/namespaces/a%20b/snapshots");
}

// The binding retry on the injected clock: five retries with their waits,
// then the last failure; nothing is really slept.
TEST_F(SandboxOperations, RetryScheduleOnTheInjectedClock) {
  auto clock = std::make_shared<rt::ManualClock>();
  rt::set_clock(clock);
  SandboxApiClient c = api_client(fake_->url());
  fake_->script("GET", "/v1/namespaces/default/sandboxes/sb-1",
                {FakeResponse{.status = 503, .body = "busy"}});
  auto r = rt::block_on(retry_sdk_call([&] { return get_sandbox(c, "sb-1"); }));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Server error: 503 Service Unavailable - busy");
  EXPECT_EQ(fake_->requests().size(), 6u);
  using std::chrono::milliseconds;
  // Each wait doubles the one before it. Five waits go with six requests: the first attempt and
  // five retries, with no wait after the last failure.
  std::vector<std::chrono::nanoseconds> expected = {milliseconds(150), milliseconds(300),
                                                    milliseconds(600), milliseconds(1200),
                                                    milliseconds(2400)};
  EXPECT_EQ(clock->sleeps(), expected);
}

TEST_F(SandboxOperations, ImageBuildOperationsRunOnce) {
  SandboxApiClient c = api_client(fake_->url());
  // The second scripted answer would let a repeat succeed, so a failure with a single recorded
  // request shows that create_sandbox does not retry a 503 by itself.
  fake_->script(
      "POST", "/v1/namespaces/default/sandboxes",
      {FakeResponse{.status = 503}, FakeResponse{.body = R"({"sandbox_id":"x","status":"s"})"}});
  auto created = rt::block_on(create_sandbox(c, CreateSandboxRequest{}));
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().kind(), SdkErrorKind::ServerError);
  EXPECT_EQ(fake_->requests().size(), 1u);
  EXPECT_EQ(fake_->requests()[0].body, "{}");
}

TEST_F(SandboxOperations, UpdatePoolReadsThePolicyOnlyWhenTheBodyHasNone) {
  SandboxApiClient c = api_client(fake_->url());
  const std::string pool =
      R"({"pool_id":"p","namespace":"default","image":"i","resources":{"cpus":1,"memory_mb":1},"network_policy":{"allow_internet_access":false}})";
  // The stored pool has a network_policy and the update body below sets none, so update_pool has
  // to issue the GET first and carry that policy into the PUT.
  fake_->script("GET", "/v1/namespaces/default/sandbox-pools/p", {FakeResponse{.body = pool}});
  fake_->script("PUT", "/v1/namespaces/default/sandbox-pools/p", {FakeResponse{.body = pool}});
  PoolUpdateWire body;
  body.resources = {1, 1, 0};
  ASSERT_TRUE(rt::block_on(update_pool(c, "p", body)));
  auto reqs = fake_->requests();
  ASSERT_EQ(reqs.size(), 2u);
  // What was read as network_policy is sent as network, and the two lists the pool left out are
  // written as empty arrays. Zero values are written too, not dropped.
  EXPECT_EQ(reqs[1].body,
            R"({"resources":{"cpus":1.0,"memory_mb":1,"ephemeral_disk_mb":0},"timeout_secs":0,)"
            R"("network":{"allow_internet_access":false,"allow_out":[],"deny_out":[]}})");
}

class TemplateLookup : public SandboxOperations {};

TEST_F(TemplateLookup, PathsScopeAndNotFound) {
  SdkClient c = client(fake_->url());
  // With a scope the path names the organization and project. The reference is one escaped
  // segment: the space becomes %20 and the colon %3A, while the dot stays.
  fake_->script(
      "GET",
      "/platform/v1/organizations/org-1/projects/prj-2/sandbox-templates/by-name/"
      "base%20image%3A1.0",
      {FakeResponse{
          .body = R"({"id":"t1","name":"base","snapshotId":"s1","snapshotFormatVersion":"v2"})"}});
  auto found = rt::block_on(
      resolve_template_reference(c, TemplateScope{"org-1", "prj-2"}, "base image:1.0"));
  // The result has two levels: the outer one tells whether the call worked, the inner one whether
  // a template was found.
  ASSERT_TRUE(found) << found.error().text();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->snapshot_format_version, "v2");
  // The reference key repeats the text that was asked for, while name is what the service
  // answered.
  EXPECT_EQ(
      json::write((*found)->reference),
      R"({"name":"base","public":false,"reference":"base image:1.0","snapshotId":"s1","templateId":"t1"})");
  EXPECT_EQ(header(fake_->requests().at(0), "accept"), "application/json");

  // Unscripted routes answer 404: no such template.
  auto missing = rt::block_on(get_sandbox_template_by_name(c, std::nullopt, "team/base"));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  // Without a scope the organization and project parts drop out, and the slash in the name is
  // escaped so that it stays one segment.
  EXPECT_EQ(fake_->requests().at(1).target, "/platform/v1/sandbox-templates/by-name/team%2Fbase");

  fake_->script("GET", "/platform/v1/sandbox-templates/by-name/x", {FakeResponse{.status = 403}});
  auto denied = rt::block_on(get_sandbox_template_by_name(c, std::nullopt, "x"));
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().kind(), SdkErrorKind::AuthorizationFailed);

  // Dot segments would change the path, so a name or scope part made of them is refused before
  // anything is sent.
  for (const char* bad : {".", ".."}) {
    auto r = rt::block_on(get_sandbox_template_by_name(c, std::nullopt, bad));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), SdkErrorKind::ClientError);
  }
  auto bad_scope = rt::block_on(get_sandbox_template_by_name(c, TemplateScope{"..", "p"}, "x"));
  ASSERT_FALSE(bad_scope);
  // Only the found, missing and denied lookups reached the server; the three refused ones added no
  // request.
  EXPECT_EQ(fake_->requests().size(), 3u);
}

TEST_F(TemplateLookup, ReferenceNeedsIdNameAndSnapshot) {
  SdkClient c = client(fake_->url());
  // Pairs each reply with its exact error text. An object with nothing in it reports the id first,
  // a templateId key does not stand in for id, and empty strings count as present, so the fourth
  // case gets as far as the snapshot id. In the fifth, column 32 is where the -1 ends.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{}", "platform returned a template lookup for 'a/b' without an id"},
      {R"({"templateId":"t","name":"n","snapshotId":"s"})",
       "platform returned a template lookup for 'a/b' without an id"},
      {R"({"id":"t","snapshotId":"s"})",
       "platform returned a template lookup for 'a/b' without a name"},
      {R"({"id":"","name":""})",
       "platform returned a template lookup for 'a/b' without a snapshot id"},
      {R"({"id":"t","snapshotSizeBytes":-1})",
       "snapshotSizeBytes: invalid value: integer `-1`, expected u64 at line 1 column 32"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& [body, text] : cases) {
    fake_->script("GET", "/platform/v1/sandbox-templates/by-name/a%2Fb",
                  {FakeResponse{.body = body}});
    auto r = rt::block_on(resolve_template_reference(c, std::nullopt, "a/b"));
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().text(), text) << body;
  }
}

}  // namespace
}  // namespace cov::sdk::sandboxes
