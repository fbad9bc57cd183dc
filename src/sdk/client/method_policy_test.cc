#include "sdk/client/method_policy.h"
#include "sdk/client/testing/manual_clock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace cov::sdk {
namespace {

using namespace std::chrono_literals;

http::Error transport(http::Error::Kind kind, bool timeout, bool connect, std::string cause) {
  http::Error e;
  e.kind = kind;
  e.timeout = timeout;
  e.connect = connect;
  e.url = "http://127.0.0.1:1/v1/namespaces/default/sandboxes/connect-timeout";
  e.cause = std::move(cause);
  return e;
}

http::Error lost(std::string cause) {
  http::Error e = transport(http::Error::Kind::Send, false, false, std::move(cause));
  e.connection_lost = true;
  return e;
}

TEST(ToJsError, CategoriesStatusesAndMessages) {
  using Kind = http::Error::Kind;
  struct Case {
    SdkError error;
    std::string json;
    bool retryable;
  };
  const std::string url = "http://127.0.0.1:1/v1/namespaces/default/sandboxes/connect-timeout";
  std::vector<Case> cases = {
      {SdkError::server_error(404, "Request failed"),
       R"js({"category":"remote_api","message":"Request failed","status":404})js", false},
      {SdkError::server_error(404, "no such sandbox"),
       R"js({"category":"remote_api","message":"no such sandbox","status":404})js", false},
      {SdkError::server_error(500, "Server error"),
       R"js({"category":"remote_api","message":"Server error","status":500})js", false},
      {SdkError::server_error(429, "slow down"),
       R"js({"category":"remote_api","message":"slow down","status":429})js", false},
      {SdkError::server_error(502, "b"),
       R"js({"category":"remote_api","message":"b","status":502})js", true},
      {SdkError::server_error(503, "b"),
       R"js({"category":"remote_api","message":"b","status":503})js", true},
      {SdkError::server_error(504, "b"),
       R"js({"category":"remote_api","message":"b","status":504})js", true},
      {SdkError::authentication_failed("Unauthorized"),
       R"js({"category":"sdk_usage","message":"Unauthorized","status":401})js", false},
      {SdkError::authorization_failed("Forbidden"),
       R"js({"category":"sdk_usage","message":"Forbidden","status":403})js", false},
      {SdkError::http(transport(Kind::Body, true, false, "Operation timed out")),
       R"js({"category":"connection","message":"request or response body error for url ()js" + url +
           R"js()","status":504})js",
       true},
      {SdkError::http(transport(Kind::Send, true, true, "Connection timed out")),
       R"js({"category":"connection","message":"error sending request for url ()js" + url +
           R"js()","status":504})js",
       true},
      {SdkError::http(transport(Kind::Send, false, true, "Connection refused")),
       R"js({"category":"connection","message":"error sending request for url ()js" + url +
           R"js()","status":503})js",
       true},
      {SdkError::http(transport(Kind::Body, false, false, "Recv failure")),
       R"js({"category":"internal","message":"request or response body error for url ()js" + url +
           R"js()","status":null})js",
       false},
      // A failed send is classed by its cause: a refused connection is a
      // connection failure and worth retrying.
      {SdkError::middleware(transport(Kind::Send, false, true, "Connection refused")),
       R"js({"category":"connection","message":"error sending request for url ()js" + url +
           R"js()","status":null})js",
       true},
      {SdkError::middleware(transport(Kind::Send, true, false, "Operation timed out")),
       R"js({"category":"connection","message":"error sending request for url ()js" + url +
           R"js()","status":null})js",
       true},
      // The URL names "connect" and "timeout"; the cause does not.
      {SdkError::middleware(transport(Kind::Send, false, false, "SSL certificate problem")),
       R"js({"category":"internal","message":"error sending request for url ()js" + url +
           R"js()","status":null})js",
       false},
      // A connection that ended under a sent request, before any answer: a
      // connection error of that call. The binding retry's rule is
      // unchanged: a failed send may be tried again, an Http error may not.
      {SdkError::middleware(lost("Empty reply from server")),
       R"js({"category":"connection","message":"error sending request for url ()js" + url +
           R"js()","status":null})js",
       true},
      {SdkError::http(lost("Recv failure: Connection reset by peer")),
       R"js({"category":"connection","message":"error sending request for url ()js" + url +
           R"js()","status":null})js",
       false},
      {SdkError::middleware_text("Connect refused by proxy"),
       R"js({"category":"connection","message":"Connect refused by proxy","status":null})js", true},
      {SdkError::event_source("Transport error"),
       R"js({"category":"internal","message":"EventSource error: Transport error","status":null})js",
       true},
      {SdkError::client_error("say \"hi\"\n"),
       R"js({"category":"internal","message":"Client error: say \"hi\"\n","status":null})js",
       false},
      {SdkError::invalid_header_value("failed to parse header value"),
       R"js({"category":"internal","message":"Invalid header value: failed to parse header value","status":null})js",
       false},
  };
  for (const auto& c : cases) {
    JsError js = to_js_error(c.error);
    EXPECT_EQ(js.status, static_cast<int>(JsStatus::GenericFailure));
    EXPECT_EQ(js.reason, c.json) << c.error.text();
    EXPECT_EQ(is_retryable(c.error), c.retryable) << c.error.text();
  }
}

TEST(MakeJsError, EscapesAndKeepsNonAscii) {
  EXPECT_EQ(make_js_error("internal", std::nullopt, "caf\xC3\xA9 \"q\" \x01").reason,
            "{\"category\":\"internal\",\"message\":\"caf\xC3\xA9 \\\"q\\\" \\u0001\","
            "\"status\":null}");
}

using RetryTest = testing::ManualClockTest;

TEST_F(RetryTest, RetryableErrorsWaitOnTheScheduleThenGiveUp) {
  int calls = 0;
  auto result = rt::block_on([&]() -> rt::Task<Result<int>> {
    co_return co_await retry_sdk_call([&]() -> rt::Task<Result<int>> {
      ++calls;
      co_return cov::unexpected(SdkError::server_error(503, std::to_string(calls)));
    });
  }());
  ASSERT_FALSE(result);
  EXPECT_EQ(calls, 6);
  EXPECT_EQ(result.error().message(), "6");  // the last attempt's error
  std::vector<std::chrono::nanoseconds> expected = {150ms, 300ms, 600ms, 1200ms, 2400ms};
  EXPECT_EQ(clock_->sleeps(), expected);
}

TEST_F(RetryTest, SuccessAfterFailuresAndNonRetryableStopAtOnce) {
  int calls = 0;
  auto ok = rt::block_on([&]() -> rt::Task<Result<int>> {
    co_return co_await retry_sdk_call([&]() -> rt::Task<Result<int>> {
      if (++calls < 3) co_return cov::unexpected(SdkError::server_error(502, ""));
      co_return 42;
    });
  }());
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 42);
  EXPECT_EQ(clock_->sleeps().size(), 2u);

  calls = 0;
  auto failed = rt::block_on([&]() -> rt::Task<Result<int>> {
    co_return co_await retry_sdk_call([&]() -> rt::Task<Result<int>> {
      ++calls;
      co_return cov::unexpected(SdkError::server_error(500, ""));
    });
  }());
  EXPECT_FALSE(failed);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(clock_->sleeps().size(), 2u);
}

// Another area's retry: its own test, a schedule reading the failure (as a
// Retry-After would be) and a clock of its own.
TEST_F(RetryTest, RetryWithTakesTheTestTheScheduleAndTheClock) {
  auto own_clock = std::make_shared<rt::ManualClock>();
  int calls = 0;
  auto schedule = [](int retry, const SdkError& e) -> std::optional<std::chrono::nanoseconds> {
    if (retry > 2) return std::nullopt;
    return std::chrono::seconds(std::stoi(e.message()));
  };
  auto result = rt::block_on([&]() -> rt::Task<Result<int>> {
    co_return co_await retry_with(
        [&]() -> rt::Task<Result<int>> {
          ++calls;
          co_return cov::unexpected(SdkError::server_error(500, std::to_string(calls * 10)));
        },
        [](const SdkError& e) { return e.status() == 500; }, schedule, own_clock);
  }());
  ASSERT_FALSE(result);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(result.error().message(), "30");
  std::vector<std::chrono::nanoseconds> expected = {10s, 20s};
  EXPECT_EQ(own_clock->sleeps(), expected);
  EXPECT_TRUE(clock_->sleeps().empty());
}

TEST(RetryDelay, Schedule) {
  EXPECT_EQ(retry_delay(1), 150ms);
  EXPECT_EQ(retry_delay(2), 300ms);
  EXPECT_EQ(retry_delay(3), 600ms);
  EXPECT_EQ(retry_delay(4), 1200ms);
  EXPECT_EQ(retry_delay(5), 2400ms);
  EXPECT_EQ(retry_delay(10), 11250ms);  // the cap
}

TEST(ParseRequestTimeout, AcceptsPositiveFiniteSeconds) {
  struct Case {
    double in;
    std::uint64_t secs;
    std::uint32_t nanos;
  };
  for (const auto& c : std::vector<Case>{{2.5, 2, 500000000},
                                         {0.5, 0, 500000000},
                                         {0.0009, 0, 900000},
                                         {1e-9, 0, 1},
                                         {30, 30, 0},
                                         // exact ties round to even
                                         {0.0009765625, 0, 976562},
                                         {0.0029296875, 0, 2929688},
                                         {1e15, 1000000000000000ull, 0}}) {
    auto d = parse_request_timeout(c.in);
    ASSERT_TRUE(d) << c.in;
    EXPECT_EQ(d->secs, c.secs) << c.in;
    EXPECT_EQ(d->nanos, c.nanos) << c.in;
  }
}

TEST(ParseRequestTimeout, RefusesWhatIsNotAUsableDuration) {
  const std::string message =
      R"js({"category":"sdk_usage","message":"request_timeout_sec must be a positive finite number","status":null})js";
  for (double bad : {0.0, -0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity(),
                     // rounds to a zero duration
                     1e-10, 4e-10,
                     // does not fit 64-bit seconds
                     18446744073709551616.0, 1e300}) {
    auto d = parse_request_timeout(bad);
    ASSERT_FALSE(d) << bad;
    EXPECT_EQ(d.error().reason, message);
  }
  EXPECT_TRUE(parse_request_timeout(6e-10));  // rounds up to 1 ns
}

TEST(ParseJsonArgument, TrailingWhitespaceOnly) {
  EXPECT_TRUE(parse_json_argument("{}\n"));
  EXPECT_TRUE(parse_json_argument(" [1, \"a\", null] \t\r\n"));
  auto bad = parse_json_argument("{} x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(
      bad.error().reason,
      R"js({"category":"sdk_usage","message":"invalid JSON payload: trailing characters at line 1 column 4","status":null})js");
  auto deep = parse_json_argument(std::string(200, '['));
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().reason.find("recursion limit exceeded"), std::string::npos);
}

}  // namespace
}  // namespace cov::sdk
