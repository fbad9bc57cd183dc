// Step 3 of a push: order, the first error in source order, the small-file
// and known-prefix choices, the records of deletions and known oids, and the
// throttled progress.
#include "sdk/ingest/hashing.h"

#include <gtest/gtest.h>

#include <array>

#include "base/fs/test_support.h"
#include "sdk/client/testing/manual_clock.h"

namespace cov::sdk::ingest {
namespace {

using namespace cov::fs::testing;

class Hashing : public testing::ManualClockTest {
 protected:
  // Runs one whole push on the calling thread and returns its records. The events are cleared
  // first, so a test that calls this several times sees just the events of the last run.
  Result<std::vector<ChunkedSource>> hash(std::vector<PushSource> sources, unsigned width = 8) {
    events_.clear();
    return rt::block_on(hash_push_sources(
        std::move(sources), session_, [this](IngestProgress e) { events_.push_back(e); }, width));
  }
  IngestSession session_{.cdc_min_bytes = 1024, .cdc_avg_bytes = 4096, .cdc_max_bytes = 16384};
  std::vector<IngestProgress> events_;
  ScratchDir dir_;
};

PushSource mem(std::string path, std::string text) {
  return {.path = std::move(path), .content = InMemory{std::make_shared<const std::string>(text)}};
}

TEST_F(Hashing, RecordsComeInSourceOrderWhateverFinishesFirst) {
  std::vector<PushSource> sources;
  // Sizes fall from 1,200,000 bytes at i = 0 to 40,000 at i = 29.
  for (int i = 0; i < 30; ++i) {
    // Large sources first, so later small ones finish before them.
    sources.push_back(mem("f" + std::to_string(i), std::string((30 - i) * 40000, 'a' + i % 26)));
  }
  sources.push_back({.path = "gone", .remove = true});
  // The oid goes in as upper-case A and is expected back in lower case below, which pins down that
  // known oids are normalised.
  sources.push_back({.path = "k", .content = KnownOid{std::string(40, 'A')}, .mode = 0100644});
  for (unsigned width : {1u, 3u, 8u}) {
    auto r = hash(sources, width);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->size(), sources.size());
    for (int i = 0; i < 30; ++i) EXPECT_EQ((*r)[i].path, "f" + std::to_string(i));
    // Indexes 30 and 31 are the deletion and the known oid, appended after the thirty files.
    EXPECT_TRUE((*r)[30].deleted);
    EXPECT_TRUE((*r)[30].blob_id.empty());
    EXPECT_TRUE((*r)[31].known_oid);
    EXPECT_EQ((*r)[31].blob_id, std::string(40, 'a'));
    EXPECT_EQ((*r)[31].mode, 0100644u);
    EXPECT_TRUE(events_.empty());  // the clock never moved: no progress yet
  }
}

// A manual clock that moves on by `step` each time it is read: the push
// reads it as it starts and once per record taken.
class TickingClock : public rt::ManualClock {
 public:
  explicit TickingClock(std::chrono::nanoseconds step) : step_(step) {}
  // The clock moves before it is read, so two readings in a row differ by exactly one step.
  std::chrono::nanoseconds now() override {
    advance(step_);
    return ManualClock::now();
  }

 private:
  std::chrono::nanoseconds step_;
};

TEST_F(Hashing, ProgressCountsTheFilesAndBytesSoFarAtMostEvery100ms) {
  using namespace std::chrono_literals;
  std::vector<PushSource> sources;
  std::vector<std::uint64_t> bytes_after = {0};  // after each record, in source order
  for (int i = 0; i < 6; ++i) {
    // Sizes are 3000, 6001, 9002 and so on, all different, so an event that reports the wrong
    // record's byte count cannot match by chance.
    const std::string text((i + 1) * 3000 + i, char('a' + i));
    sources.push_back(mem("f" + std::to_string(i), text));
    bytes_after.push_back(bytes_after.back() + text.size());
  }
  sources.push_back({.path = "gone", .remove = true});
  sources.push_back({.path = "k", .content = KnownOid{std::string(40, 'a')}, .mode = 0100644});
  // The deletion and the known oid add no bytes, so the last two entries repeat the total of the
  // six files, 63015.
  bytes_after.resize(sources.size() + 1, bytes_after.back());
  // `every` is 100 ms divided by the step, rounded up: at 30 ms three records make only 90 ms, so
  // the event comes with the fourth, at 120 ms.
  const struct {
    std::chrono::milliseconds step;
    std::size_t every;  // records between two events
  } cases[] = {{100ms, 1}, {50ms, 2}, {30ms, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step.count());
    // A fresh clock is installed before the push starts, because the push's first reading is the
    // point the 100 ms are counted from.
    rt::set_clock(std::make_shared<TickingClock>(c.step));
    ASSERT_TRUE(hash(sources, 3).has_value());
    std::vector<std::array<std::uint64_t, 3>> got, want;
    for (const auto& e : events_) {
      const auto* p = std::get_if<progress::HashProgress>(&e);
      ASSERT_TRUE(p);
      got.push_back({p->files_done, p->files_total, p->bytes_done});
    }
    // No event is expected for zero records. With eight sources and `every` = 4 the wanted events
    // are those after records 4 and 8.
    for (std::size_t k = c.every; k <= sources.size(); k += c.every)
      want.push_back({k, sources.size(), bytes_after[k]});
    EXPECT_EQ(got, want);
  }
}

TEST_F(Hashing, TheFirstErrorInSourceOrderEndsIt) {
  std::vector<PushSource> sources = {
      mem("a", "x"),
      {.path = "bad", .content = KnownOid{"123"}},
      {.path = "missing", .content = LocalFile{dir_.path() + "/no"}}};
  // Both the second and the third source are faulty; the reported error must be that of the
  // earlier one.
  auto r = hash(sources);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(),
            "Client error: known oid for \"bad\" is not a 40-hex git oid: \"123\"");
  // With the two swapped, the missing file comes first and its Io error wins.
  std::swap(sources[1], sources[2]);
  EXPECT_EQ(hash(sources).error().kind(), SdkErrorKind::Io);
  // 255 is one below the lowest average the chunker accepts, so even a one-byte source fails.
  session_.cdc_avg_bytes = 255;
  EXPECT_EQ(hash({mem("a", "x")}).error().text(),
            "Client error: chunking task failed: average chunk size 255 is outside 256..=4194304");
}

TEST_F(Hashing, SmallFilesAreOneChunkAndKnownPrefixesFallBackToWholeFiles) {
  const std::string text(50000, 'q');
  write_file(dir_.path() + "/f", text);
  // The limit lies above the file's 50000 bytes, so the file is not cut by content.
  session_.small_file_max_bytes = 60000;
  auto small = hash({{.path = "f", .content = LocalFile{dir_.path() + "/f"}}});
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ((*small)[0].chunks.size(), 1u);
  EXPECT_FALSE((*small)[0].content_defined);

  // Zero turns the small-file choice off. With chunks of at most 16384 bytes, 50000 bytes need at
  // least four.
  session_.small_file_max_bytes = 0;
  auto cut = hash({{.path = "f", .content = LocalFile{dir_.path() + "/f"}}});
  ASSERT_TRUE(cut.has_value());
  ASSERT_GT((*cut)[0].chunks.size(), 1u);
  const std::string blob = (*cut)[0].blob_id;

  // A prefix longer than the file: hashed as a plain file, with a blob id.
  ChunkRef too_long{.size = 60000};
  auto fallback =
      hash({{.path = "f", .content = FileWithKnownPrefix{dir_.path() + "/f", {too_long}}}});
  ASSERT_TRUE(fallback.has_value());
  EXPECT_EQ((*fallback)[0].blob_id, blob);
  EXPECT_TRUE(std::holds_alternative<LocalFile>((*fallback)[0].content));
  // Only the first chunk is given as known. It ends on a real cut, so cutting on from there must
  // give the same list as cutting the whole file.
  auto prefix = hash(
      {{.path = "f", .content = FileWithKnownPrefix{dir_.path() + "/f", {(*cut)[0].chunks[0]}}}});
  ASSERT_TRUE(prefix.has_value());
  EXPECT_EQ((*prefix)[0].chunks, (*cut)[0].chunks);
  EXPECT_TRUE((*prefix)[0].blob_id.empty());
}

}  // namespace
}  // namespace cov::sdk::ingest
