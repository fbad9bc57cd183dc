#include "agent/messages/blobs.h"

#include <gtest/gtest.h>

#include <vector>

#include "agent/messages/test_support.h"

namespace cov::agent {
namespace {

using test::buffered_outcome;
using test::outcome;
using test::text_outcome;

TEST(Blobs, BlobReferenceReadRules) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"uri":"u","size_bytes":0,"sha256":"s","extra":[1,{"a":[]}]})", "ok"},
      {R"({"uri":"u","size_bytes":18446744073709551615,"sha256":"s"})", "ok"},
      {R"(["u",1,"s"])", "ok"},
      {R"({"uri":"u","sha256":"s"})", "missing field `size_bytes` at line 1 column 24"},
      {R"({})", "missing field `uri` at line 1 column 2"},
      {R"({"uri":"u","size_bytes":-1,"sha256":"s"})",
       "invalid value: integer `-1`, expected u64 at line 1 column 26"},
      {R"({"uri":"u","size_bytes":1.0,"sha256":"s"})",
       "invalid type: floating point `1.0`, expected u64 at line 1 column 27"},
      {R"({"URI":"u","size_bytes":1,"sha256":"s"})", "missing field `uri` at line 1 column 39"},
      {R"({"uri":"u","uri":"u","size_bytes":1,"sha256":"s"})",
       "duplicate field `uri` at line 1 column 16"},
      {R"(["u",1])",
       "invalid length 2, expected struct BlobReference with 3 elements at line 1 "
       "column 7"},
      {R"(["u",1,"s",4])", "trailing characters at line 1 column 12"},
      {R"(null)", "invalid type: null, expected struct BlobReference at line 1 column 4"},
  };
  for (const Case& c : cases) EXPECT_EQ(text_outcome<BlobReference>(c.text), c.error) << c.text;
}

TEST(Blobs, BufferedReaderAgreesWithTextReader) {
  const char* same[] = {
      R"({"uri":"u","size_bytes":3,"sha256":"s","x":null})",
      R"(["u",3,"s"])",
      R"({"uri":"u","sha256":"s"})",
      R"({"uri":"u","size_bytes":-1,"sha256":"s"})",
  };
  for (const char* t : same) {
    auto a = json::read<BlobReference>(t);
    auto b = json::detail::read_buffered<BlobReference>(test::buffered(t));
    ASSERT_EQ(bool(a), bool(b)) << t;
    if (a) {
      EXPECT_EQ(*a, *b);
    } else {
      EXPECT_EQ(a.error().description, b.error().description);
    }
  }
  // Only surplus elements are told differently.
  EXPECT_EQ(buffered_outcome<BlobReference>(R"(["u",1,"s",4])"),
            "invalid length 4, expected 3 elements in sequence");
}

TEST(Blobs, ReadPlanHeadersAndWriter) {
  auto p = json::read<AgentReadPlan>(
      R"({"url":"https://h/x","method":"GET","headers":{"b":"2","a":"1","b":"3","A":"0"},)"
      R"("expires_at_ms":5})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->headers.size(), 3u);
  EXPECT_EQ(json::write(*p),
            R"({"url":"https://h/x","method":"GET","headers":{"A":"0","a":"1","b":"3"},)"
            R"("expires_at_ms":5})");
  auto bare = json::read<AgentReadPlan>(R"({"url":"u","method":"GET","expires_at_ms":0})");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->headers.empty());
  EXPECT_EQ(json::write(*bare), R"({"url":"u","method":"GET","expires_at_ms":0})");

  EXPECT_EQ(text_outcome<AgentReadPlan>(R"(["u","GET"])"),
            "invalid length 3, expected struct AgentReadPlan with 4 elements at line 1 column 11");
  EXPECT_EQ(text_outcome<AgentReadPlan>(R"(["u","GET",{},1])"), "ok");
  EXPECT_EQ(text_outcome<AgentReadPlan>(R"({"url":"u","method":"G","headers":{"a":null},)"
                                        R"("expires_at_ms":1})"),
            "invalid type: null, expected a string at line 1 column 43");
}

TEST(Blobs, RequestHeaderList) {
  auto h = json::read<std::vector<RequestHeader>>(R"([{"name":"a","value":"1"},["b","2"]])");
  ASSERT_TRUE(h);
  EXPECT_EQ(json::write(*h), R"([{"name":"a","value":"1"},{"name":"b","value":"2"}])");
  EXPECT_EQ(text_outcome<RequestHeader>(R"({"name":"a"})"),
            "missing field `value` at line 1 column 12");
  EXPECT_EQ(text_outcome<RequestHeader>(R"(["a"])"),
            "invalid length 1, expected struct RequestHeader with 2 elements at line 1 column 5");
}

TEST(Blobs, CommitAnswerAllowsOnlyWhiteSpaceAfter) {
  EXPECT_EQ(
      outcome(read_blob_reference("{\"uri\":\"u\",\"size_bytes\":1,\"sha256\":\"s\"}\r\n\t ")),
      "ok");
  EXPECT_EQ(outcome(read_blob_reference(R"({"uri":"u","size_bytes":1,"sha256":"s"}x)")),
            "trailing characters at line 1 column 40");
}

}  // namespace
}  // namespace cov::agent
