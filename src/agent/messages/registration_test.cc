/*
 * Checks the registration exchange from both sides: the exact request text, the answers accepted
 * and the error text for those refused. Most answers are made by editing one valid sample, so each
 * failing row differs from it in a single place. Expected columns therefore depend on the sample's
 * exact length.
 */
#include "agent/messages/registration.h"

#include <gtest/gtest.h>

#include "agent/messages/test_support.h"

namespace cov::agent {
namespace {

using test::outcome;

// It is 203 characters long. Dropping the 17 characters of the namespace member moves the closing
// brace, where a missing field is reported, to column 186.
constexpr std::string_view kAnswer =
    R"({"protocol_version":3,"agent_id":"a","lease_expires_at_ms":10,"next_event_sequence":7,)"
    R"("sandbox_id":"sb","application":"app","application_version":"v1","function":"f",)"
    R"("namespace":"ns","max_concurrency":4})";

TEST(Registration, RequestIsOneCompactLineInDeclaredOrder) {
  // The quote inside the token shows that strings are escaped when written.
  RegisterAgentRequest req{"agent-1", "inc", "to\"k", "PUB"};
  EXPECT_EQ(write_register_agent_request(req),
            R"({"agent_id":"agent-1","incarnation":"inc","registration_token":"to\"k",)"
            R"("credential_public_key":"PUB"})");
}

TEST(Registration, ReadsAnswer) {
  std::string with_extra(kAnswer);
  // Index 1 is just past the opening brace, so the unknown member comes ahead of all known ones,
  // and its nested array has to be skipped whole.
  with_extra.insert(1, R"("extra":{"x":[1,2]},)");
  auto r = read_register_agent_response(with_extra + " \n");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (RegisterAgentResponse{3, "a", 10, 7, "sb", "app", "v1", "f", "ns", 4}));
  auto arr = read_register_agent_response(R"([3,"a",10,7,"sb","app","v1","f","ns",4])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(*arr, *r);
}

TEST(Registration, ReaderFailureTexts) {
  // The text in `from` must occur in the sample: otherwise find gives npos and replace throws
  // std::out_of_range.
  auto with = [](std::string_view from, std::string_view to) {
    std::string s(kAnswer);
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // 4294967296 is one more than a u32 holds, and its tenth digit falls on column 211. When two
  // fields are missing, the error names the one declared first, here sandbox_id. The last row has
  // a space and then "{" after the sample, so the stray brace is at size plus 2.
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"7", "invalid type: integer `7`, expected struct RegisterAgentResponse at line 1 column 1"},
      {with(R"("max_concurrency":4)", R"("max_concurrency":4294967296)"),
       "invalid value: integer `4294967296`, expected u32 at line 1 column 211"},
      {with(R"("next_event_sequence":7)", R"("next_event_sequence":-1)"),
       "invalid value: integer `-1`, expected u64 at line 1 column 86"},
      {with(R"("next_event_sequence":7)", R"("next_event_sequence":7.0)"),
       "invalid type: floating point `7.0`, expected u64 at line 1 column 87"},
      {with(R"(,"namespace":"ns")", ""), "missing field `namespace` at line 1 column 186"},
      {with(R"("sandbox_id":"sb","application":"app",)", ""),
       "missing field `sandbox_id` at line 1 column 165"},
      {with(R"("agent_id":"a")", R"("agent_id":"a","agent_id":"b")"),
       "duplicate field `agent_id` at line 1 column 47"},
      {R"([3,"a",10,7,"sb","app","v1","f","ns"])",
       "invalid length 9, expected struct RegisterAgentResponse with 10 elements at line 1 "
       "column 37"},
      {std::string(kAnswer) + " {}",
       "trailing characters at line 1 column " + std::to_string(kAnswer.size() + 2)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(read_register_agent_response(c.body)), c.error) << c.body;
  }
}

}  // namespace
}  // namespace cov::agent
