// The push's planning without a server: option checks, the missing-chunk
// answer, tokens and batches, file entries, final job checks, the wait's
// pacing and the report's JSON.
#include "sdk/ingest/plan.h"

#include <gtest/gtest.h>

#include "base/hex.h"

namespace cov::sdk::ingest {
namespace {

// Success becomes "", so one string in a case row can stand for either "passes" or the exact error
// text.
std::string client_text(const Result<void>& r) { return r ? "" : r.error().text(); }

// Each row changes a fresh set of options whose one source is "a/b.txt". Some rows break more than
// one rule, so they also fix which error is reported first.
TEST(PushOptions, ChecksBeforeAnythingIsSent) {
  // The base is in capitals and still passes in the row with a valid checkpoint, while a workspace
  // id with a capital letter is refused.
  const std::string ws(40, 'a'), base(40, 'F');
  struct Case {
    std::function<void(PushOptions&)> set;
    std::string error;  // "" when the options pass
  };
  const std::vector<Case> cases = {
      {[](PushOptions&) {}, ""},
      {[](PushOptions& o) { o.path_prefix = "docs/"; },
       "Client error: path prefix must be a canonical repository-relative path, got \"docs/\""},
      {[](PushOptions& o) {
         o.path_prefix = "docs";
         // The path is refused here only because a prefix is set: the same "../x" passes in the
         // next row. The error quotes the path as the caller gave it, not "docs/../x".
         o.sources[0].path = "../x";
       },
       "Client error: push path must be a canonical repository-relative path, got \"../x\""},
      {[](PushOptions& o) { o.sources[0].path = "../x"; }, ""},
      {[&](PushOptions& o) {
         o.workspace_snapshot = "w";
         // The base that a checkpoint needs is absent too, so this row shows that the clash of the
         // two options is reported first.
         o.workspace_checkpoint = WorkspaceCheckpoint{ws, "c", 1};
       },
       "Client error: workspace_snapshot and workspace_checkpoint are mutually exclusive"},
      {[&](PushOptions& o) {
         // The length is right, 39 + 1, so the capital letter alone spoils the id. Generation 0 is
         // wrong as well, but the id is reported before it.
         o.workspace_checkpoint = WorkspaceCheckpoint{std::string(39, 'a') + "A", "c", 0};
       },
       "Client error: workspace checkpoint id must be a 40-character lowercase hex id, got \"" +
           std::string(39, 'a') + "A\""},
      {[&](PushOptions& o) {
         o.workspace_checkpoint = WorkspaceCheckpoint{ws, "c", 0};
       },
       "Client error: workspace checkpoint generation must be greater than zero"},
      {[&](PushOptions& o) {
         // 129 bytes is one over the limit; the valid base leaves the id as the only thing wrong.
         o.workspace_checkpoint = WorkspaceCheckpoint{ws, std::string(129, 'c'), 1};
         o.base = base;
       },
       "Client error: workspace checkpoint idempotency id must contain 1..128 bytes"},
      {[&](PushOptions& o) {
         o.workspace_checkpoint = WorkspaceCheckpoint{ws, "c", 1};
         o.base = std::string(39, 'a');
       },
       "Client error: workspace checkpoint requires a 40-hex base commit"},
      {[&](PushOptions& o) {
         // Leaving the base out gives the same error as the 39-digit base in the row above.
         o.workspace_checkpoint = WorkspaceCheckpoint{ws, "c", 1};
       },
       "Client error: workspace checkpoint requires a 40-hex base commit"},
      {[&](PushOptions& o) {
         o.workspace_checkpoint = WorkspaceCheckpoint{ws, "c", 1};
         o.base = base;
       },
       ""},
      {[](PushOptions& o) { o.workspace_snapshot = "any / id"; }, ""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // check_push_options rewrites the source paths in place, so a row must not inherit the options
    // of the one before.
    PushOptions o;
    o.sources.push_back({.path = "a/b.txt"});
    cases[i].set(o);
    EXPECT_EQ(client_text(check_push_options(o)), cases[i].error) << i;
  }
  PushOptions o;
  o.sources.push_back({.path = "a/b.txt"});
  o.path_prefix = "docs/guide";
  ASSERT_TRUE(check_push_options(o).has_value());
  EXPECT_EQ(o.sources[0].path, "docs/guide/a/b.txt");
}

TEST(KnownOid, LowercasedAndChecked) {
  EXPECT_EQ(known_oid_text("p", std::string(40, 'A')).value(), std::string(40, 'a'));
  EXPECT_EQ(known_oid_text("p", std::string(39, 'a')).error().text(),
            "Client error: known oid for \"p\" is not a 40-hex git oid: \"" + std::string(39, 'a') +
                "\"");
}

TEST(MissingAnswer, DecodesDigestsOrSaysWhy) {
  const std::string ok(64, 'A');
  ASSERT_TRUE(decode_missing_hash(ok).has_value());
  EXPECT_EQ(decode_missing_hash(ok)->at(0), 0xaa);
  // 63 digits fail as odd, and 62 are even but give 31 bytes instead of 32. The last two rows have
  // the full 64 characters, so it is the character that fails; positions count from 0 and a
  // newline is shown escaped.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string(63, 'a'), "Odd number of digits"},
      {std::string(62, 'a'), "Invalid string length"},
      {"zz" + std::string(62, '0'), "Invalid character 'z' at position 0"},
      {std::string(10, '0') + "\n" + std::string(53, '0'),
       "Invalid character '\\n' at position 10"},
  };
  for (const auto& [text, why] : cases) {
    EXPECT_EQ(decode_missing_hash(text).error().text(),
              "Client error: bad hash from server: " + why);
  }
}

// The digest is the tag repeated, so two chunks with one tag are the same chunk to the planner
// whatever their size. That is why chunk(1, 0).digest can stand for chunk(1, 50) in a missing set.
ChunkRef chunk(std::uint8_t tag, std::uint32_t size) {
  ChunkRef c;
  c.digest.fill(tag);
  c.size = size;
  return c;
}

// The blob id doubles as the path, so two files made with the same name count as files with
// identical contents.
ChunkedSource file(std::string blob, std::vector<ChunkRef> chunks) {
  return ChunkedSource{.path = blob,
                       .chunks = std::move(chunks),
                       .blob_id = blob,
                       .content = LocalFile{"/x"},
                       .content_defined = true};
}

TEST(PlanUploads, TokensBatchesAndWholeFiles) {
  IngestSession s{
      .features = {"batch_files"}, .small_file_max_bytes = 16u << 20, .max_batch_files = 2};
  std::vector<ChunkedSource> five;
  for (int i = 0; i < 5; ++i) five.push_back(file("b" + std::to_string(i), {chunk(i, 10)}));
  // The missing set is empty and yet all five files are batched: small files are not filtered by
  // it. Five files at two per batch give 2 + 2 + 1.
  auto p = plan_uploads(five, {}, s);
  EXPECT_EQ(p.batches, (std::vector<std::vector<std::size_t>>{{0, 1}, {2, 3}, {4}}));
  EXPECT_TRUE(p.per_file.empty());
  // The token joins "f", the record's index and 16 hex digits, which here match the first 8 digest
  // bytes of the file's only chunk.
  EXPECT_EQ(p.tokens[3], "f3-0303030303030303");

  // With room for 1000 files the count no longer splits anything. Each file is 10 MiB, under the
  // 16 MiB limit for small files, but two together would make 20 MiB, so each gets its own batch.
  s.max_batch_files = 1000;
  std::vector<ChunkedSource> big;
  for (int i = 0; i < 3; ++i) big.push_back(file("g" + std::to_string(i), {chunk(i, 10u << 20)}));
  EXPECT_EQ(plan_uploads(big, {}, s).batches,
            (std::vector<std::vector<std::size_t>>{{0}, {1}, {2}}));

  // Identical contents share the first one's token and are uploaded once.
  std::vector<ChunkedSource> twins = {file("same", {chunk(7, 5)}), file("same", {chunk(7, 5)})};
  // Record 1 is in no batch but still needs its token, because file_entries looks tokens up by
  // record index.
  auto t = plan_uploads(twins, {}, s);
  EXPECT_EQ(t.tokens[0], t.tokens[1]);
  EXPECT_EQ(t.batches, (std::vector<std::vector<std::size_t>>{{0}}));

  // No small files: whole only when at least half the bytes are missing.
  IngestSession none;
  // With chunks 1 and 3 missing, h1 lacks 50 of 100 bytes and goes whole, while h2 lacks 49 of 100
  // and does not. In h3 the repeated chunk counts twice, 100 of 101 bytes; counted once it would
  // be 50 of 101, under half.
  std::vector<ChunkedSource> halves = {file("h1", {chunk(1, 50), chunk(2, 50)}),
                                       file("h2", {chunk(3, 49), chunk(4, 51)}),
                                       file("h3", {chunk(1, 50), chunk(1, 50), chunk(5, 1)})};
  auto h = plan_uploads(halves, {chunk(1, 0).digest, chunk(3, 0).digest}, none);
  EXPECT_EQ(h.whole, (std::vector<bool>{true, false, true}));
  EXPECT_EQ(h.per_file, (std::vector<std::size_t>{0, 2}));
  EXPECT_TRUE(h.batches.empty());
  EXPECT_EQ(plan_uploads(halves, {}, none).whole, (std::vector<bool>{false, false, false}));

  // Deletions, known oids and known-prefix records are never whole.
  std::vector<ChunkedSource> others = {
      {.path = "d", .deleted = true},
      {.path = "k", .blob_id = "k", .known_oid = true},
      {.path = "p", .chunks = {chunk(1, 1)}, .content = FileWithKnownPrefix{"/x", {}}}};
  // The third record's only chunk is missing, so its bytes alone would qualify it; the kind of its
  // content rules it out.
  EXPECT_EQ(plan_uploads(others, {chunk(1, 0).digest}, s).whole, std::vector<bool>(3, false));
}

TEST(FileEntries, OnePerRecord) {
  std::vector<ChunkedSource> records = {
      file("small", {chunk(1, 3)}),
      {.path = "empty", .blob_id = "e69d", .content = InMemory{}, .mode = 0100644},
      {.path = "gone", .deleted = true},
      {.path = "known", .blob_id = "abc", .mode = 0120000, .known_oid = true},
      file("big", {chunk(2, 100)}),
  };
  // Tokens run parallel to the records, with an empty slot for those that are not uploaded under a
  // token.
  std::vector<std::optional<std::string>> tokens = {"f0-01", std::nullopt, std::nullopt,
                                                    std::nullopt, "f4-02"};
  // The limit is 10 bytes. "small" has 3 and is named by its token alone, while "big" has 100 and
  // lists its chunks beside the token. Modes are written in octal digits, so 0100644 becomes
  // "100644" and not 33188.
  auto with = file_entries(records, tokens, true, 10);
  EXPECT_EQ(json::write(with),
            "[{\"path\":\"small\",\"file_token\":\"f0-01\"},"
            "{\"path\":\"empty\",\"content\":\"\",\"mode\":\"100644\"},"
            "{\"path\":\"gone\",\"delete\":true},"
            "{\"path\":\"known\",\"oid\":\"abc\",\"mode\":\"120000\"},"
            "{\"path\":\"big\",\"chunks\":[{\"hash\":\"" +
                hex_lower(chunk(2, 0).digest) + "\",\"size\":100}],\"file_token\":\"f4-02\"}]");
  // Without token commits even the 3-byte file must list its chunks; the token is still sent
  // along.
  auto without = file_entries(records, tokens, false, 10);
  EXPECT_EQ(json::write(without[0]), "{\"path\":\"small\",\"chunks\":[{\"hash\":\"" +
                                         hex_lower(chunk(1, 0).digest) +
                                         "\",\"size\":3}],\"file_token\":\"f0-01\"}");
}

TEST(CommitJob, FinalChecks) {
  auto job = [](std::string state) { return CommitJobStatus{.job_id = "j", .state = state}; };
  CommitJobStatus failed = job("failed");
  // A failed job without error details still reports a failure, with kind and message left empty.
  EXPECT_EQ(client_text(check_final_job(failed)), "Client error: commit job failed (): ");
  failed.error = CommitJobError{"conflict", "ref moved", true};
  EXPECT_EQ(client_text(check_final_job(failed)),
            "Client error: commit job failed (conflict): ref moved (safe to retry: uploaded "
            "chunks are deduplicated)");
  failed.error->retryable = false;
  EXPECT_EQ(client_text(check_final_job(failed)),
            "Client error: commit job failed (conflict): ref moved");
  // check_final_job does not object to the state "running"; it only looks for commit, tree and ref
  // name, in that order. Whether a job has ended is a separate question, answered by job_is_final
  // from the state, as the last two checks show.
  CommitJobStatus done = job("running");
  EXPECT_EQ(client_text(check_final_job(done)), "Client error: committed job missing commit oid");
  done.commit = "c";
  EXPECT_EQ(client_text(check_final_job(done)), "Client error: committed job missing tree");
  done.tree = "t";
  EXPECT_EQ(client_text(check_final_job(done)), "Client error: committed job missing ref name");
  done.ref_name = "r";
  EXPECT_EQ(client_text(check_final_job(done)), "");
  EXPECT_FALSE(job_is_final(done));
  EXPECT_TRUE(job_is_final(job("committed")));
}

TEST(JobWait, BacksOffAndStartsAgainOnANewGeneration) {
  using ms = std::chrono::milliseconds;
  // Without generations no reading counts as progress, so the pause doubles from 500 ms and stops
  // at 2000 ms.
  JobWait plain(std::nullopt);
  EXPECT_EQ(plain.after_reading(std::nullopt), ms(500));
  EXPECT_EQ(plain.after_reading(std::nullopt), ms(1000));
  EXPECT_EQ(plain.after_reading(std::nullopt), ms(2000));
  EXPECT_EQ(plain.after_reading(std::nullopt), ms(2000));
  EXPECT_FALSE(plain.generation().has_value());

  JobWait w(3);
  // Going from 3 to 4 is an advance: the pause is a fixed 1000 ms and the back-off starts again at
  // 500 ms. The two repeats of 4 then give 500 and 1000, and 5 resets it once more, which is why
  // the lower 2 gets 500 and not 2000.
  EXPECT_EQ(w.after_reading(4), ms(1000));
  EXPECT_EQ(w.generation(), 4u);
  EXPECT_EQ(w.after_reading(4), ms(500));
  EXPECT_EQ(w.after_reading(4), ms(1000));
  EXPECT_EQ(w.after_reading(5), ms(1000));
  EXPECT_EQ(w.after_reading(2), ms(500));  // lower: not advanced, but polled for next
  EXPECT_EQ(w.generation(), 2u);
  JobWait first(std::nullopt);
  EXPECT_EQ(first.after_reading(0), ms(1000));  // the first generation seen counts as advanced
}

TEST(PushReport, JsonHasTenKeysOrElevenWithACheckpoint) {
  PushReport r{.commit = "c",
               .tree = "t",
               .ref_name = "refs/heads/main",
               .files = 2,
               .bytes_total = 3,
               .chunks_total = 1,
               .file_blob_oids = {{"a", "e69d"}, {"gone", ""}},
               .trace_id = "x"};
  // Both file_chunks and trace_id are filled in here so that their absence from the JSON means
  // something. Counters at zero are still written, and the deleted file keeps its pair with an
  // empty oid.
  r.file_chunks.push_back({"a", {}});
  EXPECT_EQ(write_push_report(r),
            R"({"commit":"c","tree":"t","ref_name":"refs/heads/main","created":false,"files":2,)"
            R"("bytes_total":3,"chunks_total":1,"chunks_uploaded":0,"bytes_uploaded":0,)"
            R"("file_blob_oids":[["a","e69d"],["gone",""]]})");
  // The leading comma in the searched text shows that the checkpoint follows the other keys rather
  // than opening the object.
  r.checkpoint = WorkspaceCheckpointResponse{.format_ver = 1};
  EXPECT_NE(write_push_report(r).find(R"(,"checkpoint":{"format_ver":1,)"), std::string::npos);
}

TEST(IdempotencyKey, FreshHexPerPush) {
  const std::string a = new_idempotency_key(), b = new_idempotency_key();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace cov::sdk::ingest
