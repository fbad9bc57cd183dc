/*
 * Pins which texts read_sdk_output accepts, what value they give, and the exact wording of
 * refusals. Accepted texts also go through write_sdk_output and back, so reader and writer are
 * held to each other. Refusals pass through outcome, which turns a result into one string, "ok" or
 * the error, that can be compared directly. The last test fixes how deeply a text may nest. The
 * tests share no mutable state and do not depend on their order.
 */
#include "agent/messages/runner_output.h"

#include <gtest/gtest.h>

#include <string>

#include "agent/messages/test_support.h"

namespace cov::agent {
namespace {

using test::outcome;

// The reason names as the reader prints them, so their order and backquotes matter. A reason
// added, renamed or moved in the wire table has to be followed here, or the `timeout` row of
// FailureTexts fails.
constexpr const char kAllReasons[] =
    "one of `internal_error`, `function_error`, `function_timeout`, `request_error`, "
    "`cancelled`, `out_of_memory`, `agent_lost`, `runtime_lost`, `sandbox_lost`, "
    "`credential_rejected`, `credential_unavailable`, `replay_event_history_mismatch`";

// Covers both shapes of a message. In an object the tag may come after other members; in an array
// it comes first and the members follow in table order. Optional or defaulted members at the end
// of an array may be left out: ["watch","a","c"] has no timeout, and the call ["d","g",[]] gets an
// empty call_metadata_base64. The "not base64" row shows that the reader does not decode such
// texts.
TEST(SdkOutput, ReadsEveryMessage) {
  struct Case {
    // Neighbouring raw literals join into one text, so a row split over several source lines
    // contains no newline. The last row uses an ordinary literal because its \n, \t and \r must be
    // real white space.
    std::string text;
    // A message struct converts to the variant by itself, so a row can name it directly. For
    // timeout_ms, absent and null both give nullopt, while 0 stays a value of its own.
    SdkOutput expected;
  } cases[] = {
      {R"({"type":"initialized","anything":[1,{"x":null}],"type2":1})", SdkInitialized{}},
      {R"(["initialized"])", SdkInitialized{}},
      {R"({"attempt_id":"a","type":"suspend"})", SdkSuspend{"a"}},
      {R"({"type":"resume","attempt_id":"a"})", SdkResume{"a"}},
      {R"(["progress","a","half"])", SdkProgress{"a", "half"}},
      {R"({"type":"call_batch","attempt_id":"a","calls":[]})", SdkCallBatch{"a", {}}},
      {R"({"type":"call_batch","attempt_id":"a","calls":[{"function_call_id":"c",)"
       R"("function_name":"f","inputs":[{"source":"data","data_base64":"eA==",)"
       R"("content_type":"t"},{"source":0,"function_call_id":"p"}]},["d","g",[]]]})",
       SdkCallBatch{
           "a",
           {SdkFunctionCall{
                "c", "f", {SdkDataArgument{"eA==", "", "t"}, SdkFunctionRunOutput{"p"}}, ""},
            SdkFunctionCall{"d", "g", {}, ""}}}},
      {R"({"type":"watch","attempt_id":"a","function_call_id":"c","timeout_ms":null})",
       SdkWatch{"a", "c", std::nullopt}},
      {R"({"type":"watch","attempt_id":"a","function_call_id":"c"})",
       SdkWatch{"a", "c", std::nullopt}},
      {R"({"type":"watch","attempt_id":"a","function_call_id":"c","timeout_ms":0})",
       SdkWatch{"a", "c", 0}},
      {R"(["watch","a","c"])", SdkWatch{"a", "c", std::nullopt}},
      {R"({"type":"request_state","attempt_id":"a","operation_id":"o",)"
       R"("operation":{"operation":1,"key":"k","value_base64":""}})",
       SdkRequestState{"a", "o", RequestStateSet{"k", ""}}},
      {R"({"type":"success","attempt_id":"a","result":{"type":"value",)"
       R"("output_base64":"not base64","content_type":"t"}})",
       SdkSuccess{"a", SdkValueResult{"not base64", "", "t"}}},
      {R"({"type":"success","attempt_id":"a","result":{"type":1,"output_function_call_id":"c"}})",
       SdkSuccess{"a", SdkCallGraphResult{"c"}}},
      {R"({"type":"failure","attempt_id":"a","reason":"cancelled"})",
       SdkFailure{"a", FailureReason::kCancelled, std::nullopt}},
      {R"({"type":"failure","attempt_id":"a","reason":{"cancelled":{}},"message":null})",
       SdkFailure{"a", FailureReason::kCancelled, std::nullopt}},
      {"\n [\"failure\",\"a\",\"agent_lost\",\"m\"] \t\r\n",
       SdkFailure{"a", FailureReason::kAgentLost, "m"}},
  };
  for (const Case& c : cases) {
    auto r = read_sdk_output(c.text);
    // Ends the test at the first refused row, because *r below needs a value. The streamed text is
    // evaluated only on failure, so error() is not called on a success.
    ASSERT_TRUE(r) << c.text << ": " << r.error();
    // Variant equality compares the alternative before the members, so a suspend for "a" does not
    // equal a resume for "a".
    EXPECT_EQ(*r, c.expected) << c.text;
    // What the writer makes reads back the same.
    auto again = read_sdk_output(write_sdk_output(*r));
    // Prints the written text and not c.text, since a failure here concerns what the writer made.
    ASSERT_TRUE(again) << write_sdk_output(*r);
    // Compares values, not texts: ["initialized"] and the object with extra keys both give
    // SdkInitialized, so the writer cannot restore the form that was read.
    EXPECT_EQ(*again, *r);
  }
}

TEST(SdkOutput, FailureTexts) {
  // An integer tag is refused for the message itself, as in {"type":3}, but is taken as an index
  // in a nested variant. There only the range matters: with two alternatives, "source":2 fails 0
  // <= i < 2.
  struct Case {
    std::string text;
    // Lengths in the array form leave out the tag: ["progress","a"] has length 1 where 2 are
    // wanted. Arrays that are too short and too long have different wordings;
    // ["failure","a","cancelled","m","x"] counts 4 against 3.
    std::string error;
  } cases[] = {
      // Parsing and the tag checks carry positions.
      {R"({"attempt_id":"a"})", "missing field `type` at line 1 column 18"},
      {"{\"attempt_id\":\"a\"\n}", "missing field `type` at line 2 column 1"},
      {R"({"type":3})",
       "invalid type: integer `3`, expected variant identifier at line 1 column 9"},
      {R"({"type":"watchh"})",
       "unknown variant `watchh`, expected one of `initialized`, `suspend`, `resume`, `progress`, "
       "`call_batch`, `watch`, `request_state`, `success`, `failure` at line 1 column 16"},
      {R"({"type":"suspend","type":"suspend"})", "duplicate field `type` at line 1 column 24"},
      {R"(5)",
       "invalid type: integer `5`, expected internally tagged enum SdkOutput at line 1 "
       "column 1"},
      {R"("suspend")",
       "invalid type: string \"suspend\", expected internally tagged enum "
       "SdkOutput at line 1 column 9"},
      {R"([])", "missing field `type` at line 1 column 2"},
      {R"({"type":"suspend","attempt_id":"a"} {"type":"suspend"})",
       "trailing characters at line 1 column 37"},
      {R"({"type":"suspend")", "EOF while parsing an object at line 1 column 17"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"type":"suspend","attempt_id":})", "expected value at line 1 column 32"},
      // Matching the members to the variant does not.
      {R"({"type":"suspend","attempt_id":"a","extra":1})",
       "unknown field `extra`, expected `attempt_id`"},
      {R"({"type":"progress"})", "missing field `attempt_id`"},
      {R"({"type":"progress","attempt_id":"a","attempt_id":"b","message":"m"})",
       "duplicate field `attempt_id`"},
      {R"({"type":"progress","attempt_id":1,"message":"m"})",
       "invalid type: integer `1`, expected a string"},
      {R"({"type":"watch","attempt_id":"a","function_call_id":"c","timeout_ms":-5})",
       "invalid value: integer `-5`, expected u64"},
      {R"({"type":"watch","attempt_id":"a","function_call_id":"c","timeout_ms":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"type":"failure","attempt_id":"a","reason":"timeout"})",
       std::string("unknown variant `timeout`, expected ") + kAllReasons},
      {R"({"type":"failure","attempt_id":"a"})", "missing field `reason`"},
      {R"({"type":"call_batch","attempt_id":"a","calls":{}})",
       "invalid type: map, expected a sequence"},
      {R"({"type":"call_batch","attempt_id":"a","calls":[{"function_call_id":"c",)"
       R"("function_name":"f","inputs":[],"parent_function_call_id":"p"}]})",
       "unknown field `parent_function_call_id`, expected one of `function_call_id`, "
       "`function_name`, `inputs`, `call_metadata_base64`"},
      {R"({"type":"call_batch","attempt_id":"a","calls":[{"function_call_id":"c",)"
       R"("function_name":"f","inputs":[{"source":"data","data_base64":"","metadata_base64":null,)"
       R"("content_type":"t"}]}]})",
       "invalid type: null, expected a string"},
      {R"({"type":"call_batch","attempt_id":"a","calls":[["c","f"]]})",
       "invalid length 2, expected struct SdkFunctionCall with 4 elements"},
      {R"({"type":"call_batch","attempt_id":"a","calls":[{"function_call_id":"c",)"
       R"("function_name":"f","inputs":[{"source":2}]}]})",
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {R"({"type":"call_batch","attempt_id":"a","calls":[{"function_call_id":"c",)"
       R"("function_name":"f","inputs":[7]}]})",
       "invalid type: integer `7`, expected internally tagged enum SdkFunctionArgument"},
      {R"({"type":"success","attempt_id":"a","result":{"type":"value","output_base64":"x"}})",
       "missing field `content_type`"},
      {R"({"type":"success","attempt_id":"a","result":{"type":"value","output_base64":"x",)"
       R"("content_type":"t","metadata":""}})",
       "unknown field `metadata`, expected one of `output_base64`, `metadata_base64`, "
       "`content_type`"},
      {R"({"type":"success","attempt_id":"a","result":"value"})",
       "invalid type: string \"value\", expected internally tagged enum SdkSuccessResult"},
      {R"({"type":"request_state","attempt_id":"a","operation_id":"o",)"
       R"("operation":{"operation":"get","key":"k","value_base64":"dg=="}})",
       "unknown field `value_base64`, expected `key`"},
      {R"({"type":"request_state","attempt_id":"a","operation_id":"o","operation":["set","k"]})",
       "invalid length 1, expected struct variant RequestStateOperation::Set with 2 elements"},
      // The array form.
      {R"(["suspend"])",
       "invalid length 0, expected struct variant SdkOutput::Suspend with 1 element"},
      {R"(["progress","a"])",
       "invalid length 1, expected struct variant SdkOutput::Progress with 2 elements"},
      {R"(["suspend","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["failure","a","cancelled","m","x"])",
       "invalid length 4, expected 3 elements in sequence"},
      {R"(["initialized",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["success","a",["value","o"]])",
       "invalid length 2, expected struct variant SdkSuccessResult::Value with 3 elements"},
      {R"(["success","a",["call_graph"]])",
       "invalid length 0, expected struct variant SdkSuccessResult::CallGraph with 1 element"},
      {R"(["call_batch","a",[[ "c","f",[["data","d"]] ]]])",
       "invalid length 2, expected struct variant SdkFunctionArgument::Data with 3 elements"},
      {R"(["call_batch","a",[[ "c","f",[["function_run_output"]] ]]])",
       "invalid length 0, expected struct variant SdkFunctionArgument::FunctionRunOutput with 1 "
       "element"},
  };
  // A row whose text is wrongly accepted yields "ok", which matches none of the expected errors,
  // so it fails too. EXPECT lets the remaining rows run.
  for (const Case& c : cases) EXPECT_EQ(outcome(read_sdk_output(c.text)), c.error) << c.text;
}

// The nesting sits under a key that "initialized" ignores, which shows that skipped values count
// towards the limit as well.
TEST(SdkOutput, DepthLimit) {
  auto nested = [](int depth) {
    std::string s = R"({"type":"initialized","x":)";
    // Starts at 1 because the outer object is already the first level: depth 127 gives 126 arrays
    // inside one object.
    for (int i = 1; i < depth; ++i) s += '[';
    for (int i = 1; i < depth; ++i) s += ']';
    return s + "}";
  };
  EXPECT_EQ(outcome(read_sdk_output(nested(127))), "ok");
  // The text before the first bracket is 26 characters long and 127 brackets follow, so column 153
  // is the bracket that would open level 128.
  EXPECT_EQ(outcome(read_sdk_output(nested(128))), "recursion limit exceeded at line 1 column 153");
}

}  // namespace
}  // namespace cov::agent
