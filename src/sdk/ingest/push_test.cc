// The push against scripted answers of the loopback fake, on the manual
// clock: the commit-job wait and its pacing, the commit's retries under one
// idempotency key, final job checks, the pack phase's in-flight limit and
// routes, and a file changed between hashing and upload.
#include "sdk/ingest/push.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <fstream>
#include <set>

#include "base/hex.h"
#include "http/testing/fake_server.h"
#include "sdk/client/testing/fake_server_suite.h"

namespace cov::sdk::ingest {
namespace {

using namespace std::chrono_literals;
using http::testing::FakeResponse;
using http::testing::RecordedRequest;

// The project and repository names must match those given to make_ingest_context, or the scripted
// answers would not be found.
const std::string kRepo = "/project/proj/repos/app/";

// Runs whole pushes against the scripted server. On the manual clock, pauses are recorded in
// clock_->sleeps() instead of being waited out, so tests can compare them exactly; progress events
// gather in events_.
class Push : public sdk::testing::ManualClockServerSuite {
 protected:
  IngestContext context() {
    auto platform = build_sdk_client(ClientConfig(fake_->url()));
    EXPECT_TRUE(platform);
    auto storage = storage::new_artifact_storage_client(std::move(*platform), fake_->url());
    EXPECT_TRUE(storage);
    storage::GitCredential cred;
    cred.gitUsername = "u";
    cred.token = "t";
    auto ctx = make_ingest_context(*storage, "proj", "app", cred);
    EXPECT_TRUE(ctx);
    return std::move(*ctx);
  }

  // The session's answer; `per_query` is its max_hashes_per_query.
  void session(std::string extra = "", int per_query = 1000) {
    // The id holds a space so that the tests can tell its encoded form in paths, "s%201", from the
    // plain one in bodies. The sizes 64, 256 and 1024 must agree with source(), and a non-empty
    // `extra` has to begin with a comma because it follows the last field.
    fake_->script("POST", kRepo + "ingest/sessions",
                  {{.body = "{\"session_id\":\"s 1\",\"cdc_min_bytes\":64,\"cdc_avg_bytes\":256,"
                            "\"cdc_max_bytes\":1024,\"max_hashes_per_query\":" +
                            std::to_string(per_query) +
                            ","
                            "\"max_chunk_bytes\":1024" +
                            extra + "}"}});
  }

  // Branch, message and on_progress are overwritten here, so a test cannot set them itself; other
  // options, such as on_hashed, pass through.
  Result<PushReport> push(PushOptions o) {
    o.branch = "main";
    o.message = "m";
    o.on_progress = [this](IngestProgress e) { events_.push_back(std::move(e)); };
    return rt::block_on(push_to_repository(context(), std::move(o)));
  }

  // Matches by prefix: "commits" also finds the job readings under "commits/jobs/", while
  // "ingest/sessions/" with its slash leaves out the request that opens the session.
  std::vector<RecordedRequest> calls(std::string_view prefix) {
    std::vector<RecordedRequest> out;
    for (auto& r : fake_->requests()) {
      if (r.target.starts_with(kRepo + std::string(prefix))) out.push_back(std::move(r));
    }
    return out;
  }

  // Counts over the life of the test; events_ is not emptied between pushes.
  template <class E>
  int count_events() const {
    int n = 0;
    for (const auto& e : events_) n += std::holds_alternative<E>(e);
    return n;
  }

  // A traceparent value starts with a two-digit version and a dash, so the 32 digits of the trace
  // id begin at position 3. A request without the header makes at(0) throw.
  static std::string trace_of(const RecordedRequest& r) {
    return r.header_values("traceparent").at(0).substr(3, 32);
  }

  std::vector<IngestProgress> events_;
};

// The slash in the job id forces the reading's path to encode it, as "j%2F1".
const std::string kCommitted =
    "{\"job_id\":\"j/1\",\"state\":\"committed\",\"commit\":\"c1\",\"tree\":\"t1\","
    "\"ref_name\":\"refs/heads/main\",\"created\":true}";

TEST_F(Push, CommitRetriedUnderOneKeyThenJobReadUntilCommitted) {
  session();
  // The 503 is retried and the 202 then starts the job, so two commit requests are expected for
  // one push.
  fake_->script("POST", kRepo + "commits",
                {{.status = 503, .body = "busy"},
                 {.status = 202, .body = "{\"job_id\":\"j/1\",\"state\":\"queued\"}"}});
  fake_->script("GET", kRepo + "commits/jobs/j%2F1",
                {{.body = "{\"job_id\":\"j/1\",\"state\":\"running\"}"},
                 {.body = "{\"job_id\":\"j/1\",\"state\":\"running\",\"phase\":\"refs\","
                          "\"read_back\":{\"done\":1,\"total\":2}}"},
                 {.body = kCommitted}});
  auto report = push({});
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(report->commit, "c1");
  EXPECT_TRUE(report->created);

  auto commits = calls("commits");
  ASSERT_EQ(commits.size(), 5u);  // two commit attempts, three readings
  EXPECT_EQ(commits[0].header_values("idempotency-key"),
            commits[1].header_values("idempotency-key"));
  EXPECT_EQ(commits[1].header_values("x-commit-async"), std::vector<std::string>{"1"});
  // A push without sources still commits, with an empty file list and the optional fields left
  // out.
  EXPECT_EQ(commits[0].body,
            "{\"branch\":\"main\",\"message\":\"m\",\"session_id\":\"s 1\",\"files\":[]}");
  // The report names the attempt that was answered, not the one that got the 503.
  EXPECT_EQ(report->trace_id, trace_of(commits[1]));
  for (int i = 2; i < 5; ++i) EXPECT_EQ(commits[i].target, kRepo + "commits/jobs/j%2F1");

  // The first pause belongs to the commit's retry and is checked only as a range. The other two
  // come from JobWait without generations, 500 and then 1000 ms; the third reading is final and
  // adds none.
  auto s = clock_->sleeps();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_GE(s[0], 250ms);
  EXPECT_LE(s[0], 505ms);
  EXPECT_EQ(s[1], 500ms);
  EXPECT_EQ(s[2], 1000ms);
  EXPECT_EQ(count_events<progress::CommitQueued>(), 1);
  // Only the two unfinished readings report waiting; the committed one does not.
  EXPECT_EQ(count_events<progress::CommitWaiting>(), 2);
  ASSERT_TRUE(std::holds_alternative<progress::Committed>(events_.back()));
  EXPECT_EQ(calls("ingest/sessions/").size(), 0u) << "no source, no query";
}

TEST_F(Push, LongPollsForTheLastGenerationSeen) {
  session();
  // The 202 already carries generation 3, so even the first reading is a long poll.
  fake_->script(
      "POST", kRepo + "commits",
      {{.status = 202, .body = "{\"job_id\":\"j\",\"state\":\"queued\",\"generation\":3}"}});
  auto running = [](int g) {
    return FakeResponse{.body = "{\"job_id\":\"j\",\"state\":\"running\",\"generation\":" +
                                std::to_string(g) + "}"};
  };
  fake_->script("GET", kRepo + "commits/jobs/j",
                {running(4), running(4), running(2), {.body = kCommitted}});
  ASSERT_TRUE(push({}));
  std::vector<std::string> targets;
  for (auto& r : calls("commits/jobs/")) targets.push_back(r.target);
  const std::string poll = kRepo + "commits/jobs/j?wait_generation=";
  // Each poll names the generation seen last, 3, 4, 4 and then 2: a lower one is followed down as
  // well. The 25-second limit is part of the request, not a pause on the client's clock.
  EXPECT_EQ(targets,
            (std::vector<std::string>{poll + "3&timeout_ms=25000", poll + "4&timeout_ms=25000",
                                      poll + "4&timeout_ms=25000", poll + "2&timeout_ms=25000"}));
  // The step from 3 to 4 pauses 1000 ms and restarts the back-off; the repeated 4 gives 500, and
  // the drop to 2 counts as no advance and gives 1000.
  EXPECT_EQ(clock_->sleeps(), (std::vector<std::chrono::nanoseconds>{1000ms, 500ms, 1000ms}));
}

// These answers are not 202, so they are taken as final at once, even the one whose state is
// "running".
TEST_F(Push, FinalJobsAreChecked) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{\"job_id\":\"j\",\"state\":\"failed\",\"error\":{\"kind\":\"conflict\",\"message\":"
       "\"ref moved\",\"retryable\":true}}",
       "commit job failed (conflict): ref moved (safe to retry: uploaded chunks are deduplicated)"},
      {"{\"job_id\":\"j\",\"state\":\"failed\"}", "commit job failed (): "},
      {"{\"job_id\":\"j\",\"state\":\"running\",\"tree\":\"t\"}",
       "committed job missing commit oid"},
      {"{\"job_id\":\"j\",\"state\":\"committed\",\"commit\":\"c\"}", "committed job missing tree"},
  };
  for (const auto& [answer, message] : cases) {
    // The reset drops the scripts and recorded requests of the last case, so the session must be
    // scripted again and the count of one commit holds for this case alone.
    fake_->reset();
    session();
    fake_->script("POST", kRepo + "commits", {{.body = answer}});
    auto r = push({});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Client error: " + message);
    // Even a failure marked retryable is not repeated by the push; the mark only adds a hint to
    // the error text.
    EXPECT_EQ(calls("commits").size(), 1u) << "not retried, no job read";
  }
}

// A source of `n` pseudo-random bytes and its chunks under the fake's sizes.
std::pair<Bytes, ChunkedSource> source(std::size_t n) {
  std::string b(n, '\0');
  // A fixed seed gives the same bytes, and so the same chunks, on each run. The unsigned product
  // wraps at 32 bits, and the top byte is taken because the low bits of such a generator repeat
  // quickly.
  std::uint32_t x = 12345;
  for (char& c : b) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 24);
  }
  auto bytes = std::make_shared<const std::string>(std::move(b));
  // Cut with the sizes that session() announces; with others, these digests would not be those the
  // push computes.
  auto hashed = chunk_and_hash_source(ChunkingJob{
      .path = "f", .content = InMemory{bytes}, .min_size = 64, .avg_size = 256, .max_size = 1024});
  EXPECT_TRUE(hashed);
  return {bytes, std::move(*hashed)};
}

// The answer to the missing-chunk query: the first `n` distinct chunks.
std::string missing_answer(const ChunkedSource& rec, std::size_t n, std::vector<ChunkRef>& picked) {
  std::set<Sha256Digest> seen;
  std::string out = "{\"missing\":[";
  for (const ChunkRef& c : rec.chunks) {
    // `picked` is also the counter, so it must come in empty. If n is larger than the number of
    // distinct chunks, they are all listed.
    if (picked.size() == n) break;
    if (!seen.insert(c.digest).second) continue;
    // The comma depends on `picked` still being empty, so the chunk is added to it only
    // afterwards.
    out += (picked.empty() ? "\"" : ",\"") + hex_lower(c.digest) + "\"";
    picked.push_back(c);
  }
  return out + "]}";
}

TEST_F(Push, PlainPacksCarryOnlyMissingChunksThreeAtATime) {
  auto [bytes, rec] = source(40000);
  ASSERT_GT(rec.chunks.size(), 40u);
  std::vector<ChunkRef> picked;
  session();
  fake_->script("POST", kRepo + "ingest/sessions/s%201/missing",
                {{.body = missing_answer(rec, 12, picked)}});
  // The refused staging request sends the push over to plain packs, put to the session's chunks
  // path.
  fake_->script("POST", kRepo + "ingest/sessions/s%201/staging", {{.status = 405}});
  // The delay makes uploads overlap; with instant answers one connection could serve them one
  // after another and the limit would go untested.
  fake_->script("PUT", kRepo + "ingest/sessions/s%201/chunks", {{.delay_ms = 150}});
  fake_->script("POST", kRepo + "commits", {{.body = kCommitted}});
  PushOptions o;
  o.sources.push_back(PushSource{"f", InMemory{bytes}, std::nullopt, false});
  o.pack_target_bytes = 1;  // one chunk per pack
  auto report = push(std::move(o));
  ASSERT_TRUE(report) << report.error().text();
  auto packs = calls("ingest/sessions/s%201/chunks");
  ASSERT_EQ(packs.size(), picked.size());
  // Requests in flight together need separate connections, so the number of distinct sockets
  // bounds the overlap: at most 3 by the limit, and at least 2 to show that packs do run side by
  // side.
  std::set<int> sockets;
  std::uint64_t sent = 0;
  for (std::size_t i = 0; i < packs.size(); ++i) sockets.insert(packs[i].socket);
  // Each pack is one record of a missing chunk; together they are all of them.
  std::set<std::string> got, want;
  // A pack's record opens with the chunk's 32 raw digest bytes. There are as many packs as picked
  // chunks and both sets are equal, so each chunk was sent exactly once.
  for (auto& p : packs) got.insert(p.body.substr(0, 32));
  for (auto& c : picked) {
    want.insert(std::string(c.digest.begin(), c.digest.end()));
    sent += c.size;
  }
  EXPECT_EQ(got, want);
  EXPECT_LE(sockets.size(), kPacksInFlight);
  EXPECT_GE(sockets.size(), 2u);
  EXPECT_EQ(report->chunks_uploaded, picked.size());
  // Only the sizes of the chunks are counted, not the digests that precede them in the packs.
  EXPECT_EQ(report->bytes_uploaded, sent);
  EXPECT_EQ(count_events<progress::UploadProgress>(), static_cast<int>(picked.size()));
}

TEST_F(Push, StagedPacksAskForStagingOncePerPack) {
  auto [bytes, rec] = source(20000);
  std::vector<ChunkRef> picked;
  session();
  fake_->script("POST", kRepo + "ingest/sessions/s%201/missing",
                {{.body = missing_answer(rec, 5, picked)}});
  // The fake server also plays the storage behind the presigned URL. That path lies outside kRepo,
  // so calls() cannot find it and the loop below goes through all requests.
  fake_->script("POST", kRepo + "ingest/sessions/s%201/staging",
                {{.body = "{\"pack_id\":\"p\",\"url\":\"" + fake_->url() + "/put?sig=x\"}"}});
  fake_->script("PUT", "/put", {{.delay_ms = 50}});
  fake_->script("POST", kRepo + "ingest/sessions/s%201/staged", {{.status = 204}});
  fake_->script("POST", kRepo + "commits", {{.body = kCommitted}});
  PushOptions o;
  o.sources.push_back(PushSource{"f", InMemory{bytes}, std::nullopt, false});
  o.pack_target_bytes = 1;
  ASSERT_TRUE(push(std::move(o)));
  EXPECT_EQ(calls("ingest/sessions/s%201/staging").size(), 5u);
  EXPECT_EQ(calls("ingest/sessions/s%201/staged").size(), 5u);
  std::size_t puts = 0;
  for (auto& r : fake_->requests()) {
    if (!r.target.starts_with("/put")) continue;
    ++puts;
    // A presigned URL carries its own authorisation in the query, so the repository's credentials
    // must not travel with the upload; the trace header stays out as well.
    EXPECT_TRUE(r.header_values("authorization").empty());
    EXPECT_TRUE(r.header_values("traceparent").empty());
  }
  EXPECT_EQ(puts, 5u);
}

TEST_F(Push, AFileChangedAfterHashingIsNeverSent) {
  // The process id keeps test runs that share a temporary directory from writing to one another's
  // file.
  const std::string path = ::testing::TempDir() + "/changed." + std::to_string(::getpid()) + ".bin";
  auto [bytes, rec] = source(6000);
  // The unnamed stream is closed at the end of this statement, so the bytes are on disk before the
  // push reads them.
  std::ofstream(path, std::ios::binary) << *bytes;
  std::vector<ChunkRef> all;
  session();
  // 1000 is more than 6000 bytes can give at a minimum chunk size of 64, so the whole file is
  // reported missing and has to be read again.
  fake_->script("POST", kRepo + "ingest/sessions/s%201/missing",
                {{.body = missing_answer(rec, 1000, all)}});
  PushOptions o;
  o.sources.push_back(PushSource{"f", LocalFile{path}, std::nullopt, false});
  // Same length, other bytes: only hashing the bytes again notices.
  o.on_hashed = [&](std::vector<FileSummary>) {
    // The callback runs after the hashing and before the missing-chunk query, so the change falls
    // exactly between the two reads of the file. One flipped bit leaves the length as it was.
    std::string other = *bytes;
    other[3000] ^= 1;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << other;
  };
  auto r = push(std::move(o));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("changed while it was being pushed"), std::string::npos)
      << r.error().text();
  EXPECT_TRUE(calls("ingest/sessions/s%201/chunks").empty());
  EXPECT_TRUE(calls("commits").empty());
}

TEST_F(Push, CheckpointsAnswerAtOnceAndSnapshotsWaitForTheirJob) {
  session();
  fake_->script("PUT", kRepo + "workspaces/" + std::string(40, 'a') + "/checkpoint",
                {{.body = "{\"format_ver\":1,\"workspace_id\":\"w\",\"ref_name\":\"r\","
                          "\"generation\":2,\"checkpoint_id\":\"c\",\"base\":\"b\","
                          "\"snapshot_tip\":\"tip\",\"tree\":\"t\",\"created_at_ms\":1,"
                          "\"updated_at_ms\":2}"}});
  PushOptions o;
  // Capitals pass the option check, and the body below shows that the base is sent as given, not
  // lowercased.
  o.base = std::string(40, 'B');
  o.workspace_checkpoint = WorkspaceCheckpoint{std::string(40, 'a'), "c", 2};
  auto report = push(std::move(o));
  ASSERT_TRUE(report) << report.error().text();
  // A checkpoint has no commit field of its own; its snapshot tip takes that place in the report.
  EXPECT_EQ(report->commit, "tip");
  ASSERT_TRUE(report->checkpoint);
  auto cp = calls("workspaces/");
  ASSERT_EQ(cp.size(), 1u);
  EXPECT_EQ(cp[0].body, "{\"format_ver\":1,\"generation\":2,\"checkpoint_id\":\"c\",\"base\":\"" +
                            std::string(40, 'B') + "\",\"session_id\":\"s 1\",\"files\":[]}");
  // This route sends no key; the checkpoint id in the body is the caller's own idempotency id.
  EXPECT_TRUE(cp[0].header_values("idempotency-key").empty());
  EXPECT_EQ(report->trace_id, trace_of(cp[0]));
  EXPECT_NE(write_push_report(*report).find("\"checkpoint\":{\"format_ver\":1,"),
            std::string::npos);

  fake_->reset();
  session();
  // The slash and the space are encoded, so the id stays a single path segment.
  fake_->script("POST", kRepo + "workspaces/a%2Fb%20c/snapshots",
                {{.status = 202, .body = "{\"job_id\":\"j/1\",\"state\":\"queued\"}"}});
  fake_->script("GET", kRepo + "commits/jobs/j%2F1", {{.body = kCommitted}});
  PushOptions snap;
  snap.workspace_snapshot = "a/b c";
  snap.expect_oid = "e";
  ASSERT_TRUE(push(std::move(snap)));
  auto posted = calls("workspaces/");
  ASSERT_EQ(posted.size(), 1u);
  // push() has set a branch, yet the snapshot's body has none.
  EXPECT_EQ(posted[0].body,
            "{\"message\":\"m\",\"session_id\":\"s 1\",\"files\":[],\"expect_oid\":\"e\"}");
  EXPECT_EQ(posted[0].header_values("x-commit-async"), std::vector<std::string>{"1"});
}

TEST_F(Push, MissingQueriesComeInSlicesAndBadHashesEndThePush) {
  auto [bytes, rec] = source(3000);
  std::set<Sha256Digest> distinct;
  for (const ChunkRef& c : rec.chunks) distinct.insert(c.digest);
  // At least three distinct chunks are needed for the slicing to show; 3000 bytes at no more than
  // 1024 per chunk guarantee three chunks.
  ASSERT_GE(distinct.size(), 3u);
  // A limit of 0 is treated as 1, so the push asks once per distinct digest, and the one scripted
  // answer serves each query.
  session("", 0);
  fake_->script("POST", kRepo + "ingest/sessions/s%201/missing", {{.body = "{\"missing\":[]}"}});
  fake_->script("POST", kRepo + "commits", {{.body = kCommitted}});
  PushOptions o;
  o.sources.push_back(PushSource{"f", InMemory{bytes}, std::nullopt, false});
  auto report = push(std::move(o));
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(calls("ingest/sessions/s%201/missing").size(), distinct.size());
  EXPECT_EQ(report->chunks_uploaded, 0u);

  // 63 digits are odd, 62 are even but one byte short, and the last has the right length with a
  // wrong character.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {std::string(63, 'a'), "Odd number of digits"},
      {std::string(62, 'a'), "Invalid string length"},
      {"zz" + std::string(62, 'a'), "Invalid character 'z' at position 0"},
  };
  for (const auto& [hash, why] : bad) {
    fake_->reset();
    session();
    fake_->script("POST", kRepo + "ingest/sessions/s%201/missing",
                  {{.body = "{\"missing\":[\"" + hash + "\"]}"}});
    PushOptions again;
    again.sources.push_back(PushSource{"f", InMemory{bytes}, std::nullopt, false});
    auto r = push(std::move(again));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Client error: bad hash from server: " + why);
  }
}

TEST_F(Push, SessionChunkSizesOutOfOrderFailBeforeAnyUpload) {
  auto [bytes, rec] = source(1500);
  // The first row puts min and avg above max, the second min above avg, the third avg above max,
  // and the last has a min of 0.
  struct Sizes {
    int min, avg, max;
  } cases[] = {{2048, 4096, 1024}, {512, 256, 1024}, {64, 2048, 1024}, {0, 256, 1024}};
  for (const Sizes& z : cases) {
    fake_->reset();
    // Doubled braces are literal ones to fmt; the single pairs take the three sizes.
    fake_->script("POST", kRepo + "ingest/sessions",
                  {{.body = fmt::format(R"({{"session_id":"s","cdc_min_bytes":{},)"
                                        R"("cdc_avg_bytes":{},"cdc_max_bytes":{},)"
                                        R"("max_hashes_per_query":100,"max_chunk_bytes":1024}})",
                                        z.min, z.avg, z.max)}});
    // These answers would let a push that wrongly went on succeed, so it is the size check, and
    // not an absent script, that makes it fail.
    fake_->script("POST", kRepo + "ingest/sessions/s/missing", {{.body = R"({"missing":[]})"}});
    fake_->script("POST", kRepo + "commits", {{.body = kCommitted}});
    PushOptions o;
    o.sources.push_back(PushSource{"f", InMemory{bytes}, std::nullopt, false});
    auto r = push(std::move(o));
    ASSERT_FALSE(r) << z.min << " " << z.avg << " " << z.max;
    EXPECT_EQ(r.error().text(),
              fmt::format("Client error: ingest session announced chunk sizes min {} / avg {} / "
                          "max {}; a push needs 0 < min <= avg <= max",
                          z.min, z.avg, z.max));
    EXPECT_EQ(fake_->requests().size(), 1u) << "only the session was asked for";
  }
}

TEST_F(Push, StagedAnnouncementsHoldAtMost4096Entries) {
  fake_->script("PUT", "/put", {{}});
  fake_->script("POST", kRepo + "ingest/sessions/s/staged", {{.status = 204}});
  // 4097 is one over the limit, so the announcement must split into 4096 and 1. The pack is
  // uploaded directly, without a session or hashing, and the entries are all alike because only
  // their number matters.
  std::vector<StagedEntryWire> entries(4097, StagedEntryWire{std::string(64, '0'), 0, 1, 1});
  auto pack = std::make_shared<const std::string>("x");
  auto r = rt::block_on(upload_staged_pack(
      context(), "s", IngestStagingWire{"p", fake_->url() + "/put"}, pack, entries));
  ASSERT_TRUE(r) << r.error().text();
  auto posts = calls("ingest/sessions/s/staged");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(json::parse(posts[0].body)->find("entries")->as_array().size(), 4096u);
  EXPECT_EQ(json::parse(posts[1].body)->find("entries")->as_array().size(), 1u);

  // Without a URL nothing is sent.
  fake_->reset();
  // The URL is checked before anything goes out, so neither the upload nor the announcement
  // reaches the server.
  auto none = rt::block_on(
      upload_staged_pack(context(), "s", IngestStagingWire{"p", std::nullopt}, pack, entries));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "Client error: staged upload requires a presigned url");
  EXPECT_TRUE(fake_->requests().empty());
}

}  // namespace
}  // namespace cov::sdk::ingest
