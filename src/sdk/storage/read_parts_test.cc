/*
 * Tests direct part reads against a scripted object store held in memory, with a manual clock
 * whose recorded sleeps are compared with the expected waits. The first group fetches single parts
 * and checks which answers are retried, which end as unusable and which break a rule. The second
 * group assembles several parts into a range or a whole file, with later parts answering first so
 * that order and placement are put to the test. Tests in which a read ends early wait for the
 * store's open requests before the store is destroyed.
 */
#include "sdk/storage/read_parts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <map>
#include <thread>

#include "base/digest/digest.h"
#include "base/digest/oracle_testing.h"
#include "sdk/storage/verify.h"

namespace cov::sdk::storage {
namespace {

using namespace std::chrono_literals;

std::string text(const FileBytes& b) { return std::string(b.view()); }
// Single-part tests cut this off by length so that their tables hold only the rule text; the
// assembly tests compare the message with the prefix included.
constexpr std::string_view kPrefix = "invalid native filesystem read response: ";

// One scripted answer of the object store; status 0 is a failed send.
struct Reply {
  std::uint16_t status = 206;
  std::string body;
  // When unset, the store declares the body's real size, so a case sets this only to announce a
  // wrong length.
  std::optional<std::uint64_t> declared;
  int yields = 0;  // turns given to other fetches before answering
};

// A store that answers each URL from its script (the last entry repeats) and
// records what it was asked and how many requests were open at once.
struct FakeStore {
  // Keyed by the full URL. A URL without an entry makes `at` throw, so a test has to script each
  // URL it reads.
  std::map<std::string, std::deque<Reply>> script;
  std::vector<std::string> ranges;
  // A request counts as open from its arrival until its answer is ready; reading the body is not
  // counted. Both are atomic because drain() polls from the test's thread while fetches may run on
  // others.
  std::atomic<int> open{0}, max_open{0};

  // Fetches an abandoned read left running touch the store until they have
  // their answer; wait for them before the store goes away.
  void drain() const {
    // Gives up after 10000 waits of 1 ms, so a stuck fetch cannot hang the test run.
    for (int i = 0; i < 10000 && open.load() != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  PartGet get() {
    // The returned function captures `this`, so the store must outlive the fetches started through
    // it.
    return [this](std::string url, std::string range) -> rt::Task<std::optional<PartAnswer>> {
      ranges.push_back(range);
      auto& q = script.at(url);
      // Copied, because the pop below destroys the queued entry and the coroutine may be suspended
      // before it uses the reply.
      Reply r = q.front();
      if (q.size() > 1) q.pop_front();
      const int now = ++open;
      // Raises the maximum without a lock. A failed exchange loads the current value into `seen`,
      // so the loop ends either when `now` is stored or when another request has already recorded
      // at least as much.
      for (int seen = max_open.load(); now > seen && !max_open.compare_exchange_weak(seen, now);) {
      }
      for (int i = 0; i < r.yields; ++i) {
        // Posting to its own executor puts this coroutine behind work already queued there, while
        // the request still counts as open.
        co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                                   boost::asio::use_awaitable);
      }
      --open;
      if (r.status == 0) co_return std::nullopt;
      PartAnswer a{r.status, r.declared ? r.declared : std::optional<std::uint64_t>(r.body.size())};
      // The closure keeps its own copy of the body, since `r` is gone once the answer has been
      // returned. Only the exact length yields bytes; shorter and longer bodies both give nullopt.
      a.read_exact = [body = r.body](std::uint64_t n) -> rt::Task<std::optional<std::string>> {
        co_return body.size() == n ? std::optional<std::string>(body) : std::nullopt;
      };
      co_return a;
    };
  }
};

// Builds a part that passes the checks as it stands; tests then change single fields. `offset` is
// the place in the stored object, not in the file. The content id covers the uncompressed bytes,
// so it stays right when a test swaps in a zstd stream.
NativeReadPart raw_part(std::string url, const std::string& bytes, std::uint64_t offset = 0) {
  NativeReadPart p;
  p.offset = offset;
  p.stored_len = p.logical_len = bytes.size();
  p.compression = "raw";
  p.content_id = blake3_content_id(bytes);
  p.hash_algorithm = "blake3";
  p.url = std::move(url);
  return p;
}

// Holds the runtime for the length of one test and installs a fresh manual clock once it is
// acquired; teardown goes in reverse. The aliases below give the test groups their own names on
// the same setup.
struct Fixture : ::testing::Test {
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  void SetUp() override {
    rt::Runtime::acquire();
    rt::set_clock(clock);
  }
  void TearDown() override {
    rt::set_clock(nullptr);
    rt::Runtime::release();
  }
  // "bytes:<data>", "unusable" or the rule text.
  std::string fetch(FakeStore& store, const NativeReadPart& p) {
    // Folds the three outcomes of a fetch into one string: a rule error, no value, or the bytes.
    // The "bytes:" tag keeps data from being mistaken for either of the others.
    auto r = rt::block_on(fetch_read_part(store.get(), p));
    if (!r) return r.error().message().substr(kPrefix.size());
    return *r ? "bytes:" + **r : "unusable";
  }
};

using PartFetch = Fixture;

// 503, 429 and failed sends are retried; 404 and a wrong body length end the fetch at once, which
// the empty wait lists prove. A 200 means the server ignored the range and sent the object from
// its start, so it is accepted only for offset 0 and with the expected length.
TEST_F(PartFetch, AttemptsAndStatuses) {
  const std::string data = "0123456789";
  struct Case {
    const char* what;
    std::deque<Reply> replies;
    std::uint64_t offset;
    std::string want;
    std::vector<std::chrono::nanoseconds> waits;
  } cases[] = {
      {"503, 503, 206", {{503}, {503}, {206, data}}, 10, "bytes:" + data, {25ms, 50ms}},
      {"503 three times", {{503}}, 10, "unusable", {25ms, 50ms}},
      {"sends fail three times", {{0}}, 10, "unusable", {25ms, 50ms}},
      {"429 then 206", {{429}, {206, data}}, 10, "bytes:" + data, {25ms}},
      {"404 at once", {{404}, {206, data}}, 10, "unusable", {}},
      {"200 for offset 0", {{200, data}}, 0, "bytes:" + data, {}},
      {"200 for offset 10", {{200, data}}, 10, "unusable", {}},
      {"200 declaring another length", {{200, data, 99}}, 0, "unusable", {}},
      {"204", {{204, data}}, 0, "unusable", {}},
      {"body one byte short", {{206, data.substr(1)}}, 10, "unusable", {}},
      {"body one byte long", {{206, data + "!"}}, 10, "unusable", {}},
  };
  for (auto& k : cases) {
    FakeStore store;
    store.script["https://s.example/o"] = k.replies;
    // A new clock for each case, because the recorded sleeps would otherwise pile up across cases.
    clock = std::make_shared<rt::ManualClock>();
    rt::set_clock(clock);
    EXPECT_EQ(fetch(store, raw_part("https://s.example/o", data, k.offset)), k.want) << k.what;
    EXPECT_EQ(clock->sleeps(), k.waits) << k.what;
    // The end of an HTTP byte range is inclusive: ten bytes at offset 10 are asked for as
    // bytes=10-19.
    EXPECT_EQ(store.ranges.front(),
              "bytes=" + std::to_string(k.offset) + "-" + std::to_string(k.offset + 9))
        << k.what;
  }
}

// The wait before retry n of a part, or the end of its attempts.
TEST(PartFetchRules, Schedule) {
  using Wait = std::optional<std::chrono::nanoseconds>;
  // The wait doubles from 25 ms: 25 * (1 << 0) = 25 and 25 * (1 << 1) = 50. Retry 3 would be a
  // fourth attempt, so there is no wait for it.
  const std::pair<int, Wait> waits[] = {{1, 25ms}, {2, 50ms}, {3, std::nullopt}};
  // The 0 stands in for the error, whose type is a template parameter and whose value the schedule
  // ignores.
  for (auto [n, want] : waits) EXPECT_EQ(PartSchedule{}(n, 0), want) << n;
}

TEST_F(PartFetch, Rules) {
  const std::string data = "abcdef";
  std::string stream;
  {
    cov::testing::TempFile f(data);
    // The stream comes from the zstd command, so decompression is tested on input that the code
    // under test did not produce.
    stream = cov::testing::run_oracle("zstd -q -c", f.path());
  }
  // The stored length is exact, so the fetch itself succeeds and a wrong `logical` shows up only
  // when the stream is decompressed.
  auto zstd_part = [&](std::uint64_t logical) {
    NativeReadPart p = raw_part("https://s.example/z", data);
    p.compression = "zstd";
    p.stored_len = stream.size();
    p.logical_len = logical;
    return p;
  };
  // Applies one change to a good part, so the outcome can be traced to that change.
  auto with = [&](auto change) {
    NativeReadPart p = raw_part("https://s.example/o", data);
    change(p);
    return p;
  };
  std::string upper = digest::sha256_hex(data);
  // The same digest in other letters: the case below expects a mismatch, so the checksum
  // comparison is case-sensitive.
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  // The three offset cases mark the edge of the range check. UINT64_MAX - 1 plus 2 bytes ends at
  // 2^64, which does not fit; UINT64_MAX - 2 plus 2 ends at UINT64_MAX and passes. That last case
  // then ends as unusable because the store answers with six bytes instead of two.
  struct Case {
    const char* what;
    NativeReadPart part;
    std::string want;
  } cases[] = {
      {"zstd part", zstd_part(6), "bytes:" + data},
      {"zstd part shorter than declared", zstd_part(5),
       "zstd filesystem content expands to 6 bytes, expected 5"},
      {"zstd part longer than declared", zstd_part(7),
       "zstd filesystem content expands to 6 bytes, expected 7"},
      {"stored checksum",
       with([&](auto& p) { p.stored_checksum_sha256 = digest::sha256_hex(data); }),
       "bytes:" + data},
      {"stored checksum in upper case", with([&](auto& p) { p.stored_checksum_sha256 = upper; }),
       "stored filesystem content checksum mismatch"},
      {"offset overflow", with([](auto& p) {
         p.offset = UINT64_MAX;
         p.stored_len = 2;
       }),
       "read-plan returned an invalid byte range"},
      {"stored bytes ending at 2^64", with([](auto& p) {
         p.offset = UINT64_MAX - 1;
         p.stored_len = 2;
       }),
       "read-plan returned an invalid byte range"},
      {"stored bytes ending at 2^64 - 1", with([](auto& p) {
         p.offset = UINT64_MAX - 2;
         p.stored_len = 2;
       }),
       "unusable"},
      {"ftp URL", with([](auto& p) { p.url = "ftp://s.example/o"; }),
       "server returned an unsupported signed blob URL"},
      {"unparsable URL", with([](auto& p) { p.url = "::"; }),
       "server returned an invalid signed blob URL"},
      {"gzip", with([](auto& p) { p.compression = "gzip"; }),
       "unsupported filesystem compression gzip"},
      {"RAW", with([](auto& p) { p.compression = "RAW"; }),
       "unsupported filesystem compression RAW"},
      {"recipe root on a part", with([](auto& p) { p.hash_algorithm = "native-merkle-v1"; }),
       "a leaf read-plan entry used a recipe-root hash algorithm"},
      {"content id mismatch", with([](auto& p) { p.content_id = blake3_content_id("other!"); }),
       "logical filesystem content checksum mismatch"},
      {"zstd part with another content id",
       [&] {
         NativeReadPart p = zstd_part(6);
         // Also six bytes long, like the data, and the stream expands to the declared length, so
         // only the content id can fail.
         p.content_id = blake3_content_id("other!");
         return p;
       }(),
       "logical filesystem content checksum mismatch"},
  };
  for (auto& k : cases) {
    FakeStore store;
    store.script["https://s.example/o"] = {{206, data}};
    // A 200 will do here because the zstd parts start at offset 0.
    store.script["https://s.example/z"] = {{200, stream}};
    EXPECT_EQ(fetch(store, k.part), k.want) << k.what;
  }
}

using Materialize = Fixture;

// Parts of 10 bytes at logical starts 0, 10, 20, ...
struct Parts {
  std::string file;
  std::vector<SelectedPart> selected;
  FakeStore store;
  explicit Parts(int n) {
    file = cov::testing::pseudo_random_bytes(10 * n);
    for (int i = 0; i < n; ++i) {
      std::string url = "https://s.example/" + std::to_string(i);
      // For 20 parts the yields run from 60 for the first down to 3 for the last.
      std::string bytes = file.substr(10 * i, 10);
      // Later parts answer sooner.
      store.script[url] = {{206, bytes, std::nullopt, 3 * (n - i)}};
      // All parts sit at offset 100 of their own objects, apart from their logical starts. An
      // offset other than 0 also requires the 206 scripted above.
      selected.push_back({std::uint64_t(10 * i), raw_part(url, bytes, 100)});
    }
  }
  CompleteIdentity identity(std::string alg = "sha256") const {
    // For other algorithms the id is a dummy, so a read of the whole file succeeds only if that
    // algorithm is not checked against it.
    return {alg == "sha256" ? digest::sha256_hex(file) : "x", alg, file.size()};
  }
};

TEST_F(Materialize, EightInFlightAndPlanOrder) {
  Parts p(20);
  auto r = rt::block_on(
      materialize_read_parts(p.store.get(), 0, p.file.size(), p.selected, p.identity()));
  ASSERT_TRUE(r && *r) << (r ? "unusable" : r.error().message());
  EXPECT_EQ(text(**r), p.file);
  // Exactly 8: a higher value would break the limit, and a lower one would mean that the 20 parts
  // were not fetched as concurrently as allowed.
  EXPECT_EQ(p.store.max_open.load(), 8);
}

TEST_F(Materialize, RangesCutOnlyTheEdgeParts) {
  Parts p(3);
  std::vector<SelectedPart> sel = p.selected;
  // Takes the last 5 bytes of part 0, all of part 1 and the first 5 bytes of part 2.
  auto r = rt::block_on(materialize_read_parts(p.store.get(), 5, 25, sel, p.identity()));
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(text(**r), p.file.substr(5, 20));
  // A proper range is not checked as a whole: a wrong file id does not matter.
  CompleteIdentity wrong = p.identity();
  wrong.content_id = "0";
  // One whole part, one byte on each side of a part boundary, the first byte and the last byte.
  for (auto [s, e] : {std::pair<int, int>{10, 20}, {9, 11}, {0, 1}, {29, 30}}) {
    std::vector<SelectedPart> some;
    for (auto& x : p.selected) {
      // Overlap of half-open ranges. For 9 to 11, part 0 (0 to 10) and part 1 (10 to 20) qualify,
      // while part 2 fails because 20 is not below 11.
      if (s < int(x.logical_start) + 10 && int(x.logical_start) < e) some.push_back(x);
    }
    auto q = rt::block_on(materialize_read_parts(p.store.get(), s, e, some, wrong));
    ASSERT_TRUE(q && *q) << s;
    EXPECT_EQ(text(**q), p.file.substr(s, e - s)) << s;
  }
}

TEST_F(Materialize, WholeFileVerification) {
  Parts p(3);
  // The dummy id "x" is accepted: under native-merkle-v1 the parts are checked one by one, but the
  // whole is not compared with the id.
  auto merkle = rt::block_on(
      materialize_read_parts(p.store.get(), 0, 30, p.selected, p.identity("native-merkle-v1")));
  EXPECT_TRUE(merkle && *merkle);
  CompleteIdentity wrong = p.identity();
  // Each part still matches its own id, so the error can come only from the check over the
  // assembled file.
  wrong.content_id = digest::sha256_hex("other");
  auto bad = rt::block_on(materialize_read_parts(p.store.get(), 0, 30, p.selected, wrong));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            std::string(kPrefix) + "logical filesystem content checksum mismatch");
}

TEST_F(Materialize, UnusablePartOrRuleEndsTheRead) {
  Parts p(12);
  p.store.script["https://s.example/5"] = {{404}};
  auto r = rt::block_on(materialize_read_parts(p.store.get(), 0, 120, p.selected, p.identity()));
  // Drained before the assertions, because a failing ASSERT returns from the test and destroys the
  // store while fetches may still use it.
  p.store.drain();
  ASSERT_TRUE(r);
  // An unusable part gives a successful result without a value, unlike the rule break below, which
  // gives an error.
  EXPECT_FALSE(*r);
  Parts q(4);
  q.selected[2].part.content_id = "bad";
  auto e = rt::block_on(materialize_read_parts(q.store.get(), 0, 40, q.selected, q.identity()));
  q.store.drain();
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(),
            std::string(kPrefix) + "logical filesystem content checksum mismatch");
}

// Parts of uneven sizes, raw and zstd by turns, answering last first: each
// lands in its place and the whole file is checked by its BLAKE3 tree, whose
// 1 MiB units straddle the parts.
TEST_F(Materialize, ZstdPartsLandInPlaceAndTheTreeChecksTheFile) {
  // 3150049 bytes, which makes four parts of 700001 bytes and a last one of 350045.
  const std::string file = cov::testing::pseudo_random_bytes(3 * 1024 * 1024 + 4321, 7);
  FakeStore store;
  std::vector<SelectedPart> selected;
  const std::size_t step = 700001;
  for (std::size_t at = 0, i = 0; at < file.size(); at += step, ++i) {
    const std::string bytes = file.substr(at, step);
    NativeReadPart p = raw_part("https://s.example/" + std::to_string(i), bytes, 0);
    std::string stored = bytes;
    if (i % 2 == 1) {
      cov::testing::TempFile f(bytes);
      stored = cov::testing::run_oracle("zstd -q -c", f.path());
      p.compression = "zstd";
      // Only the stored length changes; logical length and content id still describe the
      // uncompressed bytes.
      p.stored_len = stored.size();
    }
    store.script[*p.url] = {{200, stored, std::nullopt, int(20 - i)}};
    selected.push_back({at, p});
  }
  const CompleteIdentity id{blake3_content_id(file), "blake3", file.size()};
  auto whole = rt::block_on(materialize_read_parts(store.get(), 0, file.size(), selected, id));
  ASSERT_TRUE(whole && *whole) << (whole ? "unusable" : whole.error().message());
  EXPECT_TRUE(text(**whole) == file);

  CompleteIdentity wrong = id;
  // A valid id of different content: the parts pass and the tree over the whole file does not.
  wrong.content_id = blake3_content_id(file.substr(1));
  auto bad = rt::block_on(materialize_read_parts(store.get(), 0, file.size(), selected, wrong));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            std::string(kPrefix) + "logical filesystem content checksum mismatch");

  // A range whose edges cut zstd parts.
  const std::uint64_t from = step + 5, to = 3 * step + 17;
  // Parts 1 to 3. The range skips the first 5 bytes of part 1, takes part 2 whole and ends 17
  // bytes into part 3; parts 1 and 3 are the zstd ones. The wrong file id passed below does no
  // harm, as this is not the whole file.
  std::vector<SelectedPart> some(selected.begin() + 1, selected.begin() + 4);
  auto part = rt::block_on(materialize_read_parts(store.get(), from, to, some, wrong));
  ASSERT_TRUE(part && *part);
  EXPECT_TRUE(text(**part) == file.substr(from, to - from));
}

// A zstd part that expands past its declared length fails as it does when
// fetched alone, also when it is decompressed into its place.
TEST_F(Materialize, ZstdPartPastItsLengthFailsInPlace) {
  const std::string data = "abcdef";
  cov::testing::TempFile f(data);
  const std::string stream = cov::testing::run_oracle("zstd -q -c", f.path());
  // The stream always expands to 6 bytes, so 5 tests a destination that is too small and 7 one
  // that is not filled.
  for (auto [logical, want] : {std::pair<std::uint64_t, std::string>{5, "6 bytes, expected 5"},
                               {7, "6 bytes, expected 7"}}) {
    FakeStore store;
    NativeReadPart p = raw_part("https://s.example/z", data);
    p.compression = "zstd";
    p.stored_len = stream.size();
    p.logical_len = logical;
    store.script[*p.url] = {{200, stream}};
    // This algorithm has no whole-file check, so the error must come from the part itself.
    auto r = rt::block_on(materialize_read_parts(
        store.get(), 0, logical, {{0, p}}, CompleteIdentity{"x", "native-merkle-v1", logical}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              std::string(kPrefix) + "zstd filesystem content expands to " + want);
  }
}

TEST_F(Materialize, TooLargeToReserve) {
  FakeStore store;
  // 2^63 - 1 bytes cannot be allocated; the failure has to come back as an error result, not as an
  // exception.
  auto r = rt::block_on(materialize_read_parts(store.get(), 0, UINT64_MAX / 2, {},
                                               CompleteIdentity{"c", "sha256", UINT64_MAX / 2}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            std::string(kPrefix) + "filesystem read is too large to materialize");
  EXPECT_TRUE(store.ranges.empty());
}

}  // namespace
}  // namespace cov::sdk::storage
