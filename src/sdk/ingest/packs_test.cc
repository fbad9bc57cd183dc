// Batch bodies, chunk packs and staged packs: the byte layouts, staged
// frames as the zstd command line decodes them, and the checks of a batch's
// answer and of re-read bytes.
#include "sdk/ingest/packs.h"

#include <gtest/gtest.h>

#include <random>

#include "base/fs/test_support.h"
#include "base/hex.h"

namespace cov::sdk::ingest {
namespace {

using namespace cov::fs::testing;

Bytes bytes_of(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

// Hashes a text into a record as a push would. A failure is noted with EXPECT because ASSERT
// cannot be used in a function that returns a value.
ChunkedSource in_memory(std::string path, std::string text) {
  auto r = chunk_and_hash_source(ChunkingJob{.path = std::move(path),
                                             .content = InMemory{bytes_of(std::move(text))},
                                             .whole_content = true});
  EXPECT_TRUE(r.has_value());
  return std::move(*r);
}

TEST(FileBatch, LayoutOfTheExampleRecord) {
  // The body must be 74 bytes: a 14-byte head, a 19-byte token, a 32-byte digest, a 4-byte length
  // and 5 bytes of text.
  std::vector<ChunkedSource> records = {in_memory("a", "hello")};
  std::vector<std::optional<std::string>> tokens = {"f2-00aa00bb00cc00dd"};
  auto batch = build_file_batch(records, tokens, {0});
  ASSERT_TRUE(batch.has_value());
  const std::string& b = *batch->body;
  ASSERT_EQ(b.size(), 74u);
  // The head reads as token length 0x0013 = 19, file length 5 in eight bytes and chunk count 1 in
  // four.
  EXPECT_EQ(hex_lower(std::span<const unsigned char>(
                reinterpret_cast<const unsigned char*>(b.data()), 14)),
            "0013000000000000000500000001");
  EXPECT_EQ(b.substr(14, 19), "f2-00aa00bb00cc00dd");
  EXPECT_EQ(b.substr(33, 32),
            std::string(reinterpret_cast<const char*>(records[0].chunks[0].digest.data()), 32));
  // The length is passed explicitly because the literal starts with a zero byte, where a plain C
  // string would end.
  EXPECT_EQ(b.substr(65, 4), std::string("\0\0\0\x05", 4));
  EXPECT_EQ(b.substr(69), "hello");
  EXPECT_EQ(batch->chunks, 1u);
  EXPECT_EQ(batch->bytes, 5u);
  EXPECT_EQ(
      batch->expected,
      (std::vector<std::pair<std::string, std::string>>{{tokens[0].value(), records[0].blob_id}}));
}

TEST(FileBatch, AnswerChecks) {
  // Only `expected` is filled, as the answer check reads nothing else of the batch.
  FileBatch batch{.expected = {{"t1", "o1"}, {"t2", "o2"}}};
  auto answer = [](std::vector<BatchFileRespWire> files) { return BatchUploadRespWire{files}; };
  // Neither the order of the answers nor the extra token "x" matters.
  EXPECT_TRUE(check_batch_answer(batch, answer({{"x", "y"}, {"t2", "o2"}, {"t1", "o1"}})));
  EXPECT_EQ(check_batch_answer(batch, answer({})).error().text(),
            "Client error: batch upload response is missing token \"t1\"");
  // The first token passes and the second does not, so the check must go on past a match.
  EXPECT_EQ(check_batch_answer(batch, answer({{"t1", "o1"}, {"t2", "zz"}})).error().text(),
            "Client error: server hashed \"t2\" to zz but the client" + std::string(38, ' ') +
                "computed \"o2\"; was the file modified mid-push?");
}

TEST(FileBatch, FilesChangedSinceHashingAreNotSent) {
  ScratchDir d;
  const std::string path = d.path() + "/f";
  write_file(path, "0123456789");
  // The digests are taken once here; each build below reads the file again and compares against
  // them.
  auto hashed = chunk_and_hash_source(
      ChunkingJob{.path = "f", .content = LocalFile{path}, .whole_content = true});
  ASSERT_TRUE(hashed.has_value());
  std::vector<ChunkedSource> records = {*hashed};
  std::vector<std::optional<std::string>> tokens = {"t"};
  ASSERT_TRUE(build_file_batch(records, tokens, {0}).has_value());
  write_file(path, "0123456780");  // same length, other bytes
  // The read itself succeeds, so only the digest can tell the difference, and the error is a
  // ClientError.
  auto edited = build_file_batch(records, tokens, {0});
  ASSERT_FALSE(edited.has_value());
  EXPECT_EQ(edited.error().kind(), SdkErrorKind::ClientError);
  // Five of the ten bytes are left, so the chunk cannot be read in full and the error is Io
  // instead.
  write_file(path, "01234");
  auto shrunk = build_file_batch(records, tokens, {0});
  ASSERT_FALSE(shrunk.has_value());
  EXPECT_EQ(shrunk.error().kind(), SdkErrorKind::Io);
}

TEST(ChunkPack, RecordsAndClosingAtTheTarget) {
  ChunkPack pack(400);
  ChunkRef a{.size = 300}, b{.size = 300};
  a.digest.fill(1);
  std::fill_n(pack.add(a), 300, 'x');
  EXPECT_FALSE(pack.full());  // 336 bytes
  // Each record takes 36 + 300 bytes. The second starts below the target of 400 and ends at 672,
  // so a pack may pass its target by part of a record.
  std::fill_n(pack.add(b), 300, 'y');
  EXPECT_TRUE(pack.full());
  EXPECT_EQ(pack.chunk_bytes(), 600u);
  Bytes body = pack.take();
  ASSERT_EQ(body->size(), 672u);
  EXPECT_EQ(body->substr(0, 32), std::string(32, '\x01'));
  // 0x012c is 300, the chunk length without the 36-byte record head.
  EXPECT_EQ(body->substr(32, 4), std::string("\0\0\x01\x2c", 4));
  EXPECT_TRUE(pack.empty());
  EXPECT_EQ(pack.chunk_bytes(), 0u);

  ChunkRef mib{.size = 1 << 20};
  // The target of 1 byte is no upper limit: a 1 MiB chunk is still accepted. Its length,
  // 0x00100000, shows that the third byte from the end is placed correctly.
  ChunkPack big(1);
  big.add(mib);
  EXPECT_EQ(big.take()->substr(32, 4), std::string("\0\x10\0\0", 4));

  EXPECT_EQ(chunk_pack_sub_path("s", std::nullopt), "ingest/sessions/s/chunks");
  EXPECT_EQ(chunk_pack_sub_path("s", FilePart{"f1-ab", 1000, 600}),
            "ingest/sessions/s/chunks?file=f1-ab&file_total=1000&file_offset=600");
}

TEST(StagedPack, FramesDecodeWithTheZstdCommandLine) {
  ScratchDir d;
  // The fixed seed gives the same noise on each run.
  std::mt19937 rng(1);
  // The set covers an empty chunk, one that shrinks a great deal and a very short one; random
  // bytes, which hardly compress, are added below.
  std::vector<std::string> chunks = {"", std::string(100000, 'a'), "tiny"};
  std::string noise(70000, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  chunks.push_back(noise);
  StagedPack pack(1 << 20);
  for (const std::string& c : chunks) {
    auto bytes =
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(c.data()), c.size());
    ChunkRef ref{sha256(bytes), static_cast<std::uint32_t>(c.size())};
    ASSERT_TRUE(pack.add(ref, bytes).has_value());
  }
  auto [body, entries] = pack.take();
  ASSERT_EQ(entries.size(), chunks.size());
  std::uint64_t offset = 0;
  std::string all;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Frames lie back to back, so each must start where the one before it ended.
    EXPECT_EQ(entries[i].offset, offset);
    EXPECT_EQ(entries[i].size, chunks[i].size());
    EXPECT_EQ(entries[i].hash,
              hex_lower(sha256(std::span<const std::uint8_t>(
                  reinterpret_cast<const std::uint8_t*>(chunks[i].data()), chunks[i].size()))));
    // Each frame alone decodes to its chunk.
    write_file(d.path() + "/frame.zst", body->substr(entries[i].offset, entries[i].length));
    EXPECT_EQ(run("zstd -q -d -c " + quote(d.path() + "/frame.zst")), chunks[i]) << i;
    offset += entries[i].length;
    all += chunks[i];
  }
  // The last frame must end the body: nothing may remain of the worst-case space that add claims
  // for each frame.
  EXPECT_EQ(offset, body->size());
  // Zstd frames set one after another decode to their joined contents, so the whole pack must give
  // all the chunks in order.
  write_file(d.path() + "/pack.zst", *body);
  EXPECT_EQ(run("zstd -q -d -c " + quote(d.path() + "/pack.zst")), all);
  EXPECT_TRUE(pack.empty());
}

}  // namespace
}  // namespace cov::sdk::ingest
