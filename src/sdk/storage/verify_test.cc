/*
 * Checks the content verification rules by comparing short rule texts, which rule_of extracts from
 * the returned errors. The BLAKE3 content id is held against the external b3sum tool; the other
 * digest cases build their ids with the project's own hash functions. The largest test feeds
 * shuffled spans to LandingCheck from four threads and takes verify_content as the reference, so
 * the incremental, parallel and one-pass routes must agree on success and on error text.
 */
#include "sdk/storage/verify.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "base/digest/digest.h"
#include "base/digest/oracle_testing.h"

namespace cov::sdk::storage {
namespace {

constexpr std::string_view kPrefix = "invalid native filesystem read response: ";

// Strips the common prefix so the tables can list bare rules. A message lacking it is marked
// "unprefixed", which matches no expected text and makes the comparison fail visibly.
std::string rule_of(const Result<void>& r) {
  if (r) return "ok";
  EXPECT_EQ(r.error().kind(), SdkErrorKind::ClientError);
  std::string m = r.error().message();
  return m.starts_with(kPrefix) ? m.substr(kPrefix.size()) : "unprefixed: " + m;
}

TEST(Verify, Blake3ContentIdIsB3sumOfPrefixAndContent) {
  std::string content = cov::testing::pseudo_random_bytes(5000);
  std::string prefixed = std::string(kBlake3ContentPrefix) + content;
  // 29 characters and the zero byte. Were the length taken from the literal as a C string, the
  // zero byte would be lost and each id would change.
  ASSERT_EQ(kBlake3ContentPrefix.size(), 30u);
  cov::testing::TempFile f(prefixed);
  EXPECT_EQ(blake3_content_id(content),
            cov::testing::first_word(cov::testing::run_oracle("b3sum --no-names", f.path())));
}

TEST(Verify, ContentRules) {
  const std::string c = "hello";
  const std::string b3 = blake3_content_id(c);
  const std::string sha = digest::sha256_hex(c);
  // The same digest in upper case, to show that ids are compared as exact text.
  std::string upper_sha = sha;
  for (auto& ch : upper_sha) ch = static_cast<char>(std::toupper(ch));
  // The entry with id "x" and length 6 shows that the length is checked even where the algorithm
  // compares no digest.
  struct Case {
    std::uint64_t len;
    std::string id, alg, want;
  } cases[] = {
      {5, b3, "blake3", "ok"},
      {5, sha, "sha256", "ok"},
      {5, "anything", "native-merkle-v1", "ok"},
      {4, b3, "blake3", "logical content is 5 bytes, expected 4"},
      {6, "x", "native-merkle-v1", "logical content is 5 bytes, expected 6"},
      {5, sha, "SHA256", "unsupported content hash algorithm SHA256"},
      {5, upper_sha, "sha256", "logical filesystem content checksum mismatch"},
      {5, sha, "blake3", "logical filesystem content checksum mismatch"},
      // The BLAKE3 id is of the prefixed content, never of the bare bytes.
      {5, digest::blake3_hex(c), "blake3", "logical filesystem content checksum mismatch"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(rule_of(verify_content(c, k.len, k.id, k.alg)), k.want) << k.alg << " " << k.id;
  }
}

// Spans of a file landing in shuffled order on several threads give what
// verify_content gives for the whole, at lengths around the 1 MiB units of
// the BLAKE3 tree (which start 30 bytes into the file, after the prefix).
TEST(Verify, LandingCheckAgreesWithVerifyContent) {
  constexpr std::size_t U = digest::Blake3Tree::kUnit;
  // With the 30-byte prefix, U - 31, U - 30 and U - 29 make hashed inputs one byte below, exactly
  // at and one byte above a unit. 3 * U + 5 leaves a tail of 35 bytes after three units.
  for (std::size_t n :
       {std::size_t{0}, std::size_t{1}, U - 31, U - 30, U - 29, U, 2 * U - 30, 3 * U + 5}) {
    const std::string content = cov::testing::pseudo_random_bytes(n, static_cast<unsigned>(n));
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    // Adjacent spans of uneven size: 98 bytes, then 195, and so on, the last one cut at n. The
    // step and the pushed length use the same k, so there are no gaps or overlaps.
    for (std::size_t at = 0, k = 1; at < n; at += k * 97 % 700000 + 1, ++k) {
      spans.push_back({at, std::min(n, at + k * 97 % 700000 + 1) - at});
    }
    // Reversing and then swapping the halves puts the start of the file in the middle of the
    // order: five spans 0 to 4 become 1, 0, 2, 4, 3. SHA-256 therefore has to hold spans back
    // until the first one lands.
    std::reverse(spans.begin(), spans.end());
    std::swap_ranges(spans.begin(), spans.begin() + spans.size() / 2,
                     spans.begin() + (spans.size() + 1) / 2);
    // Each hash appears with a right and a wrong id, so agreement is tested for failures as well;
    // the last two need no digest to be decided.
    const std::pair<std::string, std::string> ids[] = {
        {"blake3", blake3_content_id(content)},  {"blake3", blake3_content_id(content + "x")},
        {"sha256", digest::sha256_hex(content)}, {"sha256", digest::sha256_hex("other")},
        {"native-merkle-v1", "anything"},        {"SHA256", digest::sha256_hex(content)},
    };
    for (const auto& [alg, id] : ids) {
      LandingCheck check(reinterpret_cast<const unsigned char*>(content.data()), n, id, alg);
      std::vector<std::thread> threads;
      for (std::size_t t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
          // Thread t takes spans t, t + 4, t + 8 and so on, so each span is reported exactly once.
          for (std::size_t i = t; i < spans.size(); i += 4)
            check.landed(spans[i].first, spans[i].second);
        });
      }
      // All landed calls must have returned before finish reads the result.
      for (auto& t : threads) t.join();
      const std::string want = rule_of(verify_content(content, n, id, alg));
      EXPECT_EQ(rule_of(check.finish()), want) << alg << " " << n;
      EXPECT_EQ(rule_of(verify_content_parallel(content, n, id, alg)), want) << alg << " " << n;
    }
  }
  // A LandingCheck is given just one length, so the comparison with the expected one has to happen
  // in verify_content_parallel before it is built.
  EXPECT_EQ(rule_of(verify_content_parallel("abc", 4, "x", "blake3")),
            "logical content is 3 bytes, expected 4");
}

TEST(Verify, LeafRulesInOrder) {
  const std::string c = "abc";
  const std::string sha = digest::sha256_hex(c);
  using O = std::optional<std::string>;
  // The first case lacks both values and must name the content id, which fixes the order of the
  // checks.
  struct Case {
    O id, alg;
    std::string want;
  } cases[] = {
      {std::nullopt, std::nullopt, "content ID is missing"},
      {sha, std::nullopt, "hash algorithm is missing"},
      {sha, "native-merkle-v1", "a leaf read-plan entry used a recipe-root hash algorithm"},
      {sha, "sha256", "ok"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(rule_of(verify_leaf_content(c, 3, k.id, k.alg)), k.want) << k.want;
  }
}

TEST(Verify, SignedBlobUrl) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"https://store.example/b?sig=1", "ok"},
      {"HTTP://127.0.0.1:9/x", "ok"},
      {"ftp://store.example/b", "server returned an unsupported signed blob URL"},
      {"data:text/plain,x", "server returned an unsupported signed blob URL"},
      {"/relative/path", "server returned an invalid signed blob URL"},
      {"", "server returned an invalid signed blob URL"},
      {"https://", "server returned an invalid signed blob URL"},
      {"http://exa mple/", "server returned an invalid signed blob URL"},
  };
  for (const auto& k : cases) EXPECT_EQ(rule_of(check_signed_blob_url(k.url)), k.want) << k.url;
}

}  // namespace
}  // namespace cov::sdk::storage
