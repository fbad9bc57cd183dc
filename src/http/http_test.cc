/*
 * Exercises an HTTP client end to end: requests go to loopback servers that play scripted answers,
 * and the tests compare what the server recorded with what the caller got back. Tests are plain
 * blocking functions that drive coroutines to completion through run(), with fetch() sending a
 * request and reading its body. The fixture shares one scripted server across its tests, clears it
 * before each one and keeps the runtime acquired around it; tests outside the fixture that send
 * requests acquire and release the runtime themselves. Redirect decisions and transport placement
 * are also checked as plain functions from tables, without a network.
 */
#include "http/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "http/limits.h"
#include "http/placement.h"
#include "http/redirect.h"
#include "http/testing/fake_server.h"
#include "http/testing/raw_server.h"
#include "runtime/testing/threads.h"

namespace cov::http {
namespace {
using namespace std::chrono_literals;
using testing::FakeChunk;
using testing::FakeResponse;
using testing::FakeServer;
// Bridges a test to the coroutine world by blocking the calling thread until the task has
// finished. Call it from the test thread, with the runtime acquired.
template <class T>
T run(rt::Task<T> t) {
  return rt::block_on(std::move(t));
}

// Gives every request of the returned client a known user agent and two default headers, which
// HeadersOnTheWire and Redirects look for on the server side. Without a timeout argument the
// client gets none, so a test that expects a timeout must pass one or set a deadline.
Client client(std::optional<std::chrono::nanoseconds> timeout = std::nullopt) {
  ClientOptions o;
  o.user_agent = "cov-test/1.0";
  o.default_headers.set("Authorization", "Bearer tok");
  o.default_headers.set("X-Forwarded-Organization-Id", "org");
  o.timeout = timeout;
  // The build result is dereferenced unchecked: the agent and header values above are fixed and
  // hold no control characters, which is what a build is refused for further down.
  return *Client::build(std::move(o));
}

// Keeps head and body apart because a request can fail after its head has arrived, as the stall
// and reset cases in FailureClasses do.
struct Reply {
  cov::expected<Response, Error> head;
  cov::expected<std::string, Error> body;
};

// Takes the client and request by value so that the coroutine frame owns them across its
// suspensions, whatever the caller does with its own.
rt::Task<Reply> fetch(Client c, Request r) {
  auto head = co_await c.send(std::move(r));
  // A failed head puts the same error in both members, so a test that checks just the body still
  // notices a failed send.
  if (!head) co_return Reply{cov::unexpected(head.error()), cov::unexpected(head.error())};
  // The body is read through the response while it is still in place; the response is moved into
  // the reply after that, and the tests then use it for status, headers and URL.
  auto body = co_await head->read_all();
  co_return Reply{std::move(head), std::move(body)};
}

// A string that is no valid URL is not reported here; the error comes out of send() as a builder
// error. Leaving the body out means no body at all, which for some methods still sends a length of
// 0.
Request req(Method m, std::string url, std::optional<std::string> body = std::nullopt) {
  Request r;
  r.method = m;
  r.url = std::move(url);
  r.body = std::move(body);
  return r;
}

// Tests in this suite may count requests from zero and script paths freely, since SetUp resets the
// shared server. The runtime is acquired and released per test, so a client must not be carried
// from one test to the next.
class HttpTest : public ::testing::Test {
 protected:
  // The server is started once for the suite and outlives each test's runtime.
  static void SetUpTestSuite() { fake_ = new FakeServer(); }
  static void TearDownTestSuite() { delete fake_; }
  void SetUp() override {
    rt::Runtime::acquire();
    fake_->reset();
  }
  void TearDown() override { rt::Runtime::release(); }
  static std::string url(const std::string& path) { return fake_->url() + path; }
  static FakeServer* fake_;
};
FakeServer* HttpTest::fake_ = nullptr;

TEST_F(HttpTest, HeadersOnTheWire) {
  auto c = client();
  struct Case {
    Method m;
    std::optional<std::string> body;
    std::vector<std::string> content_length;
  };
  std::string big(2 << 20, 'x');  // large enough for curl to want "Expect: 100-continue"
  // POST, PUT and PATCH without a body must announce a length of 0, while GET and DELETE without
  // one announce nothing. With a body the length is its byte count: "{}" gives 2, and the big one
  // gives 2097152.
  std::vector<Case> cases = {
      {Method::Post, std::nullopt, {"0"}},  {Method::Put, std::nullopt, {"0"}},
      {Method::Patch, std::nullopt, {"0"}}, {Method::Delete, std::nullopt, {}},
      {Method::Get, std::nullopt, {}},      {Method::Post, big, {std::to_string(big.size())}},
      {Method::Delete, "{}", {"2"}}};
  for (auto& cs : cases) {
    // Cleared per case, so that exactly one recorded request can be expected below.
    fake_->reset();
    auto r = run(fetch(c, req(cs.m, url("/wire"), cs.body)));
    ASSERT_TRUE(r.head) << r.head.error().cause;
    // The path is not scripted, so the server answers 404. That is enough here, as the recorded
    // request is what matters.
    EXPECT_EQ(r.head->status(), 404);
    auto seen = fake_->requests();
    ASSERT_EQ(seen.size(), 1u);
    auto& s = seen[0];
    SCOPED_TRACE(s.method);
    EXPECT_EQ(s.method, method_name(cs.m));
    // The whole list of values is compared, so a header sent twice fails as well as one with a
    // wrong value.
    EXPECT_EQ(s.header_values("Content-Length"), cs.content_length);
    EXPECT_TRUE(s.header_values("Expect").empty());
    EXPECT_TRUE(s.header_values("Content-Type").empty());
    EXPECT_EQ(s.header_values("User-Agent"), std::vector<std::string>{"cov-test/1.0"});
    EXPECT_TRUE(s.header_values("Accept").empty());  // curl's "*/*" stays off
    EXPECT_EQ(s.header_values("Authorization"), std::vector<std::string>{"Bearer tok"});
    EXPECT_EQ(s.header_values("X-Forwarded-Organization-Id"), std::vector<std::string>{"org"});
    EXPECT_EQ(s.body, cs.body.value_or(""));
  }

  // A request header replaces the default of that name; a client without a
  // user agent sends none, one with an empty user agent sends it empty; the
  // wire carries only what was set, besides Host and the framing.
  ClientOptions o;
  o.default_headers.set("X-A", "default");
  struct Agent {
    std::optional<std::string> user_agent;
    std::vector<std::string> sent;
  };
  // An absent agent and an empty one must stay distinguishable: the first expects no header, the
  // second one header with an empty value.
  for (const Agent& a : {Agent{std::nullopt, {}}, Agent{"", {""}}}) {
    o.user_agent = a.user_agent;
    auto c2 = *Client::build(o);
    fake_->reset();
    // The path is normalised and escaped before it is sent: "raw%20path/.." cancels out, leaving
    // "/x", and the space in the query becomes "%20".
    auto r = req(Method::Get, url("/raw%20path/../x?q=a b"));
    // Spelt differently from the default "X-A" to show that names match without regard to case.
    // The request's own spelling is the one sent, as the name list below expects "x-a".
    r.headers.set("x-a", "mine");
    r.headers.set("Content-Type", "application/json");
    r.headers.set("Accept", "text/event-stream");
    ASSERT_TRUE(run(fetch(c2, std::move(r))).head);
    auto s = fake_->requests().at(0);
    EXPECT_EQ(s.target, "/x?q=a%20b");
    EXPECT_EQ(s.header_values("X-A"), std::vector<std::string>{"mine"});
    EXPECT_EQ(s.header_values("Content-Type"), std::vector<std::string>{"application/json"});
    EXPECT_EQ(s.header_values("Accept"), std::vector<std::string>{"text/event-stream"});
    EXPECT_EQ(s.header_values("User-Agent"), a.sent);
    std::vector<std::string> names;
    for (auto& [n, v] : s.headers) names.push_back(n);
    // Comparing the sorted names in full catches a header the transport adds on its own, which the
    // single lookups above would miss.
    std::vector<std::string> want = {"Host", "x-a", "Content-Type", "Accept"};
    // The position does not matter, since both lists are sorted before they are compared.
    if (a.user_agent) want.insert(want.begin() + 1, "User-Agent");
    std::sort(names.begin(), names.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names, want);
  }
}

TEST_F(HttpTest, RefusesBadInputBeforeSending) {
  auto c = client();
  // Carriage return, line feed, NUL and DEL are each refused in a header value. The NUL case
  // passes its length explicitly, because a string built from the bare literal would stop after
  // "a".
  for (std::string v :
       std::vector<std::string>{"a\r\nInjected: 1", "a\nb", std::string("a\0b", 3), "a\x7f"}) {
    auto r = req(Method::Get, url("/x"));
    r.headers.set("X-Bad", v);
    auto res = run(c.send(std::move(r)));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind, Error::Kind::Builder);
    // The URL was parsed before the header was refused, so the text can name it. In the loop
    // further down there is no parsed URL, and the text is just "builder error".
    EXPECT_EQ(res.error().text(), "builder error for url (" + url("/x") + ")");
  }
  auto ok = req(Method::Get, url("/x"));
  // A tab and bytes above ASCII are accepted, so the check must not be tightened to printable
  // ASCII.
  ok.headers.set("X-Fine", "tab\there \xc3\xa9");
  EXPECT_TRUE(run(c.send(std::move(ok))));

  // In turn: no scheme, a path without an origin, an empty host, a scheme other than http or
  // https, and a space in the host.
  for (std::string u : std::vector<std::string>{"not a url", "/relative", "http://",
                                                "ftp://127.0.0.1/", "http://exa mple/"}) {
    auto res = run(c.send(req(Method::Get, u)));
    ASSERT_FALSE(res) << u;
    EXPECT_EQ(res.error().text(), "builder error") << u;
  }
  // Assigning a default URL object skips parsing a string, so this reaches the check for a URL
  // without a host by another way.
  Request unparsed;
  unparsed.url = Url{};
  auto no_host = run(c.send(std::move(unparsed)));
  ASSERT_FALSE(no_host);
  EXPECT_EQ(no_host.error().kind, Error::Kind::Builder);
  // The one recorded request is the X-Fine one; each refused request above failed before it
  // reached the server.
  EXPECT_EQ(fake_->requests().size(), 1u);

  ClientOptions bad;
  // The user agent follows the same rule as header values, but is checked when the client is
  // built, so no request is needed to see the error.
  bad.user_agent = "agent\n";
  auto b = Client::build(bad);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().text(), "builder error");
  bad.user_agent = "agent\t\xc3\xa9";
  EXPECT_TRUE(Client::build(bad));
}

TEST_F(HttpTest, StatusHeadersAndBodyPassThrough) {
  // Answers are played in order and the last one repeats: four requests get 503, 503, 200, 200. It
  // also shows that the client hands a 503 to the caller instead of retrying, as a retry would use
  // up an answer and shift the list.
  fake_->script(
      "GET", "/seq",
      {{.status = 503, .body = "busy"},
       {.status = 503, .body = "busy"},
       {.status = 200, .headers = {{"X-Reply", "yes"}}, .body = std::string("\0bin\xff", 5)}});
  auto c = client();
  std::vector<int> statuses;
  std::string last;
  for (int i = 0; i < 4; ++i) {
    auto r = run(fetch(c, req(Method::Get, url("/seq"))));
    ASSERT_TRUE(r.head && r.body);
    statuses.push_back(r.head->status());
    // The body holds a NUL and a 0xff byte, so passing through unchanged means its length is
    // carried and nothing is decoded as text.
    last = *r.body;
    if (i == 3) {
      EXPECT_EQ(r.head->headers().get("x-reply"), "yes");
    }
  }
  EXPECT_EQ(statuses, (std::vector<int>{503, 503, 200, 200}));
  EXPECT_EQ(last, std::string("\0bin\xff", 5));

  // A HEAD answer has no body, and reading it must end at once with an empty string instead of
  // waiting or failing.
  fake_->script("HEAD", "/h", {{.status = 204}});
  auto h = run(fetch(c, req(Method::Head, url("/h"))));
  ASSERT_TRUE(h.head);
  EXPECT_EQ(h.head->status(), 204);
  EXPECT_EQ(*h.body, "");
}

TEST_F(HttpTest, StreamedResponseBodyArrivesInChunksAndKeepsItsBytes) {
  fake_->script("GET", "/events",
                {{.chunks = std::vector<FakeChunk>{{"first", 0}, {"second", 50}, {"third", 50}}}});
  auto c = client();
  auto pieces = run([](Client c, std::string u) -> rt::Task<std::vector<std::string>> {
    auto r = co_await c.send(req(Method::Get, u));
    std::vector<std::string> out;
    if (!r) co_return out;
    // The result has two layers. The outer one is false on an error, which ends the loop; the
    // inner one is empty at the regular end of the body, which the break handles.
    while (auto chunk = co_await r->next_chunk()) {
      if (!*chunk) break;
      out.push_back(**chunk);
    }
    co_return out;
  }(c, url("/events")));
  // The head resolved before the body; each delayed piece comes on its own.
  EXPECT_EQ(pieces, (std::vector<std::string>{"first", "second", "third"}));

  // A slow reader of a large body: the buffer is bounded and nothing is lost.
  std::string big;
  // Consecutive numbers make the 6 MiB differ along their length, so a lost, repeated or swapped
  // piece shows up in the comparison.
  for (int i = 0; big.size() < (6 << 20); ++i) big += std::to_string(i) + ",";
  fake_->script("GET", "/big", {{.body = big}});
  auto got = run([](Client c, std::string u) -> rt::Task<std::string> {
    auto r = co_await c.send(req(Method::Get, u));
    std::string all;
    size_t max_chunk = 0;
    while (r) {
      auto chunk = co_await r->next_chunk();
      // An error and the regular end both leave the loop here; an early error is noticed because
      // the collected text is then too short.
      if (!chunk || !*chunk) break;
      max_chunk = std::max(max_chunk, (*chunk)->size());
      all += **chunk;
      // Makes the reader slower than the server, so that data piles up and the limit on buffering
      // comes into play.
      co_await rt::sleep_for(100us);
    }
    EXPECT_LE(max_chunk, 512u * 1024);
    co_return all;
  }(c, url("/big")));
  // Compared as a boolean so that a failure prints two sizes and not two texts of 6 MiB each.
  EXPECT_TRUE(got == big) << got.size() << " vs " << big.size();
}

// A loopback port that refuses connections while it lives: bound and never
// listening. A closed server's port may go to the next server that listens,
// of a test running beside this one; this one goes to none.
class RefusingPort {
 public:
  RefusingPort() {
    // The zeroed address leaves the port at 0, which asks the kernel to pick a free one;
    // getsockname() then tells which it was.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), n) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) != 0)
      ADD_FAILURE() << "no port to refuse on";
    // The kernel reports the port in network byte order, whereas the tests put it into URLs as a
    // plain number.
    port_ = ntohs(a.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  // The object owns the descriptor; a copy would close it a second time and give the port up
  // early.
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  // Opened by the member initialiser, so it exists before the constructor body binds it. It stays
  // open for the object's life, which is what keeps the port taken.
  int fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::uint16_t port_ = 0;
};

TEST_F(HttpTest, FailureClasses) {
  // A refused connection: nothing listens on the port.
  RefusingPort gone;
  const std::string closed_url =
      "http://127.0.0.1:" + std::to_string(gone.port()) + "/sandboxes/timeout-connect";
  // Nothing was sent here, so the failure is of the Send kind with the connect flag set and the
  // timeout flag clear.
  auto refused = run(client().send(req(Method::Get, closed_url)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Error::Kind::Send);
  EXPECT_TRUE(refused.error().connect);
  EXPECT_FALSE(refused.error().timeout);
  EXPECT_EQ(refused.error().text(), "error sending request for url (" + closed_url + ")");
  // Leaves out the first letter so that both "Connect" and "connect" match.
  EXPECT_NE(refused.error().cause.find("onnect"), std::string::npos) << refused.error().cause;

  // The answer is held for 3000 ms against a client timeout of 50 ms. The connection itself
  // succeeds, so the timeout flag is set and the connect flag is not.
  fake_->script("GET", "/slow-head", {{.body = "late", .delay_ms = 3000}});
  auto slow = run(client(50ms).send(req(Method::Get, url("/slow-head"))));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind, Error::Kind::Send);
  EXPECT_TRUE(slow.error().timeout);
  EXPECT_FALSE(slow.error().connect);

  // The head and 10 of 1000 body bytes arrive and then nothing more. The client's timeout covers
  // the body too, and since the head was already delivered the error is a Body one.
  fake_->script("GET", "/stall", {{.body = std::string(1000, 'a'), .stall_after_bytes = 10}});
  auto stall = run(fetch(client(300ms), req(Method::Get, url("/stall"))));
  ASSERT_TRUE(stall.head);
  ASSERT_FALSE(stall.body);
  EXPECT_EQ(stall.body.error().kind, Error::Kind::Body);
  EXPECT_TRUE(stall.body.error().timeout);
  EXPECT_EQ(stall.body.error().text(),
            "request or response body error for url (" + url("/stall") + ")");

  // Also cut after 10 of 1000 bytes, but by a reset and without a client timeout, which separates
  // a broken body from a late one.
  fake_->script("GET", "/reset-body", {{.body = std::string(1000, 'a'), .reset_after_bytes = 10}});
  auto reset = run(fetch(client(), req(Method::Get, url("/reset-body"))));
  ASSERT_TRUE(reset.head);
  ASSERT_FALSE(reset.body);
  EXPECT_EQ(reset.body.error().kind, Error::Kind::Body);
  EXPECT_FALSE(reset.body.error().timeout);

  // A connection that ends under a sent request, before any answer: lost,
  // which neither a refused connection nor a timeout is.
  EXPECT_FALSE(refused.error().connection_lost);
  EXPECT_FALSE(slow.error().connection_lost);
  // Both methods are tried so that a lost connection is reported the same way whether or not the
  // request is one that could be repeated without effect.
  for (Method m : {Method::Get, Method::Post}) {
    SCOPED_TRACE(method_name(m));
    fake_->script(std::string(method_name(m)), "/reset-head", {{.reset = true}});
    auto rh = run(client().send(req(m, url("/reset-head"), "payload")));
    ASSERT_FALSE(rh);
    EXPECT_EQ(rh.error().kind, Error::Kind::Send);
    EXPECT_FALSE(rh.error().timeout);
    EXPECT_FALSE(rh.error().connect);
    EXPECT_TRUE(rh.error().connection_lost) << rh.error().cause;
  }
}

TEST_F(HttpTest, InterimAnswersBeforeTheFinalOneAreSkipped) {
  const std::string hints =
      "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload; as=style\r\n\r\n";
  const std::string final_answer =
      "HTTP/1.1 201 Created\r\nContent-Type: text/plain\r\nX-Final: yes\r\n"
      "Content-Length: 5\r\n\r\nfinal";
  // Each entry of writes is sent separately. Together the cases cover an interim head that shares
  // a read with the final answer, one that comes alone, and two in a row.
  const struct {
    const char* name;
    std::vector<std::string> writes;
  } cases[] = {
      {"in one write", {hints + final_answer}},
      {"the final answer later", {hints, final_answer}},
      {"two interim answers", {"HTTP/1.1 100 Continue\r\n\r\n", hints, final_answer}},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    testing::RawServer server([&](testing::RawConnection& c) {
      // A connection that ends before a full request gets no answer, and the handler simply
      // returns.
      if (!c.read_request()) return;
      for (const auto& w : cs.writes) {
        if (!c.write(w)) return;
        std::this_thread::sleep_for(20ms);  // each one reaches the client alone
      }
    });
    auto r = run(fetch(client(), req(Method::Get, server.url() + "/hinted")));
    ASSERT_TRUE(r.head) << r.head.error().cause;
    ASSERT_TRUE(r.body) << r.body.error().cause;
    EXPECT_EQ(r.head->status(), 201);
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& h : r.head->headers()) headers.emplace_back(h.name, h.value);
    // The list is compared whole and in order, so the Link header of the 103 answer must not leak
    // into the final one.
    EXPECT_EQ(headers,
              (std::vector<std::pair<std::string, std::string>>{
                  {"Content-Type", "text/plain"}, {"X-Final", "yes"}, {"Content-Length", "5"}}));
    EXPECT_EQ(*r.body, "final");
  }
}

// A failed answer whose body never ends: the error text reader stops a few
// KiB in and drops the connection. What the server got to send before the
// connection went counts what was pulled from the network.
TEST_F(HttpTest, AnErrorBodyIsReadOnlyAsFarAsItIsShown) {
  // Bytes of the body sent before the connection went; nullopt when it
  // stayed open unread, or the reader took all of this much.
  std::promise<std::optional<std::uint64_t>> sent;
  testing::RawServer server([&](testing::RawConnection& c) {
    // Each way out of the handler sets the promise once. Without that the test would wait forever
    // on the future below.
    if (!c.read_request()) return sent.set_value(0);
    const int fd = c.fd();
    // A small send buffer: what the server counts as sent has left it.
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    if (!c.write("HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain\r\n"
                 "Transfer-Encoding: chunked\r\n\r\n"))
      return sent.set_value(0);
    // One complete chunk on the wire: hexadecimal 1000 is 4096 bytes of payload, and with its
    // framing the piece is 4104 bytes long.
    const std::string piece = "1000\r\n" + std::string(4096, 'E') + "\r\n";
    // Stops after 64 MiB, so that a reader that never lets go ends the test with a nullopt instead
    // of running on.
    for (std::uint64_t n = 0; n < (std::uint64_t{64} << 20);) {
      pollfd p{.fd = fd, .events = POLLOUT};
      // Ten seconds without room to send means that the client left the connection open but
      // stopped reading, which is reported as nullopt.
      if (poll(&p, 1, 10000) != 1) break;
      // A send may take part of a piece, so the next one resumes at the offset that n gives: with
      // n at 5000 it starts at 5000 - 4104 = 896. MSG_NOSIGNAL turns a closed peer into an error
      // return, as the signal would end the whole process.
      ssize_t k = ::send(fd, piece.data() + n % piece.size(), piece.size() - n % piece.size(),
                         MSG_NOSIGNAL | MSG_DONTWAIT);
      if (k < 0 && errno == EAGAIN) continue;
      // The client has dropped the connection; n is the number of bytes that went out until then,
      // chunk framing included.
      if (k <= 0) return sent.set_value(n);
      n += std::uint64_t(k);
    }
    sent.set_value(std::nullopt);
  });
  auto shown = run([](Client c, std::string u) -> rt::Task<std::optional<std::string>> {
    auto r = co_await c.send(req(Method::Get, u));
    if (!r) co_return std::nullopt;
    co_return co_await error_body_text(std::move(*r));
  }(client(), server.url() + "/endless"));
  ASSERT_TRUE(shown);
  // The run of E's follows the constant while the note spells the limit as 4096, so a change of
  // the limit has to be made in both.
  EXPECT_EQ(*shown, std::string(limits::kErrorBodyBytes, 'E') +
                        " \u2026 (cut: the body is longer than 4096 bytes)");
  // Blocks until the handler has seen the connection go, or has given up on it.
  const auto pumped = sent.get_future().get();
  ASSERT_TRUE(pumped);
  // The transport's own buffer and the sockets' hold a few hundred KiB.
  EXPECT_LT(*pumped, std::uint64_t{2} << 20) << *pumped << " bytes sent";
}

TEST_F(HttpTest, ErrorTextsHideSecrets) {
  RefusingPort gone;
  // The user-info must never show up in an error, and the query depends on the request. The
  // refusing port makes each send fail, so that there is an error text to look at.
  const std::string closed = "http://user:pw@127.0.0.1:" + std::to_string(gone.port());
  auto r = req(Method::Get, closed + "/obj?X-Sig=secret");
  r.sensitive_query = true;
  auto e = run(client().send(std::move(r)));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().url.find("secret"), std::string::npos);
  EXPECT_EQ(e.error().url.find("pw"), std::string::npos);
  // The port is cut out of the address after its last colon, because the expected URL has no
  // user-info to copy along.
  EXPECT_EQ(e.error().url, "http://127.0.0.1:" + closed.substr(closed.rfind(':') + 1) + "/obj");
  auto plain = run(client().send(req(Method::Get, closed + "/obj?q=1")));
  EXPECT_EQ(plain.error().url.find("pw"), std::string::npos);
  // Without the sensitive flag the query stays in the error, where it helps to tell requests
  // apart; the password is hidden all the same.
  EXPECT_NE(plain.error().url.find("?q=1"), std::string::npos);

  // A URL reached by a redirect may be a signed one: shown without its query
  // (and user-info) whatever the first request was.
  fake_->script("GET", "/to-signed",
                {{.status = 302, .headers = {{"Location", closed + "/x?signature=secret"}}}});
  // This request is not marked sensitive, yet the target's query is gone from the text: the
  // redirect alone is the reason to hide it.
  auto redirected = run(client().send(req(Method::Get, url("/to-signed?q=1"))));
  ASSERT_FALSE(redirected);
  EXPECT_EQ(redirected.error().text(), "error sending request for url (http://127.0.0.1:" +
                                           closed.substr(closed.rfind(':') + 1) + "/x)");
}

TEST_F(HttpTest, Redirects) {
  // Reaches the same server by another host name, which makes it a different origin. The one
  // server thus records both sides of a redirect across origins.
  std::string other = "http://localhost:" + std::to_string(fake_->port());
  fake_->script("GET", "/cross", {{.status = 302, .headers = {{"Location", other + "/landing"}}}});
  fake_->script("GET", "/same", {{.status = 301, .headers = {{"Location", "/landing?x=1"}}}});
  fake_->script("GET", "/landing", {{.body = "landed"}});
  auto c = client();
  auto cross = run(fetch(c, req(Method::Get, url("/cross"))));
  ASSERT_TRUE(cross.head) << cross.head.error().cause;
  EXPECT_EQ(*cross.body, "landed");
  auto same = run(fetch(c, req(Method::Get, url("/same"))));
  ASSERT_TRUE(same.head);
  EXPECT_EQ(same.head->url(), url("/landing"));  // shown without the query it was sent with
  auto seen = fake_->requests();
  // Two redirected fetches make four requests: 0 and 1 belong to /cross, 2 and 3 to /same. The
  // checks on 1 and 3 therefore look at the followed requests.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[1].target, "/landing");
  EXPECT_TRUE(seen[1].header_values("Authorization").empty());  // other origin
  EXPECT_EQ(seen[1].header_values("Host"),
            std::vector<std::string>{"localhost:" + std::to_string(fake_->port())});
  EXPECT_EQ(seen[3].header_values("Authorization"), std::vector<std::string>{"Bearer tok"});

  fake_->reset();
  fake_->script("POST", "/see-other", {{.status = 303, .headers = {{"Location", "/landing"}}}});
  fake_->script("GET", "/landing", {{.body = "landed"}});
  // A 303 turns the POST into a GET, and its payload must not travel along.
  auto so = run(fetch(c, req(Method::Post, url("/see-other"), "payload")));
  ASSERT_TRUE(so.head);
  seen = fake_->requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].body, "");

  // The target is refused before anything is opened, and the error names the URL that answered,
  // not the one it pointed to.
  fake_->script("GET", "/file", {{.status = 302, .headers = {{"Location", "file:///etc/passwd"}}}});
  auto file = run(c.send(req(Method::Get, url("/file"))));
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().kind, Error::Kind::Redirect);
  EXPECT_EQ(file.error().text(), "error following redirect for url (" + url("/file") +
                                     "): redirect to a scheme other than http or https");

  fake_->reset();
  fake_->script("GET", "/loop", {{.status = 307, .headers = {{"Location", "/loop"}}}});
  auto loop = run(c.send(req(Method::Get, url("/loop"))));
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().kind, Error::Kind::Redirect);
  // Checks the count at the server too, so an eleventh redirect that was followed and then
  // reported as a failure would be noticed.
  EXPECT_EQ(fake_->requests().size(), 11u);  // the first request and ten redirects
  EXPECT_EQ(loop.error().text(),
            "error following redirect for url (" + url("/loop") + "): too many redirects");
}

TEST(RedirectPolicy, DecidesEachAnswer) {
  using Kind = detail::RedirectStep::Kind;
  // One answer to a request and what should come of it. The members from next_method on have
  // defaults, so a row whose answer is delivered can end after its kind.
  struct Case {
    const char* name;
    Method method;
    int streamed;  // 0: no streamed body, 1: one written once, 2: one written again on demand
    std::uint16_t status;
    std::optional<std::string> location;
    // How many redirects were followed before this answer. With a limit of ten, 9 still follows
    // and 10 fails.
    int followed;
    Kind kind;
    Method next_method = Method::Get;
    std::string next_url = {};
    bool drop_body = false;
    bool credentials = true;  // Authorization, Cookie and Host travel on
    std::string failure = {};
  };
  const std::string here = "http://api.example:8080";
  // Each request starts at /v1/x?q=1#frag. A Location without a fragment inherits "#frag" but
  // never the old query, so "/y" becomes "/y#frag". A body that was streamed once cannot be sent
  // again: a redirect that would need it is delivered to the caller as it stands, while one that
  // turns into a GET is followed. Scheme, host and port together decide the origin, with letter
  // case ignored.
  const std::vector<Case> cases = {
      {"not a redirect", Method::Get, 0, 200, "/y", 0, Kind::Deliver},
      {"304 is no redirect", Method::Get, 0, 304, "/y", 0, Kind::Deliver},
      {"no Location", Method::Get, 0, 302, std::nullopt, 0, Kind::Deliver},
      {"unparsable Location", Method::Get, 0, 302, "http://[::1", 0, Kind::Deliver},
      {"301 GET", Method::Get, 0, 301, "/y", 0, Kind::Follow, Method::Get, here + "/y#frag"},
      {"own fragment", Method::Get, 0, 302, "/y#own", 0, Kind::Follow, Method::Get,
       here + "/y#own"},
      {"302 POST becomes GET", Method::Post, 0, 302, "/y", 0, Kind::Follow, Method::Get,
       here + "/y#frag", true},
      {"302 PUT stays", Method::Put, 0, 302, "/y", 0, Kind::Follow, Method::Put, here + "/y#frag"},
      {"303 PUT becomes GET", Method::Put, 0, 303, "/y", 0, Kind::Follow, Method::Get,
       here + "/y#frag", true},
      {"303 HEAD stays", Method::Head, 0, 303, "/y", 0, Kind::Follow, Method::Head,
       here + "/y#frag"},
      {"307 POST keeps its body", Method::Post, 0, 307, "/y", 0, Kind::Follow, Method::Post,
       here + "/y#frag"},
      {"308 PATCH keeps its body", Method::Patch, 0, 308, "/y", 0, Kind::Follow, Method::Patch,
       here + "/y#frag"},
      {"307 with a streamed body", Method::Put, 1, 307, "/y", 0, Kind::Deliver},
      {"301 PUT with a streamed body", Method::Put, 1, 301, "/y", 0, Kind::Deliver},
      {"302 PUT with a streamed body", Method::Put, 1, 302, "/y", 0, Kind::Deliver},
      {"303 with a streamed body", Method::Put, 1, 303, "/y", 0, Kind::Follow, Method::Get,
       here + "/y#frag", true},
      {"302 POST with a streamed body", Method::Post, 1, 302, "/y", 0, Kind::Follow, Method::Get,
       here + "/y#frag", true},
      {"301 PUT with a body written again", Method::Put, 2, 301, "/y", 0, Kind::Follow, Method::Put,
       here + "/y#frag"},
      {"308 PUT with a body written again", Method::Put, 2, 308, "/y", 0, Kind::Follow, Method::Put,
       here + "/y#frag"},
      {"scheme change", Method::Get, 0, 302, "https://api.example:8080/y", 0, Kind::Follow,
       Method::Get, "https://api.example:8080/y#frag", false, false},
      {"host change", Method::Get, 0, 302, "//other.example:8080/y", 0, Kind::Follow, Method::Get,
       "http://other.example:8080/y#frag", false, false},
      {"port change", Method::Get, 0, 302, "http://api.example:8081/y", 0, Kind::Follow,
       Method::Get, "http://api.example:8081/y#frag", false, false},
      {"same origin spelt out", Method::Get, 0, 302, "HTTP://API.example:8080/y", 0, Kind::Follow,
       Method::Get, here + "/y#frag"},
      {"other scheme", Method::Get, 0, 302, "file:///etc/passwd", 0, Kind::Fail, Method::Get, "",
       false, true, "redirect to a scheme other than http or https"},
      {"last one allowed", Method::Get, 0, 302, "/y", 9, Kind::Follow, Method::Get,
       here + "/y#frag"},
      {"too many", Method::Get, 0, 302, "/y", 10, Kind::Fail, Method::Get, "", false, true,
       "too many redirects"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    detail::Hop hop{.method = c.method, .url = *parse_url(here + "/v1/x?q=1#frag")};
    for (auto n : {"Authorization", "Cookie", "Host", "Content-Type", "X-Other"})
      hop.headers.add(n, "v");
    // A body of one declared byte is enough, as the decision depends on whether a stream is
    // present and not on what it holds.
    if (c.streamed) hop.stream = BodyWriter::create(1).second;
    // The last argument tells whether the streamed body can be produced again, which is what
    // separates the rows marked 2 from those marked 1.
    auto step = detail::decide_redirect(hop, c.status, c.location, c.followed, c.streamed == 2);
    ASSERT_EQ(step.kind, c.kind);
    EXPECT_EQ(step.failure, c.failure);
    // The remaining checks describe the next request, and there is none when the answer is
    // delivered or the redirect fails.
    if (c.kind != Kind::Follow) continue;
    EXPECT_EQ(step.method, c.next_method);
    EXPECT_EQ(step.url.href(), c.next_url);
    EXPECT_EQ(step.drop_body, c.drop_body);
    for (auto n : {"Authorization", "Cookie", "Host"})
      EXPECT_EQ(step.headers.contains(n), c.credentials) << n;
    // Content-Type describes the body, so it goes exactly when the body does, while X-Other
    // travels on in each followed case.
    EXPECT_EQ(step.headers.contains("Content-Type"), !c.drop_body);
    EXPECT_TRUE(step.headers.contains("X-Other"));
  }
}

// The request's deadline is on the runtime's clock and covers the exchange
// on top of the client's own timeout.
TEST_F(HttpTest, DeadlineBoundsTheExchange) {
  auto clock = std::make_shared<rt::ManualClock>();
  rt::set_clock(clock);
  clock->advance(1h);
  // What the process's first request pays for once (the transport's thread,
  // the trust roots, a connection) is paid here, outside the bound below.
  ASSERT_TRUE(run(fetch(client(), req(Method::Get, url("/warm")))).head);
  fake_->reset();
  fake_->script("GET", "/slow-head", {{.body = "late", .delay_ms = 3000}});
  // The client's own 30 s are far longer than the deadline, so the timeout below can come from the
  // deadline alone.
  auto c = client(30s);

  auto late = req(Method::Get, url("/slow-head"));
  // The manual clock is not advanced again, so the remaining 200 ms are taken from it once and
  // then have to pass in real time.
  late.deadline = clock->now() + 200ms;
  const auto sent = std::chrono::steady_clock::now();
  auto slow = run(c.send(std::move(late)));
  const auto took = std::chrono::steady_clock::now() - sent;
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind, Error::Kind::Send);
  EXPECT_TRUE(slow.error().timeout);
  EXPECT_FALSE(slow.error().connect);
  // The request did reach the server: the deadline cut off the wait for its answer, not the
  // connecting.
  EXPECT_EQ(fake_->requests().size(), 1u);
  // On time: the transport wakes for curl's timer, never only at the end of
  // its longest sleep (a second); the margin is a busy machine's.
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 700ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();

  // Already past: nothing is sent.
  fake_->reset();
  auto past = req(Method::Get, url("/slow-head"));
  // A deadline equal to the current time already counts as past.
  past.deadline = clock->now();
  auto gone = run(c.send(std::move(past)));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, Error::Kind::Send);
  EXPECT_TRUE(gone.error().timeout);
  // No connection was tried, and the connect flag says so; the timeout within the exchange above
  // has it clear.
  EXPECT_TRUE(gone.error().connect);
  EXPECT_EQ(gone.error().text(), "error sending request for url (" + url("/slow-head") + ")");
  EXPECT_TRUE(fake_->requests().empty());
  // Takes the manual clock out again, so that later tests do not run on one that stands still.
  rt::set_clock(nullptr);
}

TEST_F(HttpTest, ConnectionsAreReusedAcrossRequestsAndCopies) {
  fake_->script("GET", "/k", {{.body = "ok"}});
  auto c = client();
  // The requests run one after another and each body is read to its end, so the connection is idle
  // again by the next turn. Odd turns go through a copy, which must share the pool of the
  // original.
  for (int i = 0; i < 6; ++i) {
    Client copy = c;
    auto r = run(fetch(i % 2 ? copy : c, req(Method::Get, url("/k"))));
    ASSERT_TRUE(r.body);
  }
  std::set<int> sockets;
  for (auto& r : fake_->requests()) sockets.insert(r.socket);
  EXPECT_EQ(sockets.size(), 1u);
}

// Sends `n` requests to `u` at once; how many answered `body`.
int fetch_all_at_once(Client c, std::string u, int n, std::string body) {
  return run([](Client c, std::string u, int n, std::string body) -> rt::Task<int> {
    auto ex = co_await boost::asio::this_coro::executor;
    // Room for all n results, so a finished request can leave its result without waiting for the
    // collector.
    rt::Channel<int> done(n);
    for (int i = 0; i < n; ++i) {
      // The spawned coroutines refer to the client, the texts and the channel in this frame, while
      // i is copied because the loop goes on changing it. Taking n results below keeps the frame
      // alive until each has its answer.
      boost::asio::co_spawn(
          ex,
          [&, i]() -> rt::Task<void> {
            auto r = co_await fetch(c, req(Method::Get, u + "?i=" + std::to_string(i)));
            // A failed or wrong answer still sends a 0. If it sent nothing, the collecting loop
            // would wait forever.
            co_await done.send(r.body && *r.body == body ? 1 : 0);
          },
          boost::asio::detached);
    }
    int ok = 0;
    for (int i = 0; i < n; ++i) ok += *co_await done.receive();
    co_return ok;
  }(std::move(c), std::move(u), n, std::move(body)));
}

TEST_F(HttpTest, ManyConcurrentRequests) {
  fake_->script("GET", "/c", {{.body = "pong"}});
  EXPECT_EQ(fetch_all_at_once(client(), url("/c"), 64, "pong"), 64);
  EXPECT_EQ(fake_->requests().size(), 64u);
}

TEST_F(HttpTest, ConnectionsOfABurstStayPooledWhileItsAnswersTrickleIn) {
  // Answers spread out in time, so that the burst's transfers end one by
  // one: the pool must not shrink with the number still running.
  std::vector<FakeResponse> spread;
  // The delays run from 100 ms for the first answer to 100 + 3 * 63 = 289 ms for the last.
  for (int i = 0; i < 64; ++i) spread.push_back({.body = "pong", .delay_ms = 100 + 3 * i});
  fake_->script("GET", "/p", spread);
  auto c = client();
  ASSERT_EQ(fetch_all_at_once(c, url("/p"), 64, "pong"), 64);
  // One equal delay for the second burst keeps its requests open together, so that it needs 64
  // connections at once.
  fake_->script("GET", "/p", {{.body = "pong", .delay_ms = 100}});
  ASSERT_EQ(fetch_all_at_once(c, url("/p"), 64, "pong"), 64);
  std::set<int> sockets;
  for (auto& r : fake_->requests()) sockets.insert(r.socket);
  // Two bursts made 128 requests over 64 connections: the second burst opened none of its own.
  EXPECT_EQ(sockets.size(), 64u);
}

TEST_F(HttpTest, StreamedRequestBody) {
  auto c = client();
  // Exactly the declared bytes, in pieces, with back-pressure on the producer.
  std::string expected;
  // 40 pieces of 50000 bytes make 2,000,000, and neighbouring pieces use different letters, so
  // swapped ones are noticed.
  for (int i = 0; i < 40; ++i) expected += std::string(50000, char('a' + i % 26));
  auto res = run([](Client c, std::string u, std::string data) -> rt::Task<std::string> {
    // The two ends of one pipe: the body goes into the request and the writer to a producer. The
    // declared length must match what is written, as the loop further down shows.
    auto [writer, body] = BodyWriter::create(data.size());
    auto r = req(Method::Put, u);
    r.streamed_body = body;
    auto ex = co_await boost::asio::this_coro::executor;
    // The producer has to run beside send(). Writing the body first would wait for room that is
    // made only once the request is being sent.
    boost::asio::co_spawn(
        ex,
        [w = std::move(writer), data]() mutable -> rt::Task<void> {
          for (size_t off = 0; off < data.size(); off += 50000) {
            auto ok = co_await w.write(data.substr(off, 50000));
            // A failed write means that the request is over, so the producer stops instead of
            // pushing more.
            if (!ok) co_return;
          }
          co_await w.finish();
        },
        boost::asio::detached);
    auto head = co_await c.send(std::move(r));
    co_return head ? std::to_string(head->status()) : head.error().cause;
  }(c, url("/up"), expected));
  // The unscripted path answers 404, while a failed send would put its cause here instead.
  EXPECT_EQ(res, "404");
  auto seen = fake_->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header_values("Content-Length"),
            std::vector<std::string>{std::to_string(expected.size())});
  EXPECT_TRUE(seen[0].body == expected);

  // A producer that breaks the declared length fails the request and itself.
  for (bool longer : {true, false}) {
    // The declared length is 10. The longer producer writes 5 + 6 = 11 bytes and the shorter one
    // finishes after 5.
    auto out = run([](Client c, std::string u, bool longer) -> rt::Task<std::string> {
      auto [writer, body] = BodyWriter::create(10);
      auto r = req(Method::Post, u);
      r.streamed_body = body;
      auto ex = co_await boost::asio::this_coro::executor;
      std::string writer_result;
      rt::Channel<std::string> wres(1);
      boost::asio::co_spawn(
          ex,
          [w = std::move(writer), longer, &wres]() mutable -> rt::Task<void> {
            auto a = co_await w.write("12345");
            cov::expected<void, Error> b;
            // (g++ 12: see rt::Task)
            if (longer) {
              b = co_await w.write("678901");
            } else {
              b = co_await w.finish();
            }
            // Reports a failure only if the first, legal write succeeded and the second step was
            // refused with a Body error.
            co_await wres.send(a && !b && b.error().kind == Error::Kind::Body ? "writer-failed"
                                                                              : "writer-ok");
          },
          boost::asio::detached);
      auto head = co_await c.send(std::move(r));
      // Waiting for the producer's result also keeps the channel, which it holds by reference,
      // alive until it has reported.
      auto w = co_await wres.receive();
      co_return (head ? "sent" : "failed:" + std::to_string(int(head.error().kind))) + "/" + *w;
    }(c, url("/up"), longer));
    // The 3 is the numeric value of the error kind, so reordering the values of Error::Kind
    // changes this text.
    EXPECT_EQ(out, "failed:3/writer-failed") << longer;
  }
}

TEST_F(HttpTest, SharedRequestBodyIsSentFromItsOwner) {
  auto c = client();
  // Bytes shared by their owner, far past the pipe's limit, between two
  // written chunks: sent exactly, and the owner let go once the exchange ends.
  auto owner = std::make_shared<const std::string>(3'000'000, 'm');
  // Observes the bytes without keeping them alive. The test hands its own reference over below, so
  // the pointer expires once the client lets go.
  std::weak_ptr<const std::string> watch = owner;
  // Built while owner is still valid here, since it is moved away in the call. Skipping the first
  // byte makes the shared view start inside the owner's string; the total is 4 + 2,999,999 + 4 =
  // 3,000,007 bytes.
  const std::string expected = "head" + std::string(owner->substr(1)) + "tail";
  auto res = run([](Client c, std::string u, std::shared_ptr<const std::string> owner,
                    std::uint64_t n) -> rt::Task<std::string> {
    auto [writer, body] = BodyWriter::create(n);
    auto r = req(Method::Put, u);
    r.streamed_body = body;
    auto ex = co_await boost::asio::this_coro::executor;
    // Taken before the owner is moved into the producer. Moving a shared pointer leaves the string
    // where it is, so the view stays valid.
    const std::string_view shared = std::string_view(*owner).substr(1);
    boost::asio::co_spawn(
        ex,
        [w = std::move(writer), owner = std::move(owner), shared]() mutable -> rt::Task<void> {
          if (!co_await w.write("head")) co_return;
          // Hands the owner on together with the view, so the producer keeps no reference that
          // would hold the bytes after the exchange.
          auto middle = w.write_shared(std::move(owner), shared);
          if (!co_await std::move(middle)) co_return;
          if (!co_await w.write("tail")) co_return;
          co_await w.finish();
        },
        boost::asio::detached);
    auto head = co_await c.send(std::move(r));
    co_return head ? std::to_string(head->status()) : head.error().cause;
  }(c, url("/up"), std::move(owner), expected.size()));
  EXPECT_EQ(res, "404");
  auto seen = fake_->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].body == expected);
  // The last reference may go a little after send() returns, so this polls for about a second
  // before judging.
  for (int i = 0; i < 1000 && !watch.expired(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(watch.expired());
}

// The roots come from the environment as the process's first request finds
// it, once: a server whose CA is not among them stays refused.
TEST(HttpTls, TrustRootsFromSslCertFileAndHttp2) {
  rt::Runtime::acquire();
  {
    // Two servers with TLS, each with its own CA. Only the first one's is put into the
    // environment, which leaves the second as the one to refuse.
    FakeServer tls(true), stranger(true);
    setenv("SSL_CERT_FILE", tls.ca_file().c_str(), 1);
    tls.script("GET", "/secure", {{.body = "secret"}});
    auto c = client();
    auto trusted = rt::block_on(fetch(c, req(Method::Get, tls.url() + "/secure")));
    // A stream the server resets under a sent request is a lost connection
    // too, as a reset HTTP/1 connection is.
    tls.script("POST", "/reset", {{.reset = true}});
    auto reset = rt::block_on(c.send(req(Method::Post, tls.url() + "/reset", "payload")));
    auto untrusted = rt::block_on(c.send(req(Method::Get, stranger.url() + "/secure")));
    // Undone before the first assertion, so a failing one cannot leave the variable set for later
    // tests.
    unsetenv("SSL_CERT_FILE");
    ASSERT_TRUE(trusted.head) << trusted.head.error().cause;
    EXPECT_EQ(*trusted.body, "secret");
    ASSERT_FALSE(reset);
    EXPECT_EQ(reset.error().kind, Error::Kind::Send);
    EXPECT_TRUE(reset.error().connection_lost) << reset.error().cause;
    auto seen = tls.requests();
    // The plain fetch and the reset one; the stranger keeps a record of its own.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].http_version, "2.0");
    ASSERT_FALSE(untrusted);
    EXPECT_EQ(untrusted.error().kind, Error::Kind::Send);
    // A certificate that fails verification stops the connection from being set up, so it counts
    // as a connect failure.
    EXPECT_TRUE(untrusted.error().connect);
    EXPECT_NE(untrusted.error().cause.find("certificate verify failed"), std::string::npos)
        << untrusted.error().cause;
  }
  rt::Runtime::release();
}

TEST(TransportPlacement, TheLeastLoadedTakesItUntilAllAreBusy) {
  using detail::kBusyLoad;
  using detail::place_on;
  constexpr unsigned kBusy = kBusyLoad;
  // The load of each running transport, the most there may be, and the index that should be
  // picked. An index equal to the number of loads means starting a new one: {kBusy} with room for
  // 4 gives 1.
  const struct {
    std::vector<unsigned> loads;
    size_t most;
    size_t want;
  } cases[] = {
      {{}, 4, 0},                                    // the first one starts
      {{0}, 4, 0},                                   // a lone caller stays on it
      {{kBusy - 1}, 4, 0},                           // not yet busy
      {{kBusy}, 4, 1},                               // busy: a second starts
      {{kBusy}, 1, 0},                               // unless one is all there may be
      {{kBusy, 3}, 4, 1},                            // the least loaded
      {{0, 0, 0}, 4, 0},                             // the oldest among equals
      {{5, 2, 2}, 4, 1},                             // ... and among the least loaded
      {{kBusy, kBusy + 1}, 4, 2},                    // a bulk transfer fills one alone
      {{kBusy + 2, kBusy, kBusy + 1, kBusy}, 4, 1},  // all running and busy
  };
  for (const auto& c : cases) {
    std::string name;
    for (unsigned l : c.loads) name += std::to_string(l) + " ";
    EXPECT_EQ(place_on(c.loads, c.most), c.want) << "loads " << name << "at most " << c.most;
  }
  // Half the cores, but at least 1 and at most 4: 5 gives 2 and 64 gives 4. The 0 matters because
  // hardware_concurrency() may return it when the number is not known.
  const std::pair<unsigned, size_t> counts[] = {{0, 1}, {1, 1}, {2, 1}, {5, 2}, {8, 4}, {64, 4}};
  for (auto [cores, most] : counts) EXPECT_EQ(detail::transports_at_most(cores), most) << cores;
}

// Threads of this process running a transport (a joined one is not counted
// while it lingers in the list).
int transport_threads() { return rt::testing::live_threads("cov-http"); }

TEST(HttpRuntime, ALoneCallerKeepsOneTransportABurstStartsMoreAndReleaseJoinsThemAll) {
  FakeServer fake;
  fake.script("GET", "/r", {{.body = "ok"}});
  // The burst's answers are held long enough that all its requests are open
  // at once even on a loaded machine: one that ends before the last is
  // placed frees its transport, and no further one starts.
  fake.script("GET", "/held", {{.body = "ok", .delay_ms = 1000}});
  fake.script("GET", "/hang", {{.body = "never", .delay_ms = 60000}});
  // The second round shows that a released runtime can be acquired again and starts from a single
  // transport once more.
  for (int round = 0; round < 2; ++round) {
    rt::Runtime::acquire();
    auto c = client();
    for (int i = 0; i < 20; ++i)
      ASSERT_TRUE(run(fetch(c, req(Method::Get, fake.url() + "/r"))).body);
    EXPECT_EQ(transport_threads(), 1);
    // Enough at once to make every transport busy.
    const int most = int(detail::transports_at_most(std::thread::hardware_concurrency()));
    // The smallest burst that fills each transport up to the busy mark, and so makes the last one
    // start.
    const int burst = most * int(detail::kBusyLoad);
    ASSERT_EQ(fetch_all_at_once(c, fake.url() + "/held", burst, "ok"), burst);
    EXPECT_EQ(transport_threads(), most);
    // Back to one caller: its calls go where its connection waits.
    const size_t before = fake.requests().size();
    for (int i = 0; i < 5; ++i)
      ASSERT_TRUE(run(fetch(c, req(Method::Get, fake.url() + "/r"))).body);
    std::set<int> sockets;
    auto seen = fake.requests();
    for (size_t i = before; i < seen.size(); ++i) sockets.insert(seen[i].socket);
    EXPECT_EQ(sockets.size(), 1u);
    // Stopped with requests open on every transport: each one is joined.
    const size_t asked = fake.requests().size();
    // Spawned and not awaited, since these requests would outlast the test. Client and URL are
    // passed as parameters, because a coroutine keeps its parameters but not what its lambda
    // captured.
    for (int i = 0; i < burst; ++i)
      rt::Runtime::get().spawn(
          [](Client c, std::string u) -> rt::Task<void> { co_await c.send(req(Method::Get, u)); }(
                                          c, fake.url() + "/hang"),
          [](std::exception_ptr) {});
    while (fake.requests().size() < asked + burst) std::this_thread::sleep_for(5ms);
    // Checked before the release, so that the zero after it is known to come from joining
    // transports that were still busy.
    EXPECT_EQ(transport_threads(), most);
    rt::Runtime::release();
    EXPECT_EQ(transport_threads(), 0);
  }
}

TEST(HttpRuntime, ReleaseWithAnOutstandingRequestJoinsAndFailsIt) {
  FakeServer fake;
  fake.script("GET", "/hang", {{.body = "never", .delay_ms = 60000}});
  auto threads = [] { return rt::testing::live_threads(); };
  // Taken once the server is up, so that the threads it already runs are part of the baseline and
  // not mistaken for leftovers.
  int before = threads();
  for (int round = 0; round < 2; ++round) {
    rt::Runtime::acquire();
    auto c = client();
    // The completion callback refers to this, so it has to live until release() has returned.
    std::promise<void> settled;
    rt::Runtime::get().spawn(
        [](Client c, std::string u) -> rt::Task<void> { co_await c.send(req(Method::Get, u)); }(
                                        c, fake.url() + "/hang"),
        [&](std::exception_ptr) { settled.set_value(); });
    while (fake.requests().size() < size_t(round + 1)) std::this_thread::sleep_for(5ms);
    rt::Runtime::release();        // must not hang or crash
    EXPECT_EQ(threads(), before);  // workers, blocking pool and transport thread joined
  }
}

}  // namespace
}  // namespace cov::http
