// Native file reads and uploads on the storage client: path encoding, the
// proxy's Content-Range total, and signed uploads (headers, attempts and
// their waits on the manual clock, a local file re-hashed as it is sent), and
// a publication that stops at a failed upload.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/digest/digest.h"
#include "http/testing/fake_server.h"
#include "sdk/client/testing/fake_server_suite.h"
#include "sdk/storage/native_files.h"

namespace cov::sdk::storage {
namespace {

using http::testing::FakeResponse;
using std::chrono::milliseconds;

TEST(NativeFiles, EncodesEachPathPieceOnItsOwn) {
  // The slash separates pieces and is kept, so the empty piece in a//b survives. A literal percent
  // sign becomes %25, or decoding would not give the input back, and a character of two UTF-8
  // bytes becomes two escapes.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a/b c/d#e", "a/b%20c/d%23e"},
      {"\xc3\xbc/x~y_z-.q", "%C3%BC/x~y_z-.q"},
      {"plain", "plain"},
      {"a//b", "a//b"},
      {"100%/?", "100%25/%3F"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(encode_native_path(in), want) << in;
}

TEST(NativeFiles, ContentRangeTotal) {
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"bytes 0-9/100", 100},
      {"bytes */100", 100},
      {"bytes 0-9/+7", 7},
      {"bytes 0-9/*", std::nullopt},
      {"bytes 0-9/", std::nullopt},
      {"bytes 0-9/1x", std::nullopt},
      {"bytes 0-9", std::nullopt},
      {"bytes 0-9/18446744073709551615", 18446744073709551615u},
      {"bytes 0-9/18446744073709551616", std::nullopt},
      {"bytes 0-9/10\x01", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(content_range_total(in), want) << in;
}

// Runs upload_piece against the fake server. The waits between attempts are read back from the
// manual clock, so the tests compare exact durations.
class SignedUploads : public testing::ManualClockServerSuite {
 protected:
  void SetUp() override {
    ManualClockServerSuite::SetUp();
    auto c = http::Client::build(http::ClientOptions{});
    ASSERT_TRUE(c);
    http_ = std::make_unique<http::Client>(std::move(*c));
  }

  // Builds the target for these bytes as a server would: one SHA-256 digest serves as the blob id
  // in hex and as the checksum in base64. The URL's query holds the word "secret" so that a test
  // can search error texts for it.
  NativeDirectBlobTarget target(std::string_view bytes) {
    auto d = digest::sha256(bytes);
    return {digest::hex(d), bytes.size(), false,
            base64_encode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size())),
            fake_->url() + "/put/piece?X-Sig=secret"};
  }
  // The target and source are passed on by reference, which holds because block_on returns only
  // once the upload has ended.
  Result<void> upload(const NativeDirectBlobTarget& t, const PieceSource& source) {
    return rt::block_on(upload_piece(*http_, t, source));
  }

  std::unique_ptr<http::Client> http_;
};

// The wait before retry n of a storage request or upload, after an answer with or without
// Retry-After, or the end of its attempts.
TEST(SignedUploadRules, Schedule) {
  using Wait = std::optional<std::chrono::nanoseconds>;
  // One row: the number of the retry, counted from 1, the Retry-After seconds if the answer had
  // them, and the expected wait. An empty want means that no further attempt is made.
  struct Case {
    int retry;
    std::optional<std::uint64_t> retry_after;
    Wait want;
  } cases[] = {
      {1, {}, milliseconds(50)},   {2, {}, milliseconds(100)}, {3, {}, milliseconds(200)},
      {4, {}, milliseconds(400)},  {5, {}, std::nullopt},      {1, 1, milliseconds(1000)},
      {3, 0, milliseconds(200)},   {4, 1, milliseconds(1000)}, {1, 5, milliseconds(2000)},
      {4, 99, milliseconds(2000)}, {5, 1, std::nullopt},
  };
  const SdkError e = SdkError::server_error(503, "busy");
  // The backoff doubles from 50 ms, so retry 4 waits 400 ms. Retry-After can only lengthen it: 1
  // gives 1000 ms, 0 leaves retry 3 at its 200 ms, and 5 or 99 stop at 2000 ms. Retry 5 is refused
  // with or without the header, which makes five attempts in all.
  for (const auto& k : cases) {
    // The schedule is handed the address of retry_after, so that value has to outlive the call.
    EXPECT_EQ(StorageSchedule{&k.retry_after}(k.retry, e), k.want)
        << k.retry << " after " << k.retry_after.value_or(0);
  }
}

TEST_F(SignedUploads, RetriesWithBackoffAndRetryAfterThenSendsTheChecksum) {
  fake_->script("PUT", "/put/piece",
                {{.status = 503}, {.status = 503}, {.status = 503}, {.status = 200}});
  const std::string bytes(3000, 'p');
  auto t = target(bytes);
  auto ok = upload(t, MemoryPiece{SharedBytes::of(bytes), 0, bytes.size()});
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(clock_->sleeps(), (std::vector<std::chrono::nanoseconds>{
                                  milliseconds(50), milliseconds(100), milliseconds(200)}));
  auto seen = fake_->requests();
  ASSERT_EQ(seen.size(), 4u);
  // The fourth attempt must carry the whole body again, not what was left over from the third.
  // Comparing against a list of one value also shows that the header was sent just once.
  EXPECT_EQ(seen[3].body, bytes);
  EXPECT_EQ(seen[3].header_values("x-amz-checksum-sha256"),
            std::vector<std::string>{*t.checksum_sha256});
  EXPECT_EQ(seen[3].header_values("content-length"), std::vector<std::string>{"3000"});
  EXPECT_TRUE(seen[3].header_values("authorization").empty());
  EXPECT_TRUE(seen[3].header_values("traceparent").empty());

  // Retry-After 5 waits the 2 s cap; 403 is final at once with its body.
  fake_->reset();
  // A new clock has no recorded waits, so the expectation below covers this second upload alone.
  clock_ = std::make_shared<rt::ManualClock>();
  rt::set_clock(clock_);
  fake_->script(
      "PUT", "/put/piece",
      {{.status = 429, .headers = {{"Retry-After", "5"}}}, {.status = 403, .body = "expired"}});
  auto denied = upload(t, MemoryPiece{SharedBytes::of(bytes), 0, bytes.size()});
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().kind(), SdkErrorKind::ServerError);
  EXPECT_EQ(denied.error().status(), 403);
  EXPECT_EQ(denied.error().message(), "expired");
  EXPECT_EQ(clock_->sleeps(), std::vector<std::chrono::nanoseconds>{milliseconds(2000)});
}

// A refusal that is tried again is dropped unread; the fifth is the error,
// with its body.
TEST_F(SignedUploads, RefusalsGiveUpAfterFiveWithTheLastBody) {
  // Each body differs, so the message shows which answer became the error. The Retry-After of the
  // fifth answer adds no wait: five attempts have four waits between them.
  fake_->script("PUT", "/put/piece",
                {{.status = 503, .body = "first"},
                 {.status = 429, .body = "second"},
                 {.status = 500},
                 {.status = 502},
                 {.status = 503, .headers = {{"Retry-After", "1"}}, .body = "last"}});
  const std::string bytes(10, 'q');
  auto failed = upload(target(bytes), MemoryPiece{SharedBytes::of(bytes), 0, bytes.size()});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), SdkErrorKind::ServerError);
  EXPECT_EQ(failed.error().status(), 503);
  EXPECT_EQ(failed.error().message(), "last");
  EXPECT_EQ(fake_->requests().size(), 5u);
  EXPECT_EQ(clock_->sleeps(),
            (std::vector<std::chrono::nanoseconds>{milliseconds(50), milliseconds(100),
                                                   milliseconds(200), milliseconds(400)}));
}

TEST_F(SignedUploads, TransportFailuresGiveUpAfterFiveWithoutTheSignedUrl) {
  // The single scripted reset answers every attempt, as the fake repeats its last entry.
  fake_->script("PUT", "/put/piece", {{.reset = true}});
  const std::string bytes(10, 'q');
  auto failed = upload(target(bytes), MemoryPiece{SharedBytes::of(bytes), 0, bytes.size()});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), SdkErrorKind::Http);
  // Whoever holds a signed URL can use it, so neither its query nor its path may reach an error
  // text.
  EXPECT_EQ(failed.error().text().find("secret"), std::string::npos) << failed.error().text();
  EXPECT_EQ(failed.error().text().find("/put/"), std::string::npos) << failed.error().text();
  EXPECT_EQ(clock_->sleeps().size(), 4u);
}

TEST_F(SignedUploads, AFilePieceIsReadAgainAndMustStillMatchItsBlobId) {
  // The process id keeps test processes that run side by side from sharing the file.
  const std::string path =
      ::testing::TempDir() + "native_files_piece." + std::to_string(::getpid()) + ".bin";
  const std::string bytes = std::string(3 << 20, 'a') + "tail";
  std::ofstream(path, std::ios::binary) << bytes;
  fake_->script("PUT", "/put/piece", {{.status = 200}});
  auto local = std::make_shared<const std::string>(path);
  // The second half of the file as one piece: offset and length honoured.
  const std::string half = bytes.substr(1 << 20);
  auto ok = upload(target(half), FilePiece{local, 1 << 20, half.size()});
  ASSERT_TRUE(ok) << ok.error().text();
  ASSERT_EQ(fake_->requests().size(), 1u);
  // Compared inside EXPECT_TRUE so that a failure does not print two megabytes of body.
  EXPECT_TRUE(fake_->requests()[0].body == half);

  // Same length, other bytes: refused before the last byte leaves.
  fake_->reset();
  fake_->script("PUT", "/put/piece", {{.status = 200}});
  // The size stays the same, so only the hash can tell the difference. The temporary stream is
  // closed at the end of the statement, before the upload reads the file.
  std::ofstream(path, std::ios::binary) << std::string(bytes.size(), 'b');
  auto changed = upload(target(half), FilePiece{local, 1 << 20, half.size()});
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(), "native publication source " + path +
                                           " changed after it was hashed; nothing was published");
  // An aborted upload may be recorded in part or not at all; the loop accepts both and refuses
  // only a complete body.
  for (const auto& r : fake_->requests()) EXPECT_LT(r.body.size(), half.size());

  // Gone: an Io error, no further attempt.
  std::remove(path.c_str());
  auto gone = upload(target(half), FilePiece{local, 0, half.size()});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), SdkErrorKind::Io);
  // The clock was not replaced in this test, so this covers all three uploads: neither a changed
  // nor a missing source is tried again.
  EXPECT_TRUE(clock_->sleeps().empty());
}

TEST_F(SignedUploads, NothingIsPublishedAfterAnUploadFailed) {
  auto storage = new_artifact_storage_client(client(ClientConfig(fake_->url())), fake_->url());
  ASSERT_TRUE(storage);
  const std::string repo = "/project/p/repos/fs/";
  const std::string bytes = "publish me";
  const NativeDirectBlobTarget t = target(bytes);
  // The two ways an upload ends in failure: an answer that is final at once, and transport errors
  // that use up the attempts.
  struct Case {
    const char* what;
    FakeResponse put;
    SdkErrorKind kind;
  } cases[] = {
      {"a 403", {.status = 403, .body = "expired"}, SdkErrorKind::ServerError},
      {"resets until the attempts run out", {.reset = true}, SdkErrorKind::Http},
  };
  for (const Case& c : cases) {
    fake_->reset();
    fake_->script("GET", repo + "fs/head", {{.body = R"({"generation":1,"snapshot_id":"v1"})"}});
    // Names the transport and checksum that check_upload_lease accepts, with limits above zero, so
    // that the run gets past the lease and reaches the PUT.
    fake_->script("POST", repo + "fs/upload-leases",
                  {{.body = R"({"lease_id":"L","expires_at_ms":0,)"
                            R"("transport":"checksum_presigned_put","checksum_algorithm":"sha256",)"
                            R"("max_blob_bytes":67108864,"max_targets_per_request":10,)"
                            R"("max_parts_per_file":10})"}});
    // The length of 10 is that of "publish me", and already_present is false so that the piece has
    // to be sent.
    fake_->script("POST", repo + "fs/upload-leases/L/targets",
                  {{.body = R"({"targets":[{"blob_id":")" + t.blob_id + R"(","logical_len":10,)" +
                            R"("already_present":false,"checksum_sha256":")" + *t.checksum_sha256 +
                            R"(","url":")" + *t.url + "\"}]}"}});
    fake_->script("PUT", "/put/piece", {c.put});
    // Publishing is scripted to succeed, so a publish request sent by mistake would be recorded
    // and counted below.
    fake_->script("POST", repo + "fs/publish", {{.body = R"({"version_id":"v2"})"}});
    std::vector<MemoryWrite> writes;
    writes.push_back({"a", SharedBytes::of(bytes)});
    auto r = rt::block_on(publish_filesystem(
        *storage, {"p", "fs", "u", "t", {.memory = std::move(writes)}, "m", "op"}));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind(), c.kind) << c.what << ": " << r.error().text();
    int puts = 0, publishes = 0;
    for (const auto& q : fake_->requests()) {
      // Matched by prefix because the recorded target includes the signed query.
      puts += q.target.starts_with("/put/piece");
      publishes += q.target == repo + "fs/publish";
    }
    // Without at least one PUT the run would have stopped earlier, and the absence of a publish
    // would prove nothing about failed uploads.
    EXPECT_GE(puts, 1) << c.what;
    EXPECT_EQ(publishes, 0) << c.what;
  }
}

}  // namespace
}  // namespace cov::sdk::storage
