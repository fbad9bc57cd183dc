/*
 * Pins down how execution history records are read from JSON and written back, down to the exact
 * error text and column. The first two tests turn each row into one string, "ok" or the error,
 * first for whole entries and then mainly for commands and results read alone. The last test
 * parses a row, writes it, compares the text with the expected form and parses that text again.
 * Many entry rows share one small function-call command, which entry() wraps with the members that
 * vary.
 */
#include "agent/messages/history.h"

#include <gtest/gtest.h>

#include <vector>

#include "agent/messages/test_support.h"

namespace cov::agent {
namespace {

using test::text_outcome;

// Its 82 characters count towards a column expected below: "[1," plus this plus "]" puts the
// closing bracket on column 86. It carries no timeout_ms, so the writer test can show an absent
// time-out coming back as null.
constexpr std::string_view kCommand =
    R"({"type":"function_call","updates":{"operations":[],"output_function_call_id":"c"}})";

// The members go in just before the closing brace, so a non-empty argument must begin with a
// comma, as in `,"result":null`. An empty argument gives an entry with no result key at all, which
// is still accepted.
std::string entry(std::string_view members) {
  return std::string(R"({"sequence":1,"command":)") + std::string(kCommand) +
         R"(,"created_at_ms":2,"updated_at_ms":3)" + std::string(members) + "}";
}

// The columns show how far the reader had got. A missing field is noticed at the closing brace
// (column 32 for the row without command), a repeated key at the end of its second name (column
// 24), and a bad number at its last digit (column 14 for -1). Object members may come in any order
// and unknown ones are skipped, nested content included. 18446744073709551615 is the largest u64,
// so sequence must not pass through a signed or floating type on its way in.
TEST(ExecutionHistory, EntryReadRules) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {entry(""), "ok"},
      {entry(R"(,"result":null,"unknown":{"x":[1,2,{}]})"), "ok"},
      {std::string(
           R"({"updated_at_ms":3,"result":null,"sequence":1,"created_at_ms":2,"command":)") +
           std::string(kCommand) + "}",
       "ok"},
      {R"({"sequence":18446744073709551615,"command":["request_state",["get","k"]],)"
       R"("created_at_ms":0,"updated_at_ms":0})",
       "ok"},
      {R"({"sequence":1,"created_at_ms":2})", "missing field `command` at line 1 column 32"},
      {R"({"sequence":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 14"},
      {R"({"sequence":1.5})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 15"},
      {R"({"sequence":1,"sequence":1})", "duplicate field `sequence` at line 1 column 24"},
      {R"({"command":null})",
       "invalid type: null, expected internally tagged enum ExecutionHistoryCommand at line 1 "
       "column 15"},
      {R"("x")",
       "invalid type: string \"x\", expected struct ExecutionHistoryEntry at line 1 "
       "column 3"},
      // The array form: only `result` may be left out, and not before later fields.
      {std::string("[1,") + std::string(kCommand) + ",null,2,3]", "ok"},
      {std::string("[1,") + std::string(kCommand) + "]",
       "invalid length 3, expected struct ExecutionHistoryEntry with 5 elements at line 1 "
       "column 86"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text_outcome<ExecutionHistoryEntry>(c.text), c.error) << c.text;
  }
}

// The array form lists the tag and then the variant's members, so in `["function_call",[[],"c"]]`
// the inner array is updates, itself given by position. Lengths in errors leave the tag out:
// `["function_call"]` counts as 0. A numeric tag is refused at the top level but accepted in the
// nested operation, where 0 picks the variant whose other member is key. In the last check column
// 48 is the closing brace of the command object, so its fault is reported before the entry's own
// missing updated_at_ms is noticed.
TEST(ExecutionHistory, CommandAndResultReadRules) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"updates":{"operations":[],"output_function_call_id":"c"},"type":"function_call"})",
       "ok"},
      {R"({"type":"request_state","operation":{"operation":"set","key":"k","value_base64":""}})",
       "ok"},
      {R"(["function_call",[[],"c"]])", "ok"},
      {R"({"type":"reduce"})",
       "unknown variant `reduce`, expected `function_call` or `request_state` at line 1 "
       "column 16"},
      {R"({"type":1})",
       "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
      {R"({"updates":{}})", "missing field `type` at line 1 column 14"},
      {R"({"type":"function_call"})", "missing field `updates`"},
      {R"({"type":"function_call","updates":{"operations":[],"output_function_call_id":"c"},)"
       R"("timeout_ms":-1})",
       "invalid value: integer `-1`, expected u64"},
      {R"(["function_call"])",
       "invalid length 0, expected struct variant ExecutionHistoryCommand::FunctionCall with 2 "
       "elements"},
      {R"(["request_state"])",
       "invalid length 0, expected struct variant ExecutionHistoryCommand::RequestState with 1 "
       "element"},
      // The nested operation is buffered: an index tag is taken; unknown keys are not.
      {R"({"type":"request_state","operation":{"operation":0,"key":"k","v":1}})",
       "unknown field `v`, expected `key`"},
      {R"(5)",
       "invalid type: integer `5`, expected internally tagged enum ExecutionHistoryCommand "
       "at line 1 column 1"},
  };
  // Read alone, the variant's members are matched after the text is done,
  // so those faults carry no position of their own.
  for (const Case& c : cases) {
    EXPECT_EQ(text_outcome<ExecutionHistoryCommand>(c.text), c.error) << c.text;
  }
  // The expected count is that of the variant's members without the tag: one for either kind of
  // result, against two for the function-call command, which also has timeout_ms.
  EXPECT_EQ(text_outcome<ExecutionHistoryResult>(R"(["function_call"])"),
            "invalid length 0, expected struct variant ExecutionHistoryResult::FunctionCall with 1 "
            "element");
  EXPECT_EQ(text_outcome<ExecutionHistoryResult>(R"(["request_state"])"),
            "invalid length 0, expected struct variant ExecutionHistoryResult::RequestState with 1 "
            "element");
  // The whole of null is consumed before its type is refused, so the column is 4, its last
  // character.
  EXPECT_EQ(text_outcome<ExecutionHistoryResult>(R"(null)"),
            "invalid type: null, expected internally tagged enum ExecutionHistoryResult at line 1 "
            "column 4");
  // The value is decoded from base64 during the read, and "%" is character code 37 at offset 0,
  // outside the alphabet. The decoder's message comes through unchanged, with no position added.
  EXPECT_EQ(text_outcome<ExecutionHistoryResult>(
                R"({"type":"request_state","result":{"type":"get","value":"%"}})"),
            "Invalid symbol 37, offset 0.");
  // Nested in an entry, such a fault takes the position where the enclosing
  // entry stops.
  EXPECT_EQ(text_outcome<ExecutionHistoryEntry>(
                R"({"sequence":1,"command":{"type":"function_call"},"created_at_ms":2})"),
            "missing field `updates` at line 1 column 48");
}

// Differently spelled inputs end up in one form: tag first, members in table order, names for
// indexes and objects for arrays. In the second row the positional 4, command, result, 5, 6 become
// named members, and a get without a value is written with null, although an absent entry result
// is dropped. The third row keeps a timeout_ms of 0 distinct from an absent one and shortens
// `{"cancelled":{}}` to "cancelled". In the fourth, result tag 1 becomes "set".
TEST(ExecutionHistory, WriterForms) {
  struct Case {
    std::string text;
    std::string written;
  } cases[] = {
      // No result: the key is left out; no time-out: written as null.
      {entry(R"(,"result":null)"),
       R"({"sequence":1,"command":{"type":"function_call","updates":{"operations":[],)"
       R"("output_function_call_id":"c"},"timeout_ms":null},"created_at_ms":2,"updated_at_ms":3})"},
      {R"([4,{"type":"request_state","operation":{"key":"k","operation":"get"}},)"
       R"({"type":"request_state","result":{"type":"get"}},5,6])",
       R"({"sequence":4,"command":{"type":"request_state","operation":{"operation":"get","key":"k"}},)"
       R"("result":{"type":"request_state","result":{"type":"get","value":null}},)"
       R"("created_at_ms":5,"updated_at_ms":6})"},
      {R"({"sequence":7,"command":{"type":"function_call","timeout_ms":0,)"
       R"("updates":{"operations":[],"output_function_call_id":"c"}},)"
       R"("result":{"type":"function_call","result":{"outcome":"failure","reason":{"cancelled":{}}}},)"
       R"("created_at_ms":0,"updated_at_ms":0})",
       R"({"sequence":7,"command":{"type":"function_call","updates":{"operations":[],)"
       R"("output_function_call_id":"c"},"timeout_ms":0},)"
       R"("result":{"type":"function_call","result":{"outcome":"failure","reason":"cancelled"}},)"
       R"("created_at_ms":0,"updated_at_ms":0})"},
      {R"({"sequence":8,"command":["request_state",["set","k","dg=="]],)"
       R"("result":["request_state",[1]],"created_at_ms":0,"updated_at_ms":0})",
       R"({"sequence":8,"command":{"type":"request_state","operation":{"operation":"set","key":"k",)"
       R"("value_base64":"dg=="}},"result":{"type":"request_state","result":{"type":"set"}},)"
       R"("created_at_ms":0,"updated_at_ms":0})"},
  };
  for (const Case& c : cases) {
    auto e = json::read<ExecutionHistoryEntry>(c.text);
    // An ASSERT is needed because the next line dereferences the value; a failure here ends the
    // test, so later rows are not tried.
    ASSERT_TRUE(e) << c.text << ": " << e.error().text();
    std::string w = json::write(*e);
    EXPECT_EQ(w, c.written);
    // The written text must itself be readable and give an equal record. Comparing records as well
    // as text shows that leaving out a key or writing null loses nothing.
    auto again = json::read<ExecutionHistoryEntry>(w);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *e);
  }
  auto empty = json::read<std::vector<ExecutionHistoryEntry>>("[]");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // A container of the wrong kind is refused before its opening brace is consumed, hence column 0,
  // where the scalar null above gave column 4.
  EXPECT_EQ(text_outcome<std::vector<ExecutionHistoryEntry>>("{}"),
            "invalid type: map, expected a sequence at line 1 column 0");
}

}  // namespace
}  // namespace cov::agent
