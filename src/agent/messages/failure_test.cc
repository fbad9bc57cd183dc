#include "agent/messages/failure.h"

#include <gtest/gtest.h>

#include "agent/messages/test_support.h"

namespace cov::agent {
namespace {

using test::buffered_outcome;
using test::outcome;

constexpr const char kAllReasons[] =
    "one of `internal_error`, `function_error`, `function_timeout`, `request_error`, "
    "`cancelled`, `out_of_memory`, `agent_lost`, `runtime_lost`, `sandbox_lost`, "
    "`credential_rejected`, `credential_unavailable`, `replay_event_history_mismatch`";

json::Value parsed(std::string_view text) { return test::buffered(text); }

TEST(FailureReason, ReadForms) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"("cancelled")", "ok"},
      {R"({"cancelled":null})", "ok"},
      {R"({"cancelled":{}})", "ok"},
      {R"({"cancelled":1})", "invalid type: integer `1`, expected unit"},
      {R"({"cancelled":{"a":1}})", "invalid type: map, expected unit"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"cancelled":null,"agent_lost":null})",
       "invalid value: map, expected map with a single key"},
      {R"(3)", "invalid type: integer `3`, expected string or map"},
      {R"(["cancelled"])", "invalid type: sequence, expected string or map"},
      {R"("Cancelled")", std::string("unknown variant `Cancelled`, expected ") + kAllReasons},
      {R"({"timeout":null})", std::string("unknown variant `timeout`, expected ") + kAllReasons},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(deserialize_failure_reason(parsed(c.text))), c.error) << c.text;
  }
  EXPECT_EQ(*deserialize_failure_reason(parsed(R"({"replay_event_history_mismatch":{}})")),
            FailureReason::kReplayEventHistoryMismatch);
}

TEST(FailureReason, WrittenAsMember) {
  std::string out = "{";
  bool first = true;
  serialize_failure_reason(out, first, FailureReason::kCredentialUnavailable);
  serialize_failure_reason(out, first, FailureReason::kInternalError);
  out += '}';
  EXPECT_EQ(out, R"({"reason":"credential_unavailable","reason":"internal_error"})");
  EXPECT_EQ(failure_reason_name(FailureReason::kOutOfMemory), "out_of_memory");
}

TEST(RequestStateOperation, ReadRules) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"operation":"get","key":"k"})", "ok"},
      {R"({"key":"k","value_base64":"","operation":1})", "ok"},
      {R"(["set","k","dg=="])", "ok"},
      {R"({"operation":"get","key":"k","value_base64":"dg=="})",
       "unknown field `value_base64`, expected `key`"},
      {R"({"operation":"set","key":"k","x":1})",
       "unknown field `x`, expected `key` or `value_base64`"},
      {R"({"key":"k","operation":"set"})", "missing field `value_base64`"},
      {R"({"operation":"set"})", "missing field `key`"},
      {R"({"key":"k"})", "missing field `operation`"},
      {R"({"operation":"get","operation":"get","key":"k"})", "duplicate field `operation`"},
      {R"({"operation":"get","key":"k","key":"k"})", "duplicate field `key`"},
      {R"({"operation":"delete","key":"k"})", "unknown variant `delete`, expected `get` or `set`"},
      {R"({"operation":2,"key":"k"})",
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {R"({"operation":true,"key":"k"})",
       "invalid type: boolean `true`, expected variant identifier"},
      {R"({"operation":"get","key":5})", "invalid type: integer `5`, expected a string"},
      {R"(["get"])",
       "invalid length 0, expected struct variant RequestStateOperation::Get with 1 element"},
      {R"(["set","k"])",
       "invalid length 1, expected struct variant RequestStateOperation::Set with 2 elements"},
      {R"(["get","k","v"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["set","k","v","w"])", "invalid length 3, expected 2 elements in sequence"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(deserialize_request_state_operation(parsed(c.text))), c.error) << c.text;
  }
  auto set =
      deserialize_request_state_operation(parsed(R"({"value_base64":"","key":"k","operation":1})"));
  ASSERT_TRUE(set);
  EXPECT_EQ(std::get<RequestStateSet>(*set), (RequestStateSet{"k", ""}));
  EXPECT_EQ(json::write(*set), R"({"operation":"set","key":"k","value_base64":""})");
  EXPECT_EQ(json::write(RequestStateOperation{RequestStateGet{"k"}}),
            R"({"operation":"get","key":"k"})");
}

TEST(RequestStateOperationResult, ReadAndWrite) {
  struct Case {
    std::string text;
    std::string error;
    std::string written;
  } cases[] = {
      {R"({"type":"get","value":"eA=="})", "ok", R"({"type":"get","value":"eA=="})"},
      {R"({"type":"get"})", "ok", R"({"type":"get","value":null})"},
      {R"({"type":"get","value":null,"other":[1]})", "ok", R"({"type":"get","value":null})"},
      {R"({"type":"set","extra":1})", "ok", R"({"type":"set"})"},
      {R"({"type":1})", "ok", R"({"type":"set"})"},
      {R"({"type":"get","value":"!"})", "Invalid symbol 33, offset 0.", ""},
      {R"({"type":"get","value":"eA="})", "Invalid padding", ""},
      {R"({"type":"get","value":"e"})", "Invalid input length: 1", ""},
      {R"({"type":"get","value":"","value":""})", "duplicate field `value`", ""},
      {R"({"type":"put"})", "unknown variant `put`, expected `get` or `set`", ""},
      {R"({"type":5})", "invalid value: integer `5`, expected variant index 0 <= i < 2", ""},
  };
  for (const Case& c : cases) {
    auto r = deserialize_request_state_operation_result(parsed(c.text));
    EXPECT_EQ(outcome(r), c.error) << c.text;
    if (r) {
      EXPECT_EQ(json::write(*r), c.written) << c.text;
    }
  }
  auto one = deserialize_request_state_operation_result(parsed(R"({"type":"get","value":"eA=="})"));
  EXPECT_EQ(std::get<RequestStateGetResult>(*one).value->value, "\x78");
}

TEST(AgentRequestStateResult, HeartbeatArrayReadRules) {
  const std::string head = R"({"operation_id":"o","attempt_id":"a","fence_token":7,)";
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"[" + head + R"("result":"get","value_base64":"dg=="}])", "ok"},
      {"[" + head + R"("result":"set","value_base64":"dg=="}])", "ok"},
      {"[" + head + R"("result":0,"value_base64":null,"x":[]}])", "ok"},
      {"{}", "invalid type: map, expected a sequence at line 1 column 0"},
      {R"([["o","a",7,"get"]])",
       "invalid type: sequence, expected struct AgentRequestStateResult at line 1 column 1"},
      {R"([{"operation_id":"o","attempt_id":"a","fence_token":-1,"result":"get"}])",
       "invalid value: integer `-1`, expected u64 at line 1 column 54"},
      {R"([{"operation_id":"o","attempt_id":"a","fence_token":7.0,"result":"get"}])",
       "invalid type: floating point `7.0`, expected u64 at line 1 column 55"},
      {R"([{"operation_id":"o","fence_token":7}])",
       "missing field `attempt_id` at line 1 column 37"},
      {R"([{"operation_id":"o","attempt_id":"a","fence_token":7}])",
       "missing field `result` at line 1 column 54"},
      {R"([{"result":"get","attempt_id":"a","fence_token":7}])",
       "missing field `operation_id` at line 1 column 50"},
      {"[" + head + R"("result":"get","result":"set"}])",
       "duplicate field `result` at line 1 column 84"},
      {"[" + head + R"("result":"get","value_base64":"","value_base64":""}])",
       "duplicate field `value_base64` at line 1 column 105"},
      {"[" + head + R"("attempt_id":"b","result":"get"}])",
       "duplicate field `attempt_id` at line 1 column 66"},
      {"[" + head + R"("result":"del"}])",
       "unknown variant `del`, expected `get` or `set` at line 1 column 69"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(deserialize_agent_request_state_results(c.text)), c.error) << c.text;
  }
  auto r = deserialize_agent_request_state_results("[" + head +
                                                   R"("result":"set","value_base64":"x"}])");
  ASSERT_TRUE(r);
  EXPECT_TRUE(std::holds_alternative<AgentRequestStateSet>((*r)[0].payload));
}

TEST(AgentRequestStateResult, WriterLeavesAbsentValueOut) {
  AgentRequestStateResult get{"o", "a", 9, AgentRequestStateGet{}};
  EXPECT_EQ(json::write(get),
            R"({"operation_id":"o","attempt_id":"a","fence_token":9,"result":"get"})");
  get.payload = AgentRequestStateGet{"dg=="};
  EXPECT_EQ(json::write(get),
            R"({"operation_id":"o","attempt_id":"a","fence_token":9,"result":"get",)"
            R"("value_base64":"dg=="})");
  EXPECT_EQ(json::write(AgentRequestStateResult{"o", "a", 1, AgentRequestStateSet{}}),
            R"({"operation_id":"o","attempt_id":"a","fence_token":1,"result":"set"})");
}

}  // namespace
}  // namespace cov::agent
