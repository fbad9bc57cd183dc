/*
 * Checks the exact JSON of both write requests and the reading of prepare answers, in object and
 * array form, down to the full failure text. answer() wraps an upload plan in an otherwise valid
 * response, so most cases vary only the plan, while cases about the outer record spell out their
 * whole body. The expected errors contain columns, so a change to the wrapper's length shifts
 * them.
 */
#include "agent/messages/writes.h"

#include <gtest/gtest.h>

#include "agent/messages/test_support.h"

namespace cov::agent {
namespace {

using test::outcome;
using test::text_outcome;

// These 40 characters and the 34 that answer() puts around them place the plan's first character
// at column 75.
constexpr std::string_view kBlob = R"({"uri":"u","size_bytes":0,"sha256":"e3"})";

std::string answer(std::string_view upload) {
  return R"({"write_id":"w1","blob":)" + std::string(kBlob) + R"(,"upload":)" +
         std::string(upload) + "}";
}

TEST(Writes, RequestWriters) {
  EXPECT_EQ(write_prepare_write_request(
                {"inc", 4, 0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}),
            R"({"incarnation":"inc","fence_token":4,"size_bytes":0,)"
            R"("sha256":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"})");
  EXPECT_EQ(write_commit_write_request({"inc", 4, {}}),
            R"({"incarnation":"inc","fence_token":4,"part_etags":[]})");
  // An ETag that contains its own quotes keeps them, escaped inside the JSON string.
  EXPECT_EQ(write_commit_write_request({"inc", 4, {"\"e1\"", "e2"}}),
            R"({"incarnation":"inc","fence_token":4,"part_etags":["\"e1\"","e2"]})");
}

TEST(Writes, UploadPlans) {
  // The committed plan has no members of its own, and the extra `url` is skipped instead of
  // refused.
  auto committed = read_prepare_write_response(answer(R"({"kind":"committed","url":"x"})"));
  ASSERT_TRUE(committed) << committed.error();
  EXPECT_TRUE(std::holds_alternative<CommittedUpload>(committed->upload));
  EXPECT_EQ(committed->blob, (BlobReference{"u", 0, "e3"}));

  // With `kind` last, the members before it must be kept until the alternative is known. `headers`
  // is left out and becomes an empty map.
  auto put = read_prepare_write_response(
      answer(R"({"url":"https://p","method":"PUT","expires_at_ms":1,"kind":"single_put"})"));
  ASSERT_TRUE(put);
  const auto& p = std::get<SinglePutUpload>(put->upload);
  EXPECT_TRUE(p.headers.empty());
  EXPECT_EQ(p.url, "https://p");

  // Array form at every level: the plan's tag is its first element, then 5 is part_size_bytes and
  // 9 is expires_at_ms. The two parts mix object and array form in one list.
  auto multi = read_prepare_write_response(
      R"(["w2",["u",1,"e"],["multipart",5,[{"part_number":1,"url":"a"},[2,"b"]],9]])");
  ASSERT_TRUE(multi) << multi.error();
  const auto& m = std::get<MultipartUpload>(multi->upload);
  ASSERT_EQ(m.parts.size(), 2u);
  EXPECT_EQ(m.parts[1], (AgentUploadPart{2, "b"}));
  EXPECT_TRUE(read_prepare_write_response(
      answer(R"({"kind":"multipart","part_size_bytes":5,"parts":[],"expires_at_ms":1})")));

  // Once the tag is known, a failure inside the plan is reported at the character after the plan,
  // not at the faulty member: the `single_put` plan without `expires_at_ms` fills columns 75 to
  // 120 and the error says 121. Failures of the tag itself keep their own place, such as column 83
  // for the `1` in `{"kind":1}`.
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {answer(R"({"kind":"single_put","url":"u","method":"PUT"})"),
       "missing field `expires_at_ms` at line 1 column 121"},
      {answer(R"({"url":"u"})"), "missing field `kind` at line 1 column 85"},
      {answer(R"({"kind":"stream"})"),
       "unknown variant `stream`, expected one of `committed`, `single_put`, `multipart` at line "
       "1 column 90"},
      {answer(R"({"kind":1})"),
       "invalid type: integer `1`, expected variant identifier at line 1 column 83"},
      {answer(R"({"kind":"multipart","part_size_bytes":5,"parts":[[4294967296,"u"]],)"
              R"("expires_at_ms":1})"),
       "invalid value: integer `4294967296`, expected u32 at line 1 column 160"},
      {answer(R"({"kind":"multipart","part_size_bytes":-5,"parts":[],"expires_at_ms":1})"),
       "invalid value: integer `-5`, expected u64 at line 1 column 145"},
      {answer(R"(["single_put","u","PUT"])"),
       "invalid length 3, expected struct variant AgentUploadPlan::SinglePut with 4 elements at "
       "line 1 column 99"},
      {answer(R"(["multipart",1])"),
       "invalid length 1, expected struct variant AgentUploadPlan::Multipart with 3 elements at "
       "line 1 column 90"},
      {R"({"write_id":"w","blob":)" + std::string(kBlob) + "}",
       "missing field `upload` at line 1 column 64"},
      {R"({"write_id":"w","write_id":"w"})", "duplicate field `write_id` at line 1 column 26"},
      {R"(["w"])",
       "invalid length 1, expected struct PrepareWriteResponse with 3 elements at line 1 column 5"},
      {R"([[1]])", "invalid length 1, expected struct AgentUploadPart with 2 elements"},
      {answer(R"({"kind":"committed"})") + "x", "trailing characters at line 1 column 96"},
  };
  for (const Case& c : cases) {
    // This body is a bare list of parts, so it is read as that type; column 4 is the bracket that
    // closes the inner array.
    if (c.body == R"([[1]])") {
      EXPECT_EQ(text_outcome<std::vector<AgentUploadPart>>(c.body),
                c.error + " at line 1 column 4");
      continue;
    }
    EXPECT_EQ(outcome(read_prepare_write_response(c.body)), c.error) << c.body;
  }
}

}  // namespace
}  // namespace cov::agent
