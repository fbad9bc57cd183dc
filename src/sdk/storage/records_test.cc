// The storage records' reader rules: defaults, nulls, integer ranges, the
// array form and the texts that name each record.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sdk/storage/records.h"

namespace cov::sdk::storage {
namespace {

// Reads `input` as T and gives back its JSON text, or the error with path.
template <class T>
std::string round_trip(std::string_view input) {
  // Reading and writing back shows in one string what the reader filled in, what it dropped and
  // the key order of the writer.
  auto r = json::read<T>(input);
  // The path leads to the failing element, as in "refs[0]: invalid length 0", so the tables also
  // check where an error is reported.
  if (!r) return "error: " + r.error().text_with_path();
  return json::write(*r);
}

struct Case {
  // Erases the record type, so one table can mix readers of different records.
  std::function<std::string(std::string_view)> read;
  std::string input;
  std::string want;  // the written record, or "error: " and a prefix of the text
};

// Runs the whole table without stopping at a failure, and prints the input to identify the row.
void run(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    std::string got = c.read(c.input);
    // A written record starts with a brace, so this prefix cleanly separates the two kinds of row.
    // Errors are matched by their beginning, which lets a row leave out the end of a long text,
    // while records must match exactly.
    if (c.want.starts_with("error: ")) {
      EXPECT_TRUE(got.starts_with(c.want)) << c.input << "\n got " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.input;
    }
  }
}

// Covers records whose last field is defaulted or optional. An absent kind becomes "repository",
// but an explicit null is an error, because the default stands in for a missing value only. In
// array form four values are enough for RepoMetaInfo and three are not, although the error names
// the full count of 5. Unknown object keys are ignored, also inside nested records.
TEST(StorageRecords, RepositoryRecords) {
  auto meta = round_trip<RepoMetaInfo>;
  auto repos = round_trip<ListReposResponse>;
  auto refs = round_trip<ListRefsResponse>;
  auto branches = round_trip<ListBranchesResponse>;
  auto cred = round_trip<GitCredential>;
  run({
      {meta, R"({"name":"a","full_name":"p/a","default_branch":"main","status":"active","x":1})",
       R"({"name":"a","full_name":"p/a","default_branch":"main","status":"active","kind":"repository"})"},
      {meta, R"(["a","p/a","main","active","filesystem"])",
       R"({"name":"a","full_name":"p/a","default_branch":"main","status":"active","kind":"filesystem"})"},
      {meta, R"(["a","p/a","main","active"])",
       R"({"name":"a","full_name":"p/a","default_branch":"main","status":"active","kind":"repository"})"},
      {meta, R"(["a","p/a","main"])",
       "error: invalid length 3, expected struct RepoMetaInfo with 5 elements"},
      {meta, R"({"name":"a","full_name":"p/a","default_branch":"main","status":"s","kind":null})",
       "error: kind: invalid type: null, expected a string"},
      {meta, "7", "error: invalid type: integer `7`, expected struct RepoMetaInfo"},
      {repos, R"({"project":"p","repos":[["a","p/a","m","s"]]})",
       R"({"project":"p","repos":[{"name":"a","full_name":"p/a","default_branch":"m","status":"s","kind":"repository"}],"next_after":null})"},
      {repos, R"(["p"])",
       "error: invalid length 1, expected struct ListReposResponse with 3 elements"},
      {repos, R"({"project":"p","repos":null})", "error: repos: invalid type: null"},
      {refs, R"({"repo":"r","refs":[{"name":"main","oid":"1","extra":true}]})",
       R"({"repo":"r","refs":[{"name":"main","oid":"1"}]})"},
      {refs, R"({"repo":"r","refs":[[]]})",
       "error: refs[0]: invalid length 0, expected struct GitRef with 2 elements"},
      {branches, R"({"repo":"r","branches":[["b","refs/heads/b","1"]]})",
       R"({"repo":"r","branches":[{"name":"b","ref_name":"refs/heads/b","oid":"1"}]})"},
      {cred, R"(["t","bearer","2030-01-01T00:00:00Z","u","*",["a"]])",
       R"({"token":"t","tokenType":"bearer","expiresAt":"2030-01-01T00:00:00Z","gitUsername":"u","repoPattern":"*","scopes":["a"]})"},
      {cred, R"(["t"])", "error: invalid length 1, expected struct GitCredential with 6 elements"},
  });
}

TEST(StorageRecords, OperationsLog) {
  // Left without its closing brace so that each row can append further fields before closing it.
  // The two large numbers are the highest values of their 32-bit and 64-bit fields and must
  // survive the round trip unchanged.
  const std::string kOp =
      R"({"op_id":"o","repo":"r","actor":"a","at_secs":1,"kind":"push","result":"ok","refs":[{"name":"main","new":"2"}],)"
      R"("pack_ids":["p"],"old_pack_ids":[],"old_pack_count":0,"object_count":4294967295,"pack_bytes":18446744073709551615)";
  auto ops = round_trip<ListOperationsResponse>;
  // Absent nullable fields are written as null and an absent conflicted as false; a null is
  // accepted for network but not for conflicted. The overflow row cuts kOp just before
  // old_pack_count, keeping the comma in front of it, and continues with 4294967296, one more than
  // 32 bits can hold. In the last row network and status are given at the end, yet come out in
  // their declared places.
  run({
      {ops, R"({"repo":"x","operations":[)" + kOp + "}]}",
       R"({"repo":"x","operations":[{"op_id":"o","repo":"r","network":null,"parent_op_id":null,"actor":"a","at_secs":1,"kind":"push","result":"ok",)"
       R"("refs":[{"name":"main","old":null,"new":"2"}],"pack_ids":["p"],"old_pack_ids":[],"related_repo":null,"status":null,)"
       R"("old_pack_count":0,"object_count":4294967295,"pack_bytes":18446744073709551615,"conflicted":false,"native_snapshot":null}],"next_after":null})"},
      {ops,
       R"({"repo":"x","operations":[)" + kOp.substr(0, kOp.find(R"("old_pack_count")")) +
           R"("old_pack_count":4294967296,"object_count":0,"pack_bytes":0}]})",
       "error: operations[0].old_pack_count: invalid value: integer `4294967296`, expected u32"},
      {ops, R"({"repo":"x","operations":[)" + kOp + R"(,"conflicted":null}]})",
       "error: operations[0].conflicted: invalid type: null, expected a boolean"},
      {ops, R"({"repo":"x","operations":[)" + kOp + R"(,"network":null,"status":"s"}]})",
       R"({"repo":"x","operations":[{"op_id":"o","repo":"r","network":null,"parent_op_id":null,"actor":"a","at_secs":1,"kind":"push","result":"ok",)"
       R"("refs":[{"name":"main","old":null,"new":"2"}],"pack_ids":["p"],"old_pack_ids":[],"related_repo":null,"status":"s",)"
       R"("old_pack_count":0,"object_count":4294967295,"pack_bytes":18446744073709551615,"conflicted":false,"native_snapshot":null}],"next_after":null})"},
  });
}

TEST(StorageRecords, FilesystemRecords) {
  auto head = round_trip<NativeHeadResponse>;
  auto page = round_trip<TreePage>;
  auto snaps = round_trip<NativeFilesystemSnapshotPage>;
  auto kept = round_trip<NativeFilesystemSnapshotRetentionResponse>;
  // A negative or too large integer is an invalid value, whereas a fraction or a quoted number is
  // an invalid type. Arrays are limited in both directions: four values for the two fields of
  // NativeHeadResponse fail, even though an object may carry unknown keys. A snapshot given as
  // four values gets permanence_epoch 0, while three values lack a required field. Optional fields
  // such as size or next_after may be absent and are then written as null.
  run({
      {head, R"({"snapshot_id":"s","x":[1],"generation":18446744073709551615})",
       R"({"generation":18446744073709551615,"snapshot_id":"s"})"},
      {head, R"({"generation":7})", R"({"generation":7,"snapshot_id":null})"},
      {head, R"({"generation":-1})",
       "error: generation: invalid value: integer `-1`, expected u64"},
      {head, R"({"generation":1.5})",
       "error: generation: invalid type: floating point `1.5`, expected u64"},
      {head, R"({"generation":"7"})",
       "error: generation: invalid type: string \"7\", expected u64"},
      {head, R"([])",
       "error: invalid length 0, expected struct NativeHeadResponse with 2 elements"},
      {head, R"([7,"s",1,2])",
       "error: invalid length 4, expected struct NativeHeadResponse with 2 elements"},
      {page, R"({"entries":[{"name":"a","oid":"o","mode":33188}],"truncated":false})",
       R"({"entries":[{"name":"a","oid":"o","mode":33188,"size":null}],"truncated":false,"next_after":null})"},
      {page, R"({"entries":[{"name":"a","oid":"o","mode":4294967296}],"truncated":false})",
       "error: entries[0].mode: invalid value"},
      {page, R"({"entries":[{"name":"a","oid":"o","mode":1,"size":-1}],"truncated":false})",
       "error: entries[0].size: invalid value"},
      {snaps, R"({"snapshots":[["s",1,"m","permanent_snapshot"]]})",
       R"({"snapshots":[{"snapshot_id":"s","created_at_ms":1,"message":"m","snapshot_class":"permanent_snapshot","permanence_epoch":0}],"next_after":null})"},
      {snaps,
       R"({"snapshots":[{"snapshot_id":"s","created_at_ms":1,"message":null,"snapshot_class":"c"}]})",
       "error: snapshots[0].message: invalid type: null"},
      {snaps, R"({"snapshots":[["s",1,"m"]]})",
       "error: snapshots[0]: invalid length 3, expected struct NativeFilesystemSnapshot with 5 "
       "elements"},
      {kept, R"({"snapshot_id":"s","snapshot_class":"c"})",
       R"({"snapshot_id":"s","snapshot_class":"c","message":null})"},
      {kept, R"([])",
       "error: invalid length 0, expected struct NativeFilesystemSnapshotRetentionResponse with 3 "
       "elements"},
  });
}

// Contrasts two ways of writing. Going through to_value sorts the keys at each level, so mode
// precedes name although TreeEntry declares name first; writing a record directly keeps its
// declared order.
TEST(StorageRecords, ResultTextsSortWhereTheyAreMaps) {
  TreeListing t{{TreeEntry{"n", "o", 1, std::nullopt}}};
  EXPECT_EQ(json::write(json::to_value(t)),
            R"({"entries":[{"mode":1,"name":"n","oid":"o","size":null}]})");
  // The quote inside the message checks that escaping still happens on the way through the generic
  // value.
  SnapshotListing s{{NativeFilesystemSnapshot{"id", 2, "m\"", "permanent_snapshot", 0}}};
  EXPECT_EQ(
      json::write(json::to_value(s)),
      R"({"snapshots":[{"created_at_ms":2,"message":"m\"","permanence_epoch":0,"snapshot_class":"permanent_snapshot","snapshot_id":"id"}]})");
  // This record omits absent fields, so a missing kind leaves no key behind, where the other
  // records here would write null.
  EXPECT_EQ(json::write(CreateRepoBody{"main", std::nullopt}), R"({"default_branch":"main"})");
  // An empty string is still a value: default_branch is written as "" and not omitted.
  EXPECT_EQ(json::write(CreateRepoBody{"", "filesystem"}),
            R"({"default_branch":"","kind":"filesystem"})");
}

}  // namespace
}  // namespace cov::sdk::storage
