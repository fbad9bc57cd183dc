// Inside the HTTP layer: what the client hands the transport for one
// request on the wire (one hop of a redirect chain), and the error helpers
// both use.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "http/http.h"
#include "http/url.h"
#include "runtime/runtime.h"

namespace cov::http::detail {

// libcurl's process-wide set-up (TLS included), done once.
void global_init();

Error make_error(Error::Kind k, std::string url, std::string cause = {});
// The same, its cause shown in the text.
Error shown_error(Error::Kind k, std::string url, std::string cause);
// A URL as error texts show it: no user-info, and no query when sensitive.
std::string shown(const Url& u, bool sensitive);

// A Content-Length value: digits only, within curl's signed 64-bit range.
std::optional<std::uint64_t> content_length_value(std::string_view v);

// How an answer's head frames its body, checked header by header. curl
// takes the last of several Content-Length values and reads "1 6" as 1, so
// a truncated body would pass as complete; and an answer framed both ways
// may be read by a peer in between by the other framing, so where it ends
// is not known (request smuggling).
struct FramingCheck {
  std::optional<std::uint64_t> content_length;
  bool transfer_encoding = false;
  // The fault this header makes, or nullptr.
  const char* add(std::string_view name, std::string_view value);
};

struct Hop {
  Method method = Method::Get;
  std::string method_token;  // Request::method_token
  Url url;
  Headers headers;
  std::optional<std::string> body;
  std::optional<StreamedBody> stream;
  bool long_body = false;
  std::chrono::milliseconds connect_timeout{kConnectTimeout};
};

class Exchange {
 public:
  // Marks the streamed body as taken by a request: false when one already
  // took it (its bytes can be sent once).
  static bool claim(const StreamedBody& body);
  // Sends one hop; resolves once its answer's head has arrived. `timeout`
  // covers the head and the body; `shown_url` is the URL its errors show.
  static rt::Task<cov::expected<Response, Error>> send(
      const Hop& hop, std::optional<std::chrono::milliseconds> timeout, std::string shown_url);
};

}  // namespace cov::http::detail
