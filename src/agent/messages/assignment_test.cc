/*
 * Checks how assignments and their inputs are read from JSON and written back. Most assignment
 * cases start from one minimal object text, extended, cut or patched as strings, then compare the
 * parsed value, the written text or the error message. Expected texts are exact, so a change to
 * key order, omit rules or error wording in the tables shows up here.
 */
#include "agent/messages/assignment.h"

#include <gtest/gtest.h>

#include "agent/messages/test_support.h"

namespace cov::agent {
namespace {

using test::text_outcome;

// The 13 required keys, in declared order.
constexpr std::string_view kRequired =
    R"("attempt_id":"at","fence_token":5,"function_run_id":"fr","request_id":"rq",)"
    R"("namespace":"ns","application":"app","application_version":"v","function":"fn",)"
    R"("timeout_ms":1000,"initialization_timeout_ms":200,"inputs":[],)"
    R"("call_metadata_base64":"","application_code_sha256":"ab")";

// The extra text lands just before the closing brace, so it must bring its own leading comma.
std::string assignment(std::string_view extra = "") {
  return "{" + std::string(kRequired) + std::string(extra) + "}";
}

TEST(Assignment, RequiredKeysOnlyReadAndWriteBack) {
  auto a = json::read<AgentAssignment>(assignment());
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_TRUE(a->project_id.empty());
  EXPECT_TRUE(a->request_headers.empty() && a->execution_history.empty() &&
              a->secret_references.empty() && a->resolved_environment.empty());
  EXPECT_FALSE(a->application_code_blob || a->application_code_read || a->credential_grant);
  std::string out;
  serialize_agent_assignment(*a, out);
  // Exact equality works because the base text is already in declared order without spaces; it
  // also proves that untouched defaults add no keys.
  EXPECT_EQ(out, assignment());
  // Absent-or-null records read alike and are never written as null.
  auto nulls = json::read<AgentAssignment>(assignment(
      R"(,"application_code_blob":null,"application_code_read":null,"credential_grant":null)"));
  ASSERT_TRUE(nulls);
  // Explicit nulls must leave the same value as missing keys, so a later write omits them as well.
  EXPECT_EQ(*nulls, *a);
}

TEST(Assignment, ReadFailures) {
  // Cuts a key and its value out of the base text. The value is taken to end at the next comma,
  // which holds because no value there contains one.
  auto without = [](std::string_view key) {
    std::string s = assignment();
    std::size_t at = s.find("\"" + std::string(key) + "\"");
    std::size_t end = s.find(',', at);
    // The last key has no comma after it, so the cut stops at the closing brace.
    if (end == std::string::npos) end = s.size() - 1;
    s.erase(at, end - at + (s[end] == ',' ? 1 : 0));
    // Cutting the last key leaves its predecessor's comma: ..."",} becomes ...""}.
    if (s[s.size() - 2] == ',') s.erase(s.size() - 2, 1);
    return s;
  };
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {without("application_code_sha256"), "missing field `application_code_sha256`"},
      {without("inputs"), "missing field `inputs`"},
      {assignment(R"(,"project_id":null)"), "invalid type: null, expected a string"},
      {assignment(R"(,"execution_history":null)"), "invalid type: null, expected a sequence"},
      {assignment(R"(,"fence_token":6)"), "duplicate field `fence_token`"},
      {"7", "invalid type: integer `7`, expected struct AgentAssignment"},
  };
  for (const Case& c : cases) {
    std::string got = text_outcome<AgentAssignment>(c.text);
    // Drops the position suffix, so these cases don't depend on where in the text the error is
    // found.
    EXPECT_EQ(got.substr(0, got.find(" at line")), c.error) << c.text;
  }
  // The first missing key in declared order is named.
  std::string no_attempt = without("attempt_id");
  std::string neither = no_attempt;
  // Sixteen characters are "function":"fn", with its comma, which leaves the object well formed.
  neither.erase(neither.find(R"("function":"fn",)"), 16);
  // The first 28 characters reach into " at line", which proves that the message names attempt_id
  // and nothing more.
  EXPECT_EQ(text_outcome<AgentAssignment>(neither).substr(0, 28), "missing field `attempt_id` a");
  // Unsigned fields reject a sign, an exponent, a fraction and a string. The last number is 2^64,
  // one more than 64 bits can hold.
  for (const char* bad : {R"("fence_token":-1)", R"("fence_token":1e3)", R"("timeout_ms":1.5)",
                          R"("timeout_ms":"1")", R"("timeout_ms":18446744073709551616)"}) {
    std::string s = assignment();
    std::string key = std::string(bad).substr(0, std::string(bad).find(':'));
    // The quotes are part of the search, so "timeout_ms" can't match inside
    // "initialization_timeout_ms".
    std::size_t at = s.find(key);
    // Swaps the member up to its comma, which stays; this needs a key that is not the last one.
    s.replace(at, s.find(',', at) - at, bad);
    EXPECT_NE(text_outcome<AgentAssignment>(s), "ok") << s;
  }
}

TEST(Assignment, PositionalForm) {
  // Eighteen values, ending at the required digest. The omitted or unset fields before it need
  // placeholders here: an empty string for project_id, null for the blob and read plan.
  const std::string head =
      R"(["at",5,"fr","rq","","ns","app","v","fn",1000,200,[],[],"","",null,null,"ab")";
  auto from_object = json::read<AgentAssignment>(assignment());
  auto from_18 = json::read<AgentAssignment>(head + "]");
  ASSERT_TRUE(from_18) << from_18.error().text();
  EXPECT_EQ(*from_18, *from_object);
  // The five values after the digest spell out the defaults, making 23, so the result must equal
  // the shorter form.
  auto from_23 = json::read<AgentAssignment>(head + R"(,[],[],"",null,[]])");
  ASSERT_TRUE(from_23);
  EXPECT_EQ(*from_23, *from_object);
  // Both arrays stop before the digest, the eighteenth value. The first has 17 values. The second
  // has 14, but the three fields after them can take defaults, so reading also gets as far as 17
  // and reports that length. The column is that of the closing bracket, 72 and 59.
  EXPECT_EQ(text_outcome<AgentAssignment>(
                R"(["at",5,"fr","rq","","ns","app","v","fn",1000,200,[],[],"","",null,null])"),
            "invalid length 17, expected struct AgentAssignment with 23 elements at line 1 column "
            "72");
  // Trailing optional values may be left off before the required digest too.
  EXPECT_EQ(text_outcome<AgentAssignment>(
                R"(["at",5,"fr","rq","","ns","app","v","fn",1000,200,[],[],""])"),
            "invalid length 17, expected struct AgentAssignment with 23 elements at line 1 column "
            "59");
}

// Feeds in accepted alternative spellings and expects one normal form back. A header pair
// ["x-h","1"] becomes an object with name and value, read plan headers come out sorted, the
// default content type in the history result disappears, and the missing timeout_ms of the
// function call is written as null.
TEST(Assignment, FullRoundTripAndNestedWriters) {
  // The normal spelling. The pinned version below gives the same id in capitals and braces, and
  // must be written like this.
  const std::string uuid = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  const std::string text = assignment(
      R"(,"project_id":"p","request_headers":[["x-h","1"]],"application_code_base64":"QUJD",)"
      R"("application_code_blob":{"uri":"blob://b/k","size_bytes":3,"sha256":"ab"},)"
      R"("application_code_read":{"url":"https://r","method":"GET","headers":{"b":"2","a":"1"},)"
      R"("expires_at_ms":9},)"
      R"("execution_history":[{"sequence":1,"command":{"type":"function_call","updates":)"
      R"({"operations":[],"output_function_call_id":"c"}},"result":{"type":"function_call",)"
      R"("result":{"outcome":"success","output":"","content_type":"application/octet-stream"}},)"
      R"("created_at_ms":1,"updated_at_ms":2}],)"
      R"("secret_references":[{"secret_id":"s","target":"T","version_policy":{"pinned":[")" +
      std::string("{67E55044-10B1-426F-9247-BB680E5FE0C8}") +
      R"("]}}],"credential_transport_identity":"id",)"
      R"("credential_grant":{"grant_id":")" +
      uuid +
      R"(","bearer_token":"tok","expires_at_ms":3},)"
      R"("resolved_environment":[{"target":"T","value":"v"}])");
  auto a = json::read<AgentAssignment>(text);
  ASSERT_TRUE(a) << a.error().text();
  std::string out;
  serialize_agent_assignment(*a, out);
  // Keys stay in declared order; the project id sits before "namespace".
  EXPECT_EQ(out,
            R"({"attempt_id":"at","fence_token":5,"function_run_id":"fr","request_id":"rq",)"
            R"("project_id":"p","namespace":"ns","application":"app","application_version":"v",)"
            R"("function":"fn","timeout_ms":1000,"initialization_timeout_ms":200,"inputs":[],)"
            R"("request_headers":[{"name":"x-h","value":"1"}],"call_metadata_base64":"",)"
            R"("application_code_base64":"QUJD",)"
            R"("application_code_blob":{"uri":"blob://b/k","size_bytes":3,"sha256":"ab"},)"
            R"("application_code_read":{"url":"https://r","method":"GET",)"
            R"("headers":{"a":"1","b":"2"},"expires_at_ms":9},)"
            R"("application_code_sha256":"ab",)"
            R"("execution_history":[{"sequence":1,"command":{"type":"function_call","updates":)"
            R"({"operations":[],"output_function_call_id":"c"},"timeout_ms":null},)"
            R"("result":{"type":"function_call","result":{"outcome":"success","output":""}},)"
            R"("created_at_ms":1,"updated_at_ms":2}],)"
            R"("secret_references":[{"secret_id":"s","target":"T","version_policy":{"pinned":)"
            R"({"version_id":")" +
                uuid +
                R"("}}}],"credential_transport_identity":"id",)"
                R"("credential_grant":{"grant_id":")" +
                uuid +
                R"(","bearer_token":"tok","expires_at_ms":3},)"
                R"("resolved_environment":[{"target":"T","value":"v"}]})");
  // The written text differs from the input, so reading it again shows that normalizing lost
  // nothing.
  auto again = json::read<AgentAssignment>(out);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *a);
}

// Pairs an input text with what writing it back must give. An empty object and an empty array both
// yield the defaults, and content_type is written even then. The unknown key x is dropped, and
// data_base64 passes through although "not checked" is not valid base64.
TEST(Assignment, InputForms) {
  struct Case {
    std::string text;
    std::string written;
  } cases[] = {
      {"{}", R"({"metadata_base64":"","content_type":"application/octet-stream"})"},
      {"[]", R"({"metadata_base64":"","content_type":"application/octet-stream"})"},
      {R"({"blob":{"uri":"u","size_bytes":0,"sha256":"e3"},"read":null})",
       R"({"blob":{"uri":"u","size_bytes":0,"sha256":"e3"},"metadata_base64":"",)"
       R"("content_type":"application/octet-stream"})"},
      {R"({"source_function_call_id":"c","data_base64":"not checked","metadata_base64":"m",)"
       R"("content_type":"text/plain","x":1})",
       R"({"source_function_call_id":"c","data_base64":"not checked","metadata_base64":"m",)"
       R"("content_type":"text/plain"})"},
      {R"({"source_function_call_id":null,"data_base64":""})",
       R"({"metadata_base64":"","content_type":"application/octet-stream"})"},
  };
  for (const Case& c : cases) {
    auto in = json::read<AgentInput>(c.text);
    ASSERT_TRUE(in) << c.text << ": " << in.error().text();
    EXPECT_EQ(json::write(*in), c.written);
  }
  // The field may be missing or empty but not null. Column 19 is the last letter of null.
  EXPECT_EQ(text_outcome<AgentInput>(R"({"data_base64":null})"),
            "invalid type: null, expected a string at line 1 column 19");
  EXPECT_EQ(text_outcome<AgentInput>("1"),
            "invalid type: integer `1`, expected struct AgentInput at line 1 column 1");
}

}  // namespace
}  // namespace cov::agent
