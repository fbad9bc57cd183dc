// src/sdk/proxy owns the data plane of one sandbox: the client that talks to
// the sandbox's proxy (routing headers, endpoint derivation, proxy choice),
// event streams, process references and managed names, the daemon's wire
// records (records.h), and every operation on processes, output, files, PTY
// sessions, daemon information, health and blob signing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json/json.h"
#include "http/http.h"
#include "http/sse.h"
#include "runtime/runtime.h"
#include "sdk/client/client.h"
#include "sdk/client/method_policy.h"
#include "sdk/client/request.h"
#include "sdk/client/sdk_error.h"
#include "sdk/proxy/endpoint.h"
#include "sdk/proxy/records.h"

namespace cov::sdk::proxy {

// --- the data-plane client -------------------------------------------------------

// Immutable; copies share the HTTP client. `base_url` is the proxy base every
// path is appended to (the SdkClient's own for clients built from a proxy
// URL; connect_sandbox_proxy keeps the base client's HTTP client and sets it).
struct DataPlaneClient {
  SdkClient client;
  std::string base_url;
  std::optional<std::string> host_header;
  std::optional<std::string> routing_hint;
  std::optional<std::string> sandbox_id;
};

inline constexpr std::string_view kSandboxProxyUrlVariable = "COVALMERIC_SANDBOX_PROXY_URL";
// The variable's value trimmed, when it is set, valid UTF-8 and not blank.
std::optional<std::string> sandbox_proxy_url_override();
// Unicode White_Space removed at both ends.
std::string trim_unicode_white_space(std::string_view s);

// For image builds: the record's `sandbox_url`, else the environment
// variable; the client keeps `base`'s HTTP client and always sends the
// sandbox id.
Result<DataPlaneClient> connect_sandbox_proxy(const SdkClient& base, std::string sandbox_id,
                                              const std::optional<std::string>& sandbox_url,
                                              std::optional<std::string> routing_hint);

// Base URL + path, then Host, X-Covalmeric-Sandbox-Id and
// X-Covalmeric-Route-Hint, each when set.
RequestBuilder build_data_plane_request(const DataPlaneClient& c, http::Method method,
                                        std::string_view path);

// --- event streams ------------------------------------------------------------------

// The body of one streamed answer, read as server-sent events by the one
// operation that opened it.
class EventStream {
 public:
  explicit EventStream(http::Response response) : response_(std::move(response)) {}
  EventStream(EventStream&&) noexcept = default;
  EventStream& operator=(EventStream&&) noexcept = default;

  // Appends to `out` the data of the events the next network reads complete,
  // at least one; false at the end of the body. When the stream fails
  // (EventSource: "Transport error: …", "UTF8 error: …") the events
  // completed before the failure come first, and the failure on the next
  // call.
  rt::Task<Result<bool>> next_batch(http::sse::DataBatch& out);

 private:
  http::Response response_;
  http::sse::Parser parser_;
  std::string chunk_;  // the last network read, its buffer reused
  std::optional<SdkError> failure_;
  bool ended_ = false;
};

struct OpenedStream {
  EventStream stream;
  std::string trace_id;
};

// Sends with Accept: text/event-stream (and the value as a JSON body when
// given) and refuses an answer that is not an event stream.
rt::Task<Result<OpenedStream>> open_event_stream(const DataPlaneClient& c, http::Method method,
                                                 std::string path, const json::Value* body);

// --- process references and managed names -------------------------------------------

struct ProcessRef {
  std::variant<std::uint64_t, std::string> v;  // PID or managed name
  bool is_pid() const { return v.index() == 0; }
};

// Non-empty ASCII digits fitting 64 bits: a PID (leading zeros allowed);
// anything else a managed name, unchanged.
ProcessRef process_ref_from_text(std::string_view text);
std::string process_ref_path_segment(const ProcessRef& ref);
Result<void> check_managed_process_name(std::string_view name);

// --- operations ------------------------------------------------------------------

// Processes.
rt::Task<Result<Traced<ProcessInfo>>> start_process(DataPlaneClient c, json::Value request);
rt::Task<Result<Traced<ListProcessesResponse>>> list_processes(DataPlaneClient c);
rt::Task<Result<Traced<ProcessInfo>>> get_process(DataPlaneClient c, ProcessRef p);
rt::Task<Result<std::string>> kill_process(DataPlaneClient c, ProcessRef p);
rt::Task<Result<Traced<ProcessInfo>>> restart_process(DataPlaneClient c, ProcessRef p);
rt::Task<Result<Traced<SendSignalResponse>>> send_signal(DataPlaneClient c, ProcessRef p,
                                                         std::int64_t signal);
rt::Task<Result<std::string>> write_stdin(DataPlaneClient c, ProcessRef p, std::string data);
rt::Task<Result<std::string>> close_stdin(DataPlaneClient c, ProcessRef p);

// Buffered output.
rt::Task<Result<Traced<OutputResponse>>> get_stdout(DataPlaneClient c, ProcessRef p);
rt::Task<Result<Traced<OutputResponse>>> get_stderr(DataPlaneClient c, ProcessRef p);
rt::Task<Result<Traced<OutputResponse>>> get_output(DataPlaneClient c, ProcessRef p);

// Followed output as records (for callers inside the SDK): `sink` gets
// every decodable event of both streams, in stream order, on the task's
// thread; undecodable events are dropped. Returns the trace id.
using OutputSink = std::function<void(OutputEvent&&)>;
Result<OutputEvent> parse_output_event(std::string_view data);
std::string serialize_output_event(const OutputEvent& e);
rt::Task<Result<std::string>> follow_output(DataPlaneClient c, ProcessRef p, OutputSink sink);

// The same streams for callers that hand each event on as text (the
// JavaScript methods): `sink` receives, in stream order, the decodable
// events of each network read written as JSON texts, as one batch. It may
// take the batch's buffers (by swapping in an empty batch, whose capacity is
// then reused); whatever it leaves is cleared.
enum class OutputStream { Stdout, Stderr, Output };
// `room`, when given, is awaited before each network read: the receiver's
// back-pressure, so a slow receiver holds the stream back.
using TextBatchSink = std::function<void(http::sse::DataBatch&)>;
using SinkRoom = std::function<rt::Task<void>()>;
rt::Task<Result<std::string>> follow_output_texts(DataPlaneClient c, ProcessRef p,
                                                  OutputStream which, TextBatchSink sink,
                                                  SinkRoom room = {});
rt::Task<Result<std::string>> run_process_texts(DataPlaneClient c, json::Value request,
                                                TextBatchSink sink, SinkRoom room = {});
// A data text's event as canonical JSON text, appended to `out`; false
// (and `out` unchanged) when it does not decode or, for runs, carries nothing.
bool append_output_event_text(std::string_view data, std::string& out);
bool append_run_event_text(std::string_view data, std::string& out);

// Runs.
Result<RunProcessEvent> parse_run_process_event(std::string_view data);
std::string run_process_event_to_json(const RunProcessEvent& e);
// An Exited event with neither exit code nor signal carries nothing.
bool is_empty_exit(const RunProcessEvent& e);
struct RunProcessOutcome {
  std::vector<RunProcessEvent> events;
  std::string trace_id;
};
// The kept events of a whole run, as records.
rt::Task<Result<RunProcessOutcome>> run_process(DataPlaneClient c, json::Value request);

// Files.
rt::Task<Result<Traced<std::string>>> read_file(DataPlaneClient c, std::string path);
rt::Task<Result<std::string>> write_file(DataPlaneClient c, std::string path, std::string content);
rt::Task<Result<std::string>> delete_file(DataPlaneClient c, std::string path);
rt::Task<Result<Traced<ListDirectoryResponse>>> list_directory(DataPlaneClient c, std::string path);
// Running totals of bytes read from the file, after each chunk; closed once
// the body is finished with. Unbounded: sending never waits.
using UploadProgress = std::shared_ptr<rt::Channel<std::uint64_t>>;
UploadProgress make_upload_progress();
inline constexpr std::size_t kUploadChunkSize = 4096;
// Streams the local file with its size declared up front; a file that
// changes size while it is sent fails the upload.
rt::Task<Result<std::string>> upload_file(DataPlaneClient c, std::string local_path,
                                          std::string remote_path, UploadProgress progress = {});

// PTY sessions, daemon information and health, blob signing.
rt::Task<Result<Traced<json::Value>>> create_pty_session(DataPlaneClient c, json::Value request);
rt::Task<Result<std::string>> delete_pty_session(DataPlaneClient c, std::string session_id);
rt::Task<Result<Traced<DaemonInfo>>> get_daemon_info(DataPlaneClient c);
rt::Task<Result<Traced<HealthResponse>>> check_health(DataPlaneClient c);
rt::Task<Result<Traced<json::Value>>> sign_blob(DataPlaneClient c, BlobSignRequest request);

// --- retry of writes that must not repeat -------------------------------------------

// The request provably never reached the server: the connection was never
// established.
bool never_reached_server(const SdkError& e);

// The binding retry's schedule, but only after failures that sent nothing:
// bytes written twice to a process's input would corrupt it.
template <class Op>
auto retry_unsent(Op op) -> std::invoke_result_t<Op&> {
  return retry_with(std::move(op), never_reached_server);
}

}  // namespace cov::sdk::proxy
