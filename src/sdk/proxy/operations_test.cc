#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include "http/testing/fake_server.h"
#include "sdk/client/testing/fake_server_suite.h"
#include "sdk/proxy/proxy.h"

namespace cov::sdk::proxy {
namespace {

using http::testing::FakeChunk;
using http::testing::FakeResponse;
using http::testing::FakeServer;
using http::testing::RecordedRequest;

FakeResponse ok_json(std::string body) {
  return FakeResponse{
      .status = 200, .headers = {{"content-type", "application/json"}}, .body = std::move(body)};
}
FakeResponse event_stream(std::vector<FakeChunk> chunks, std::string type = "text/event-stream") {
  FakeResponse r{.status = 200, .headers = {}, .chunks = std::move(chunks)};
  if (!type.empty()) r.headers.push_back({"content-type", type});
  return r;
}
// The stream cut into pieces of `n` bytes, each its own write.
std::vector<FakeChunk> pieces(std::string_view s, size_t n) {
  std::vector<FakeChunk> out;
  for (size_t i = 0; i < s.size(); i += n) out.push_back(FakeChunk{std::string(s.substr(i, n)), 0});
  return out;
}

const char* kProcess = R"({"pid":42,"status":"running","command":"sh","started_at":"t"})";

class ProxyOps : public testing::FakeServerSuite {
 protected:
  static DataPlaneClient client(bool routed = true) {
    auto c = build_sdk_client(with_bearer_token(ClientConfig(fake_->url()), "tok"));
    EXPECT_TRUE(c);
    DataPlaneClient d{*c, fake_->url(), std::nullopt, std::nullopt, std::nullopt};
    if (routed) {
      d.host_header = "sb-1.local";
      d.sandbox_id = "sb-1";
      d.routing_hint = "";
    }
    return d;
  }
  template <class T>
  static T run(rt::Task<T> t) {
    return rt::block_on(std::move(t));
  }
  static RecordedRequest only_request() {
    auto reqs = fake_->requests();
    EXPECT_EQ(reqs.size(), 1u);
    return reqs.empty() ? RecordedRequest{} : reqs.front();
  }
};

TEST_F(ProxyOps, RoutingHeadersInOrder) {
  fake_->script("GET", "/api/v1/health", {ok_json(R"({"healthy":false})")});
  auto h = run(check_health(client()));
  ASSERT_TRUE(h) << h.error().text();
  EXPECT_FALSE(h->value.healthy);
  EXPECT_EQ(h->trace_id.size(), 32u);
  auto r = only_request();
  std::vector<std::string> names;
  for (auto& [n, v] : r.headers) {
    if (n == "Host" || n.starts_with("X-Covalmeric-S") || n.starts_with("X-Covalmeric-R"))
      names.push_back(n);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "X-Covalmeric-Sandbox-Id",
                                             "X-Covalmeric-Route-Hint"}));
  EXPECT_EQ(header(r, "host"), "sb-1.local");
  EXPECT_EQ(header(r, "x-covalmeric-route-hint"), "");  // present though empty
  EXPECT_EQ(header(r, "authorization"), "Bearer tok");

  fake_->reset();
  fake_->script("GET", "/api/v1/health", {ok_json(R"({"healthy":true})")});
  ASSERT_TRUE(run(check_health(client(false))));
  auto bare = only_request();
  EXPECT_FALSE(header(bare, "x-covalmeric-sandbox-id"));
  EXPECT_FALSE(header(bare, "x-covalmeric-route-hint"));
  EXPECT_NE(header(bare, "host"), "sb-1.local");
}

TEST_F(ProxyOps, ProcessControlOnTheWire) {
  fake_->script("POST", "/api/v1/processes", {ok_json(kProcess)});
  fake_->script("GET", "/api/v1/processes/web%20server", {ok_json(kProcess)});
  fake_->script("DELETE", "/api/v1/processes/42", {FakeResponse{.status = 204}});
  fake_->script("POST", "/api/v1/processes/7/restart", {ok_json(kProcess)});
  fake_->script("POST", "/api/v1/processes/7/signal", {ok_json(R"({"success":false})")});
  fake_->script("POST", "/api/v1/processes/7/stdin", {FakeResponse{.status = 204}});
  fake_->script("POST", "/api/v1/processes/7/stdin/close", {FakeResponse{.status = 204}});
  auto c = client();
  auto request = json::parse(R"({"z":1, "name":7, "args":["a"]})");
  ASSERT_TRUE(run(start_process(c, *request)));
  ASSERT_TRUE(run(get_process(c, process_ref_from_text("web server"))));
  ASSERT_TRUE(run(kill_process(c, process_ref_from_text("042"))));
  ASSERT_TRUE(run(restart_process(c, process_ref_from_text("7"))));
  auto sig = run(send_signal(c, process_ref_from_text("7"), -9));
  ASSERT_TRUE(sig);
  EXPECT_FALSE(sig->value.success);
  ASSERT_TRUE(run(write_stdin(c, process_ref_from_text("7"), "abc")));
  ASSERT_TRUE(run(write_stdin(c, process_ref_from_text("7"), "")));
  ASSERT_TRUE(run(close_stdin(c, process_ref_from_text("7"))));

  auto reqs = fake_->requests();
  ASSERT_EQ(reqs.size(), 8u);
  EXPECT_EQ(reqs[0].body, R"({"args":["a"],"name":7,"z":1})");
  EXPECT_EQ(header(reqs[0], "content-type"), "application/json");
  EXPECT_EQ(reqs[1].target, "/api/v1/processes/web%20server");
  EXPECT_EQ(reqs[2].method, "DELETE");
  EXPECT_EQ(reqs[2].target, "/api/v1/processes/42");
  EXPECT_EQ(header(reqs[3], "content-length"), "0");
  EXPECT_EQ(reqs[4].body, R"({"signal":-9})");
  EXPECT_EQ(reqs[5].body, "abc");
  EXPECT_EQ(header(reqs[5], "content-length"), "3");
  EXPECT_FALSE(header(reqs[5], "content-type"));
  EXPECT_EQ(header(reqs[6], "content-length"), "0");
  EXPECT_EQ(reqs[6].body, "");
  EXPECT_EQ(header(reqs[7], "content-length"), "0");
}

TEST_F(ProxyOps, RefusedBeforeAnyRequest) {
  auto c = client();
  for (const char* name : {"", "a/b", "42"}) {
    json::Object o;
    o.set("name", name);
    auto r = run(start_process(c, json::Value(o)));
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().kind(), SdkErrorKind::ClientError);
  }
  // Segments that would address another resource.
  for (const char* ref : {"", ".", ".."}) {
    auto r = run(get_process(c, process_ref_from_text(ref)));
    ASSERT_FALSE(r) << ref;
    EXPECT_EQ(r.error().text(),
              R"(Client error: process reference must not be empty, "." or "..")");
    EXPECT_FALSE(run(kill_process(c, process_ref_from_text(ref))));
    EXPECT_FALSE(run(delete_pty_session(c, ref)));
  }
  EXPECT_TRUE(fake_->requests().empty());
}

TEST_F(ProxyOps, AnswersAndStatuses) {
  fake_->script("GET", "/api/v1/processes/1", {FakeResponse{.status = 200}});
  fake_->script("POST", "/api/v1/processes/1/restart",
                {FakeResponse{.status = 404, .body = "no such process"}});
  fake_->script(
      "GET", "/api/v1/info",
      {ok_json(
          R"({"version":"v","uptime_secs":1,"running_processes":0,"total_processes":0} trailing)")});
  auto c = client();
  auto empty = run(get_process(c, process_ref_from_text("1")));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), SdkErrorKind::JsonPath);
  auto missing = run(restart_process(c, process_ref_from_text("1")));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), SdkErrorKind::ServerError);
  EXPECT_EQ(missing.error().status(), 404);
  EXPECT_EQ(missing.error().message(), "no such process");
  EXPECT_TRUE(run(get_daemon_info(c)));
}

TEST_F(ProxyOps, FollowDeliversEveryDecodableEventWhateverTheCuts) {
  const std::string stream =
      ": keepalive\r\n"
      "data: {\"line\":\"one\",\"timestamp\":1,\"stream\":\"stdout\"}\r\n\r\n"
      "data: not json\n\n"
      "data: {\"line\":\"no timestamp\"}\n\n"
      "data: [\"tw\xC3\xA9\",2]\r\r"
      "data: {\"line\":\"multi\",\n"
      "data: \"timestamp\":3}\n\n";
  for (size_t n : {1, 2, 3, 7, 64}) {
    fake_->reset();
    fake_->script("GET", "/api/v1/processes/9/stdout/follow", {event_stream(pieces(stream, n))});
    fake_->script("GET", "/api/v1/processes/9/output/follow", {event_stream(pieces(stream, n))});
    std::vector<std::string> texts;
    auto t = run(follow_output_texts(client(), process_ref_from_text("9"), OutputStream::Stdout,
                                     [&](http::sse::DataBatch& batch) {
                                       for (std::size_t i = 0; i < batch.size(); ++i)
                                         texts.emplace_back(batch[i]);
                                     }));
    ASSERT_TRUE(t) << n << ": " << t.error().text();
    EXPECT_EQ(texts,
              (std::vector<std::string>{R"({"line":"one","timestamp":1,"stream":"stdout"})",
                                        "{\"line\":\"tw\xC3\xA9\",\"timestamp\":2,\"stream\":null}",
                                        R"({"line":"multi","timestamp":3,"stream":null})"}))
        << n;
    auto reqs = fake_->requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(header(reqs[0], "accept"), "text/event-stream");

    // The records road of callers inside the SDK reads the same events.
    std::vector<std::string> got;
    auto r = run(follow_output(client(), process_ref_from_text("9"),
                               [&](OutputEvent&& e) { got.push_back(serialize_output_event(e)); }));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(got, texts) << n;
  }
}

// The call returns only once every read's events have been handed to the
// sink: a caller that settles on its return (the binding's promise) must
// not see events arrive afterwards, or lose them when its queue closes.
TEST_F(ProxyOps, FollowReturnsOnlyAfterTheLastBatchIsHandedOn) {
  std::vector<FakeChunk> reads;
  for (int i = 0; i < 4; ++i) {
    reads.push_back(FakeChunk{"data: [\"l" + std::to_string(i) + "\",1]\n\n", 20});
  }
  reads.push_back(FakeChunk{"", 30});  // the end comes a little later
  fake_->script("GET", "/api/v1/processes/5/output/follow", {event_stream(reads)});
  std::atomic<int> handed{0}, busy{0};
  TextBatchSink slow = [&](http::sse::DataBatch& b) {
    ++busy;
    // The thread handing on the last read lags (a loaded machine), while the
    // reader has already seen the stream end.
    if (std::string_view(b[b.size() - 1]).find("l3") != std::string_view::npos)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    handed += static_cast<int>(b.size());
    --busy;
  };
  auto r =
      run(follow_output_texts(client(), process_ref_from_text("5"), OutputStream::Output, slow));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(busy.load(), 0);
  EXPECT_EQ(handed.load(), 4);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let a late hand-on finish first
}

TEST_F(ProxyOps, StreamFailures) {
  auto c = client();
  int seen = 0;
  TextBatchSink sink = [&seen](http::sse::DataBatch& b) { seen += static_cast<int>(b.size()); };
  auto follow = [&](OutputStream which) {
    return run(follow_output_texts(c, process_ref_from_text("42"), which, sink));
  };
  struct Case {
    FakeResponse response;
    std::string text;
  };
  std::vector<Case> cases = {
      {ok_json("{}"),
       "Client error: expected text/event-stream response from /api/v1/processes/42/stdout/follow, "
       "got content-type: application/json"},
      {event_stream({}, ""),
       "Client error: expected text/event-stream response from /api/v1/processes/42/stdout/follow, "
       "got content-type: "},
      {FakeResponse{.status = 404, .body = "gone"}, "Server error: 404 Not Found - gone"},
  };
  for (auto& c2 : cases) {
    fake_->reset();
    fake_->script("GET", "/api/v1/processes/42/stdout/follow", {c2.response});
    auto r = follow(OutputStream::Stdout);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c2.text);
  }
  // A charset parameter and upper case pass.
  fake_->reset();
  fake_->script("GET", "/api/v1/processes/42/stdout/follow",
                {event_stream({}, "Text/Event-Stream; charset=utf-8")});
  EXPECT_TRUE(follow(OutputStream::Stdout));

  // Invalid UTF-8 fails the stream after the events before it.
  fake_->reset();
  fake_->script("GET", "/api/v1/processes/42/output/follow",
                {event_stream({{"data: [\"a\",1]\n\ndata: [\"\xFF\",2]\n\n", 0}})});
  seen = 0;
  auto bad = follow(OutputStream::Output);
  ASSERT_FALSE(bad);
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(bad.error().kind(), SdkErrorKind::EventSource);
  EXPECT_TRUE(bad.error().text().starts_with("EventSource error: UTF8 error: "))
      << bad.error().text();

  // A connection cut mid-stream.
  fake_->reset();
  FakeResponse cut = event_stream({{"data: [\"a\",1]\n\ndata: [\"b\"", 0}});
  cut.reset_after_bytes = 0;
  fake_->script("GET", "/api/v1/processes/42/stderr/follow", {cut});
  seen = 0;
  auto reset = follow(OutputStream::Stderr);
  ASSERT_FALSE(reset);
  EXPECT_EQ(seen, 1);
  EXPECT_TRUE(reset.error().text().starts_with("EventSource error: Transport error: "))
      << reset.error().text();
}

TEST_F(ProxyOps, RunsKeepEventsInOrderAndSkipEmptyExits) {
  const std::string stream =
      "data: {\"pid\":5,\"started_at\":\"t0\"}\n\n"
      "data: {\"line\":\"a\",\"timestamp\":1,\"stream\":\"stdout\"}\n\n"
      "data: {\"oom_killed\":true}\n\n"
      "data: 17\n\n"
      "data: {\"line\":\"b\",\"timestamp\":2}\n\n"
      "data: {\"exit_code\":0}\n\n";
  fake_->script("POST", "/api/v1/processes/run", {event_stream(pieces(stream, 5))});
  auto request = json::parse(R"({"command":"echo","args":["a","b"]})");
  auto r = run(run_process(client(), *request));
  ASSERT_TRUE(r) << r.error().text();
  std::vector<std::string> texts;
  for (auto& e : r->events) texts.push_back(run_process_event_to_json(e));
  EXPECT_EQ(texts,
            (std::vector<std::string>{R"({"pid":5,"started_at":"t0"})",
                                      R"({"line":"a","timestamp":1,"stream":"stdout"})",
                                      R"({"line":"b","timestamp":2,"stream":null})",
                                      R"({"exit_code":0,"signal":null,"oom_killed":false})"}));
  auto req = only_request();
  EXPECT_EQ(req.body, R"({"args":["a","b"],"command":"echo"})");
  EXPECT_EQ(header(req, "content-type"), "application/json");
  EXPECT_EQ(header(req, "accept"), "text/event-stream");

  // The text road of the JavaScript methods keeps the same events.
  fake_->reset();
  fake_->script("POST", "/api/v1/processes/run", {event_stream(pieces(stream, 5))});
  std::vector<std::string> streamed;
  auto t = run(run_process_texts(client(), *request, [&](http::sse::DataBatch& batch) {
    for (std::size_t i = 0; i < batch.size(); ++i) streamed.emplace_back(batch[i]);
  }));
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(streamed, texts);
}

TEST_F(ProxyOps, FilesOnTheWire) {
  fake_->script("GET", "/api/v1/files",
                {FakeResponse{.status = 200, .body = std::string("\0bin\xFF", 5)}});
  fake_->script("PUT", "/api/v1/files", {FakeResponse{.status = 204}});
  fake_->script("DELETE", "/api/v1/files", {FakeResponse{.status = 204}});
  fake_->script("GET", "/api/v1/files/list", {ok_json(R"({"path":"/tmp","entries":[]})")});
  auto c = client();
  auto read = run(read_file(c, "/a b&c=d/\xC3\xA9"));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->value, std::string("\0bin\xFF", 5));
  ASSERT_TRUE(run(write_file(c, "/x", "")));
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
  for (int i = 0; i < 10000; ++i) bytes.push_back(static_cast<char>(i * 7));
  std::ofstream(dir + "/big", std::ios::binary) << bytes;
  std::ofstream(dir + "/empty", std::ios::binary);

  for (auto [name, content] : {std::pair<std::string, std::string>{"big", bytes}, {"empty", ""}}) {
    fake_->reset();
    fake_->script("PUT", "/api/v1/files", {FakeResponse{.status = 204}});
    auto progress = make_upload_progress();
    auto r = run(upload_file(c, dir + "/" + name, "/remote/" + name, progress));
    ASSERT_TRUE(r) << r.error().text();
    auto req = only_request();
    EXPECT_EQ(req.body, content);
    EXPECT_EQ(header(req, "content-length"), std::to_string(content.size()));
    std::vector<std::uint64_t> totals;
    run([](UploadProgress p, std::vector<std::uint64_t>& out) -> rt::Task<void> {
      while (auto v = co_await p->receive()) out.push_back(*v);
    }(progress, totals));
    if (content.empty()) {
      EXPECT_TRUE(totals.empty());
    } else {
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
  EXPECT_TRUE(fake_->requests().empty());
  std::remove((dir + "/big").c_str());
  std::remove((dir + "/empty").c_str());
  ::rmdir(dir.c_str());
}

// The request timeout bounds the whole upload: what the open of the local
// file took is gone from the transfer's share.
TEST_F(ProxyOps, UploadTimeoutCoversTheLocalFileAndTheTransfer) {
  using namespace std::chrono_literals;
  auto clock = std::make_shared<rt::ManualClock>();
  rt::set_clock(clock);
  ClientConfig config(fake_->url());
  config.request_timeout = Duration{2, 0};
  DataPlaneClient c{FakeServerSuite::client(std::move(config)), fake_->url(), std::nullopt,
                    std::nullopt, std::nullopt};
  char dir_tmpl[] = "/tmp/proxy-fifo-XXXXXX";
  std::string dir = mkdtemp(dir_tmpl);
  std::string fifo = dir + "/late";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  struct Case {
    std::chrono::nanoseconds readable_after;
    bool sent;
  };
  for (auto [readable_after, sent] : {Case{1500ms, true}, Case{2100ms, false}}) {
    SCOPED_TRACE(readable_after.count());
    fake_->reset();
    fake_->script("PUT", "/api/v1/files", {FakeResponse{.status = 204, .delay_ms = 10000}});
    auto upload = std::async(std::launch::async, [&] { return run(upload_file(c, fifo, "/r")); });
    // A writer can open the FIFO once the upload's open() waits on it.
    int w = -1;
    while ((w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
      std::this_thread::sleep_for(1ms);
    }
    clock->advance(readable_after);
    const auto released = std::chrono::steady_clock::now();
    ::close(w);  // the file turns out empty
    auto r = upload.get();
    const auto took = std::chrono::steady_clock::now() - released;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), SdkErrorKind::Middleware) << r.error().text();
    ASSERT_TRUE(r.error().http_error());
    EXPECT_TRUE(r.error().http_error()->timeout);
    EXPECT_EQ(fake_->requests().size(), sent ? 1u : 0u);
    // What was left of the limit, not a fresh one.
    EXPECT_LT(took, 1500ms);
  }
  rt::set_clock(nullptr);
  std::remove(fifo.c_str());
  ::rmdir(dir.c_str());
}

TEST_F(ProxyOps, PtyAndSigning) {
  fake_->script("POST", "/api/v1/pty", {ok_json(R"({"z":1,"a":[true]})")});
  fake_->script("DELETE", "/api/v1/pty/a%2Fb%3Fc%20d", {FakeResponse{.status = 204}});
  fake_->script("POST", "/api/v1/blob/sign", {ok_json("[]")});
  auto c = client();
  auto pty = run(create_pty_session(c, *json::parse(R"({"rows":24,"cols":80})")));
  ASSERT_TRUE(pty);
  EXPECT_EQ(json::write(pty->value), R"({"a":[true],"z":1})");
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
  rt::set_clock(clock);
  auto dead = client();
  dead.base_url = "http://127.0.0.1:1";
  int tries = 0;
  auto r = run(retry_unsent([&] {
    ++tries;
    return write_stdin(dead, process_ref_from_text("1"), "x");
  }));
  ASSERT_FALSE(r);
  EXPECT_TRUE(never_reached_server(r.error())) << r.error().text();
  EXPECT_EQ(tries, 6);
  std::vector<std::chrono::nanoseconds> want;
  for (int i = 1; i <= 5; ++i) want.push_back(retry_delay(i));
  EXPECT_EQ(clock->sleeps(), want);

  fake_->script("POST", "/api/v1/processes/1/stdin", {FakeResponse{.status = 503}});
  tries = 0;
  auto busy = run(retry_unsent([&] {
    ++tries;
    return write_stdin(client(), process_ref_from_text("1"), "x");
  }));
  ASSERT_FALSE(busy);
  EXPECT_TRUE(is_retryable(busy.error()));  // the general rule would retry it
  EXPECT_EQ(tries, 1);
  rt::set_clock(nullptr);
}

}  // namespace
}  // namespace cov::sdk::proxy
