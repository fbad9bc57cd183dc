// How a sent request's failure reaches JavaScript: answers and transport
// failures of the fake server through the binding's conversion.
#include <gtest/gtest.h>

#include "binding/conversion.h"
#include "http/testing/fake_server.h"
#include "sdk/client/method_policy.h"
#include "sdk/client/testing/fake_server_suite.h"

namespace cov::binding {
namespace {

using http::testing::FakeResponse;
using sdk::ClientConfig;
using sdk::Duration;
using sdk::Result;
using sdk::retry_sdk_call;
using sdk::SdkErrorKind;
using sdk::Traced;
using sdk::testing::SdkClientWire;

// The whole JSON reason is compared, so key order and spacing are pinned along with the values.
// 401 and 403 become `sdk_usage`, the other statuses here `remote_api`.
TEST_F(SdkClientWire, StatusMapping) {
  struct Case {
    int status;
    std::string body;
    std::string js;
  };
  std::vector<Case> cases = {
      {401, "", R"({"category":"sdk_usage","message":"Unauthorized","status":401})"},
      {401, "token expired", R"({"category":"sdk_usage","message":"token expired","status":401})"},
      {403, "", R"({"category":"sdk_usage","message":"Forbidden","status":403})"},
      {404, "", R"({"category":"remote_api","message":"Request failed","status":404})"},
      {404, "no such sandbox",
       R"({"category":"remote_api","message":"no such sandbox","status":404})"},
      {304, "", R"({"category":"remote_api","message":"Request failed","status":304})"},
      {500, "", R"({"category":"remote_api","message":"Server error","status":500})"},
      {503, "  ", R"({"category":"remote_api","message":"  ","status":503})"},
      {502, "ok \xff\xfe end",
       "{\"category\":\"remote_api\",\"message\":\"ok \xEF\xBF\xBD\xEF\xBF\xBD "
       "end\",\"status\":502}"},
  };
  auto c = client();
  for (const auto& k : cases) {
    fake_->script("GET", "/s", {FakeResponse{.status = k.status, .body = k.body}});
    auto r = get_json(c, "/s");
    ASSERT_FALSE(r) << k.status;
    EXPECT_EQ(to_js_error(r.error()).reason, k.js);
  }
  // The error's own text carries the status line as well, where the JavaScript message holds only
  // "Server error".
  fake_->script("GET", "/s", {FakeResponse{.status = 503, .body = ""}});
  auto r = get_json(c, "/s");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Server error: 503 Service Unavailable - Server error");
}

TEST_F(SdkClientWire, TransportFailuresAreClassifiedByCause) {
  // A port nobody listens on: refused before any answer.
  auto refused = client(ClientConfig("http://127.0.0.1:1"));
  auto r = send(refused, http::Method::Get, "/v1/sandboxes/abc");
  ASSERT_FALSE(r);
  // No answer arrived, so the kind is Middleware and the JavaScript status is null rather than a
  // number.
  EXPECT_EQ(r.error().kind(), SdkErrorKind::Middleware);
  EXPECT_EQ(r.error().text(),
            "error sending request for url (http://127.0.0.1:1/v1/sandboxes/abc)");
  EXPECT_TRUE(is_retryable(r.error()));
  // The message has `)"` right after the URL, which would end a plain raw string, hence the `js`
  // delimiter.
  EXPECT_EQ(
      to_js_error(r.error()).reason,
      R"js({"category":"connection","message":"error sending request for url (http://127.0.0.1:1/v1/sandboxes/abc)","status":null})js");

  // A timeout while the body is read is Http, "connection" with 504.
  auto config = ClientConfig(fake_->url());
  config.request_timeout = Duration{0, 300000000};
  auto slow = client(std::move(config));
  // The 200 head arrives and the body stops after 4 of its 18 bytes, so only the request timeout
  // can end the call, and it does so during the body read.
  fake_->script(
      "GET", "/stall",
      {FakeResponse{.status = 200, .body = R"({"a":"0123456789"})", .stall_after_bytes = 4}});
  auto stalled = get_json(slow, "/stall");
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().kind(), SdkErrorKind::Http);
  EXPECT_TRUE(is_retryable(stalled.error()));
  // Only category and status are looked for, which leaves the message wording free. The status is
  // 504 although the server answered 200.
  auto js = to_js_error(stalled.error()).reason;
  EXPECT_NE(js.find(R"("category":"connection")"), std::string::npos) << js;
  EXPECT_NE(js.find(R"("status":504)"), std::string::npos) << js;
}

// A POST or PATCH whose kept-alive connection dies after the server has
// read it is not sent again by the transport: the failure is the call's
// `connection` error, and each try of the binding retry reaches the server
// exactly once.
TEST_F(SdkClientWire, RunOnceMethodsAreSentOncePerTry) {
  // Retry waits go to this clock, whose list of sleeps later tells how many tries were made.
  auto manual = std::make_shared<rt::ManualClock>();
  rt::set_clock(manual);
  auto c = client();
  // Sending consumes the request, so each call builds a new one. The coroutine reads its captures
  // from this closure, which therefore has to outlive every task it starts; block_on finishes each
  // of them first.
  auto start = [&](http::Method method) -> rt::Task<Result<Traced<json::Value>>> {
    auto req = build_request(c, method, "/start").json("{}").build();
    if (!req) co_return cov::unexpected(std::move(req.error()));
    co_return co_await send_json_request<json::Value>(c, std::move(*req));
  };
  // Counts only `/start`, leaving the warm-up requests out.
  auto arrivals = [&] {
    std::size_t n = 0;
    for (auto& q : fake_->requests()) n += q.target == "/start";
    return n;
  };
  for (auto method : {http::Method::Post, http::Method::Patch}) {
    const std::string name(http::method_name(method));
    fake_->reset();
    fake_->script("GET", "/warm", {FakeResponse{.status = 200, .body = "{}"}});
    fake_->script(name, "/start", {FakeResponse{.reset = true}});
    // curl resends by itself only when a reused connection dies, so without this warm-up the calls
    // below would not exercise that case.
    ASSERT_TRUE(get_json(c, "/warm"));  // a connection left in the pool
    auto once = rt::block_on(start(method));
    ASSERT_FALSE(once);
    EXPECT_EQ(arrivals(), 1u) << name;
    // Position 0 means that the reason begins with this text, not merely that it contains it.
    EXPECT_EQ(to_js_error(once.error()).reason.find(R"({"category":"connection")"), 0u)
        << to_js_error(once.error()).reason;
    EXPECT_TRUE(is_retryable(once.error()));

    // Arrivals must count from zero again, and the reset answer used up the pooled connection, so
    // the warm-up is repeated too.
    fake_->reset();
    fake_->script("GET", "/warm", {FakeResponse{.status = 200, .body = "{}"}});
    fake_->script(name, "/start", {FakeResponse{.reset = true}});
    ASSERT_TRUE(get_json(c, "/warm"));
    // The clock keeps its sleeps across both methods, so only those added after this point belong
    // to this retry.
    const std::size_t slept = manual->sleeps().size();
    auto retried = rt::block_on(retry_sdk_call([&] { return start(method); }));
    ASSERT_FALSE(retried);
    // One sleep separates two tries: 2 new sleeps mean 3 tries, and 3 arrivals are expected.
    const std::size_t tries = 1 + manual->sleeps().size() - slept;
    // Without this check, a retry that gave up after its first try would still pass the equality
    // below.
    EXPECT_GE(tries, 2u) << name;
    EXPECT_EQ(arrivals(), tries) << name;
  }
  // Takes the manual clock out again, so that later tests do not run on it.
  rt::set_clock(nullptr);
}

}  // namespace
}  // namespace cov::binding
