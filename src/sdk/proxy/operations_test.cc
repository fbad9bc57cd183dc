// The data plane operations' requests, answers, event streams and runs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "sdk/proxy/operations_suite.h"

namespace cov::sdk::proxy {
namespace {

using namespace ops_test;

// Checks which headers address a sandbox, first with the routing fields set and then without them.
TEST_F(ProxyOps, RoutingHeadersInOrder) {
  fake_->script("GET", "/api/v1/health", {ok_json(R"({"healthy":false})")});
  auto h = run(check_health(client()));
  ASSERT_TRUE(h) << h.error().text();
  EXPECT_FALSE(h->value.healthy);
  EXPECT_EQ(h->trace_id.size(), 32u);
  auto r = only_request();
  std::vector<std::string> names;
  // Keeps the names as spelled and ordered on the wire and passes over unrelated headers. The
  // header() lookups below use lower case, so they ignore the case of the name.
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
  // With the routing fields unset, both headers must be absent, not empty, and Host must not name
  // the sandbox.
  ASSERT_TRUE(run(check_health(client(false))));
  auto bare = only_request();
  EXPECT_FALSE(header(bare, "x-covalmeric-sandbox-id"));
  EXPECT_FALSE(header(bare, "x-covalmeric-route-hint"));
  EXPECT_NE(header(bare, "host"), "sb-1.local");
}

// Runs each process operation once, and write_stdin twice, then checks the eight requests by their
// position in the order of the calls.
TEST_F(ProxyOps, ProcessControlOnTheWire) {
  fake_->script("POST", "/api/v1/processes", {ok_json(kProcess)});
  fake_->script("GET", "/api/v1/processes/web%20server", {ok_json(kProcess)});
  fake_->script("DELETE", "/api/v1/processes/42", {FakeResponse{.status = 204}});
  fake_->script("POST", "/api/v1/processes/7/restart", {ok_json(kProcess)});
  fake_->script("POST", "/api/v1/processes/7/signal", {ok_json(R"({"success":false})")});
  fake_->script("POST", "/api/v1/processes/7/stdin", {FakeResponse{.status = 204}});
  fake_->script("POST", "/api/v1/processes/7/stdin/close", {FakeResponse{.status = 204}});
  auto c = client();
  // The name is a number on purpose: the request is passed on as given, with only its keys sorted,
  // and a name that isn't a string is not turned into one.
  auto request = json::parse(R"({"z":1, "name":7, "args":["a"]})");
  ASSERT_TRUE(run(start_process(c, *request)));
  ASSERT_TRUE(run(get_process(c, process_ref_from_text("web server"))));
  // Text that is a number becomes a pid, so "042" addresses process 42 and the leading zero is
  // gone; "web server" above stays a name and is escaped.
  ASSERT_TRUE(run(kill_process(c, process_ref_from_text("042"))));
  ASSERT_TRUE(run(restart_process(c, process_ref_from_text("7"))));
  // A signal the server reports as not delivered is still a successful call: the false is in the
  // value, not an error. The number goes out unchecked, sign included.
  auto sig = run(send_signal(c, process_ref_from_text("7"), -9));
  ASSERT_TRUE(sig);
  EXPECT_FALSE(sig->value.success);
  ASSERT_TRUE(run(write_stdin(c, process_ref_from_text("7"), "abc")));
  // An empty write is not skipped; it makes a request of its own with a content-length of 0.
  ASSERT_TRUE(run(write_stdin(c, process_ref_from_text("7"), "")));
  ASSERT_TRUE(run(close_stdin(c, process_ref_from_text("7"))));

  auto reqs = fake_->requests();
  ASSERT_EQ(reqs.size(), 8u);
  EXPECT_EQ(reqs[0].body, R"({"args":["a"],"name":7,"z":1})");
  EXPECT_EQ(header(reqs[0], "content-type"), "application/json");
  EXPECT_EQ(reqs[1].target, "/api/v1/processes/web%20server");
  EXPECT_EQ(reqs[2].method, "DELETE");
  EXPECT_EQ(reqs[2].target, "/api/v1/processes/42");
  // A POST without a body still states its length, here for the restart and below for closing
  // standard input.
  EXPECT_EQ(header(reqs[3], "content-length"), "0");
  EXPECT_EQ(reqs[4].body, R"({"signal":-9})");
  EXPECT_EQ(reqs[5].body, "abc");
  EXPECT_EQ(header(reqs[5], "content-length"), "3");
  // Standard input is raw bytes, so no content type is claimed for it, unlike the JSON body of the
  // start request.
  EXPECT_FALSE(header(reqs[5], "content-type"));
  EXPECT_EQ(header(reqs[6], "content-length"), "0");
  EXPECT_EQ(reqs[6].body, "");
  EXPECT_EQ(header(reqs[7], "content-length"), "0");
}

// These checks are made in the client, so each call must fail without a request being recorded.
TEST_F(ProxyOps, RefusedBeforeAnyRequest) {
  auto c = client();
  // A name must be usable as a reference later: "a/b" holds a path separator, and "42" would be
  // taken for a pid.
  for (const char* name : {"", "a/b", "42"}) {
    json::Object o;
    o.set("name", name);
    auto r = run(start_process(c, json::Value(o)));
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().kind(), SdkErrorKind::ClientError);
  }
  // Segments that would address another resource.
  for (const char* ref : {"", ".", ".."}) {
    // Resolving a URL drops a "." segment and steps up at "..", so a DELETE of
    // /api/v1/processes/.. would address /api/v1/ instead of a process.
    auto r = run(get_process(c, process_ref_from_text(ref)));
    ASSERT_FALSE(r) << ref;
    EXPECT_EQ(r.error().text(),
              R"(Client error: process reference must not be empty, "." or "..")");
    EXPECT_FALSE(run(kill_process(c, process_ref_from_text(ref))));
    // A session id goes into the path just as a process reference does, so the same three values
    // are refused.
    EXPECT_FALSE(run(delete_pty_session(c, ref)));
  }
  EXPECT_TRUE(fake_->requests().empty());
}

TEST_F(ProxyOps, AnswersAndStatuses) {
  // A success status with an empty body is not enough where a value is expected: decoding fails
  // and is reported as a JsonPath error.
  fake_->script("GET", "/api/v1/processes/1", {FakeResponse{.status = 200}});
  fake_->script("POST", "/api/v1/processes/1/restart",
                {FakeResponse{.status = 404, .body = "no such process"}});
  // Text after the complete JSON value is ignored, so this answer must still decode.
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
  // The status and the body of a refused call stay apart in the error, so a caller can branch on
  // 404 without parsing text.
  EXPECT_EQ(missing.error().kind(), SdkErrorKind::ServerError);
  EXPECT_EQ(missing.error().status(), 404);
  EXPECT_EQ(missing.error().message(), "no such process");
  EXPECT_TRUE(run(get_daemon_info(c)));
}

// The same stream is sent in pieces of several sizes, and the events must come out the same each
// time, through both follow functions.
TEST_F(ProxyOps, FollowDeliversEveryDecodableEventWhateverTheCuts) {
  // Mixes the three line ends CRLF, LF and CR with a comment line. Of its five events, the one
  // that isn't JSON and the one without a timestamp are dropped without ending the stream. The
  // array is a short form of line and timestamp, and the last event spans two data lines that are
  // joined before decoding.
  const std::string stream =
      ": keepalive\r\n"
      "data: {\"line\":\"one\",\"timestamp\":1,\"stream\":\"stdout\"}\r\n\r\n"
      "data: not json\n\n"
      "data: {\"line\":\"no timestamp\"}\n\n"
      "data: [\"tw\xC3\xA9\",2]\r\r"
      "data: {\"line\":\"multi\",\n"
      "data: \"timestamp\":3}\n\n";
  // Pieces of one byte split each CRLF pair and the two-byte UTF-8 letter, so line ends and
  // characters have to be put together across reads.
  for (size_t n : {1, 2, 3, 7, 64}) {
    fake_->reset();
    fake_->script("GET", "/api/v1/processes/9/stdout/follow", {event_stream(pieces(stream, n))});
    // Two paths are scripted because follow_output takes no stream argument and reads the combined
    // output, while the text call below asks for stdout.
    fake_->script("GET", "/api/v1/processes/9/output/follow", {event_stream(pieces(stream, n))});
    std::vector<std::string> texts;
    auto t = run(follow_output_texts(client(), process_ref_from_text("9"), OutputStream::Stdout,
                                     [&](http::sse::DataBatch& batch) {
                                       for (std::size_t i = 0; i < batch.size(); ++i)
                                         texts.emplace_back(batch[i]);
                                     }));
    ASSERT_TRUE(t) << n << ": " << t.error().text();
    // The texts are rewritten, not copied from the wire: the array form becomes an object, and a
    // missing stream is written as null.
    EXPECT_EQ(texts,
              (std::vector<std::string>{R"({"line":"one","timestamp":1,"stream":"stdout"})",
                                        "{\"line\":\"tw\xC3\xA9\",\"timestamp\":2,\"stream\":null}",
                                        R"({"line":"multi","timestamp":3,"stream":null})"}))
        << n;
    // Taken before the second follow, which adds a request of its own.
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
  // Each event is a chunk of its own with a pause, so that the events tend to arrive in separate
  // reads instead of one batch.
  std::vector<FakeChunk> reads;
  for (int i = 0; i < 4; ++i) {
    reads.push_back(FakeChunk{"data: [\"l" + std::to_string(i) + "\",1]\n\n", 20});
  }
  reads.push_back(FakeChunk{"", 30});  // the end comes a little later
  fake_->script("GET", "/api/v1/processes/5/output/follow", {event_stream(reads)});
  // Atomic because the sink may run on another thread than the one waiting in run. busy is above
  // zero while a sink call is in progress.
  std::atomic<int> handed{0}, busy{0};
  TextBatchSink slow = [&](http::sse::DataBatch& b) {
    ++busy;
    // The thread handing on the last read lags (a loaded machine), while the
    // reader has already seen the stream end.
    if (std::string_view(b[b.size() - 1]).find("l3") != std::string_view::npos)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Counted only after the lag, so a follow that returned too early would leave busy at 1 and
    // handed below 4 in the checks that follow.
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

// Covers answers that are refused before any event is read, then streams that fail after events
// were delivered.
TEST_F(ProxyOps, StreamFailures) {
  auto c = client();
  int seen = 0;
  // Adds to seen over all calls, so seen is set back to 0 before each follow whose count is
  // checked.
  TextBatchSink sink = [&seen](http::sse::DataBatch& b) { seen += static_cast<int>(b.size()); };
  auto follow = [&](OutputStream which) {
    return run(follow_output_texts(c, process_ref_from_text("42"), which, sink));
  };
  struct Case {
    FakeResponse response;
    std::string text;
  };
  // The 404 has no event stream type either, yet it gives a server error: the status is judged
  // before the content type. A missing type is reported as an empty one.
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
  // The type is compared without regard to case or parameters. The stream holds no events, and
  // ending without one is no error.
  fake_->script("GET", "/api/v1/processes/42/stdout/follow",
                {event_stream({}, "Text/Event-Stream; charset=utf-8")});
  EXPECT_TRUE(follow(OutputStream::Stdout));

  // Invalid UTF-8 fails the stream after the events before it.
  fake_->reset();
  // Both events come in one chunk, and the byte FF is never valid in UTF-8. The first event must
  // still reach the sink, so seen is 1, before the second fails the call.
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
  // The second event lacks the blank line that would complete it, so it isn't delivered when the
  // connection breaks; only the first is counted.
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

// Runs the same stream through the call that collects events and the one that hands on texts, and
// expects equal results.
TEST_F(ProxyOps, RunsKeepEventsInOrderAndSkipEmptyExits) {
  // Of the six events four are kept. An exit without an exit_code, here only oom_killed, is
  // skipped, as is the bare 17, and neither ends the run: the line after them still arrives.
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
  // Missing fields are filled in when an event is written: the stream of line b and the signal
  // become null, and oom_killed becomes false.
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
  // Scripted again because the reset cleared the first answer along with the recorded request.
  fake_->script("POST", "/api/v1/processes/run", {event_stream(pieces(stream, 5))});
  std::vector<std::string> streamed;
  auto t = run(run_process_texts(client(), *request, [&](http::sse::DataBatch& batch) {
    for (std::size_t i = 0; i < batch.size(); ++i) streamed.emplace_back(batch[i]);
  }));
  ASSERT_TRUE(t) << t.error().text();
  // Compared with the texts of the first run, so the two calls can't drift apart in which events
  // they keep or how they write them.
  EXPECT_EQ(streamed, texts);
}

}  // namespace
}  // namespace cov::sdk::proxy
