#include "agent/messages/call_graph.h"

#include <gtest/gtest.h>

#include "agent/messages/test_support.h"

namespace cov::agent {
namespace {

using test::buffered_outcome;

TEST(CallGraph, ArgumentReadRulesFromBufferedContent) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"source":"data","data":"eA=="})", "ok"},
      {R"({"data":"","source":1})", "ok"},
      {R"(["function_run_output","c"])", "ok"},
      {R"({"source":2})", "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {R"({"source":"Data"})", "unknown variant `Data`, expected `function_run_output` or `data`"},
      {R"({"source":-1})", "invalid type: integer `-1`, expected variant identifier"},
      {R"({"source":1.0})", "invalid type: floating point `1.0`, expected variant identifier"},
      {R"({"source":null})", "invalid type: null, expected variant identifier"},
      {R"({"source":{}})", "invalid type: map, expected variant identifier"},
      {R"({"data":""})", "missing field `source`"},
      {R"({"source":"data","source":"data"})", "duplicate field `source`"},
      {R"([])", "missing field `source`"},
      {R"(["data"])",
       "invalid length 0, expected struct variant FunctionArgument::Data with 3 elements"},
      {R"(["function_run_output"])",
       "invalid length 0, expected struct variant FunctionArgument::FunctionRunOutput with 1 "
       "element"},
      {R"(["function_run_output","c","x"])", "invalid length 2, expected 1 element in sequence"},
      {R"(7)", "invalid type: integer `7`, expected internally tagged enum FunctionArgument"},
      {R"({"source":"data","data":"eA"})", "Invalid padding"},
      {R"({"source":"data","data":"-A=="})", "Invalid symbol 45, offset 0."},
      {R"({"source":"data","data":"_A=="})", "Invalid symbol 95, offset 0."},
      {R"({"source":"data","data":"eB=="})", "Invalid last symbol 66, offset 1."},
      {R"({"source":"data","data":null})", "invalid type: null, expected a string"},
      {R"({"source":"data","data":"","metadata":"!"})", "Invalid symbol 33, offset 0."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(buffered_outcome<FunctionArgument>(c.text), c.error) << c.text;
  }
}

TEST(CallGraph, ArgumentDefaultsAndOmission) {
  auto bare = json::detail::read_buffered<FunctionArgument>(
      test::buffered(R"({"source":"data","data":"eA=="})"));
  ASSERT_TRUE(bare);
  const auto& d = std::get<DataArgument>(*bare);
  EXPECT_EQ(d.data.value, "x");
  EXPECT_TRUE(d.metadata.empty());
  EXPECT_EQ(d.content_type, "application/octet-stream");
  EXPECT_EQ(json::write(*bare), R"({"source":"data","data":"eA=="})");

  struct Case {
    FunctionArgument arg;
    std::string text;
  } cases[] = {
      {DataArgument{{"x"}, {}, "application/octet-stream"}, R"({"source":"data","data":"eA=="})"},
      {DataArgument{{""}, {"m"}, "Application/Octet-Stream"},
       R"({"source":"data","data":"","metadata":"bQ==","content_type":"Application/Octet-Stream"})"},
      {FunctionRunOutput{"c1"}, R"({"source":"function_run_output","function_call_id":"c1"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(json::write(c.arg), c.text);
}

TEST(CallGraph, CallAndReduceRecords) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"(["c1",[],"f"])", "ok"},
      {R"({"function_call_id":"c","inputs":[],"function_name":"f","zzz":[{"q":1}]})", "ok"},
      {R"({"function_call_id":"c","inputs":[],"function_name":"f","function_name":"g"})",
       "duplicate field `function_name`"},
      {R"({"function_call_id":"c","function_name":"f"})", "missing field `inputs`"},
      {R"(["c1",[]])", "invalid length 2, expected struct FunctionCall with 5 elements"},
      {R"(["c1",[],"f","",null,1])", "invalid length 6, expected 5 elements in sequence"},
      {R"("c")", "invalid type: string \"c\", expected struct FunctionCall"},
      {R"({"function_call_id":"c","inputs":{},"function_name":"f"})",
       "invalid type: map, expected a sequence"},
  };
  for (const Case& c : cases) EXPECT_EQ(buffered_outcome<FunctionCall>(c.text), c.error) << c.text;
  EXPECT_EQ(buffered_outcome<ReduceOperation>(R"(["r",[]])"),
            "invalid length 2, expected struct ReduceOperation with 4 elements");
  EXPECT_EQ(buffered_outcome<GraphUpdates>(R"([[]])"),
            "invalid length 1, expected struct GraphUpdates with 2 elements");
  EXPECT_EQ(buffered_outcome<ComputeOperation>(R"(["reduce"])"),
            "invalid length 0, expected struct variant ComputeOperation::Reduce with 1 element");
  EXPECT_EQ(buffered_outcome<ComputeOperation>(R"(true)"),
            "invalid type: boolean `true`, expected internally tagged enum ComputeOperation");

  // Absent and null parents read alike and are both written as null;
  // call_metadata is always written.
  for (const char* t : {R"({"function_call_id":"c","inputs":[],"function_name":"f"})",
                        R"({"function_call_id":"c","inputs":[],"function_name":"f",)"
                        R"("parent_function_call_id":null})"}) {
    auto c = json::detail::read_buffered<FunctionCall>(test::buffered(t));
    ASSERT_TRUE(c) << t;
    EXPECT_FALSE(c->parent_function_call_id);
    EXPECT_EQ(json::write(*c),
              R"({"function_call_id":"c","inputs":[],"function_name":"f","call_metadata":"",)"
              R"("parent_function_call_id":null})");
  }
}

TEST(CallGraph, GraphUpdatesRoundTripAndMemberWriters) {
  const std::string graph =
      R"({"operations":[)"
      R"({"type":"function_call","call":{"function_call_id":"c1","inputs":[)"
      R"({"source":"function_run_output","function_call_id":"c0"},)"
      R"({"source":"data","data":"AAE=","metadata":"bQ==","content_type":"text/plain"}],)"
      R"("function_name":"f","call_metadata":"eA==","parent_function_call_id":"p"}},)"
      R"({"type":"reduce","operation":{"function_call_id":"r1","collection":[],)"
      R"("function_name":"sum","call_metadata":""}}],"output_function_call_id":"r1"})";
  auto g = json::detail::read_buffered<GraphUpdates>(test::buffered(graph));
  ASSERT_TRUE(g) << g.error().text();
  EXPECT_EQ(json::write(*g), graph);
  // Index tags and a positional call read the same graph.
  auto same = json::detail::read_buffered<GraphUpdates>(
      test::buffered(R"([[{"type":0,"call":["c1",[["function_run_output","c0"],)"
                     R"([1,"AAE=","bQ==","text/plain"]],"f","eA==","p"]},)"
                     R"([1,["r1",[],"sum"]]],"r1"])"));
  ASSERT_TRUE(same) << same.error().text();
  EXPECT_EQ(*same, *g);

  std::string out = "{";
  bool first = true;
  serialize_graph_updates(out, first, GraphUpdates{{}, "x"});
  serialize_function_arguments(out, first, "inputs", {FunctionRunOutput{"a"}});
  out += '}';
  EXPECT_EQ(out, R"({"updates":{"operations":[],"output_function_call_id":"x"},)"
                 R"("inputs":[{"source":"function_run_output","function_call_id":"a"}]})");
  EXPECT_EQ(kDefaultContentType.size(), 24u);
}

}  // namespace
}  // namespace cov::agent
