/*
 * Checks the exact JSON reason that SDK failures carry to JavaScript, and two parsers whose
 * refusals end in that form. The main table sends each error through both to_js_error and
 * is_retryable, because the category alone does not settle whether a call is retried. HTTP errors
 * are built by hand from flags and a cause, so no test here opens a connection. The later tests
 * cover escaping, timeout limits and JSON arguments.
 */
#include "binding/conversion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "sdk/client/method_policy.h"

namespace cov::binding {
namespace {

using sdk::is_retryable;
using sdk::parse_request_timeout;
using sdk::SdkError;

// The two flags are independent: a connection attempt that timed out sets both, a refused one only
// connect. The URL contains the words "connect" and "timeout", so a keyword search that included
// it would put the certificate failure in the wrong category.
http::Error transport(http::Error::Kind kind, bool timeout, bool connect, std::string cause) {
  http::Error e;
  e.kind = kind;
  e.timeout = timeout;
  e.connect = connect;
  e.url = "http://127.0.0.1:1/v1/namespaces/default/sandboxes/connect-timeout";
  e.cause = std::move(cause);
  return e;
}

// Both flags stay false, so an Http error built from this reaches the connection category through
// connection_lost alone, past the timeout and connect checks.
http::Error lost(std::string cause) {
  http::Error e = transport(http::Error::Kind::Send, false, false, std::move(cause));
  e.connection_lost = true;
  return e;
}

TEST(ToJsError, CategoriesStatusesAndMessages) {
  using Kind = http::Error::Kind;
  // The json field is the complete reason, compared byte for byte, so key order, spacing and a
  // null status are all part of the expectation.
  struct Case {
    SdkError error;
    std::string json;
    bool retryable;
  };
  // Must stay equal to the URL set in transport. The expected messages show it in parentheses and
  // leave the cause out, so "Connection refused" appears in none of them.
  const std::string url = "http://127.0.0.1:1/v1/namespaces/default/sandboxes/connect-timeout";
  // Neighbouring cases differ in one respect. Timeout with connect gives 504 and connect alone
  // 503, while the same refusal as a middleware error has a null status. Among server errors, 429
  // and 500 are not retryable but 502, 503 and 504 are. The event source error is "internal" and
  // still retryable, so category and retry must be checked separately.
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
      // An empty error body keeps its empty message.
      {SdkError::authentication_failed(""),
       R"js({"category":"sdk_usage","message":"","status":401})js", false},
      {SdkError::usage("request_timeout_sec must be a positive finite number"),
       R"js({"category":"sdk_usage","message":"request_timeout_sec must be a positive finite number","status":null})js",
       false},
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
      // connection error of that call, which the binding retry reruns on
      // every road (a failed send or a storage request alike).
      {SdkError::middleware(lost("Empty reply from server")),
       R"js({"category":"connection","message":"error sending request for url ()js" + url +
           R"js()","status":null})js",
       true},
      {SdkError::http(lost("Recv failure: Connection reset by peer")),
       R"js({"category":"connection","message":"error sending request for url ()js" + url +
           R"js()","status":null})js",
       true},
      {SdkError::middleware_text("Connect refused by proxy"),
       R"js({"category":"connection","message":"Connect refused by proxy","status":null})js", true},
      {SdkError::event_source("Transport error"),
       R"js({"category":"internal","message":"EventSource error: Transport error","status":null})js",
       true},
      // A storage project's failures, as resolving it reports them.
      {SdkError::server_error(502, "gateway"),
       R"js({"category":"remote_api","message":"gateway","status":502})js", true},
      {SdkError::client_error("Artifact Storage returned an invalid credential"),
       R"js({"category":"internal","message":"Client error: Artifact Storage returned an invalid credential","status":null})js",
       false},
      {SdkError::client_error("say \"hi\"\n"),
       R"js({"category":"internal","message":"Client error: say \"hi\"\n","status":null})js",
       false},
      {SdkError::invalid_header_value("failed to parse header value"),
       R"js({"category":"internal","message":"Invalid header value: failed to parse header value","status":null})js",
       false},
  };
  for (const auto& c : cases) {
    JsError js = to_js_error(c.error);
    // The Node-API status is the same in all cases; an HTTP status appears only inside the reason
    // text.
    EXPECT_EQ(js.status, static_cast<int>(JsStatus::GenericFailure));
    EXPECT_EQ(js.reason, c.json) << c.error.text();
    // The retry decision reads the SDK error itself, not the converted one, which has already lost
    // the flags and the cause.
    EXPECT_EQ(is_retryable(c.error), c.retryable) << c.error.text();
  }
}

TEST(MakeJsError, EscapesAndKeepsNonAscii) {
  EXPECT_EQ(make_js_error("internal", std::nullopt, "caf\xC3\xA9 \"q\" \x01").reason,
            "{\"category\":\"internal\",\"message\":\"caf\xC3\xA9 \\\"q\\\" \\u0001\","
            "\"status\":null}");
}

TEST(ParseRequestTimeout, RefusesWhatIsNotAUsableDuration) {
  const std::string message =
      R"js({"category":"sdk_usage","message":"request_timeout_sec must be a positive finite number","status":null})js";
  // In nanoseconds, 1e-10 and 4e-10 seconds are 0.1 and 0.4, which round to zero although the
  // inputs are positive. 18446744073709551616 is 2^64, one more than the largest unsigned 64-bit
  // count of seconds.
  for (double bad : {0.0, -0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity(),
                     // rounds to a zero duration
                     1e-10, 4e-10,
                     // does not fit 64-bit seconds
                     18446744073709551616.0, 1e300}) {
    auto d = parse_request_timeout(bad);
    // Has to be an ASSERT, since the next line reads the error, which exists only after a refusal.
    ASSERT_FALSE(d) << bad;
    EXPECT_EQ(to_js_error(d.error()).reason, message);
  }
  // 0.6 ns lies just above the rounding point, so together with 4e-10 above it pins rounding to
  // nearest instead of truncation.
  EXPECT_TRUE(parse_request_timeout(6e-10));  // rounds up to 1 ns
}

TEST(ParseJsonArgument, TrailingWhitespaceOnly) {
  EXPECT_TRUE(parse_json_argument("{}\n"));
  EXPECT_TRUE(parse_json_argument(" [1, \"a\", null] \t\r\n"));
  // The braces take columns 1 and 2 and the space column 3, so the first refused character is at
  // column 4.
  auto bad = parse_json_argument("{} x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(
      bad.error().reason,
      R"js({"category":"sdk_usage","message":"invalid JSON payload: trailing characters at line 1 column 4","status":null})js");
  // 200 open brackets pass the limit of 128 levels. The text is also unfinished, so the check on
  // the message shows that the depth limit stopped the parser before it reached the end of the
  // input.
  auto deep = parse_json_argument(std::string(200, '['));
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().reason.find("recursion limit exceeded"), std::string::npos);
}

}  // namespace
}  // namespace cov::binding
