// Connections: the connection phase is bounded whatever the request's own
// timeout, and once connected a request waits as long as its server keeps
// it going; a burst to an origin that speaks HTTP/2 shares its connection.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "http/http.h"
#include "http/testing/fake_server.h"
#include "http/testing/raw_server.h"
#include "runtime/channel.h"

namespace cov::http {
namespace {
using namespace std::chrono_literals;
using testing::FakeServer;
using testing::RawConnection;
using testing::RawServer;

// The roots are read once per process, at its first request: the TLS fake
// and SSL_CERT_FILE are set up before any test runs.
FakeServer* g_tls = nullptr;
struct TlsFake : ::testing::Environment {
  void SetUp() override {
    g_tls = new FakeServer(true);
    setenv("SSL_CERT_FILE", g_tls->ca_file().c_str(), 1);
  }
  void TearDown() override { delete std::exchange(g_tls, nullptr); }
};
const auto* const kTlsFake = ::testing::AddGlobalTestEnvironment(new TlsFake);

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

TEST(Multiplexing, ABurstToAnHttp2OriginSharesItsConnection) {
  RuntimeScope scope;
  g_tls->script("GET", "/burst", {{.body = "ok", .delay_ms = 20}});
  auto c = *Client::build(ClientOptions{});
  constexpr int kCalls = 64;
  const int answered = rt::block_on([](Client c, std::string u) -> rt::Task<int> {
    auto ex = co_await boost::asio::this_coro::executor;
    rt::Channel<int> done(kCalls);
    for (int i = 0; i < kCalls; ++i) {
      boost::asio::co_spawn(
          ex,
          [&, i]() -> rt::Task<void> {
            auto r = co_await get(c, u + "?i=" + std::to_string(i));
            co_await done.send(r && *r == "ok" ? 1 : 0);
          },
          boost::asio::detached);
    }
    int ok = 0;
    for (int i = 0; i < kCalls; ++i) ok += *co_await done.receive();
    co_return ok;
  }(c, g_tls->url() + "/burst"));
  EXPECT_EQ(answered, kCalls);
  std::set<int> sockets;
  for (auto& r : g_tls->requests()) {
    EXPECT_EQ(r.http_version, "2.0");
    sockets.insert(r.socket);
  }
  // A connection per transport thread at most, not one per call.
  EXPECT_LE(sockets.size(), 4u);
}

}  // namespace
}  // namespace cov::http
