/*
 * Pins the JSON forms of the secret records, the exact errors for malformed ones, and the zeroing
 * done by SecretString. Most rows go through text_outcome, which reads one record type and gives
 * "ok" or the error, while the Secret Service answer is read through read_resolve_response. Unlike
 * member faults in runner messages, the faults here carry a line and column. Successful reads are
 * also written again, to show that several input forms end in one output form.
 */
#include "agent/messages/secrets.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "agent/messages/test_support.h"

namespace cov::agent {
namespace {

using test::outcome;
using test::text_outcome;

// The lower-case hyphenated form that the writer produces. Inputs also use upper case, braces and
// a urn:uuid: prefix, and must come out as this text.
constexpr const char kId[] = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// A policy without data may be the bare string "active" or {"active":null}, but "pinned" needs its
// content and is refused as a bare string. Unknown keys are skipped inside the pinned object, as
// "x":[1] shows, while "extra" one level up is refused. In the array form version_policy may be
// left out, but target may not: ["s","T"] reads and ["s"] fails.
TEST(Secrets, ReferenceAndPolicyForms) {
  struct Case {
    std::string text;
    // Holds "ok" for the rows that must be accepted, so one table covers both results.
    std::string error;
  } cases[] = {
      {R"({"secret_id":"s","target":"T"})", "ok"},
      {R"(["s","T"])", "ok"},
      {R"({"secret_id":"s","target":"T","version_policy":"active"})", "ok"},
      {R"({"secret_id":"s","target":"T","version_policy":{"active":null}})", "ok"},
      {R"({"secret_id":"s","target":"T","version_policy":{"pinned":{"version_id":")" +
           std::string(kId) + R"(","x":[1]}}})",
       "ok"},
      {R"({"secret_id":"s","target":"T","version_policy":{"pinned":["urn:uuid:)" +
           std::string(kId) + R"("]}})",
       "ok"},
      {R"({"secret_id":"s","target":"T","extra":1})",
       "unknown field `extra`, expected one of `secret_id`, `target`, `version_policy` at line 1 "
       "column 37"},
      {R"({"secret_id":"s"})", "missing field `target` at line 1 column 17"},
      {R"(["s"])",
       "invalid length 1, expected struct FunctionSecretReference with 3 elements at line 1 "
       "column 5"},
      {R"({"secret_id":"s","target":"T","version_policy":"pinned"})",
       "invalid type: unit variant, expected struct variant at line 1 column 56"},
      {R"({"secret_id":"s","target":"T","version_policy":"latest"})",
       "unknown variant `latest`, expected `active` or `pinned` at line 1 column 55"},
      {R"({"secret_id":"s","target":"T","version_policy":{"active":1}})",
       "invalid type: integer `1`, expected unit at line 1 column 58"},
      {R"({"secret_id":"s","target":"T","version_policy":{"active":null,"pinned":[]}})",
       "expected value at line 1 column 61"},
      {R"({"secret_id":"s","target":"T","version_policy":{"pinned":[]}})",
       "invalid length 0, expected struct variant SecretVersionPolicy::Pinned with 1 element at "
       "line 1 column 59"},
      {R"({"secret_id":"s","target":"T","version_policy":{"pinned":{}}})",
       "missing field `version_id` at line 1 column 59"},
      {R"({"secret_id":"s","target":"T","version_policy":{"pinned":{"version_id":7}}})",
       "invalid type: integer `7`, expected a formatted UUID string at line 1 column 72"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text_outcome<FunctionSecretReference>(c.text), c.error) << c.text;
  }
  auto bare = json::read<FunctionSecretReference>(R"({"secret_id":"s","target":"T"})");
  // The absent policy reads as the first alternative, which is also what a default-constructed
  // std::variant holds. The order of the alternatives in SecretVersionPolicy therefore matters.
  EXPECT_TRUE(std::holds_alternative<ActiveVersion>(bare->version_policy));
  // The default is written out, so a text that left out the policy comes back longer than it was.
  EXPECT_EQ(json::write(*bare), R"({"secret_id":"s","target":"T","version_policy":"active"})");
  auto pinned = json::read<FunctionSecretReference>(
      R"(["s","T",{"pinned":{"version_id":"67E55044-10B1-426F-9247-BB680E5FE0C8"}}])");
  ASSERT_TRUE(pinned);
  // Array form and upper-case digits go in; an object with named keys and lower-case digits comes
  // out.
  EXPECT_EQ(json::write(*pinned), std::string(R"({"secret_id":"s","target":"T",)") +
                                      R"("version_policy":{"pinned":{"version_id":")" + kId +
                                      R"("}}})");
}

TEST(Secrets, GrantAndResolvedVariables) {
  // Reading into an optional lets null stand for "no grant". The negative expiry shows that
  // reading checks only that the number fits, not that the time makes sense.
  auto g = json::read<std::optional<AgentCredentialGrant>>(
      R"({"grant_id":"{67E55044-10B1-426F-9247-BB680E5FE0C8}","bearer_token":"tok",)"
      R"("expires_at_ms":-5})");
  // There are two layers to check before (*g)->: the read must have succeeded, and the optional
  // must hold a grant.
  ASSERT_TRUE(g && *g);
  EXPECT_EQ((*g)->grant_id, *Uuid::parse(kId));
  EXPECT_EQ((*g)->bearer_token.view(), "tok");
  EXPECT_EQ(json::write(**g), std::string(R"({"grant_id":")") + kId +
                                  R"(","bearer_token":"tok","expires_at_ms":-5})");
  auto none = json::read<std::optional<AgentCredentialGrant>>("null");
  // Null is a successful read with an empty optional, not an error.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // Reading stops at the first fault, so {"grant_id":1} reports the UUID and not the missing
  // members. The largest i64 is 9223372036854775807, so the row ending in 808 is one too high. 1.0
  // is refused although it is a whole number, because it is written as floating point.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"grant_id":"nope","bearer_token":"t","expires_at_ms":1})",
       "UUID parsing failed: invalid length: expected length 32 for simple format, found 4 at "
       "line 1 column 18"},
      {R"({"grant_id":1})",
       "invalid type: integer `1`, expected a formatted UUID string at line 1 "
       "column 13"},
      {std::string(R"({"grant_id":")") + kId +
           R"(","bearer_token":"t","expires_at_ms":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 105"},
      {std::string(R"({"grant_id":")") + kId + R"(","bearer_token":"t","expires_at_ms":1.0})",
       "invalid type: floating point `1.0`, expected i64 at line 1 column 89"},
      {std::string(R"({"grant_id":")") + kId + R"(","bearer_token":"t"})",
       "missing field `expires_at_ms` at line 1 column 70"},
      {std::string(R"({"grant_id":")") + kId + R"(","token":"t"})",
       "unknown field `token`, expected one of `grant_id`, `bearer_token`, `expires_at_ms` at "
       "line 1 column 58"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text_outcome<AgentCredentialGrant>(c.text), c.error) << c.text;
  }
  // Two known names are joined with "or"; three or more are introduced by "one of", as in the
  // grant rows above.
  EXPECT_EQ(text_outcome<ResolvedEnvironmentVariable>(R"({"target":"T","value":"v","x":1})"),
            "unknown field `x`, expected `target` or `value` at line 1 column 29");
  EXPECT_EQ(text_outcome<ResolvedEnvironmentVariable>(R"(["T"])"),
            "invalid length 1, expected struct ResolvedEnvironmentVariable with 2 elements at line "
            "1 column 5");
  auto vars = json::read<std::vector<ResolvedEnvironmentVariable>>(R"([["T","v"]])");
  ASSERT_TRUE(vars);
  EXPECT_EQ(json::write(*vars), R"([{"target":"T","value":"v"}])");
}

// The column figures depend on the lengths of these texts. The body is 173 characters long, so
// after one space the stray brace in the " {}" row stands at column 175. Changing value or body
// shifts that row and the "extra" row.
TEST(Secrets, ResolveResponse) {
  const std::string value = std::string(R"({"secret_id":"s","version_id":")") + kId +
                            R"(","purpose":"env","target":"T","value":"v"})";
  const std::string body = std::string(R"({"grant_id":")") + kId + R"(","values":[)" + value + "]}";
  // The added newline checks that white space after the answer is accepted.
  auto r = read_resolve_response(body + "\n");
  ASSERT_TRUE(r) << r.error();
  // Guards the values[0] accesses below, which need at least one element.
  ASSERT_EQ(r->values.size(), 1u);
  EXPECT_EQ(r->values[0].value.view(), "v");
  EXPECT_EQ(r->values[0].version_id, *Uuid::parse(kId));

  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {body.substr(0, body.size() - 1) + R"(,"extra":1})",
       "unknown field `extra`, expected `grant_id` or `values` at line 1 column 180"},
      {std::string(R"({"grant_id":")") + kId + R"("})",
       "missing field `values` at line 1 column 51"},
      {body + " {}", "trailing characters at line 1 column 175"},
      {std::string(R"({"grant_id":")") + kId + R"(","values":[{"secret_id":"s","version_id":")" +
           kId + R"(","target":"T","value":"v"}]})",
       "missing field `purpose` at line 1 column 155"},
      {std::string(R"([")") + kId + R"("])",
       "invalid length 1, expected struct ResolveResponse with 2 elements at line 1 column 40"},
      {R"([1])", "invalid type: integer `1`, expected a formatted UUID string at line 1 column 2"},
      {R"("x")", "invalid type: string \"x\", expected struct ResolveResponse at line 1 column 3"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(read_resolve_response(c.text)), c.error) << c.text;
  EXPECT_EQ(text_outcome<ResolvedValue>(R"(["s"])"),
            "invalid length 1, expected struct ResolvedValue with 5 elements at line 1 column 5");
}

// Reads the buffer through a pointer that outlives the text in it. This works because assign and
// wipe keep the allocation when the new text fits, and 40 characters leave ample room for "ab".
TEST(Secrets, SecretStringWipesOnRelease) {
  // The released buffer is observed through a buffer the string reuses:
  // assigning a shorter text must not leave the longer one behind.
  SecretString s(std::string(40, 'k'));
  s.assign("ab");
  EXPECT_EQ(s.view(), "ab");
  const char* data = s.view().data();
  // Indexes 0 and 1 hold "ab" and 2 its terminator, so the remains of the longer text could only
  // show from 3 on.
  for (int i = 3; i < 40; ++i) EXPECT_EQ(data[i], '\0') << i;
  s.wipe();
  // Starts at 0 this time, since "ab" has to be gone as well.
  for (int i = 0; i < 40; ++i) EXPECT_EQ(data[i], '\0') << i;
  SecretString moved(std::string(20, 'z'));
  SecretString target(std::move(moved));
  // A moved-from std::string has no promised content; the source is empty here because the move
  // constructor wipes it.
  EXPECT_TRUE(moved.empty());
  EXPECT_EQ(target.view(), std::string(20, 'z'));
  SecretString copy = target;
  // The copy owns its own text, so target keeps its value and both are wiped separately when they
  // are destroyed.
  EXPECT_EQ(copy, target);
}

}  // namespace
}  // namespace cov::agent
