// The fixture of the data plane operations' tests, which are split over a
// few files so that none is too heavy to compile.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/testing/fake_server.h"
#include "sdk/client/testing/fake_server_suite.h"
#include "sdk/proxy/proxy.h"

namespace cov::sdk::proxy::ops_test {

using http::testing::FakeChunk;
using http::testing::FakeResponse;
using http::testing::FakeServer;
using http::testing::RecordedRequest;

// Sets the content type along with the body, for answers that are to be decoded as JSON.
inline FakeResponse ok_json(std::string body) {
  return FakeResponse{
      .status = 200, .headers = {{"content-type", "application/json"}}, .body = std::move(body)};
}
// An empty type leaves the header out altogether, which lets a test play a server that names no
// content type.
inline FakeResponse event_stream(std::vector<FakeChunk> chunks,
                                 std::string type = "text/event-stream") {
  FakeResponse r{.status = 200, .headers = {}, .chunks = std::move(chunks)};
  if (!type.empty()) r.headers.push_back({"content-type", type});
  return r;
}
// The stream cut into pieces of `n` bytes, each its own write.
inline std::vector<FakeChunk> pieces(std::string_view s, size_t n) {
  // With n = 3, seven bytes become pieces of 3, 3 and 1, as substr stops at the end. n must be at
  // least 1 or the loop would not advance.
  std::vector<FakeChunk> out;
  for (size_t i = 0; i < s.size(); i += n) out.push_back(FakeChunk{std::string(s.substr(i, n)), 0});
  return out;
}

inline constexpr const char* kProcess =
    R"({"pid":42,"status":"running","command":"sh","started_at":"t"})";

// A test scripts answers on the shared fake_, drives an operation through run and then inspects
// the recorded requests.
class ProxyOps : public testing::FakeServerSuite {
 protected:
  static DataPlaneClient client(bool routed = true) {
    auto c = build_sdk_client(with_bearer_token(ClientConfig(fake_->url()), "tok"));
    EXPECT_TRUE(c);
    DataPlaneClient d{*c, fake_->url(), std::nullopt, std::nullopt, std::nullopt};
    if (routed) {
      d.host_header = "sb-1.local";
      d.sandbox_id = "sb-1";
      // Set but empty, which is not the same as unset: the header must still be sent.
      d.routing_hint = "";
    }
    return d;
  }
  template <class T>
  static T run(rt::Task<T> t) {
    // Blocks the test's thread until the task is done.
    return rt::block_on(std::move(t));
  }
  static RecordedRequest only_request() {
    // ASSERT can't be used in a function that returns a value, so a blank record stands in when
    // there is no request.
    auto reqs = fake_->requests();
    EXPECT_EQ(reqs.size(), 1u);
    return reqs.empty() ? RecordedRequest{} : reqs.front();
  }
};

}  // namespace cov::sdk::proxy::ops_test
