/*
 * Checks how writes become a publication plan and how the server's replies are validated against
 * it. The first tests pass in-memory contents and local files through read_publication_sources,
 * then compare the mutations and piece map with expected values, in places taken from the external
 * sha256sum so that the digest code is not judged by itself. The lease and blob target tests feed
 * a plan or a list of wanted blobs, with good and faulty replies, to the checking functions and
 * compare exact error texts. The last test covers the JSON form of the records.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

#include "base/base64.h"
#include "base/digest/digest.h"
#include "base/digest/oracle_testing.h"
#include "sdk/storage/blob_targets.h"
#include "sdk/storage/lease_checks.h"
#include "sdk/storage/publish_sources.h"

namespace cov::sdk::storage {
namespace {

using cov::testing::first_word;
using cov::testing::pseudo_random_bytes;
using cov::testing::run_oracle;
using cov::testing::TempFile;

// The content moves into shared ownership, so the pieces of a plan can still view it after this
// write is gone.
MemoryWrite mem(std::string path, std::string content) {
  return {std::move(path), SharedBytes::of(std::move(content))};
}

// Puts lead the mutation list, memory writes before files, so i counts through the memory writes
// and then the files. A wrong index or another kind of mutation throws. The reference lives only
// as long as the plan.
const std::vector<NativeBlobRef>& blobs_of(const PublicationPlan& p, std::size_t i) {
  return std::get<PutMutation>(p.mutations.at(i)).blobs;
}

TEST(PublicationSources, PiecesAtTheSizeEdgesAgreeWithSha256sum) {
  const std::size_t k64 = kPieceSize;
  // Nothing, one byte, exactly one piece, and one byte more, which cuts into pieces of 67108864
  // bytes and 1 byte.
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, k64, k64 + 1}) {
    std::string bytes = pseudo_random_bytes(n, 7);
    TempFile f(bytes);
    auto plan = read_publication_sources({mem("a", bytes)}, {{"b", f.path()}}, {}, {}, {});
    ASSERT_TRUE(plan) << plan.error().text();
    const auto& in_memory = blobs_of(*plan, 0);
    EXPECT_EQ(in_memory, blobs_of(*plan, 1)) << n;
    // The bound includes zero: empty content still gets one blob, of length 0, so its put never
    // has an empty blob list.
    ASSERT_EQ(in_memory.size(), n <= k64 ? 1u : 2u) << n;
    // Each piece's id is sha256sum of exactly its bytes.
    for (std::size_t i = 0; i < in_memory.size(); ++i) {
      // substr stops at the end of the content, so for k64 + 1 bytes the second piece is the
      // single last byte.
      TempFile piece(std::string_view(bytes).substr(i * k64, k64));
      EXPECT_EQ(in_memory[i].blob_id, first_word(run_oracle("sha256sum", piece.path()))) << n;
      EXPECT_EQ(in_memory[i].logical_len, std::min(n - i * k64, k64));
    }
    // Empty contents are named but never stored; in-memory sources win.
    EXPECT_EQ(plan->pieces.size(), n == 0 ? 0u : in_memory.size());
    // The file yields the same ids as the memory write, but memory is planned first and
    // try_emplace keeps the entry that is already there.
    for (const auto& [id, src] : plan->pieces)
      EXPECT_TRUE(std::holds_alternative<MemoryPiece>(src));
  }
}

TEST(PublicationSources, EqualPiecesAreStoredOnceAndOrderIsKept) {
  // Exactly one piece long, so that the doubled content is cut into two identical pieces; any
  // other length would make them differ.
  std::string half = pseudo_random_bytes(kPieceSize, 3);
  std::string twice = half + half;
  TempFile f("file bytes");
  auto plan = read_publication_sources({mem("x", twice), mem("y", "tail")}, {{"z", f.path()}},
                                       {"gone"}, {{"m1", "m2"}}, {{"c1", "c2"}});
  ASSERT_TRUE(plan);
  const auto& x = blobs_of(*plan, 0);
  ASSERT_EQ(x.size(), 2u);
  EXPECT_EQ(x[0], x[1]);
  // The put of x lists its blob twice, but the map holds it once: the shared half, "tail" and
  // "file bytes" make three.
  EXPECT_EQ(plan->pieces.size(), 3u);
  auto text = json::write(plan->mutations);
  // Comparing from the first delete to the end of the text fixes the order of deletes, moves and
  // copies, and shows that nothing follows them.
  EXPECT_EQ(text.substr(text.find("{\"type\":\"delete\"")),
            R"({"type":"delete","path":"gone"},{"type":"move","from":"m1","to":"m2"},)"
            R"({"type":"copy","from":"c1","to":"c2"}])");
  EXPECT_TRUE(text.starts_with(R"([{"type":"put","path":"x","blobs":[{"blob_id":")"));
  auto& file_piece = std::get<FilePiece>(plan->pieces.at(digest::sha256_hex("file bytes")));
  EXPECT_EQ(*file_piece.local_path, f.path());
  EXPECT_EQ(file_piece.length, 10u);
  // Ascending blob ids.
  for (auto it = plan->pieces.begin(); std::next(it) != plan->pieces.end(); ++it) {
    EXPECT_LT(it->first, std::next(it)->first);
  }
}

TEST(PublicationSources, Failures) {
  auto missing = read_publication_sources({}, {{"a", "/nonexistent/cov-file"}}, {}, {}, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), SdkErrorKind::ClientError);
  EXPECT_EQ(missing.error().message(),
            "opening native publication source /nonexistent/cov-file: No such file or directory "
            "(os error 2)");
  // Only regular files are read: a FIFO nobody writes to is refused without
  // waiting for a writer, a directory before any read.
  const std::string fifo = ::testing::TempDir() + "/cov-publish-fifo." + std::to_string(::getpid());
  ::unlink(fifo.c_str());
  // mkfifo fails if the name already exists, hence the unlink before it, which clears a FIFO left
  // by a run that stopped early.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, std::string("/tmp")}) {
    auto r = read_publication_sources({}, {{"a", path}}, {}, {}, {});
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().message(),
              "opening native publication source " + path + ": not a regular file");
  }
  ::unlink(fifo.c_str());
  // A NUL byte would cut the path short and name another file.
  TempFile f("x");
  // The explicit length of 5 keeps the NUL and the four letters after it; built from a plain C
  // string, the suffix would be empty. The path before the NUL is a real file, so a shortened path
  // would open and the call would wrongly succeed.
  auto nul = read_publication_sources({}, {{"a", f.path() + std::string("\0tail", 5)}}, {}, {}, {});
  ASSERT_FALSE(nul);
  EXPECT_TRUE(nul.error().message().starts_with("opening native publication source "));

  // The contents are the numbers 0 to n - 1, all different, so n writes give n unique pieces.
  // Equal contents would count once and miss the limit.
  auto many = [](std::size_t n) {
    std::vector<MemoryWrite> w;
    for (std::size_t i = 0; i < n; ++i)
      w.push_back(mem("p" + std::to_string(i), std::to_string(i)));
    return w;
  };
  // The limit is inclusive: 4096 unique pieces pass and 4097 are refused.
  EXPECT_TRUE(read_publication_sources(many(4096), {}, {}, {}, {}));
  auto over = read_publication_sources(many(4097), {}, {}, {}, {});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(),
            "native publication contains 4097 unique non-empty parts; the maximum is 4096");
}

TEST(PublicationSources, ParallelHashingKeepsPieceOrder) {
  std::vector<std::string> data;
  // Lengths run from 1000 to 4492 bytes, no two alike, so an id stored in another piece's slot
  // shows up as a mismatch.
  for (int i = 0; i < 37; ++i) data.push_back(pseudo_random_bytes(1000 + i * 97, i));
  // The views point into the strings of data, which must not change from here on.
  std::vector<std::string_view> views(data.begin(), data.end());
  auto ids = hash_pieces(views);
  ASSERT_EQ(ids.size(), data.size());
  for (std::size_t i = 0; i < data.size(); ++i) EXPECT_EQ(ids[i], digest::sha256_hex(data[i]));
}

// sha256sum of the length bytes of the file from offset.
std::string slice_sha256(const std::string& path, std::uint64_t offset, std::uint64_t length) {
  // tail counts bytes from 1, hence offset + 1. The shell takes the first argument after its
  // script as $0, so the path needs no quoting inside the script.
  return first_word(run_oracle(
      fmt::format("sh -c 'tail -c +{} \"$0\" | head -c {} | sha256sum'", offset + 1, length),
      path));
}

TEST(PublicationSources, LocalFilesHashedTogetherKeepFileAndPieceOrder) {
  // Pieces of several files at once, more files than are open together, a
  // piece that ends inside a read step, and an empty file among them.
  const std::size_t k64 = kPieceSize;
  // The first file makes three pieces, the last of 5 bytes. The empty one gets its blob at once
  // and never joins the batch.
  std::vector<std::size_t> sizes = {2 * k64 + 5, 0};
  // Each is a little over the 1 MiB read step, so its single piece needs a second, short read.
  // With the first and last files there are 72 non-empty ones: a batch fills at 64 and the other 8
  // are hashed after the loop.
  for (std::size_t i = 0; i < 70; ++i) sizes.push_back((1u << 20) + 3 + i);
  sizes.push_back(k64 + 1);
  std::vector<std::unique_ptr<TempFile>> temps;
  std::vector<FileWrite> writes;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    // Every file has its own seed so that no two pieces are equal; the final count of stored
    // pieces relies on that.
    temps.push_back(std::make_unique<TempFile>(pseudo_random_bytes(sizes[i], 50 + i)));
    writes.push_back({"f" + std::to_string(i), temps.back()->path()});
  }
  // The writes are passed by copy because the checks below still need their paths.
  auto plan = read_publication_sources({}, writes, {}, {}, {});
  ASSERT_TRUE(plan) << plan.error().text();
  ASSERT_EQ(plan->mutations.size(), sizes.size());
  std::size_t stored = 0;
  for (std::size_t f = 0; f < sizes.size(); ++f) {
    const auto& put = std::get<PutMutation>(plan->mutations[f]);
    EXPECT_EQ(put.path, writes[f].path);
    if (sizes[f] == 0) {
      EXPECT_EQ(put.blobs, (std::vector<NativeBlobRef>{{digest::sha256_hex(""), 0}}));
      continue;
    }
    // Division rounded up: k64 + 1 bytes give 2 pieces, 2 * k64 + 5 give 3.
    ASSERT_EQ(put.blobs.size(), (sizes[f] + k64 - 1) / k64) << f;
    for (std::size_t i = 0; i < put.blobs.size(); ++i) {
      // For the first file's third piece the offset is 2 * k64 and the length the remaining 5
      // bytes.
      const std::uint64_t offset = i * k64, length = std::min(sizes[f] - offset, k64);
      EXPECT_EQ(put.blobs[i].logical_len, length) << f;
      EXPECT_EQ(put.blobs[i].blob_id, slice_sha256(writes[f].local_path, offset, length)) << f;
      // Where the upload reads the piece again.
      const auto& source = std::get<FilePiece>(plan->pieces.at(put.blobs[i].blob_id));
      EXPECT_EQ(*source.local_path, writes[f].local_path);
      EXPECT_EQ(source.offset, offset);
      EXPECT_EQ(source.length, length);
      ++stored;
    }
  }
  // Equality holds only if each piece got an entry of its own, in the second batch as well as the
  // first.
  EXPECT_EQ(plan->pieces.size(), stored);
}

// A file that ends before the size it was opened with, as it would after
// shrinking: sysfs reports a page for attributes of a few bytes.
TEST(PublicationSources, AFileShorterThanItsSizeIsRefusedBeforeLaterFailures) {
  const std::string short_file = "/sys/devices/system/cpu/online";
  struct stat st {};
  // The reported size fixes how many bytes a piece must have, so the test needs one larger than
  // the text really held; elsewhere it is skipped.
  if (::stat(short_file.c_str(), &st) != 0 || st.st_size <= 16) {
    GTEST_SKIP() << short_file << " does not report more than it holds here";
  }
  TempFile before(pseudo_random_bytes(3 << 20, 5));
  // The third path fails to open while the first two files still wait in the batch. The batch is
  // hashed before that failure is returned, so the short second file, being earlier, decides the
  // error.
  auto r = read_publication_sources(
      {}, {{"a", before.path()}, {"b", short_file}, {"c", "/nonexistent/cov-file"}}, {}, {}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "reading native publication source " + short_file + ": failed to fill whole buffer");
}

// The limits are as tight as the plan below allows: a blob limit of exactly one piece and 2 parts
// per file. The "ok" case thus shows that both are inclusive.
NativeDirectUploadLeaseResponse good_lease() {
  return {"L", 0, "checksum_presigned_put", "sha256", kPieceSize, 100, 2, std::nullopt};
}

TEST(Lease, Checks) {
  auto plan =
      *read_publication_sources({mem("a", std::string(kPieceSize + 1, 'q'))}, {}, {}, {}, {});
  // Each case changes a fresh copy of the good lease, so one case can't affect another.
  auto with = [](auto change) {
    auto l = good_lease();
    change(l);
    return l;
  };
  const std::string big_id = blobs_of(plan, 0)[0].blob_id;
  struct Case {
    NativeDirectUploadLeaseResponse lease;
    std::string want;
  } cases[] = {
      {good_lease(), "ok"},
      {with([](auto& l) { l.checksum_algorithm = "SHA256"; }),
       R"(server returned unsupported direct upload transport "checksum_presigned_put" with checksum "SHA256")"},
      {with([](auto& l) { l.transport = "put\n"; }),
       R"(server returned unsupported direct upload transport "put\n" with checksum "sha256")"},
      {with([](auto& l) { l.max_targets_per_request = 0; }),
       "server returned a zero direct-upload batching limit"},
      {with([](auto& l) { l.max_parts_per_file = 0; }),
       "server returned a zero direct-upload batching limit"},
      {with([](auto& l) { l.max_blob_bytes = kPieceSize - 1; }),
       "server direct-upload part limit 67108863 is smaller than the SDK's 67108864 byte part "
       "size"},
      {with([](auto& l) { l.max_parts_per_file = 1; }),
       "native file has 2 parts, exceeding the server's 1 part limit"},
  };
  for (const auto& k : cases) {
    auto r = check_upload_lease(plan, k.lease);
    // Success is turned into "ok", so that accepted and refused leases share one column of
    // expected texts.
    EXPECT_EQ(r ? "ok" : r.error().message(), k.want);
  }
  // A piece past the limit: only reachable with a hand-made plan.
  PublicationPlan odd;
  // The plan has no mutations, so no file's part count can be at fault and only the size of the
  // blob is left to refuse.
  odd.pieces.emplace(
      "ab", MemoryPiece{SharedBytes::of(std::string(kPieceSize + 1, 'x')), 0, kPieceSize + 1});
  auto r = check_upload_lease(odd, good_lease());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "native blob ab has 67108865 bytes, exceeding the server's 67108864 byte direct-upload "
            "limit");
}

TEST(Lease, BodyListsAtMost256InOrder) {
  std::vector<MemoryWrite> w;
  // All the writes share one path, which the plan accepts; the distinct contents are what make 300
  // separate blobs.
  for (int i = 0; i < 300; ++i) w.push_back(mem("p", "c" + std::to_string(i)));
  auto plan = *read_publication_sources(std::move(w), {}, {}, {}, {});
  auto req = requested_blobs(plan);
  ASSERT_EQ(req.size(), 300u);
  auto body = json::read<BlobsBody>(lease_request_body(req));
  ASSERT_TRUE(body);
  // The other 44 blobs are left out of the body without an error.
  ASSERT_EQ(body->blobs.size(), 256u);
  EXPECT_TRUE(std::is_sorted(body->blobs.begin(), body->blobs.end(),
                             [](auto& a, auto& b) { return a.blob_id < b.blob_id; }));
  EXPECT_EQ(body->blobs.front(), req.front());
  EXPECT_EQ(lease_request_body({}), R"({"blobs":[]})");
}

TEST(BlobTargets, BatchesAndDrop) {
  std::vector<NativeBlobRef> r;
  for (int i = 0; i < 250; ++i) r.push_back({std::to_string(i), 1});
  auto b = target_batches(r, 100);
  // 250 blobs in batches of 100 give 100, 100 and 50, so the second batch starts at id "100".
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[2].size(), 50u);
  EXPECT_EQ(b[1].front().blob_id, "100");
  drop_targeted_blobs(r, {"0", "5", "249"});
  EXPECT_EQ(r.size(), 247u);
  // With "0" and "5" gone the list begins 1, 2, 3, 4, 6: the blobs that stay keep their order.
  EXPECT_EQ(r[4].blob_id, "6");
  // No blobs give no batches, not a single empty one.
  EXPECT_TRUE(target_batches({}, 100).empty());
}

TEST(BlobTargets, Checks) {
  const std::string id = digest::sha256_hex("piece");
  const auto raw = digest::sha256("piece");
  // The expected checksum is the base64 of the raw digest bytes, not of their hex text; a case
  // below passes the hex id instead and must be refused.
  const std::string b64 =
      base64_encode(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
  const std::string other = digest::sha256_hex("other");
  const std::vector<NativeBlobRef> req = {{id, 5}, {other, 5}};
  auto t = [&](std::string bid, std::uint64_t len, bool present, std::optional<std::string> sum,
               std::optional<std::string> url) {
    return NativeDirectBlobTarget{std::move(bid), len, present, std::move(sum), std::move(url)};
  };
  // A blob the server already has needs neither a checksum nor a URL.
  const auto ok_other = t(other, 5, true, {}, {});
  const std::string url = "https://s.example/put?sig=1";
  struct Case {
    std::vector<NativeBlobRef> req;
    std::vector<NativeDirectBlobTarget> targets;
    std::string want;
  } cases[] = {
      {req, {t(id, 5, false, b64, url), ok_other}, "ok"},
      {req, {t("feed", 5, true, {}, {})}, "server returned an unrequested native blob target feed"},
      {req,
       {ok_other, ok_other},
       "server returned native blob target " + other + " more than once"},
      {req,
       {t(id, 6, true, {}, {})},
       "server returned native blob target " + id + " with length 6, expected 5"},
      {req, {t(id, 5, false, {}, url)}, "direct upload target omitted SHA-256 header"},
      {{{"abc", 1}},
       {t("abc", 1, false, "x", url)},
       "server returned invalid native blob identity abc: Odd number of digits"},
      {{{"a_bc", 1}},
       {t("a_bc", 1, false, "x", url)},
       "server returned invalid native blob identity a_bc: Invalid character '_' at position 1"},
      {req,
       {t(id, 5, false, id, url)},
       "server returned a checksum that does not match native blob target " + id},
      {req, {t(id, 5, false, b64, {})}, "direct upload target omitted URL"},
      {req,
       {t(id, 5, false, b64, "ftp://s.example/x")},
       "invalid native filesystem read response: server returned an unsupported signed blob URL"},
      {req, {ok_other}, "server omitted native blob target(s): " + id},
  };
  for (const auto& k : cases) {
    // Several faulty cases also leave out the second requested blob, yet expect the text about the
    // target given: a target's own fault is reported before an omission.
    auto r = check_blob_targets(k.req, k.targets);
    EXPECT_EQ(r ? "ok" : r.error().message(), k.want);
  }
}

TEST(PublishRecords, ReadingAndWriting) {
  auto lease = json::read<NativeDirectUploadLeaseResponse>(
      R"({"lease_id":"l","transport":"t","checksum_algorithm":"c","max_blob_bytes":1,)"
      R"("max_targets_per_request":1,"max_parts_per_file":1})");
  ASSERT_FALSE(lease);
  EXPECT_NE(lease.error().text().find("missing field `expires_at_ms`"), std::string::npos);
  // The field is there but negative, which gives a different error from a missing one.
  auto neg = json::read<NativeDirectUploadLeaseResponse>(
      R"({"lease_id":"l","expires_at_ms":0,"transport":"t","checksum_algorithm":"c",)"
      R"("max_blob_bytes":-1,"max_targets_per_request":1,"max_parts_per_file":1})");
  ASSERT_FALSE(neg);
  EXPECT_NE(neg.error().text().find("invalid value"), std::string::npos);
  auto target = json::read<NativeDirectBlobTarget>(
      R"({"blob_id":"a","logical_len":1,"already_present":"true"})");
  ASSERT_FALSE(target);
  EXPECT_NE(target.error().text().find("invalid type"), std::string::npos);
  EXPECT_FALSE(json::read<NativeDirectBlobTargetsResponse>("{}"));
  // A repeated key is refused; neither the first nor the last value wins.
  auto dup = json::read<NativeDirectPublishResponse>(R"({"version_id":"a","version_id":"b"})");
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().text().find("duplicate field `version_id`"), std::string::npos);
  auto pub =
      json::read<NativeDirectPublishResponse>(R"({"version_id":"v","previous_version_id":null})");
  ASSERT_TRUE(pub);
  EXPECT_FALSE(pub->previous_version_id);

  // The absent version must be written as null and the empty uploads as an empty array; neither
  // key may be dropped.
  PublishBody body{"op", "msg", std::nullopt, "L", {}, {DeleteMutation{"d"}}, false};
  EXPECT_EQ(
      json::write(body),
      R"({"operation_id":"op","message":"msg","expected_version_id":null,"lease_id":"L",)"
      R"("uploads":[],"mutations":[{"type":"delete","path":"d"}],"retain_as_snapshot":false})");
}

}  // namespace
}  // namespace cov::sdk::storage
