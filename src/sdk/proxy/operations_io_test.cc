// The data plane operations' files, uploads, terminals and standard input.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "sdk/proxy/operations_suite.h"

namespace cov::sdk::proxy {
namespace {

using namespace ops_test;

// One call of each file operation, then the recorded requests are read back in the order of the
// calls, so reqs[0] is the read and reqs[3] the listing.
TEST_F(ProxyOps, FilesOnTheWire) {
  // The length 5 is needed: the body starts with a zero byte, and a string built from the bare
  // literal would end there and be empty.
  fake_->script("GET", "/api/v1/files",
                {FakeResponse{.status = 200, .body = std::string("\0bin\xFF", 5)}});
  fake_->script("PUT", "/api/v1/files", {FakeResponse{.status = 204}});
  fake_->script("DELETE", "/api/v1/files", {FakeResponse{.status = 204}});
  fake_->script("GET", "/api/v1/files/list", {ok_json(R"({"path":"/tmp","entries":[]})")});
  auto c = client();
  // The path travels as a query value in form encoding: the space becomes +, & and = become %26
  // and %3D so they can't split the query, and the two UTF-8 bytes of the last letter become
  // %C3%A9.
  auto read = run(read_file(c, "/a b&c=d/\xC3\xA9"));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->value, std::string("\0bin\xFF", 5));
  // Writing nothing still makes a request: the PUT states a content-length of 0 instead of leaving
  // it out.
  ASSERT_TRUE(run(write_file(c, "/x", "")));
  // An empty file path is passed on as "path=" for the server to judge, unlike an empty process
  // reference, which the client refuses.
  ASSERT_TRUE(run(delete_file(c, "")));
  ASSERT_TRUE(run(list_directory(c, "/tmp")));
  auto reqs = fake_->requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].target, "/api/v1/files?path=%2Fa+b%26c%3Dd%2F%C3%A9");
  EXPECT_EQ(reqs[1].target, "/api/v1/files?path=%2Fx");
  EXPECT_EQ(header(reqs[1], "content-length"), "0");
  EXPECT_FALSE(header(reqs[1], "content-type"));
  EXPECT_EQ(reqs[2].target, "/api/v1/files?path=");
  EXPECT_EQ(reqs[3].target, "/api/v1/files/list?path=%2Ftmp");
}

TEST_F(ProxyOps, UploadsSendExactlyTheFile) {
  fake_->script("PUT", "/api/v1/files", {FakeResponse{.status = 204}});
  auto c = client();
  char dir_tmpl[] = "/tmp/proxy-upload-XXXXXX";
  std::string dir = mkdtemp(dir_tmpl);
  std::string bytes;
  // The pattern repeats after 256 bytes and holds every byte value, since 7 and 256 share no
  // factor, so zero bytes and line ends are in the file too.
  for (int i = 0; i < 10000; ++i) bytes.push_back(static_cast<char>(i * 7));
  // The temporary stream closes at the end of the statement, so the bytes are in the file before
  // the upload opens it.
  std::ofstream(dir + "/big", std::ios::binary) << bytes;
  std::ofstream(dir + "/empty", std::ios::binary);

  for (auto [name, content] : {std::pair<std::string, std::string>{"big", bytes}, {"empty", ""}}) {
    // Drops the request of the round before; only_request below expects to find exactly one.
    fake_->reset();
    fake_->script("PUT", "/api/v1/files", {FakeResponse{.status = 204}});
    auto progress = make_upload_progress();
    auto r = run(upload_file(c, dir + "/" + name, "/remote/" + name, progress));
    ASSERT_TRUE(r) << r.error().text();
    auto req = only_request();
    EXPECT_EQ(req.body, content);
    EXPECT_EQ(header(req, "content-length"), std::to_string(content.size()));
    std::vector<std::uint64_t> totals;
    // The progress is drained after the upload has returned, and the loop ends when receive yields
    // nothing. The channel and the vector are passed as parameters because a coroutine keeps its
    // parameters in its frame, but not a lambda's captures.
    run([](UploadProgress p, std::vector<std::uint64_t>& out) -> rt::Task<void> {
      while (auto v = co_await p->receive()) out.push_back(*v);
    }(progress, totals));
    if (content.empty()) {
      EXPECT_TRUE(totals.empty());
    } else {
      // The totals are running sums, not sizes of pieces: two pieces of 4096 bytes, then the
      // remaining 1808 bring it to 10000. An empty file reports nothing at all.
      EXPECT_EQ(totals, (std::vector<std::uint64_t>{4096, 8192, 10000}));
    }
  }
  fake_->reset();
  auto missing = run(upload_file(c, dir + "/none", "/r"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), SdkErrorKind::Io);
  // Its size says 0 but it holds bytes: refused before sending.
  auto proc = run(upload_file(c, "/proc/self/stat", "/r"));
  ASSERT_FALSE(proc);
  EXPECT_EQ(proc.error().kind(), SdkErrorKind::Io);
  // Covers both refusals since the last reset: neither the missing file nor the one in /proc led
  // to a request.
  EXPECT_TRUE(fake_->requests().empty());
  std::remove((dir + "/big").c_str());
  std::remove((dir + "/empty").c_str());
  ::rmdir(dir.c_str());
}

// Only a regular file is sent: a FIFO (whose open or read would wait for a
// writer that may never come), a directory or a device is refused unread.
// The request timeout still bounds the transfer.
TEST_F(ProxyOps, UploadsSendOnlyRegularFilesWithinTheRequestTimeout) {
  using namespace std::chrono_literals;
  ClientConfig config(fake_->url());
  // Must stay far below the 10 second delay of the scripted answer, so that the last upload ends
  // by the timeout and not by the answer.
  config.request_timeout = Duration{0, 300'000'000};
  // The fixture's own client() takes no config and hides the one of the base class, hence the
  // qualified call. The routing fields stay unset.
  DataPlaneClient c{FakeServerSuite::client(std::move(config)), fake_->url(), std::nullopt,
                    std::nullopt, std::nullopt};
  char dir_tmpl[] = "/tmp/proxy-fifo-XXXXXX";
  std::string dir = mkdtemp(dir_tmpl);
  const std::string fifo = dir + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A reader keeps the FIFO open: a writer could come at any time.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // The order matters: opening a FIFO for writing without blocking fails while no reader has it
  // open.
  const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  // With a byte waiting, an upload that did read the FIFO would get data, so the refusal can only
  // come from the kind of file.
  ASSERT_EQ(::write(writer, "x", 1), 1);
  fake_->script("PUT", "/api/v1/files", {FakeResponse{.status = 204, .delay_ms = 10000}});
  // /dev/null would read as an empty file, so looking at the size or the content alone would let
  // it through.
  for (const std::string& path : {fifo, dir, std::string("/dev/null")}) {
    auto r = run(upload_file(c, path, "/r"));
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().kind(), SdkErrorKind::Io);
    EXPECT_EQ(r.error().text(), "opening the local file `" + path + "`: not a regular file");
  }
  ::close(writer);
  ::close(reader);
  EXPECT_TRUE(fake_->requests().empty());
  std::ofstream(dir + "/file", std::ios::binary) << "content";
  // The 5 second bound lies between the timeout and the server's 10 second delay, so waiting for
  // the answer would fail the test.
  const auto started = std::chrono::steady_clock::now();
  auto late = run(upload_file(c, dir + "/file", "/r"));
  ASSERT_FALSE(late);
  // A timeout is reported as a Middleware error; the flag that tells it from other transport
  // failures sits in the nested http_error, which must be present before it is read.
  EXPECT_EQ(late.error().kind(), SdkErrorKind::Middleware) << late.error().text();
  ASSERT_TRUE(late.error().http_error());
  EXPECT_TRUE(late.error().http_error()->timeout);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  std::remove(fifo.c_str());
  std::remove((dir + "/file").c_str());
  ::rmdir(dir.c_str());
}

// JSON given by the caller is written with its keys sorted, in the request (cols before rows) as
// in the answer (a before z). The sign request keeps a fixed order instead, target before op.
TEST_F(ProxyOps, PtyAndSigning) {
  fake_->script("POST", "/api/v1/pty", {ok_json(R"({"z":1,"a":[true]})")});
  fake_->script("DELETE", "/api/v1/pty/a%2Fb%3Fc%20d", {FakeResponse{.status = 204}});
  fake_->script("POST", "/api/v1/blob/sign", {ok_json("[]")});
  auto c = client();
  auto pty = run(create_pty_session(c, *json::parse(R"({"rows":24,"cols":80})")));
  ASSERT_TRUE(pty);
  EXPECT_EQ(json::write(pty->value), R"({"a":[true],"z":1})");
  // The session id is one path segment, so its slash and question mark are escaped, and its space
  // becomes %20 rather than the + used in a query.
  ASSERT_TRUE(run(delete_pty_session(c, "a/b?c d")));
  auto signed_ = run(sign_blob(c, BlobSignRequest{BlobTarget{"u"}, GetBlobOp{}}));
  ASSERT_TRUE(signed_);
  EXPECT_TRUE(signed_->value.is_array());
  auto reqs = fake_->requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].body, R"({"cols":80,"rows":24})");
  EXPECT_EQ(reqs[2].body, R"({"target":{"kind":"blob","uri":"u"},"op":{"kind":"get_blob"}})");
}

// Standard input is rewritten only when nothing reached the server.
TEST_F(ProxyOps, StdinRetriesOnlyUnsentRequests) {
  auto clock = std::make_shared<rt::ManualClock>();
  // The clock is shared by the whole process. This one records the sleeps asked for, so the waits
  // can be compared below.
  rt::set_clock(clock);
  auto dead = client();
  // Nothing is expected to listen on port 1, so each connection is refused before any byte of the
  // request is sent.
  dead.base_url = "http://127.0.0.1:1";
  int tries = 0;
  // The lambda is called anew for each try and makes a fresh request, so tries counts the
  // attempts.
  auto r = run(retry_unsent([&] {
    ++tries;
    return write_stdin(dead, process_ref_from_text("1"), "x");
  }));
  ASSERT_FALSE(r);
  EXPECT_TRUE(never_reached_server(r.error())) << r.error().text();
  // The first try and five retries, with retry_delay(1) to retry_delay(5) slept in between.
  EXPECT_EQ(tries, 6);
  std::vector<std::chrono::nanoseconds> want;
  for (int i = 1; i <= 5; ++i) want.push_back(retry_delay(i));
  EXPECT_EQ(clock->sleeps(), want);

  // A 503 is an answer, so the request did arrive. Sending it again could feed the same input to
  // the process twice, which is why one try is all it gets.
  fake_->script("POST", "/api/v1/processes/1/stdin", {FakeResponse{.status = 503}});
  tries = 0;
  auto busy = run(retry_unsent([&] {
    ++tries;
    return write_stdin(client(), process_ref_from_text("1"), "x");
  }));
  ASSERT_FALSE(busy);
  EXPECT_TRUE(is_retryable(busy.error()));  // the general rule would retry it
  EXPECT_EQ(tries, 1);
  // Puts the default clock back, or later tests in this process would run on the manual one.
  rt::set_clock(nullptr);
}

}  // namespace
}  // namespace cov::sdk::proxy
