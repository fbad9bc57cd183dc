// The ingest retry rule on the injected clock, and the answer steps against
// the loopback fake.
#include "sdk/ingest/answers.h"

#include <gtest/gtest.h>

#include "http/limits.h"
#include "http/testing/fake_server.h"
#include "sdk/client/testing/manual_clock.h"
#include "sdk/ingest/merge.h"
#include "sdk/ingest/records.h"

namespace cov::sdk::ingest {
namespace {

using namespace std::chrono_literals;
using http::testing::FakeResponse;
using http::testing::FakeServer;

// Every test here judges the retry rule by two observations: the number of attempts that run()
// returns, and the waits that clock_->sleeps() recorded.
class IngestRetry : public testing::ManualClockTest {
 protected:
  // Runs the rule over a script of outcomes (nullopt: success) and returns
  // how many attempts ran.
  int run(std::vector<std::optional<SdkError>> script,
          bool (*retryable)(const SdkError&) = is_ingest_retryable) {
    int calls = 0;
    // The coroutine lambda is a temporary that lives until block_on returns, so its references to
    // script, calls and retryable stay valid across each suspension. The final result is dropped
    // because callers look only at the count.
    rt::block_on([&]() -> rt::Task<void> {
      (void)co_await retry_ingest_request(
          [&]() -> rt::Task<Result<int>> {
            // calls++ both counts the attempt and picks its outcome, and the index stops at the
            // last step, which then repeats. A script of one error therefore fails for as long as
            // the rule asks, while {error, nullopt} fails once and then succeeds. The script needs
            // at least one step, since size() - 1 would wrap on an empty one.
            auto& step = script[std::min<std::size_t>(calls++, script.size() - 1)];
            if (step) co_return cov::unexpected(*step);
            co_return 1;
          },
          retryable);
    }());
    return calls;
  }
};

TEST_F(IngestRetry, WaitsQuarterSecondThenFourTimesLongerUpToFourSeconds) {
  // The only step is a 503, so no attempt succeeds and the rule runs until it gives up: one first
  // try plus three retries. That makes three waits, with none after the last failure.
  EXPECT_EQ(run({SdkError::server_error(503, "busy")}), 4);
  auto s = clock_->sleeps();
  ASSERT_EQ(s.size(), 3u);
  const std::chrono::nanoseconds base[] = {250ms, 1000ms, 4000ms};
  // Each wait may exceed its base by up to 255 ms, so the third must lie between 4000 and 4255 ms.
  for (int i = 0; i < 3; ++i) {
    EXPECT_GE(s[i], base[i]);
    EXPECT_LE(s[i], base[i] + 255ms);
  }
}

TEST_F(IngestRetry, WhichErrorsAreTriedAgain) {
  struct Case {
    SdkError error;
    int attempts;  // with a success after the first failure
    int staged_attempts;
  };
  // 500 and 599 are the two ends of the retried server range, and 429 is the one 4xx status here
  // that is retried. The "connect" row separates the two predicates: the ingest rule tries it
  // again, the staged put rule does not.
  const std::vector<Case> cases = {
      {SdkError::server_error(429, ""), 2, 2},
      {SdkError::server_error(500, ""), 2, 2},
      {SdkError::server_error(599, ""), 2, 2},
      {SdkError::server_error(404, ""), 1, 1},
      {SdkError::server_error(409, ""), 1, 1},
      {SdkError::server_error(401, ""), 1, 1},
      {SdkError::client_error("bad response body: x"), 1, 1},
      {SdkError::middleware_text("connect"), 2, 1},
      {SdkError::io_errno(5), 1, 1},
  };
  for (const Case& c : cases) {
    // The script succeeds on its second step, so 2 means the error was retried and 1 means it was
    // returned at once.
    EXPECT_EQ(run({c.error, std::nullopt}), c.attempts) << c.error.text();
    EXPECT_EQ(run({c.error, std::nullopt}, is_staged_put_retryable), c.staged_attempts)
        << c.error.text();
  }
}

class AnswerStep : public ::testing::Test {
 protected:
  void SetUp() override { rt::Runtime::acquire(); }
  void TearDown() override { rt::Runtime::release(); }

  // Scripts one path, sends a real request to it over loopback and returns the response. The
  // client is local, so it is already destroyed when the caller reads the body. EXPECT is used
  // because gtest's ASSERT macros cannot appear in a function that returns a value.
  http::Response get(const std::vector<FakeResponse>& script) {
    fake_.script("GET", "/a", script);
    auto client = http::Client::build({});
    EXPECT_TRUE(client.has_value());
    auto resp = rt::block_on(client->send(http::Request{.url = fake_.url() + "/a"}));
    EXPECT_TRUE(resp.has_value());
    return std::move(*resp);
  }
  FakeServer fake_;
};

TEST_F(AnswerStep, DecodesOrNamesOnlyTheFailure) {
  struct Case {
    FakeResponse answer;
    std::string outcome;  // "ok" or the error's text
  };
  // The accepted bodies show what decoding tolerates: a null url, an unknown key, fields given by
  // position in an array, and trailing spaces. The refused ones lack pack_id or carry text after
  // the object, and all give the same fixed message. In the 401 row the invalid byte 0xff comes
  // back as U+FFFD, whose UTF-8 form is EF BF BD.
  const std::vector<Case> cases = {
      {{.body = R"({"pack_id":"p","url":null,"x":1})"}, "ok"},
      {{.body = R"(["p"])"}, "ok"},
      {{.body = R"({"pack_id":"p"}  )"}, "ok"},
      {{.body = "[]"}, "Client error: bad response body: error decoding response body"},
      {{.body = R"({"pack_id":"p"} x)"},
       "Client error: bad response body: error decoding response body"},
      {{.body = R"({"url":"u"})"}, "Client error: bad response body: error decoding response body"},
      {{.status = 503, .body = "busy"}, "Server error: 503 Service Unavailable - busy"},
      {{.status = 404}, "Server error: 404 Not Found - "},
      {{.status = 401, .body = "no \xff"}, "Server error: 401 Unauthorized - no \xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    auto r = rt::block_on(read_ingest_answer<IngestStagingWire>(get({c.answer})));
    EXPECT_EQ(r ? "ok" : r.error().text(), c.outcome) << c.answer.body;
  }
  // The header promises 100 bytes, but the connection is reset after the 6 bytes of {"pack, so
  // reading the body fails before there is anything complete to decode.
  auto cut = rt::block_on(read_ingest_answer<IngestStagingWire>(
      get({{.headers = {{"content-length", "100"}}, .body = "{\"pack", .reset_after_bytes = 6}})));
  ASSERT_FALSE(cut.has_value());
  EXPECT_TRUE(cut.error().text().starts_with("Client error: bad response body: "))
      << cut.error().text();
  // A failed read shares the prefix with a decoding failure but must name a different cause.
  EXPECT_NE(cut.error().text(), "Client error: bad response body: error decoding response body");
}

// Answers past the JSON cap fail (a merge answer of 2xx takes the same
// step as the staging answer here); error bodies are shown cut short.
TEST_F(AnswerStep, AnswersAndErrorBodiesAreCapped) {
  const std::size_t cap = http::limits::kReplyBytes;
  // A valid record of about `n` bytes: the padding is a key it ignores.
  auto padded = [](std::string head, std::size_t n) {
    return head + ",\"pad\":\"" + std::string(n, 'x') + "\"}";
  };
  // Just over the cap: 14 bytes of head, 8 that open the pad key, cap bytes of padding and 2 that
  // close it make cap + 24.
  const std::string staging = padded(R"({"pack_id":"p")", cap);
  const std::string report =
      padded(R"({"ours":"o","theirs":"t","clean":true,"fast_forward":false,"already_merged":false,)"
             R"("changed_paths":0,"conflicts":[],"stats":{"trees_read":0,"entries_compared":0,)"
             R"("blobs_merged":0,"wall_ms":0})",
             cap);
  const std::string shown = std::string(http::limits::kErrorBodyBytes, 'e');
  const std::string cut = " \u2026 (cut: the body is longer than 4096 bytes)";
  struct Case {
    const char* what;
    FakeResponse answer;
    bool merge;                // read as a merge answer
    std::string starts, ends;  // of the error's text
  };
  // The third row holds a well-formed merge report, yet past the cap it is not taken as a merge:
  // it becomes a server error that shows the start of its JSON. Only the 2xx row reports the limit
  // itself; the error rows keep their status and end with the cut note.
  const std::vector<Case> cases = {
      {"a 2xx answer past the cap",
       {.body = staging},
       false,
       "Client error: bad response body: ",
       "the answer is longer than the limit of 67108864 bytes"},
      {"an error body of 1 MiB",
       {.status = 503, .body = std::string(1 << 20, 'e')},
       false,
       "Server error: 503 Service Unavailable - " + shown,
       cut},
      {"a 409 report past the cap",
       {.status = 409, .body = report},
       true,
       "Server error: 409 Conflict - {\"ours\"",
       cut},
      {"a 409 error body of 1 MiB",
       {.status = 409, .body = std::string(1 << 20, 'e')},
       true,
       "Server error: 409 Conflict - " + shown,
       cut},
  };
  for (const Case& c : cases) {
    // Called on the spot so that both readers, which decode different records, end in one string
    // to compare.
    auto text = [&]() -> std::string {
      if (c.merge) {
        auto r = rt::block_on(read_merge_report(get({c.answer})));
        return r ? "ok" : r.error().text();
      }
      auto r = rt::block_on(read_ingest_answer<IngestStagingWire>(get({c.answer})));
      return r ? "ok" : r.error().text();
    }();
    EXPECT_TRUE(text.starts_with(c.starts)) << c.what << ": " << text.substr(0, 200);
    EXPECT_TRUE(text.ends_with(c.ends))
        << c.what << ": " << text.substr(text.size() > 200 ? text.size() - 200 : 0);
    // The shown part of a body, the status and the cut note fit well below this bound, while a
    // whole 1 MiB body would break it.
    EXPECT_LT(text.size(), 8192u) << c.what;
  }
  // Within the cap a 409 report is a merge.
  auto merged = rt::block_on(read_merge_report(
      get({{.status = 409, .body = padded(report.substr(0, report.find(",\"pad\"")), 10)}})));
  EXPECT_TRUE(merged) << merged.error().text().substr(0, 200);
}

TEST_F(AnswerStep, StatusCheckLeavesSuccessfulBodiesUnread) {
  // None of these bodies is a staging record, so success here can come only from the status.
  for (const char* body : {"", "{}", "garbage"}) {
    EXPECT_TRUE(rt::block_on(check_ingest_response(get({{.body = body}}))).has_value());
  }
  auto e = rt::block_on(check_ingest_response(get({{.status = 409, .body = "conflict"}})));
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().status(), 409);
  // message() is the bare body, without the status prefix that text() puts in front.
  EXPECT_EQ(e.error().message(), "conflict");
}

}  // namespace
}  // namespace cov::sdk::ingest
