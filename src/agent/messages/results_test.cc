/*
 * Covers the two records of a call's result: the live one, whose outcome members sit beside its
 * ids, and the history one, which holds decoded bytes. Live results are read straight from text,
 * so their errors carry a column. History results are read from already buffered content, so
 * theirs carry none. The writer test then sends history results out and back through the same
 * buffered path.
 */
#include "agent/messages/results.h"

#include <gtest/gtest.h>

#include <vector>

#include "agent/messages/test_support.h"

namespace cov::agent {
namespace {

using test::buffered_outcome;
using test::text_outcome;

// These 49 characters plus two braces make 51, the column expected when the outcome is missing.
constexpr std::string_view kIds = R"("watcher_id":"w","attempt_id":"a","fence_token":3)";

// The payload follows the ids directly, so it must start with its own comma unless it is empty.
std::string live(std::string_view payload) {
  return "{" + std::string(kIds) + std::string(payload) + "}";
}

// Payload members can be matched only once the whole object has been collected, so their faults
// are reported at its closing brace: the unknown tag "done" ends on column 67 but the error says
// 68. A repeated watcher_id belongs to the record itself and is caught at once, at the second key
// (column 30). Tag 1 selects failure, and the stray expires_at_ms is ignored. The array form is
// refused because the payload has no position of its own.
TEST(AgentFunctionCallResult, ReadRules) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {live(R"(,"outcome":"timed_out")"), "ok"},
      {live(R"(,"outcome":1,"reason":"cancelled","expires_at_ms":5)"), "ok"},
      {live(R"(,"outcome":"success","blob":{"uri":"u","size_bytes":1,"sha256":"s"})"), "ok"},
      {live(R"(,"outcome":3)"),
       "invalid value: integer `3`, expected variant index 0 <= i < 3 at line 1 column 63"},
      {live(R"(,"outcome":"done")"),
       "unknown variant `done`, expected one of `success`, `failure`, `timed_out` at line 1 "
       "column 68"},
      {live(""), "missing field `outcome` at line 1 column 51"},
      {live(R"(,"outcome":"failure")"), "missing field `reason` at line 1 column 71"},
      {live(R"(,"outcome":"success","read":null,"read":null)"),
       "duplicate field `read` at line 1 column 95"},
      {live(R"(,"outcome":"success","blob":["u",1,"s",2])"),
       "invalid length 4, expected 3 elements in sequence at line 1 column 92"},
      {R"({"attempt_id":"a","outcome":"timed_out"})",
       "missing field `watcher_id` at line 1 column 40"},
      {R"({"watcher_id":"w","watcher_id":"w"})",
       "duplicate field `watcher_id` at line 1 column 30"},
      {R"(["w","a",3,"timed_out"])",
       "invalid type: sequence, expected struct AgentFunctionCallResult at line 1 column 0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text_outcome<AgentFunctionCallResult>(c.text), c.error) << c.text;
  }
}

TEST(AgentFunctionCallResult, SuccessDefaults) {
  auto r = json::read<AgentFunctionCallResult>(live(R"(,"outcome":"success")"));
  ASSERT_TRUE(r);
  // The tag is the sole payload member given, so this checks that each field of a success may be
  // absent.
  const auto& s = std::get<AgentCallSuccess>(r->payload);
  EXPECT_EQ(s, (AgentCallSuccess{"", std::nullopt, std::nullopt, "", "application/octet-stream"}));
  // The tag may come after members that belong to its variant. The read plan is given by position:
  // url, method, headers, expiry. "not base64!" is accepted because the live record keeps the text
  // undecoded.
  auto full = json::read<AgentFunctionCallResult>(
      live(R"(,"content_type":"text/plain","outcome":"success","output_base64":"not base64!",)"
           R"("metadata_base64":"bQ==","read":["https://r","GET",{"h":"v"},9])"));
  ASSERT_TRUE(full);
  const auto& f = std::get<AgentCallSuccess>(full->payload);
  EXPECT_EQ(f.output_base64, "not base64!");
  EXPECT_EQ(f.read->headers.at("h"), "v");
  EXPECT_EQ(f.content_type, "text/plain");
}

// Here output and metadata are decoded, so faulty base64 fails the read: "eA=" lacks one padding
// character, and in "e===" the first "=" (code 61) comes too early, at offset 1. Extra members are
// ignored in an object, even for timed_out, but an extra array element is an error.
// `["success","eA=="]` passes since the members after output may be left out.
TEST(FunctionCallResult, ReadRulesFromBufferedContent) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"outcome":"success","output":""})", "ok"},
      {R"({"outcome":0,"output":"eA==","blob":null,"x":1})", "ok"},
      {R"(["success","eA=="])", "ok"},
      {R"(["failure","agent_lost"])", "ok"},
      {R"({"outcome":"timed_out","output":1})", "ok"},
      {R"({"outcome":"success"})", "missing field `output`"},
      {R"({"outcome":"success","output":"eA=","metadata":""})", "Invalid padding"},
      {R"({"outcome":"success","output":"","metadata":"e==="})", "Invalid symbol 61, offset 1."},
      {R"({"outcome":"success","output":"","output":""})", "duplicate field `output`"},
      {R"({"outcome":"failure"})", "missing field `reason`"},
      {R"({"outcome":3})", "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {R"(["success"])",
       "invalid length 0, expected struct variant FunctionCallResult::Success with 4 elements"},
      {R"(["failure"])",
       "invalid length 0, expected struct variant FunctionCallResult::Failure with 1 element"},
      {R"(["timed_out",1])", "invalid length 1, expected 0 elements in sequence"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(buffered_outcome<FunctionCallResult>(c.text), c.error) << c.text;
  }
}

// The first row shows the shortest success: output is written even when empty, while the absent
// blob, the empty metadata and the default content type are dropped. The second sets all four, and
// the bytes "x" and "m" come out as "eA==" and "bQ==".
TEST(FunctionCallResult, WriterForms) {
  BlobReference blob{"u", 1, "s"};
  struct Case {
    FunctionCallResult result;
    std::string text;
  } cases[] = {
      {FunctionCallSuccess{{""}, std::nullopt, {}, "application/octet-stream"},
       R"({"outcome":"success","output":""})"},
      {FunctionCallSuccess{{"x"}, blob, {"m"}, "text/plain"},
       R"({"outcome":"success","output":"eA==","blob":{"uri":"u","size_bytes":1,"sha256":"s"},)"
       R"("metadata":"bQ==","content_type":"text/plain"})"},
      {FunctionCallFailure{FailureReason::kFunctionTimeout},
       R"({"outcome":"failure","reason":"function_timeout"})"},
      {FunctionCallTimedOut{}, R"({"outcome":"timed_out"})"},
  };
  for (const Case& c : cases) {
    std::string w = json::write(c.result);
    EXPECT_EQ(w, c.text);
    // Equality here proves that the dropped members are restored to their defaults on reading.
    auto back = json::detail::read_buffered<FunctionCallResult>(test::buffered(w));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.result);
  }
  // The default content type given explicitly is not written back.
  auto r = json::detail::read_buffered<FunctionCallResult>(test::buffered(
      R"({"outcome":"success","output":"","content_type":"application/octet-stream"})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(json::write(*r), R"({"outcome":"success","output":""})");
}

}  // namespace
}  // namespace cov::agent
