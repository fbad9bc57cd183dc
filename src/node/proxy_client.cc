// NativeSandboxProxyClient: the JavaScript class over one sandbox's data
// plane. Each row converts its arguments, runs one operation of
// src/sdk/proxy (under the binding retry unless it starts a run or a
// follow) and hands back a record as JSON text, a listing with sorted keys,
// file bytes, run events, or the bare trace id. Streamed rows deliver each
// event to the callback before their promise settles.
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "binding/result_records.h"
#include "binding/result_text.h"
#include "node/frame.h"
#include "node/proxy_bridge.h"
#include "node/text_batch.h"
#include "sdk/client/config.h"
#include "sdk/client/method_policy.h"
#include "sdk/proxy/proxy.h"

namespace cov::node {
namespace {

struct ProxyClient {
  sdk::proxy::DataPlaneClient dp;
  std::string base_url;
};

// The result of runProcess: {traceId, events}, in that order.
struct RunProcessResult {
  std::string trace_id;
  std::vector<std::string> events;
};

}  // namespace

template <>
struct ClassTraits<ProxyClient> {
  static constexpr const char* name = "NativeSandboxProxyClient";
  static constexpr napi_type_tag tag{0x5b7e2d9c1a4f3e68ULL, 0xd2c4a6e8f0b13579ULL};
};

template <>
struct ToJs<RunProcessResult> {
  static Result<napi_value> convert(napi_env env, RunProcessResult&& r) {
    auto made = object_with_trace(env, r.trace_id);
    if (!made) return fail(std::move(made.error()));
    napi_value obj = *made;
    auto events = make_string_array(env, std::move(r.events));
    if (!events) return fail(std::move(events.error()));
    if (auto s = set_named(env, obj, "events", *events); !s) return fail(std::move(s.error()));
    return obj;
  }
};

namespace {

using binding::JsResult;
using binding::listing_text;
using binding::record_text;
using binding::trace_text;
using AsyncJson = rt::Task<JsResult<binding::JsonResult>>;
using AsyncTrace = rt::Task<JsResult<std::string>>;
using Events = Emitter<TextBatch>;

// A process reference: a PID or a managed name.
struct Ref {
  using type = sdk::proxy::ProcessRef;
  static Result<type> from(napi_env env, napi_value v) {
    auto s = arg::Str::from(env, v);
    if (!s) return fail(std::move(s.error()));
    return sdk::proxy::process_ref_from_text(*s);
  }
};

// Bytes handed on as the operation's text.
struct BytesText {
  using type = std::string;
  static Result<type> from(napi_env env, napi_value v) {
    auto b = arg::Bytes::from(env, v);
    if (!b) return fail(std::move(b.error()));
    return std::string(reinterpret_cast<const char*>(b->data()), b->size());
  }
};

// Retried only when the request never left: the same bytes written twice
// would corrupt the process's input.
inline constexpr struct Unsent {
  static constexpr bool repeats = true;
  template <class Attempt>
  auto operator()(Attempt attempt) const {
    return sdk::proxy::retry_unsent(std::move(attempt));
  }
} unsent;

// A file's bytes as a Buffer.
inline constexpr struct FileBytes {
  JsResult<binding::FileReadResult> operator()(sdk::Result<sdk::Traced<std::string>> r) const {
    if (!r) return cov::unexpected(binding::to_js_error(r.error()));
    const std::string& bytes = r->value;
    return binding::FileReadResult{std::move(r->trace_id),
                                   std::vector<unsigned char>(bytes.begin(), bytes.end()),
                                   std::nullopt, std::nullopt};
  }
} file_bytes;

// ---- Construction -------------------------------------------------------------

JsResult<std::unique_ptr<ProxyClient>> native_object(sdk::SdkClient client,
                                                     sdk::proxy::SandboxProxyEndpoint ep,
                                                     std::optional<std::string> routing_hint) {
  std::string base = ep.base_url;
  return std::make_unique<ProxyClient>(ProxyClient{
      sdk::proxy::DataPlaneClient{std::move(client), ep.base_url, std::move(ep.host_header),
                                  std::move(routing_hint), std::move(ep.sandbox_id_header)},
      std::move(base)});
}

JsResult<std::unique_ptr<ProxyClient>> make_proxy_client(
    std::string proxy_url, std::string sandbox_id, std::optional<std::string> api_key,
    std::optional<std::string> organization_id, std::optional<std::string> project_id,
    std::optional<std::string> routing_hint, std::optional<std::string> user_agent,
    std::optional<double> request_timeout_sec) {
  auto ep = sdk::proxy::derive_sandbox_proxy_endpoint(proxy_url, sandbox_id);
  if (!ep) return cov::unexpected(binding::to_js_error(ep.error()));
  auto config = sdk::client_config(
      ep->base_url, {std::move(api_key), std::move(organization_id), std::move(project_id),
                     std::move(user_agent), request_timeout_sec});
  if (!config) return cov::unexpected(binding::to_js_error(config.error()));
  auto client = sdk::build_sdk_client(std::move(*config));
  if (!client) return cov::unexpected(binding::to_js_error(client.error()));
  return native_object(std::move(*client), std::move(*ep), std::move(routing_hint));
}

JsResult<std::string> base_url(const ProxyClient& self) { return self.base_url; }

// ---- Followed output -------------------------------------------------------------

// Each batch of event texts (one network read's worth, decoded) is queued
// in one go, its buffers traded for those of a batch already delivered: the
// JavaScript thread is woken once for many events instead of once per
// event. Before each read the stream waits for room in the queue, so a slow
// callback holds the stream back instead of letting it queue without bound.
sdk::proxy::TextBatchSink forward_texts(const Events& emit) {
  return [emit](http::sse::DataBatch& texts) { emit_texts(emit, texts); };
}

sdk::proxy::SinkRoom room_of(const Events& emit) {
  return [emit] { return emit.room(); };
}

rt::Task<JsResult<std::string>> follow_with(sdk::proxy::OutputStream which,
                                            sdk::proxy::DataPlaneClient c, std::string ref,
                                            Events emit) {
  auto p = sdk::proxy::process_ref_from_text(ref);
  co_return trace_text(
      co_await sdk::proxy::follow_output_texts(c, p, which, forward_texts(emit), room_of(emit)));
}

// Followed once; never retried, never resumed.
AsyncTrace follow_output(const ProxyClient& self, std::string ref, Events emit) {
  sdk::proxy::DataPlaneClient c = self.dp;
  co_return co_await follow_with(sdk::proxy::OutputStream::Output, c, ref, emit);
}

AsyncTrace follow_stderr(const ProxyClient& self, std::string ref, Events emit) {
  sdk::proxy::DataPlaneClient c = self.dp;
  co_return co_await follow_with(sdk::proxy::OutputStream::Stderr, c, ref, emit);
}

AsyncTrace follow_stdout(const ProxyClient& self, std::string ref, Events emit) {
  sdk::proxy::DataPlaneClient c = self.dp;
  co_return co_await follow_with(sdk::proxy::OutputStream::Stdout, c, ref, emit);
}

// ---- Runs ------------------------------------------------------------------------

rt::Task<JsResult<RunProcessResult>> run_process(const ProxyClient& self,
                                                 std::string request_json) {
  sdk::proxy::DataPlaneClient c = self.dp;
  auto request = binding::parse_json_argument(request_json);
  if (!request) co_return cov::unexpected(std::move(request.error()));
  // The streamed road, its events gathered: the whole run is the result.
  // The texts are handed on by decoding threads, which may outlive this
  // frame when the call is torn down: they share the list, not the frame.
  auto events = std::make_shared<std::vector<std::string>>();
  sdk::proxy::TextBatchSink gather = [events](http::sse::DataBatch& texts) {
    for (std::size_t i = 0; i < texts.size(); ++i) events->emplace_back(texts[i]);
  };
  auto trace = co_await sdk::proxy::run_process_texts(c, *request, std::move(gather));
  if (!trace) co_return cov::unexpected(binding::to_js_error(trace.error()));
  co_return RunProcessResult{std::move(*trace), std::move(*events)};
}

AsyncTrace run_process_streaming(const ProxyClient& self, std::string request_json, Events emit) {
  sdk::proxy::DataPlaneClient c = self.dp;
  auto request = binding::parse_json_argument(request_json);
  if (!request) co_return cov::unexpected(std::move(request.error()));
  co_return trace_text(
      co_await sdk::proxy::run_process_texts(c, *request, forward_texts(emit), room_of(emit)));
}

// ---- Signals ---------------------------------------------------------------------

// A function of its own: a fraction is cut toward zero as Node-API's 32-bit
// conversion does (9.7 is 9), but a number outside the signed 32-bit range,
// NaN or an infinity is refused: that conversion would turn 2^32+9 into 9
// (SIGKILL) and NaN into 0.
rt::Task<binding::JsResult<binding::JsonResult>> send_signal(const ProxyClient& self,
                                                             std::string ref, double number) {
  sdk::proxy::DataPlaneClient c = self.dp;
  const double whole = std::trunc(number);
  if (!(whole >= -2147483648.0 && whole <= 2147483647.0)) {
    co_return cov::unexpected(binding::make_js_error(
        "sdk_usage", std::nullopt, "signal must be a number from -2147483648 to 2147483647"));
  }
  const auto signal = static_cast<std::int32_t>(whole);
  auto p = sdk::proxy::process_ref_from_text(ref);
  co_return binding::record_text(
      co_await sdk::retry_sdk_call([&] { return sdk::proxy::send_signal(c, p, signal); }));
}

// ---- Files -----------------------------------------------------------------------

// A function of its own: the operation takes the paths the other way round
// and an optional progress channel.
AsyncTrace upload_file(const ProxyClient& self, std::string remote_path, std::string local_path) {
  sdk::proxy::DataPlaneClient c = self.dp;
  co_return trace_text(co_await sdk::retry_sdk_call(
      [&] { return sdk::proxy::upload_file(c, local_path, remote_path); }));
}

// ---- The class table (byte-wise order of names) ------------------------------------

// A method that runs one operation on the data-plane client.
template <auto Op, auto Retry, auto Render, class... Cs>
PropertyRecord dp_method(const char* name) {
  return op_method<ProxyClient, &ProxyClient::dp, Op, Retry, Render, Cs...>(name);
}

const ClassRecord kProxyClientClass("NativeSandboxProxyClient", {});
const ClassRecord kProxyClientMethods(
    "NativeSandboxProxyClient",
    {
        sync_method<ProxyClient, &base_url>("baseUrl"),
        dp_method<&sdk::proxy::close_stdin, retried, trace_text, Ref>("closeStdin"),
        constructor_record<ProxyClient, &make_proxy_client, arg::Str, arg::Str, arg::OptStr,
                           arg::OptStr, arg::OptStr, arg::OptStr, arg::OptStr, arg::OptF64>(),
        dp_method<&sdk::proxy::create_pty_session, retried, record_text, arg::Json<json::Value>>(
            "createPtySession"),
        dp_method<&sdk::proxy::delete_file, retried, trace_text, arg::Str>("deleteFile"),
        dp_method<&sdk::proxy::delete_pty_session, retried, trace_text, arg::Str>(
            "deletePtySession"),
        stream_method<ProxyClient, &follow_output, TextBatch, arg::Callback, arg::Str>(
            "followOutput"),
        stream_method<ProxyClient, &follow_stderr, TextBatch, arg::Callback, arg::Str>(
            "followStderr"),
        stream_method<ProxyClient, &follow_stdout, TextBatch, arg::Callback, arg::Str>(
            "followStdout"),
        dp_method<&sdk::proxy::get_output, retried, record_text, Ref>("getOutput"),
        dp_method<&sdk::proxy::get_process, retried, record_text, Ref>("getProcess"),
        dp_method<&sdk::proxy::get_stderr, retried, record_text, Ref>("getStderr"),
        dp_method<&sdk::proxy::get_stdout, retried, record_text, Ref>("getStdout"),
        dp_method<&sdk::proxy::check_health, retried, record_text>("health"),
        dp_method<&sdk::proxy::get_daemon_info, retried, record_text>("info"),
        dp_method<&sdk::proxy::kill_process, retried, trace_text, Ref>("killProcess"),
        dp_method<&sdk::proxy::list_directory, retried, record_text, arg::Str>("listDirectory"),
        dp_method<&sdk::proxy::list_processes, retried, listing_text>("listProcesses"),
        dp_method<&sdk::proxy::read_file, retried, file_bytes, arg::Str>("readFile"),
        dp_method<&sdk::proxy::restart_process, retried, record_text, Ref>("restartProcess"),
        async_method<ProxyClient, &run_process, arg::Str>("runProcess"),
        stream_method<ProxyClient, &run_process_streaming, TextBatch, arg::Callback, arg::Str>(
            "runProcessStreaming"),
        async_method<ProxyClient, &send_signal, arg::Str, arg::F64>("sendSignal"),
        dp_method<&sdk::proxy::start_process, retried, record_text, arg::Json<json::Value>>(
            "startProcess"),
        async_method<ProxyClient, &upload_file, arg::Str, arg::Str>("uploadFile"),
        dp_method<&sdk::proxy::write_file, retried, trace_text, arg::Str, BytesText>("writeFile"),
        dp_method<&sdk::proxy::write_stdin, unsent, trace_text, Ref, BytesText>("writeStdin"),
    });

}  // namespace

Result<napi_value> connect_proxy(napi_env env, const sdk::SdkClient& sandbox_api_client,
                                 std::string proxy_url, std::string sandbox_id,
                                 std::optional<std::string> routing_hint,
                                 std::optional<double> request_timeout_sec) {
  auto ep = sdk::proxy::derive_sandbox_proxy_endpoint(proxy_url, sandbox_id);
  if (!ep) return fail(from_js_error(binding::to_js_error(ep.error())));
  std::optional<sdk::Duration> timeout;
  if (request_timeout_sec) {
    auto t = sdk::parse_request_timeout(*request_timeout_sec);
    if (!t) return fail(from_js_error(binding::to_js_error(t.error())));
    timeout = *t;
  }
  // Only the timeout given here applies, not the sandbox client's own.
  auto client = sdk::proxy::new_sandbox_proxy_client(sandbox_api_client, ep->base_url, timeout);
  if (!client) return fail(from_js_error(binding::to_js_error(client.error())));
  auto native = native_object(std::move(*client), std::move(*ep), std::move(routing_hint));
  if (!native) return fail(from_js_error(std::move(native.error())));
  return construct<ProxyClient>(env, std::move(*native));
}

}  // namespace cov::node
