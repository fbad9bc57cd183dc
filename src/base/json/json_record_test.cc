/*
 * Checks how typed records, enumerations and variants are read from JSON and written back. The
 * types come first, each with a description that lists its keys and rules before another type uses
 * it; the tests then run texts through those descriptions. There are three ways in: straight from
 * text, from a parsed value tree, and from buffered content as used for flattened and tagged data.
 * They accept slightly different input and word some errors differently, so many checks give the
 * same shape to more than one of them. Expected errors are compared as whole strings, with path
 * and position.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json/json.h"

namespace cov::json::test {

struct Blob {
  std::string uri;
  std::uint64_t size_bytes = 0;
  std::string sha256;
};
// The positional rule also admits an array whose elements follow the order of the fields listed
// here, so ["u",5,"s"] fills uri, size_bytes and sha256. Reordering these lines changes that array
// form and the order in which keys are written.
COV_JSON_RECORD(Blob)
    .positional()
    .required("uri", &Blob::uri)
    .required("size_bytes", &Blob::size_bytes)
    .required("sha256", &Blob::sha256) COV_JSON_END

// Blob whose array form must have exactly its three elements.
struct ExactBlob {
  std::string uri;
  std::uint64_t size_bytes = 0;
  std::string sha256;
};
// The length rule changes what a surplus element reports: four elements give "invalid length 4"
// here, where the same text read as a Blob stops with "trailing characters".
COV_JSON_RECORD(ExactBlob)
    .positional()
    .exact_length()
    .required("uri", &ExactBlob::uri)
    .required("size_bytes", &ExactBlob::size_bytes)
    .required("sha256", &ExactBlob::sha256) COV_JSON_END

struct ReadPlan {
  std::string url;
  std::string method;
  std::map<std::string, std::string> headers;
  std::uint64_t expires_at_ms = 0;
};
// A modifier such as omit_empty applies to the field named just before it. The defaulted headers
// stand between required fields on purpose for the array checks: an array that ends after the
// method skips headers and then fails at expires_at_ms.
COV_JSON_RECORD(ReadPlan)
    .positional()
    .required("url", &ReadPlan::url)
    .required("method", &ReadPlan::method)
    .defaulted("headers", &ReadPlan::headers)
    .omit_empty()
    .required("expires_at_ms", &ReadPlan::expires_at_ms) COV_JSON_END

struct Widths {
  std::int8_t level = 0;
  std::uint16_t port = 0;
  std::uint32_t count = 0;
  std::int64_t pid = 0;
  double cpus = 0;
  bool flag = false;
};
// The default given here for cpus differs from the member's own initializer: reading an empty
// object sets -1.0, while a Widths made in code starts at 0. Since omit_default compares with
// -1.0, the first is left out on writing.
COV_JSON_RECORD(Widths)
    .defaulted("level", &Widths::level)
    .defaulted("port", &Widths::port)
    .defaulted("count", &Widths::count)
    .defaulted("pid", &Widths::pid)
    .defaulted("cpus", &Widths::cpus, -1.0)
    .omit_default()
    .defaulted("flag", &Widths::flag)
    .omit_empty() COV_JSON_END

struct Sandbox {
  std::string sandbox_id;
  std::optional<std::string> status;
  std::int64_t timeout_secs = 0;
  Value created_at;
};
// The alias is a second spelling of the same field, so giving both keys counts as a duplicate, and
// writing uses the main key. Because created_at is a generic value, null satisfies it, but the key
// itself has to be there.
COV_JSON_RECORD(Sandbox)
    .required("sandbox_id", &Sandbox::sandbox_id)
    .alias("id")
    .optional("status", &Sandbox::status)
    .defaulted("timeout_secs", &Sandbox::timeout_secs)
    .required("created_at", &Sandbox::created_at) COV_JSON_END

struct Listing {
  std::vector<Sandbox> sandboxes;
};
COV_JSON_RECORD(Listing).required("sandboxes", &Listing::sandboxes) COV_JSON_END

// An archived sandbox: the sandbox's keys flat beside its own.
struct Archived {
  Sandbox sandbox;
  std::uint64_t archived_at = 0;
};
// The keys of the inner record are written where flatten stands in the list, so they come before
// archived_at. The description has no positional rule, and an array is refused.
COV_JSON_RECORD(Archived)
    .flatten(&Archived::sandbox)
    .required("archived_at", &Archived::archived_at) COV_JSON_END

struct Update {
  // The outer optional tells whether the key was present and the inner one whether it held a
  // string: absent is an empty outer, null is a set outer with an empty inner.
  std::optional<std::optional<std::string>> network;
  std::optional<std::uint64_t> timeout;
};
// A null timeout reads as an empty optional and is then omitted on writing, so null and absent
// merge for that field. The tristate rule keeps them apart for network.
COV_JSON_RECORD(Update)
    .omit_absent_optionals()
    .tristate("network", &Update::network)
    .optional("timeout", &Update::timeout) COV_JSON_END

enum class Reason { kInternalError, kFunctionError, kCancelled };
// The object form lets a value be spelled as a map with one key and a unit, such as
// {"cancelled":null}, beside the plain string.
COV_JSON_ENUM(Reason)
    .name("FailureReason")
    .object_form()
    .value(Reason::kInternalError, "internal_error")
    .value(Reason::kFunctionError, "function_error")
    .value(Reason::kCancelled, "cancelled") COV_JSON_END

enum class State { kRunning, kExited };
// Without the object form a map is refused for this enumeration.
COV_JSON_ENUM(State).value(State::kRunning, "running").value(State::kExited, "exited") COV_JSON_END

// Function-argument style tagged variant.
struct RunOutput {
  std::string function_call_id;
};
COV_JSON_RECORD(RunOutput).required("function_call_id", &RunOutput::function_call_id) COV_JSON_END
struct Data {
  Bytes data;
  Bytes metadata;
  // This initializer repeats the default in the description below, so a Data built in code and one
  // read without the key hold the same type, and both omit it on writing.
  std::string content_type = "application/octet-stream";
};
COV_JSON_RECORD(Data)
    .required("data", &Data::data)
    .defaulted("metadata", &Data::metadata)
    .omit_empty()
    .defaulted("content_type", &Data::content_type, "application/octet-stream")
    .omit_default() COV_JSON_END
using Argument = std::variant<RunOutput, Data>;
// In each alternative the first string is the tag in the JSON and the second the name used in
// error texts, as in "FunctionArgument::Data". The order of the lines also gives the index that
// buffered content may use as the tag: 0 for the run output, 1 for the data.
COV_JSON_VARIANT(Argument)
    .name("FunctionArgument")
    .tag("source")
    .alt<RunOutput>("function_run_output", "FunctionRunOutput")
    .alt<Data>("data", "Data") COV_JSON_END

struct Call {
  std::string function_call_id;
  std::vector<Argument> inputs;
  std::string function_name;
  Bytes call_metadata;
  std::optional<std::string> parent_function_call_id;
};
// The fields after function_name can be missing, so an array of three elements is enough. Error
// texts use the name given here, not that of the C++ type.
COV_JSON_RECORD(Call)
    .name("FunctionCall")
    .positional()
    .required("function_call_id", &Call::function_call_id)
    .required("inputs", &Call::inputs)
    .required("function_name", &Call::function_name)
    .defaulted("call_metadata", &Call::call_metadata)
    .optional("parent_function_call_id", &Call::parent_function_call_id) COV_JSON_END

// Runner-output style: strict alternatives, a unit alternative.
struct Initialized {};
struct Suspend {
  std::string attempt_id;
};
// Being strict, the record rejects any key it does not list, but the tag of the enclosing variant
// is taken out first and does not count as unknown.
COV_JSON_RECORD(Suspend).strict().required("attempt_id", &Suspend::attempt_id) COV_JSON_END
struct Progress {
  std::string attempt_id;
  std::string message;
};
COV_JSON_RECORD(Progress)
    .strict()
    .required("attempt_id", &Progress::attempt_id)
    .required("message", &Progress::message) COV_JSON_END
struct Watch {
  std::string attempt_id;
  std::string function_call_id;
  std::optional<std::uint64_t> timeout_ms;
};
COV_JSON_RECORD(Watch)
    .strict()
    .required("attempt_id", &Watch::attempt_id)
    .required("function_call_id", &Watch::function_call_id)
    .optional("timeout_ms", &Watch::timeout_ms) COV_JSON_END
struct Failed {
  std::string attempt_id;
  Reason reason = Reason::kInternalError;
};
COV_JSON_RECORD(Failed)
    .strict()
    .required("attempt_id", &Failed::attempt_id)
    .required("reason", &Failed::reason) COV_JSON_END
using Output = std::variant<Initialized, Suspend, Progress, Watch, Failed>;
// The unknown-variant message lists the tags in this order, so moving a line changes that text.
COV_JSON_VARIANT(Output)
    .name("SdkOutput")
    .tag("type")
    .unit<Initialized>("initialized", "Initialized")
    .alt<Suspend>("suspend", "Suspend")
    .alt<Progress>("progress", "Progress")
    .alt<Watch>("watch", "Watch")
    .alt<Failed>("failure", "Failure") COV_JSON_END

// A record with a flattened tagged payload.
struct Success {
  std::string output_base64;
};
// As the one field has a default, a payload with just the outcome "success" is complete, while
// "failure" still needs its reason.
COV_JSON_RECORD(Success).defaulted("output_base64", &Success::output_base64) COV_JSON_END
struct Failure {
  Reason reason = Reason::kInternalError;
};
COV_JSON_RECORD(Failure).required("reason", &Failure::reason) COV_JSON_END
struct TimedOut {};
using Payload = std::variant<Success, Failure, TimedOut>;
// Three alternatives give the valid indexes 0 to 2, which is why an outcome of 3 is reported as
// outside 0 <= i < 3.
COV_JSON_VARIANT(Payload)
    .tag("outcome")
    .alt<Success>("success", "Success")
    .alt<Failure>("failure", "Failure")
    .unit<TimedOut>("timed_out", "TimedOut") COV_JSON_END
struct CallResult {
  std::string watcher_id;
  std::uint64_t fence_token = 0;
  Payload payload;
};
// The tag and members of the payload lie beside watcher_id and fence_token in the same object.
// Keys that neither side uses, such as "x", are accepted because nothing here is strict.
COV_JSON_RECORD(CallResult)
    .required("watcher_id", &CallResult::watcher_id)
    .required("fence_token", &CallResult::fence_token)
    .flatten(&CallResult::payload) COV_JSON_END
struct Results {
  std::vector<CallResult> results;
};
COV_JSON_RECORD(Results).required("results", &Results::results) COV_JSON_END

// Externally tagged: "active" or {"pinned":{"version_id":…}}.
struct Active {};
struct Pinned {
  Uuid version_id;
};
COV_JSON_RECORD(Pinned).required("version_id", &Pinned::version_id) COV_JSON_END
using Policy = std::variant<Active, Pinned>;
// With external tagging the tag is the value itself or the single key around it. The bare string
// works for the unit alternative, but "pinned" alone fails since that one has members.
COV_JSON_VARIANT(Policy)
    .name("SecretVersionPolicy")
    .external()
    .unit<Active>("active", "Active")
    .alt<Pinned>("pinned", "Pinned") COV_JSON_END
struct SecretRef {
  std::string secret_id;
  Policy version_policy;
};
// A default-constructed std::variant holds its first alternative, so a SecretRef starts with
// Active as its policy. Keep Active first in the variant type for that reason.
COV_JSON_RECORD(SecretRef)
    .strict()
    .required("secret_id", &SecretRef::secret_id)
    .defaulted("version_policy", &SecretRef::version_policy) COV_JSON_END

// Untagged, tried in order.
struct Started {
  std::int64_t pid = 0;
  Value started_at;
};
// Both keys are required so that an object with a pid but no start time fails here and falls
// through to the next alternative.
COV_JSON_RECORD(Started)
    .required("pid", &Started::pid)
    .required("started_at", &Started::started_at) COV_JSON_END
struct Exited {
  std::optional<std::int64_t> exit_code;
};
// With one optional key and no strict rule this record matches an empty object and even a full
// Started object. It therefore has to come after Started in the variant.
COV_JSON_RECORD(Exited).optional("exit_code", &Exited::exit_code) COV_JSON_END
using Event = std::variant<Started, Exited>;
COV_JSON_VARIANT(Event)
    .name("RunProcessEvent")
    .untagged()
    .alt<Started>("started", "Started")
    .alt<Exited>("exited", "Exited") COV_JSON_END

template <class T>
std::string text_error(std::string_view text, ReadOptions o = {}) {
  // Reads straight from the text, so failures keep their line and column where the reader has
  // them.
  auto r = read<T>(text, o);
  return r ? "ok" : r.error().text_with_path();
}
// Goes through a parsed tree, which holds no positions, so these errors end without line and
// column. The parse result is dereferenced unchecked: the text must be valid JSON.
template <class T>
std::string value_error(std::string_view text) {
  auto r = from_value<T>(*parse(text));
  return r ? "ok" : r.error().text_with_path();
}
// Enters the buffered reader directly, without a surrounding record to add a position. It is the
// mode that takes a variant index as a tag. Here too the text must be valid JSON.
template <class T>
std::string buffered_error(std::string_view text) {
  auto content = read<Value>(text);  // sorted is fine for these shapes
  auto r = detail::read_buffered<T>(*content);
  return r ? "ok" : r.error().text_with_path();
}

// Scalars fail at their last byte, containers just before their opening bracket, and missing
// fields at the closing brace. In the duplicate uri row the second key fills columns 12 to 16, so
// the error is at 16. A number with a fraction or exponent is the wrong type for an integer field
// even when whole: 3e1 is refused and shown as 30.0.
TEST(JsonRecord, FieldRulesAndTexts) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"uri":"u","size_bytes":0,"sha256":"s","extra":[{"x":[1,{}]}]})", "ok"},
      {R"({"uri":"u","sha256":"s"})", "missing field `size_bytes` at line 1 column 24"},
      {R"({})", "missing field `uri` at line 1 column 2"},
      {R"({"uri":"u","uri":"v"})", "duplicate field `uri` at line 1 column 16"},
      // A repeated key fails as such, before its value is looked at.
      {R"({"uri":"u","size_bytes":0,"sha256":"s","size_bytes":-1})",
       "duplicate field `size_bytes` at line 1 column 51"},
      {R"({"uri":"u","size_bytes":-1,"sha256":"s"})",
       "size_bytes: invalid value: integer `-1`, expected u64 at line 1 column 26"},
      {R"({"uri":"u","size_bytes":1.0,"sha256":"s"})",
       "size_bytes: invalid type: floating point `1.0`, expected u64 at line 1 column 27"},
      {R"({"uri":"u","size_bytes":3e1,"sha256":"s"})",
       "size_bytes: invalid type: floating point `30.0`, expected u64 at line 1 column 27"},
      {R"({"uri":"u","size_bytes":18446744073709551616,"sha256":"s"})",
       "size_bytes: invalid type: floating point `18446744073709552000.0`, expected u64 at line "
       "1 column 44"},
      {R"({"uri":"u","size_bytes":18446744073709551615,"sha256":"s"})", "ok"},
      {R"({"uri":null,"size_bytes":0,"sha256":"s"})",
       "uri: invalid type: null, expected a string at line 1 column 11"},
      {R"({"uri":"a\"b\n","size_bytes":"7","sha256":"s"})",
       "size_bytes: invalid type: string \"7\", expected u64 at line 1 column 32"},
      {R"({"uri":"u","size_bytes":[1],"sha256":"s"})",
       "size_bytes: invalid type: sequence, expected u64 at line 1 column 24"},
      {R"(["u",1,"s"])", "ok"},
      {R"(["u",1])", "invalid length 2, expected struct Blob with 3 elements at line 1 column 7"},
      {R"(["u",1,"s","x"])", "trailing characters at line 1 column 12"},
      {R"(7)", "invalid type: integer `7`, expected struct Blob at line 1 column 1"},
      {R"("x")", "invalid type: string \"x\", expected struct Blob at line 1 column 3"},
  };
  for (const Case& c : cases) EXPECT_EQ(text_error<Blob>(c.text), c.error) << c.text;

  auto b = read<Blob>(R"(["u", 5, "s"])");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->size_bytes, 5u);
  EXPECT_EQ(write(*b), R"({"uri":"u","size_bytes":5,"sha256":"s"})");
}

// Two kinds of failure are kept apart: an integer outside the width of the field is an invalid
// value, while anything that is not an integer is an invalid type. The double field accepts the
// integer 2 but not the string.
TEST(JsonRecord, IntegerWidths) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"level":-128,"port":65535,"count":4294967295,"pid":-9223372036854775808})", "ok"},
      {R"({"level":128})", "level: invalid value: integer `128`, expected i8 at line 1 column 12"},
      {R"({"port":65536})",
       "port: invalid value: integer `65536`, expected u16 at line 1 column 13"},
      {R"({"count":4294967296})",
       "count: invalid value: integer `4294967296`, expected u32 at line 1 column 19"},
      {R"({"pid":9223372036854775808})",
       "pid: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 26"},
      {R"({"pid":true})", "pid: invalid type: boolean `true`, expected i64 at line 1 column 11"},
      {R"({"cpus":2})", "ok"},
      {R"({"cpus":"2"})", "cpus: invalid type: string \"2\", expected f64 at line 1 column 11"},
      {R"({"flag":1})", "flag: invalid type: integer `1`, expected a boolean at line 1 column 9"},
      {R"({"level":null})", "level: invalid type: null, expected i8 at line 1 column 13"},
  };
  for (const Case& c : cases) EXPECT_EQ(text_error<Widths>(c.text), c.error) << c.text;
  // Not-set markers are not written.
  EXPECT_EQ(write(*read<Widths>("{}")), R"({"level":0,"port":0,"count":0,"pid":0})");
  // Both fields differ from their defaults here and so appear in the output.
  EXPECT_EQ(write(*read<Widths>(R"({"cpus":1.5,"flag":true})")),
            R"({"level":0,"port":0,"count":0,"pid":0,"cpus":1.5,"flag":true})");
}

TEST(JsonRecord, ArrayFormSkipsOnlyDefaultableFields) {
  // The first missing field that cannot default is named, even after a
  // skipped default.
  EXPECT_EQ(text_error<ReadPlan>(R"(["u","GET"])"),
            "invalid length 3, expected struct ReadPlan with 4 elements at line 1 column 11");
  // A map member keeps the last value of a repeated key, so "b" ends as "3"; a repeated field of a
  // record is an error instead. The map writes its keys in sorted order.
  auto p = read<ReadPlan>(R"(["u","GET",{"b":"2","a":"1","b":"3"},9])");
  ASSERT_TRUE(p);
  EXPECT_EQ(write(*p),
            R"({"url":"u","method":"GET","headers":{"a":"1","b":"3"},"expires_at_ms":9})");
  EXPECT_EQ(write(*read<ReadPlan>(R"({"url":"u","method":"GET","expires_at_ms":1})")),
            R"({"url":"u","method":"GET","expires_at_ms":1})");
  // The key of the map becomes a step of the path, after the name of the field that holds it.
  EXPECT_EQ(
      text_error<ReadPlan>(R"({"url":"u","method":"G","headers":{"a":null},"expires_at_ms":1})"),
      "headers.a: invalid type: null, expected a string at line 1 column 43");

  auto c = read<Call>(R"(["c1",[],"f"])");
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->call_metadata.empty());
  EXPECT_FALSE(c->parent_function_call_id);
  // Neither trailing field has an omit rule, so empty bytes are written as an empty string and the
  // absent parent as null.
  EXPECT_EQ(write(*c),
            R"({"function_call_id":"c1","inputs":[],"function_name":"f","call_metadata":"",)"
            R"("parent_function_call_id":null})");
  // Two elements were read and the third field is required, so the length reported is 2, while the
  // expected number counts all five fields.
  EXPECT_EQ(text_error<Call>(R"(["c1",[]])"),
            "invalid length 2, expected struct FunctionCall with 5 elements at line 1 column 9");
}

TEST(JsonRecord, AliasesAndPaths) {
  auto s = read<Sandbox>(R"({"id":"a","created_at":null})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->sandbox_id, "a");
  // Written under the canonical key; an absent optional as null.
  EXPECT_EQ(write(*s), R"({"sandbox_id":"a","status":null,"timeout_secs":0,"created_at":null})");
  // The message names the main key whichever spelling came second. In this text the second key
  // fills columns 11 to 22, which gives the position.
  EXPECT_EQ(text_error<Sandbox>(R"({"id":"a","sandbox_id":"b","created_at":1})"),
            "duplicate field `sandbox_id` at line 1 column 22");
  EXPECT_EQ(text_error<Sandbox>(R"({"sandbox_id":"b","id":"a","created_at":1})"),
            "duplicate field `sandbox_id` at line 1 column 22");
  // A required generic value must be present; null is a value.
  EXPECT_EQ(text_error<Sandbox>(R"({"id":"a"})"), "missing field `created_at` at line 1 column 10");

  // The first two records are sound, so the index 2 in the path shows that elements are counted
  // from zero.
  std::string listing = R"({"sandboxes":[{"id":"a","created_at":0},{"id":"b","created_at":0},)"
                        R"({"id":"c","status":5,"created_at":0}]})";
  EXPECT_EQ(
      text_error<Listing>(listing),
      "sandboxes[2].status: invalid type: integer `5`, expected a string at line 1 column 86");
  // When the root is a list the path starts with the index, without a dot or a name before it.
  EXPECT_EQ(text_error<std::vector<Sandbox>>(R"([{"created_at":1,"id":7}])"),
            "[0].id: invalid type: integer `7`, expected a string at line 1 column 23");
  // Record errors after the value was read name the record, not its key.
  EXPECT_EQ(text_error<Listing>(R"({"sandboxes":[{"created_at":1}]})"),
            "sandboxes[0]: missing field `sandbox_id` at line 1 column 30");
}

TEST(JsonRecord, FlattenedRecordChecksOwnKeysFirst) {
  // The alias works inside a flattened record as well.
  EXPECT_EQ(text_error<Archived>(R"({"id":"a","created_at":1,"archived_at":2})"), "ok");
  // Own missing keys come before any sandbox key; sandbox errors only after
  // the whole object, at its closing brace.
  EXPECT_EQ(text_error<Archived>(R"({"timeout_secs":"x"})"),
            "missing field `archived_at` at line 1 column 20");
  // All keys are present, so the bad timeout_secs is found when the sandbox is built from the
  // buffered pairs. The error has column 60, the closing brace, and no path to the key.
  EXPECT_EQ(text_error<Archived>(R"({"timeout_secs":"x","archived_at":1,"created_at":1,"id":"a"})"),
            "invalid type: string \"x\", expected i64 at line 1 column 60");
  EXPECT_EQ(text_error<Archived>(R"({"id":"a","sandbox_id":"b","archived_at":1,"created_at":1})"),
            "duplicate field `sandbox_id` at line 1 column 58");
  // A repeated key of the outer record fails at once, at the end of the second key in column 30,
  // whereas the repeated sandbox key above waits for the brace.
  EXPECT_EQ(text_error<Archived>(R"({"archived_at":1,"archived_at":1})"),
            "duplicate field `archived_at` at line 1 column 30");
  EXPECT_EQ(text_error<Archived>(R"(["a",null,0,1,2])"),
            "invalid type: sequence, expected struct Archived at line 1 column 0");
  // The generic value sorts its own keys, so "a" precedes "z" within created_at, while the
  // record's fields follow the order of the description.
  auto a = read<Archived>(R"({"created_at":{"z":1,"a":2},"archived_at":2,"sandbox_id":"s"})");
  ASSERT_TRUE(a);
  EXPECT_EQ(write(*a),
            R"({"sandbox_id":"s","status":null,"timeout_secs":0,"created_at":{"a":2,"z":1},)"
            R"("archived_at":2})");
}

TEST(JsonRecord, FlattenedTaggedPayload) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"results":[{"watcher_id":"w","fence_token":1,"outcome":"timed_out","x":[]}]})", "ok"},
      // Buffered pairs name the variant by index too.
      {R"({"results":[{"watcher_id":"w","fence_token":1,"outcome":1,"reason":"cancelled"}]})",
       "ok"},
      {R"({"results":[{"watcher_id":"w","fence_token":1,"outcome":3}]})",
       "results[0]: invalid value: integer `3`, expected variant index 0 <= i < 3 at line 1 "
       "column 58"},
      {R"({"results":[{"watcher_id":"w","fence_token":1,"outcome":-1}]})",
       "results[0]: invalid type: integer `-1`, expected variant identifier at line 1 column 59"},
      {R"({"results":[{"outcome":"success","fence_token":1}]})",
       "results[0]: missing field `watcher_id` at line 1 column 49"},
      {R"({"results":[{"watcher_id":"w","fence_token":1}]})",
       "results[0]: missing field `outcome` at line 1 column 46"},
      {R"({"results":[{"watcher_id":"w","fence_token":1,"outcome":"failure"}]})",
       "results[0]: missing field `reason` at line 1 column 66"},
      {R"({"results":[{"watcher_id":"w","fence_token":1,"outcome":"failure","reason":"timeout"}]})",
       "results[0]: unknown variant `timeout`, expected one of `internal_error`, "
       "`function_error`, `cancelled` at line 1 column 85"},
      {R"({"results":[{"watcher_id":"w","fence_token":1,"outcome":"success","outcome":"x"}]})",
       "results[0]: duplicate field `outcome` at line 1 column 80"},
      {R"({"results":[{"watcher_id":"w","fence_token":-1}]})",
       "results[0].fence_token: invalid value: integer `-1`, expected u64 at line 1 column 46"},
      {R"({"results":[{"watcher_id":"w","fence_token":1,"outcome":"success","output_base64":7}]})",
       "results[0]: invalid type: integer `7`, expected a string at line 1 column 84"},
  };
  // Errors in the outer fields name the field, as in results[0].fence_token, and stop at the
  // value. Errors in the payload stop the path at the record and carry the position of its closing
  // brace: for the outcome 3 that is column 58, one past the digit. A negative index counts as a
  // wrong type, since an index is unsigned.
  for (const Case& c : cases) EXPECT_EQ(text_error<Results>(c.text), c.error) << c.text;
  // The tag comes before the outer keys here, so the result must not depend on key order; writing
  // restores the order of the description.
  auto r = read<CallResult>(R"({"outcome":"success","watcher_id":"w","fence_token":2})");
  ASSERT_TRUE(r);
  EXPECT_EQ(write(*r),
            R"({"watcher_id":"w","fence_token":2,"outcome":"success","output_base64":""})");
}

// The array form takes the tag as its first element and the members after it, even for records
// that are not positional themselves. Lengths leave out the tag: ["suspend"] has length 0 and
// ["progress","a","m","x"] has length 3.
TEST(JsonRecord, TaggedVariantFromText) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"attempt_id":"a","type":"suspend"})", "ok"},
      {R"({"type":"initialized","anything":[1,{"x":2}]})", "ok"},
      {R"(["initialized"])", "ok"},
      {R"(["progress","a","m"])", "ok"},
      {R"({"type":"watch","attempt_id":"a","function_call_id":"f","timeout_ms":null})", "ok"},
      // Tag checks carry positions; matching the members does not.
      {R"({"attempt_id":"a"})", "missing field `type` at line 1 column 18"},
      {R"({"type":3})",
       "type: invalid type: integer `3`, expected variant identifier at line 1 column 9"},
      {R"({"type":1,"attempt_id":"a"})",
       "type: invalid type: integer `1`, expected variant identifier at line 1 column 9"},
      {R"({"type":"bogus"})",
       "type: unknown variant `bogus`, expected one of `initialized`, `suspend`, `progress`, "
       "`watch`, `failure` at line 1 column 15"},
      {R"({"type":"suspend","type":"suspend"})", "duplicate field `type` at line 1 column 24"},
      {R"({"type":"suspend","attempt_id":"a","extra":1})",
       "unknown field `extra`, expected `attempt_id`"},
      {R"({"type":"progress","x":1})", "unknown field `x`, expected `attempt_id` or `message`"},
      {R"({"type":"progress"})", "missing field `attempt_id`"},
      {R"({"type":"watch","attempt_id":"a","function_call_id":"f","timeout_ms":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"type":"watch","attempt_id":"a","function_call_id":"f","timeout_ms":-5})",
       "invalid value: integer `-5`, expected u64"},
      {R"({"type":"failure","attempt_id":"a","reason":"Cancelled"})",
       "unknown variant `Cancelled`, expected one of `internal_error`, `function_error`, "
       "`cancelled`"},
      {R"({"type":"failure","attempt_id":"a","reason":{"cancelled":{}}})", "ok"},
      {R"({"type":"failure","attempt_id":"a","reason":{"cancelled":1}})",
       "invalid type: integer `1`, expected unit"},
      {R"({"type":"failure","attempt_id":"a","reason":{}})",
       "invalid value: map, expected map with a single key"},
      {R"({"type":"failure","attempt_id":"a","reason":3})",
       "invalid type: integer `3`, expected string or map"},
      {R"(["suspend"])",
       "invalid length 0, expected struct variant SdkOutput::Suspend with 1 element"},
      {R"(["suspend","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["progress","a","m","x"])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["initialized",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"([])", "missing field `type` at line 1 column 2"},
      {R"(5)",
       "invalid type: integer `5`, expected internally tagged enum SdkOutput at line 1 column 1"},
      {R"({"type":"suspend","attempt_id":"a"} {})", "trailing characters at line 1 column 37"},
      {R"({"type":"suspend")", "EOF while parsing an object at line 1 column 17"},
  };
  for (const Case& c : cases) EXPECT_EQ(text_error<Output>(c.text), c.error) << c.text;

  // A member precedes the tag, so it has to be kept until the tag tells which alternative it
  // belongs to. The timeout of 0 must survive as a set value and not turn into an absent one.
  auto w =
      read<Output>(R"({"timeout_ms":0,"type":"watch","attempt_id":"a","function_call_id":"f"})");
  ASSERT_TRUE(w);
  EXPECT_EQ(std::get<Watch>(*w).timeout_ms, 0u);
  EXPECT_EQ(write(*w),
            R"({"type":"watch","attempt_id":"a","function_call_id":"f","timeout_ms":0})");
  // A unit alternative writes just its tag.
  EXPECT_EQ(write(Output{Initialized{}}), R"({"type":"initialized"})");
}

TEST(JsonRecord, NestedTaggedRecordsTakeIndexesOnlyFromBufferedContent) {
  // Read from text, the tag must be a string; nested in a buffered record
  // (the call's inputs), the index is taken.
  EXPECT_EQ(text_error<Argument>(R"({"source":1,"data":""})"),
            "source: invalid type: integer `1`, expected variant identifier at line 1 column 11");
  EXPECT_EQ(buffered_error<Argument>(R"({"source":1,"data":""})"), "ok");
  // Two alternatives allow the indexes 0 and 1, so 2 is the first value out of range.
  EXPECT_EQ(buffered_error<Argument>(R"({"source":2})"),
            "invalid value: integer `2`, expected variant index 0 <= i < 2");
  // Tags are matched with their case, and the name used for error texts is not accepted as a tag.
  EXPECT_EQ(buffered_error<Argument>(R"({"source":"Data"})"),
            "unknown variant `Data`, expected `function_run_output` or `data`");
  EXPECT_EQ(buffered_error<Argument>(R"({"source":null})"),
            "invalid type: null, expected variant identifier");
  // The length is 0 as the tag is not counted. Two of the three members have defaults, but data
  // comes first and is required.
  EXPECT_EQ(buffered_error<Argument>(R"(["data"])"),
            "invalid length 0, expected struct variant FunctionArgument::Data with 3 elements");
  // A value tree follows the rule for text here: the tag must be a string.
  EXPECT_EQ(value_error<Argument>(R"({"source":1,"data":""})"),
            "invalid type: integer `1`, expected variant identifier");
  // Surplus elements: each mode has its own text.
  EXPECT_EQ(text_error<Blob>(R"(["u",1,"s",2])"), "trailing characters at line 1 column 12");
  // A record of exact length names the count, in text and buffered content alike.
  EXPECT_EQ(text_error<ExactBlob>(R"(["u",1,"s",2])"),
            "invalid length 4, expected struct ExactBlob with 3 elements at line 1 column 13");
  // Each surplus element counts once, however it is built: three fields plus a list and an object
  // make 5.
  EXPECT_EQ(text_error<ExactBlob>(R"(["u",1,"s",[2],{}])"),
            "invalid length 5, expected struct ExactBlob with 3 elements at line 1 column 18");
  EXPECT_EQ(buffered_error<ExactBlob>(R"(["u",1,"s",[2],{}])"),
            "invalid length 5, expected struct ExactBlob with 3 elements");
  EXPECT_EQ(text_error<ExactBlob>(R"(["u",1])"),
            "invalid length 2, expected struct ExactBlob with 3 elements at line 1 column 7");
  EXPECT_TRUE(read<ExactBlob>(R"(["u",1,"s"])"));
  // The same surplus gives two wordings for a record without the length rule, one from buffered
  // content and one from a value tree.
  EXPECT_EQ(buffered_error<Blob>(R"(["u",1,"s",2])"),
            "invalid length 4, expected 3 elements in sequence");
  EXPECT_EQ(value_error<Blob>(R"(["u",1,"s",2])"),
            "invalid length 4, expected fewer elements in array");
  EXPECT_EQ(value_error<Blob>(R"(["u",1])"),
            "invalid length 2, expected struct Blob with 3 elements");
  // A unit inside buffered content may be an empty object; not in a value.
  EXPECT_EQ(buffered_error<Reason>(R"({"cancelled":{}})"), "ok");
  // The unit is accepted as null in each mode; the empty object is what separates them.
  EXPECT_EQ(value_error<Reason>(R"({"cancelled":{}})"), "invalid type: map, expected unit");

  // The single byte "x" is "eA==" in base64. On writing, the empty metadata and the content type
  // equal to its default are both dropped, and the tag moves to the front.
  auto a = read<Argument>(
      R"({"data":"eA==","source":"data","content_type":"application/octet-stream"})");
  ASSERT_TRUE(a);
  EXPECT_EQ(std::get<Data>(*a).data.value, "x");
  EXPECT_EQ(write(*a), R"({"source":"data","data":"eA=="})");
  // Base64 needs its padding. The error arises while the variant is matched against its collected
  // members, so it has no position.
  EXPECT_EQ(text_error<Argument>(R"({"source":"data","data":"eA"})"), "Invalid padding");
  // Inside a call the surrounding list adds path and position. Symbol 33 is the byte value of the
  // exclamation mark, and column 83 is the bracket that follows the object.
  EXPECT_EQ(
      text_error<Call>(
          R"({"function_call_id":"c","function_name":"f","inputs":[{"source":"data","data":"!"}]})"),
      "inputs[0]: Invalid symbol 33, offset 0. at line 1 column 83");
}

TEST(JsonRecord, Enumerations) {
  EXPECT_EQ(write(Reason::kFunctionError), "\"function_error\"");
  EXPECT_EQ(*read<Reason>(R"("cancelled")"), Reason::kCancelled);
  EXPECT_EQ(*read<Reason>(R"({"cancelled":null})"), Reason::kCancelled);
  // Read from text, the unit in the object form has to be null; an empty object passes in buffered
  // content alone.
  EXPECT_EQ(text_error<Reason>(R"({"cancelled":{}})"),
            "cancelled: invalid type: map, expected unit at line 1 column 13");
  // The map may hold a single key. Column 17 is the last letter of null, after which the closing
  // brace was due.
  EXPECT_EQ(text_error<Reason>(R"({"cancelled":null,"x":null})"),
            "expected value at line 1 column 17");
  EXPECT_EQ(text_error<Reason>("3"), "expected value at line 1 column 1");
  EXPECT_EQ(text_error<Reason>(R"("Cancelled")"),
            "unknown variant `Cancelled`, expected one of `internal_error`, `function_error`, "
            "`cancelled` at line 1 column 11");
  // The map is refused before its brace is consumed, so the column is still 0.
  EXPECT_EQ(text_error<State>(R"({"running":null})"),
            "invalid type: map, expected variant identifier at line 1 column 0");
  EXPECT_EQ(*read<State>(R"("exited")"), State::kExited);
}

TEST(JsonRecord, ExternallyTaggedPolicy) {
  // The lower-case, hyphenated spelling is what writing produces, although upper-case and braced
  // forms are accepted on reading.
  const char* id = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"secret_id":"s"})", "ok"},
      {R"({"secret_id":"s","version_policy":"active"})", "ok"},
      {R"({"secret_id":"s","version_policy":{"active":null}})", "ok"},
      {R"({"secret_id":"s","version_policy":{"pinned":{"version_id":"67E55044-10B1-426F-9247-BB680E5FE0C8","x":1}}})",
       "ok"},
      {R"({"secret_id":"s","version_policy":{"pinned":["{67e55044-10b1-426f-9247-bb680e5fe0c8}"]}})",
       "ok"},
      {R"({"secret_id":"s","version_policy":"pinned"})",
       "version_policy: invalid type: unit variant, expected struct variant at line 1 column 43"},
      {R"({"secret_id":"s","version_policy":{"active":1}})",
       "version_policy.active: invalid type: integer `1`, expected unit at line 1 column 45"},
      {R"({"secret_id":"s","version_policy":{"pinned":[]}})",
       "version_policy.pinned: invalid length 0, expected struct variant "
       "SecretVersionPolicy::Pinned with 1 element at line 1 column 46"},
      {R"({"secret_id":"s","version_policy":{"pinned":{}}})",
       "version_policy.pinned: missing field `version_id` at line 1 column 46"},
      {R"({"secret_id":"s","version_policy":{"pinned":{"version_id":"nope"}}})",
       "version_policy.pinned.version_id: UUID parsing failed: invalid length: expected length "
       "32 for simple format, found 4 at line 1 column 64"},
      {R"({"secret_id":"s","version_policy":{"pinned":{"version_id":5}}})",
       "version_policy.pinned.version_id: invalid type: integer `5`, expected a formatted UUID "
       "string at line 1 column 59"},
      {R"({"secret_id":"s","version_policy":"latest"})",
       "version_policy: unknown variant `latest`, expected `active` or `pinned` at line 1 column "
       "42"},
      {R"({"secret_id":"s","target":"T"})",
       "unknown field `target`, expected `secret_id` or `version_policy` at line 1 column 25"},
  };
  // An unknown key inside the pinned object is ignored, but one beside secret_id is an error,
  // because strict covers just the record that states it. Externally tagged content keeps its path
  // and positions, down to version_policy.pinned.version_id.
  for (const Case& c : cases) EXPECT_EQ(text_error<SecretRef>(c.text), c.error) << c.text;
  // Reads the identifier in upper case and expects it back in lower case, so the bytes and not the
  // spelling are stored.
  auto r = read<SecretRef>(
      std::string(R"({"secret_id":"s","version_policy":{"pinned":{"version_id":")") +
      "67E55044-10B1-426F-9247-BB680E5FE0C8" + R"("}}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(write(*r),
            std::string(R"({"secret_id":"s","version_policy":{"pinned":{"version_id":")") + id +
                R"("}}})");
  EXPECT_EQ(write(SecretRef{"s", Active{}}), R"({"secret_id":"s","version_policy":"active"})");
}

TEST(JsonRecord, UntaggedTriesAlternativesInOrder) {
  auto e = read<Event>(R"({"pid":5,"started_at":"t"})");
  ASSERT_TRUE(e);
  EXPECT_EQ(std::get<Started>(*e).pid, 5);
  // Anything that fails the first and keeps the second's rules is the second.
  e = read<Event>(R"({"pid":5,"exit_code":1})");
  ASSERT_TRUE(e);
  EXPECT_EQ(std::get<Exited>(*e).exit_code, 1);
  // An empty object lacks both required keys of Started and satisfies Exited, whose one key is
  // optional.
  EXPECT_TRUE(std::holds_alternative<Exited>(*read<Event>("{}")));
  // The reasons why each alternative failed are replaced by one message without a position.
  EXPECT_EQ(text_error<Event>(R"({"exit_code":"x"})"),
            "data did not match any variant of untagged enum RunProcessEvent");
  // A repeated key does not count as a match either: Started lacks its keys and Exited sees
  // exit_code twice.
  EXPECT_EQ(text_error<Event>(R"({"exit_code":1,"exit_code":2})"),
            "data did not match any variant of untagged enum RunProcessEvent");
  // Broken JSON is reported as such, with its position, and not as a failure to match.
  EXPECT_EQ(text_error<Event>(R"({"exit_code":1)"),
            "EOF while parsing an object at line 1 column 14");
}

TEST(JsonRecord, TriStateAndOmission) {
  auto absent = read<Update>("{}");
  auto null = read<Update>(R"({"network":null,"timeout":null})");
  auto set = read<Update>(R"({"network":"n","timeout":3})");
  ASSERT_TRUE(absent && null && set);
  EXPECT_FALSE(absent->network.has_value());
  // The outer optional is checked before the inner one is reached, since a plain comparison with
  // an empty optional would not tell null from absent.
  EXPECT_TRUE(null->network.has_value() && !null->network->has_value());
  EXPECT_EQ(write(*absent), "{}");
  // Just the tristate field writes its null; the null timeout has become an absent one.
  EXPECT_EQ(write(*null), R"({"network":null})");
  EXPECT_EQ(write(*set), R"({"network":"n","timeout":3})");
}

// A stream's output line, read again and again into one object.
struct OutputLine {
  std::string line;
  Value timestamp;
  std::optional<std::string> stream;
  std::int64_t fd = 1;
  std::vector<std::string> tags;
  // Compares every member, the generic value included, so that a leftover from an earlier read is
  // noticed in any field.
  friend bool operator==(const OutputLine&, const OutputLine&) = default;
};
// The default of fd matches its initializer, so a new object and one refilled from a text without
// the key agree.
COV_JSON_RECORD(OutputLine)
    .positional()
    .required("line", &OutputLine::line)
    .alias("text")
    .required("timestamp", &OutputLine::timestamp)
    .optional("stream", &OutputLine::stream)
    .defaulted("fd", &OutputLine::fd, 1)
    .defaulted("tags", &OutputLine::tags) COV_JSON_END

TEST(JsonRecord, ReadIntoReusesOneObjectLikeFreshReads) {
  struct Case {
    std::string text;
    std::string result;  // write() of the record, or the error
  } cases[] = {
      {R"({"line":"output line number 4711 of the run","timestamp":"2025-01-01T00:00:00.711Z",)"
       R"("stream":"stdout","fd":2,"tags":["a","b"]})",
       R"({"line":"output line number 4711 of the run","timestamp":"2025-01-01T00:00:00.711Z",)"
       R"("stream":"stdout","fd":2,"tags":["a","b"]})"},
      // Absent optional and defaulted fields come back as a fresh read sets
      // them; the value changes its type.
      {R"({"line":"short","timestamp":7})",
       R"({"line":"short","timestamp":7,"stream":null,"fd":1,"tags":[]})"},
      {R"({"text":"a\ttab, \u00e9 and \u00e9 \ud83d\ude00","timestamp":"\u0074","stream":null})",
       "{\"line\":\"a\\ttab, \xc3\xa9 and \xc3\xa9 \xf0\x9f\x98\x80\",\"timestamp\":\"t\","
       "\"stream\":null,\"fd\":1,\"tags\":[]}"},
      {" { \"timestamp\" : \"x\" ,\n \"stream\":\"stderr\", \"line\" : \"y\" } ",
       R"({"line":"y","timestamp":"x","stream":"stderr","fd":1,"tags":[]})"},
      {R"(["positional line","t","stderr"])",
       R"({"line":"positional line","timestamp":"t","stream":"stderr","fd":1,"tags":[]})"},
      // Keys near the expected ones: escaped, longer, shorter, repeated.
      {R"({"li\u006ee":"escaped key","timestamp":1})",
       R"({"line":"escaped key","timestamp":1,"stream":null,"fd":1,"tags":[]})"},
      {R"({"lines":1,"lin":2,"line":"x","timestamps":3,"timestamp":4})",
       R"({"line":"x","timestamp":4,"stream":null,"fd":1,"tags":[]})"},
      {R"({"line":"a","line":"b","timestamp":1})", "duplicate field `line` at line 1 column 18"},
      {R"({"text":"a","line":"b","timestamp":1})", "duplicate field `line` at line 1 column 18"},
      {R"({"line":"a"})", "missing field `timestamp` at line 1 column 12"},
      {R"({"line":"after an error","timestamp":"t"})",
       R"({"line":"after an error","timestamp":"t","stream":null,"fd":1,"tags":[]})"},
      {R"({"line":5,"timestamp":1})",
       "line: invalid type: integer `5`, expected a string at line 1 column 9"},
      {"{\"line\":\"bad \xff byte\",\"timestamp\":1}",
       "line: invalid unicode code point at line 1 column 20"},
      {R"({"line":"a","timestamp":1,"stream":"s"} x)", "trailing characters at line 1 column 41"},
      {R"({"line":"a","timestamp":1,"stream":"s",})", "trailing comma at line 1 column 40"},
      {R"({"line":"unterminated)", "line: EOF while parsing a string at line 1 column 21"},
  };
  // One object goes through all rows, also those that fail, so a good row after an error checks
  // that nothing of the failed read remains.
  OutputLine reused;
  for (const Case& c : cases) {
    auto fresh = read<OutputLine>(c.text);
    auto into = read_into(c.text, reused);
    ASSERT_EQ(bool(fresh), bool(into)) << c.text;
    // A failing row compares just the two messages. What the reused object holds after an error is
    // not checked.
    if (!fresh) {
      EXPECT_EQ(fresh.error().text_with_path(), c.result) << c.text;
      EXPECT_EQ(into.error().text_with_path(), c.result) << c.text;
      continue;
    }
    EXPECT_EQ(write(*fresh), c.result) << c.text;
    EXPECT_TRUE(reused == *fresh) << c.text << " read into: " << write(reused);
    // The same document as a generic value reads alike.
    auto from_tree = from_value<OutputLine>(*parse(c.text));
    ASSERT_TRUE(from_tree) << c.text;
    EXPECT_TRUE(*from_tree == *fresh) << c.text;
  }
}

// Writing a record follows its description, but a value tree sorts its keys, so created_at comes
// before sandbox_id here. Reading the tree back finds fields by key and does not need their order.
TEST(JsonRecord, ToValueSortsKeys) {
  Sandbox s{"id1", "running", 3, Value()};
  EXPECT_EQ(write(to_value(s)),
            R"({"created_at":null,"sandbox_id":"id1","status":"running","timeout_secs":3})");
  auto back = from_value<Sandbox>(to_value(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->sandbox_id, "id1");
}

}  // namespace cov::json::test
