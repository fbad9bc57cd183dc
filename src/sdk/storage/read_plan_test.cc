/*
 * Checks the two halves of read planning: joining pages into one plan, and choosing the parts that
 * serve a byte range. The first half feeds canned JSON pages through collect, which runs
 * collect_read_plan to its end and reduces the result to a rule text, the queries sent and the
 * plan. The second half builds plans directly with plan_of and turns each selection into a short
 * string with describe. Both compare plain strings, so a table row is one input and one expected
 * text.
 */
#include "sdk/storage/read_plan.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/digest/digest.h"
#include "sdk/storage/verify.h"

namespace cov::sdk::storage {
namespace {

// Stripped from error messages by collect and describe, so the tables hold just the rule that was
// broken.
constexpr std::string_view kPrefix = "invalid native filesystem read response: ";

// Parses one canned page. Bad fixture JSON is recorded as a test failure, and an empty page is
// returned so that the failed result is never dereferenced.
NativeReadPlanPage page(std::string_view json) {
  auto p = json::read<NativeReadPlanPage>(json);
  EXPECT_TRUE(p) << json;
  return p ? std::move(*p) : NativeReadPlanPage{};
}

// Stored and logical length are equal because the part is uncompressed ("raw"). The offset stays 0
// even for parts that come later in a file, since the joined position follows from the lengths
// before it.
std::string part(std::uint64_t len, bool url = true) {
  return "{\"offset\":0,\"stored_len\":" + std::to_string(len) +
         ",\"logical_len\":" + std::to_string(len) +
         ",\"compression\":\"raw\",\"content_id\":\"c\",\"hash_algorithm\":\"sha256\"" +
         (url ? ",\"url\":\"https://s.example/o\"" : "") + "}";
}

struct Outcome {
  std::string rule = "ok";  // the rule text, or "ok"
  std::vector<std::string> queries;
  ReadPlan plan;
};

// Answers request number n with pages[n] whatever the query says, and records the query so that a
// test can check the cursor separately.
Outcome collect(std::vector<std::string> pages, std::optional<std::string> snapshot = {}) {
  // Held across block_on and given back once the result is in r; the checks after the release need
  // no running task.
  rt::Runtime::acquire();
  Outcome o;
  std::size_t next = 0;
  auto r = rt::block_on(collect_read_plan(
      [&](std::string q) -> rt::Task<Result<Traced<NativeReadPlanPage>>> {
        o.queries.push_back(q);
        // at() throws when more pages are requested than the case supplies, rather than reading
        // past the end of the vector.
        std::string text = pages.at(next);
        // Braced initializers are evaluated left to right, and the counter moves on here, so the
        // first page carries trace-0 and the second trace-1.
        co_return Traced<NativeReadPlanPage>{page(text), "trace-" + std::to_string(next++)};
      },
      snapshot));
  rt::Runtime::release();
  if (r) {
    o.plan = std::move(*r);
  } else {
    std::string m = r.error().message();
    // A message without the prefix is kept whole behind a marker, so it cannot equal an expected
    // rule by accident.
    o.rule = m.starts_with(kPrefix) ? m.substr(kPrefix.size()) : "unprefixed: " + m;
  }
  return o;
}

TEST(ReadPlan, PagesAreRequestedWithTheirCursorAndJoined) {
  auto o = collect({"{\"parts\":[" + part(10) + "," + part(5) +
                        "],\"logical_len\":20,\"content_id\":\"c\",\"hash_algorithm\":\"sha256\","
                        "\"next_offset\":15}",
                    "{\"parts\":[" + part(5) +
                        "],\"logical_len\":20,\"content_id\":\"c\",\"hash_algorithm\":\"sha256\"}"},
                   std::string("snap id"));
  // Stops here on failure, because the plan is filled in only when collecting succeeded.
  ASSERT_EQ(o.rule, "ok");
  // The first request starts at offset 0 and the second repeats the first page's next_offset, 10 +
  // 5 = 15. The space in the snapshot name has to arrive encoded as a plus sign.
  EXPECT_EQ(o.queries, (std::vector<std::string>{"snapshot=snap+id&after_offset=0&limit=4096",
                                                 "snapshot=snap+id&after_offset=15&limit=4096"}));
  EXPECT_EQ(o.plan.parts.size(), 3u);
  // Of the traces of the two pages, the plan keeps that of the first.
  EXPECT_EQ(o.plan.trace_id, "trace-0");
}

TEST(ReadPlan, RulesAcrossPages) {
  const std::string id = "\"content_id\":\"c\",\"hash_algorithm\":\"sha256\"";
  // The inline text aGk= decodes to "hi", so a page with this content ID passes the digest check,
  // while the same bytes under the ID "c" fail it.
  const std::string two = digest::sha256_hex("hi");
  // Each row breaks one rule, except "inline padded", the passing counterpart of the padding row.
  // In the overflow within a page, 18446744073709551615 + 1 would wrap to 0. In the overflow
  // across pages, the first page ends at 18446744073709551610 with a matching cursor, and only the
  // 10 bytes of the second go past the 64-bit limit, which yields a different rule text. An empty
  // page with next_offset 0 is refused although 0 equals the bytes described, since following it
  // would make no progress.
  struct Case {
    const char* what;
    std::vector<std::string> pages;
    std::string rule;
  } cases[] = {
      {"length changes",
       {"{\"parts\":[" + part(10) + "],\"logical_len\":20," + id + ",\"next_offset\":10}",
        "{\"parts\":[" + part(10) + "],\"logical_len\":21," + id + "}"},
       "read-plan identity changed between immutable pages"},
      {"content id changes",
       {"{\"parts\":[" + part(10) + "],\"logical_len\":20," + id + ",\"next_offset\":10}",
        "{\"parts\":[" + part(10) + "],\"logical_len\":20,\"content_id\":\"d\"," +
            "\"hash_algorithm\":\"sha256\"}"},
       "read-plan identity changed between immutable pages"},
      {"algorithm disappears",
       {"{\"parts\":[" + part(10) + "],\"logical_len\":20," + id + ",\"next_offset\":10}",
        "{\"parts\":[" + part(10) + "],\"logical_len\":20,\"content_id\":\"c\"}"},
       "read-plan identity changed between immutable pages"},
      {"cursor past described bytes",
       {"{\"parts\":[" + part(10) + "],\"logical_len\":20," + id + ",\"next_offset\":15}"},
       "read-plan pagination cursor did not match its described bytes"},
      {"empty page that continues",
       {"{\"parts\":[],\"logical_len\":20," + id + ",\"next_offset\":0}"},
       "read-plan pagination cursor did not match its described bytes"},
      {"empty stored part",
       {"{\"parts\":[{\"offset\":0,\"stored_len\":0,\"logical_len\":3,\"compression\":\"raw\","
        "\"content_id\":\"c\",\"hash_algorithm\":\"sha256\"}],\"logical_len\":3," +
        id + "}"},
       "read-plan contains an empty or overflowing part"},
      {"empty logical part",
       {"{\"parts\":[{\"offset\":0,\"stored_len\":3,\"logical_len\":0,\"compression\":\"raw\","
        "\"content_id\":\"c\",\"hash_algorithm\":\"sha256\"}],\"logical_len\":3," +
        id + "}"},
       "read-plan contains an empty or overflowing part"},
      {"parts overflow within a page",
       {"{\"parts\":[" + part(18446744073709551615ull) + "," + part(1) + "],\"logical_len\":3," +
        id + "}"},
       "read-plan contains an empty or overflowing part"},
      {"offset overflows across pages",
       {"{\"parts\":[" + part(18446744073709551610ull) + "],\"logical_len\":3," + id +
            ",\"next_offset\":18446744073709551610}",
        "{\"parts\":[" + part(10) + "],\"logical_len\":3," + id + "}"},
       "read-plan logical offset overflowed"},
      {"inline with parts",
       {"{\"parts\":[" + part(2) + "],\"logical_len\":2," + id + ",\"inline_base64\":\"aGk=\"}"},
       "inline read-plan mixed inline bytes with parts or pagination"},
      {"inline with next offset",
       {"{\"parts\":[],\"logical_len\":2," + id + ",\"inline_base64\":\"aGk=\",\"next_offset\":2}"},
       "inline read-plan mixed inline bytes with parts or pagination"},
      {"inline on a later page",
       {"{\"parts\":[" + part(2) + "],\"logical_len\":4," + id + ",\"next_offset\":2}",
        "{\"parts\":[],\"logical_len\":4," + id + ",\"inline_base64\":\"aGk=\"}"},
       "inline read-plan mixed inline bytes with parts or pagination"},
      {"inline without canonical padding",
       {"{\"parts\":[],\"logical_len\":2,\"content_id\":\"" + two +
        "\",\"hash_algorithm\":\"sha256\",\"inline_base64\":\"aGk\"}"},
       "invalid inline filesystem content: Invalid padding"},
      {"inline padded",
       {"{\"parts\":[],\"logical_len\":2,\"content_id\":\"" + two +
        "\",\"hash_algorithm\":\"sha256\",\"inline_base64\":\"aGk=\"}"},
       "ok"},
      {"inline of the wrong digest",
       {"{\"parts\":[],\"logical_len\":2," + id + ",\"inline_base64\":\"aGk=\"}"},
       "logical filesystem content checksum mismatch"},
      {"inline as a recipe root",
       {"{\"parts\":[],\"logical_len\":2,\"content_id\":\"c\","
        "\"hash_algorithm\":\"native-merkle-v1\",\"inline_base64\":\"aGk=\"}"},
       "a leaf read-plan entry used a recipe-root hash algorithm"},
  };
  for (const auto& k : cases) EXPECT_EQ(collect(k.pages).rule, k.rule) << k.what;
}

TEST(ReadPlan, PartLimitCountsAllPages) {
  // 1,000,000 parts over pages of 250,000 pass; one more part fails.
  auto many = [](std::size_t n) {
    // Uses the array form of a part to keep a page of 250,000 parts small. Six values suffice
    // because the two optional fields at the end may be left out.
    std::string s = "[";
    for (std::size_t i = 0; i < n; ++i)
      s += (i ? ",[0,1,1,\"raw\",\"c\",\"sha256\"]" : "[0,1,1,\"raw\",\"c\",\"sha256\"]");
    return s + "]";
  };
  // Built once and reused for the four large pages.
  const std::string quarter = many(250000);
  auto pages = [&](bool extra) {
    std::vector<std::string> v;
    for (int i = 0; i < 4; ++i) {
      // Each part is one logical byte, so the cursor after page i is (i + 1) * 250000: 250000,
      // 500000, 750000. The fourth page gets the cursor 1000000 only when a fifth page follows.
      std::string next =
          (i < 3 || extra) ? ",\"next_offset\":" + std::to_string((i + 1) * 250000) : "";
      // Both variants state a length of 1,000,001, because it has to be the same on each page. The
      // passing variant describes one byte less and is still accepted: coverage of the file is
      // judged in select_read_parts, not while collecting.
      v.push_back("{\"parts\":" + quarter + ",\"logical_len\":1000001,\"content_id\":\"c\"," +
                  "\"hash_algorithm\":\"sha256\"" + next + "}");
    }
    // A fifth page with a single part brings the count to 1,000,001, one over the limit, though no
    // single page comes near it.
    if (extra) {
      v.push_back("{\"parts\":" + many(1) + ",\"logical_len\":1000001,\"content_id\":\"c\"," +
                  "\"hash_algorithm\":\"sha256\"}");
    }
    return v;
  };
  EXPECT_EQ(collect(pages(false)).rule, "ok");
  EXPECT_EQ(collect(pages(true)).rule, "read-plan exceeds the 1000000 part SDK safety limit");
}

// Skips collect_read_plan, so the part lengths and the total can be made to disagree for the
// coverage cases. Without urls the parts cannot be fetched directly, and the expected selection is
// the proxy.
ReadPlan plan_of(std::vector<std::uint64_t> lens, std::uint64_t total, bool urls = true) {
  ReadPlan p;
  p.identity = {"c", total, "sha256"};
  for (auto n : lens) {
    NativeReadPart r;
    r.stored_len = r.logical_len = n;
    r.compression = "raw";
    if (urls) r.url = "https://s.example/o";
    p.parts.push_back(r);
  }
  return p;
}

// Gives the range as half-open and then the logical start of each chosen part: "[9,11) @0 @10"
// means bytes 9 and 10, taken from the parts starting at 0 and 10.
std::string describe(const Result<ReadSelection>& r) {
  if (!r) return r.error().message().substr(kPrefix.size());
  if (std::holds_alternative<NeedsProxy>(*r)) return "proxy";
  // get_if returns null when the variant holds another alternative, so the code falls through to
  // the part range.
  if (auto* b = std::get_if<InlineBytes>(&*r)) return "inline " + b->bytes;
  const auto& pr = std::get<PartRange>(*r);
  std::string s = "[" + std::to_string(pr.start) + "," + std::to_string(pr.end) + ")";
  for (const auto& p : pr.parts) s += " @" + std::to_string(p.logical_start);
  return s;
}

TEST(ReadPlan, Selection) {
  using R = std::optional<ByteRange>;
  // Five bytes of inline content and no parts at all: the inline rows must be answered without the
  // coverage check that rejects an empty part list for a non-empty file.
  ReadPlan inl = plan_of({}, 5);
  inl.inline_content = "hello";
  ReadPlan no_alg = plan_of({10}, 10);
  no_alg.identity.hash_algorithm.reset();
  // Paired below with a range starting at 50 in a 10-byte file. The missing ID has to be reported,
  // so identity is checked before the range is found to lie outside.
  ReadPlan no_id = plan_of({10}, 10);
  no_id.identity.content_id.reset();
  // Ranges are clipped to the file: 12+100 in 15 bytes becomes [12,15) and needs only the part at
  // 10. With offset 1 and length UINT64_MAX a plain sum would wrap to 0, yet the end must come out
  // as 15. A range ending at 10 leaves out the part that starts there, and one starting at 15, the
  // end of the file, goes to the proxy. Parts of 3 + 2 bytes for a 4-byte file fail even when only
  // byte 0 is asked for.
  struct Case {
    ReadPlan plan;
    R range;
    std::string want;
  } cases[] = {
      {plan_of({10, 5}, 15), R{}, "[0,15) @0 @10"},
      {plan_of({10, 5}, 15), ByteRange{12, 100}, "[12,15) @10"},
      {plan_of({10, 5}, 15), ByteRange{15, 1}, "proxy"},
      {plan_of({10, 5}, 15), ByteRange{9, 2}, "[9,11) @0 @10"},
      {plan_of({10, 5}, 15), ByteRange{10, 5}, "[10,15) @10"},
      {plan_of({10, 5}, 15), ByteRange{0, 10}, "[0,10) @0"},
      {plan_of({10, 10, 10}, 30), ByteRange{5, 20}, "[5,25) @0 @10 @20"},
      {plan_of({10, 5}, 15), ByteRange{1, UINT64_MAX}, "[1,15) @0 @10"},
      {plan_of({1, 2}, 4), R{}, "read-plan parts do not cover the complete file"},
      {plan_of({3, 2}, 4), ByteRange{0, 1}, "read-plan parts do not cover the complete file"},
      {plan_of({}, 4), R{}, "read-plan parts do not cover the complete file"},
      {plan_of({}, 0), R{}, "[0,0)"},
      {plan_of({}, 0), ByteRange{0, 1}, "proxy"},
      {plan_of({10}, 10, false), R{}, "proxy"},
      {no_alg, R{}, "hash algorithm is missing"},
      {no_id, ByteRange{50, 1}, "content ID is missing"},
      {inl, ByteRange{1, 3}, "inline ell"},
      {inl, R{}, "inline hello"},
  };
  for (const auto& k : cases) {
    // The streamed range identifies a failing row, as the rows carry no name.
    EXPECT_EQ(describe(select_read_parts(k.plan, k.range)), k.want)
        << (k.range ? std::to_string(k.range->offset) + "+" + std::to_string(k.range->length)
                    : "whole");
  }
}

}  // namespace
}  // namespace cov::sdk::storage
