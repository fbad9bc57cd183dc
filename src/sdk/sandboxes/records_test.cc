/*
 * Pins down the JSON behaviour of the sandbox records and of the helpers that check mounts, derive
 * the sandbox URL and encode path segments. The record tests go through two templates: one returns
 * the reader's complaint for a text, the other reads a text and writes it back, so that defaults,
 * omitted keys and key order show in the result. Error texts are compared in full, which means a
 * reworded message fails here just as a changed rule does. The cases share no mutable state and
 * can run in any order.
 */
#include "sdk/sandboxes/records.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "base/json/texts.h"
#include "sdk/sandboxes/sandboxes.h"

namespace cov::sdk::sandboxes {
namespace {

// The reader's description of why `text` does not read as T ("" if it does).
template <class T>
std::string failure(std::string_view text) {
  // An accepted text gives an empty string, so a case that expects a complaint fails with a plain
  // mismatch when the reader turns too lenient.
  auto r = json::read<T>(text);
  return r ? std::string() : r.error().description;
}

// A text that does not read is reported with its error and yields an empty string, so the test
// carries on without dereferencing a failed result.
template <class T>
std::string roundtrip(std::string_view text) {
  auto r = json::read<T>(text);
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().text());
  return r ? json::write(*r) : std::string();
}

// Uses the id alias, an integer for cpus and no ephemeral_disk_mb, so writing it back must rename,
// convert and fill in. ArchivedSandboxInfo below relies on its last character being the closing
// brace.
constexpr std::string_view kMinimal =
    R"({"id":"sb-1","namespace":"n","status":"running","resources":{"cpus":2,"memory_mb":4096}})";

// The writer follows the table's order, not the input's, and absent optionals of this record
// appear as null because the table omits none of them.
TEST(SandboxInfo, MinimalRecordWritesEveryKeyInDeclaredOrder) {
  EXPECT_EQ(
      roundtrip<SandboxInfo>(kMinimal),
      R"({"sandbox_id":"sb-1","namespace":"n","status":"running","image":null,)"
      R"("resources":{"cpus":2.0,"memory_mb":4096,"ephemeral_disk_mb":0},"timeout_secs":null,)"
      R"("entrypoint":null,"network":null,"pool_id":null,"outcome":null,)"
      R"("termination_reason":null,"error_details":null,"created_at":null,)"
      R"("terminated_at":null,"name":null,"routing_hint":null,)"
      R"("allow_unauthenticated_access":false,"exposed_ports":null,"ingress_endpoint":null,)"
      R"("sandbox_url":null,"file_systems":[]})");
}

// Writing through json::to_value sorts the keys, in contrast to the declared order that
// json::write gives for the record itself.
TEST(SandboxInfo, ListingSortsKeysAtEveryDepth) {
  auto r = json::read<ListSandboxesResponse>(std::string(R"({"sandboxes":[)") +
                                             std::string(kMinimal) + "]}");
  ASSERT_TRUE(r);
  std::string text = json::write(json::to_value(*r));
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(
      text.rfind(R"({"sandboxes":[{"allow_unauthenticated_access":false,"created_at":null,)", 0),
      0u)
      << text;
  EXPECT_NE(text.find(R"("resources":{"cpus":2.0,"ephemeral_disk_mb":0,"memory_mb":4096})"),
            std::string::npos);
  // The expected tail is 22 characters long. timeout_secs ends the record because it sorts after
  // every other key, terminated_at and termination_reason included.
  EXPECT_EQ(text.substr(text.size() - 22), R"("timeout_secs":null}]})");
}

TEST(SandboxInfo, ReadRules) {
  // A fragment without braces; each case puts an id in front and its own key behind.
  const std::string base = R"("namespace":"n","status":"s","resources":{"cpus":1,"memory_mb":1})";
  // The numbers sit just past a limit or have the wrong form: 70000 exceeds the 16-bit maximum of
  // 65535, 9223372036854775808 is one more than the largest i64, and 60.0 is refused for being
  // written as a floating point number. The two nulls show that a defaulted key may be missing but
  // not null.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"id":"a","sandbox_id":"b",)" + base + "}", "duplicate field `sandbox_id`"},
      {R"({"sandbox_id":"b","id":"a",)" + base + "}", "duplicate field `sandbox_id`"},
      {R"({"id":"a",)" + base + R"(,"allow_unauthenticated_access":null})",
       "invalid type: null, expected a boolean"},
      {R"({"id":"a",)" + base + R"(,"file_systems":null})",
       "invalid type: null, expected a sequence"},
      {R"({"id":"a",)" + base + R"(,"exposed_ports":[70000]})",
       "invalid value: integer `70000`, expected u16"},
      {R"({"id":"a",)" + base + R"(,"exposed_ports":[-1]})",
       "invalid value: integer `-1`, expected u16"},
      {R"({"id":"a",)" + base + R"(,"timeout_secs":60.0})",
       "invalid type: floating point `60.0`, expected i64"},
      {R"({"id":"a",)" + base + R"(,"timeout_secs":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"("x")", R"(invalid type: string "x", expected struct SandboxInfo)"},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(failure<SandboxInfo>(text), expected) << text;

  // One record for what must be accepted: nested keys come out sorted, an empty port list stays a
  // list, a negative timeout is kept and the unknown key x is dropped.
  std::string kept = roundtrip<SandboxInfo>(
      R"({"id":"a",)" + base +
      R"(,"error_details":{"b":1,"a":2},"exposed_ports":[],"timeout_secs":-5,"network":null,"x":[{}]})");
  EXPECT_NE(kept.find(R"("error_details":{"a":2,"b":1})"), std::string::npos) << kept;
  EXPECT_NE(kept.find(R"("exposed_ports":[])"), std::string::npos);
  EXPECT_NE(kept.find(R"("timeout_secs":-5)"), std::string::npos);
  EXPECT_EQ(kept.find("\"x\""), std::string::npos);
}

TEST(ArchivedSandboxInfo, FlatSandboxKeysBesideArchivedAt) {
  // The sandbox keys are incomplete here as well, yet archived_at is the one reported: the
  // record's own fields are checked before the flattened ones.
  EXPECT_EQ(failure<ArchivedSandboxInfo>(R"({"namespace":"n"})"), "missing field `archived_at`");
  // CreateSandboxResponse and others read from arrays, but a flattened record has no fixed
  // positions to read from.
  EXPECT_EQ(failure<ArchivedSandboxInfo>("[]"),
            "invalid type: sequence, expected struct ArchivedSandboxInfo");
  EXPECT_EQ(failure<ArchivedSandboxInfo>(R"({"archived_at":1,"archived_at":2})"),
            "duplicate field `archived_at`");
  EXPECT_EQ(failure<ArchivedSandboxInfo>(R"({"archived_at":-1})"),
            "invalid value: integer `-1`, expected u64");
  std::string rec = std::string(kMinimal);
  // Takes off the closing brace so that the cases below can append keys to the minimal record.
  rec.pop_back();
  // The repeated key belongs to the flattened sandbox, so this shows that duplicates are caught
  // there too.
  EXPECT_EQ(failure<ArchivedSandboxInfo>(rec + R"(,"status":"x","archived_at":1})"),
            "duplicate field `status`");
  std::string text = roundtrip<ArchivedSandboxInfo>(rec + R"(,"region":{"a":1},"archived_at":7})");
  EXPECT_EQ(text.rfind(R"({"sandbox_id":"sb-1",)", 0), 0u);
  // These 34 characters show archived_at written straight after the last sandbox key, with nothing
  // of the unknown region object between them.
  EXPECT_EQ(text.substr(text.size() - 34), R"("file_systems":[],"archived_at":7})");
}

TEST(CreateSandboxRecords, OmissionAndEmptiness) {
  EXPECT_EQ(roundtrip<CreateSandboxRequest>("{}"), "{}");
  // A memory_mb of -1 is the mark for not asked for, so resources counts as empty and its key
  // goes, as does the empty mount list.
  EXPECT_EQ(roundtrip<CreateSandboxRequest>(R"({"resources":{"memory_mb":-1},"file_systems":[]})"),
            "{}");
  // A null disk_mb is dropped, while a count of 0 is a real value and stays.
  EXPECT_EQ(roundtrip<CreateSandboxRequest>(
                R"({"resources":{"disk_mb":null,"gpus":[{"count":0,"model":"m"}]}})"),
            R"({"resources":{"gpus":[{"count":0,"model":"m"}]}})");
  // 4294967296 is 2 to the power 32, one more than a u32 can hold.
  EXPECT_EQ(failure<GPUResources>(R"({"count":4294967296,"model":"m"})"),
            "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(failure<CreateSandboxResources>("[1,2]"),
            "invalid length 2, expected struct CreateSandboxResources with 4 elements");
  // The length in the message is the position at which reading stopped, not the size of the input.
  // The null fills image, resources takes its default, and timeout_secs at index 2 has neither a
  // value nor a default, hence 2 for an array of one.
  EXPECT_EQ(failure<CreateSandboxRequest>("[null]"),
            "invalid length 2, expected struct CreateSandboxRequest with 8 elements");
  EXPECT_EQ(failure<CreateSandboxResponse>(R"({"id":"x","status":"s"})"),
            "missing field `sandbox_id`");
  EXPECT_EQ(failure<ClaimSandboxResponse>(
                R"({"sandbox_id":"x","status":"s","claim_configuration_applied":1})"),
            "invalid type: integer `1`, expected a boolean");
  // The same array would do for CreateSandboxResponse; flattening it into the claim response rules
  // the array form out.
  EXPECT_EQ(failure<ClaimSandboxResponse>(R"(["x","s"])"),
            "invalid type: sequence, expected struct ClaimSandboxResponse");
  EXPECT_EQ(roundtrip<ContainerResourcesInfo>(R"({"cpus":2,"memory_mb":4096})"),
            R"({"cpus":2.0,"memory_mb":4096,"ephemeral_disk_mb":0})");
  // The value is a whole 4096, but the exponent makes it a floating point number, and the error
  // prints it as 4096.0.
  EXPECT_EQ(failure<ContainerResourcesInfo>(R"({"cpus":2,"memory_mb":4.096e3})"),
            "invalid type: floating point `4096.0`, expected i64");
}

TEST(PoolRecords, BodiesAndRecords) {
  // The null image and network vanish, while timeout_secs is written even at its default of 0.
  EXPECT_EQ(
      roundtrip<PoolWire>(R"({"resources":{"cpus":1,"memory_mb":1},"image":null,"network":null})"),
      R"({"resources":{"cpus":1.0,"memory_mb":1,"ephemeral_disk_mb":0},"timeout_secs":0})");
  // Two elements are given and timeout_secs takes its default at index 2, so reading stops at
  // entrypoint, index 3.
  EXPECT_EQ(failure<PoolWire>(R"([null,{"cpus":1,"memory_mb":1}])"),
            "invalid length 3, expected struct Wire with 7 elements");
  // The counterpart of the first case: here the null network must survive, since it tells the
  // service to clear the policy.
  EXPECT_EQ(
      roundtrip<PoolUpdateWire>(R"({"resources":{"cpus":1,"memory_mb":1},"network":null})"),
      R"({"resources":{"cpus":1.0,"memory_mb":1,"ephemeral_disk_mb":0},"timeout_secs":0,"network":null})");
  // The default covers a missing timeout_secs only; null is not taken for 0.
  EXPECT_EQ(
      failure<SandboxPoolInfo>(
          R"({"pool_id":"p","namespace":"n","image":"i","resources":{"cpus":1,"memory_mb":1},"timeout_secs":null})"),
      "invalid type: null, expected i64");
}

TEST(SnapshotAndLogRecords, EnumerationsAndWidths) {
  // Left without its closing brace, as is log further down, so that each case can append one key
  // and close the object.
  const std::string snap = R"({"snapshot_id":"s","namespace":"n","sandbox_id":"b","status":"ok")";
  EXPECT_EQ(failure<SnapshotInfo>(snap + R"(,"snapshot_type":"disk"})"),
            "unknown variant `disk`, expected `memory` or `filesystem`");
  // snapshot_id is already in the fragment, so its alias id counts as a second copy and is
  // reported under the main name.
  EXPECT_EQ(failure<SnapshotInfo>(snap + R"(,"id":"t"})"), "duplicate field `snapshot_id`");
  EXPECT_EQ(failure<SnapshotInfo>(snap + R"(,"rootfs_disk_bytes":-1})"),
            "invalid value: integer `-1`, expected u64");
  // The level differs from a valid one only in its capital letter.
  EXPECT_EQ(
      failure<GetSandboxLogsRequest>(R"({"sandbox_id":"s","levels":["Info"],"process_ids":[]})"),
      "unknown variant `Info`, expected one of `trace`, `debug`, `info`, `warn`, `error`, `fatal`");
  const std::string log =
      R"({"timestamp":1,"uuid":"67e5504410b1426f9247bb680e5fe0c8","namespace":"n","application":"a","body":"b","logAttributes":"")";
  // 128 is one above the largest i8.
  EXPECT_EQ(failure<SandboxLogSignal>(log + R"(,"level":128})"),
            "invalid value: integer `128`, expected i8");
  // The pair is complete after "v", and the third element is what the reader rejects.
  EXPECT_EQ(failure<SandboxLogSignal>(log + R"(,"resourceAttributes":[["k","v","x"]]})"),
            "trailing characters");
  EXPECT_EQ(
      failure<SandboxProcessLogFilter>(
          R"({"processId":"p","processPid":42,"processCommand":"c","processManagedId":"m","processManagedName":"n","firstSeen":1,"lastSeen":2,"logCount":3})"),
      "invalid type: integer `42`, expected a string");
  EXPECT_EQ(roundtrip<SandboxLogsResponse>(R"({"logs":[],"nextToken":null})"), R"({"logs":[]})");
  EXPECT_EQ(failure<SandboxTemplate>(R"({"public":"true"})"),
            R"(invalid type: string "true", expected a boolean)");
}

TEST(MountChecks, OwnerRules) {
  const char* kLength = "owner must contain 1 to 256 bytes";
  const char* kAscii = "owner must contain only non-whitespace printable ASCII characters";
  const char* kForm = "owner must be NAME, UID, NAME:GROUP, or UID:GID";
  const char* kWidth = "a numeric owner id must fit a 32-bit uid/gid";
  // A null rule means the owner is accepted. Numeric ids are judged by value, so
  // 00000000000000000042 passes for all its digits, while -1 and 1e3:+5 are not purely digits and
  // pass as names. The 257 colons break the length and the form rule, and the length is reported.
  // 4294967295 is the largest 32-bit id, and the case 1000:99999999999 shows that the part after
  // the colon is measured too.
  const std::vector<std::pair<std::string, const char*>> cases = {
      {"root", nullptr},
      {"1000", nullptr},
      {"0:0", nullptr},
      {"www-data:staff", nullptr},
      {"4294967295:4294967295", nullptr},
      {"00000000000000000042", nullptr},
      {"-1", nullptr},
      {"1e3:+5", nullptr},
      {std::string(256, 'a'), nullptr},
      {"", kLength},
      {std::string(257, ':'), kLength},
      {"a b", kAscii},
      {"a'b", kAscii},
      {"a\"b", kAscii},
      {"a\x01", kAscii},
      {"\xC3\xA9", kAscii},
      {"user:", kForm},
      {":staff", kForm},
      {":", kForm},
      {"a:b:c", kForm},
      {"4294967296", kWidth},
      {"1000:99999999999", kWidth},
  };
  for (const auto& [owner, rule] : cases) {
    // Filled by position: read_only and prefetch are false and no snapshot is set, which leaves
    // the owner as the only thing that can fail.
    FileSystemMount m{"fs", "/m", false, false, std::nullopt, owner};
    auto r = check_file_system_mounts({m});
    if (!rule) {
      EXPECT_TRUE(r) << owner;
      continue;
    }
    // Stops the test when the mount is accepted, since there is then no error to look at below.
    ASSERT_FALSE(r) << owner;
    EXPECT_EQ(r.error().text(),
              "Client error: file system mount \"fs\" at \"/m\" has an invalid owner " +
                  json::quoted_form(owner) + ": " + rule);
  }
  // The snapshot rule runs over the whole list before any owner is looked at.
  FileSystemMount bad_owner{"a", "/a", false, false, std::nullopt, "a b"};
  FileSystemMount pinned{"b", "/b", false, false, "", std::nullopt};
  // The mount with the bad owner comes first, yet the error must name the second one.
  auto r = check_file_system_mounts({bad_owner, pinned});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "Client error: file system mount \"b\" at \"/b\" sets snapshot_id without read_only: "
            "snapshot-pinned mounts are read-only");
  // With read_only set, the same mount passes, so that flag alone was the cause.
  pinned.read_only = true;
  EXPECT_TRUE(check_file_system_mounts({pinned}));
}

TEST(QuotedForm, EscapesLikeTheMessagesShowIds) {
  EXPECT_EQ(json::quoted_form("a\"b\\c\t\r\n"), R"("a\"b\\c\t\r\n")");
  // The length is passed explicitly because the text begins with a zero byte, at which a plain C
  // string would end.
  EXPECT_EQ(json::quoted_form(std::string("\0\x01", 2)), R"("\0\u{1}")");
  // Apostrophes and non-ASCII letters are left as they are.
  EXPECT_EQ(json::quoted_form("it's é"), "\"it's é\"");
}

TEST(Endpoints, SandboxApiUrlAndLocality) {
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"https://api.example.com", "https://sandbox.example.com", false},
      {"https://API.Example.com:8443/base/", "https://sandbox.example.com:8443/base", false},
      {"https://api.example.com/a?b=1", "https://sandbox.example.com/a?b=1", false},
      {"http://localhost:8900/", "http://localhost:8900/", true},
      {"http://127.0.0.1:8900", "http://127.0.0.1:8900", true},
      {"http://127.1:8900", "http://127.1:8900", true},
      {"http://[::1]:8900", std::string(kDefaultSandboxApiUrl), false},
      {"http://127.0.0.2", std::string(kDefaultSandboxApiUrl), false},
      {"https://example.com", std::string(kDefaultSandboxApiUrl), false},
      {"not a url", std::string(kDefaultSandboxApiUrl), false},
  };
  for (const auto& [api, sandbox, local] : cases) {
    EXPECT_EQ(sandbox_api_url(api), sandbox) << api;
    EXPECT_EQ(is_local_api_url(api), local) << api;
  }
}

TEST(PathSegments, EncodedAndDotsRefused) {
  // Slash, question mark and hash would otherwise end the segment or the path, and a percent sign
  // would be taken for the start of an escape.
  EXPECT_EQ(*path_segment("sandbox id", "a/b?c#d %"), "a%2Fb%3Fc%23d%20%25");
  // Letters, dot, hyphen, underscore and tilde are unreserved in URLs and pass unencoded.
  EXPECT_EQ(*path_segment("sandbox id", "a.b-c_d~"), "a.b-c_d~");
  // Encoding cannot help with these: dots are left as they are, and URL handling resolves "." and
  // ".." as path steps, so the request would go to another path.
  for (std::string_view bad : {"", ".", ".."}) {
    auto r = path_segment("pool id", bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), SdkErrorKind::ClientError);
    // The first argument, "pool id" here, serves to name the offending value in the message.
    EXPECT_EQ(r.error().text(), "Client error: pool id " + json::quoted_form(bad) +
                                    " cannot be used in a request path: it must not be empty, "
                                    "\".\" or \"..\"");
  }
}

}  // namespace
}  // namespace cov::sdk::sandboxes
