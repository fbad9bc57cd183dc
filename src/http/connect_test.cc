// The connection phase is bounded whatever the request's own timeout; once
// connected, a request waits as long as its server keeps it going.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "http/http.h"
#include "http/testing/raw_server.h"

namespace cov::http {
namespace {
using namespace std::chrono_literals;
using testing::RawConnection;
using testing::RawServer;

struct RuntimeScope {
  RuntimeScope() { rt::Runtime::acquire(); }
  ~RuntimeScope() { rt::Runtime::release(); }
};

Client client_with_connect_timeout(std::chrono::milliseconds t) {
  ClientOptions o;
  o.connect_timeout = t;
  return *Client::build(std::move(o));
}

rt::Task<cov::expected<std::string, Error>> get(Client c, std::string url) {
  Request r;
  r.url = std::move(url);
  auto head = co_await c.send(std::move(r));
  if (!head) co_return cov::unexpected(std::move(head.error()));
  co_return co_await head->read_all();
}

TEST(ConnectionPhase, AHandshakeThatNeverAnswersEndsAtTheConnectTimeout) {
  RuntimeScope scope;
  // Accepts, reads the TLS hello and says nothing.
  RawServer silent([](RawConnection& c) { c.peer_closed_within(60'000); });
  const auto started = std::chrono::steady_clock::now();
  auto got = rt::block_on(
      get(client_with_connect_timeout(300ms), "https" + silent.url().substr(4) + "/x"));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, Error::Kind::Send);
  EXPECT_TRUE(got.error().timeout) << got.error().cause;
  EXPECT_TRUE(got.error().connect) << got.error().cause;
  EXPECT_LT(took, 20s);  // 0.3 s is due; without a bound it never ends
}

TEST(ConnectionPhase, AConnectedRequestOutlivesTheConnectTimeout) {
  RuntimeScope scope;
  RawServer late([](RawConnection& c) {
    if (!c.read_request()) return;
    std::this_thread::sleep_for(1200ms);
    c.answer(200, "late");
  });
  auto got = rt::block_on(get(client_with_connect_timeout(300ms), late.url() + "/x"));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "late");
}

}  // namespace
}  // namespace cov::http
