/*
 * Checks that the accepted spellings of one UUID parse to equal values and print canonically, and
 * that malformed texts are refused with a non-empty message.
 */
#include "base/uuid.h"

#include <gtest/gtest.h>

namespace cov {
namespace {

TEST(Uuid, AcceptedFormsAreOneValue) {
  const char* canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  const char* forms[] = {
      "67e55044-10b1-426f-9247-bb680e5fe0c8",
      "67E55044-10B1-426F-9247-BB680E5FE0C8",
      "67e5504410b1426f9247bb680e5fe0c8",
      "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
      "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
  };
  for (const char* f : forms) {
    auto u = Uuid::parse(f);
    ASSERT_TRUE(u) << f;
    EXPECT_EQ(u->to_string(), canonical) << f;
    EXPECT_EQ(*u, *Uuid::parse(canonical));
  }
}

TEST(Uuid, Refused) {
  // The fourth text has 36 characters, so it passes the length check and fails at index 8, where a
  // digit stands in place of a hyphen. The last two wrap bare digits, which leaves them at 34 and
  // 41 characters, lengths that no form has.
  const char* bad[] = {"",
                       "67e55044",
                       "67e55044-10b1-426f-9247-bb680e5fe0cg",
                       "67e5504410b1-426f-9247-bb680e5fe0c8-",
                       "67e55044_10b1_426f_9247_bb680e5fe0c8",
                       "{67e5504410b1426f9247bb680e5fe0c8}",
                       "urn:uuid:67e5504410b1426f9247bb680e5fe0c8"};
  for (const char* b : bad) {
    auto u = Uuid::parse(b);
    EXPECT_FALSE(u) << b;
    if (!u) {
      EXPECT_FALSE(u.error().empty());
    }
  }
}

}  // namespace
}  // namespace cov
