#include "sdk/client/request.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "http/testing/fake_server.h"
#include "sdk/client/testing/fake_server_suite.h"

namespace cov::sdk {
namespace {

using http::testing::FakeResponse;
using http::testing::FakeServer;
using http::testing::RecordedRequest;

using testing::SdkClientWire;

TEST_F(SdkClientWire, IdentityScopeAndTraceHeaders) {
  fake_->script("GET", "/v1/x", {FakeResponse{.status = 200, .body = R"({"a":1})"}});
  auto config = new_client_config(fake_->url(), "tok\tén", true, "org-1", "proj-1", "agent/1");
  config.request_timeout = Duration{2, 500000000};
  auto c = client(std::move(config));
  auto first = get_json(c, "/v1/x");
  auto second = get_json(c, "/v1/x");
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(second);
  auto reqs = fake_->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(header(reqs[0], "authorization"), "Bearer tok\tén");
  EXPECT_EQ(header(reqs[0], "x-forwarded-organization-id"), "org-1");
  EXPECT_EQ(header(reqs[0], "x-forwarded-project-id"), "proj-1");
  EXPECT_EQ(header(reqs[0], "user-agent"), "agent/1");
  EXPECT_EQ(header(reqs[0], "x-covalmeric-request-timeout-ms"), "2500");
  const std::regex shape("00-([0-9a-f]{32})-([0-9a-f]{16})-01");
  std::smatch m0, m1;
  std::string t0 = header(reqs[0], "traceparent").value_or("");
  std::string t1 = header(reqs[1], "traceparent").value_or("");
  ASSERT_TRUE(std::regex_match(t0, m0, shape)) << t0;
  ASSERT_TRUE(std::regex_match(t1, m1, shape)) << t1;
  EXPECT_NE(m0[1].str(), m1[1].str());
  EXPECT_NE(m0[2].str(), m1[2].str());
  EXPECT_EQ(m0[1].str(), first->trace_id);
  EXPECT_EQ(m1[1].str(), second->trace_id);
}

// Each draw is a trace of its own with a span of its own: no id repeats
// across draws, the span is no half of the trace id, and neither is all
// zeros (the value trace context reserves as invalid).
TEST(TraceParent, EveryDrawHasFreshIds) {
  const std::regex shape("00-([0-9a-f]{32})-([0-9a-f]{16})-01");
  std::set<std::string> traces, spans;
  for (int i = 0; i < 1000; ++i) {
    TraceParent t = new_traceparent();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(t.value, m, shape)) << t.value;
    const std::string trace = m[1], span = m[2];
    EXPECT_EQ(t.trace_id, trace);
    EXPECT_NE(span, trace.substr(0, 16));
    EXPECT_NE(span, trace.substr(16));
    traces.insert(trace);
    spans.insert(span);
  }
  EXPECT_EQ(traces.size(), 1000u);
  EXPECT_EQ(spans.size(), 1000u);
  EXPECT_FALSE(traces.contains(std::string(32, '0')));
  EXPECT_FALSE(spans.contains(std::string(16, '0')));
}

// Middlewares wrap the send in list order, each passing the request on; a
// copy of the client sends alone once the original is gone.
class TagMiddleware : public Middleware {
 public:
  explicit TagMiddleware(std::string tag) : tag_(std::move(tag)) {}
  rt::Task<Result<http::Response>> handle(http::Request request, Next next) override {
    request.headers.add("x-order", tag_);
    co_return co_await next(std::move(request));
  }

 private:
  std::string tag_;
};

TEST_F(SdkClientWire, MiddlewaresRunInOrderOnACopyOfTheClient) {
  fake_->script("GET", "/m", {FakeResponse{.status = 200, .body = "{}"}});
  ClientConfig config(fake_->url());
  config.middlewares.push_back(std::make_shared<TagMiddleware>("first"));
  config.middlewares.push_back(std::make_shared<TagMiddleware>("second"));
  std::optional<SdkClient> original(client(std::move(config)));
  SdkClient copy = *original;
  original.reset();
  auto got = get_json(copy, "/m");
  ASSERT_TRUE(got) << got.error().text();
  auto reqs = fake_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header_values("x-order"), (std::vector<std::string>{"first", "second"}));
}

TEST_F(SdkClientWire, HeaderRulesOfTheConfiguration) {
  fake_->script("GET", "/h", {FakeResponse{.status = 200, .body = "{}"}});
  // Only one scope id, or the flag off: no scope headers. Empty token: "Bearer ".
  auto one_id = client(new_client_config(fake_->url(), "", true, "org-1", std::nullopt, ""));
  auto flag_off = client(new_client_config(fake_->url(), "t", false, "org-1", "proj-1", {}));
  ASSERT_TRUE(get_json(one_id, "/h"));
  ASSERT_TRUE(get_json(flag_off, "/h"));
  auto reqs = fake_->requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The receiver drops trailing blanks of a field value; the value sent is
  // checked on the client itself.
  EXPECT_EQ(header(reqs[0], "authorization"), "Bearer");
  EXPECT_EQ(one_id.default_headers().get("Authorization"), "Bearer ");
  EXPECT_EQ(header(reqs[0], "user-agent"), "");  // empty, not the default
  EXPECT_FALSE(header(reqs[0], "x-forwarded-organization-id"));
  EXPECT_FALSE(header(reqs[1], "x-forwarded-organization-id"));
  EXPECT_FALSE(header(reqs[1], "x-forwarded-project-id"));
  EXPECT_EQ(header(reqs[1], "user-agent"), std::string(kDefaultUserAgent));
}

TEST(TimeoutHeader, WholeMillisecondsAndNothingBelowOne) {
  struct Case {
    std::optional<Duration> timeout;
    std::optional<std::string> header;
  };
  for (const auto& c : std::vector<Case>{{Duration{2, 500000000}, "2500"},
                                         {Duration{0, 900000}, std::nullopt},
                                         {Duration{0, 1999999}, "1"},
                                         {Duration{30, 0}, "30000"},
                                         {std::nullopt, std::nullopt}}) {
    http::Request r;
    add_request_timeout_header(c.timeout, r);
    auto v = r.headers.get("X-Covalmeric-Request-Timeout-Ms");
    EXPECT_EQ(v ? std::optional<std::string>(std::string(*v)) : std::nullopt, c.header);
  }
}

TEST_F(SdkClientWire, RefusedHeaderValuesFailConstruction) {
  struct Case {
    ClientConfig config;
    std::string text;
  };
  std::vector<Case> cases;
  cases.push_back({new_client_config(fake_->url(), "a\nb", false, {}, {}, {}),
                   "Invalid header value: failed to parse header value"});
  cases.push_back({new_client_config(fake_->url(), "t", true, "o\x7f", "p", {}),
                   "Invalid header value: failed to parse header value"});
  cases.push_back({new_client_config(fake_->url(), "t", true, "o", "p\r", {}),
                   "Invalid header value: failed to parse header value"});
  cases.push_back({new_client_config(fake_->url(), "t", false, {}, {}, "ua\x01"), "builder error"});
  for (auto& c : cases) {
    auto built = build_sdk_client(std::move(c.config));
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().text(), c.text);
  }
}

TEST_F(SdkClientWire, JsonReplies) {
  auto c = client();
  fake_->script("GET", "/empty", {FakeResponse{.status = 204}});
  auto empty = get_json(c, "/empty");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), SdkErrorKind::JsonPath);
  EXPECT_EQ(empty.error().text(), "EOF while parsing a value at line 1 column 0");

  fake_->script("GET", "/trailing", {FakeResponse{.status = 200, .body = R"({"a":[1]} <html>)"}});
  auto trailing = get_json(c, "/trailing");
  ASSERT_TRUE(trailing) << trailing.error().text();
  EXPECT_EQ(json::write(trailing->value), R"({"a":[1]})");

  fake_->script("GET", "/html", {FakeResponse{.status = 200, .body = "<html></html>"}});
  auto html = get_json(c, "/html");
  ASSERT_FALSE(html);
  EXPECT_EQ(html.error().text(), "expected value at line 1 column 1");

  // An accepted error status is decoded like a success.
  fake_->script("POST", "/create", {FakeResponse{.status = 504, .body = R"({"id":"s"})"}});
  auto accepted = rt::block_on([&]() -> rt::Task<Result<Traced<json::Value>>> {
    auto req = build_request(c, http::Method::Post, "/create").json("{}").build();
    // (g++ 12: see rt::Task)
    std::vector<std::uint16_t> accept = {504};
    co_return co_await send_json_request_accepting<json::Value>(c, std::move(*req),
                                                                std::move(accept));
  }());
  ASSERT_TRUE(accepted) << accepted.error().text();
  auto plain = rt::block_on([&]() -> rt::Task<Result<Traced<json::Value>>> {
    auto req = build_request(c, http::Method::Post, "/create").json("{}").build();
    co_return co_await send_json_request<json::Value>(c, std::move(*req));
  }());
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().kind(), SdkErrorKind::ServerError);
  EXPECT_EQ(plain.error().status(), 504);
  auto reqs = fake_->requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(header(reqs.back(), "content-type"), "application/json");
  EXPECT_EQ(reqs.back().body, "{}");
}

TEST_F(SdkClientWire, UrlJoinAndQuery) {
  fake_->script("GET", "/v1/x", {FakeResponse{.status = 200, .body = "{}"}});
  fake_->script("GET", "/v1/list", {FakeResponse{.status = 200, .body = "{}"}});
  auto slash = client(ClientConfig(fake_->url() + "/"));
  ASSERT_TRUE(get_json(slash, "/v1/x"));
  auto c = client();
  auto listed = rt::block_on([&]() -> rt::Task<Result<SentResponse>> {
    auto req = build_request(c, http::Method::Get, "/v1/list")
                   .query({{"limit", "10"}, {"cursor", "a b&c=d/é"}})
                   .build();
    co_return co_await send_request(c, std::move(*req));
  }());
  ASSERT_TRUE(listed) << listed.error().text();
  auto reqs = fake_->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/v1/x");  // the join keeps one slash
  // What URLSearchParams writes for the same pairs.
  EXPECT_EQ(reqs[1].target, "/v1/list?limit=10&cursor=a+b%26c%3Dd%2F%C3%A9");

  auto bad = build_request(client(ClientConfig("no-scheme")), http::Method::Get, "/x").build();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), SdkErrorKind::Http);
  EXPECT_EQ(bad.error().text(), "builder error");

  // Another scheme is named with its URL, never with its credentials.
  for (auto [base, shown] : std::vector<std::pair<std::string, std::string>>{
           {"ftp://127.0.0.1:1", "ftp://127.0.0.1:1/x"},
           {"ftp://user:secret@127.0.0.1/a?token=t#f", "ftp://127.0.0.1/a"},
           {"mailto:someone", "mailto:someone/x"},
       }) {
    auto other = build_request(client(ClientConfig(base)), http::Method::Get, "/x").build();
    ASSERT_FALSE(other) << base;
    EXPECT_EQ(other.error().text(), "builder error for url (" + shown + ")");
  }
}

TEST_F(SdkClientWire, ApiUrlWithQueryOrFragmentIsRefused) {
  for (std::string suffix : {"?q=1", "#f", "/v1?", "/v1#"}) {
    auto c = build_sdk_client(ClientConfig("http://user:pw@127.0.0.1:1" + suffix));
    ASSERT_FALSE(c) << suffix;
    EXPECT_EQ(c.error().text(), "Client error: api url `http://127.0.0.1:1/" +
                                    std::string(suffix.starts_with("/v1") ? "v1" : "") +
                                    "` must not carry a query or a fragment");
  }
}

}  // namespace
}  // namespace cov::sdk
