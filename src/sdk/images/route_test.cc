// The pieces of both routes: the pure rules as tables, and the command
// runner, the sandbox wait and the Image Service wait against the fake
// server with every pause on the injected clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>

#include "sdk/client/testing/fake_server_suite.h"
#include "sdk/images/entry.h"
#include "sdk/images/image_service.h"
#include "sdk/images/rootfs.h"
#include "sdk/images/runner.h"

namespace cov::sdk::images {
namespace {

using http::testing::FakeChunk;
using http::testing::FakeResponse;
using http::testing::FakeServer;
using namespace std::chrono_literals;

TEST(RouteRules, SmallTexts) {
  // The percentage is the fifth field when the line is split on blanks and tabs, leading ones
  // included. A plus sign before the digits is accepted; a minus, a fraction, a missing number or
  // a field without the percent sign gives no value, which is also why the header line with
  // "Capacity" yields nothing. The result is a uint8_t, so "256%" is refused rather than wrapped
  // to 0.
  const std::pair<const char*, std::optional<int>> df[] = {
      {"/dev/vda 100 95 5 95% /", 95},
      {"/dev/vda 100 94 6 94% /", 94},
      {"a b c d 100%", 100},
      {"a b c d +95%", 95},
      {"a b c d 256%", std::nullopt},
      {"a b c d -5%", std::nullopt},
      {"a b c d %", std::nullopt},
      {"a b c d +%", std::nullopt},
      {"a b c d 12.5%", std::nullopt},
      {"Filesystem 1024-blocks Used Available Capacity Mounted", std::nullopt},
      {"  a\tb c d 7%  ", 7},
  };
  // The parsed uint8_t is widened to int so that it can be compared with the table's
  // optional<int>, while an empty result stays empty instead of turning into 0.
  for (auto [line, want] : df) {
    auto got = parse_df_use_percent(line);
    EXPECT_EQ(got ? std::optional<int>(*got) : std::nullopt, want) << line;
  }
  // The capital S in "Space" pins that the match ignores case, and the next line that the bare
  // error name is enough without the sentence.
  EXPECT_TRUE(is_disk_full_message("write: No Space left on device"));
  EXPECT_TRUE(is_disk_full_message("ENOSPC"));
  EXPECT_FALSE(is_disk_full_message("fine"));
  // The result is absolute whatever the input: empty text becomes the root, repeated slashes and
  // "." vanish, and ".." drops the component before it but stops at the root. So "//a/./b/" loses
  // its doubled slash, its dot and its trailing slash to become "/a/b", and "/../x" becomes "/x".
  const std::pair<const char*, const char*> paths[] = {
      {"", "/"}, {"/", "/"}, {"a/b/../c", "/a/c"}, {"/../x", "/x"}, {"//a/./b/", "/a/b"}};
  for (auto [in, out] : paths) EXPECT_EQ(normalize_sandbox_path(in), out) << in;
  // The name is the last path component without its tag or digest. With no slash present a port
  // cannot be told from a tag, so "registry:5000" gives "registry". An empty tag is not cut off,
  // hence "alpine:" stays whole, and a reference with nothing before the digest falls back to
  // "imported-image".
  const std::pair<const char*, const char*> names[] = {
      {"registry.example.test/library/alpine:3.19", "alpine"},
      {"registry.example.test/acme/app@sha256:abc", "app"},
      {"localhost:5000/tool", "tool"},
      {"registry:5000", "registry"},
      {"alpine:", "alpine:"},
      {"@sha256:x", "imported-image"},
  };
  for (auto [ref, name] : names) EXPECT_EQ(import_image_name(ref), name) << ref;
  // A bare word is looked up in /usr/local/bin, while a word that is already an absolute path is
  // used unchanged.
  EXPECT_EQ(resolve_builder_program("cv-rootfs-build"), "/usr/local/bin/cv-rootfs-build");
  EXPECT_EQ(resolve_builder_program("/opt/b"), "/opt/b");
}

TEST(RouteRules, CasNamesReferencesAndAnswers) {
  const std::string hex(64, 'a');
  // The parser has three outcomes that callers must keep apart: a value holding the id, a value
  // holding nothing for an ordinary reference, and an error for a reference that claims the scheme
  // but has a malformed id. An empty optional is therefore not a failure.
  EXPECT_EQ(parse_cas_image_reference("cas-v1:" + hex).value(), hex);
  EXPECT_EQ(parse_cas_image_reference("alpine").value(), std::nullopt);
  // The scheme is matched case-sensitively, so this text is taken as an ordinary image reference
  // and not reported as a malformed id.
  EXPECT_EQ(parse_cas_image_reference("CAS-v1:" + hex).value(), std::nullopt);
  // One wrong property per entry: uppercase digits, one digit too few, one too many. Each must be
  // an error and must not fall through as an ordinary name, which would send a mistyped id down
  // the registry path.
  for (std::string bad : {"cas-v1:" + std::string(64, 'A'), "cas-v1:" + std::string(63, 'a'),
                          "cas-v1:" + std::string(65, 'a')}) {
    auto r = parse_cas_image_reference(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), "reference '" + bad +
                                    "' uses the reserved cas-v1: scheme but is not a "
                                    "64-lowercase-hex image id");
  }
  // Names below "covalmeric/" are moved below "covalmeric/cas/" unless they are there already.
  // "Already there" means that "cas" is followed by the end, a slash or a colon; a plain prefix
  // test would wrongly leave "covalmeric/cassandra" alone. Other owners pass through, and so does
  // "Covalmeric", since case counts.
  const std::pair<const char*, const char*> names[] = {
      {"covalmeric/cas", "covalmeric/cas"},
      {"covalmeric/cas/base", "covalmeric/cas/base"},
      {"covalmeric/cas:latest", "covalmeric/cas:latest"},
      {"covalmeric/base", "covalmeric/cas/base"},
      {"covalmeric/ca", "covalmeric/cas/ca"},
      {"covalmeric/cassandra", "covalmeric/cas/cassandra"},
      {"other/base", "other/base"},
      {"Covalmeric/base", "Covalmeric/base"},
  };
  for (auto [in, out] : names) EXPECT_EQ(normalize_cas_image_name(in), out) << in;
  auto msg = [](const char* j) { return build_accepted_message(json::parse(j).value()); };
  EXPECT_EQ(msg(R"({"build_id":"b","builder_resources":{"cpus":2,"memory_mb":4096}})"),
            "Build b accepted (builder: 2 CPU, 4096 MiB)");
  EXPECT_EQ(msg(R"({"build_id":"b","builder_resources":{"cpus":0.5,"memory_mb":1}})"),
            "Build b accepted (builder: 0.5 CPU, 1 MiB)");
  // 4096.0 is not an integer in the JSON, and one unusable resource drops the whole builder
  // clause, the valid CPU count included, instead of printing half of it.
  EXPECT_EQ(msg(R"({"build_id":"b","builder_resources":{"cpus":2,"memory_mb":4096.0}})"),
            "Build b accepted");
  // The CPU count without an exponent, in its shortest exact digits.
  const std::pair<const char*, const char*> cpus[] = {
      {"1e-7", "0.0000001"}, {"1e21", "1000000000000000000000"}, {"2.0", "2"}, {"-0.25", "-0.25"},
      {"0.1", "0.1"},        {"123456789.5", "123456789.5"}};
  for (auto [in, out] : cpus)
    EXPECT_EQ(msg((std::string(R"({"build_id":"b","builder_resources":{"cpus":)") + in +
                   R"(,"memory_mb":1}})")
                      .c_str()),
              std::string("Build b accepted (builder: ") + out + " CPU, 1 MiB)")
        << in;
  // A build id that is not a string is shown as "-" in the message, which is only informative, but
  // is an error for image_service_build_id, whose result is needed to address the build.
  EXPECT_EQ(msg(R"({"build_id":7})"), "Build - accepted");
  EXPECT_FALSE(image_service_build_id(json::parse(R"({"build_id":7})").value()));
  ::setenv("COVALMERIC_IMAGE_SERVICE_URL", " / /", 1);
  // A setting made up of blanks and slashes alone counts as not set, so the address is derived
  // from the API URL, whose trailing slashes are removed before "/images/v4" is added.
  EXPECT_EQ(image_service_base_url("https://api.x//"), "https://api.x/images/v4");
  ::setenv("COVALMERIC_IMAGE_SERVICE_URL", "  https://is.x//  ", 1);
  // A real setting is used as it is apart from outer blanks and trailing slashes; "/images/v4" is
  // not appended to it.
  EXPECT_EQ(image_service_base_url("https://api.x"), "https://is.x");
  ::unsetenv("COVALMERIC_IMAGE_SERVICE_URL");
  // Unlike the environment setting, the API URL is not trimmed of blanks, so the space survives in
  // the middle of the result. The variable is process-wide, which is why it is unset before this
  // check and does not leak into later tests.
  EXPECT_EQ(image_service_base_url("https://api.x "), "https://api.x /images/v4");
}

TEST(RouteRules, TargetSizeAndCompletion) {
  // The largest size in MiB that still fits: (2^44 - 1) * 2^20 is 2^64 - 2^20, or
  // 18446744073708503040. One MiB more would be exactly 2^64, which a 64-bit multiplication would
  // wrap to 0, so the next line expects an error instead.
  EXPECT_EQ(target_rootfs_size(17592186044415ull, std::nullopt).value(), 18446744073708503040ull);
  EXPECT_EQ(target_rootfs_size(17592186044416ull, std::nullopt).error().text(),
            "--disk_mb is too large to convert to bytes");
  // With neither a requested size nor a parent the default is 10 GiB, 10 * 2^30 bytes. The default
  // does not cover a parent of unknown size: the next line expects a failure there, since the
  // child's size cannot be derived from it.
  EXPECT_EQ(target_rootfs_size(std::nullopt, std::nullopt).value(), 10737418240ull);
  EXPECT_FALSE(target_rootfs_size(std::nullopt, PreparedRootfsParent{"m", std::nullopt}));
  // A diff build with every prepared value filled in, so that each case below shows which source
  // wins. The parent's 5 bytes differ from the target size of 77 passed in the loop, so a mix-up
  // of the two would show in rootfsDiskBytes.
  PreparedSandboxTemplateBuild p;
  p.build_id = "tb";
  p.snapshot_id = "snap-p";
  p.snapshot_uri = "blob://p";
  p.rootfs_node_kind = "diff";
  p.parent = PreparedRootfsParent{"blob://parent", 5};
  // The first case takes its values from the metadata, with "+12345" accepted as a number in text.
  // The second has no disk size and gets the target's 77, gets its format version from the
  // cas-streaming format, takes the signed URI over the prepared one, and keeps "snap-p" because
  // the metadata's snapshot_id is not a string. The rest are refusals: a negative or fractional
  // size, a URI other than the signed one, and a missing format version when no cas-streaming
  // format supplies it.
  struct Case {
    const char* meta;
    std::optional<std::string> signed_uri;
    const char* want;  // compact completion, or the error text
  } cases[] = {
      {R"({"snapshot_format_version":"v","snapshot_size_bytes":"+12345","rootfs_disk_bytes":9})",
       std::nullopt,
       R"({"parentManifestUri":"blob://parent","rootfsDiskBytes":9,"rootfsNodeKind":"diff","snapshotFormatVersion":"v","snapshotId":"snap-p","snapshotSizeBytes":12345,"snapshotUri":"blob://p"})"},
      {R"({"snapshot_id":5,"snapshotId":"camel","rootfs_format":"cas-streaming","imageSizeBytes":3})",
       std::string("blob://signed"),
       R"({"parentManifestUri":"blob://parent","rootfsDiskBytes":77,"rootfsFormat":"cas-streaming","rootfsNodeKind":"diff","snapshotFormatVersion":"content_addressed_streaming_v1","snapshotId":"snap-p","snapshotSizeBytes":3,"snapshotUri":"blob://signed"})"},
      {R"({"snapshot_format_version":"v","snapshot_size_bytes":"-1","rootfs_disk_bytes":9})",
       std::nullopt, "rootfs builder metadata is missing numeric snapshot_size_bytes"},
      {R"({"snapshot_format_version":"v","snapshot_size_bytes":1.5,"rootfs_disk_bytes":9})",
       std::nullopt, "rootfs builder metadata is missing numeric snapshot_size_bytes"},
      {R"({"snapshot_uri":"blob://signeX"})", std::string("blob://signed"),
       "rootfs builder metadata snapshot_uri blob://signeX did not match dataplane signed uri "
       "blob://signed"},
      {R"({"rootfs_node_kind":"base","snapshot_size_bytes":1,"rootfs_disk_bytes":1})", std::nullopt,
       "rootfs builder metadata is missing snapshot_format_version"},
  };
  for (const auto& c : cases) {
    auto got = completion_from_metadata(p, json::parse(c.meta).value(), c.signed_uri, 77);
    std::string text = got ? json::write(json::Value(*got)) : got.error().text();
    EXPECT_EQ(text, c.want) << c.meta;
  }
  // Both the parent and the URI are removed, so the two errors that follow also fix the order of
  // the checks: a diff build reports its missing parent first, and once the kind is "base", which
  // needs no parent, the missing URI comes to light.
  PreparedSandboxTemplateBuild bare = p;
  bare.parent.reset();
  bare.snapshot_uri.reset();
  auto none = completion_from_metadata(bare, json::parse("{}").value(), std::nullopt, 1);
  EXPECT_EQ(none.error().text(), "rootfs diff build completed without parent_manifest_uri");
  bare.rootfs_node_kind = "base";
  none = completion_from_metadata(bare, json::parse("{}").value(), std::nullopt, 1);
  EXPECT_EQ(none.error().text(), "rootfs build completed without snapshot_uri");
  auto prepared = decode_prepared_build(
      json::parse(R"({"buildId":"b","snapshotId":"s","rootfsNodeKind":"base"})").value());
  EXPECT_EQ(prepared.error().text(), "missing field `builder`");
}

class RouteServer : public sdk::testing::ManualClockServerSuite {
 protected:
  // This overload hides the suite's client(config) by name, so the call inside has to be
  // qualified; unqualified it would find only this function, which takes no arguments.
  static sdk::SdkClient client() {
    return ManualClockServerSuite::client(sdk::ClientConfig(fake_->url()));
  }
  // Points the data-plane client at the same fake server as the platform client, so one script
  // table answers both kinds of request.
  static DataPlaneClient proxy() { return DataPlaneClient{client(), fake_->url(), {}, {}, {}}; }
  // Each line becomes one server-sent event and the body ends after the last, which the runner
  // sees as a stream that closed, not as proof that the process exited. The lines are pasted into
  // the JSON unescaped, so they must hold no quotes or backslashes.
  static FakeResponse events(const std::vector<std::string>& lines) {
    std::string body;
    for (const auto& l : lines) body += "data: {\"line\":\"" + l + "\",\"timestamp\":\"t\"}\n\n";
    return FakeResponse{.headers = {{"content-type", "text/event-stream"}}, .body = body};
  }
  static FakeResponse json_answer(std::string body) {
    return FakeResponse{.headers = {{"content-type", "application/json"}}, .body = std::move(body)};
  }
  // The expected record of n pauses of one second, for comparison with what the injected clock was
  // asked to sleep.
  std::vector<std::chrono::nanoseconds> seconds(int n) const {
    return std::vector<std::chrono::nanoseconds>(n, 1s);
  }
};

constexpr const char* kRunning =
    R"({"pid":7,"status":"running","command":"b","args":["x"],"started_at":"t"})";
constexpr const char* kDone =
    R"({"pid":7,"status":"exited","exit_code":0,"command":"b","args":["x"],"started_at":"t"})";

// Two processes of command "b" with args ["x"] (pids 7 and 9), one with ["y"] (11).
const std::string kThreeListed =
    std::string(R"({"processes":[)") + kRunning +
    R"(,{"pid":9,"status":"running","command":"b","args":["x"],"started_at":"t"},)" +
    R"({"pid":11,"status":"running","command":"b","args":["y"],"started_at":"t"}]})";

TEST_F(RouteServer, RunnerRecoversAStartAndSkipsReplayedLines) {
  fake_->script("POST", "/api/v1/processes", {FakeResponse{.status = 502, .body = "gateway"}});
  fake_->script("GET", "/api/v1/processes", {json_answer(kThreeListed)});
  fake_->script("GET", "/api/v1/processes/9/output/follow",
                {events({"1", "2", "3", "4", "5"}), events({"1", "2", "3", "4", "5", "6"})});
  fake_->script(
      "GET", "/api/v1/processes/9",
      {json_answer(R"({"pid":9,"status":"running","command":"b","args":["x"],"started_at":"t"})"),
       json_answer(R"({"pid":9,"status":"starting","command":"b","args":["x"],"started_at":"t"})"),
       json_answer(
           R"({"pid":9,"status":"exited","exit_code":0,"command":"b","args":["x"],"started_at":"t"})")});
  std::vector<BuildEvent> got;
  CommandSpec spec{"b", {"x"}};
  auto r =
      rt::block_on(run_builder_command(proxy(), spec, [&](BuildEvent e) { got.push_back(e); }));
  ASSERT_TRUE(r) << r.error().text();  // "starting" counted as running: attached a third time
  EXPECT_EQ(got.at(0).message,
            "Process start attempt 1 failed; looking for an already-started process...");
  std::vector<std::string> lines;
  for (const auto& e : got)
    if (e.kind == BuildEvent::Kind::BuildLog) lines.push_back(e.message);
  EXPECT_EQ(lines, (std::vector<std::string>{"1", "2", "3", "4", "5", "6"}));
  EXPECT_EQ(got.at(6).message,
            "Process output stream ended before process 9 exited; reattaching...");
}

TEST_F(RouteServer, RunnerExitAndStartFailures) {
  fake_->script("POST", "/api/v1/processes", {json_answer(kRunning)});
  fake_->script("GET", "/api/v1/processes/7/output/follow", {events({"a"})});
  // How a final record becomes a result: a signal gives its negative number, so 15 reads as -15,
  // and the status "oom_killed" with no code reads as -9. The OOM flag adds an explanation to a
  // failure but does not create one: in the last row exit code 0 wins and the command succeeded.
  const std::pair<const char*, const char*> exits[] = {
      {kDone, ""},
      {R"({"pid":7,"status":"exited","signal":15,"command":"b","args":[],"started_at":"t"})",
       "Command 'b' failed with exit code -15"},
      {R"({"pid":7,"status":"exited","exit_code":137,"oom_killed":true,"command":"b","args":[],"started_at":"t"})",
       "Command 'b' failed with exit code 137 (process was killed by the kernel OOM killer)"},
      {R"({"pid":7,"status":"oom_killed","command":"b","args":[],"started_at":"t"})",
       "Command 'b' failed with exit code -9 (process was killed by the kernel OOM killer)"},
      {R"({"pid":7,"status":"exited","exit_code":0,"oom_killed":true,"command":"b","args":[],"started_at":"t"})",
       ""},
  };
  for (auto [record, error] : exits) {
    fake_->script("GET", "/api/v1/processes/7", {json_answer(record)});
    auto r = rt::block_on(run_builder_command(proxy(), CommandSpec{"b", {}}));
    EXPECT_EQ(r ? std::string() : r.error().text(), error) << record;
  }
  // None of the runs above had to retry, so no pause was taken. It also means that the count at
  // the end of this test belongs entirely to the failing start, as resetting the fake server does
  // not touch the clock.
  EXPECT_TRUE(clock_->sleeps().empty());
  // Three failed starts with nothing to recover: 3 x 10 list passes.
  fake_->reset();
  fake_->script("POST", "/api/v1/processes", {FakeResponse{.status = 500, .body = "no"}});
  fake_->script("GET", "/api/v1/processes", {json_answer(R"({"processes":[]})")});
  auto r = rt::block_on(run_builder_command(proxy(), CommandSpec{"b", {}}));
  ASSERT_FALSE(r);
  // The error joins both halves, the start's own failure and the failed search for a process it
  // might have left behind, because either alone would hide why the runner gave up.
  EXPECT_EQ(
      r.error().text(),
      "start failed: Server error: 500 Internal Server Error - no; recovery failed: No process "
      "found for command 'b'");
  EXPECT_EQ(clock_->sleeps(), seconds(32));
}

// The follower awaits its sink's room before every network read, the first
// one included, and once more after the last line: a receiver that is behind
// holds the stream back. The room is the receiver's, so a sink that wraps
// another keeps it.
TEST_F(RouteServer, RunnerWaitsForTheSinksRoomBeforeEachRead) {
  fake_->script("POST", "/api/v1/processes", {json_answer(kRunning)});
  // Only the headers of this response are used; the body comes from the chunks, one event each, so
  // that the follower has to go back to the network between lines instead of getting them all in
  // one read.
  FakeResponse stream = events({});
  stream.chunks = std::vector<FakeChunk>{};
  for (const char* l : {"a", "b", "c"})
    stream.chunks->push_back(
        FakeChunk{std::string("data: {\"line\":\"") + l + "\",\"timestamp\":\"t\"}\n\n", 30});
  fake_->script("GET", "/api/v1/processes/7/output/follow", {stream});
  fake_->script("GET", "/api/v1/processes/7", {json_answer(kDone)});
  std::vector<std::string> lines;
  std::vector<std::size_t> seen_at_room;
  // The room function notes how many lines had been delivered each time the follower asked, which
  // turns the order of reads and deliveries into numbers that can be checked.
  BuildEventSink inner([&](BuildEvent e) { lines.push_back(e.message); },
                       [&]() -> rt::Task<void> {
                         seen_at_room.push_back(lines.size());
                         co_return;
                       });
  // Wrapping only the callback would yield a sink without back-pressure; the inner room function
  // has to be handed on explicitly for the follower to wait on the real receiver.
  BuildEventSink outer([&](BuildEvent e) { inner(std::move(e)); }, inner.room_function());
  auto r = rt::block_on(run_builder_command(proxy(), CommandSpec{"b", {}}, outer));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "c"}));
  // Only a lower bound, since the number of reads depends on how the network splits the data. The
  // first and last entries are fixed: 0 lines before the first read and all 3 after the last line.
  ASSERT_GE(seen_at_room.size(), 2u);
  EXPECT_EQ(seen_at_room.front(), 0u);
  EXPECT_EQ(seen_at_room.back(), 3u);
  EXPECT_TRUE(std::is_sorted(seen_at_room.begin(), seen_at_room.end()));
}

// A process whose status stays "starting" is followed as running, but its
// re-attachments share the budget of interrupted streams: nine, each after
// a second, then a clear failure.
TEST_F(RouteServer, RunnerGivesUpOnAProcessThatStaysStarting) {
  // The start itself succeeds with this record, so no search is involved; the streams are empty
  // and each check of the record finds the process still starting.
  constexpr const char* kStarting =
      R"({"pid":7,"status":"starting","command":"b","args":[],"started_at":"t"})";
  fake_->script("POST", "/api/v1/processes", {json_answer(kStarting)});
  fake_->script("GET", "/api/v1/processes/7/output/follow", {events({})});
  // Exits once it had time to: only a runner that never gives up gets there.
  std::vector<FakeResponse> records(12, json_answer(kStarting));
  // Ten attempts consume ten of the twelve "starting" records. A runner without a limit would
  // reach this thirteenth one and succeed, so the test fails cleanly instead of hanging.
  records.push_back(json_answer(kDone));
  fake_->script("GET", "/api/v1/processes/7", records);
  std::vector<std::string> notices;
  auto r = rt::block_on(run_builder_command(proxy(), CommandSpec{"b", {}},
                                            [&](BuildEvent e) { notices.push_back(e.message); }));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "Process 7 is still in status 'starting' after 10 attempts to follow its output");
  // Nine notices and nine pauses for ten attempts: the tenth finds the budget used up and returns
  // the error in place of another notice.
  EXPECT_EQ(notices, std::vector<std::string>(
                         9, "Process output stream ended before process 7 exited; reattaching..."));
  EXPECT_EQ(clock_->sleeps(), seconds(9));
}

// The runner's retry rules as schedules: the wait before retry n, or the end.
TEST(RouteRules, RunnerRetrySchedules) {
  using Wait = std::optional<std::chrono::nanoseconds>;
  const std::string e = "any failure";
  // The number is that of the attempt that just failed, and an empty result means stop. Three
  // starts are thus separated by two waits, and ten listing passes by nine.
  const std::pair<int, Wait> starts[] = {{1, 1s}, {2, 1s}, {3, std::nullopt}};
  for (auto [n, want] : starts) EXPECT_EQ(StartSchedule{}(n, e), want) << n;
  const std::pair<int, Wait> passes[] = {{1, 1s}, {9, 1s}, {10, std::nullopt}};
  for (auto [n, want] : passes) EXPECT_EQ(ProcessListSchedule{}(n, e), want) << n;
  // The budget is spent across calls, whatever the retry number says.
  std::uint64_t spent = 8;
  // The schedule counts through the pointer, so the counter must outlive it and can be shared by
  // several retry loops. Starting from 8, the first call raises it to 9 and allows a wait; the
  // second raises it to 10 and ends the retries, although both calls say retry 1. The refusing
  // call is counted too.
  TransientBudgetSchedule budget{&spent};
  EXPECT_EQ(budget(1, e), Wait(1s));
  EXPECT_EQ(budget(1, e), Wait());
  EXPECT_EQ(spent, 10u);
}

// A search keeps the last failed listing for its error when later passes
// list nothing that matches; it takes the newest match when there is one.
TEST_F(RouteServer, ProcessSearchPassesOnTheClock) {
  // The last scripted answer repeats, so passes 3 to 10 all get an empty list. Those successful
  // listings must not wipe out the stored error, and of the two failures the later one is kept.
  fake_->script("GET", "/api/v1/processes",
                {FakeResponse{.status = 500, .body = "boom"},
                 FakeResponse{.status = 500, .body = "later"}, json_answer(R"({"processes":[]})")});
  auto none = rt::block_on(find_newest_process(proxy(), [](const auto&) { return true; }));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().list_error, "Server error: 500 Internal Server Error - later");
  EXPECT_EQ(clock_->sleeps(), seconds(9));
  fake_->script("GET", "/api/v1/processes", {json_answer(kThreeListed)});
  // Pids 7 and 9 both match and 9 is returned. The sleep count below is still nine, the first
  // search's total, so a match on the first pass returns without any pause.
  auto found = rt::block_on(find_newest_process(
      proxy(), [](const proxy::ProcessInfo& p) { return p.args.size() == 1 && p.args[0] == "x"; }));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->pid, 9);
  EXPECT_EQ(clock_->sleeps(), seconds(9));
}

TEST_F(RouteServer, SandboxWaitOnTheClock) {
  auto api = sdk::sandboxes::SandboxApiClient{client(), client(), "default", false};
  // A 503 is taken as "not yet": each of the two costs one second and the third answer ends the
  // wait.
  fake_->script(
      "GET", "/sandboxes/sb",
      {FakeResponse{.status = 503}, FakeResponse{.status = 503},
       json_answer(
           R"({"sandbox_id":"sb","namespace":"default","status":"running","resources":{"cpus":1,"memory_mb":1}})")});
  auto ok = rt::block_on(wait_for_sandbox_status(api, "sb", "running", 120s));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(clock_->sleeps(), seconds(2));
  // The record stays pending, so the wait runs out its full limit; the 120 seconds pass on the
  // injected clock and not in real time.
  fake_->script(
      "GET", "/sandboxes/sb",
      {json_answer(
          R"({"sandbox_id":"sb","namespace":"default","status":"pending","resources":{"cpus":1,"memory_mb":1}})")});
  auto slow = rt::block_on(wait_for_sandbox_status(api, "sb", "running", 120s));
  EXPECT_EQ(slow.error().text(), "Sandbox sb did not reach 'running' within 120s");
  // A 404 is not retried like the 503 above: it ends the wait and keeps its SDK error kind, so a
  // caller can still tell it from a timeout.
  fake_->script("GET", "/sandboxes/sb", {FakeResponse{.status = 404, .body = "gone"}});
  auto gone = rt::block_on(wait_for_sandbox_status(api, "sb", "running", 120s));
  EXPECT_EQ(gone.error().kind(), ImageBuildError::Kind::Sdk);
  fake_->script(
      "GET", "/sandboxes/sb",
      {json_answer(
          R"({"sandbox_id":"sb","namespace":"default","status":"terminated","resources":{"cpus":1,"memory_mb":1}})")});
  // "terminated" is final, as the sandbox can no longer reach the target, so the wait reports it
  // at once rather than running to the limit.
  auto dead = rt::block_on(wait_for_sandbox_status(api, "sb", "running", 120s));
  EXPECT_EQ(dead.error().text(), "Sandbox sb terminated before reaching 'running'");
}

// A builder sandbox that never gets to run is deleted all the same, and
// the failure names it: waited out on the clock, reported terminated, or
// gone.
TEST_F(RouteServer, BuilderSandboxThatNeverRunsIsDeleted) {
  // Deliberately left open after the status key; each case appends its own value and the closing
  // brace.
  const std::string record =
      R"({"sandbox_id":"sb-1","namespace":"default","resources":{"cpus":1,"memory_mb":1},"status":)";
  const std::pair<FakeResponse, const char*> cases[] = {
      {json_answer(record + R"("pending"})"), "Sandbox sb-1 did not reach 'running' within 120s"},
      {json_answer(record + R"("terminated"})"),
       "Sandbox sb-1 terminated before reaching 'running'"},
      {FakeResponse{.status = 404, .body = "no such sandbox"},
       "Server error: 404 Not Found - no such sandbox"},
  };
  for (const auto& [answer, failure] : cases) {
    // Clears the recorded requests as well as the scripts, so the deletions counted below are
    // those of this case alone.
    fake_->reset();
    fake_->script(
        "POST", "/platform/v1/sandbox-template-builds",
        {json_answer(
            R"({"buildId":"tb-1","snapshotId":"s","rootfsNodeKind":"base","builder":{"image":"b:1","command":"cv-rootfs-build","cpus":1,"memoryMb":1024,"diskMb":1024}})")});
    fake_->script("POST", "/v1/namespaces/default/sandboxes",
                  {json_answer(R"({"sandbox_id":"sb-1","status":"pending"})")});
    fake_->script("GET", "/v1/namespaces/default/sandboxes/sb-1", {answer});
    fake_->script("DELETE", "/v1/namespaces/default/sandboxes/sb-1", {FakeResponse{.status = 204}});
    ImageImportOptions o;
    o.api_url = fake_->url();
    o.image_reference = "alpine";
    std::vector<std::string> warnings;
    // Goes through the public import entry, so the preparation, the sandbox's creation, the wait
    // and the deletion all run in their real order; the wait is where each case fails.
    auto r = rt::block_on(import_registry_image(o, [&](BuildEvent e) {
      if (e.kind == BuildEvent::Kind::Warning) warnings.push_back(e.message);
    }));
    ASSERT_FALSE(r) << failure;
    // The suffix is added to the original message without replacing it, which leaves the cause
    // readable and still lets the user find the sandbox and the build.
    EXPECT_EQ(r.error().text(), std::string(failure) + " (builder sandbox: sb-1, build: tb-1)");
    int deleted = 0;
    for (const auto& q : fake_->requests())
      deleted += q.method == "DELETE" && q.target == "/v1/namespaces/default/sandboxes/sb-1";
    // Exactly one: zero would leave the sandbox running after the failure, and two would mean that
    // two clean-up paths both think they own it.
    EXPECT_EQ(deleted, 1) << failure;
    EXPECT_TRUE(warnings.empty()) << warnings.front();
  }
}

TEST_F(RouteServer, ImageServiceWaitPollsOnTheClock) {
  CommonOptions o;
  o.api_url = fake_->url();
  std::vector<std::string> seen;
  auto sink = [&](BuildEvent e) { seen.push_back(e.message); };
  // The id "b 1" has a space, so it has to be percent-encoded in the request path, while the
  // messages show it as it is.
  fake_->script("GET", "/builds/b%201",
                {json_answer(R"({"status":"queued"})"), json_answer(R"({"status":"queued"})"),
                 json_answer(R"({"status":"succeeded","image_id":"img"})")});
  fake_->script("GET", "/images/img", {json_answer(R"({"image_id":"img"})")});
  auto answer = json::parse(R"({"build_id":"b 1"})").value();
  auto r = rt::block_on(wait_for_image_service_build(client(), o, answer, "app", sink));
  ASSERT_TRUE(r) << r.error().text();
  // Three polls give only two status lines because an unchanged status is not repeated. A missing
  // attempt_no is shown as 0, and the image is announced only after its record has been fetched.
  EXPECT_EQ(seen, (std::vector<std::string>{"Build b 1: queued (attempt 0)",
                                            "Build b 1: succeeded (attempt 0)",
                                            "Image 'app' published (cas-v1:img)"}));
  EXPECT_EQ(clock_->sleeps(), (std::vector<std::chrono::nanoseconds>{3s, 3s}));
  // Never finishing: polls every 3 seconds until the limit.
  fake_->reset();
  fake_->script("GET", "/builds/b%201", {json_answer(R"({"status":"running","attempt_no":1.5})")});
  seen.clear();
  auto late = rt::block_on(wait_for_image_service_build(client(), o, answer, "app", sink));
  EXPECT_EQ(late.error().text(), "build b 1 did not finish within 1800s");
  // One poll at the start and one after each of the 600 three-second pauses that fit into 1800
  // seconds make 601. The fractional attempt_no of 1.5 is treated like a missing one and shows as
  // attempt 0.
  EXPECT_EQ(fake_->requests().size(), 601u);
  EXPECT_EQ(seen, (std::vector<std::string>{"Build b 1: running (attempt 0)"}));
  fake_->reset();
  fake_->script("GET", "/builds/b%201", {FakeResponse{.status = 503, .body = "busy"}});
  auto down = rt::block_on(wait_for_image_service_build(client(), o, answer, "app", sink));
  // A service that keeps answering 503 surfaces as a failed poll with its status and body, not as
  // the 1800-second timeout.
  EXPECT_EQ(down.error().text(), "build status poll failed (HTTP 503 Service Unavailable): busy");
}

// A running attempt starts one follower; its lines reach the sink through
// the wait, and the builder's own exit code decides nothing.
TEST_F(RouteServer, ImageServiceFollowsTheBuilderLog) {
  rt::set_clock(nullptr);  // the follower runs beside the wait for real
  CommonOptions o;
  o.api_url = fake_->url();
  // The sandbox's own URL leads back to the fake server, so the follower's process listing and
  // output requests are answered by the same scripts.
  const std::string sandbox =
      R"({"sandbox_id":"sb-b","namespace":"default","status":"running","resources":{"cpus":1,"memory_mb":1},"sandbox_url":")" +
      fake_->url() + R"("})";
  fake_->script("GET", "/v1/namespaces/default/sandboxes/sb-b", {json_answer(sandbox)});
  // The builder is recognised by the last component of its command, which must match exactly:
  // "/opt/x/cv-image-builder" counts, while "cv-image-builder.sh" does not, although 50 is the
  // highest pid. Of the two that match, 40 is followed even though 12 is listed after it, so the
  // position in the list does not decide.
  fake_->script(
      "GET", "/api/v1/processes",
      {json_answer(
          R"({"processes":[{"pid":40,"status":"running","command":"/opt/x/cv-image-builder","args":[],"started_at":"t"},)"
          R"({"pid":12,"status":"running","command":"cv-image-builder","args":[],"started_at":"t"},)"
          R"({"pid":50,"status":"running","command":"cv-image-builder.sh","args":[],"started_at":"t"}]})")});
  fake_->script("GET", "/api/v1/processes/40/output/follow", {events({"layer 1", "layer 2"})});
  fake_->script(
      "GET", "/api/v1/processes/40",
      {json_answer(
          R"({"pid":40,"status":"exited","exit_code":1,"command":"cv-image-builder","args":[],"started_at":"t"})")});
  // Two polls report the same running attempt with the same sandbox; the second must not start
  // another follower, or each layer line would arrive twice.
  fake_->script("GET", "/builds/b",
                {json_answer(R"({"status":"running","attempt_no":1,"builder_sandbox_id":"sb-b"})"),
                 json_answer(R"({"status":"running","attempt_no":1,"builder_sandbox_id":"sb-b"})"),
                 json_answer(R"({"status":"succeeded","attempt_no":1,"image_id":"img"})")});
  fake_->script("GET", "/images/img", {json_answer(R"({"image_id":"img"})")});
  std::vector<std::string> seen;
  auto answer = json::parse(R"({"build_id":"b"})").value();
  // The follower reads only when the receiver has room.
  auto rooms = std::make_shared<std::atomic<int>>(0);
  BuildEventSink sink([&](BuildEvent e) { seen.push_back(e.message); },
                      [rooms]() -> rt::Task<void> {
                        ++*rooms;
                        co_return;
                      });
  auto r = rt::block_on(
      wait_for_image_service_build(client(), o, answer, "app", sink, ServiceTiming{0s, 1800s, 2s}));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_GE(rooms->load(), 2);
  // Lines queued while a poll is in flight may follow that poll's status.
  std::vector<std::string> lines, rest;
  // The follower and the polls run side by side, so how their messages interleave is not fixed.
  // Splitting them allows a check of the order within each group, which is.
  for (const auto& m : seen) (m.starts_with("layer") ? lines : rest).push_back(m);
  EXPECT_EQ(lines, (std::vector<std::string>{"layer 1", "layer 2"}));
  EXPECT_EQ(rest, (std::vector<std::string>{"Build b: running (attempt 1)",
                                            "Following Image Service builder logs for attempt 1...",
                                            "Build b: succeeded (attempt 1)",
                                            "Image 'app' published (cas-v1:img)"}));
  // Publishing comes last even among the builder's lines: the wait has taken in the follower's
  // output before it announces the image.
  EXPECT_EQ(seen.back(), "Image 'app' published (cas-v1:img)");
}

// The health check's schedule on the injected clock: the first probe one
// period after the start, then one per period; a probe that outlasts the
// period makes up the ticks it missed at once. Once stopped it probes no more.
TEST_F(RouteServer, HealthCheckScheduleOnTheClock) {
  // The probe runs as a task of the set while the test's own thread waits, so the recorded times
  // need the lock. These locals are captured by reference and are declared before the set, so they
  // outlive its tasks.
  std::mutex mu;
  std::vector<std::chrono::nanoseconds> at;
  std::promise<void> fifth;
  auto probe = [&]() -> rt::Task<void> {
    // The count is copied out so that the lock is released before the probe can suspend further
    // down.
    std::size_t n;
    {
      std::lock_guard l(mu);
      at.push_back(clock_->now());
      n = at.size();
    }
    // The second probe starts at 240 s and ends at 540 s. The ticks due at 360 s and 480 s have
    // passed by then, so probes 3 and 4 both run at 540 s with no pause, and the fifth waits the
    // 60 s left until 600 s. That is why the schedule sleeps only three times.
    if (n == 2) clock_->advance(300s);  // this probe took 300 s
    if (n == 5) {
      fifth.set_value();
      // Pending until the set is stopped.
      boost::asio::steady_timer pending(co_await boost::asio::this_coro::executor, 1h);
      co_await pending.async_wait(boost::asio::use_awaitable);
    }
  };
  rt::TaskSet set;
  set.spawn(run_health_schedule(probe));
  // Stopping before the fifth probe has begun would cut the schedule short and leave the recorded
  // times incomplete.
  fifth.get_future().wait();
  // Stopping cancels the timer the fifth probe hangs on and waits for the task to end, so no sixth
  // probe can be recorded while the lists are compared.
  rt::block_on(set.stop());
  EXPECT_EQ(set.running(), 0u);
  std::lock_guard l(mu);
  EXPECT_EQ(at, (std::vector<std::chrono::nanoseconds>{120s, 240s, 540s, 540s, 600s}));
  EXPECT_EQ(clock_->sleeps(), (std::vector<std::chrono::nanoseconds>{120s, 120s, 60s}));
}

// A follower whose stream never ends is aborted by the drain, and the wait
// returns only once it has ended; a failed poll aborts it the same way.
TEST_F(RouteServer, ImageServiceWaitEndsItsFollowers) {
  CommonOptions o;
  o.api_url = fake_->url();
  const std::string sandbox =
      R"({"sandbox_id":"sb-b","namespace":"default","status":"running","resources":{"cpus":1,"memory_mb":1},"sandbox_url":")" +
      fake_->url() + R"("})";
  const std::string running = R"({"status":"running","attempt_no":1,"builder_sandbox_id":"sb-b"})";
  // One pass ends in success and the other, marked by the empty text, in a failed poll: the two
  // ways out of the wait that must both take the follower down.
  for (const char* last : {R"({"status":"succeeded","image_id":"img"})", ""}) {
    fake_->reset();
    fake_->script("GET", "/v1/namespaces/default/sandboxes/sb-b", {json_answer(sandbox)});
    fake_->script(
        "GET", "/api/v1/processes",
        {json_answer(
            R"({"processes":[{"pid":40,"status":"running","command":"cv-image-builder","args":[],"started_at":"t"}]})")});
    FakeResponse stalled = events({"layer 1"});
    // The server sends the whole event and then holds the connection open, so the follower gets
    // its line but no end of stream and cannot finish by itself.
    stalled.stall_after_bytes = stalled.body.size();
    fake_->script("GET", "/api/v1/processes/40/output/follow", {stalled});
    FakeResponse end = *last ? json_answer(last) : FakeResponse{.status = 503, .body = "busy"};
    // A real delay in the server's answer, needed because the wait's pause between polls runs on
    // the injected clock and gives the follower no actual time.
    end.delay_ms = 300;  // lets the follower reach its stream
    fake_->script("GET", "/builds/b", {json_answer(running), end});
    fake_->script("GET", "/images/img", {json_answer(R"({"image_id":"img"})")});
    std::vector<std::string> seen;
    auto answer = json::parse(R"({"build_id":"b"})").value();
    auto r = rt::block_on(wait_for_image_service_build(
        client(), o, answer, "app", [&](BuildEvent e) { seen.push_back(e.message); }));
    EXPECT_EQ(r ? std::string() : r.error().text(),
              *last ? "" : "build status poll failed (HTTP 503 Service Unavailable): busy");
    // Shows that a follower had in fact been started, after the status line at index 0; without it
    // the test could pass with nothing to abort.
    EXPECT_EQ(seen.at(1), "Following Image Service builder logs for attempt 1...");
  }
}

}  // namespace
}  // namespace cov::sdk::images
