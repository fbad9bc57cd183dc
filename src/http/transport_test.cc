// The network's ordinary races, on a server written on bare sockets: input
// on an idle kept connection, transfers that end inside the turn that
// started or resumed them, and kept connections that die under a request
// body.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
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

Client client() { return *Client::build(ClientOptions{}); }

struct Got {
  int status = 0;  // 0: the send failed
  std::string body;
  Error error;
};

// `head_seen`, when given, is set once the answer's head has come.
rt::Task<Got> fetch(Client c, Request r, std::shared_ptr<std::atomic<bool>> head_seen = nullptr) {
  auto head = co_await c.send(std::move(r));
  if (!head) co_return Got{0, {}, head.error()};
  if (head_seen) *head_seen = true;
  Got g{head->status(), {}, {}};
  auto body = co_await head->read_all();
  if (body) {
    g.body = std::move(*body);
  } else {
    g.error = body.error();
  }
  co_return g;
}

Got call(Method m, const std::string& url, std::optional<std::string> body = std::nullopt) {
  Request r;
  r.method = m;
  r.url = url;
  r.body = std::move(body);
  return rt::block_on(fetch(client(), std::move(r)));
}

template <class Pred>
void wait_until(Pred pred) {
  for (int i = 0; i < 5000 && !pred(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(pred());
}

// Answers every request with its target. After the first answer on the
// first connection comes an unasked one; from then on that connection must
// carry nothing more.
struct StrayAnswers {
  std::atomic<bool> sent{false};
  std::atomic<int> answered_after{0};
  std::atomic<bool> closed_by_client{false};
  RawServer server{[this](RawConnection& c) {
    // The unasked answer leaves at once, not once the client has
    // acknowledged the answer before it (Nagle's rule).
    const int one = 1;
    setsockopt(c.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    while (auto r = c.read_request()) {
      c.answer(200, r->target);
      if (c.index() != 0) continue;
      std::this_thread::sleep_for(20ms);
      c.write("HTTP/1.1 200 X\r\nContent-Length: 5\r\n\r\nstray");
      sent = true;
      if (auto more = c.read_request()) {
        ++answered_after;
        c.answer(200, more->target);
      } else {
        closed_by_client = true;
      }
      return;
    }
  }};
};

TEST(TransportRaces, InputOnAnIdleKeptConnectionIsNeverTakenAsTheNextAnswer) {
  RuntimeScope runtime;
  struct Case {
    const char* name;
    Method method;
    std::chrono::milliseconds idle;  // from the unasked answer to the next request
  };
  for (const Case& k :
       {Case{"GET, long after", Method::Get, 100ms}, Case{"GET, just before", Method::Get, 0ms},
        Case{"POST, just before", Method::Post, 0ms}}) {
    SCOPED_TRACE(k.name);
    StrayAnswers stray;
    const std::string url = stray.server.url();
    ASSERT_EQ(call(Method::Get, url + "/a1").body, "/a1");
    wait_until([&] { return stray.sent.load(); });
    std::this_thread::sleep_for(k.idle);
    Got b =
        call(k.method, url + "/b1", k.method == Method::Post ? "{}" : std::optional<std::string>());
    EXPECT_EQ(b.status, 200) << b.error.text();
    EXPECT_EQ(b.body, "/b1");
    EXPECT_EQ(call(Method::Get, url + "/a2").body, "/a2");
    EXPECT_EQ(stray.answered_after.load(), 0);
    wait_until([&] { return stray.closed_by_client.load(); });
    EXPECT_EQ(stray.server.connections(), 2);
  }
}

TEST(TransportRaces, ATransferThatEndsInTheTurnThatResumedItIsCollectedThen) {
  RuntimeScope runtime;
  // More than the transfer buffers for a reader that takes nothing: curl
  // pauses with the rest of the answer already waiting in the socket.
  const std::string body(300 * 1024, 'r');
  std::atomic<bool> written{false};
  RawServer server([&](RawConnection& c) {
    while (auto r = c.read_request()) {
      c.answer(200, body);
      written = true;
    }
  });
  auto took = rt::block_on([](Client c, std::string url, std::atomic<bool>& written,
                              std::size_t size) -> rt::Task<std::chrono::milliseconds> {
    Request r;
    r.url = url;
    auto head = co_await c.send(std::move(r));
    if (!head) co_return std::chrono::milliseconds::max();
    while (!written) co_await rt::sleep_for(1ms);
    // Long enough for the transport to have gone to sleep: the resumed
    // transfer then ends in the turn the resumption starts.
    co_await rt::sleep_for(100ms);
    const auto start = std::chrono::steady_clock::now();
    std::size_t got = 0;
    std::string piece;
    for (;;) {
      auto more = co_await head->next_chunk(piece);
      if (!more || !*more) break;
      got += piece.size();
    }
    if (got != size) co_return std::chrono::milliseconds::max();
    co_return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
  }(client(), server.url() + "/big", written, body.size()));
  // Left for the transport's next wake-up, it would take its longest sleep
  // (a second).
  EXPECT_LT(took.count(), 500);
}

// A body of three pieces, counted per pass; a pass may be told to fail.
struct Passes {
  std::atomic<int> started{0};
  int fail_on = -1;
};

rt::Task<void> produce(BodyWriter w, std::shared_ptr<Passes> p, std::string piece) {
  const int pass = p->started++;
  if (pass == p->fail_on) {
    w.fail("the file changed");
    co_return;
  }
  for (int i = 0; i < 3; ++i)
    if (!co_await w.write(piece)) co_return;
  co_await w.finish();
}

// The first connection answers one request, then reads the next one whole
// and closes without answering; later connections answer everything.
struct DiesUnderABody {
  std::mutex mu;
  std::vector<std::string> bodies;  // of every request but the first
  RawServer server{[this](RawConnection& c) {
    int n = 0;
    while (auto r = c.read_request()) {
      if (r->target != "/warm") {
        std::lock_guard l(mu);
        bodies.push_back(r->body);
      }
      if (c.index() == 0 && n++ == 1) return;
      c.answer(200, "stored");
    }
  }};
};

TEST(TransportRaces, AKeptConnectionThatDiesUnderABodySendsItAgainFromItsStart) {
  RuntimeScope runtime;
  const std::string piece(100000, 'p');
  const std::string whole = piece + piece + piece;
  struct Case {
    const char* name;
    Method method;
    bool resendable;
    int fail_on;  // the pass that finds its file changed
    int status;
    std::size_t sends;
  };
  for (const Case& k : {Case{"PUT", Method::Put, true, -1, 200, 2},
                        Case{"PUT sent once", Method::Put, false, -1, 0, 1},
                        Case{"PUT that changed", Method::Put, true, 1, 0, 1},
                        Case{"POST", Method::Post, true, -1, 0, 1}}) {
    SCOPED_TRACE(k.name);
    DiesUnderABody dies;
    const std::string url = dies.server.url();
    ASSERT_EQ(call(Method::Get, url + "/warm").status, 200);
    auto passes = std::make_shared<Passes>();
    passes->fail_on = k.fail_on;
    Request r;
    r.method = k.method;
    r.url = url + "/up";
    if (k.resendable) {
      r.streamed_body = BodyWriter::resendable(whole.size(), [passes, piece](BodyWriter w) {
        return produce(std::move(w), passes, piece);
      });
    } else {
      auto [writer, body] = BodyWriter::create(whole.size());
      r.streamed_body = std::move(body);
      rt::Runtime::get().spawn(produce(std::move(writer), passes, piece),
                               [](std::exception_ptr) {});
    }
    Got got = rt::block_on(fetch(client(), std::move(r)));
    EXPECT_EQ(got.status, k.status) << got.error.text();
    if (k.status == 200) {
      EXPECT_EQ(got.body, "stored");
    }
    if (k.method == Method::Post) {
      EXPECT_TRUE(got.error.connection_lost) << got.error.text();
    }
    if (k.fail_on >= 0) {
      EXPECT_EQ(got.error.kind, Error::Kind::Body);
      EXPECT_EQ(got.error.cause, "the file changed");
    }
    std::lock_guard l(dies.mu);
    EXPECT_EQ(dies.bodies.size(), k.sends);
    for (auto& b : dies.bodies) EXPECT_TRUE(b == whole) << b.size();
  }
}

// Writes far more than the pipe holds, so it waits for a reader.
rt::Task<void> write_until_refused(BodyWriter w, std::shared_ptr<std::atomic<bool>> ended) {
  for (int i = 0; i < 64; ++i)
    if (!co_await w.write(std::string(64 << 10, 'b'))) break;
  *ended = true;
}

TEST(TransportRaces, ABodyNoTransferCarriesStopsItsProducer) {
  RuntimeScope runtime;
  auto ended = std::make_shared<std::atomic<bool>>(false);
  Request r;
  r.method = Method::Put;
  r.url = "http://127.0.0.1:9/never";
  r.deadline = rt::clock()->now() - std::chrono::nanoseconds(1);  // already over
  r.streamed_body = BodyWriter::resendable(
      4 << 20, [ended](BodyWriter w) { return write_until_refused(std::move(w), ended); });
  Got got = rt::block_on(fetch(client(), std::move(r)));
  EXPECT_TRUE(got.error.timeout) << got.error.text();
  wait_until([&] { return ended->load(); });
}

// Answers a PUT as soon as its head is in, and ends the answer only once it
// has read the whole body, as a store may: the head reaches the client while
// the body is still going out.
struct AnswersEarly {
  std::mutex mu;
  std::string body;  // what the server read of the body
  RawServer server{[this](RawConnection& c) {
    std::string in;
    char b[65536];
    auto more = [&] {
      const ssize_t n = ::recv(c.fd(), b, sizeof b, 0);
      if (n > 0) in.append(b, static_cast<std::size_t>(n));
      return n > 0;
    };
    while (in.find("\r\n\r\n") == std::string::npos)
      if (!more()) return;
    const std::size_t end = in.find("\r\n\r\n") + 4;
    std::string head = in.substr(0, end);
    for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const std::size_t at = head.find("\r\ncontent-length:");
    if (at == std::string::npos) return;
    const std::size_t length = std::stoull(head.substr(at + 17));
    if (!c.write("HTTP/1.1 200 X\r\nContent-Length: 6\r\n\r\n")) return;
    while (in.size() < end + length && more()) {
    }
    {
      std::lock_guard l(mu);
      body = in.substr(end, length);
    }
    if (in.size() >= end + length) c.write("stored");
  }};
};

// A body whose last pieces are made only once the answer's head is in the
// caller's hands, as a file read slower than the network is.
rt::Task<void> produce_after(BodyWriter w, std::shared_ptr<std::atomic<bool>> delivered,
                             std::string piece) {
  if (!co_await w.write(piece)) co_return;
  for (int i = 0; i < 10000 && !*delivered; ++i) co_await rt::sleep_for(1ms);
  for (int i = 0; i < 2; ++i)
    if (!co_await w.write(piece)) co_return;
  co_await w.finish();
}

TEST(TransportRaces, AnAnswerThatComesBeforeTheWholeBodyLeavesTheBodyGoing) {
  RuntimeScope runtime;
  const std::string piece(100000, 'e');
  AnswersEarly early;
  auto delivered = std::make_shared<std::atomic<bool>>(false);
  Request r;
  r.method = Method::Put;
  r.url = early.server.url() + "/blob";
  r.streamed_body = BodyWriter::resendable(3 * piece.size(), [delivered, piece](BodyWriter w) {
    return produce_after(std::move(w), delivered, piece);
  });
  // Bounded, so that a body left stuck fails here instead of hanging.
  ClientOptions o;
  o.timeout = 10s;
  Got got = rt::block_on(fetch(*Client::build(std::move(o)), std::move(r), delivered));
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "stored") << got.error.text();
  std::lock_guard l(early.mu);
  EXPECT_TRUE(early.body == piece + piece + piece) << early.body.size();
}

}  // namespace
}  // namespace cov::http
