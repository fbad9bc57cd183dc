/*
 * Fixes the exact text the language runner is given for each kind of input. One test compares
 * hand-built inputs with literal JSON, so key order, escapes and omitted members all count. The
 * other checks that an assignment wrapped as an input has the same bytes as when it is serialized
 * alone.
 */
#include "agent/messages/runner_input.h"

#include <gtest/gtest.h>

#include "agent/messages/test_support.h"

namespace cov::agent {
namespace {

TEST(SdkInput, WrittenForms) {
  BlobReference blob{"blob://b/k", 2, "ab"};
  AgentReadPlan read{"https://r", "GET", {}, 7};
  struct Case {
    SdkInput input;
    std::string text;
  } cases[] = {
      {SdkShutdownInput{}, R"({"type":"shutdown"})"},
      {SdkCancelInput{"a\"1\n\x01"}, R"({"type":"cancel","attempt_id":"a\"1\n\u0001"})"},
      {SdkCallResultInput{"a", "c", AgentCallSuccess{"", blob, read, "", "text/plain"}},
       R"({"type":"call_result","attempt_id":"a","function_call_id":"c","outcome":"success",)"
       R"("blob":{"uri":"blob://b/k","size_bytes":2,"sha256":"ab"},)"
       R"("read":{"url":"https://r","method":"GET","expires_at_ms":7},)"
       R"("metadata_base64":"","content_type":"text/plain"})"},
      {SdkCallResultInput{"a", "c",
                          AgentCallSuccess{"eA==", std::nullopt, std::nullopt,
                                           "bQ==", std::string(kDefaultContentType)}},
       R"({"type":"call_result","attempt_id":"a","function_call_id":"c","outcome":"success",)"
       R"("output_base64":"eA==","metadata_base64":"bQ==",)"
       R"("content_type":"application/octet-stream"})"},
      {SdkCallResultInput{"a", "c", AgentCallSuccess{}},
       R"({"type":"call_result","attempt_id":"a","function_call_id":"c","outcome":"success",)"
       R"("metadata_base64":"","content_type":"application/octet-stream"})"},
      {SdkCallResultInput{"a", "c", AgentCallFailure{FailureReason::kSandboxLost}},
       R"({"type":"call_result","attempt_id":"a","function_call_id":"c","outcome":"failure",)"
       R"("reason":"sandbox_lost"})"},
      {SdkCallResultInput{"a", "c", AgentCallTimedOut{}},
       R"({"type":"call_result","attempt_id":"a","function_call_id":"c","outcome":"timed_out"})"},
      {SdkRequestStateResultInput{AgentRequestStateResult{"o", "a", 12, AgentRequestStateGet{}}},
       R"({"type":"request_state_result","result":{"operation_id":"o","attempt_id":"a",)"
       R"("fence_token":12,"result":"get"}})"},
      {SdkRequestStateResultInput{
           AgentRequestStateResult{"o", "a", 12, AgentRequestStateGet{"dg=="}}},
       R"({"type":"request_state_result","result":{"operation_id":"o","attempt_id":"a",)"
       R"("fence_token":12,"result":"get","value_base64":"dg=="}})"},
      {SdkRequestStateResultInput{AgentRequestStateResult{"o", "a", 1, AgentRequestStateSet{}}},
       R"({"type":"request_state_result","result":{"operation_id":"o","attempt_id":"a",)"
       R"("fence_token":1,"result":"set"}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(write_sdk_input(c.input), c.text);
}

TEST(SdkInput, AssignmentAsThePreparedCopy) {
  auto a = json::read<AgentAssignment>(
      R"({"attempt_id":"at","fence_token":5,"function_run_id":"fr","request_id":"rq",)"
      R"("namespace":"ns","application":"app","application_version":"v","function":"fn",)"
      R"("timeout_ms":1,"initialization_timeout_ms":2,"inputs":[{"data_base64":"eA=="}],)"
      R"("call_metadata_base64":"","application_code_sha256":"ab",)"
      R"("resolved_environment":[{"target":"K","value":"caf\u00e9"}]})");
  ASSERT_TRUE(a) << a.error().text();
  // This copy is made by the assignment's own serializer, independently of the input writer.
  std::string assignment;
  serialize_agent_assignment(*a, assignment);
  // The wrapper may add nothing but its tag and key around that copy; any difference in member
  // order, defaults or escaping between the two ways of writing would show up here.
  std::string text = write_sdk_input(SdkAssignmentInput{*a});
  EXPECT_EQ(text, R"({"type":"assignment","assignment":)" + assignment + "}");
  // Non-ASCII text is written unchanged.
  EXPECT_NE(text.find("caf\xc3\xa9"), std::string::npos);
}

}  // namespace
}  // namespace cov::agent
