// The reading and writing rules of the ingest, job, checkpoint, merge and
// conflict records.
#include "sdk/ingest/records.h"

#include <gtest/gtest.h>

namespace cov::sdk::ingest {
namespace {

// Turns a parse into a yes or no answer, so that the cases below can state acceptance alone. It
// drops the parsed value and the reason for a refusal.
template <class T>
bool reads(std::string_view text) {
  return json::read<T>(text).has_value();
}

TEST(CommitJobStatus, ReadsAndWritesEveryKey) {
  // The unknown key "extra" is skipped on reading and does not come back on writing. Each optional
  // key the input left out is written as null, so a written status has the same twelve keys
  // whatever was read.
  auto s = json::read<CommitJobStatus>(R"({"job_id":"j","state":"running","extra":1})");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(json::write(*s),
            R"({"job_id":"j","state":"running","generation":null,"poll_url":null,"phase":null,)"
            R"("read_back":null,"commit":null,"tree":null,"ref_name":null,"parent":null,)"
            R"("created":null,"error":null})");
  // A nested object may be partly filled: this error holds only a message, and its kind and
  // retryable fall back to "" and false instead of failing the whole read.
  auto full = json::read<CommitJobStatus>(
      R"({"job_id":"j","state":"failed","generation":3,"read_back":{"done":1,"total":2},)"
      R"("error":{"message":"m"},"created":true})");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->error->kind, "");
  EXPECT_FALSE(full->error->retryable);
  EXPECT_EQ(full->read_back->total, 2u);

  // Each row pairs an input with whether it must be read. Both job_id and state are required,
  // generation takes neither a negative, a fraction nor a quoted number, and null counts as absent
  // for the optional keys. A read_back with done but no total fails the whole status, and so does
  // a repeated key. The last row shows that an array is also read, its values matched to the
  // fields by position.
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"state":"x"})", false},
      {R"({"job_id":"j"})", false},
      {R"({"job_id":"j","state":"x","generation":-1})", false},
      {R"({"job_id":"j","state":"x","generation":1.5})", false},
      {R"({"job_id":"j","state":"x","generation":"1"})", false},
      {R"({"job_id":"j","state":"x","generation":null,"read_back":null,"error":null})", true},
      {R"({"job_id":"j","state":"x","read_back":{"done":1}})", false},
      {R"({"job_id":"j","state":"x","job_id":"k"})", false},
      {R"(["j","running"])", true},
  };
  // The input text is streamed into the failure message, since the loop would otherwise not show
  // which row failed.
  for (const auto& [text, ok] : cases) EXPECT_EQ(reads<CommitJobStatus>(text), ok) << text;
}

TEST(IngestRecords, SessionDefaultsAndAnswers) {
  // Neither features nor small_file_max_bytes is in this input, so the read must succeed and leave
  // an empty list and 0.
  auto s = json::read<IngestSessionWire>(
      R"({"session_id":"s","cdc_min_bytes":1,"cdc_avg_bytes":2,"cdc_max_bytes":3,)"
      R"("max_hashes_per_query":4,"max_chunk_bytes":5})");
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(s->features.empty());
  EXPECT_EQ(s->small_file_max_bytes, 0u);
  // This is the accepted input from above with cdc_min_bytes changed from 1 to -1, so the sign
  // alone accounts for the refusal.
  EXPECT_FALSE(reads<IngestSessionWire>(
      R"({"session_id":"s","cdc_min_bytes":-1,"cdc_avg_bytes":2,"cdc_max_bytes":3,)"
      R"("max_hashes_per_query":4,"max_chunk_bytes":5})"));
  EXPECT_FALSE(reads<IngestSessionWire>(R"({"session_id":"s"})"));

  // A staging answer may lack its url but not its pack_id. The missing url has to stay visible as
  // an empty optional, because upload_staged_pack tests for it before sending.
  auto staging = json::read<IngestStagingWire>(R"({"pack_id":"p"})");
  ASSERT_TRUE(staging.has_value());
  EXPECT_FALSE(staging->url.has_value());
  EXPECT_FALSE(reads<IngestStagingWire>(R"({"url":"u"})"));

  // Both token and oid are required in each file of a batch answer; one incomplete element fails
  // the whole answer.
  EXPECT_TRUE(reads<BatchUploadRespWire>(R"({"files":[{"token":"t","oid":"o"}]})"));
  EXPECT_FALSE(reads<BatchUploadRespWire>(R"({"files":[{"token":"t"}]})"));
  EXPECT_FALSE(reads<MissingRespWire>("[]x"));
}

TEST(IngestFileEntry, WritesOnlyWhatItHolds) {
  // Keys for unset fields are left out here, unlike in the status records, which write null. The
  // remove field is written under the key "delete". Content set to "" still appears, which keeps
  // an entry with empty content apart from one that carries none.
  const std::vector<std::pair<IngestFileEntry, std::string>> cases = {
      {{.path = "a"}, R"({"path":"a"})"},
      {{.path = "d", .remove = true}, R"({"path":"d","delete":true})"},
      {{.path = "k", .oid = "0a", .mode = "100644"}, R"({"path":"k","oid":"0a","mode":"100644"})"},
      {{.path = "e", .content = ""}, R"({"path":"e","content":""})"},
      {{.path = "f", .chunks = {{"ab", 3}}, .file_token = "t"},
       R"({"path":"f","chunks":[{"hash":"ab","size":3}],"file_token":"t"})"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(json::write(e), text);
}

TEST(RequestBodies, KeysInOrderAndOnlyWhenSet) {
  // The format_ver of 1 comes from the type's default, as the test does not set it. An empty files
  // list is still written as [], while unset optional keys vanish.
  WorkspaceCheckpointRequest c{
      .generation = 2, .checkpoint_id = "c", .base = "b", .session_id = "s"};
  EXPECT_EQ(json::write(c),
            R"({"format_ver":1,"generation":2,"checkpoint_id":"c","base":"b","session_id":"s",)"
            R"("files":[]})");
  // The key order belongs to the type and not to the order of assignment: base_ref lands right
  // after base, and the other three land before session_id.
  c.base_ref = "r";
  c.publish_target = "p";
  c.mount_id = "m";
  c.mounted_on = "o";
  EXPECT_EQ(json::write(c),
            R"({"format_ver":1,"generation":2,"checkpoint_id":"c","base":"b","base_ref":"r",)"
            R"("publish_target":"p","mount_id":"m","mounted_on":"o","session_id":"s","files":[]})");

  CommitRequest commit{.branch = "main", .message = "m", .session_id = "s"};
  EXPECT_EQ(json::write(commit), R"({"branch":"main","message":"m","session_id":"s","files":[]})");
  // Resetting the branch removes its key altogether instead of writing null, while base and
  // expect_oid come after files once they are set.
  commit.branch.reset();
  commit.base = "b";
  commit.expect_oid = "e";
  EXPECT_EQ(json::write(commit),
            R"({"message":"m","session_id":"s","files":[],"base":"b","expect_oid":"e"})");

  // The deep flag is written only when true, so this request with the default false has no such
  // key; the next one sets it.
  EXPECT_EQ(json::write(MergeRequest{.ours = "o", .theirs = "t", .mode = "commit"}),
            R"({"ours":"o","theirs":"t","mode":"commit"})");
  EXPECT_EQ(
      json::write(MergeRequest{.ours = "o",
                               .theirs = "t",
                               .base = "b",
                               .deep = true,
                               .policy = "materialize",
                               .message = "m"}),
      R"({"ours":"o","theirs":"t","base":"b","deep":true,"policy":"materialize","message":"m"})");
}

TEST(WorkspaceCheckpointResponse, RequiredKeysAndRange) {
  // The shared fragment leaves out format_ver and the outer braces, so that each case below can
  // put its own version in front of otherwise equal text.
  const std::string all =
      R"("workspace_id":"w","ref_name":"r","generation":1,"checkpoint_id":"c","base":"b",)"
      R"("snapshot_tip":"s","tree":"t","created_at_ms":1,"updated_at_ms":2)";
  auto r = json::read<WorkspaceCheckpointResponse>("{\"format_ver\":1," + all + "}");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(json::write(*r), "{\"format_ver\":1," + all + ",\"materialized_generation\":null}");
  // Only the version differs from the accepted text, so the number itself is refused: 70000 is
  // above 65535, the largest 16-bit value.
  EXPECT_FALSE(reads<WorkspaceCheckpointResponse>("{\"format_ver\":70000," + all + "}"));
  EXPECT_FALSE(reads<WorkspaceCheckpointResponse>(R"({"format_ver":1,"workspace_id":"w"})"));
}

TEST(MergeReport, RendersInDeclaredOrderWithoutUnknownKeys) {
  // The input puts theirs before ours, mixes the order inside stats and adds the unknown key "x".
  // The expected output has the declared order, no "x", and defaults for what was left out, such
  // as potential as false and commit as null.
  auto r = json::read<MergeReport>(
      R"({"theirs":"t","ours":"o","clean":false,"fast_forward":false,"already_merged":false,)"
      R"("changed_paths":2,"x":1,"stats":{"wall_ms":1.5,"blobs_merged":3,"trees_read":1,)"
      R"("entries_compared":2},"conflicts":[{"path":"p","kind":"k"},)"
      R"({"path":"q","kind":"z","ours":{"oid":"a","mode":33188}}]})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(json::write(*r),
            R"({"ours":"o","theirs":"t","merge_base":null,"clean":false,"fast_forward":false,)"
            R"("already_merged":false,"changed_paths":2,"conflicts":[{"path":"p","kind":"k",)"
            R"("potential":false,"ours":null,"base":null,"theirs":null},{"path":"q","kind":"z",)"
            R"("potential":false,"ours":{"mode":33188,"oid":"a"},"base":null,"theirs":null}],)"
            R"("stats":{"trees_read":1,"entries_compared":2,"blobs_merged":3,"wall_ms":1.5},)"
            R"("commit":null,"fast_forwarded":false})");
  EXPECT_FALSE(reads<MergeReport>("null"));
  // Here changed_paths is an array where the accepted report has a count, and that one wrong type
  // refuses the whole report.
  EXPECT_FALSE(reads<MergeReport>(
      R"({"ours":"o","theirs":"t","clean":true,"fast_forward":false,"already_merged":false,)"
      R"("changed_paths":[],"conflicts":[],"stats":{"trees_read":1,"entries_compared":2,)"
      R"("blobs_merged":3,"wall_ms":1}})"));
}

TEST(MergeConflictRecord, KeepsNullTermsAndDefaults) {
  // The terms are a list in which position matters, so the leading null must survive the round
  // trip and not be dropped. An empty list likewise stays [], and an absent truncated_paths is
  // written as 0.
  auto r = json::read<MergeConflictRecord>(
      R"({"version":1,"ours_commit":"o","theirs_commit":"t","paths":[{"path":"p","kind":"k",)"
      R"("terms":[null,{"mode":1,"oid":"a"},{"oid":"b","mode":2}]},{"path":"e","kind":"x","terms":[]}]})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(json::write(*r),
            R"({"version":1,"ours_commit":"o","theirs_commit":"t","base_commit":null,"paths":[)"
            R"({"path":"p","kind":"k","terms":[null,{"mode":1,"oid":"a"},{"mode":2,"oid":"b"}]},)"
            R"({"path":"e","kind":"x","terms":[]}],"truncated_paths":0})");
  EXPECT_FALSE(reads<MergeConflictRecord>("null"));
  // The version 4294967296 is 2 to the power of 32, one more than an unsigned 32-bit value can
  // hold, so it must be refused and not wrap to 0.
  EXPECT_FALSE(reads<MergeConflictRecord>(
      R"({"version":4294967296,"ours_commit":"o","theirs_commit":"t","paths":[]})"));
  // A term may be null, but one that is an object needs its oid as well as its mode.
  EXPECT_FALSE(reads<MergeConflictRecord>(
      R"({"version":1,"ours_commit":"o","theirs_commit":"t","paths":[{"path":"p","kind":"k",)"
      R"("terms":[{"mode":1}]}]})"));
}

}  // namespace
}  // namespace cov::sdk::ingest
