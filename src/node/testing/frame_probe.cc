// Probe classes and functions of the test module: each row drives one path
// of the frame so that the JavaScript tests can observe it.
#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "node/frame.h"

namespace cov::node {
namespace {

// The label is the only state of a probe. Methods that return it, or put it before their result,
// show that a call reached the right native object.
struct Probe {
  std::string label;
};
// Has the same layout as Probe but is a separate type with its own ClassTraits, so a mix-up of the
// two can only be noticed by the type tag, not by the contents.
struct ProbeChild {
  std::string label;
};

struct FileWrite {
  std::string path;
  std::vector<unsigned char> content;
};
struct Transfer {
  std::string from;
  std::string to;
};
// Only function_service_url is required by its type. The build arguments are a list of pairs
// rather than a map, so show_options prints them in the order in which they are stored.
struct AgentOptions {
  std::string function_service_url;
  std::optional<std::string> agent_id;
  std::optional<uint32_t> heartbeat_interval_ms;
  std::optional<int64_t> io_transfer_timeout_ms;
  std::optional<std::vector<std::pair<std::string, std::string>>> build_args;
};
struct BuildOptions {
  uint32_t count = 0;
};

// A missing stream is left out of the JavaScript object altogether; see ToJs below.
struct ProbeEvent {
  std::string event_type;
  std::optional<std::string> stream;
  std::string message;
};

}  // namespace

// An explicit specialization must stand in a namespace that encloses its template, so the unnamed
// namespace is closed above and opened again after these. The name must equal the one in the
// ClassRecords below, because bare_child looks the constructor up by it.
template <>
struct ClassTraits<Probe> {
  static constexpr const char* name = "FrameProbe";
  static constexpr napi_type_tag tag{0x6c1f0a9e3b2d4c57ULL, 0x9a8e7f6d5c4b3a21ULL};
};
template <>
struct ClassTraits<ProbeChild> {
  static constexpr const char* name = "FrameProbeChild";
  // Must differ from the tag of Probe: foreign_child relies on the two classes being told apart by
  // it.
  static constexpr napi_type_tag tag{0x1d2c3b4a59687706ULL, 0xf0e1d2c3b4a59687ULL};
};

// Turns one event into a plain object, for the callback of frameProbeBuild. Each Node-API step is
// checked, and the first failure ends the conversion with its error.
template <>
struct ToJs<ProbeEvent> {
  static Result<napi_value> convert(napi_env env, ProbeEvent&& e) {
    napi_value obj = nullptr;
    napi_status st = napi_create_object(env, &obj);
    if (st != napi_ok) return fail(st, "Failed to create napi Object");
    auto type = make_string(env, e.event_type);
    if (!type) return fail(std::move(type.error()));
    if (auto s = set_named(env, obj, "eventType", *type); !s) return fail(std::move(s.error()));
    // Without a stream the property is never set, so it is absent rather than null. The event
    // {"status", nullopt, "step 1"} becomes {eventType: "status", message: "step 1"}.
    if (e.stream) {
      auto stream = make_string(env, *e.stream);
      if (!stream) return fail(std::move(stream.error()));
      if (auto s = set_named(env, obj, "stream", *stream); !s) return fail(std::move(s.error()));
    }
    auto message = make_string(env, e.message);
    if (!message) return fail(std::move(message.error()));
    if (auto s = set_named(env, obj, "message", *message); !s) return fail(std::move(s.error()));
    return obj;
  }
};

namespace {

using Text = cov::expected<std::string, binding::JsError>;
template <class T>
using AsyncResult = rt::Task<cov::expected<T, binding::JsError>>;

// A converter in the form the rows expect: `type` names the C++ value and `from` reads it out of a
// JavaScript value. It can be given to a row directly or wrapped, as TransferArg is in
// arg::ArrayOf.
struct FileWriteArg {
  using type = FileWrite;
  static Result<type> from(napi_env env, napi_value v) {
    return read_object<FileWrite>(env, v, "FilesystemFileWrite",
                                  field<&FileWrite::path, arg::Str>("path"),
                                  field<&FileWrite::content, arg::Bytes>("content"));
  }
};
struct TransferArg {
  using type = Transfer;
  static Result<type> from(napi_env env, napi_value v) {
    return read_object<Transfer>(env, v, "FilesystemPathTransfer",
                                 field<&Transfer::from, arg::Str>("from"),
                                 field<&Transfer::to, arg::Str>("to"));
  }
};
// Optional members name the converter of the bare value, arg::Str for agent_id and not
// arg::OptStr; that they may be missing is expressed by the std::optional type of the member.
struct AgentOptionsArg {
  using type = AgentOptions;
  static Result<type> from(napi_env env, napi_value v) {
    return read_object<AgentOptions>(
        env, v, "FunctionAgentOptions",
        field<&AgentOptions::function_service_url, arg::Str>("functionServiceUrl"),
        field<&AgentOptions::agent_id, arg::Str>("agentId"),
        field<&AgentOptions::heartbeat_interval_ms, arg::U32>("heartbeatIntervalMs"),
        field<&AgentOptions::io_transfer_timeout_ms, arg::I64>("ioTransferTimeoutMs"),
        field<&AgentOptions::build_args, arg::StringMap>("buildArgs"));
  }
};
struct BuildOptionsArg {
  using type = BuildOptions;
  static Result<type> from(napi_env env, napi_value v) {
    return read_object<BuildOptions>(env, v, "SandboxImageBuildOptionsJs",
                                     field<&BuildOptions::count, arg::U32>("count"));
  }
};

// Makes a missing value visible in the text. An optional holding false gives "false" and one
// holding 0 gives "0", so neither is confused with nullopt, which gives "absent".
template <class T>
std::string show(const std::optional<T>& v) {
  return v ? fmt::format("{}", *v) : std::string("absent");
}

cov::expected<std::unique_ptr<Probe>, binding::JsError> make_probe(
    std::string label, std::optional<std::string> note) {
  // The note "refuse" makes the constructor fail with a structured error, so tests can see how a
  // factory's failure reaches JavaScript. Other notes are accepted and ignored.
  if (note && *note == "refuse") {
    return cov::unexpected(binding::JsError::with(
        binding::JsStatus::GenericFailure,
        R"({"category":"sdk_usage","message":"refused by the probe","status":null})"));
  }
  return std::make_unique<Probe>(Probe{std::move(label)});
}
cov::expected<std::unique_ptr<ProbeChild>, binding::JsError> make_child_native(std::string label) {
  return std::make_unique<ProbeChild>(ProbeChild{std::move(label)});
}

// Reads the name from the traits and nothing from the instance.
Text tag(const Probe&) { return std::string(ClassTraits<Probe>::name); }
Text label(const Probe& p) { return p.label; }
Text child_label(const ProbeChild& c) { return c.label; }
// From here on, each show function receives a value that its row's converter has already produced
// and returns it as text, so a test compares what C++ received with what JavaScript passed.
Text show_str(const Probe&, std::string s) { return s; }
Text show_opt_str(const Probe&, std::optional<std::string> s) { return show(s); }
Text show_bool(const Probe&, bool b) { return fmt::format("{}", b); }
Text show_opt_bool(const Probe&, std::optional<bool> b) { return show(b); }
Text show_f64(const Probe&, double d) { return fmt::format("{}", d); }
Text show_opt_f64(const Probe&, std::optional<double> d) { return show(d); }
Text show_u32(const Probe&, uint32_t v) { return fmt::format("{}", v); }
Text show_opt_u32(const Probe&, std::optional<uint32_t> v) { return show(v); }
Text show_i32(const Probe&, int32_t v) { return fmt::format("{}", v); }
Text show_i64(const Probe&, int64_t v) { return fmt::format("{}", v); }
// Writes two lowercase hex digits for each byte, keeping leading zeros: the bytes 0, 10 and 255
// give "000aff". An empty buffer gives an empty string.
Text show_bytes(const Probe&, std::vector<unsigned char> b) {
  std::string out;
  for (unsigned char c : b) fmt::format_to(std::back_inserter(out), "{:02x}", c);
  return out;
}
// Shows the size of the content, not the content: path "a.txt" with three bytes gives "a.txt:3".
Text show_record(const Probe&, FileWrite w) {
  return fmt::format("{}:{}", w.path, w.content.size());
}
// Two transfers, a to b and c to d, give "a>b;c>d"; an empty array gives an empty string.
Text show_transfers(const Probe&, std::vector<Transfer> ts) {
  std::vector<std::string> parts;
  for (auto& t : ts) parts.push_back(t.from + ">" + t.to);
  return fmt::format("{}", fmt::join(parts, ";"));
}
Text show_names(const Probe&, std::vector<std::string> names) {
  return fmt::format("{}", fmt::join(names, ";"));
}
// Joins the five fields with bars. URL "u", agent "a", no heartbeat, a timeout of 50 and the build
// argument k=v give "u|a|absent|50|k=v". An empty set of build arguments leaves the last field
// empty, while a missing one shows "absent".
Text show_options(const Probe&, AgentOptions o) {
  std::string args = "absent";
  if (o.build_args) {
    std::vector<std::string> kv;
    for (auto& [k, v] : *o.build_args) kv.push_back(k + "=" + v);
    args = fmt::format("{}", fmt::join(kv, ","));
  }
  return fmt::format("{}|{}|{}|{}|{}", o.function_service_url, show(o.agent_id),
                     show(o.heartbeat_interval_ms), show(o.io_transfer_timeout_ms), args);
}

// Returns an instance built around a native object that C++ already made, and hands its ownership
// to construct.
Result<napi_value> make_child(napi_env env, const Probe&, std::string label) {
  return construct<ProbeChild>(env, std::make_unique<ProbeChild>(ProbeChild{std::move(label)}));
}

// Instances whose native object is missing, or belongs to another class:
// the only receivers that pass V8's own receiver check and still must be
// refused by unwrap.
Result<napi_value> bare_child(napi_env env, const Probe&) {
  auto ctor = class_constructor(env, ClassTraits<ProbeChild>::name);
  if (!ctor) return fail(std::move(ctor.error()));
  napi_value instance = nullptr;
  // Has to be open while napi_new_instance runs. The constructor's row declares a string argument,
  // yet it is called here with none, and the instance must come back without a native object.
  FactoryScope scope;
  napi_status st = napi_new_instance(env, *ctor, 0, nullptr, &instance);
  if (st != napi_ok) return fail(st, "Failed to construct class `FrameProbeChild`");
  return instance;
}
// Starts from a bare child and wraps a Probe in it, so the object is a FrameProbeChild to
// JavaScript but carries the native type of the other class. The Probe is a copy, which the new
// instance owns independently of p.
Result<napi_value> foreign_child(napi_env env, const Probe& p) {
  auto instance = bare_child(env, p);
  if (!instance) return instance;
  auto w = wrap<Probe>(env, *instance, std::make_unique<Probe>(p), "Failed to wrap");
  if (!w) return fail(std::move(w.error()));
  return instance;
}

// Reads the label before any suspension. If an await were added ahead of this line, the label
// would have to be copied first, since c refers to the native object.
AsyncResult<std::string> child_echo(const ProbeChild& c, std::string s) {
  co_return c.label + ":" + s;
}

// Passes both strings through untouched; the text is not parsed or checked here.
AsyncResult<binding::JsonResult> json(const Probe&, std::string trace_id, std::string text) {
  co_return binding::JsonResult{std::move(trace_id), std::move(text)};
}
AsyncResult<binding::FileReadResult> file(const Probe&, std::string trace_id,
                                          std::vector<unsigned char> data,
                                          std::optional<std::string> content_id,
                                          std::optional<double> full_size) {
  co_return binding::FileReadResult{std::move(trace_id), std::move(data), std::move(content_id),
                                    full_size};
}
AsyncResult<std::string> text(const Probe& p, std::string s) { co_return p.label + ":" + s; }
AsyncResult<Undefined> undef(const Probe&) { co_return Undefined{}; }

// Builds the message as JSON text. The doubled braces are literal ones in a fmt pattern, and a
// missing status is written as a bare null: "connection", "stream broke" and nullopt give
// {"category":"connection","message":"stream broke","status":null}.
binding::JsError category_error(const std::string& category, const std::string& message,
                                std::optional<uint32_t> status) {
  return binding::JsError::with(
      binding::JsStatus::GenericFailure,
      fmt::format(R"({{"category":"{}","message":"{}","status":{}}})", category, message,
                  status ? std::to_string(*status) : "null"));
}

// Returns its error as a value, in contrast to panic, which throws.
AsyncResult<binding::JsonResult> fail_with(const Probe&, std::string category, std::string message,
                                           std::optional<uint32_t> status) {
  co_return cov::unexpected(category_error(category, message, status));
}

AsyncResult<std::string> panic(const Probe&, std::optional<std::string> text) {
  // Suspends once, so the exception leaves a coroutine that has been resumed by its executor and
  // not one still in its first step.
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  // Covers both kinds of exception: one derived from std::exception that carries a text, and an
  // int, which a handler for std::exception does not match and only a catch-all or a handler for
  // int receives.
  if (text) throw std::runtime_error(*text);
  throw 42;
}

// Lets the JavaScript thread drain while events are still produced.
rt::Task<void> yield_now() {
  // Posting to the coroutine's own executor suspends it and queues its continuation there, so
  // other work on that executor gets a turn.
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

// Emits {"seq":0} up to {"seq":count-1} in order, then finishes with a text result. A count of 0
// emits nothing and still succeeds.
AsyncResult<std::string> stream(const Probe&, uint32_t count, Emitter<std::string> emit) {
  for (uint32_t i = 0; i < count; ++i) {
    emit(fmt::format(R"({{"seq":{}}})", i));
    // True at i = 4095, 8191 and so on, so a stream of up to 4095 events never pauses and one of
    // 4096 pauses once. The receiver's state is checked only here, so up to 4096 further events
    // may be emitted after it turns inactive.
    if (i % 4096 == 4095) {
      if (!emit.active()) break;
      co_await yield_now();
    }
  }
  // Carries the count that was asked for, also when the loop ended early.
  co_return fmt::format("trace-{}", count);
}

// Emits all its events before it fails, so a test can check that events and a final error both
// arrive. Unlike stream, it does not pause within the loop, and a count of 0 gives the error
// alone.
AsyncResult<std::string> stream_fail(const Probe&, uint32_t count, Emitter<std::string> emit) {
  for (uint32_t i = 0; i < count; ++i) emit(fmt::format(R"({{"seq":{}}})", i));
  co_await yield_now();
  co_return cov::unexpected(category_error("connection", "stream broke", std::nullopt));
}

Text describe(std::string s) { return "described:" + s; }

AsyncResult<std::string> async_text(std::string s) { co_return "async:" + s; }

AsyncResult<std::string> build(BuildOptions o, Emitter<ProbeEvent> emit) {
  for (uint32_t i = 0; i < o.count; ++i) {
    if (i % 2 == 0) {
      emit(ProbeEvent{"build_log", "stdout", fmt::format("line {}", i)});
    } else {
      emit(ProbeEvent{"status", std::nullopt, fmt::format("step {}", i)});
    }
  }
  co_await yield_now();
  co_return fmt::format(R"({{"events":{}}})", o.count);
}

// Empty on purpose of structure: the rows follow in a second record of the same name, the
// arrangement that NativeSandboxClient uses too.
const ClassRecord kProbeClass("FrameProbe", {});
// Sorted by the bytes of the names, which puts capitals first: "Tag" comes before "bool", and
// "optU32" before "options". The converters of a row must match the parameters of its function in
// order, leaving out the receiver, the napi_env and the Emitter.
const ClassRecord kProbeMembers(
    "FrameProbe",
    {
        sync_method<Probe, &tag>("Tag"),
        sync_method<Probe, &show_bool, arg::Bool>("bool"),
        sync_method<Probe, &show_bytes, arg::Bytes>("bytes"),
        constructor_record<Probe, &make_probe, arg::Str, arg::OptStr>(),
        sync_method<Probe, &show_f64, arg::F64>("f64"),
        async_method<Probe, &fail_with, arg::Str, arg::Str, arg::OptU32>("failWith"),
        async_method<Probe, &file, arg::Str, arg::Bytes, arg::OptStr, arg::OptF64>("file"),
        sync_method<Probe, &show_i32, arg::I32>("i32"),
        sync_method<Probe, &show_i64, arg::I64>("i64"),
        async_method<Probe, &json, arg::Str, arg::Str>("json"),
        sync_method<Probe, &label>("label"),
        sync_method<Probe, &bare_child>("makeBareChild"),
        sync_method<Probe, &make_child, arg::Str>("makeChild"),
        sync_method<Probe, &foreign_child>("makeForeignChild"),
        sync_method<Probe, &show_names, arg::ArrayOf<arg::Str>>("names"),
        sync_method<Probe, &show_opt_bool, arg::OptBool>("optBool"),
        sync_method<Probe, &show_opt_f64, arg::OptF64>("optF64"),
        sync_method<Probe, &show_opt_str, arg::OptStr>("optStr"),
        sync_method<Probe, &show_opt_u32, arg::OptU32>("optU32"),
        sync_method<Probe, &show_options, AgentOptionsArg>("options"),
        async_method<Probe, &panic, arg::OptStr>("panic"),
        sync_method<Probe, &show_record, FileWriteArg>("record"),
        sync_method<Probe, &show_str, arg::Str>("str"),
        stream_method<Probe, &stream, std::string, arg::Callback, arg::U32>("stream"),
        stream_method<Probe, &stream_fail, std::string, arg::Callback, arg::U32>("streamFail"),
        async_method<Probe, &text, arg::Str>("text"),
        sync_method<Probe, &show_transfers, arg::ArrayOf<TransferArg>>("transfers"),
        sync_method<Probe, &show_u32, arg::U32>("u32"),
        async_method<Probe, &undef>("undef"),
    });

// Declares the class and its rows in a single record, the other form beside the split one of
// FrameProbe.
const ClassRecord kChildClass("FrameProbeChild",
                              {
                                  constructor_record<ProbeChild, &make_child_native, arg::Str>(),
                                  async_method<ProbeChild, &child_echo, arg::Str>("echo"),
                                  sync_method<ProbeChild, &child_label>("label"),
                              });

// Free functions have no receiver, so these records name no class. Each pairs a camel-case name
// with a snake-case one.
const FunctionRecord kDescribe("frameProbeDescribe", "frame_probe_describe",
                               sync_function<&describe, arg::Str>());
const FunctionRecord kAsyncText("frameProbeText", "frame_probe_text",
                                async_function<&async_text, arg::Str>());
// The callback is optional here, whereas the probe's stream methods use arg::Callback. Events are
// ProbeEvent values that pass through ToJs, not ready-made strings.
const FunctionRecord kBuild(
    "frameProbeBuild", "frame_probe_build",
    stream_function<&build, ProbeEvent, arg::OptCallback, BuildOptionsArg>());

}  // namespace
}  // namespace cov::node
