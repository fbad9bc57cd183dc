// The client's redirect policy as a pure decision over one answer, so that
// every case (status, method, scheme, origin, limit) is tested without a
// server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/exchange.h"
#include "http/http.h"
#include "http/url.h"

namespace cov::http::detail {

// Redirects followed for one request before it fails.
inline constexpr int kMaxRedirects = 10;

struct RedirectStep {
  enum class Kind {
    Deliver,  // the answer is the caller's
    Follow,   // send the next hop below
    Fail,     // fail with `failure` shown as the cause
  };
  Kind kind = Kind::Deliver;
  std::string failure;
  // Follow: the next hop. Its body is dropped when it turned into a GET;
  // credentials are dropped when it leaves the origin.
  Method method = Method::Get;
  Url url;
  Headers headers;
  bool drop_body = false;
};

// What to do with an answer of `status` (and `location`, its Location
// header) to `hop`, after `followed` redirects. `body_again`: the hop's
// streamed body can be written again from its start.
RedirectStep decide_redirect(const Hop& hop, std::uint16_t status,
                             std::optional<std::string_view> location, int followed,
                             bool body_again = false);

}  // namespace cov::http::detail
