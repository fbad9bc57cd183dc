// Transfers: function input download and function output upload, local files included.
#include "agent/core/loop.h"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>

#include "base/base64.h"
#include "base/text.h"

namespace cov::agent::detail {
namespace {

// A blocking job that threw (out of memory for a file's bytes) instead of
// returning its outcome.
constexpr const char* kBackgroundTaskFailed = "background task failed";

// file://[localhost]/p%20q → /p q; nullopt for another host.
cov::expected<std::optional<std::string>, std::string> local_path(std::string_view url) {
  std::string_view rest = url.substr(7);
  // Query and fragment go before decoding, so a '?' or '#' that belongs to the file name has to
  // arrive as %3F or %23.
  const auto cut = rest.find_first_of("?#");
  if (cut != std::string_view::npos) rest = rest.substr(0, cut);
  const auto slash = rest.find('/');
  std::string_view host = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? "/" : rest.substr(slash);
  std::string lower(host);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // A malformed host is an error, while a well-formed foreign one gives nullopt. Callers fail on
  // both, with different messages.
  if (host.find_first_of(" \t\n\\") != std::string_view::npos) {
    return cov::unexpected(std::string("invalid file URL host"));
  }
  if (!lower.empty() && lower != "localhost") return std::optional<std::string>{};
  std::string out;
  // One pass, so decoded text is not decoded again: "%2520" becomes "%20". A '%' without two hex
  // digits after it, as in "a%4" or "%zz", is copied as it stands.
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 2 < path.size() &&
        std::isxdigit(static_cast<unsigned char>(path[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(path[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(path.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += path[i];
    }
  }
  return std::optional<std::string>{std::move(out)};
}

cov::expected<std::string, std::string> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return cov::unexpected(std::error_code(errno, std::generic_category()).message());
  std::ostringstream ss;
  // Inserting an empty file sets the fail bit on `ss`, not on `f`, so an empty file comes back as
  // an empty string rather than an error.
  ss << f.rdbuf();
  if (f.bad()) return cov::unexpected(std::string("read failed"));
  return ss.str();
}

// The cheap size test runs first and spares hashing a body that is already wrong. The digests are
// compared as text, so the reference must hold lowercase hex, as sha256_hex writes it.
rt::Task<AResult<void>> check_blob(const std::string& bytes, const BlobReference& blob) {
  if (bytes.size() != blob.size_bytes)
    co_return fail("downloaded blob size does not match durable reference");
  // Hashing a large body takes time, so it runs as a blocking job. The job reads `bytes` by
  // reference, so the caller's string must outlive it.
  std::string digest = co_await rt::Runtime::get().blocking([&bytes] { return sha256_hex(bytes); });
  if (digest != blob.sha256)
    co_return fail("downloaded blob digest does not match durable reference");
  co_return AResult<void>{};
}

// One PUT to the object store, shared by single and multipart uploads. `headers` and `etag` may be
// null. `status_fmt` is a format string with one open {} for the status text; `send_ctx` labels
// transport failures. `client` and the pointed-to values must live until the task ends.
rt::Task<AResult<void>> put_object(http::Client& client, std::string url,
                                   const std::map<std::string, std::string>* headers,
                                   std::string body, std::string send_ctx, std::string status_fmt,
                                   std::optional<std::string>* etag) {
  http::Request req;
  req.method = http::Method::Put;
  req.url = std::move(url);
  req.sensitive_query = true;
  if (headers) {
    for (const auto& [n, v] : *headers) req.headers.add(n, v);
  }
  req.body = std::move(body);
  auto resp = co_await client.send(std::move(req));
  if (!resp) co_return fail(AgentError::msg(resp.error().text()).context(std::move(send_ctx)));
  if (resp->status() < 200 || resp->status() > 299) {
    co_return fail(fmt::format(fmt::runtime(status_fmt), heartbeat_status_text(resp->status())));
  }
  // `*etag` is left untouched when the header is absent, so the caller detects a missing ETag by
  // the optional still being empty.
  if (etag) {
    auto e = resp->headers().get("etag");
    if (e) *etag = std::string(*e);
  }
  co_return AResult<void>{};
}

// Runs in three steps: prepare announces size and digest and gets an upload plan, the bytes go
// where the plan says, and commit names the write and its ETags. Commit must come last, after the
// whole upload has succeeded. A failure at any step returns at once, without a commit. Incarnation
// and fence accompany both service requests.
rt::Task<AResult<UploadedValueResult>> upload_function_output(FunctionAgentConfig config,
                                                              std::string attempt_id,
                                                              std::uint64_t fence,
                                                              ValueResult value, http::Client fs,
                                                              http::Client transfer) {
  auto bytes = base64_decode(value.output_base64);
  if (!bytes)
    co_return fail(AgentError::msg(bytes.error()).context("decode runtime function output"));
  // Size and digest are taken here because the single upload moves the bytes away, yet the check
  // after commit still needs both.
  const std::uint64_t size = bytes->size();
  std::string sha = co_await rt::Runtime::get().blocking([&] { return sha256_hex(*bytes); });
  // Both ids become path segments and are checked before the first request, so a bad id fails
  // without contacting the service.
  auto agent_seg = segment(config.agent_id);
  if (!agent_seg) co_return fail(std::move(agent_seg.error()));
  auto attempt_seg = segment(attempt_id);
  if (!attempt_seg) co_return fail(std::move(attempt_seg.error()));
  const std::string base =
      fmt::format("internal/v1/agents/{}/attempts/{}/io/writes", *agent_seg, *attempt_seg);
  std::string prep_text = write_prepare_write_request({config.incarnation, fence, size, sha});
  auto prep_body = co_await function_service_post(fs, config, base, std::move(prep_text));
  if (!prep_body) co_return fail(std::move(prep_body.error()));
  auto prep = decode_answer<PrepareWriteResponse>(*prep_body, read_prepare_write_response);
  if (!prep) co_return fail(std::move(prep.error()));
  // Stays empty for a single or local upload; commit then carries an empty list.
  std::vector<std::string> etags;
  if (auto* single = std::get_if<SinglePutUpload>(&prep->upload)) {
    if (single->method != "PUT") {
      co_return fail(fmt::format("Function Service returned unsupported single upload method {}",
                                 single->method));
    }
    if (single->url.rfind("file://", 0) == 0) {
      auto path = local_path(single->url);
      if (!path)
        co_return fail(AgentError::msg(path.error()).context("parse local function output URL"));
      if (!*path) co_return fail("local function output URL is not a file path");
      std::string p = **path;
      // Named, not a temporary (g++ 12: see rt::Task).
      auto job = [p, &bytes]() -> AResult<void> {
        // This job runs off the coroutine and reads `bytes` by reference from its frame, so the
        // frame has to stay alive until the job ends. The path is captured by value.
        std::error_code ec;
        const auto parent = std::filesystem::path(p).parent_path();
        if (!parent.empty()) {
          // An existing directory is not an error here, so later outputs can share it.
          std::filesystem::create_directories(parent, ec);
          if (ec)
            return fail(
                AgentError::msg(ec.message()).context("create local function output directory"));
        }
        // Truncation makes a repeated write replace the earlier file instead of leaving its tail
        // behind a shorter output.
        std::ofstream f(p, std::ios::binary | std::ios::trunc);
        if (!f || !f.write(bytes->data(), static_cast<std::streamsize>(bytes->size()))) {
          return fail(AgentError::msg(std::error_code(errno, std::generic_category()).message())
                          .context("write local function output"));
        }
        return {};
      };
      // Holds either the job's own result or the failure made from an exception, so one test below
      // handles both.
      std::optional<AResult<void>> w;
      try {
        auto got = co_await rt::Runtime::get().blocking(std::move(job));
        w.emplace(std::move(got));
      } catch (const std::exception&) {
        w.emplace(fail(kBackgroundTaskFailed));
      }
      if (!*w) co_return fail(std::move(w->error()));
    } else {
      // The moved bytes are not used again on this path. The null last argument means that the
      // ETag of a single upload is ignored.
      auto r = co_await put_object(transfer, single->url, &single->headers, std::move(*bytes),
                                   "upload function output",
                                   "object store rejected function output with {}", nullptr);
      if (!r) co_return fail(std::move(r.error()));
    }
  } else if (auto* multi = std::get_if<MultipartUpload>(&prep->upload)) {
    // Must precede the division below, which a part size of zero would break.
    if (multi->part_size_bytes == 0 || multi->parts.empty()) {
      co_return fail("Function Service returned an empty multipart upload plan");
    }
    // Rounds up: 10 bytes in parts of 4 give 10 / 4 = 2, plus 1 for the remainder, so 3. Adding
    // part_size - 1 before dividing could overflow for a huge part size.
    std::uint64_t expected =
        size / multi->part_size_bytes + (size % multi->part_size_bytes ? 1 : 0);
    // An empty output still needs one part, sent with an empty body.
    if (expected == 0) expected = 1;
    if (multi->parts.size() != expected) {
      co_return fail(fmt::format("Function Service returned {} upload parts; output requires {}",
                                 multi->parts.size(), expected));
    }
    for (std::size_t i = 0; i < multi->parts.size(); ++i) {
      const auto& part = multi->parts[i];
      // Numbers must run 1, 2, 3 in list order, because the position in the list decides which
      // bytes a part gets.
      if (part.part_number != i + 1)
        co_return fail("Function Service returned non-contiguous multipart part numbers");
      // Byte range of part i, clamped to the output. With size 10 and parts of 4, i = 2 starts at
      // 8 and ends at min(12, 10) = 10, so the last part has 2 bytes. The division test keeps i *
      // part_size from wrapping around.
      const std::uint64_t start = std::min<std::uint64_t>(
          i > std::numeric_limits<std::uint64_t>::max() / multi->part_size_bytes
              ? size
              : i * multi->part_size_bytes,
          size);
      const std::uint64_t end =
          std::min<std::uint64_t>(sat_add(start, multi->part_size_bytes), size);
      // Fresh for each part, so an ETag from the previous part cannot stand in for a missing one.
      // The doubled braces in the status text below survive the first formatting as {} and are
      // filled in by put_object.
      std::optional<std::string> etag;
      auto r = co_await put_object(
          transfer, part.url, nullptr, bytes->substr(start, end - start),
          fmt::format("upload function output part {}", i + 1),
          fmt::format("object store rejected function output part {} with {{}}", i + 1), &etag);
      if (!r) co_return fail(std::move(r.error()));
      // Accepts only a non-empty ETag of printable ASCII and tabs, since it is sent on as text in
      // the commit request. Quotes are kept as received.
      bool ok = etag && !etag->empty();
      if (ok) {
        for (unsigned char c : *etag) {
          if (c != '\t' && (c < 0x20 || c > 0x7E)) ok = false;
        }
      }
      if (!ok) co_return fail("object store omitted multipart ETag");
      // Appended in part order, so entry 0 belongs to part 1.
      etags.push_back(std::move(*etag));
    }
  }
  // The write id comes from the service's answer and gets the same segment check as the local ids
  // before it enters a path.
  auto write_seg = segment(prep->write_id);
  if (!write_seg) co_return fail(std::move(write_seg.error()));
  std::string commit_path = base + "/" + *write_seg + "/commit";
  std::string commit_text =
      write_commit_write_request({config.incarnation, fence, std::move(etags)});
  auto commit_body =
      co_await function_service_post(fs, config, std::move(commit_path), std::move(commit_text));
  if (!commit_body) co_return fail(std::move(commit_body.error()));
  auto blob = decode_answer<BlobReference>(*commit_body, read_blob_reference);
  if (!blob) co_return fail(std::move(blob.error()));
  // Compares the committed blob with the values computed from the local bytes, so an answer for
  // other content is not reported as this attempt's output.
  if (blob->sha256 != sha || blob->size_bytes != size) {
    co_return fail("Function Service committed a different function output blob");
  }
  co_return UploadedValueResult{prep->write_id, std::move(value.metadata_base64),
                                std::move(value.content_type)};
}

}  // namespace

// The flag is read once, before sending; setting it while a send is already waiting does not
// withdraw that item.
rt::Task<void> send_work(PipeSender<AgentWork> sender, std::shared_ptr<std::atomic<bool>> aborted,
                         AgentWork item) {
  if (*aborted) co_return;
  co_await sender.send(std::move(item));
}

// Turns a result stored as a blob into one with inline base64, then queues it as CallResultReady.
// Results without a blob pass through unchanged. A failed download is queued too, as the error of
// the same event, so the receiver learns of it.
rt::Task<void> materialize_call_result(AgentFunctionCallResult r, http::Client transfer,
                                       PipeSender<AgentWork> sender,
                                       std::shared_ptr<std::atomic<bool>> aborted) {
  // Copied first because `r` is moved into the event below, while the ids are also needed beside
  // it.
  const std::string attempt_id = r.attempt_id, watcher_id = r.watcher_id;
  if (auto* s = std::get_if<AgentCallSuccess>(&r.payload); s && s->blob) {
    std::optional<AgentReadPlan> plan = std::move(s->read);
    // Moving from an optional leaves it engaged, so the reset is what removes the used plan from
    // the result passed on.
    s->read.reset();
    // Starts as the failure for a missing plan, so that case and a failed download share the error
    // path below.
    AResult<std::string> bytes = fail("blob function-call result has no read capability");
    if (plan) bytes = co_await download_function_input(transfer, *s->blob, std::move(*plan));
    if (!bytes) {
      AgentWork item = work::CallResultReady{
          attempt_id, watcher_id,
          cov::unexpected("download function-call result: " + bytes.error().full())};
      co_await send_work(sender, aborted, std::move(item));
      co_return;
    }
    s->output_base64 = base64_encode(*bytes);
  }
  AgentWork item = work::CallResultReady{attempt_id, watcher_id, std::move(r)};
  co_await send_work(sender, aborted, std::move(item));
}

// Wraps the upload so that success and failure both end as one OutputPersisted event for the
// attempt. Once `aborted` is set before the send, send_work drops the event.
rt::Task<void> persist_function_output(FunctionAgentConfig config, std::string attempt_id,
                                       std::uint64_t fence, ValueResult value, http::Client fs,
                                       http::Client transfer, PipeSender<AgentWork> sender,
                                       std::shared_ptr<std::atomic<bool>> aborted) {
  // `attempt_id` is passed as a copy because the event below still needs it; the other arguments
  // are finished with here and moved.
  auto r = co_await upload_function_output(std::move(config), attempt_id, fence, std::move(value),
                                           std::move(fs), std::move(transfer));
  if (!r) {
    AgentWork item = work::OutputPersisted{
        attempt_id, cov::unexpected("persist function output: " + r.error().full())};
    co_await send_work(sender, aborted, std::move(item));
    co_return;
  }
  AgentWork item = work::OutputPersisted{attempt_id, std::move(*r)};
  co_await send_work(sender, aborted, std::move(item));
}

}  // namespace cov::agent::detail

namespace cov::agent {

using namespace detail;

// Fetches the blob from a local file or over HTTP and returns the bytes only after check_blob has
// matched size and digest. materialize_call_result uses it for call results as well as for inputs.
rt::Task<AResult<std::string>> download_function_input(http::Client client, BlobReference blob,
                                                       AgentReadPlan plan) {
  if (plan.method != "GET") {
    co_return fail(
        fmt::format("Function Service returned unsupported blob read method {}", plan.method));
  }
  std::string bytes;
  if (plan.url.rfind("file://", 0) == 0) {
    auto path = local_path(plan.url);
    if (!path)
      co_return fail(AgentError::msg(path.error()).context("parse local function input URL"));
    if (!*path) co_return fail("local function input URL is not a file path");
    // Named, not a temporary (g++ 12: see rt::Task).
    auto job = [p = **path] { return read_file(p); };
    // A job that throws, for instance when memory runs out, becomes an ordinary read error here
    // instead of leaving the coroutine as an exception.
    std::optional<cov::expected<std::string, std::string>> r;
    try {
      auto got = co_await rt::Runtime::get().blocking(std::move(job));
      r.emplace(std::move(got));
    } catch (const std::exception&) {
      r.emplace(cov::unexpected(std::string(kBackgroundTaskFailed)));
    }
    if (!*r) co_return fail(AgentError::msg(r->error()).context("read local function input"));
    bytes = std::move(**r);
  } else {
    http::Request req;
    req.method = http::Method::Get;
    req.url = plan.url;
    req.sensitive_query = true;
    // Only the plan's own headers are added; the agent's registration token is not sent to the
    // object store.
    for (const auto& [n, v] : plan.headers) req.headers.add(n, v);
    auto resp = co_await client.send(std::move(req));
    if (!resp)
      co_return fail(AgentError::msg(resp.error().text()).context("download function input"));
    if (resp->status() < 200 || resp->status() > 299) {
      co_return fail(fmt::format("object store rejected function input download with {}",
                                 heartbeat_status_text(resp->status())));
    }
    // Reading stops past the declared size: the size check fails anyway.
    for (;;) {
      auto c = co_await resp->next_chunk();
      if (!c)
        co_return fail(AgentError::msg(c.error().text()).context("read function input response"));
      // A null chunk marks the end of the body. A body that ends too early also leaves the loop
      // here, and check_blob then rejects it by size.
      if (!*c) break;
      bytes += **c;
      if (bytes.size() > blob.size_bytes) break;
    }
  }
  auto ok = co_await check_blob(bytes, blob);
  if (!ok) co_return fail(std::move(ok.error()));
  co_return bytes;
}

}  // namespace cov::agent
