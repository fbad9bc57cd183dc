// The event streams of processes and the process references they name.
#include <charconv>
#include <string>

#include "http/url.h"
#include "sdk/proxy/proxy.h"

namespace cov::sdk::proxy {

// Base and path are joined as they are, with no slash added or removed, so the path must bring its
// own leading slash and be percent-encoded already.
RequestBuilder build_data_plane_request(const DataPlaneClient& c, http::Method method,
                                        std::string_view path) {
  std::string url;
  url.reserve(c.base_url.size() + path.size());
  url += c.base_url;
  url += path;
  RequestBuilder b(method, std::move(url));
  if (c.host_header) b.header("Host", *c.host_header);
  if (c.sandbox_id) b.header("X-Covalmeric-Sandbox-Id", *c.sandbox_id);
  if (c.routing_hint) b.header("X-Covalmeric-Route-Hint", *c.routing_hint);
  return b;
}

// Each turn of the loop checks new events first, then a stored failure, then the end. A read that
// completes two events and then hits bad UTF-8 thus returns true now and the failure on the next
// call. A read that completes no event simply leads to another read.
rt::Task<Result<bool>> EventStream::next_batch(http::sse::DataBatch& out) {
  // `out` may already hold events, so progress is measured from its size on entry.
  const std::size_t before = out.size();
  for (;;) {
    if (out.size() > before) co_return true;
    if (failure_) co_return cov::unexpected(std::move(*failure_));
    if (ended_) co_return false;
    auto more = co_await response_.next_chunk(chunk_);
    if (!more) {
      failure_ = SdkError::event_source("Transport error: " + more.error().text());
    } else if (!*more) {
      // Set before finish, which may still add a last event or fail; the checks at the top of the
      // loop then report either one before the end.
      ended_ = true;
      if (auto r = parser_.finish(out); !r) {
        failure_ = SdkError::event_source("UTF8 error: " + r.error().message);
      }
    } else if (auto r = parser_.feed(chunk_, out); !r) {
      const char* what =
          r.error().kind == http::sse::ParseError::Kind::Utf8 ? "UTF8 error: " : "Parse error: ";
      failure_ = SdkError::event_source(what + r.error().message);
    }
  }
}

namespace {

// Visible ASCII and tab only; anything else counts as no content type.
std::string lowered_content_type(const http::Response& r) {
  // An empty result never matches in open_event_stream, so a missing or odd header refuses the
  // stream.
  auto v = r.headers().get("Content-Type");
  if (!v) return {};
  std::string out;
  out.reserve(v->size());
  for (char ch : *v) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return {};
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : ch);
  }
  return out;
}

}  // namespace

// `c` and `body` are references held by the coroutine, so both must outlive the task. `path` is a
// copy and is not moved from, because the content-type error names it after the send.
rt::Task<Result<OpenedStream>> open_event_stream(const DataPlaneClient& c, http::Method method,
                                                 std::string path, const json::Value* body) {
  auto b = build_data_plane_request(c, method, path);
  b.header("Accept", "text/event-stream");
  if (body) b.json(json::write(*body));
  auto request = b.build();
  if (!request) co_return cov::unexpected(std::move(request.error()));
  request->long_body = true;
  auto sent = co_await send_request(c.client, std::move(*request));
  if (!sent) co_return cov::unexpected(std::move(sent.error()));
  std::string type = lowered_content_type(sent->response);
  // A substring test, so parameters as in `text/event-stream; charset=utf-8` are accepted.
  if (type.find("text/event-stream") == std::string::npos) {
    co_return cov::unexpected(SdkError::client_error("expected text/event-stream response from " +
                                                     path + ", got content-type: " + type));
  }
  co_return OpenedStream{EventStream(std::move(sent->response)), std::move(sent->trace_id)};
}

// `007` becomes PID 7. `18446744073709551616`, one past 64 bits, makes from_chars fail and stays a
// name, as do `-1` and the empty text.
ProcessRef process_ref_from_text(std::string_view text) {
  if (!text.empty()) {
    bool digits = true;
    for (char ch : text) digits = digits && ch >= '0' && ch <= '9';
    if (digits) {
      std::uint64_t pid = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
      if (ec == std::errc() && end == text.data() + text.size()) return ProcessRef{pid};
    }
  }
  return ProcessRef{std::string(text)};
}

std::string process_ref_path_segment(const ProcessRef& ref) {
  if (ref.is_pid()) return std::to_string(std::get<0>(ref.v));
  return http::percent_encode_segment(std::get<1>(ref.v));
}

// A name such as `123` could never be addressed, since process_ref_from_text would read it as a
// PID. Digit strings too long for a PID are refused as well.
Result<void> check_managed_process_name(std::string_view name) {
  if (name.empty())
    return cov::unexpected(SdkError::client_error("managed process name must not be empty"));
  if (name.find('/') != std::string_view::npos) {
    return cov::unexpected(SdkError::client_error("managed process name must not contain '/'"));
  }
  // Starts true, so an empty name would pass as all digits; the check for empty must come first.
  bool digits = true;
  for (char ch : name) digits = digits && ch >= '0' && ch <= '9';
  if (digits) {
    return cov::unexpected(SdkError::client_error(
        "managed process name must not be all digits; numeric strings are reserved for PID "
        "addressing"));
  }
  return {};
}

}  // namespace cov::sdk::proxy
