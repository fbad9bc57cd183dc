/*
 * Checks the daemon's wire records against literal JSON: what a text reads as, how it is written
 * back, and which texts are refused. Plain records go through check_all, which passes each text
 * through roundtrip, so reading and writing are tested in one step. Signing requests are built in
 * code and only written. Output and run events use the parse and serialise functions of proxy.h
 * instead, which covers their stricter reading and the choice of alternative. The tests share no
 * state and need no connection.
 */
#include <gtest/gtest.h>

#include "sdk/proxy/proxy.h"

namespace cov::sdk::proxy {
namespace {

// Turns either outcome into one string: the record written again, or `ERROR ` and the failure with
// the path of the field at fault. That lets a case state a success or a failure in the same
// column.
template <class T>
std::string roundtrip(std::string_view text) {
  // Text after the value is tolerated here; the OutputEvents test covers the parser that refuses
  // it.
  auto r = json::read<T>(text, {.ignore_trailing = true});
  if (!r) return "ERROR " + r.error().text_with_path();
  return json::write(*r);
}

struct RoundTrip {
  std::string_view in;
  std::string_view out;  // "ERROR …" prefix: a failure whose text starts so
};

// T cannot be deduced from the braces, so each call names the record.
template <class T>
void check_all(std::initializer_list<RoundTrip> cases) {
  for (const auto& c : cases) {
    std::string got = roundtrip<T>(c.in);
    // The expected text decides the kind of comparison. Errors are compared by prefix, so a case
    // may stop at the path, as `ERROR uptime_secs` does. Should a read fail where a record was
    // expected, the equality check below prints the error text.
    if (c.out.starts_with("ERROR")) {
      EXPECT_TRUE(got.starts_with(c.out)) << c.in << " gave " << got;
    } else {
      EXPECT_EQ(got, c.out) << c.in;
    }
  }
}

// The first case shows the full written form: absent optionals become null, flags false and args
// an empty list, in table order. `crashed` passes as the process status but fails as
// `managed.status`, and the path in the error tells the two apart.
TEST(ProxyRecords, ProcessInfo) {
  check_all<ProcessInfo>({
      {R"({"pid":1,"status":"crashed","command":"sh","started_at":null})",
       R"({"handle":null,"pid":1,"status":"crashed","exit_code":null,"signal":null,"oom_killed":false,)"
       R"("stdin_writable":false,"command":"sh","args":[],"started_at":null,"ended_at":null,"managed":null})"},
      {R"({"pid":1,"status":"x","command":"sh"})", "ERROR missing field `started_at`"},
      {R"({"pid":1,"status":"x","command":"sh","started_at":"t","managed":{"id":"m","status":"running",)"
       R"("restart":{},"restart_count":0,"health_status":"disabled","consecutive_health_failures":0}})",
       R"({"handle":null,"pid":1,"status":"x","exit_code":null,"signal":null,"oom_killed":false,)"
       R"("stdin_writable":false,"command":"sh","args":[],"started_at":"t","ended_at":null,"managed":{"id":"m",)"
       R"("name":null,"status":"running","restart_count":0,"restart":{"policy":"on_failure","max_restarts":null,)"
       R"("initial_backoff_ms":500,"max_backoff_ms":30000},"health_check":null,"health_status":"disabled",)"
       R"("consecutive_health_failures":0,"last_exit":null,"last_error":null,"next_restart_at":null}})"},
      {R"({"pid":1,"status":"x","command":"sh","started_at":"t","managed":{"id":"m","status":"crashed",)"
       R"("restart":{},"restart_count":0,"health_status":"disabled","consecutive_health_failures":0}})",
       "ERROR managed.status: unknown variant `crashed`"},
      {R"({"pid":1,"status":"x","command":"sh","started_at":"t","managed":{"id":"m","status":"running",)"
       R"("restart":{},"restart_count":-1,"health_status":"disabled","consecutive_health_failures":0}})",
       "ERROR managed.restart_count: invalid value"},
  });
}

// Only `type` and `port` are given in the first case, so the other values come from the table. The
// last one is 65536, one above what the 16-bit port holds.
TEST(ProxyRecords, HealthCheckDefaultsAndRanges) {
  check_all<ProcessHealthCheck>({
      {R"({"type":"tcp","port":80})",
       R"({"type":"tcp","port":80,"path":null,"initial_delay_ms":5000,"interval_ms":1000,"timeout_ms":500,"failure_threshold":3})"},
      {R"({"type":"HTTP","port":80})", "ERROR type: unknown variant `HTTP`"},
      {R"({"type":"http","port":65536})", "ERROR port: invalid value"},
  });
}

TEST(ProxyRecords, ListsSignalsAndOutput) {
  // A record may also come as an array of its fields in table order: in `[[]]` the outer array is
  // the record and the inner one its `processes`. A null list is an error, not an empty list, and
  // unknown keys are dropped.
  check_all<ListProcessesResponse>({
      {R"({"processes":[]})", R"({"processes":[]})"},
      {R"([[]])", R"({"processes":[]})"},
      {R"({"processes":null})", "ERROR processes: invalid type: null"},
      {R"([])", "ERROR invalid length 0, expected struct ListProcessesResponse with 1 element"},
      {R"({"processes":[],"more":1})", R"({"processes":[]})"},
  });
  // The array form needs its brackets even for one field: `[true]` reads, a bare `true` does not.
  check_all<SendSignalResponse>({
      {R"({"success":false})", R"({"success":false})"},
      {R"([true])", R"({"success":true})"},
      {R"(true)", "ERROR invalid type: boolean `true`, expected struct SendSignalResponse"},
  });
  // Keys may come in any order and are written in table order. In the array form each required
  // field must be there, so `[7,[]]` fails on its length of 2. The path of an error includes the
  // index, as in `lines[0]`.
  check_all<OutputResponse>({
      {R"({"pid":42,"lines":["a","b"],"line_count":2})",
       R"({"pid":42,"lines":["a","b"],"line_count":2})"},
      {R"({"x":1,"line_count":5,"lines":["a","b"],"pid":-3})",
       R"({"pid":-3,"lines":["a","b"],"line_count":5})"},
      {R"([7,[],0])", R"({"pid":7,"lines":[],"line_count":0})"},
      {R"([7,[]])", "ERROR invalid length 2, expected struct OutputResponse with 3 elements"},
      {R"({"pid":1.5,"lines":[],"line_count":0})", "ERROR pid: invalid type: floating point"},
      {R"({"pid":1,"lines":[null],"line_count":0})", "ERROR lines[0]: invalid type: null"},
  });
}

TEST(ProxyRecords, FilesDaemonAndSigning) {
  // `modified_at` holds any JSON, but its object keys come back sorted: z, a is written as a, z.
  // Text comparisons must allow for that.
  check_all<ListDirectoryResponse>({
      {R"(["/tmp",[]])", R"({"path":"/tmp","entries":[]})"},
      {R"({"path":"/","entries":[{"name":"a","is_dir":true},{"name":"b","is_dir":false,"size":-1,"modified_at":{"z":1,"a":2}}]})",
       R"({"path":"/","entries":[{"name":"a","is_dir":true,"size":null,"modified_at":null},)"
       R"({"name":"b","is_dir":false,"size":-1,"modified_at":{"a":2,"z":1}}]})"},
      {R"({"path":"/","entries":[{"name":"a","is_dir":true,"size":1.5}]})",
       "ERROR entries[0].size"},
  });
  // Counters are signed and not range-checked, so negative values survive; a fraction is refused.
  check_all<DaemonInfo>({
      {R"({"version":"1","uptime_secs":-1,"running_processes":-2,"total_processes":3,"x":0})",
       R"({"version":"1","uptime_secs":-1,"running_processes":-2,"total_processes":3})"},
      {R"({"version":"1","uptime_secs":1.5,"running_processes":2,"total_processes":3})",
       "ERROR uptime_secs"},
  });
  // The string "true" is not converted to a boolean.
  check_all<HealthResponse>({
      {R"({"healthy":false})", R"({"healthy":false})"},
      {R"([true])", R"({"healthy":true})"},
      {R"([])", "ERROR invalid length 0, expected struct HealthResponse with 1 element"},
      {R"({"healthy":"true"})", "ERROR healthy: invalid type: string \"true\", expected a boolean"},
  });

  // The quotes and the newline in the uri must come out escaped; inside the raw literal the
  // backslashes are part of the expected text.
  EXPECT_EQ(json::write(BlobSignRequest{BlobTarget{"blob://b/\"x\"\n"}, GetBlobOp{}}),
            R"({"target":{"kind":"blob","uri":"blob://b/\"x\"\n"},"op":{"kind":"get_blob"}})");
  // Without a hint the `multipart_hint` key is absent altogether, not null.
  EXPECT_EQ(json::write(BlobSignRequest{ArtifactTarget{"a/b"}, PutArtifactOp{}}),
            R"({"target":{"kind":"artifact","rel_path":"a/b"},"op":{"kind":"put_artifact"}})");
  // The largest 32-bit and 64-bit unsigned values must be written digit for digit; a detour
  // through a double would round the second one.
  EXPECT_EQ(
      json::write(BlobSignRequest{
          ArtifactTarget{"a"}, PutArtifactOp{MultipartHint{4294967295u, 18446744073709551615ull}}}),
      R"({"target":{"kind":"artifact","rel_path":"a"},"op":{"kind":"put_artifact",)"
      R"("multipart_hint":{"max_parts":4294967295,"part_size_bytes":18446744073709551615}}})");
}

// A space after the value is accepted, a further `x` is not. Within `timestamp` the number 1e2 is
// written as 100.0 and keys are sorted. A repeated `line` key is an error, so neither value wins
// silently.
TEST(ProxyRecords, OutputEvents) {
  // Exactly one value per event; the array form may leave out `stream`.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"line":"a","timestamp":1,"stream":null})",
       R"({"line":"a","timestamp":1,"stream":null})"},
      {R"({"timestamp":{"b":1,"a":[1e2]},"x":true,"line":"a"})",
       R"({"line":"a","timestamp":{"a":[100.0],"b":1},"stream":null})"},
      {R"(["a",1])", R"({"line":"a","timestamp":1,"stream":null})"},
      {R"(["a",1,"stderr"])", R"({"line":"a","timestamp":1,"stream":"stderr"})"},
      {R"({"line":"a","timestamp":null} )", R"({"line":"a","timestamp":null,"stream":null})"},
      {R"({"line":"a"})", nullptr},
      {R"({"line":"a","timestamp":1} x)", nullptr},
      {R"(not json)", nullptr},
      {R"({"line":"a","timestamp":1,"line":"b"})", nullptr},
  };
  // A null expected text means the input must fail to decode.
  for (auto [in, out] : cases) {
    auto e = parse_output_event(in);
    if (!out) {
      EXPECT_FALSE(e) << in;
    } else {
      // ASSERT leaves the test here, so the next line never dereferences a failed result.
      ASSERT_TRUE(e) << in << ": " << e.error().text();
      EXPECT_EQ(serialize_output_event(*e), out);
    }
  }
}

// `{}` counts as an exit because that record requires nothing, but `{"oom_killed":null}` fails: a
// key with a default may be missing, not null.
TEST(ProxyRecords, RunEventsAreRecognisedByTheirKeys) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"pid":5,"started_at":"t","line":"x"})", R"({"pid":5,"started_at":"t"})"},
      {R"({"pid":"5","line":"x","timestamp":2})", R"({"line":"x","timestamp":2,"stream":null})"},
      {R"({"exit_code":0})", R"({"exit_code":0,"signal":null,"oom_killed":false})"},
      {R"({"signal":9})", R"({"exit_code":null,"signal":9,"oom_killed":false})"},
      {R"({"oom_killed":true})", R"({"exit_code":null,"signal":null,"oom_killed":true})"},
      {R"({})", R"({"exit_code":null,"signal":null,"oom_killed":false})"},
      {R"({"oom_killed":null})", nullptr},
      {R"("text")", nullptr},
      {R"(12)", nullptr},
  };
  for (auto [in, out] : cases) {
    auto e = parse_run_process_event(in);
    if (!out) {
      ASSERT_FALSE(e) << in;
      continue;
    }
    ASSERT_TRUE(e) << in << ": " << e.error().text();
    EXPECT_EQ(run_process_event_to_json(*e), out);
  }
  // The oom flag does not count: an exit with only that set is still empty, while signal 9 alone
  // is enough to keep one.
  EXPECT_TRUE(is_empty_exit(*parse_run_process_event(R"({"oom_killed":true})")));
  EXPECT_FALSE(is_empty_exit(*parse_run_process_event(R"({"signal":9})")));
  // An array of five fits no alternative, and the error must name the whole variant.
  auto none = parse_run_process_event("[1,2,3,4,5]");
  ASSERT_FALSE(none);
  EXPECT_TRUE(
      none.error().text().find("data did not match any variant of untagged enum RunProcessEvent") !=
      std::string::npos)
      << none.error().text();
}

}  // namespace
}  // namespace cov::sdk::proxy
