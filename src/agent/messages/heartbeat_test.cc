/*
 * Pins the heartbeat's JSON byte for byte: the text of outbox entries and requests, the rule for
 * adding up a body's size, the answers the reader accepts and the messages it gives for those it
 * refuses. The writing tests compare whole strings, so member order, nulls and escapes all count.
 * The reading tests feed literal bodies to read_agent_heartbeat_response and compare the structs
 * or the error text, including its column. The graph() helper and the kAssignment text supply the
 * larger nested values.
 */
#include "agent/messages/heartbeat.h"

#include <gtest/gtest.h>

#include "agent/messages/test_support.h"

namespace cov::agent {
namespace {

using test::outcome;

// One call "c1" that is also the graph's output. The same value is used for call graph results and
// for function call events, so both can be checked against one expected fragment.
GraphUpdates graph() {
  // The argument carries the default content type, and the expected text has no content type
  // member for it; another type here would not match that text.
  FunctionCall call{"c1", {DataArgument{{"x"}, {}, std::string(kDefaultContentType)}}, "f", {}, {}};
  return GraphUpdates{{ComputeFunctionCall{call}}, "c1"};
}

// Runs through the alternatives of AgentEvent, and for results through the success kinds and a
// failure with and without a message. Cases 7 and 8 separate an absent timeout, written as null,
// from a timeout of 0. The last one uses the largest 64-bit sequence, which must come out as a
// full integer and not be rounded as a double would be.
TEST(Heartbeat, OutboxEntryForms) {
  // The text of graph() as a bare member without outer braces, so it can be spliced in as the last
  // member of a result or ahead of "timeout_ms". The input byte "x" is 0x78, which is "eA==" in
  // base64.
  constexpr std::string_view kGraph =
      R"("updates":{"operations":[{"type":"function_call","call":{"function_call_id":"c1",)"
      R"("inputs":[{"source":"data","data":"eA=="}],"function_name":"f","call_metadata":"",)"
      R"("parent_function_call_id":null}}],"output_function_call_id":"c1"})";
  struct Case {
    OutboxEntry entry;
    std::string text;
  } cases[] = {
      {{1, ProgressEvent{"a", 2, "half \"way\"\n"}},
       R"({"sequence":1,"type":"progress","attempt_id":"a","fence_token":2,)"
       R"("message":"half \"way\"\n"})"},
      {{2, ResultEvent{AttemptSuccess{"a", 2, ValueResult{"AA==", "", "text/plain"}}}},
       R"({"sequence":2,"type":"result","result":{"outcome":"success","attempt_id":"a",)"
       R"("fence_token":2,"result":{"type":"value","output_base64":"AA==","metadata_base64":"",)"
       R"("content_type":"text/plain"}}})"},
      {{3, ResultEvent{AttemptSuccess{"a", 2, UploadedValueResult{"w1", "bQ==", "x/y"}}}},
       R"({"sequence":3,"type":"result","result":{"outcome":"success","attempt_id":"a",)"
       R"("fence_token":2,"result":{"type":"uploaded_value","write_id":"w1",)"
       R"("metadata_base64":"bQ==","content_type":"x/y"}}})"},
      {{4, ResultEvent{AttemptSuccess{"a", 2, CallGraphResult{graph()}}}},
       R"({"sequence":4,"type":"result","result":{"outcome":"success","attempt_id":"a",)"
       R"("fence_token":2,"result":{"type":"call_graph",)" +
           std::string(kGraph) + "}}}"},
      {{5, ResultEvent{AttemptFailure{"a", 2, FailureReason::kFunctionError, std::nullopt}}},
       R"({"sequence":5,"type":"result","result":{"outcome":"failure","attempt_id":"a",)"
       R"("fence_token":2,"reason":"function_error","message":null}})"},
      {{6, ResultEvent{AttemptFailure{"a", 2, FailureReason::kOutOfMemory, "oom"}}},
       R"({"sequence":6,"type":"result","result":{"outcome":"failure","attempt_id":"a",)"
       R"("fence_token":2,"reason":"out_of_memory","message":"oom"}})"},
      {{7, FunctionCallEvent{"a", 2, 3, "w", graph(), std::nullopt}},
       R"({"sequence":7,"type":"function_call","attempt_id":"a","fence_token":2,)"
       R"("history_sequence":3,"watcher_id":"w",)" +
           std::string(kGraph) + R"(,"timeout_ms":null})"},
      {{8, FunctionCallEvent{"a", 2, 3, "w", GraphUpdates{{}, "c"}, 0}},
       R"({"sequence":8,"type":"function_call","attempt_id":"a","fence_token":2,)"
       R"("history_sequence":3,"watcher_id":"w","updates":{"operations":[],)"
       R"("output_function_call_id":"c"},"timeout_ms":0})"},
      {{9, FunctionCallResultAckEvent{"a", 2, "w"}},
       R"({"sequence":9,"type":"function_call_result_ack","attempt_id":"a","fence_token":2,)"
       R"("watcher_id":"w"})"},
      {{10, RequestStateEvent{"a", 2, 4, "op", RequestStateSet{"k", "dg=="}}},
       R"({"sequence":10,"type":"request_state","attempt_id":"a","fence_token":2,)"
       R"("history_sequence":4,"operation_id":"op","operation":"set","key":"k",)"
       R"("value_base64":"dg=="})"},
      {{11, RequestStateEvent{"a", 2, 5, "op", RequestStateGet{"k"}}},
       R"({"sequence":11,"type":"request_state","attempt_id":"a","fence_token":2,)"
       R"("history_sequence":5,"operation_id":"op","operation":"get","key":"k"})"},
      {{18446744073709551615u, RequestStateResultAckEvent{"a", 2, "op"}},
       R"({"sequence":18446744073709551615,"type":"request_state_result_ack","attempt_id":"a",)"
       R"("fence_token":2,"operation_id":"op"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(serialize_outbox_entry(c.entry), c.text);
}

// Checks the length rule stated in the header, which a caller relies on to size a body before
// writing it.
TEST(Heartbeat, RequestBodySizeIsTheSumOfItsParts) {
  AgentHeartbeatRequest req{"inc", 3, {{"a", 1}, {"b", 2}}, {}};
  // Measured while the event list is empty, so this baseline already includes the brackets of
  // "events".
  const std::string empty = serialize_heartbeat_request(req);
  EXPECT_EQ(empty,
            R"({"incarnation":"inc","available_slots":3,"active_attempts":[{"attempt_id":"a",)"
            R"("fence_token":1},{"attempt_id":"b","fence_token":2}],"events":[]})");
  EXPECT_EQ(serialize_heartbeat_request(AgentHeartbeatRequest{"i", 0, {}, {}}),
            R"({"incarnation":"i","available_slots":0,"active_attempts":[],"events":[]})");

  // The non-ASCII key and the control byte matter: the written text is longer than the character
  // count suggests, so the rule has to hold for encoded lengths, not for field sizes.
  std::vector<OutboxEntry> events = {
      {1, ProgressEvent{"a", 1, "p"}},
      {2, FunctionCallEvent{"a", 1, 1, "w", graph(), 50}},
      {3, RequestStateEvent{"b", 2, 1, "o", RequestStateSet{"k\u00e9", "dg=="}}},
      {4, ResultEvent{AttemptFailure{"b", 2, FailureReason::kCancelled, "\x01"}}},
  };
  std::size_t sum = 0;
  // Starts at 1 because n - 1 is both the index of the newest event and the number of commas; at 0
  // it would wrap around.
  for (std::size_t n = 1; n <= events.size(); ++n) {
    // Replaces the list with the first n events, while sum keeps growing by one entry per round.
    // At n = 3 the body must be the baseline plus three entries plus 2 commas.
    req.events.assign(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(n));
    sum += serialize_outbox_entry(events[n - 1]).size();
    std::string body = serialize_heartbeat_request(req);
    EXPECT_EQ(body.size(), empty.size() + sum + (n - 1)) << n;
    // Equal sizes could hide two differences that cancel out, so the newest entry's text must also
    // occur unchanged in the body.
    EXPECT_NE(body.find(serialize_outbox_entry(events[n - 1])), std::string::npos);
  }
}

// An assignment with a single input that is an empty object, enough for the reader to accept and
// for the test to count.
constexpr std::string_view kAssignment =
    R"({"attempt_id":"at","fence_token":5,"function_run_id":"fr","request_id":"rq",)"
    R"("namespace":"ns","application":"app","application_version":"v","function":"fn",)"
    R"("timeout_ms":1000,"initialization_timeout_ms":200,"inputs":[{}],)"
    R"("call_metadata_base64":"","application_code_sha256":"ab"})";

// The body puts "rejected_events" ahead of the required members, adds an unknown member with
// nested content, and gives one rejection as an object and the other as an array.
TEST(Heartbeat, ReadsAnswer) {
  std::string body =
      R"({"rejected_events":[{"sequence":3,"reason":"stale"},[4,"gone"]],"unknown":{"a":[]},)"
      R"("lease_expires_at_ms":10,"acknowledged_event_sequence":2,"expected_event_sequence":3,)"
      R"("assignments":[)" +
      std::string(kAssignment) +
      R"(],"function_call_results":[{"watcher_id":"w","attempt_id":"at","fence_token":5,)"
      R"("outcome":"success","output_base64":"eA=="}],)"
      R"("request_state_results":[{"operation_id":"o","attempt_id":"at","fence_token":5,)"
      R"("result":"get"}]})";
  // The added newline checks that white space after the value is accepted.
  auto r = read_agent_heartbeat_response(body + "\n");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->acknowledged_event_sequence, 2u);
  ASSERT_EQ(r->assignments.size(), 1u);
  EXPECT_EQ(r->assignments[0].inputs.size(), 1u);
  ASSERT_EQ(r->function_call_results.size(), 1u);
  EXPECT_EQ(std::get<AgentCallSuccess>(r->function_call_results[0].payload).output_base64, "eA==");
  ASSERT_EQ(r->rejected_events.size(), 2u);
  // This is the rejection written as [4,"gone"], so the array form fills the fields in table
  // order.
  EXPECT_EQ(r->rejected_events[1], (AgentEventRejection{4, "gone"}));
  // Written and read again it is the same answer.
  auto again = read_agent_heartbeat_response(json::write(*r));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *r);

  // Only the four required members are given; the three other lists must come back empty.
  auto bare = read_agent_heartbeat_response(
      R"({"lease_expires_at_ms":1,"acknowledged_event_sequence":0,"expected_event_sequence":1,)"
      R"("assignments":[]})");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->function_call_results.empty() && bare->request_state_results.empty() &&
              bare->rejected_events.empty());
  // The same answer as an array: lease 1, acknowledged 0, expected 1, no assignments. Four
  // elements suffice because the trailing defaulted ones may be left off.
  auto positional = read_agent_heartbeat_response("[1,0,1,[]]");
  ASSERT_TRUE(positional);
  EXPECT_EQ(*positional, *bare);
}

// The columns are 1-based and mark where reading stopped: a missing field is reported at the
// object's closing brace, a duplicate at the end of the repeated name. When several fields are
// missing, the first in table order is named. The length message speaks of 7 elements although
// four would be accepted, since it counts the defaulted ones too.
TEST(Heartbeat, AnswerFailureTexts) {
  // 85 characters long with its trailing comma, so changing it shifts the expected columns.
  // Cutting the comma and adding a brace gives column 85; appending an empty "assignments" member,
  // a brace, a space and a bracket puts that bracket at column 104.
  const std::string head =
      R"({"lease_expires_at_ms":1,"acknowledged_event_sequence":0,"expected_event_sequence":1,)";
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {head.substr(0, head.size() - 1) + "}", "missing field `assignments` at line 1 column 85"},
      {R"({"assignments":[]})", "missing field `lease_expires_at_ms` at line 1 column 18"},
      {head + R"("assignments":[],"assignments":[]})",
       "duplicate field `assignments` at line 1 column 115"},
      {head + R"("assignments":[],"function_call_results":null})",
       "invalid type: null, expected a sequence at line 1 column 130"},
      {head + R"("assignments":[{"attempt_id":"a"}]})",
       "missing field `fence_token` at line 1 column 118"},
      {head + R"("assignments":[],"request_state_results":[{"operation_id":"o",)"
              R"("attempt_id":"a","fence_token":1,"result":"get","value_base64":1}]})",
       "invalid type: integer `1`, expected a string at line 1 column 212"},
      {head + R"("assignments":[],"rejected_events":[[1]]})",
       "invalid length 1, expected struct AgentEventRejection with 2 elements at line 1 column "
       "124"},
      {R"([1,0,1])",
       "invalid length 3, expected struct AgentHeartbeatResponse with 7 elements at line 1 "
       "column 7"},
      {head + R"("assignments":[]} [])", "trailing characters at line 1 column 104"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(read_agent_heartbeat_response(c.body)), c.error) << c.body;
  }
}

}  // namespace
}  // namespace cov::agent
