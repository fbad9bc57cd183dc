// The chunk-and-hash worker and the source reader: blob ids as git computes
// them (git hash-object), the same chunks from a file and from memory, the
// known-prefix mode, the path rule, and re-reads that notice changed files.
#include "sdk/ingest/sources.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "base/fs/test_support.h"
#include "base/hex.h"

namespace cov::sdk::ingest {
namespace {

using namespace cov::fs::testing;

// The same n and seed give the same bytes on every run, so cut points and failures repeat. Each
// byte is the low eight bits of one 64-bit draw.
std::string random_text(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Small limits, so that files of a few dozen kilobytes already split into several chunks. With
// `whole` set, the result is one chunk however long the content is, and `mode` stays unset either
// way.
ChunkingJob job(SourceContent content, bool whole = false) {
  return ChunkingJob{.path = "p",
                     .content = std::move(content),
                     .min_size = 1024,
                     .avg_size = 4096,
                     .max_size = 16384,
                     .whole_content = whole};
}

// A file of random bytes, hashed.
struct HashedFile {
  std::string path, text;
  ChunkedSource record;
};
// Uses EXPECT because ASSERT can't leave a function that returns a value. If hashing fails the
// record stays empty, and the caller's own ASSERT on the chunk count then stops the test.
HashedFile hashed_file(const ScratchDir& d, std::size_t size, unsigned seed) {
  HashedFile f{d.path() + "/f", random_text(size, seed), {}};
  write_file(f.path, f.text);
  auto r = chunk_and_hash_source(job(LocalFile{f.path}));
  EXPECT_TRUE(r.has_value());
  if (r) f.record = std::move(*r);
  return f;
}

// Needs the git command. The first 40 characters are the SHA-1 in hex, which leaves out the
// newline git prints after it.
std::string git_blob_id(const std::string& file) {
  std::string out = run("git hash-object " + quote(file));
  return out.substr(0, 40);
}

TEST(ChunkAndHash, BlobIdsAreGitsAndFileEqualsMemory) {
  ScratchDir d;
  std::ifstream img(std::string(COV_SOURCE_DIR) + "/src/sdk/ingest/testdata/SekienAkashita.jpg",
                    std::ios::binary);
  // The lengths sit on the edges of job(): empty, below the minimum, then exactly the minimum,
  // average and maximum. The photo and 3 MiB of random bytes follow, for content that has to be
  // cut many times.
  const std::vector<std::string> contents = {"",
                                             "a",
                                             "abc",
                                             std::string(1024, 'x'),
                                             std::string(4096, 'y'),
                                             std::string(16384, 'z'),
                                             std::string(std::istreambuf_iterator<char>(img), {}),
                                             random_text(3 << 20, 5)};
  for (std::size_t i = 0; i < contents.size(); ++i) {
    const std::string path = d.path() + "/f" + std::to_string(i);
    write_file(path, contents[i]);
    const std::string expected = git_blob_id(path);
    auto mem = std::make_shared<const std::string>(contents[i]);
    for (bool whole : {false, true}) {
      auto from_file = chunk_and_hash_source(job(LocalFile{path}, whole));
      auto from_mem = chunk_and_hash_source(job(InMemory{mem}, whole));
      ASSERT_TRUE(from_file.has_value()) << from_file.error().text();
      ASSERT_TRUE(from_mem.has_value());
      // The id covers the content as a whole, so it must equal git's whether or not the content
      // was cut.
      EXPECT_EQ(from_file->blob_id, expected) << i;
      EXPECT_EQ(from_mem->blob_id, expected) << i;
      EXPECT_EQ(from_file->chunks, from_mem->chunks) << i;
      EXPECT_EQ(from_file->content_defined, !whole);
      // Chunk sizes must add up to the input's length, so no byte is dropped or counted twice.
      EXPECT_EQ(chunk_bytes(*from_file), contents[i].size());
      // Empty content yields no chunk at all, not one of size 0. Up to the 1024-byte minimum there
      // is nowhere to cut, so one chunk holds everything.
      if (whole || contents[i].size() <= 1024) {
        ASSERT_EQ(from_file->chunks.size(), contents[i].empty() ? 0u : 1u);
      }
    }
  }
  auto abc = chunk_and_hash_source(job(InMemory{std::make_shared<const std::string>("abc")}));
  ASSERT_TRUE(abc.has_value());
  // Fixed values, independent of the installed git. The blob id is SHA-1 over git's header plus
  // the content, while the chunk digest below is plain SHA-256 of the three bytes.
  EXPECT_EQ(abc->blob_id, "f2ba8f84ab5c1bce84a7b441cb1959cfc7093b7f");
  ASSERT_EQ(abc->chunks.size(), 1u);
  EXPECT_EQ(hex_lower(abc->chunks[0].digest),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(abc->chunks[0].size, 3u);
}

TEST(ChunkAndHash, RefusesWhatItCannotRead) {
  ScratchDir d;
  write_file(d.path() + "/f", "x");
  // The relative target resolves beside the link to a readable file, so the failure below can only
  // come from refusing the link itself.
  ASSERT_EQ(::symlink("f", (d.path() + "/link").c_str()), 0);
  auto link = chunk_and_hash_source(job(LocalFile{d.path() + "/link"}));
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(link.error().kind(), SdkErrorKind::Io);
  EXPECT_EQ(link.error().os_error(), ELOOP);
  auto missing = chunk_and_hash_source(job(LocalFile{d.path() + "/none"}, true));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), SdkErrorKind::Io);

  // Refused by kind, before the oid matters: a well-formed id and "x" fail alike. Only the last
  // word differs, "chunk" or "hash", following whole_content.
  auto chunk = chunk_and_hash_source(job(KnownOid{"e69de29bb2d1d6434b8b29ae775ad8c2e48c5391"}));
  ASSERT_FALSE(chunk.has_value());
  EXPECT_EQ(chunk.error().text(), "Client error: source kind carries no full byte stream to chunk");
  auto hash = chunk_and_hash_source(job(KnownOid{"x"}, true));
  EXPECT_EQ(hash.error().text(), "Client error: source kind carries no full byte stream to hash");

  ChunkingJob bad = job(LocalFile{d.path() + "/f"});
  // One below the lower bound of 256, on a file that can be read, so the sizes alone cause the
  // error.
  bad.avg_size = 255;
  auto sizes = chunk_and_hash_source(bad);
  ASSERT_FALSE(sizes.has_value());
  EXPECT_EQ(sizes.error().text(),
            "Client error: chunking task failed: average chunk size 255 is outside 256..=4194304");
}

TEST(ChunkAndHash, KnownPrefixCutsOnlyWhatFollowsIt) {
  ScratchDir d;
  const auto [path, text, record] = hashed_file(d, 200000, 9);
  const ChunkedSource* full = &record;
  // Certain to hold: 200000 bytes at no more than 16384 each need at least 13 chunks.
  ASSERT_GT(full->chunks.size(), 3u);
  std::vector<ChunkRef> prefix(full->chunks.begin(), full->chunks.begin() + 3);

  auto same = chunk_and_hash_source(job(FileWithKnownPrefix{path, prefix}));
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->chunks, full->chunks);  // the rest was cut from where the prefix ends
  EXPECT_TRUE(same->blob_id.empty());
  EXPECT_TRUE(same->content_defined);

  // The file now ends exactly where the prefix does. Nothing is left to cut, and no empty chunk
  // may be appended.
  write_file(path, text.substr(0, chunk_bytes(ChunkedSource{.chunks = prefix})));
  auto unchanged = chunk_and_hash_source(job(FileWithKnownPrefix{path, prefix}));
  ASSERT_TRUE(unchanged.has_value());
  EXPECT_EQ(unchanged->chunks, prefix);
}

TEST(RepoRelativePath, Rule) {
  // A leading dot is fine when the component is not just "." or "..", a backslash is an ordinary
  // byte, and the path need not be UTF-8.
  for (const char* ok : {"a", "a/b.txt", ".git/config", "a b/c", "back\\slash", "\xff"}) {
    EXPECT_TRUE(check_repo_relative_path(ok, "push path").has_value()) << ok;
  }
  // The explicit length 3 keeps the NUL inside the string. As a plain literal it would end at "a",
  // which is a valid path.
  for (const std::string& bad : std::vector<std::string>{"", "/a", "a/", "a//b", "./a", "a/../b",
                                                         "..", std::string("a\0b", 3)}) {
    auto r = check_repo_relative_path(bad, "push path");
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().kind(), SdkErrorKind::ClientError);
  }
  // The path is a, NUL, a quote and a tab. The message must show them escaped, under the label the
  // caller passed.
  EXPECT_EQ(check_repo_relative_path(std::string("a\0\"\t", 4), "path prefix").error().text(),
            "Client error: path prefix must be a canonical repository-relative path, got "
            "\"a\\0\\\"\\t\"");
}

TEST(SourceReader, ReReadsAreCheckedAgainstTheirDigests) {
  ScratchDir d;
  const auto [path, text, record] = hashed_file(d, 50000, 3);
  const auto& chunks = record.chunks;
  // 50000 bytes exceed three chunks of 16384, so there are at least four and the second is never
  // the last.
  ASSERT_GE(chunks.size(), 3u);

  // Takes the steps an upload takes: open, skip the first chunk, then read the second against its
  // digest. `out` is sized beforehand because the read writes chunk.size bytes straight into it.
  auto read_second = [&](const SourceContent& content) -> Result<std::string> {
    auto r = open_push_source(content);
    if (!r) return cov::unexpected(r.error());
    if (auto s = skip_source_bytes(*r, chunks[0].size); !s) return cov::unexpected(s.error());
    std::string out(chunks[1].size, '\0');
    auto ok = read_chunk_checked(*r, chunks[1], "f", reinterpret_cast<std::uint8_t*>(out.data()));
    if (!ok) return cov::unexpected(ok.error());
    return out;
  };
  const std::string second = text.substr(chunks[0].size, chunks[1].size);
  EXPECT_EQ(read_second(LocalFile{path}).value(), second);
  EXPECT_EQ(read_second(InMemory{std::make_shared<const std::string>(text)}).value(), second);

  std::string edited = text;
  // Flips one bit five bytes into the second chunk. The length stays the same, so only the digest
  // can reveal the edit.
  edited[chunks[0].size + 5] ^= 1;
  write_file(path, edited);
  auto changed = read_second(LocalFile{path});
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error().kind(), SdkErrorKind::ClientError);
  EXPECT_NE(changed.error().text().find("changed while it was being pushed"), std::string::npos);

  // Ends the file ten bytes into the second chunk: the skip still succeeds and the read runs
  // short, which is Io and not a changed-content error.
  write_file(path, text.substr(0, chunks[0].size + 10));
  auto shorter = read_second(LocalFile{path});
  ASSERT_FALSE(shorter.has_value());
  EXPECT_EQ(shorter.error().kind(), SdkErrorKind::Io);

  EXPECT_EQ(open_push_source(KnownOid{"x"}).error().text(),
            "Client error: known-oid sources carry no bytes to upload");
  auto mem = open_push_source(InMemory{std::make_shared<const std::string>("ab")});
  ASSERT_TRUE(skip_source_bytes(*mem, 10).has_value());  // past the end reads nothing
  std::uint8_t b;
  EXPECT_EQ(mem->read(&b, 1), 0);
  // A distance too large for a file position must fail, not wrap around to an earlier one.
  EXPECT_EQ(skip_source_bytes(*mem, UINT64_MAX).error().kind(), SdkErrorKind::Io);
}

// A digest of one repeated byte, so digests sort by tag. Size plays no part in it, so chunk(1,
// 0).digest also names chunk(1, 500).
ChunkRef chunk(std::uint8_t tag, std::uint32_t size) {
  ChunkRef c;
  c.digest.fill(tag);
  c.size = size;
  return c;
}

TEST(RecordOperations, QueriesSelectionsAndSummaries) {
  // "big" and "dup" hold the same two chunks in opposite order; "gone" and "known" have none. That
  // makes five chunk references but three distinct digests.
  std::vector<ChunkedSource> records(5);
  records[0] = {.path = "big",
                .chunks = {chunk(3, 600), chunk(1, 500)},
                .blob_id = "b0",
                .content_defined = true};
  records[1] = {.path = "small", .chunks = {chunk(2, 10)}, .blob_id = "b1"};
  records[2] = {.path = "gone", .deleted = true};
  records[3] = {.path = "known", .blob_id = "k", .known_oid = true};
  records[4] = {.path = "dup",
                .chunks = {chunk(1, 500), chunk(3, 600)},
                .blob_id = "b4",
                .mode = 0100755,
                .content_defined = true};

  auto q = collect_query_digests(records, 100);
  ASSERT_EQ(q.size(), 2u);  // the small file is not asked about; duplicates merge, sorted
  EXPECT_EQ(q[0], chunk(1, 0).digest);
  EXPECT_EQ(q[1], chunk(3, 0).digest);
  // With a limit of 0 no record counts as small, so the 10-byte file's digest is asked about too.
  EXPECT_EQ(collect_query_digests(records, 0).size(), 3u);
  EXPECT_EQ(count_unique_digests(records), 3u);
  // Repeats count each time: 600 + 500 + 10 + 500 + 600.
  EXPECT_EQ(total_chunk_bytes(records), 2210u);

  std::set<Sha256Digest> missing = {chunk(1, 0).digest, chunk(2, 0).digest};
  // Chunk 2 is missing but belongs only to the tokened record, so it is left out. Chunk 3 is not
  // missing and never qualifies.
  EXPECT_EQ(select_pack_digests(records, {false, true, false, false, false}, missing),
            std::set<Sha256Digest>{chunk(1, 0).digest});
  // The flags may be fewer than the records; those past the end count as not tokened.
  EXPECT_EQ(select_pack_digests(records, {false, false}, missing), missing);
  EXPECT_TRUE(select_pack_digests(records, std::vector<bool>(5), {}).empty());

  auto s = file_summaries(records);
  ASSERT_EQ(s.size(), 5u);
  EXPECT_EQ(s[0].oid, "b0");
  EXPECT_FALSE(s[2].oid.has_value());
  EXPECT_TRUE(s[2].deleted);
  EXPECT_EQ(s[3].oid, "k");
  EXPECT_EQ(s[4].mode, 0100755u);

  auto lists = file_chunk_lists(records);
  // "small" has a chunk but is not listed, as it lacks content_defined.
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[1].first, "dup");

  auto oids = collect_file_blob_oids(std::move(records));
  // A deletion keeps its place with an empty oid, so positions still match the records. This call
  // consumes the records and therefore comes last.
  EXPECT_EQ(oids[2], (std::pair<std::string, std::string>{"gone", ""}));
  EXPECT_EQ(oids[4], (std::pair<std::string, std::string>{"dup", "b4"}));
}

}  // namespace
}  // namespace cov::sdk::ingest
