// The agent's work on an injected clock against the loopback fake: the
// bound on results, stale fences, the event size limit and downloads. A
// test thread plays the language runner through the agent's handle.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "agent/core/agent_loop_suite.h"
#include "agent/core/test_support.h"

namespace cov::agent {
namespace {

using http::testing::FakeResponse;
using namespace test;
using namespace std::chrono_literals;

// A function-call result is taken in while the outbox has room, whatever
// the rest of the work load; with a full outbox it is left for the service
// to send again. The heartbeat's free slots show the outbox's length.
TEST_F(AgentLoop, ResultsAreTakenInWhileTheOutboxHasRoom) {
  struct Case {
    const char* name;
    int queued;  // progress events waiting in the outbox
    std::set<std::string> downloads;
  };
  const Case cases[] = {
      {"room", 8, {"/blobs/1", "/blobs/2", "/blobs/3"}},
      {"full", 10, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart_clock();
    FunctionAgentConfig cfg = config();
    cfg.max_outbox_events = 10;
    cfg.max_events_per_heartbeat = 1;
    std::string results;
    for (int i = 1; i <= 3; ++i) {
      if (i > 1) results += ",";
      results += fmt::format(
          R"({{"watcher_id":"b1:{0}","attempt_id":"b1","fence_token":5,"outcome":"success",)"
          R"("blob":{{"uri":"blob://{0}","sha256":"{1}","size_bytes":1}},)"
          R"("read":{{"url":"{2}/blobs/{0}","method":"GET","headers":{{}},)"
          R"("expires_at_ms":0}}}})",
          i, std::string(64, '0'), fake_->url());
      fake_->script("GET", fmt::format("/blobs/{}", i), {FakeResponse{.status = 404}});
    }
    start_with(assignment("b1"), cfg, 9);
    for (int i = 0; i < c.queued; ++i) {
      submit(R"({"type":"progress","attempt_id":"b1","message":"p"})");
    }
    // Free slots: min(9 - 1 attempt, 10 - outbox - 1), at least 0.
    const std::uint64_t expected = std::max(0, std::min(8, 9 - c.queued));
    tick_until([&](const json::Value& hb) { return slots(hb) == expected; });
    fake_->script("POST", kHeartbeat, {FakeResponse{.body = answer("", results)}});
    tick();
    tick();
    auto downloads = [] {
      std::set<std::string> paths;
      for (const auto& r : fake_->requests()) {
        if (r.method == "GET") paths.insert(r.target);
      }
      return paths;
    };
    if (!c.downloads.empty()) {
      ASSERT_TRUE(eventually([&] { return downloads().size() == c.downloads.size(); }));
    }
    EXPECT_EQ(downloads(), c.downloads);
    auto r = finish();
    EXPECT_TRUE(r) << r.error().display();
    done_ = {};
  }
}

// A result whose fence token is not its attempt's is acknowledged and
// dropped with one warning: it never reaches the runner, and its copies
// resent while the acknowledgement waits are skipped quietly.
TEST_F(AgentLoop, StaleFenceResultsAreAcknowledgedAndDroppedOnce) {
  const std::string call =
      R"({"watcher_id":"g1:1","attempt_id":"g1","fence_token":4,"outcome":"timed_out"})";
  const std::string state =
      R"({"operation_id":"op1","attempt_id":"g1","fence_token":4,"result":"set"})";
  start_with(assignment("g1"), config(), 1, {FakeResponse{.body = answer("", call, state)}});
  tick();
  tick();
  tick();
  EXPECT_EQ(logged_count("dropped function-call result with a stale fence token"), 1u);
  EXPECT_EQ(logged_count("dropped request-state result with a stale fence token"), 1u);
  const auto hb = heartbeats().back();
  for (const auto& [type, key, id] :
       {std::tuple{"function_call_result_ack", "watcher_id", "g1:1"},
        std::tuple{"request_state_result_ack", "operation_id", "op1"}}) {
    SCOPED_TRACE(type);
    auto acks = events(hb, type);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].find("attempt_id")->as_string(), "g1");
    EXPECT_EQ(acks[0].find("fence_token")->as_u64(), 4u);
    EXPECT_EQ(acks[0].find(key)->as_string(), id);
  }
  EXPECT_EQ(handle_->sdk_input.size(), 0u) << "nothing reached the runner";
  EXPECT_EQ(hb.find("active_attempts")->as_array().size(), 1u);
}

// Texts go out whole; a report too large for any heartbeat fails its
// attempt with the oversize text instead of stopping the heartbeats (and a
// wait or a progress report cancels the attempt in the runtime too).
TEST_F(AgentLoop, OversizedEventsFailTheirAttempt) {
  std::string long_text;
  for (int i = 0; i < 40000; ++i) long_text += "\xc3\xa9";  // 80000 bytes of "é"
  const std::string huge(2 << 20, 'a');
  struct Case {
    const char* name;
    std::vector<std::string> outputs;
    const char* kept;    // the event type that goes out, or ""
    const char* reason;  // of the result, or nullptr when none
    bool cancelled;
  };
  const Case cases[] = {
      {"long progress",
       {R"({"type":"progress","attempt_id":"e1","message":")" + long_text + "\"}"},
       "progress",
       nullptr,
       false},
      {"oversized progress",
       {R"({"type":"progress","attempt_id":"e1","message":")" + huge + "\"}"},
       "",
       "internal_error",
       true},
      {"oversized wait",
       {R"({"type":"call_batch","attempt_id":"e1","calls":[{"function_call_id":"c1",)"
        R"("function_name":"g","inputs":[{"source":"data","content_type":"x","data_base64":")" +
            std::string(2 << 20, 'A') + "\"}]}]}",
        R"({"type":"watch","attempt_id":"e1","function_call_id":"c1"})"},
       "",
       "internal_error",
       true},
      {"oversized failure message",
       {R"({"type":"failure","attempt_id":"e1","reason":"function_error","message":")" + huge +
        "\"}"},
       "",
       "function_error",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart_clock();
    start_with(assignment("e1"));
    for (const auto& o : c.outputs) submit(o);
    if (c.cancelled) {
      EXPECT_EQ(type_of(next_input()), "cancel");
    }
    tick_until(
        [&](const json::Value& hb) { return !events(hb, c.reason ? "result" : c.kept).empty(); });
    const auto hb = heartbeats().back();
    for (const auto& any : heartbeats()) {
      EXPECT_TRUE(events(any, "function_call").empty());
      if (std::string_view(c.kept) != "progress") {
        EXPECT_TRUE(events(any, "progress").empty());
      }
    }
    if (std::string_view(c.kept) == "progress") {
      auto progress = events(hb, "progress");
      ASSERT_EQ(progress.size(), 1u);
      EXPECT_EQ(progress[0].find("message")->as_string(), long_text);
    }
    auto results = events(hb, "result");
    if (!c.reason) {
      EXPECT_TRUE(results.empty());
    } else {
      ASSERT_EQ(results.size(), 1u);
      EXPECT_EQ(results[0].find("reason")->as_string(), c.reason);
      const std::string message = results[0].find("message")->as_string();
      EXPECT_EQ(message.rfind("function-agent event of ", 0), 0u) << message.substr(0, 100);
      EXPECT_NE(message.find("exceeds the 1835008-byte event limit"), std::string::npos);
      EXPECT_EQ(hb.find("active_attempts")->as_array().size(), 0u);
    }
    auto r = finish();
    EXPECT_TRUE(r) << r.error().display();
    done_ = {};
  }
}

// Downloads check the byte count first, then the SHA-256 (FIPS 180-2's
// vector for "abc"), on both routes.
TEST_F(AgentLoop, DownloadsCheckSizeThenDigest) {
  const std::string abc_sha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  const std::string empty_sha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  const std::string dir = ::testing::TempDir() + "agent-downloads-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  struct Removed {
    const std::string& dir;
    ~Removed() { std::filesystem::remove_all(dir); }
  } removed{dir};
  std::ofstream(dir + "/a b.bin", std::ios::binary) << "abc";
  std::ofstream(dir + "/empty.bin", std::ios::binary).flush();
  fake_->script("GET", "/obj", {FakeResponse{.body = "abc"}});
  fake_->script("GET", "/long", {FakeResponse{.body = "abcd"}});
  fake_->script("GET", "/gone", {FakeResponse{.status = 404}});
  const std::string http = fake_->url();
  struct Case {
    std::string url;
    std::uint64_t size;
    std::string sha;
    std::string expected;  // the bytes, or the start of the error chain
    std::string method = "GET";
  };
  const std::string upper = [&] {
    std::string u = abc_sha;
    for (auto& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return u;
  }();
  const Case cases[] = {
      {"file://" + dir + "/a%20b.bin", 3, abc_sha, "abc"},
      {"file://localhost" + dir + "/a%20b.bin", 3, abc_sha, "abc"},
      {"file://" + dir + "/empty.bin", 0, empty_sha, ""},
      {"file://" + dir + "/a%20b.bin", 4, abc_sha,
       "error: downloaded blob size does not match durable reference"},
      {"file://" + dir + "/a%20b.bin", 2, std::string(64, '0'),
       "error: downloaded blob size does not match durable reference"},
      {"file://" + dir + "/a%20b.bin", 3, upper,
       "error: downloaded blob digest does not match durable reference"},
      {"file://server" + dir + "/a%20b.bin", 3, abc_sha,
       "error: local function input URL is not a file path"},
      {"file://" + dir + "/missing.bin", 3, abc_sha, "error: read local function input: "},
      {"file://" + dir + "/a%20b.bin", 3, abc_sha,
       "error: Function Service returned unsupported blob read method get", "get"},
      {http + "/obj", 3, abc_sha, "abc"},
      {http + "/long", 3, abc_sha, "error: downloaded blob size does not match durable reference"},
      {http + "/gone", 3, abc_sha,
       "error: object store rejected function input download with 404 Not Found"},
  };
  auto client = http::Client::build({});
  ASSERT_TRUE(client);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    BlobReference blob{"blob://x", c.size, c.sha};
    AgentReadPlan plan{c.url, c.method, {{"x-read", "1"}}, 0};
    auto r = within(download_function_input(*client, blob, plan));
    ASSERT_TRUE(r);
    const std::string got = *r ? **r : "error: " + r->error().full();
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected);
    if (*r) {
      EXPECT_EQ(got.size(), c.expected.size());
    }
  }
  for (const auto& r : fake_->requests()) EXPECT_EQ(r.header_values("x-read").size(), 1u);
  EXPECT_EQ(fake_->requests().size(), 3u);
}

}  // namespace
}  // namespace cov::agent
