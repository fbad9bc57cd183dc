/*
 * Pins the exact text that SdkError renders for values made through its factory functions. One
 * test runs a table of errors and expected strings through a single loop; the other checks how the
 * path of a JSON error is put in front of its message. Two helpers fill http::Error and
 * json::Error by hand, so no server or parser takes part and the tests share no state. Whole
 * strings are compared, so a changed separator or status phrase is enough to fail.
 */
#include "sdk/client/sdk_error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace cov::sdk {
namespace {

// The cause is filled in although the expected texts end after the url, which shows that it stays
// out of the rendered message.
http::Error send_error(bool timeout, bool connect) {
  http::Error e;
  e.kind = http::Error::Kind::Send;
  e.timeout = timeout;
  e.connect = connect;
  e.url = "http://127.0.0.1:9/v1/sandboxes/abc";
  e.cause = "Failed to connect to 127.0.0.1 port 9: Connection refused";
  return e;
}

// Line and column are passed on unchecked, so a test can hand in 0 and 0 for an error without a
// position.
json::Error json_error(std::string description, std::uint64_t line, std::uint64_t column,
                       std::vector<json::PathStep> path) {
  json::Error e;
  e.description = std::move(description);
  e.line = line;
  e.column = column;
  e.path = std::move(path);
  return e;
}

using Step = json::PathStep;
using K = json::PathStep::Kind;

// Besides the plain templates, the rows fix some edges: 599 has no known phrase and gets a
// placeholder, and an empty server message still leaves the trailing " - ".
TEST(SdkErrorText, EveryKindRendersItsTemplate) {
  struct Case {
    SdkError error;
    std::string text;
  };
  std::vector<Case> cases = {
      {SdkError::authentication_failed("bad token"), "Authentication failed: bad token"},
      {SdkError::authorization_failed("Forbidden"), "Authorization failed: Forbidden"},
      {SdkError::invalid_header_value("failed to parse header value"),
       "Invalid header value: failed to parse header value"},
      {SdkError::client_error("mount path must be absolute"),
       "Client error: mount path must be absolute"},
      {SdkError::server_error(503, "Server error"),
       "Server error: 503 Service Unavailable - Server error"},
      {SdkError::server_error(599, "x"), "Server error: 599 <unknown status code> - x"},
      {SdkError::server_error(422, "nope"), "Server error: 422 Unprocessable Entity - nope"},
      {SdkError::server_error(502, ""), "Server error: 502 Bad Gateway - "},
      {SdkError::event_source("Transport error"), "EventSource error: Transport error"},
      {SdkError::io_errno(ENOENT), "No such file or directory (os error 2)"},
      {SdkError::io_message("file changed size while it was sent"),
       "file changed size while it was sent"},
      {SdkError::middleware(send_error(false, true)),
       "error sending request for url (http://127.0.0.1:9/v1/sandboxes/abc)"},
      {SdkError::middleware_text("middleware refused"), "middleware refused"},
      {SdkError::request_error(RequestErrorKind::FunctionCallNotFound, std::string("fc-1")),
       "Function call not found: fc-1"},
      {SdkError::request_error(RequestErrorKind::HttpRequestFailed, send_error(true, false)),
       "HTTP request failed: error sending request for url "
       "(http://127.0.0.1:9/v1/sandboxes/abc)"},
      {SdkError::secret_error(SecretErrorKind::SecretNotFound, std::string("db")),
       "Secret not found: db"},
      {SdkError::secret_error(SecretErrorKind::JsonError, json_error("expected value", 1, 1, {})),
       "JSON error: expected value at line 1 column 1"},
      {SdkError::build_error(BuildErrorKind::InvalidBuildRequest, std::string("no FROM")),
       "Invalid build request: no FROM"},
      {SdkError::json(json_error("key must be a string", 1, 2, {})),
       "key must be a string at line 1 column 2"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run reports every failing row.
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

TEST(SdkErrorText, JsonPathShowsThePathOnlyWhenItHasNamedSteps) {
  // Keys are joined by a dot, while an index follows its key directly in brackets.
  auto deep = SdkError::json_path(
      json_error("invalid type: integer `3`, expected a string", 1, 40,
                 {Step{K::Key, 0, "sandboxes"}, Step{K::Index, 2, ""}, Step{K::Key, 0, "status"}}));
  EXPECT_EQ(
      deep.text(),
      "sandboxes[2].status: invalid type: integer `3`, expected a string at line 1 column 40");

  // A path may start with an index; the key after it still gets its dot.
  auto leading_index = SdkError::json_path(
      json_error("missing field `id`", 1, 9, {Step{K::Index, 0, ""}, Step{K::Key, 0, "id"}}));
  EXPECT_EQ(leading_index.text(), "[0].id: missing field `id` at line 1 column 9");

  // An empty path must not leave a lone ": " in front.
  auto top = SdkError::json_path(json_error("expected value", 1, 1, {}));
  EXPECT_EQ(top.text(), "expected value at line 1 column 1");

  // A path of nothing but an untyped step renders like an empty one.
  auto untyped = SdkError::json_path(json_error("expected value", 1, 1, {Step{K::Untyped, 0, ""}}));
  EXPECT_EQ(untyped.text(), "expected value at line 1 column 1");

  // With line and column both 0, the "at line ... column ..." part is dropped.
  auto no_position = SdkError::json_path(json_error("EOF while parsing a value", 0, 0, {}));
  EXPECT_EQ(no_position.text(), "EOF while parsing a value");
}

}  // namespace
}  // namespace cov::sdk
